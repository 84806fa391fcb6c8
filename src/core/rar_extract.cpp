/*
 * Unpacks a listed RAR set by walking the listing's entries and libarchive's headers side by side.
 * extract_rar_set checks its inputs, waits for a decoder turn if the set needs one, and runs one
 * Extraction on the calling thread. libarchive pulls its bytes through VolumeStream, which joins
 * the volumes and remembers whether a stop or a disk error broke the stream. Extraction reads
 * those marks to choose the status, and ends the run at the first result that is not Ok. File data
 * goes to an OutputFile that is finished only after its size and CRC have passed.
 */
#include "core/rar_extract.h"

#include "core/decoder_memory.h"
#include "core/entry_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <zlib.h>

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#endif

namespace hrd {

namespace {

// The most one read callback hands over. The stop flag is looked at once per callback, so a larger
// block makes a stop slower to take effect.
constexpr size_t kReadBlock = size_t{1024} * 1024;

#ifndef _WIN32
// libarchive converts link targets through the thread's character set; under
// the "C" locale non-ASCII ones would be lost. UTF-8 on this thread only.
class Utf8OnThisThread {
public:
    Utf8OnThisThread()
    {
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        // When the locale cannot be made, utf8_ stays null and the thread keeps the locale it had.
        if (utf8_)
            previous_ = uselocale(utf8_);
    }
    ~Utf8OnThisThread()
    {
        if (utf8_) {
            // The old locale goes back first: freeing one that the thread still uses is undefined.
            uselocale(previous_);
            freelocale(utf8_);
        }
    }
    Utf8OnThisThread(const Utf8OnThisThread&) = delete;
    Utf8OnThisThread& operator=(const Utf8OnThisThread&) = delete;

private:
    locale_t utf8_ = static_cast<locale_t>(nullptr);
    locale_t previous_ = static_cast<locale_t>(nullptr);
};
#endif

int open_read_only(const QString& path)
{
#ifndef _WIN32
    // O_CLOEXEC keeps the descriptor out of programs started while a volume is open.
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
#else
    // Without _O_BINARY the Windows runtime would translate line ends and take a Ctrl-Z byte for
    // the end of the file.
    return ::_wopen(reinterpret_cast<const wchar_t*>(path.utf16()), _O_RDONLY | _O_BINARY);
#endif
}

// The volumes of the set as one stream: each volume from its start to its
// stream end, one after the other. Reading also watches the stop flags, so a
// long decode inside the reader ends soon after a stop.
class VolumeStream {
public:
    VolumeStream(const RarListing& listing, std::function<bool()> should_stop)
        : volumes_(listing.volumes), ends_(listing.stream_ends), should_stop_(std::move(should_stop)),
          buffer_(kReadBlock)
    {
    }
    ~VolumeStream() { close_current(); }
    VolumeStream(const VolumeStream&) = delete;
    VolumeStream& operator=(const VolumeStream&) = delete;

    QString failure() const { return failure_; }
    bool stopped() const { return stopped_; }

    // libarchive takes plain function pointers, so these static functions turn the pointer given
    // to archive_read_open2 back into the object.
    static la_ssize_t read_cb(archive* a, void* self, const void** buffer)
    {
        return static_cast<VolumeStream*>(self)->read(a, buffer);
    }
    static la_int64_t skip_cb(archive* a, void* self, la_int64_t request)
    {
        return static_cast<VolumeStream*>(self)->skip(a, request);
    }
    static int close_cb(archive*, void* self)
    {
        static_cast<VolumeStream*>(self)->close_current();
        return ARCHIVE_OK;
    }

private:
    // Makes the current volume open; false at the end of the set or on failure.
    bool open_current(archive* a, bool& at_end)
    {
        at_end = false;
        // Runs again after a volume is used up, and also passes over one whose stream is empty.
        // With ends of 100 and 50, position 100 in the first volume closes it and opens the second
        // at position 0.
        while (fd_ < 0 || position_ >= ends_[index_]) {
            if (fd_ >= 0) {
                close_current();
                // Advances only past a volume that was open; on the first call fd_ is -1 and
                // index_ must stay 0.
                ++index_;
            }
            if (index_ >= static_cast<size_t>(volumes_.size())) {
                // Tells the normal end of the set from a failure, as both return false.
                at_end = true;
                return false;
            }
            fd_ = open_read_only(volumes_.at(static_cast<int>(index_)));
            position_ = 0;
            if (fd_ < 0)
                return fail(
                    a, QStringLiteral("cannot open %1: %2")
                           .arg(volumes_.at(static_cast<int>(index_)), QString::fromLocal8Bit(std::strerror(errno))));
        }
        return true;
    }

    bool fail(archive* a, const QString& why)
    {
        // Kept here as well as in the archive, so that reader_failure can tell a disk error from
        // damaged data.
        failure_ = why;
        archive_set_error(a, EIO, "%s", why.toUtf8().constData());
        return false;
    }

    la_ssize_t read(archive* a, const void** buffer)
    {
        // A decoder can consume much input before it returns a block, so the flag is checked here
        // as well as in the extraction loop. To libarchive -1 is an error; stopped_ keeps the real
        // cause.
        if (should_stop_ && should_stop_()) {
            stopped_ = true;
            archive_set_error(a, ECANCELED, "stopped");
            return -1;
        }
        bool at_end = false;
        if (!open_current(a, at_end))
            return at_end ? 0 : -1;
        // Never reads past the volume's stream end, since bytes after it would land in the middle
        // of the joined stream. With 1.5 MiB left, one call reads at most 1 MiB and a later one
        // the rest.
        const int64_t left = ends_[index_] - position_;
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer_.size())));
        for (;;) {
#ifndef _WIN32
            const ssize_t n = ::read(fd_, buffer_.data(), want);
#else
            const int n = ::_read(fd_, buffer_.data(), static_cast<unsigned>(want));
#endif
            // A signal interrupted the call before it read anything; this is no disk error.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                fail(a, QStringLiteral("cannot read %1: %2")
                            .arg(volumes_.at(static_cast<int>(index_)), QString::fromLocal8Bit(std::strerror(errno))));
                return -1;
            }
            // The listing promised more bytes. Returning 0 would tell libarchive that the whole
            // set had ended normally, so this has to be an error.
            if (n == 0) {
                fail(a, QStringLiteral("cannot read %1: it ends early").arg(volumes_.at(static_cast<int>(index_))));
                return -1;
            }
            // n may be less than want; the next call goes on from here. The block handed out lies
            // in buffer_ and is overwritten by that call.
            position_ += n;
            *buffer = buffer_.data();
            return n;
        }
    }

    // Moves forward without reading, across volumes if needed: a request of 120 with 100 left here
    // seeks 100, opens the next volume and seeks 20. At the end of the set it returns the smaller
    // amount it managed.
    la_int64_t skip(archive* a, la_int64_t request)
    {
        la_int64_t done = 0;
        while (done < request) {
            bool at_end = false;
            if (!open_current(a, at_end))
                return at_end ? done : ARCHIVE_FATAL;
            const int64_t step = std::min<int64_t>(ends_[index_] - position_, request - done);
#ifndef _WIN32
            if (::lseek(fd_, step, SEEK_CUR) < 0)
#else
            if (::_lseeki64(fd_, step, SEEK_CUR) < 0)
#endif
            {
                fail(a, QStringLiteral("cannot read %1").arg(volumes_.at(static_cast<int>(index_))));
                return ARCHIVE_FATAL;
            }
            position_ += step;
            done += step;
        }
        return done;
    }

    void close_current()
    {
        if (fd_ >= 0) {
#ifndef _WIN32
            ::close(fd_);
#else
            ::_close(fd_);
#endif
        }
        // Makes a second close harmless: libarchive's close callback and the destructor both come
        // here. index_ stays, and open_current moves it on.
        fd_ = -1;
    }

    QStringList volumes_;
    // One end for each volume, at the same index as in volumes_. For RAR 4 it can lie before the
    // end of the file, where the volume has an end block.
    std::vector<int64_t> ends_;
    std::function<bool()> should_stop_;
    std::vector<char> buffer_;
    size_t index_ = 0;
    int fd_ = -1;
    // Counted by hand from the start of the open volume; it must move with the descriptor's own
    // offset, in read and in skip.
    int64_t position_ = 0;
    QString failure_;
    bool stopped_ = false;
};

// Prefers the UTF-8 form, falls back to the local character set, and gives an empty string when
// neither exists.
QString link_text(const char* utf8, const char* local)
{
    if (utf8)
        return QString::fromUtf8(utf8);
    if (local)
        return QString::fromLocal8Bit(local);
    return {};
}

// One run over one set. The listing, writer and hooks are held by reference and must outlive it.
class Extraction {
public:
    Extraction(const RarListing& listing, EntryWriter& writer, const RarExtractHooks& hooks)
        : listing_(listing), writer_(writer), hooks_(hooks), stream_(listing, hooks.should_stop),
          reader_(archive_read_new(), &archive_read_free)
    {
    }

    RarExtractResult run()
    {
        archive* a = reader_.get();
        // Only the two RAR formats are enabled, so libarchive does not try to read the stream as
        // something else.
        archive_read_support_format_rar(a);
        archive_read_support_format_rar5(a);
        if (archive_read_open2(a, &stream_, nullptr, &VolumeStream::read_cb, &VolumeStream::skip_cb,
                               &VolumeStream::close_cb)
            != ARCHIVE_OK)
            return reader_failure(QString(), true);
        // Entries are paired by position, not by name. Each turn must therefore take exactly one
        // header from the reader, even for an entry that is not wanted.
        for (const RarEntry& listed : listing_.entries) {
            if (stopping())
                return {RarExtractStatus::Stopped, listed.name, QStringLiteral("stopped")};
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF)
                return {RarExtractStatus::Unsupported, listed.name,
                        QStringLiteral("the reader ends before this entry")};
            // A warning still comes with a usable entry, so only results worse than ARCHIVE_WARN
            // end the run.
            if (r < ARCHIVE_WARN)
                return reader_failure(listed.name, true);
            RarExtractResult result = unpack(listed, entry);
            if (result.status != RarExtractStatus::Ok)
                return result;
        }
        // Asks for one header beyond the list. Only an entry found there counts against the set;
        // by now the listed ones have been handled.
        archive_entry* extra = nullptr;
        const int r = archive_read_next_header(a, &extra);
        if (r == ARCHIVE_OK || r == ARCHIVE_WARN)
            return {RarExtractStatus::Unsupported, link_text(archive_entry_pathname_utf8(extra), nullptr),
                    QStringLiteral("the reader sees more entries than the headers list")};
        return {};
    }

private:
    bool stopping() const { return hooks_.should_stop && hooks_.should_stop(); }

    void processed(int64_t n) const
    {
        if (hooks_.processed && n > 0)
            hooks_.processed(n);
    }

    // What the reader's last error means for the run. Headers were checked
    // (their CRCs) by the listing, so a reader failing on a header cannot read
    // this set; failing inside an entry's data means damaged data, unless it
    // says it does not support something.
    RarExtractResult reader_failure(const QString& entry, bool at_header) const
    {
        // The order matters: a stop or a disk error also reaches libarchive as a failed read, so
        // both are ruled out before its own message is judged.
        if (stream_.stopped() || stopping())
            return {RarExtractStatus::Stopped, entry, QStringLiteral("stopped")};
        if (!stream_.failure().isEmpty())
            return {RarExtractStatus::ReadError, entry, stream_.failure()};
        const char* why = archive_error_string(reader_.get());
        const QString message = why ? QString::fromUtf8(why) : QStringLiteral("read error");
        // The first letters are left off so that one fragment covers several words: "ncrypt" is
        // found in "encrypted" and in "encryption".
        const bool unsupported = at_header || message.contains(QLatin1String("nsupported"), Qt::CaseInsensitive)
                                 || message.contains(QLatin1String("not supported"), Qt::CaseInsensitive)
                                 || message.contains(QLatin1String("ncrypt"), Qt::CaseInsensitive);
        return {unsupported ? RarExtractStatus::Unsupported : RarExtractStatus::DataError, entry, message};
    }

    // Turns the writer's outcome into a result. Only Failed ends the run; a refused entry gives Ok
    // and the run goes on. The full size is counted, so the byte total still adds up.
    RarExtractResult skipped(const RarEntry& listed, EntryWriter::Outcome outcome)
    {
        if (outcome == EntryWriter::Outcome::Failed)
            return {RarExtractStatus::WriteError, listed.name, writer_.reason(), false, writer_.error_code()};
        // Done, skipped or refused: the entry counts as processed.
        processed(listed.size);
        return {};
    }

    // target_path() takes no entry name, so this must be called before the writer is given another
    // entry.
    void placed(RarPlaced::Kind kind, int64_t size = 0, uint32_t crc = 0) const
    {
        if (hooks_.placed)
            hooks_.placed(RarPlaced{kind, writer_.target_path(), size, crc});
    }

    // The hook hears only of links really made, while the byte count and the result follow the
    // same rule as for other entries.
    RarExtractResult made_link(const RarEntry& listed, EntryWriter::Outcome outcome, RarPlaced::Kind kind)
    {
        if (outcome == EntryWriter::Outcome::Done)
            placed(kind);
        return skipped(listed, outcome);
    }

    RarExtractResult unpack(const RarEntry& listed, archive_entry* entry)
    {
        const auto type = archive_entry_filetype(entry);
        const bool reader_dir = type == AE_IFDIR;
        // As pairing is by position, this catches a reader and a listing that are out of step
        // before this entry is written.
        if (reader_dir != listed.is_dir)
            return {RarExtractStatus::Unsupported, listed.name,
                    QStringLiteral("the reader and the headers disagree on this entry")};
        if (hooks_.wanted && !hooks_.wanted(listed)) {
            processed(listed.size);  // the reader goes past its data at the next header
            return {};
        }
        // Tested before the type, because a hard link can carry the type of a regular file and
        // would otherwise be unpacked as one.
        if (const char* hard = archive_entry_hardlink(entry)) {
            const QString target = link_text(archive_entry_hardlink_utf8(entry), hard);
            return made_link(listed, writer_.make_hardlink(listed.name, target), RarPlaced::Kind::Hardlink);
        }
        if (type == AE_IFLNK) {
            const QString target = link_text(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
            return made_link(listed, writer_.make_symlink(listed.name, target), RarPlaced::Kind::Symlink);
        }
        if (reader_dir)
            return skipped(listed, writer_.make_folder(listed.name));
        // A mode without file-type bits (old archivers wrote them) is a file's.
        if (type != AE_IFREG && type != 0)
            return {RarExtractStatus::Refused, listed.name, QStringLiteral("it is not a file, a folder or a link")};
        // Compared only when both sides know the size; a RAR 5 header may leave it unknown.
        if (listed.size_known && archive_entry_size_is_set(entry) && archive_entry_size(entry) != listed.size)
            return {RarExtractStatus::Unsupported, listed.name,
                    QStringLiteral("the reader and the headers disagree on its size")};
        return unpack_file(listed);
    }

    // The output is discarded when unpacking or a check fails, and finished only after both
    // checks, so damaged data is not put in place as a good file.
    RarExtractResult unpack_file(const RarEntry& listed)
    {
        OutputFile out;
        const EntryWriter::Outcome outcome = writer_.open_file(listed.name, out);
        if (outcome != EntryWriter::Outcome::Done)
            return skipped(listed, outcome);  // the reader skips the data at the next header
        // zlib's start value for a running CRC-32, to which write_data adds each block.
        uLong crc = crc32(0L, Z_NULL, 0);
        int64_t written = 0;
        RarExtractResult result = write_data(listed, out, crc, written);
        if (result.status != RarExtractStatus::Ok) {
            out.discard();
            return result;
        }
        // Comes before the CRC test, so that a short file is reported by its byte counts. With an
        // unknown size only the CRC, if there is one, can reveal the damage.
        if (listed.size_known && written != listed.size) {
            out.discard();
            return {RarExtractStatus::DataError, listed.name,
                    QStringLiteral("%1 bytes unpacked instead of %2").arg(written).arg(listed.size), true};
        }
        if (listed.has_crc && static_cast<uint32_t>(crc) != listed.crc) {
            out.discard();
            return {RarExtractStatus::DataError, listed.name, QStringLiteral("CRC error"), true};
        }
        if (!out.finish())
            return {RarExtractStatus::WriteError, listed.name,
                    QStringLiteral("cannot write %1: %2").arg(writer_.target_path(), out.error()), false,
                    out.error_code()};
        // Reported after finish() has succeeded. The CRC is the computed one, so the hook gets it
        // even when the headers carry none.
        placed(RarPlaced::Kind::File, written, static_cast<uint32_t>(crc));
        return {};
    }

    // Writes the entry's data blocks to out in order, adding them to crc and
    // written; the caller discards out when this does not end Ok.
    RarExtractResult write_data(const RarEntry& listed, OutputFile& out, uLong& crc, int64_t& written)
    {
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(reader_.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF)
                return {};
            // Stricter than for headers: a mere warning inside the data also fails the entry.
            if (r != ARCHIVE_OK)
                return reader_failure(listed.name, false);
            // Blocks are appended without seeking, so a gap would shift all that follows: a block
            // at offset 100 after 60 bytes written ends the entry.
            if (offset != written)
                return {RarExtractStatus::DataError, listed.name, QStringLiteral("the data comes out of order")};
            if (size > 0) {
                crc = crc32(crc, static_cast<const Bytef*>(block), static_cast<uInt>(size));
                if (!out.write(static_cast<const char*>(block), size))
                    return {RarExtractStatus::WriteError, listed.name,
                            QStringLiteral("cannot write %1: %2").arg(writer_.target_path(), out.error()), false,
                            out.error_code()};
                written += static_cast<int64_t>(size);
                processed(static_cast<int64_t>(size));
            }
            // Checked after the block is counted, so a stop seen after the last block still makes
            // the caller discard the file.
            if (stopping())
                return {RarExtractStatus::Stopped, listed.name, QStringLiteral("stopped")};
        }
    }

    const RarListing& listing_;
    EntryWriter& writer_;
    const RarExtractHooks& hooks_;
    // Must stay declared before reader_: members are destroyed in reverse order, and freeing the
    // reader calls close_cb on this stream.
    VolumeStream stream_;
    std::unique_ptr<archive, int (*)(archive*)> reader_;
};

}  // namespace

bool needs_rar_model(const RarListing& listing)
{
    return std::any_of(listing.entries.begin(), listing.entries.end(),
                       [](const RarEntry& entry) { return entry.model_coded; });
}

RarExtractResult extract_rar_set(const RarListing& listing, EntryWriter& writer, const RarExtractHooks& hooks)
{
    if (!listing.ok || listing.volumes.isEmpty())
        return {RarExtractStatus::ReadError, QString(),
                listing.error.isEmpty() ? QStringLiteral("no volumes") : listing.error};
    // Checked before waiting for a turn or opening a volume, so an unusable target fails at once.
    if (!writer.ok())
        return {RarExtractStatus::WriteError, QString(), writer.reason()};
    // Declared outside the condition so that the turn lasts for the whole run. The Extraction, and
    // the reader's memory with it, is gone before the turn is given up.
    std::optional<LargeDecoderTurn> turn;
    // A turn not held after the wait means that the stop flag ended it, hence Stopped.
    if (needs_rar_model(listing) && !turn.emplace(hooks.should_stop).held())
        return {RarExtractStatus::Stopped, QString(), QStringLiteral("stopped")};
#ifndef _WIN32
    // Must be on the thread that runs the extraction and live until it ends, since link targets
    // are converted as entries are read.
    const Utf8OnThisThread utf8;
#endif
    return Extraction(listing, writer, hooks).run();
}

}  // namespace hrd
