/*
 * Builds WAV tones, PNG pictures and ZIP archives from plain arguments, taking pseudo-random
 * detail from a seed rather than a clock. The tone and picture makers return finished bytes. ZIPs
 * come in two ways: write_zip leaves the format to libzip, while write_raw_zip lays out each
 * header itself, so an entry can carry a chosen checksum, flags, host or extra field. The raw path
 * gets its payloads from compress_for_zip, which picks a codec by ZIP method number. The functions
 * share no state between calls.
 */
#include "demo/fixtures.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <zip.h>
#include <zlib.h>
#ifdef HRD_FIXTURE_METHODS
#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>
#endif

#include <cmath>
#include <ctime>

namespace hrd::demo {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Appends the low byte first, as both WAV and ZIP require on any host: 0x7075 goes out as 75 70.
void put16(QByteArray& out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

// Little-endian like put16, so the signature 0x04034b50 lands as 50 4B 03 04, the "PK" that opens
// a ZIP entry.
void put32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

// 2024-03-01 12:00:00 local time: libzip stores local DOS time, so a local
// stamp gives the same bytes in every time zone.
time_t fixed_stamp()
{
    std::tm t{};
    t.tm_year = 2024 - 1900;
    // Months count from 0, so 2 is March.
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 12;
    // A negative value lets mktime work out whether summer time applies, so the hour stays 12 in
    // every zone.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Small deterministic generator for picture layouts.
struct Lcg {
    quint32 state;
    quint32 next()
    {
        // Unsigned overflow supplies the modulus of 2^32. The low eight bits are dropped because
        // they repeat with short periods. Draws share this state, so adding, removing or moving
        // one changes all later ones.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    // Both ends are included: range(8, 40) takes a remainder of 33 and gives 8 to 40. hi must not
    // be below lo; hi == lo - 1 would divide by zero.
    int range(int lo, int hi) { return lo + int(next() % quint32(hi - lo + 1)); }
};

}  // namespace

// Makes a mono 16-bit PCM file: a 44-byte header, then two bytes per frame. One second at 44100 Hz
// gives 88200 data bytes and a file of 88244. A negative duration counts as zero and yields the
// header alone.
QByteArray make_wav_tone(double freq_hz, double seconds, int sample_rate)
{
    const qint64 frames = qMax<qint64>(0, qint64(std::llround(seconds * sample_rate)));
    const quint32 data_bytes = quint32(frames * 2);

    QByteArray out;
    out.reserve(int(44 + data_bytes));
    out.append("RIFF", 4);
    // The RIFF size leaves out its own eight leading bytes, hence 36 rather than 44.
    put32(out, 36 + data_bytes);
    out.append("WAVE", 4);
    out.append("fmt ", 4);
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 1);  // mono
    put32(out, quint32(sample_rate));
    put32(out, quint32(sample_rate * 2));
    put16(out, 2);   // block align
    put16(out, 16);  // bits per sample
    out.append("data", 4);
    put32(out, data_bytes);
    const int header = out.size();
    out.resize(header + int(data_bytes));
    // Taken after the resize, which may move the buffer.
    uchar* samples = reinterpret_cast<uchar*>(out.data()) + header;

    // Harmonics fading faster than the fundamental, as a plucked or struck
    // string does, over a little room noise (seeded by the pitch). Each
    // harmonic is a phasor turned and shrunk by a fixed factor per sample.
    constexpr int kHarmonics = 4;
    double re[kHarmonics], im[kHarmonics], turn_re[kHarmonics], turn_im[kHarmonics];
    for (int h = 0; h < kHarmonics; ++h) {
        const double step = 2.0 * kPi * freq_hz * (h + 1) / sample_rate;
        // The decay is a per-sample factor, so its strength does not depend on the sample rate.
        // After one second the fundamental keeps e^-0.35, about 70 %, and the fourth harmonic
        // e^-2.15, about 12 %.
        const double decay = std::exp(-(0.35 + 0.6 * h) / sample_rate);
        re[h] = 0.0;
        // Starting with the real part at 0 makes each harmonic begin at a zero crossing; the
        // amplitudes are 1, 1/2, 1/3 and 1/4.
        im[h] = 1.0 / (h + 1);
        turn_re[h] = std::cos(step) * decay;
        turn_im[h] = std::sin(step) * decay;
    }
    Lcg noise{quint32(std::llround(freq_hz * 1000.0)) ^ 0x5EEDu};
    double hiss = 0.0;
    const double attack = 0.01 * sample_rate;
    for (qint64 i = 0; i < frames; ++i) {
        double v = 0.0;
        for (int h = 0; h < kHarmonics; ++h) {
            v += re[h];
            // Held in a temporary because the next line still needs the old real part.
            const double r = re[h] * turn_re[h] - im[h] * turn_im[h];
            im[h] = re[h] * turn_im[h] + im[h] * turn_re[h];
            re[h] = r;
        }
        // A one-pole low-pass takes the edge off the noise. The weights add up to 1, so hiss stays
        // within -1 to 1.
        hiss = 0.7 * hiss + 0.3 * (double(noise.next() & 0xFFFF) / 32768.0 - 1.0);
        // The first 10 ms ramp up from silence, which avoids a click at the start.
        const double envelope = i < attack ? double(i) / attack : 1.0;
        // The harmonics sum to at most about 2.08, so 0.45 of that plus the hiss peaks near 0.95
        // and leaves headroom below the clamp.
        const long s = std::lround((v * envelope * 0.45 + hiss * 0.015) * 32767.0);
        const quint16 u = quint16(qint16(qBound(-32768L, s, 32767L)));
        samples[2 * i] = uchar(u & 0xFF);
        samples[2 * i + 1] = uchar(u >> 8);
    }
    return out;
}

// Replaces whatever is at path. A name ending in "/" becomes a directory and its data is ignored.
// Any failing entry, a repeated name included, discards the whole archive and returns false.
bool write_zip(const QString& path, const std::vector<std::pair<QString, QByteArray>>& entries, bool deflate)
{
    int error = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za)
        return false;
    const time_t stamp = fixed_stamp();
    // Bound by reference on purpose: libzip reads the data only in zip_close, so a per-iteration
    // copy would be gone by then.
    for (const auto& [name, data] : entries) {
        const QByteArray utf8 = name.toUtf8();
        zip_int64_t index = -1;
        if (name.endsWith(QLatin1Char('/'))) {
            index = zip_dir_add(za, utf8.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(za, data.constData(), zip_uint64_t(data.size()), 0);
            if (!src) {
                zip_discard(za);
                return false;
            }
            index = zip_file_add(za, utf8.constData(), src, ZIP_FL_ENC_UTF_8);
            // A successful add hands the source to the archive; only after a failed one is it
            // still ours to free.
            if (index < 0)
                zip_source_free(src);
            else if (zip_set_file_compression(za, zip_uint64_t(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                              deflate ? 1 : 0)
                     < 0)
                index = -1;
        }
        if (index < 0 || zip_file_set_mtime(za, zip_uint64_t(index), stamp, 0) < 0) {
            zip_discard(za);
            return false;
        }
    }
    // The buffers above belong to entries, which outlive zip_close.
    if (zip_close(za) < 0) {
        // A failed zip_close leaves the handle open, so it still has to be released.
        zip_discard(za);
        return false;
    }
    return true;
}

namespace {

std::optional<QByteArray> raw_deflate(const QByteArray& data, int level)
{
    z_stream z{};
    // Negative window bits give a bare deflate stream; ZIP has no room for the zlib header and
    // checksum.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound is the worst case for these settings, so the single Z_FINISH call below can
    // complete the stream.
    QByteArray out(int(deflateBound(&z, uLong(data.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return r == Z_STREAM_END ? std::optional<QByteArray>(out) : std::nullopt;
}

#ifdef HRD_FIXTURE_METHODS
// Method 14: the LZMA SDK's version, the properties' size and the
// properties, then the raw stream with its end marker.
std::optional<QByteArray> zip_lzma(const QByteArray& data, int level)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, uint32_t(level)))
        return std::nullopt;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t properties[5] = {};
    if (lzma_properties_encode(filters, properties) != LZMA_OK)
        return std::nullopt;
    QByteArray out;
    // With the size that follows, this gives 09 14 05 00, so the five property bytes start at
    // offset 4 and the stream at offset 9.
    out.append(char(9)).append(char(20));
    put16(out, quint16(5));
    out.append(reinterpret_cast<const char*>(properties), 5);
    const int head = out.size();
    out.resize(head + data.size() + data.size() / 2 + 1024);
    size_t written = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.constData()),
                               size_t(data.size()), reinterpret_cast<uint8_t*>(out.data() + head), &written,
                               size_t(out.size() - head))
        != LZMA_OK)
        return std::nullopt;
    out.resize(head + int(written));
    return out;
}

std::optional<QByteArray> zip_xz(const QByteArray& data, int level)
{
    QByteArray out(int(lzma_stream_buffer_bound(size_t(data.size()))), '\0');
    size_t written = 0;
    if (lzma_easy_buffer_encode(uint32_t(level), LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()),
                                reinterpret_cast<uint8_t*>(out.data()), &written, size_t(out.size()))
        != LZMA_OK)
        return std::nullopt;
    out.resize(int(written));
    return out;
}

std::optional<QByteArray> zip_zstd(const QByteArray& data, int level)
{
    QByteArray out(int(ZSTD_compressBound(size_t(data.size()))), '\0');
    const size_t written = ZSTD_compress(out.data(), size_t(out.size()), data.constData(), size_t(data.size()), level);
    if (ZSTD_isError(written))
        return std::nullopt;
    out.resize(int(written));
    return out;
}

std::optional<QByteArray> zip_bzip2(const QByteArray& data, int level)
{
    QByteArray out(data.size() + data.size() / 100 + 600, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes used.
    auto length = unsigned(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.constData()), unsigned(data.size()),
                                 std::max(1, std::min(level, 9)), 0, 0)
        != BZ_OK)
        return std::nullopt;
    out.resize(int(length));
    return out;
}
#endif

}  // namespace

// Gives nullopt both for a method not built in and for a compressor that fails. Methods 12 to 95
// need HRD_FIXTURE_METHODS. Method 0 ignores the level and bzip2 clamps it to 1 to 9.
std::optional<QByteArray> compress_for_zip(const QByteArray& data, uint16_t method, int level)
{
    switch (method) {
    case 0:
        return data;
    case 8:
        return raw_deflate(data, level);
#ifdef HRD_FIXTURE_METHODS
    case 12:
        return zip_bzip2(data, level);
    case 14:
        return zip_lzma(data, level);
    case 93:
        return zip_zstd(data, level);
    case 95:
        return zip_xz(data, level);
#endif
    default:
        return std::nullopt;
    }
}

// Builds the Info-ZIP Unicode path extra field. raw must be the very bytes of the entry's name,
// since readers compare the checksum with the header name and ignore the field when they differ.
QByteArray unicode_path_field(const QByteArray& raw, const QByteArray& utf8)
{
    QByteArray field;
    put16(field, quint16(0x7075));
    // The size covers the version byte, the four checksum bytes and the name, but not the four
    // bytes of id and size: a 6-byte name gives 11.
    put16(field, quint16(uint32_t(5 + utf8.size())));
    field.append(char(1));
    put32(field, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(raw.constData()), uInt(raw.size()))));
    return field + utf8;
}

// Assembles the archive in memory, growing the central directory beside the entries and appending
// it at the end. With a 100-byte prefix the first entry's offset is recorded as 100 when
// offsets_from_file is set, and as 0 otherwise, as if the prefix had been put in front afterwards.
bool write_raw_zip(const QString& path, const std::vector<RawZipEntry>& entries, const QByteArray& prefix,
                   bool offsets_from_file)
{
    QByteArray out = prefix;
    QByteArray directory;
    const uint32_t base = offsets_from_file ? 0 : uint32_t(prefix.size());
    for (const RawZipEntry& entry : entries) {
        // A method we cannot make here keeps the data as given (a test's own bytes).
        const QByteArray packed =
            compress_for_zip(entry.data, entry.method, entry.compression_level).value_or(entry.data);
        // Taken over the uncompressed data, as ZIP demands, unless the entry brings its own value.
        const uint32_t crc = entry.crc.value_or(
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(entry.data.constData()), uInt(entry.data.size()))));
        const uint16_t flags = entry.method == 14 ? uint16_t(entry.flags | 2) : entry.flags;  // LZMA: end marker
        // Must be read before the local header is appended, as it points at that header's
        // signature.
        const uint32_t offset = uint32_t(out.size()) - base;
        // These 22 bytes stand in the same order in the local header and the directory record, so
        // they are built once and cannot disagree.
        QByteArray common;
        put16(common, quint16(flags));
        put16(common, quint16(entry.method));
        put32(common, 0x5A210000);  // a fixed time and date
        put32(common, crc);
        put32(common, uint32_t(packed.size()));
        put32(common, uint32_t(entry.data.size()));
        put16(common, quint16(uint32_t(entry.name.size())));
        put32(out, 0x04034b50);
        put16(out, quint16(63));
        out += common;
        // The local header announces no extra field; entry.extra goes into the directory record
        // only.
        put16(out, quint16(0));
        out += entry.name + packed;
        put32(directory, 0x02014b50);
        // The high byte names the host system, which tells readers how to take the external
        // attributes: host 3 gives 0x033F.
        put16(directory, quint16(uint32_t(entry.host) << 8 | 63));
        put16(directory, quint16(63));
        directory += common;
        put16(directory, quint16(uint32_t(entry.extra.size())));
        put16(directory, quint16(0));  // comment
        put16(directory, quint16(0));  // disk
        put16(directory, quint16(0));  // internal attributes
        put32(directory, entry.external);
        put32(directory, offset);
        directory += entry.name + entry.extra;
    }
    const uint32_t directory_offset = uint32_t(out.size()) - base;
    out += directory;
    put32(out, 0x06054b50);
    put16(out, quint16(0));
    put16(out, quint16(0));
    // Entries on this disk, then entries in total; the same for an archive in one piece.
    put16(out, quint16(uint32_t(entries.size())));
    put16(out, quint16(uint32_t(entries.size())));
    put32(out, uint32_t(directory.size()));
    put32(out, directory_offset);
    put16(out, quint16(0));
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(out) == out.size();
}

QByteArray make_picture_png(int variant, int width, int height)
{
    // The variant is the only seed, and the size also shapes the drawn values through the ranges
    // below.
    Lcg rng{quint32(variant) * 2654435761u + 12345u};
    const int hue = rng.range(0, 359);
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient background(0, 0, width, height);
    background.setColorAt(0.0, QColor::fromHsv(hue, 160, 90));
    background.setColorAt(1.0, QColor::fromHsv((hue + 50) % 360, 200, 30));
    // Covers every pixel, which matters because a new QImage starts with undefined contents.
    p.fillRect(image.rect(), background);

    // Soft glows.
    for (int i = 0; i < 4; ++i) {
        const QPointF centre(rng.range(0, width), rng.range(0, height));
        const qreal radius = rng.range(width / 6, width / 2);
        QRadialGradient glow(centre, radius);
        QColor c = QColor::fromHsv((hue + rng.range(0, 120)) % 360, 140, 255, 150);
        glow.setColorAt(0.0, c);
        // Fading to the same colour at zero alpha leaves no visible rim on the circle.
        c.setAlpha(0);
        glow.setColorAt(1.0, c);
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(centre, radius, radius);
    }

    // A few waveform lines across the picture.
    for (int line = 0; line < 3; ++line) {
        QPainterPath wave;
        const double base = height * (0.45 + 0.12 * line);
        const double amplitude = rng.range(8, 40);
        const double cycles = rng.range(2, 7);
        wave.moveTo(0, base);
        for (int x = 0; x <= width; x += 4)
            wave.lineTo(x, base + amplitude * std::sin(2.0 * kPi * cycles * x / width) * std::exp(-double(x) / width));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor::fromHsv((hue + 180 + 20 * line) % 360, 90, 250, 200), 2.5 - 0.5 * line));
        p.drawPath(wave);
    }

    // Keys or bars along the bottom edge.
    const int bars = rng.range(6, 14);
    const qreal bar_w = qreal(width) / bars;
    for (int i = 0; i < bars; ++i) {
        const qreal h = rng.range(height / 10, height / 4);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 40 + 12 * (i % 4)));
        // Each bar reaches 10 pixels past the bottom edge, so its lower rounded corners are cut
        // off and it looks planted there.
        p.drawRoundedRect(QRectF(i * bar_w + 3, height - h, bar_w - 6, h + 10), 6, 6);
    }
    // Painting has to end before the image is saved.
    p.end();

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

}  // namespace hrd::demo
