#include "core/zip_reader.h"

#include "core/growing_archive.h"
#include "core/log.h"

#include <zip.h>
#include <zlib.h>

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace hrd {

namespace {

constexpr size_t kCopyBufferSize = size_t{1024} * 1024;
constexpr size_t kReadBufferSize = size_t{1024} * 1024;
constexpr size_t kInflateInputSize = size_t{256} * 1024;

zip_t* as_zip(void* archive)
{
    return static_cast<zip_t*>(archive);
}

// A libzip source over an archive that is still downloading.
struct GrowingSource {
    std::shared_ptr<const GrowingArchive> archive;
    std::function<bool()> should_stop;
    int fd = -1;
    zip_uint64_t position = 0;
    zip_error_t error{};
};

bool read_fully(int fd, char* out, zip_uint64_t length, zip_uint64_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        length -= static_cast<zip_uint64_t>(n);
        offset += static_cast<zip_uint64_t>(n);
    }
    return true;
}

zip_int64_t growing_read(GrowingSource& s, char* out, zip_uint64_t length)
{
    const GrowingArchive& archive = *s.archive;
    const auto size = static_cast<zip_uint64_t>(archive.size());
    const auto end_offset = static_cast<zip_uint64_t>(archive.end_offset());
    if (s.position >= size)
        return 0;
    length = std::min(length, size - s.position);
    zip_uint64_t done = 0;
    if (s.position < end_offset) {
        // Below the fetched end: from the file, once the download got there.
        done = std::min(length, end_offset - s.position);
        const auto wait = archive.wait_for(static_cast<int64_t>(s.position + done), s.should_stop);
        if (wait != GrowingArchive::Wait::Ready) {
            zip_error_set(&s.error, ZIP_ER_READ, wait == GrowingArchive::Wait::Broken ? ESTALE : EINTR);
            return -1;
        }
        if (s.fd < 0)
            s.fd = ::open(QFile::encodeName(archive.path()).constData(), O_RDONLY | O_CLOEXEC);
        if (s.fd < 0 || !read_fully(s.fd, out, done, s.position)) {
            zip_error_set(&s.error, ZIP_ER_READ, errno != 0 ? errno : EIO);
            return -1;
        }
    }
    if (done < length) {
        const zip_uint64_t from = s.position + done - end_offset;
        std::memcpy(out + done, archive.end().constData() + from, length - done);
    }
    s.position += length;
    return static_cast<zip_int64_t>(length);
}

zip_int64_t growing_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* s = static_cast<GrowingSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        // The file itself is opened at the first read from it: it may not be there yet.
        s->position = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return growing_read(*s, static_cast<char*>(data), length);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(s->archive->size());
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, length);
    case ZIP_SOURCE_FREE:
        if (s->fd >= 0)
            ::close(s->fd);
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(
            s->position, static_cast<zip_uint64_t>(s->archive->size()), data, length, &s->error);
        if (to < 0)
            return -1;
        s->position = static_cast<zip_uint64_t>(to);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->position);
    case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// What a libzip error code says of the archive.
ZipReader::Problem problem_of(int zip_error)
{
    switch (zip_error) {
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_OPNOTSUPP:
        return ZipReader::Problem::Unsupported;
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_OPEN:
    case ZIP_ER_MEMORY:
    case ZIP_ER_TMPOPEN:
    case ZIP_ER_CLOSE:
        return ZipReader::Problem::Unreadable;
    default:
        return ZipReader::Problem::Damaged;
    }
}

uint64_t little_endian(const QByteArray& bytes, int at, int width)
{
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

}  // namespace

ZipReader::~ZipReader()
{
    close();
}

bool ZipReader::open(const QString& path)
{
    close();
    error_.clear();
    problem_ = Problem::None;
    // libzip pulls compressed data in small pieces; a large stdio buffer under
    // it turns them into few large reads.
    FILE* file = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!file) {
        error_ = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        problem_ = Problem::Unreadable;
        return false;
    }
    read_buffer_.resize(kReadBufferSize);
    std::setvbuf(file, read_buffer_.data(), _IOFBF, read_buffer_.size());
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
    } else if (zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error)) {
        zip_error_fini(&error);
        archive_ = archive;
        return check_sizes(path);
    } else {
        zip_source_free(source);  // closes the file
    }
    error_ = QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(zip_error_strerror(&error)));
    problem_ = problem_of(zip_error_code_zip(&error));
    zip_error_fini(&error);
    return false;
}

bool ZipReader::open_growing(const std::shared_ptr<const GrowingArchive>& archive, std::function<bool()> should_stop)
{
    close();
    error_.clear();
    problem_ = Problem::None;
    auto* state = new GrowingSource;
    state->archive = archive;
    state->should_stop = std::move(should_stop);
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(growing_source, state, &error);
    if (!source) {
        zip_error_fini(&state->error);
        delete state;
    } else if (zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error)) {
        zip_error_fini(&error);
        archive_ = opened;
        return check_sizes(archive->path());
    } else {
        zip_source_free(source);  // frees the state
    }
    error_ = QStringLiteral("cannot open %1: %2").arg(archive->path(), QString::fromUtf8(zip_error_strerror(&error)));
    problem_ = problem_of(zip_error_code_zip(&error));
    zip_error_fini(&error);
    return false;
}

bool ZipReader::check_sizes(const QString& path)
{
    const zip_int64_t count = zip_get_num_entries(as_zip(archive_), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(as_zip(archive_), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            continue;
        if (st.size > static_cast<zip_uint64_t>(kMaxZipEntrySize)) {
            problem_ = Problem::Damaged;
            error_ =
                QStringLiteral("cannot open %1: entry %2 declares an impossible size")
                    .arg(path, (st.valid & ZIP_STAT_NAME) && st.name ? QString::fromUtf8(st.name) : QString::number(i));
            close();
            return false;
        }
    }
    return true;
}

void ZipReader::close()
{
    if (archive_) {
        zip_discard(as_zip(archive_));  // closes the file
        archive_ = nullptr;
    }
    read_buffer_ = std::vector<char>();
}

std::vector<ZipEntry> ZipReader::entries() const
{
    std::vector<ZipEntry> result;
    if (!archive_)
        return result;
    const zip_int64_t count = zip_get_num_entries(as_zip(archive_), 0);
    result.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(as_zip(archive_), static_cast<zip_uint64_t>(i), 0, &st) != 0)
            continue;
        ZipEntry entry;
        entry.index = i;
        entry.name = (st.valid & ZIP_STAT_NAME) && st.name ? QString::fromUtf8(st.name) : QString();
        // A declared size is only trusted within limits (open() refuses archives beyond them).
        entry.size =
            (st.valid & ZIP_STAT_SIZE)
                ? static_cast<int64_t>(std::min<zip_uint64_t>(st.size, static_cast<zip_uint64_t>(kMaxZipEntrySize)))
                : 0;
        entry.is_dir = entry.name.endsWith(QLatin1Char('/'));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(as_zip(archive_), static_cast<zip_uint64_t>(i), 0, &system, &attributes)
                == 0
            && system == ZIP_OPSYS_UNIX)
            entry.is_symlink = !entry.is_dir && ((attributes >> 16) & 0170000) == 0120000;
        result.push_back(entry);
    }
    return result;
}

int64_t ZipReader::total_uncompressed_size() const
{
    int64_t total = 0;
    for (const ZipEntry& entry : entries()) {
        if (entry.size > std::numeric_limits<int64_t>::max() - total)
            return std::numeric_limits<int64_t>::max();
        total += entry.size;
    }
    return total;
}

ZipReader::ReadStatus ZipReader::read_entry(const ZipEntry& entry, const std::function<bool(const char*, size_t)>& sink,
                                            const std::function<bool()>& should_stop)
{
    error_.clear();
    problem_ = Problem::None;
    if (!archive_) {
        error_ = QStringLiteral("archive not open");
        problem_ = Problem::Unreadable;
        return ReadStatus::DataError;
    }
    // A libzip failure, told by its error code.
    const auto zip_failed = [&](const QString& what, zip_error_t* error) {
        error_ = QStringLiteral("cannot read %1: %2").arg(what, QString::fromUtf8(zip_error_strerror(error)));
        problem_ = problem_of(zip_error_code_zip(error));
        return ReadStatus::DataError;
    };
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(as_zip(archive_), static_cast<zip_uint64_t>(entry.index), 0, &st) != 0)
        return zip_failed(entry.name, zip_get_error(as_zip(archive_)));
    // Deflated entries are inflated here from large pieces of the raw stream:
    // libzip feeds zlib a few kilobytes at a time, which costs a fifth of the speed.
    const bool raw_deflate = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE
                             && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method == ZIP_EM_NONE
                             && (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_SIZE);

    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> source(
        zip_fopen_index(as_zip(archive_), static_cast<zip_uint64_t>(entry.index), raw_deflate ? ZIP_FL_COMPRESSED : 0),
        &zip_fclose);
    if (!source)
        return zip_failed(entry.name, zip_get_error(as_zip(archive_)));
    const auto damaged = [&](const QString& why) {
        error_ = why;
        problem_ = Problem::Damaged;
        return ReadStatus::DataError;
    };
    const auto read_failed = [&] { return zip_failed(entry.name, zip_file_get_error(source.get())); };
    const auto stopped = [&] {
        error_ = QStringLiteral("stopped");
        problem_ = Problem::None;
        return ReadStatus::Stopped;
    };
    const auto write_failed = [&] {
        error_ = QStringLiteral("cannot write %1").arg(entry.name);
        return ReadStatus::WriteError;
    };

    if (raw_deflate) {
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            error_ = QStringLiteral("cannot inflate %1: out of memory").arg(entry.name);
            problem_ = Problem::Unreadable;
            return ReadStatus::DataError;
        }
        const std::unique_ptr<z_stream, int (*)(z_stream*)> inflater(&z, &inflateEnd);
        std::vector<char> input(kInflateInputSize);
        std::vector<char> output(kCopyBufferSize);
        uLong crc = crc32(0L, Z_NULL, 0);
        zip_uint64_t produced = 0;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (should_stop && should_stop())
                return stopped();
            const zip_int64_t n = zip_fread(source.get(), input.data(), input.size());
            if (n < 0)
                return read_failed();
            if (n == 0)
                break;
            z.next_in = reinterpret_cast<Bytef*>(input.data());
            z.avail_in = static_cast<uInt>(n);
            // Inflate until this input is used up and no output is pending.
            do {
                z.next_out = reinterpret_cast<Bytef*>(output.data());
                z.avail_out = static_cast<uInt>(output.size());
                status = inflate(&z, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                    return damaged(QStringLiteral("cannot inflate %1: damaged data").arg(entry.name));
                const auto got = static_cast<size_t>(output.size() - z.avail_out);
                crc = crc32(crc, reinterpret_cast<const Bytef*>(output.data()), static_cast<uInt>(got));
                produced += got;
                if (produced > st.size)
                    return damaged(QStringLiteral("cannot read %1: more data than its size").arg(entry.name));
                if (got > 0 && !sink(output.data(), got))
                    return write_failed();
            } while (status != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
        }
        if (status != Z_STREAM_END || produced != st.size || crc != st.crc)
            return damaged(QStringLiteral("cannot read %1: damaged data (CRC or size mismatch)").arg(entry.name));
    } else {
        std::vector<char> buffer(kCopyBufferSize);
        for (;;) {
            if (should_stop && should_stop())
                return stopped();
            const zip_int64_t n = zip_fread(source.get(), buffer.data(), buffer.size());
            if (n < 0)
                return read_failed();
            if (n == 0)
                break;
            if (!sink(buffer.data(), static_cast<size_t>(n)))
                return write_failed();
        }
    }
    return ReadStatus::Ok;
}

std::optional<int64_t> zip_directory_start(const QByteArray& end, int64_t end_offset, int64_t file_size)
{
    constexpr int kEndRecord = 22;
    constexpr int kLocator = 20;
    constexpr int kZip64Record = 56;
    // Opening reads the last 64 KiB and a little more at once to find the end record.
    constexpr int64_t kEndSearch = 65536 + kEndRecord + kLocator;
    if (end_offset < 0 || end_offset + end.size() != file_size || end.size() < kEndRecord)
        return std::nullopt;
    // The end record whose comment reaches the end of the file; else the last one.
    int at = -1;
    for (int i = end.size() - kEndRecord; i >= 0; --i) {
        if (end[i] != 'P' || end[i + 1] != 'K' || end[i + 2] != 5 || end[i + 3] != 6)
            continue;
        if (at < 0)
            at = i;
        if (i + kEndRecord + static_cast<int>(little_endian(end, i + 20, 2)) == end.size()) {
            at = i;
            break;
        }
    }
    if (at < 0)
        return std::nullopt;
    const int64_t record = end_offset + at;
    const auto entries = little_endian(end, at + 10, 2);
    const auto directory_size = little_endian(end, at + 12, 4);
    const auto directory_offset = little_endian(end, at + 16, 4);
    // The directory ends where the end record begins (a file with bytes put
    // before the archive has its offsets shifted by them).
    int64_t start =
        std::min<int64_t>(static_cast<int64_t>(directory_offset), record - static_cast<int64_t>(directory_size));
    if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        const int locator = at - kLocator;
        if (locator < 0)  // ask again with the locator and the record before it
            return std::max<int64_t>(0, record - kLocator - kZip64Record);
        if (end[locator] != 'P' || end[locator + 1] != 'K' || end[locator + 2] != 6 || end[locator + 3] != 7)
            return std::nullopt;
        const auto zip64_record = static_cast<int64_t>(
            std::min<uint64_t>(little_endian(end, locator + 8, 8), static_cast<uint64_t>(file_size)));
        start = std::min<int64_t>(zip64_record, end_offset + locator - kZip64Record);
        const int64_t in_end = start - end_offset;
        if (in_end < 0 || in_end + kZip64Record > end.size())
            return std::max<int64_t>(start, 0);  // ask again with the bytes from there
        const int r = static_cast<int>(in_end);
        if (end[r] != 'P' || end[r + 1] != 'K' || end[r + 2] != 6 || end[r + 3] != 6)
            return std::nullopt;
        const auto size64 = little_endian(end, r + 40, 8);
        const auto offset64 = little_endian(end, r + 48, 8);
        if (size64 > static_cast<uint64_t>(file_size) || offset64 > static_cast<uint64_t>(file_size))
            return std::nullopt;
        start = std::min({start, static_cast<int64_t>(offset64), end_offset + r - static_cast<int64_t>(size64)});
    }
    if (start < 0 || start > file_size)
        return std::nullopt;
    return std::min(start, std::max<int64_t>(0, file_size - kEndSearch));
}

bool repair_zip_file(const QString& path)
{
    static const QByteArray signature("PK\x05\x06", 4);
    constexpr qint64 kBlock = qint64{1024} * 1024;

    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        log_line(QStringLiteral("Still an issue with zipfile"));
        return false;
    }
    // Scan from the end, block by block, keeping an overlap of three bytes so a
    // signature across two blocks is still seen.
    const qint64 size = file.size();
    qint64 found = -1;
    qint64 end = size;
    while (end > 0 && found < 0) {
        const qint64 start = std::max<qint64>(0, end - kBlock);
        const qint64 read_end = std::min<qint64>(size, end + signature.size() - 1);
        if (!file.seek(start))
            break;
        const QByteArray block = file.read(read_end - start);
        if (block.size() != read_end - start)
            break;
        const int at = block.lastIndexOf(signature);
        if (at >= 0)
            found = start + at;
        end = start;
    }
    if (found <= 0) {
        log_line(QStringLiteral("Still an issue with zipfile"));
        return false;
    }
    const qint64 cut = found + 22;
    log_line(QStringLiteral("Trancating file at location %1.").arg(cut));
    if (!file.resize(cut) || !file.seek(cut) || file.write(QByteArray(2, '\0')) != 2) {
        log(QStringLiteral("Cannot repair"), path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace hrd
