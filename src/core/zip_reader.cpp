#include "core/zip_reader.h"

#include "core/decoder_memory.h"
#include "core/growing_archive.h"
#include "core/log.h"

#include <archive.h>
#include <archive_entry.h>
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
#include <optional>
#include <vector>

namespace hrd {

namespace {

constexpr size_t kCopyBufferSize = size_t{1024} * 1024;
constexpr uint16_t kXzMethod = 95;
constexpr size_t kReadBufferSize = size_t{1024} * 1024;
constexpr size_t kInflateInputSize = size_t{256} * 1024;
// The last bytes read first: the end record and its comment, a ZIP64 locator and record.
constexpr int64_t kTailRead = 65536 + 22 + 20 + 56;
// A directory larger than this is not read (a million entries take about 100 MB).
constexpr int64_t kMaxDirectory = int64_t{512} * 1024 * 1024;

zip_t* as_zip(void* archive)
{
    return static_cast<zip_t*>(archive);
}

QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// pread may return less than asked, so this loops until the whole range is in. It takes the offset
// as an argument and leaves the descriptor's position alone. On false, errno is set and out may be
// partly filled.
bool read_fully(int fd, char* out, int64_t length, int64_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, static_cast<size_t>(length), static_cast<off_t>(offset));
        // A signal came before any byte was read; the same range is asked for again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;  // the file is shorter than it was
        if (n <= 0)
            return false;
        out += n;
        length -= n;
        offset += n;
    }
    return true;
}

}  // namespace

// The archive file's bytes by their offset: a file on disk, or one still
// downloading (bytes below what is on disk from the file, waiting for the
// others; the end, fetched ahead, from memory).
struct ZipReader::Source {
    QString path;
    std::shared_ptr<const GrowingArchive> growing;
    std::function<bool()> should_stop;
    int64_t size = 0;
    int fd = -1;
    // What libzip reads entries through (the stdio stream of a file on disk),
    // and the error of a read of ours the system refused: libzip tells any
    // failed read under an entry as a premature end of its data, which would
    // call sound bytes damaged.
    FILE* stream = nullptr;
    int refused = 0;

    Source() = default;
    ~Source()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    bool open_file()
    {
        if (fd < 0)
            fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        return fd >= 0;
    }

    // Reads `length` bytes at `offset`; false with errno set (ESTALE: the
    // download broke, EINTR: a stop).
    bool read(int64_t offset, char* out, int64_t length)
    {
        // A range is given whole or not at all: 10 bytes asked 5 before the end fail with EIO,
        // they are not cut to 5. Callers shorten their requests first.
        if (offset < 0 || length < 0 || offset + length > size) {
            errno = EIO;
            return false;
        }
        if (!growing)
            return open_file() && read_fully(fd, out, length, offset);
        const int64_t end_offset = growing->end_offset();
        // Splits the range at end_offset. With end_offset 1000, offset 900 and length 300, 100
        // bytes come from disk and 200 from memory, starting at its index 0. With offset 1200 the
        // difference is negative, the clamp gives 0 and the copy starts at index 200.
        const int64_t from_disk = std::clamp<int64_t>(end_offset - offset, 0, length);
        if (from_disk > 0) {
            // Waits just for the part that comes from disk; a range wholly in the end fetched
            // ahead never waits.
            const auto wait = growing->wait_for(offset + from_disk, should_stop);
            if (wait != GrowingArchive::Wait::Ready) {
                errno = wait == GrowingArchive::Wait::Broken ? ESTALE : EINTR;
                return false;
            }
            if (!open_file() || !read_fully(fd, out, from_disk, offset))
                return false;
        }
        if (from_disk < length)
            std::memcpy(out + from_disk, growing->end().constData() + (offset + from_disk - end_offset),
                        static_cast<size_t>(length - from_disk));
        return true;
    }
};

namespace {

// A libzip source over the archive's bytes from `base` on (the archive
// itself, without what is in front of it), for an archive still downloading.
struct WindowSource {
    // Shared with the reader's source_, so the bytes stay alive for as long as libzip holds this
    // state.
    std::shared_ptr<ZipReader::Source> bytes;
    int64_t base = 0;
    // Counted from base, not from the start of the file.
    zip_uint64_t position = 0;
    // Keeps the last failure until libzip asks for it with ZIP_SOURCE_ERROR.
    zip_error_t error{};

    zip_uint64_t size() const { return static_cast<zip_uint64_t>(bytes->size - base); }

    zip_int64_t read(char* out, zip_uint64_t length)
    {
        if (position >= size())
            return 0;
        length = std::min(length, size() - position);
        if (!bytes->read(base + static_cast<int64_t>(position), out, static_cast<int64_t>(length))) {
            if (errno != ESTALE && errno != EINTR)  // not a download that broke, nor a stop
                bytes->refused = errno != 0 ? errno : EIO;
            zip_error_set(&error, ZIP_ER_READ, errno != 0 ? errno : EIO);
            return -1;
        }
        position += length;
        return static_cast<zip_int64_t>(length);
    }
};

// libzip drives this callback by command. The state belongs to libzip from the moment the source
// is created until ZIP_SOURCE_FREE.
zip_int64_t window_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* s = static_cast<WindowSource*>(state);
    switch (command) {
    // Rewinds, so the source can be opened again after a close.
    case ZIP_SOURCE_OPEN:
        s->position = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return s->read(static_cast<char*>(data), length);
    // Nothing is released here: the bytes stay open for the next ZIP_SOURCE_OPEN.
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = s->size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, length);
    // Ends the state and drops its share of the bytes; s must not be touched after the delete.
    case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SEEK: {
        // Works out start, current and end based seeks from the command's data and refuses a
        // target outside 0 to size(), with the error already set.
        const zip_int64_t to = zip_source_seek_compute_offset(s->position, s->size(), data, length, &s->error);
        if (to < 0)
            return -1;
        s->position = static_cast<zip_uint64_t>(to);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->position);
    case ZIP_SOURCE_SUPPORTS:
        // Tells libzip that reading, seeking and telling work; no write command is offered.
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// What a libzip error code says of the archive.
ZipReader::Problem problem_of(int zip_error)
{
    // Three groups: the archive needs something libzip cannot do, the system failed (reading,
    // memory, opening), or, for any code not listed, such as a CRC error, the data itself is at
    // fault.
    switch (zip_error) {
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_OPNOTSUPP:
    case ZIP_ER_MULTIDISK:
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
    ZipReader::Source& bytes;
    const std::function<bool(const char*, size_t)>& sink;
    const std::function<bool()>& should_stop;
    QString& error;
    ZipReader::Problem& problem;

    // The stored bytes, as they are.
    Status copy()
    {
        // No CRC is computed here: when libzip hands out an entry's plain data it checks the CRC
        // itself on reaching the end, and a mismatch arrives as a failed read.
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
        // Ends at deflate's own end mark or when the input runs out. A stream cut short takes the
        // second way and is caught by the check after the loop.
        while (!z.ended()) {
            zip_int64_t n = 0;
            if (const std::optional<Status> ended = next_piece(input, n))
                return *ended;
            if (n == 0)
                break;
            if (const std::optional<Status> failed = inflate_piece(z, input.data(), static_cast<uInt>(n)))
                return *failed;
        }
        // libzip does not check a raw stream, so all three tests are needed. By now the sink has
        // already received the bytes, so a caller must discard what it wrote when the status is
        // not Ok.
        if (!z.ended() || z.produced != size || z.crc != crc)
            return damaged(QStringLiteral("cannot read %1: damaged data (CRC or size mismatch)").arg(entry.name));
        return Status::Ok;
    }

private:
    // Reads the next piece of the entry's bytes into buffer (n: how many, 0
    // at the end); a status when a stop was asked for or the read failed.
    std::optional<Status> next_piece(std::vector<char>& buffer, zip_int64_t& n)
    {
        // Asked before each piece, so a stop takes effect after at most one buffer of input.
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
        // Negative window bits tell zlib to expect raw deflate data, as ZIP stores it, without the
        // zlib header and checksum.
        explicit Inflation(zip_uint64_t size) : expected(size), ok(inflateInit2(&stream, -MAX_WBITS) == Z_OK) {}
        ~Inflation()
        {
            // inflateEnd may only follow a successful inflateInit2.
            if (ok)
                inflateEnd(&stream);
        }
        // A copied z_stream would share zlib's inner state, and both destructors would end it.
        Inflation(const Inflation&) = delete;
        Inflation& operator=(const Inflation&) = delete;
        bool ready() const { return ok; }
        bool ended() const { return status == Z_STREAM_END; }

        // Must stay declared before ok: members are set up in this order, and ok's initializer
        // calls inflateInit2 on the stream. Placed after ok, the {} would wipe what zlib had just
        // stored.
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
        // A full output buffer can mean more is pending even when the input is used up, so the
        // loop goes round once more. If nothing was pending, that round yields Z_BUF_ERROR with 0
        // bytes, which is no damage, and the loop ends because the buffer is no longer full.
        do {
            z.stream.next_out = reinterpret_cast<Bytef*>(z.output.data());
            z.stream.avail_out = static_cast<uInt>(z.output.size());
            z.status = ::inflate(&z.stream, Z_NO_FLUSH);
            if (z.status != Z_OK && z.status != Z_STREAM_END && z.status != Z_BUF_ERROR)
                return damaged(QStringLiteral("cannot inflate %1: damaged data").arg(entry.name));
            const auto got = static_cast<size_t>(z.output.size() - z.stream.avail_out);
            z.crc = crc32(z.crc, reinterpret_cast<const Bytef*>(z.output.data()), static_cast<uInt>(got));
            z.produced += got;
            // Tested before the sink gets the block, so the sink never receives more bytes than
            // the directory declares, however far the stream would expand.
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
        const int refused = bytes.refused != 0 ? bytes.refused : (bytes.stream && std::ferror(bytes.stream) ? EIO : 0);
        if (refused != 0) {
            error = QStringLiteral("cannot read %1: %2").arg(entry.name, errno_text(refused));
            problem = ZipReader::Problem::Unreadable;
            return Status::DataError;
        }
        zip_error_t* failure = zip_file_get_error(source);
        error = QStringLiteral("cannot read %1: %2").arg(entry.name, QString::fromUtf8(zip_error_strerror(failure)));
        problem = problem_of(zip_error_code_zip(failure));
        return Status::DataError;
    }

    // A stop says nothing about the archive, hence Problem::None.
    Status stopped()
    {
        error = QStringLiteral("stopped");
        problem = ZipReader::Problem::None;
        return Status::Stopped;
    }

    // problem keeps the None that read_entry set, because the failure is the sink's and not the
    // archive's.
    Status write_failed()
    {
        error = QStringLiteral("cannot write %1").arg(entry.name);
        return Status::WriteError;
    }
};

// An entry's bytes for libarchive's streaming ZIP reader: from its local
// header on, through the archive's byte source.
class LocalFeed {
public:
    // buffer: the reader's own, kept from entry to entry.
    LocalFeed(ZipReader::Source& bytes, int64_t from, std::vector<char>& buffer)
        : bytes_(bytes), position_(from), buffer_(buffer)
    {
        if (buffer_.size() != kCopyBufferSize)
            buffer_.resize(kCopyBufferSize);
    }

    // Tells a failure to get the bytes from a failure to decode them, which libarchive reports in
    // the same way.
    bool failed() const { return failed_; }
    int error() const { return error_; }

    static la_ssize_t read_cb(archive* a, void* self, const void** buffer)
    {
        return static_cast<LocalFeed*>(self)->read(a, buffer);
    }
    // Moves on without reading, so skipped bytes are not fetched. The step returned may be shorter
    // than asked: with 300 bytes left, a request for 1000 moves 300.
    static la_int64_t skip_cb(archive*, void* self, la_int64_t request)
    {
        auto* feed = static_cast<LocalFeed*>(self);
        const int64_t step = std::clamp<int64_t>(request, 0, feed->bytes_.size - feed->position_);
        feed->position_ += step;
        return step;
    }

private:
    la_ssize_t read(archive* a, const void** buffer)
    {
        // Shortened near the end, since Source::read gives no partial range. A start at or past
        // the end makes n zero or less, which libarchive gets as end of file.
        const int64_t n = std::min<int64_t>(bytes_.size - position_, static_cast<int64_t>(buffer_.size()));
        if (n <= 0)
            return 0;
        if (!bytes_.read(position_, buffer_.data(), n)) {
            failed_ = true;
            // errno is saved first, as the calls that build the message may change it.
            error_ = errno != 0 ? errno : EIO;
            archive_set_error(a, error_, "%s", errno_text(error_).toUtf8().constData());
            return -1;
        }
        position_ += n;
        *buffer = buffer_.data();
        // libarchive reads straight from buffer_, so the block is valid until the next call
        // overwrites it.
        return static_cast<la_ssize_t>(n);
    }

    ZipReader::Source& bytes_;
    int64_t position_;
    std::vector<char>& buffer_;
    bool failed_ = false;
    int error_ = 0;
};

// What a libarchive failure says of the archive: a method or an encryption
// it does not read, the file (or a stop), or damaged data.
ZipReader::Problem problem_of(const LocalFeed& feed, archive* a)
{
    // The order matters: when the bytes themselves could not be had, libarchive's message says
    // nothing about the archive, so the feed is asked before the text is looked at.
    if (feed.failed())
        return ZipReader::Problem::Unreadable;
    if (archive_errno(a) == ENOMEM)
        return ZipReader::Problem::Unreadable;
    // The classes below have no error codes of their own, so the message is searched. The first
    // letter is left out to match both "Encrypted" and "encryption". Encryption comes first
    // because a message may hold both words, as in "Encrypted file is unsupported".
    const char* text = archive_error_string(a);
    const QString message = text ? QString::fromUtf8(text) : QString();
    if (message.contains(QLatin1String("ncrypt"), Qt::CaseInsensitive))
        return ZipReader::Problem::Encrypted;
    if (message.contains(QLatin1String("nsupported"), Qt::CaseInsensitive)
        || message.contains(QLatin1String("not supported"), Qt::CaseInsensitive))
        return ZipReader::Problem::Unsupported;
    return ZipReader::Problem::Damaged;
}

// One entry read by libarchive, its CRC and size checked against the directory.
struct LibarchiveRead {
    using Status = ZipReader::ReadStatus;

    const ZipEntry& entry;
    const ZipRecord& record;
    LocalFeed& feed;
    archive* reader;
    const std::function<bool(const char*, size_t)>& sink;
    const std::function<bool()>& should_stop;
    QString& error;
    ZipReader::Problem& problem;
    bool own_crc;  // false when libarchive checks the directory's CRC itself

    Status run()
    {
        if (archive_read_open2(reader, &feed, nullptr, &LocalFeed::read_cb, &LocalFeed::skip_cb, nullptr) != ARCHIVE_OK)
            return failed();
        archive_entry* header = nullptr;
        if (archive_read_next_header(reader, &header) < ARCHIVE_WARN)
            return failed();
        uLong crc = crc32(0L, Z_NULL, 0);
        uint64_t produced = 0;
        for (;;) {
            if (should_stop && should_stop())
                return stopped();
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(reader, &block, &size, &offset);
            if (r == ARCHIVE_EOF)
                break;
            if (r != ARCHIVE_OK)
                return failed();
            if (offset != static_cast<la_int64_t>(produced) || produced + size > record.size)
                return damaged(QStringLiteral("cannot read %1: more data than its size").arg(entry.name));
            if (own_crc)
                crc = crc32(crc, static_cast<const Bytef*>(block), static_cast<uInt>(size));
            produced += size;
            if (size > 0 && !sink(static_cast<const char*>(block), size)) {
                error = QStringLiteral("cannot write %1").arg(entry.name);
                return Status::WriteError;
            }
        }
        if (produced != record.size || (own_crc && static_cast<uint32_t>(crc) != record.crc))
            return damaged(QStringLiteral("cannot read %1: damaged data (CRC or size mismatch)").arg(entry.name));
        return Status::Ok;
    }

private:
    Status failed()
    {
        // A stop during a wait for the download reaches libarchive as a failed read. Asking again
        // here reports it as a stop and not as a bad archive.
        if (should_stop && should_stop())
            return stopped();
        const char* text = archive_error_string(reader);
        error = QStringLiteral("cannot read %1: %2")
                    .arg(entry.name, text ? QString::fromUtf8(text) : QStringLiteral("read error"));
        problem = problem_of(feed, reader);
        return Status::DataError;
    }
    Status damaged(const QString& why)
    {
        error = why;
        problem = ZipReader::Problem::Damaged;
        return Status::DataError;
    }
    Status stopped()
    {
        error = QStringLiteral("stopped");
        problem = ZipReader::Problem::None;
        return Status::Stopped;
    }
};

}  // namespace

ZipReader::~ZipReader()
{
    close();
}

// Returns false so that callers can end with it in one statement. close() leaves problem_ and
// error_ alone, so both survive for the caller to read.
bool ZipReader::failed(Problem problem, const QString& why)
{
    problem_ = problem;
    error_ = why;
    close();
    return false;
}

// Needs source.size to be set. layout_ and records_ change only when everything has been parsed,
// and each false return has gone through failed(), so the problem is already set.
bool ZipReader::read_directory(Source& source)
{
    const int64_t size = source.size;
    QByteArray end;
    int64_t from = 0;
    // A download offers just the end it fetched ahead, so no further range is asked for and that
    // end has to hold the whole directory.
    if (source.growing) {
        end = source.growing->end();
        from = source.growing->end_offset();
    } else {
        // Covers the last 65634 bytes: in a file of 1000000 bytes, from is 934366. A smaller file
        // is read from 0.
        from = std::max<int64_t>(0, size - kTailRead);
        // Asked again when the directory starts before the bytes read (a large directory, ZIP64).
        for (int round = 0; round < 3; ++round) {
            end.resize(static_cast<int>(size - from));
            if (!source.read(from, end.data(), end.size()))
                return failed(Problem::Unreadable,
                              QStringLiteral("cannot read %1: %2").arg(source.path, errno_text(errno)));
            // If the directory starts at 900000, from moves there and the next round reads 100000
            // bytes; after that the start is no longer before from and the loop ends. No start at
            // all is left for zip_layout to judge.
            const std::optional<int64_t> start = zip_directory_start(end, from, size);
            if (!start || *start >= from)
                break;
            // Checked before the next resize, so a declared size cannot force a huge allocation,
            // and the length still fits an int.
            if (size - *start > kMaxDirectory)
                return failed(Problem::Unsupported,
                              QStringLiteral("cannot open %1: its directory is too large").arg(source.path));
            from = *start;
        }
    }
    const std::optional<ZipLayout> layout = zip_layout(end, from, size);
    // The directory is cut out of end at directory_start - from, so it must not begin before the
    // bytes that were read.
    if (!layout || layout->directory_start < from)
        return failed(Problem::Damaged, QStringLiteral("cannot open %1: Not a zip archive").arg(source.path));
    std::optional<std::vector<ZipRecord>> records = parse_zip_directory(
        end.mid(static_cast<int>(layout->directory_start - from), static_cast<int>(layout->directory_size)),
        layout->entries);
    if (!records)
        return failed(Problem::Damaged, QStringLiteral("cannot open %1: its directory is damaged").arg(source.path));
    layout_ = *layout;
    records_ = std::move(*records);
    return true;
}

bool ZipReader::open(const QString& path)
{
    close();
    error_.clear();
    problem_ = Problem::None;
    auto source = std::make_shared<Source>();
    source->path = path;
    if (!source->open_file())
        return failed(Problem::Unreadable, QStringLiteral("cannot open %1: %2").arg(path, errno_text(errno)));
    source->size = static_cast<int64_t>(::lseek(source->fd, 0, SEEK_END));
    if (source->size < 0 || !read_directory(*source))
        return problem_ != Problem::None ? false
                                         : failed(Problem::Unreadable, QStringLiteral("cannot read %1").arg(path));
    // libzip pulls compressed data in small pieces; a large stdio buffer under
    // it turns them into few large reads.
    FILE* file = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!file)
        return failed(Problem::Unreadable, QStringLiteral("cannot open %1: %2").arg(path, errno_text(errno)));
    read_buffer_.resize(kReadBufferSize);
    std::setvbuf(file, read_buffer_.data(), _IOFBF, read_buffer_.size());
    zip_error_t error;
    zip_error_init(&error);
    // The archive as libzip sees it starts after the bytes in front of it.
    zip_source_t* window = zip_source_filep_create(file, static_cast<zip_uint64_t>(layout_.prefix), -1, &error);
    if (!window) {
        std::fclose(file);
        const QString why =
            QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(zip_error_strerror(&error)));
        zip_error_fini(&error);
        return failed(Problem::Unreadable, why);
    }
    zip_error_fini(&error);
    source->stream = file;
    source_ = std::move(source);
    return open_libzip(window, path);
}

// should_stop is stored in the source, so it also ends waits in later reads of entries, not just
// in this call.
bool ZipReader::open_growing(const std::shared_ptr<const GrowingArchive>& archive, std::function<bool()> should_stop)
{
    close();
    error_.clear();
    problem_ = Problem::None;
    auto source = std::make_shared<Source>();
    source->path = archive->path();
    source->growing = archive;
    source->should_stop = std::move(should_stop);
    source->size = archive->size();
    if (!read_directory(*source))
        return false;
    // A plain new, because libzip takes the state over and frees it through ZIP_SOURCE_FREE. If
    // the source cannot be created, that never happens and the state is deleted below.
    auto* state = new WindowSource;
    state->bytes = source;
    state->base = layout_.prefix;
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* window = zip_source_function_create(window_source, state, &error);
    if (!window) {
        zip_error_fini(&state->error);
        delete state;
        zip_error_fini(&error);
        return failed(Problem::Unreadable, QStringLiteral("cannot open %1").arg(archive->path()));
    }
    zip_error_fini(&error);
    source_ = std::move(source);
    return open_libzip(window, archive->path());
}

// source is a zip_source_t*, which this method takes over: the opened archive owns it on success,
// and on failure it is freed here.
bool ZipReader::open_libzip(void* source, const QString& path)
{
    auto* window = static_cast<zip_source_t*>(source);
    zip_error_t error;
    zip_error_init(&error);
    zip_t* opened = zip_open_from_source(window, ZIP_RDONLY, &error);
    if (!opened) {
        zip_source_free(window);  // closes the file, frees the state
        const QString why =
            QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(zip_error_strerror(&error)));
        const Problem problem = problem_of(zip_error_code_zip(&error));
        zip_error_fini(&error);
        return failed(problem, why);
    }
    zip_error_fini(&error);
    // Set before the check, so that a failure in check_entries makes close() discard the archive.
    archive_ = opened;
    return check_entries(path);
}

// An entry's index is used for both records_ and libzip, so the two directories must have the same
// length.
bool ZipReader::check_entries(const QString& path)
{
    const zip_int64_t count = zip_get_num_entries(as_zip(archive_), 0);
    if (count < 0 || static_cast<uint64_t>(count) != records_.size())
        return failed(Problem::Damaged, QStringLiteral("cannot open %1: its directory is inconsistent").arg(path));
    for (size_t i = 0; i < records_.size(); ++i) {
        // Past this point a record's size fits an int64_t.
        if (records_[i].size > static_cast<uint64_t>(kMaxZipEntrySize))
            return failed(Problem::Damaged, QStringLiteral("cannot open %1: entry %2 declares an impossible size")
                                                .arg(path, zip_entry_name(records_[i].facts)));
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
    feed_buffer_ = std::vector<char>();
    source_ = nullptr;
}

std::vector<ZipEntry> ZipReader::entries() const
{
    std::vector<ZipEntry> result;
    if (!archive_)
        return result;
    result.reserve(records_.size());
    for (size_t i = 0; i < records_.size(); ++i) {
        const ZipRecord& record = records_[i];
        ZipEntry entry;
        // The place in the directory, which read_entry takes back to find the record.
        entry.index = static_cast<int64_t>(i);
        entry.name = zip_entry_name(record.facts);
        // A declared size is only trusted within limits (open() refuses archives beyond them).
        entry.size = static_cast<int64_t>(std::min<uint64_t>(record.size, static_cast<uint64_t>(kMaxZipEntrySize)));
        // At most one of the three flags becomes true; a plain file has none.
        const ZipEntryKind kind = zip_entry_kind(record.facts, entry.name);
        entry.is_dir = kind == ZipEntryKind::Folder;
        entry.is_symlink = kind == ZipEntryKind::Symlink;
        entry.is_other = kind == ZipEntryKind::Other;
        entry.method = record.method;
        entry.encrypted = record.encrypted();
        entry.crc = record.crc;
        result.push_back(entry);
    }
    return result;
}

int64_t ZipReader::total_uncompressed_size() const
{
    int64_t total = 0;
    for (const ZipEntry& entry : entries()) {
        // Written as a subtraction because the sum itself could overflow; the total then stays at
        // the largest int64_t.
        if (entry.size > std::numeric_limits<int64_t>::max() - total)
            return std::numeric_limits<int64_t>::max();
        total += entry.size;
    }
    return total;
}

ZipReader::LocalHead ZipReader::local_head(int64_t local, uint64_t compressed) const
{
    constexpr int kLocalHeader = 30;
    constexpr int kHead = 64;
    LocalHead result;
    QByteArray header(kLocalHeader, '\0');
    if (!source_->read(local, header.data(), kLocalHeader) || !header.startsWith(QByteArray("PK\x03\x04", 4)))
        return result;
    const auto byte = [&header](int at) { return static_cast<uint32_t>(static_cast<uint8_t>(header[at])); };
    result.flags = static_cast<uint16_t>(byte(6) | byte(7) << 8);
    result.method = static_cast<uint16_t>(byte(8) | byte(9) << 8);
    result.crc = byte(14) | byte(15) << 8 | byte(16) << 16 | byte(17) << 24;
    result.read = true;
    const auto name = static_cast<int64_t>(byte(26) | byte(27) << 8);
    const auto extra = static_cast<int64_t>(byte(28) | byte(29) << 8);
    const int64_t from = local + kLocalHeader + name + extra;
    result.data_offset = from;
    QByteArray head(static_cast<int>(std::min<uint64_t>(kHead, compressed)), '\0');
    const int64_t length = std::min<int64_t>(head.size(), source_->size - from);
    if (length <= 0 || !source_->read(from, head.data(), length))
        return result;
    head.resize(static_cast<int>(length));
    result.data = head;
    return result;
}

ZipReader::ReadStatus ZipReader::xz_unreadable(const ZipEntry& entry, bool read_failed,
                                               const std::function<bool()>& should_stop)
{
    if (read_failed && should_stop && should_stop()) {
        error_ = QStringLiteral("stopped");
        return ReadStatus::Stopped;
    }
    if (read_failed) {
        error_ = QStringLiteral("cannot read %1: %2").arg(entry.name, errno_text(errno != 0 ? errno : EIO));
        problem_ = Problem::Unreadable;
    } else {
        error_ = QStringLiteral("cannot read %1: damaged data (its XZ stream does not parse)").arg(entry.name);
        problem_ = Problem::Damaged;
    }
    return ReadStatus::DataError;
}

ZipReader::ReadStatus ZipReader::read_with_libarchive(const ZipEntry& entry,
                                                      const std::function<bool(const char*, size_t)>& sink,
                                                      const std::function<bool()>& should_stop)
{
    const ZipRecord& record = records_[static_cast<size_t>(entry.index)];
    const int64_t local = layout_.prefix + static_cast<int64_t>(record.local_offset);
    // What its decoder asks for, before it is given the chance to allocate it.
    const LocalHead head = local_head(local, record.compressed);
    // libarchive decodes by the local header's method: the memory its decoder
    // may take is judged by the directory's, so the two must agree.
    if (head.read && head.method != record.method) {
        error_ = QStringLiteral("cannot read %1: damaged data (its headers give two methods)").arg(entry.name);
        problem_ = Problem::Damaged;
        return ReadStatus::DataError;
    }
    std::optional<int64_t> memory = zip_decoder_memory(record.method, head.data);
    if (record.method == kXzMethod && head.read) {
        // Every block of the stream, not the first alone: a later one may ask for more.
        bool unreadable = false;
        memory = xz_stream_dictionary(static_cast<int64_t>(record.compressed),
                                      [&](int64_t offset, char* out, int64_t length) {
                                          unreadable = !source_->read(head.data_offset + offset, out, length);
                                          return !unreadable;
                                      });
        if (!memory)
            return xz_unreadable(entry, unreadable, should_stop);
    }
    if (memory && *memory > zip_decoder_limit(record.method)) {
        error_ = QStringLiteral("cannot read %1: its method asks for %2 MiB to decode, more than the %3 MiB allowed")
                     .arg(entry.name)
                     .arg(*memory >> 20)
                     .arg(zip_decoder_limit(record.method) >> 20);
        problem_ = Problem::Unsupported;
        return ReadStatus::DataError;
    }
    std::optional<LargeDecoderTurn> turn;
    if (memory && *memory > kLargeDecoderMemory && !turn.emplace(should_stop).held()) {
        error_ = QStringLiteral("stopped");
        return ReadStatus::Stopped;
    }
    LocalFeed feed(*source_, local, feed_buffer_);
    std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip_streamable(reader.get());
    // libarchive checks the data against the CRC of the local header (or of a
    // descriptor after the data, when the header's bit 3 says so) and fails
    // the entry when it differs. When that CRC is the directory's, the check
    // is the one we need and the bytes are not summed a second time.
    const bool checked = head.read && (head.flags & 0x0008) == 0 && head.crc == record.crc;
    LibarchiveRead read{entry, record, feed, reader.get(), sink, should_stop, error_, problem_, !checked};
    return read.run();
}

ZipReader::ReadStatus ZipReader::read_entry(const ZipEntry& entry, const std::function<bool(const char*, size_t)>& sink,
                                            const std::function<bool()>& should_stop)
{
    error_.clear();
    problem_ = Problem::None;
    if (!archive_ || entry.index < 0 || static_cast<size_t>(entry.index) >= records_.size()) {
        error_ = QStringLiteral("archive not open");
        problem_ = Problem::Unreadable;
        return ReadStatus::DataError;
    }
    const ZipRecord& record = records_[static_cast<size_t>(entry.index)];
    if (record.encrypted()) {
        error_ = QStringLiteral("cannot read %1: it is encrypted").arg(entry.name);
        problem_ = Problem::Encrypted;
        return ReadStatus::DataError;
    }
    if (record.method != ZIP_CM_STORE && record.method != ZIP_CM_DEFLATE) {
        // An empty file has nothing to decode (some decoders refuse an empty stream).
        if (record.size == 0 && record.crc == 0)
            return ReadStatus::Ok;
        return read_with_libarchive(entry, sink, should_stop);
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
    EntryRead read{entry, source.get(), *source_, sink, should_stop, error_, problem_};
    return raw_deflate ? read.inflate(st.size, st.crc) : read.copy();
}

// Changes the file in place and returns true only when it was shortened. False also covers an
// archive that had nothing to cut, so it does not mean that the archive is broken.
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
        // Reaches three bytes into the block read before, capped at the file's end. In a file of
        // 2.5 MiB the second round reads from 0.5 MiB to 1.5 MiB plus 3 bytes.
        const qint64 read_end = std::min<qint64>(size, end + signature.size() - 1);
        if (!file.seek(start))
            break;
        const QByteArray block = file.read(read_end - start);
        // A short read ends the scan with found still -1, and the file is left as it is.
        if (block.size() != read_end - start)
            break;
        // The last match in the block, with blocks taken from the end, is the last one in the
        // file.
        const int at = block.lastIndexOf(signature);
        if (at >= 0)
            found = start + at;
        end = start;
    }
    // Only bytes after the record and the comment it declares are cut: an
    // archive whose record ends the file (a comment, a self-extracting
    // program in front) is left as it is.
    QByteArray length;
    // The record's fixed part is 22 bytes and its last two, at offset 20, give the comment's
    // length.
    if (found > 0 && file.seek(found + 20))
        length = file.read(2);
    // With the record at 5000 and length bytes 05 00, cut is 5000 + 22 + 5 = 5027, so a file of
    // 6000 bytes loses 973. If the length could not be read, cut is size and nothing is removed.
    const qint64 cut = length.size() == 2
                           ? found + 22 + (static_cast<uint8_t>(length[0]) | (static_cast<uint8_t>(length[1]) << 8))
                           : size;
    // Also stops when the declared comment would run past the end, because resize would then
    // lengthen the file.
    if (found <= 0 || cut >= size) {
        log_line(QStringLiteral("Still an issue with zipfile"));
        return false;
    }
    log_line(QStringLiteral("Trancating file at location %1.").arg(cut));
    if (!file.resize(cut)) {
        log(QStringLiteral("Cannot repair"), path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace hrd
