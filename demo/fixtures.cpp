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

#include <cmath>
#include <ctime>

namespace hrd::demo {

namespace {

constexpr double kPi = 3.14159265358979323846;

void put16(QByteArray& out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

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
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Small deterministic generator for picture layouts.
struct Lcg {
    quint32 state;
    quint32 next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int range(int lo, int hi) { return lo + int(next() % quint32(hi - lo + 1)); }
};

}  // namespace

QByteArray make_wav_tone(double freq_hz, double seconds, int sample_rate)
{
    const qint64 frames = qMax<qint64>(0, qint64(std::llround(seconds * sample_rate)));
    const quint32 data_bytes = quint32(frames * 2);

    QByteArray out;
    out.reserve(int(44 + data_bytes));
    out.append("RIFF", 4);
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
    uchar* samples = reinterpret_cast<uchar*>(out.data()) + header;

    // Harmonics fading faster than the fundamental, as a plucked or struck
    // string does, over a little room noise (seeded by the pitch). Each
    // harmonic is a phasor turned and shrunk by a fixed factor per sample.
    constexpr int kHarmonics = 4;
    double re[kHarmonics], im[kHarmonics], turn_re[kHarmonics], turn_im[kHarmonics];
    for (int h = 0; h < kHarmonics; ++h) {
        const double step = 2.0 * kPi * freq_hz * (h + 1) / sample_rate;
        const double decay = std::exp(-(0.35 + 0.6 * h) / sample_rate);
        re[h] = 0.0;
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
            const double r = re[h] * turn_re[h] - im[h] * turn_im[h];
            im[h] = re[h] * turn_im[h] + im[h] * turn_re[h];
            re[h] = r;
        }
        hiss = 0.7 * hiss + 0.3 * (double(noise.next() & 0xFFFF) / 32768.0 - 1.0);
        const double envelope = i < attack ? double(i) / attack : 1.0;
        const long s = std::lround((v * envelope * 0.45 + hiss * 0.015) * 32767.0);
        const quint16 u = quint16(qint16(qBound(-32768L, s, 32767L)));
        samples[2 * i] = uchar(u & 0xFF);
        samples[2 * i + 1] = uchar(u >> 8);
    }
    return out;
}

bool write_zip(const QString& path, const std::vector<std::pair<QString, QByteArray>>& entries, bool deflate)
{
    int error = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za)
        return false;
    const time_t stamp = fixed_stamp();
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
        zip_discard(za);
        return false;
    }
    return true;
}

QByteArray make_picture_png(int variant, int width, int height)
{
    Lcg rng{quint32(variant) * 2654435761u + 12345u};
    const int hue = rng.range(0, 359);
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient background(0, 0, width, height);
    background.setColorAt(0.0, QColor::fromHsv(hue, 160, 90));
    background.setColorAt(1.0, QColor::fromHsv((hue + 50) % 360, 200, 30));
    p.fillRect(image.rect(), background);

    // Soft glows.
    for (int i = 0; i < 4; ++i) {
        const QPointF centre(rng.range(0, width), rng.range(0, height));
        const qreal radius = rng.range(width / 6, width / 2);
        QRadialGradient glow(centre, radius);
        QColor c = QColor::fromHsv((hue + rng.range(0, 120)) % 360, 140, 255, 150);
        glow.setColorAt(0.0, c);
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
        p.drawRoundedRect(QRectF(i * bar_w + 3, height - h, bar_w - 6, h + 10), 6, 6);
    }
    p.end();

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

}  // namespace hrd::demo
