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

// One entry's bytes on their way from the archive to the sink, and what
// error() says when that ends early.
struct EntryRead {
    using Status = ZipReader::ReadStatus;

    const ZipEntry& entry;
    zip_file_t* source;
    const std::function<bool(const char*, size_t)>& sink;
    const std::function<bool()>& should_stop;
    QString& error;
    ZipReader::Problem& problem;

    // The stored bytes, as they are.
    Status copy()
    {
        std::vector<char> buffer(kCopyBufferSize);
        for (;;) {
            zip_int64_t n = 0;
            if (const std::optional<Status> ended = next_piece(buffer, n))
                return *ended;
            if (n == 0)
                return Status::Ok;
            if (!sink(buffer.data(), static_cast<size_t>(n)))
                return write_failed();
        }
    }

    // The raw deflate stream, inflated; what comes out must have the size
    // and the CRC the directory gives.
    Status inflate(zip_uint64_t size, zip_uint32_t crc)
    {
        Inflation z(size);
        if (!z.ready()) {
            error = QStringLiteral("cannot inflate %1: out of memory").arg(entry.name);
            problem = ZipReader::Problem::Unreadable;
            return Status::DataError;
        }
        std::vector<char> input(kInflateInputSize);
        while (!z.ended()) {
            zip_int64_t n = 0;
            if (const std::optional<Status> ended = next_piece(input, n))
                return *ended;
            if (n == 0)
                break;
            if (const std::optional<Status> failed = inflate_piece(z, input.data(), static_cast<uInt>(n)))
                return *failed;
        }
        if (!z.ended() || z.produced != size || z.crc != crc)
            return damaged(QStringLiteral("cannot read %1: damaged data (CRC or size mismatch)").arg(entry.name));
        return Status::Ok;
    }

private:
    // Reads the next piece of the entry's bytes into buffer (n: how many, 0
    // at the end); a status when a stop was asked for or the read failed.
    std::optional<Status> next_piece(std::vector<char>& buffer, zip_int64_t& n)
    {
        if (should_stop && should_stop())
            return stopped();
        n = zip_fread(source, buffer.data(), buffer.size());
        if (n < 0)
            return read_failed();
        return std::nullopt;
    }

    // A zlib stream over raw deflate data, with the size and CRC of what it
    // produced so far.
    struct Inflation {
        explicit Inflation(zip_uint64_t size) : expected(size), ok(inflateInit2(&stream, -MAX_WBITS) == Z_OK) {}
        ~Inflation()
        {
            if (ok)
                inflateEnd(&stream);
        }
        Inflation(const Inflation&) = delete;
        Inflation& operator=(const Inflation&) = delete;
        bool ready() const { return ok; }
        bool ended() const { return status == Z_STREAM_END; }

        z_stream stream{};
        zip_uint64_t expected;
        bool ok;
        int status = Z_OK;
        std::vector<char> output = std::vector<char>(kCopyBufferSize);
        uLong crc = crc32(0L, Z_NULL, 0);
        zip_uint64_t produced = 0;
    };

    // Inflates one piece of input until it is used up and no output is
    // pending, handing the output to the sink; nothing when all went well.
    std::optional<Status> inflate_piece(Inflation& z, char* data, uInt size)
    {
        z.stream.next_in = reinterpret_cast<Bytef*>(data);
        z.stream.avail_in = size;
        do {
            z.stream.next_out = reinterpret_cast<Bytef*>(z.output.data());
            z.stream.avail_out = static_cast<uInt>(z.output.size());
            z.status = ::inflate(&z.stream, Z_NO_FLUSH);
            if (z.status != Z_OK && z.status != Z_STREAM_END && z.status != Z_BUF_ERROR)
                return damaged(QStringLiteral("cannot inflate %1: damaged data").arg(entry.name));
            const auto got = static_cast<size_t>(z.output.size() - z.stream.avail_out);
            z.crc = crc32(z.crc, reinterpret_cast<const Bytef*>(z.output.data()), static_cast<uInt>(got));
            z.produced += got;
            if (z.produced > z.expected)
                return damaged(QStringLiteral("cannot read %1: more data than its size").arg(entry.name));
            if (got > 0 && !sink(z.output.data(), got))
                return write_failed();
        } while (!z.ended() && (z.stream.avail_in > 0 || z.stream.avail_out == 0));
        return std::nullopt;
    }

    Status damaged(const QString& why)
    {
        error = why;
        problem = ZipReader::Problem::Damaged;
        return Status::DataError;
    }

    // A libzip failure, told by its error code.
    Status read_failed()
    {
        zip_error_t* failure = zip_file_get_error(source);
        error = QStringLiteral("cannot read %1: %2").arg(entry.name, QString::fromUtf8(zip_error_strerror(failure)));
        problem = problem_of(zip_error_code_zip(failure));
        return Status::DataError;
    }

    Status stopped()
    {
        error = QStringLiteral("stopped");
        problem = ZipReader::Problem::None;
        return Status::Stopped;
    }

    Status write_failed()
    {
        error = QStringLiteral("cannot write %1").arg(entry.name);
        return Status::WriteError;
    }
};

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
    EntryRead read{entry, source.get(), sink, should_stop, error_, problem_};
    return raw_deflate ? read.inflate(st.size, st.crc) : read.copy();
}

namespace {

constexpr int kEndRecord = 22;
constexpr int kLocator = 20;
constexpr int kZip64Record = 56;

bool has_signature(const QByteArray& bytes, int at, char third, char fourth)
{
    return bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == third && bytes[at + 3] == fourth;
}

// Where in `end` the end-of-central-directory record is: the one whose
// comment reaches the end of the bytes, else the last one; -1 when none.
int find_end_record(const QByteArray& end)
{
    int at = -1;
    for (int i = end.size() - kEndRecord; i >= 0; --i) {
        if (!has_signature(end, i, 5, 6))
            continue;
        if (i + kEndRecord + static_cast<int>(little_endian(end, i + 20, 2)) == end.size())
            return i;
        if (at < 0)
            at = i;
    }
    return at;
}

// The answer for a directory that starts at `start`: nothing when that lies
// outside the file, and never later than the part that opening reads at
// once anyway (the last 64 KiB and a little more, where it looks for the end record).
std::optional<int64_t> settled_start(int64_t start, int64_t file_size)
{
    constexpr int64_t kEndSearch = 65536 + kEndRecord + kLocator;
    if (start < 0 || start > file_size)
        return std::nullopt;
    return std::min(start, std::max<int64_t>(0, file_size - kEndSearch));
}

// The answer for a ZIP64 archive, whose end record at `at` in `end` (the
// bytes from end_offset on) only says that a ZIP64 record holds the figures:
// the locator before the end record tells where that record is, and the
// record where the directory is.
std::optional<int64_t> zip64_directory_start(const QByteArray& end, int64_t end_offset, int64_t file_size, int at)
{
    const int64_t record = end_offset + at;
    const int locator = at - kLocator;
    if (locator < 0)  // ask again with the locator and the record before it
        return std::max<int64_t>(0, record - kLocator - kZip64Record);
    if (!has_signature(end, locator, 6, 7))
        return std::nullopt;
    const auto zip64_record =
        static_cast<int64_t>(std::min<uint64_t>(little_endian(end, locator + 8, 8), static_cast<uint64_t>(file_size)));
    const int64_t start = std::min<int64_t>(zip64_record, end_offset + locator - kZip64Record);
    const int64_t in_end = start - end_offset;
    if (in_end < 0 || in_end + kZip64Record > end.size())
        return std::max<int64_t>(start, 0);  // ask again with the bytes from there
    const int r = static_cast<int>(in_end);
    if (!has_signature(end, r, 6, 6))
        return std::nullopt;
    const auto size64 = little_endian(end, r + 40, 8);
    const auto offset64 = little_endian(end, r + 48, 8);
    if (size64 > static_cast<uint64_t>(file_size) || offset64 > static_cast<uint64_t>(file_size))
        return std::nullopt;
    return settled_start(
        std::min({start, static_cast<int64_t>(offset64), end_offset + r - static_cast<int64_t>(size64)}), file_size);
}

}  // namespace

std::optional<int64_t> zip_directory_start(const QByteArray& end, int64_t end_offset, int64_t file_size)
{
    if (end_offset < 0 || end_offset + end.size() != file_size || end.size() < kEndRecord)
        return std::nullopt;
    const int at = find_end_record(end);
    if (at < 0)
        return std::nullopt;
    const auto entries = little_endian(end, at + 10, 2);
    const auto directory_size = little_endian(end, at + 12, 4);
    const auto directory_offset = little_endian(end, at + 16, 4);
    if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF)
        return zip64_directory_start(end, end_offset, file_size, at);
    // The directory ends where the end record begins (a file with bytes put
    // before the archive has its offsets shifted by them).
    const int64_t record = end_offset + at;
    return settled_start(
        std::min<int64_t>(static_cast<int64_t>(directory_offset), record - static_cast<int64_t>(directory_size)),
        file_size);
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
