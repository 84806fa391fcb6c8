#include "core/archive_download.h"

#include "core/archive_unpack.h"
#include "core/growing_archive.h"
#include "core/log.h"
#include "core/path_safety.h"
#include "core/zip_reader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hrd {

// ---- The state machine ------------------------------------------------------

DownloadMachine::DownloadMachine(QString filename, std::vector<int> pauses_ms,
                                 std::chrono::steady_clock::time_point now)
    : filename_(std::move(filename)), pauses_ms_(std::move(pauses_ms)), progress_at_(now)
{
}

DownloadMachine::State DownloadMachine::on(const Event& event, std::chrono::steady_clock::time_point now)
{
    if (ended())
        return state_;
    if (std::holds_alternative<Stop>(event))
        return state_ = State::Stopped;
    if (const auto* broke = std::get_if<Broke>(&event)) {
        failure_ = broke->failure;
        return state_ = State::Failed;
    }
    switch (state_) {
    case State::Planned:
        if (const auto* e = std::get_if<Plan>(&event))
            return take(*e);
        break;
    case State::Requesting:
        if (const auto* e = std::get_if<Answer>(&event))
            return take(*e);
        if (const auto* e = std::get_if<Lost>(&event))
            return take(*e, now);
        break;
    case State::Receiving:
        if (const auto* e = std::get_if<Ended>(&event))
            return take(*e, now);
        if (const auto* e = std::get_if<Lost>(&event))
            return take(*e, now);
        break;
    case State::RetryWait:
        if (std::holds_alternative<RetryDue>(event))
            return state_ = State::Planned;
        break;
    case State::Complete:
    case State::Failed:
    case State::Stopped:
        break;
    }
    return state_;
}

DownloadMachine::State DownloadMachine::take(const Plan& e)
{
    // The furthest byte starts as what the first attempt finds worth keeping.
    if (furthest_ < 0) {
        furthest_ = e.plan.kind == AttemptPlan::Kind::ResumeFrom ? e.plan.from : 0;
        count_mark_ = furthest_;
    }
    if (e.plan.kind == AttemptPlan::Kind::AlreadyComplete) {
        complete_size_ = e.plan.size;
        return state_ = State::Complete;
    }
    request_ = e.plan;
    return state_ = State::Requesting;
}

DownloadMachine::State DownloadMachine::take(const Answer& e)
{
    verdict_ = e.verdict;
    switch (e.verdict.kind) {
    case Verdict::Kind::Append:
    case Verdict::Kind::WriteFresh:
        return state_ = State::Receiving;
    case Verdict::Kind::Restart:
        // Once: a server whose answers never fit would otherwise be asked for ever.
        if (restarts_++ > 0)
            return fail(
                RunFailure::Kind::BadAnswer,
                QStringLiteral("Download of %1 failed: the server's answers do not fit the request.").arg(filename_));
        return state_ = State::Planned;
    case Verdict::Kind::Fail:
        break;
    }
    if (e.verdict.failure == RunFailure::Kind::ServerStatus)
        return fail(e.verdict.failure, QStringLiteral("Download of %1 %2.").arg(filename_, e.verdict.why),
                    e.verdict.status);
    return fail(e.verdict.failure, QStringLiteral("Download of %1 %2.").arg(filename_, e.verdict.why));
}

DownloadMachine::State DownloadMachine::take(const Ended& e, std::chrono::steady_clock::time_point now)
{
    switch (e.finish) {
    case Finish::Complete:
        complete_size_ = e.on_disk;
        return state_ = State::Complete;
    case Finish::CutShort:
        return take(Lost{e.on_disk}, now);
    case Finish::TooLong:
        break;
    }
    return fail(RunFailure::Kind::BadAnswer,
                QStringLiteral("Download of %1 does not match its announced size: %2 bytes received, %3 announced.")
                    .arg(filename_)
                    .arg(static_cast<long long>(e.on_disk))
                    .arg(static_cast<long long>(e.expected)));
}

DownloadMachine::State DownloadMachine::take(const Lost& e, std::chrono::steady_clock::time_point now)
{
    if (new_bytes(furthest_, e.on_disk)) {
        furthest_ = e.on_disk;
        progress_at_ = now;
    }
    if (made_progress(count_mark_, furthest_)) {
        count_mark_ = furthest_;
        lost_in_a_row_ = 0;
    }
    retry_ = decide_retry(lost_in_a_row_, now - progress_at_, pauses_ms_);
    if (retry_.give_up)
        return fail(RunFailure::Kind::LostConnection, QStringLiteral("Connection for %1 was lost.").arg(filename_));
    ++lost_in_a_row_;
    return state_ = State::RetryWait;
}

DownloadMachine::State DownloadMachine::fail(RunFailure::Kind kind, const QString& line, long status)
{
    failure_ = RunFailure{kind, status, line, QString()};
    return state_ = State::Failed;
}

// ---- The download ---------------------------------------------------------------

namespace {

// An archive unpacked while it downloads: how much of its end is fetched
// first (more than the end-of-directory search of the ZIP library reads), the
// largest directory worth fetching ahead, and how often the pool is told how
// far the file is written.
const int64_t kZipEndFetch = int64_t{128} * 1024;
const int64_t kMaxZipDirectoryFetch = int64_t{64} * 1024 * 1024;
const int64_t kGrowingPublishBytes = int64_t{1024} * 1024;
const int kGrowingPublishMs = 200;
const size_t kPiece = 4096;  // unit of the stop check and of the row's percent

std::string header_of(const http::Response& head, const char* name)
{
    const auto it = head.headers.find(name);
    return it == head.headers.end() ? std::string() : it->second;
}

}  // namespace

QString foreign_encoding(const http::Response& head)
{
    QStringList found;
    for (const char* header : {"content-encoding", "transfer-encoding"}) {
        const bool chunked_allowed = std::strcmp(header, "transfer-encoding") == 0;
        for (const QString& token : QString::fromStdString(header_of(head, header)).split(QLatin1Char(','))) {
            const QString coding = token.trimmed().toLower();
            if (coding.isEmpty() || coding == QLatin1String("identity")
                || (chunked_allowed && coding == QLatin1String("chunked")))
                continue;
            found << coding;
        }
    }
    return found.join(QLatin1String(", "));
}

std::optional<ProbeFacts> probe_archive(http::Session& session, const std::string& url, http::Options options,
                                        bool* answered)
{
    if (answered)
        *answered = false;
    options.headers.push_back("Range: bytes=0-0");
    http::Response head;
    const http::Response answer = session.get_stream(
        url, options,
        [&head](const http::Response& h) {
            head = h;
            return h.status == 206 || h.status == 416;
        },
        [](const char*, size_t size) { return size <= 1; });
    if (answer.error != http::ErrorKind::None && answer.error != http::ErrorKind::Aborted)
        return std::nullopt;
    if (head.status == 0 || (head.status >= 400 && head.status != 416))
        return std::nullopt;
    // An encoded answer's length is not the archive's size.
    if (!foreign_encoding(head).isEmpty())
        return std::nullopt;
    if (answered)
        *answered = head.status >= 200 && head.status < 300;
    if (const auto size = probed_size(head))
        return ProbeFacts{*size, record_from_head(head, *size)};
    return std::nullopt;
}

namespace {

AnswerFacts facts_of(const http::Response& head)
{
    AnswerFacts facts;
    facts.status = head.status;
    const auto range = head.headers.find("content-range");
    facts.has_range_header = range != head.headers.end();
    if (facts.has_range_header)
        facts.range = parse_content_range(range->second);
    const auto length = head.content_length();
    facts.content_length = length ? static_cast<int64_t>(*length) : -1;
    facts.encoding = foreign_encoding(head);
    facts.validators = record_from_head(head, -1);
    return facts;
}

// The archive file, written with the system's own calls so that a write that
// fails keeps its error code (ENOSPC, EDQUOT, ...) for the failure to be
// judged by, never by its text.
class ArchiveFile {
public:
    ArchiveFile() = default;
    ~ArchiveFile() { close(); }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    bool open(const QString& path, bool append)
    {
        close();
#ifndef _WIN32
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        fd_ = ::open(QFile::encodeName(path).constData(), flags, 0666);
        return fd_ >= 0 || failed(errno);
#else
        file_.setFileName(path);
        return file_.open(QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate))
               || failed(file_.error() == QFileDevice::ResourceError ? ENOSPC : EIO);
#endif
    }
    bool is_open() const
    {
#ifndef _WIN32
        return fd_ >= 0;
#else
        return file_.isOpen();
#endif
    }
    bool write(const char* data, size_t size)
    {
#ifndef _WIN32
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return failed(n < 0 ? errno : ENOSPC);
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
#else
        if (file_.write(data, static_cast<qint64>(size)) == static_cast<qint64>(size))
            return true;
        return failed(file_.error() == QFileDevice::ResourceError ? ENOSPC : EIO);
#endif
    }
    // Written bytes reach readers of the file at once (no buffer of ours);
    // closing reports a late error of the file system.
    bool close()
    {
#ifndef _WIN32
        if (fd_ < 0)
            return true;
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 || failed(errno);
#else
        if (!file_.isOpen())
            return true;
        const bool flushed = file_.flush();
        file_.close();
        return flushed || failed(file_.error() == QFileDevice::ResourceError ? ENOSPC : EIO);
#endif
    }
    int error_code() const
    {
        return error_;
    }
    QString error() const
    {
        return QString::fromLocal8Bit(std::strerror(error_));
    }

private:
    bool failed(int error)
    {
        if (error_ == 0)
            error_ = error;
        return false;
    }
#ifndef _WIN32
    int fd_ = -1;
#else
    QFile file_;
#endif
    int error_ = 0;
};

int64_t size_on_disk(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

}  // namespace

// One archive's download across its attempts: the byte counts towards the
// card, the row's events, how far the card has been told, and the archive as
// the pool reads it meanwhile.
struct ArchiveDownload::Transfer {
    Transfer(const RunContext& run, const QString& key)
        : bytes(run.sink(), RunStage::Download, run.config().byte_batch_ms),
          events(run.sink(), QStringLiteral("d"), key), row(run.sink(), run.config().row_bytes_ms, key)
    {
        since_published.start();
    }
    // The file now holds `on_disk` bytes: the card counts what goes beyond
    // what it was told before (a file started again is not counted twice),
    // up to the size the run's total holds for it; a file outside the total
    // (its size was not known) is not counted.
    void reach(int64_t on_disk, int64_t counted_size)
    {
        if (counted_size < 0)
            return;
        const int64_t target = std::min(on_disk, counted_size);
        if (target > credited) {
            bytes.add(target - credited);
            credited = target;
        }
    }
    // The file is written up to `on_disk`: the pool may read that far.
    void publish(int64_t on_disk)
    {
        since_published.start();
        published = on_disk;
        if (growing)
            growing->grew(on_disk);
    }
    void break_growing() const
    {
        if (growing)
            growing->broken();
    }

    ByteBatcher bytes;
    RowEvents events;
    RowBytes row;
    int64_t credited = 0;
    std::shared_ptr<GrowingArchive> growing;
    int64_t published = 0;
    QElapsedTimer since_published;
};

// What one attempt has done so far.
struct ArchiveDownload::Attempt {
    ArchiveFile file;
    int64_t offset = 0;    // where this answer's body goes in the file
    int64_t received = 0;  // body bytes of this answer
    bool stopped = false;
    bool write_failed = false;
    bool replan = false;  // the file is not what the attempt found: plan again from it
    // The body ends with its own closing mark (chunked): a cut is not taken for its end.
    bool framed = false;
    bool no_room = false;  // the length the answer told does not fit on the disk
    QString record_error;
    int record_error_code = 0;
    int64_t written() const { return offset + received; }
};

ArchiveDownload::ArchiveDownload(RunContext& run, http::Session& session, const RunLink& link, Arriving arriving)
    : run_(run), session_(session), link_(link), arriving_(std::move(arriving)),
      path_(path_under(run.archives_dir(), link.filename)), key_(download_key(link.filename)),
      machine_(link.filename, run.config().retry_pauses_ms, run.mediator().now()),
      transfer_(std::make_unique<Transfer>(run, key_))
{
}

ArchiveDownload::~ArchiveDownload() = default;

http::Options ArchiveDownload::options() const
{
    http::Options options = run_.config().transfer_options;
    // The archive's own bytes: a compressed answer would be saved as is and
    // its announced size would not be the file's.
    options.headers.push_back("Accept-Encoding: identity");
    options.should_stop = [this] { return run_.stopping(); };
    options.fresh_connection = fresh_connection_;
    return options;
}

void ArchiveDownload::step(const DownloadMachine::Event& event)
{
    const DownloadMachine::State before = machine_.state();
    const DownloadMachine::State after = machine_.on(event, run_.mediator().now());
    if (after == before)
        return;
    if (after == DownloadMachine::State::RetryWait) {
        const RetryDecision& retry = machine_.retry();
        transfer_->bytes.flush();
        log(QStringLiteral("Connection for %1 was lost; trying again in %2 s (%3 of %4).")
                .arg(link_.filename)
                .arg(QLocale::c().toString(retry.pause_ms / 1000.0, 'g', 3))
                .arg(retry.retry)
                .arg(machine_.retries()));
        const run_events::Trouble trouble{true, key_, retry.retry, machine_.retries(), retry.pause_ms};
        if (!in_trouble_) {
            in_trouble_ = true;
            run_.enter_trouble(trouble);
        } else {
            run_.retry_trouble(trouble);
        }
    } else if (before == DownloadMachine::State::Requesting && after == DownloadMachine::State::Planned) {
        // The answer does not fit the bytes on disk: they go, and the next attempt asks from zero.
        log(QStringLiteral("%1: %2. Downloading it again from the start.").arg(link_.filename, machine_.verdict().why));
        transfer_->break_growing();
        abandon_file();
    }
}

void ArchiveDownload::leave_trouble()
{
    if (!in_trouble_)
        return;
    in_trouble_ = false;
    run_.leave_trouble();
}

void ArchiveDownload::abandon_file() const
{
    QFile::remove(path_);
    remove_partial_record(path_);
}

bool ArchiveDownload::run()
{
    if (run_.stopping())
        return false;
    const RowScope row_scope(key_);
    if (path_.isEmpty()) {
        step(DownloadMachine::Broke{RunFailure{
            RunFailure::Kind::Other, 0,
            QStringLiteral("Cannot save %1: its name would leave the archives folder.").arg(link_.filename), key_}});
    } else {
        fetch_end_ahead();
    }
    while (!machine_.ended()) {
        if (run_.stopping()) {
            step(DownloadMachine::Stop{});
            break;
        }
        switch (machine_.state()) {
        case DownloadMachine::State::Planned:
            step(DownloadMachine::Plan{plan_next()});
            break;
        case DownloadMachine::State::Requesting:
            attempt();
            break;
        case DownloadMachine::State::RetryWait:
            run_.sleep_unless_halted(machine_.retry().pause_ms);
            step(run_.stopping() ? DownloadMachine::Event{DownloadMachine::Stop{}}
                                 : DownloadMachine::Event{DownloadMachine::RetryDue{}});
            break;
        default:
            break;
        }
    }
    switch (machine_.state()) {
    case DownloadMachine::State::Complete:
        on_complete();
        return true;
    case DownloadMachine::State::Failed:
        on_failed();
        return false;
    default:
        transfer_->break_growing();  // a stop: the pool gives up reading it
        return false;
    }
}

AttemptPlan ArchiveDownload::plan_next()
{
    DiskFacts disk{size_on_disk(path_), read_partial_record(path_)};
    AttemptPlan plan = plan_attempt(run_.probe_of(link_.filename), disk);
    const bool first = first_plan_;
    first_plan_ = false;
    switch (plan.kind) {
    case AttemptPlan::Kind::AlreadyComplete:
        // A complete record or none: complete before this run (nothing to
        // report). A partial record whose every byte is there: the program
        // ended between the last byte and marking it complete.
        skipped_ = first && !(disk.record && !disk.record->complete);
        if (!skipped_) {
            log(QStringLiteral("%1 is complete on disk.").arg(link_.filename));
            record_ = *disk.record;
        }
        break;
    case AttemptPlan::Kind::ResumeFrom:
        record_ = plan.record;
        transfer_->reach(plan.from, counted_size());
        break;
    case AttemptPlan::Kind::Fresh:
        if (first && disk.size >= 0 && !plan.why.isEmpty())
            log(QStringLiteral("%1 on disk is fetched again: %2.").arg(link_.filename, plan.why));
        break;
    }
    return plan;
}

int64_t ArchiveDownload::counted_size() const
{
    return run_.counted_size(link_.filename);
}

void ArchiveDownload::attempt()
{
    const AttemptPlan plan = machine_.request();
    http::Options request = options();
    if (plan.kind == AttemptPlan::Kind::ResumeFrom) {
        request.headers.push_back("Range: bytes=" + std::to_string(plan.from) + "-");
        request.headers.push_back("If-Range: " + plan.record.if_range());
    }
    Attempt at;
    const http::Response response = session_.get_stream(
        link_.link.toStdString(), request, [&](const http::Response& head) { return take_head(plan, head, at); },
        [&](const char* data, size_t size) { return take_data(at, data, size); });
    if (at.file.is_open() && !at.file.close() && !at.write_failed)
        at.write_failed = true;
    if (!at.write_failed && machine_.state() == DownloadMachine::State::Receiving)
        transfer_->publish(at.written());
    if (const auto event = ending_of(response, at))
        step(*event);
}

bool ArchiveDownload::take_head(const AttemptPlan& plan, const http::Response& head, Attempt& at)
{
    const AnswerFacts facts = facts_of(head);
    const auto coding = head.headers.find("transfer-encoding");
    at.framed = coding != head.headers.end()
                && QString::fromStdString(coding->second).contains(QLatin1String("chunked"), Qt::CaseInsensitive);
    step(DownloadMachine::Answer{judge_answer(plan, facts, run_.probed_size(link_.filename))});
    if (machine_.state() != DownloadMachine::State::Receiving)
        return false;
    const Verdict& verdict = machine_.verdict();
    if (verdict.kind == Verdict::Kind::Append) {
        if (!at.file.open(path_, true)) {
            at.write_failed = true;
            return false;
        }
        if (size_on_disk(path_) != verdict.offset) {
            // Changed under us: the next attempt plans again from what is there.
            at.file.close();
            at.replan = true;
            return false;
        }
        at.offset = verdict.offset;
        if (!same_as_probed(record_))
            transfer_->break_growing();
        transfer_->publish(at.offset);
        log(QStringLiteral("Resuming %1 at byte %2 of %3.").arg(link_.filename).arg(at.offset).arg(verdict.length));
        transfer_->row.start(at.offset, verdict.length);
        return true;
    }
    if (plan.kind == AttemptPlan::Kind::ResumeFrom)
        log(QStringLiteral("The server sends %1 whole: it has changed. Downloading it again from the start.")
                .arg(link_.filename));
    if (!hold_room_for(verdict.length)) {
        at.no_room = true;
        return false;
    }
    record_ = record_from_head(head, verdict.length);
    // The pool reads the file of the size probe from its first byte: anything else breaks what it has read.
    if (transfer_->published > 0 || !same_as_probed(record_))
        transfer_->break_growing();
    // Emptied first, then the record: from here on the file is partial until it is complete.
    if (!at.file.open(path_, false) || !write_partial_record(path_, record_, &at.record_error, &at.record_error_code)) {
        at.write_failed = true;
        return false;
    }
    transfer_->published = 0;
    log(QStringLiteral("Downloading"), link_.filename);
    log(QStringLiteral("Saving to"), path_);
    if (verdict.length >= 0)
        log(QStringLiteral("Total length is"), static_cast<long long>(verdict.length));
    else
        log_line(QStringLiteral("No content Length"));
    transfer_->row.start(0, verdict.length);
    return true;
}

bool ArchiveDownload::take_data(Attempt& at, const char* data, size_t size)
{
    if (size > 0)
        leave_trouble();  // the transfer goes on
    const int64_t length = machine_.verdict().length;
    size_t done = 0;
    while (done < size) {
        if (run_.stopping()) {
            at.stopped = true;
            if (!at.file.write(data, done))
                at.write_failed = true;
            at.received += static_cast<int64_t>(done);
            return false;
        }
        done += std::min(kPiece, size - done);
        if (length >= 0)
            transfer_->events.send(truncated_percent(at.written() + static_cast<int64_t>(done), length), false);
    }
    if (!at.file.write(data, size)) {
        at.write_failed = true;
        return false;
    }
    at.received += static_cast<int64_t>(size);
    run_.space().on_disk(link_.filename, at.written());
    transfer_->reach(at.written(), counted_size());
    transfer_->row.update(at.written());
    if (transfer_->growing
        && (at.written() - transfer_->published >= kGrowingPublishBytes
            || transfer_->since_published.elapsed() >= kGrowingPublishMs))
        transfer_->publish(at.written());
    return true;
}

std::optional<DownloadMachine::Event> ArchiveDownload::ending_of(const http::Response& response, const Attempt& at)
{
    if (at.stopped || (response.error == http::ErrorKind::Aborted && run_.stopping()))
        return DownloadMachine::Stop{};
    if (at.no_room)
        return DownloadMachine::Broke{run_.failure()};
    if (at.write_failed) {
        const int code = at.file.error_code() != 0 ? at.file.error_code() : at.record_error_code;
        const QString why = at.file.error_code() != 0 ? at.file.error() : at.record_error;
        return DownloadMachine::Broke{
            RunFailure{means_disk_full(code) ? RunFailure::Kind::DiskFull : RunFailure::Kind::WriteFailed, 0,
                       QStringLiteral("Cannot write %1: %2").arg(path_, why), key_}};
    }
    if (at.replan)
        return DownloadMachine::Lost{std::max<int64_t>(size_on_disk(path_), 0)};
    const DownloadMachine::State state = machine_.state();
    if (state == DownloadMachine::State::Receiving) {
        if (response.ok()) {
            return ended(at);
        }
        if (response.error == http::ErrorKind::LostConnection)
            return DownloadMachine::Lost{at.written()};
    } else if (state == DownloadMachine::State::Requesting) {
        if (response.error == http::ErrorKind::LostConnection)
            return DownloadMachine::Lost{std::max<int64_t>(size_on_disk(path_), 0)};
    } else {
        return std::nullopt;  // the head was judged: the machine moved on already
    }
    if (response.error == http::ErrorKind::Certificate)
        return DownloadMachine::Broke{
            RunFailure{RunFailure::Kind::Certificate, 0,
                       QStringLiteral("Download of %1 failed: the server's certificate could not be verified (%2): %3")
                           .arg(link_.filename, failed_certificate_check(response.error_text),
                                QString::fromStdString(response.error_text)),
                       key_}};
    return DownloadMachine::Broke{RunFailure{
        RunFailure::Kind::Other, 0,
        QStringLiteral("Download of %1 failed: %2").arg(link_.filename, QString::fromStdString(response.error_text)),
        key_}};
}

DownloadMachine::Event ArchiveDownload::ended(const Attempt& at)
{
    int64_t length = machine_.verdict().length;
    int64_t size = run_.probed_size(link_.filename);
    if (size < 0) {
        // The probe told nothing: an answer's length alone would make any
        // answer that says less than it sends look whole. The size is asked
        // for again, on a connection of its own (such an answer's connection
        // holds the rest still).
        // Asked twice at most: a passing error of the server is not trusted
        // as its word.
        http::Session fresh;
        std::optional<ProbeFacts> again;
        bool sizeless = false;  // the server answered, and tells no size
        for (int ask = 0; ask < 2 && !again && !sizeless && !run_.stopping(); ++ask)
            again = probe_archive(fresh, link_.link.toStdString(), options(), &sizeless);
        if (again) {
            size = again->size;
            log(QStringLiteral("Size of %1 told after its download: %2.").arg(link_.filename).arg(size));
            // The same file, longer than the answer said: its record takes
            // the size told, and the rest is resumed. Another file fails the
            // size check below and is not kept.
            const std::string tag = again->validators.if_range();
            if (!tag.empty() && tag == record_.if_range() && size > at.written()) {
                PartialRecord longer = record_;
                longer.size = size;
                if (write_partial_record(path_, longer)) {
                    record_ = longer;
                    length = -1;
                    fresh_connection_ = true;
                }
            }
        }
        UnsizedEnd end;
        end.size_told_again = again.has_value();
        end.server_tells_no_size = sizeless;
        end.told_length = machine_.verdict().length >= 0;
        end.chunked = at.framed;
        end.appended = at.offset > 0;
        if (!unsized_end_trusted(end))
            return unconfirmed(at);
    }
    // When the answer and the size asked for disagree, the failure names the size asked for.
    const int64_t expected = length >= 0 && (size < 0 || size == length) ? length : size;
    return DownloadMachine::Ended{judge_finished(at.written(), length, size), at.written(), expected};
}

DownloadMachine::Event ArchiveDownload::unconfirmed(const Attempt& at)
{
    // The record forgets the length the answer claimed, so that no later
    // attempt or run takes these bytes for complete by their size; the
    // download goes on as after a lost connection.
    PartialRecord unsized = record_;
    unsized.size = -1;
    unsized.complete = false;
    if (write_partial_record(path_, unsized))
        record_ = unsized;
    else
        QFile::remove(partial_record_path(path_));
    if (run_.stopping())
        return DownloadMachine::Stop{};
    log(QStringLiteral("The size of %1 could not be confirmed; it is fetched again.").arg(link_.filename));
    fresh_connection_ = true;
    return DownloadMachine::Lost{at.written()};
}

bool ArchiveDownload::hold_room_for(int64_t length)
{
    if (run_.probed_size(link_.filename) >= 0)
        return true;                             // held since the run's check
    run_.space().expect(link_.filename, -1, 0);  // an earlier answer's length gives way
    if (length < 0)
        return true;  // nothing to hold it against
    if (!run_.reserve(length, [&] { run_.space().expect(link_.filename, length, 0); })) {
        run_.close_downloads();
        return false;
    }
    return true;
}

bool ArchiveDownload::same_as_probed(const PartialRecord& record) const
{
    const auto probe = run_.probe_of(link_.filename);
    return probe && probe->validators.same_file(record);
}

void ArchiveDownload::on_complete()
{
    leave_trouble();
    const int64_t size = machine_.complete_size();
    transfer_->publish(size);
    if (skipped_) {
        run_.send(run_events::RowProgress{ProgressEvent{QStringLiteral("d"), 100, false, key_}});
        run_.send(run_events::RowFinished{key_});
        run_.send(run_events::RowBytes{key_, size, size});
        if (counted_size() >= 0)
            run_.send(run_events::Bytes{RunStage::Download, counted_size()});
        log(QStringLiteral("Downloading of %1 is not needed - Done!").arg(link_.filename));
        return;
    }
    // The record stays, marked complete: its validators tell a later run
    // whether the server still has this file.
    record_.size = size;
    record_.complete = true;
    QString why;
    if (!write_partial_record(path_, record_, &why))
        log(QStringLiteral("Cannot mark %1 complete (%2); the next run checks the file again.")
                .arg(partial_record_path(path_), why));
    transfer_->reach(size, counted_size());
    transfer_->events.send(100, false);
    transfer_->bytes.flush();
    transfer_->row.finish(size, size);
    run_.send(run_events::RowFinished{key_});
    log(QStringLiteral("Downloading of %1 completed!").arg(link_.filename));
}

void ArchiveDownload::on_failed()
{
    transfer_->break_growing();
    leave_trouble();
    transfer_->bytes.flush();
    RunFailure failure = machine_.failure();
    if (failure.key.isEmpty())
        failure.key = key_;
    switch (failure.kind) {
    case RunFailure::Kind::LostConnection:
        log(QStringLiteral("Giving up on %1: %2.").arg(link_.filename, machine_.retry().why));
        run_.close_downloads();  // no other archive starts: the connection is gone
        break;
    case RunFailure::Kind::DiskFull:
    case RunFailure::Kind::WriteFailed:
        run_.close_downloads();  // no other archive is downloaded onto a disk that refuses writes
        break;
    case RunFailure::Kind::BadAnswer:
        if (machine_.verdict().kind != Verdict::Kind::Fail)
            abandon_file();  // what came is not the archive: nothing is kept under its name
        break;
    default:
        break;
    }
    run_.record_failure(failure.kind, failure.detail, failure.status);
    run_.send(run_events::Failure{failure});
}

void ArchiveDownload::fetch_end_ahead()
{
    if (!arriving_ || archive_kind(link_.filename) != ArchiveKind::Zip)
        return;
    const auto probe = run_.probe_of(link_.filename);
    if (!probe || probe->size <= 0 || probe->size < run_.config().unpack_early_from
        || probe->validators.if_range().empty())
        return;
    // An archive already whole on disk is read from there: its end is not
    // fetched again.
    if (plan_attempt(probe, DiskFacts{size_on_disk(path_), read_partial_record(path_)}).kind
        == AttemptPlan::Kind::AlreadyComplete)
        return;
    const int64_t size = probe->size;
    auto not_now = [&](const QString& why) {
        log(QStringLiteral("%1 is unpacked once it is on disk: %2").arg(link_.filename, why));
    };
    // The end of the archive, from far enough back to hold its directory.
    int64_t from = std::max<int64_t>(0, size - kZipEndFetch);
    for (int round = 0; round < 3; ++round) {
        QByteArray end;
        const QString problem = fetch_range(from, size, probe->validators, end);
        if (!problem.isEmpty())
            return not_now(problem);
        const auto start = zip_directory_start(end, from, size);
        if (!start)
            return not_now(QStringLiteral("its end holds no ZIP directory."));
        if (*start >= from) {
            transfer_->growing = std::make_shared<GrowingArchive>(path_, size, from, end);
            log(QStringLiteral("Unpacking %1 while it downloads.").arg(link_.filename));
            arriving_(link_.filename, transfer_->growing);
            return;
        }
        if (size - *start > kMaxZipDirectoryFetch)
            return not_now(QStringLiteral("its directory is too large to fetch ahead."));
        from = *start;
    }
    not_now(QStringLiteral("its directory cannot be found."));
}

QString ArchiveDownload::fetch_range(int64_t from, int64_t size, const PartialRecord& validators, QByteArray& out) const
{
    http::Options request = options();
    request.headers.push_back("Range: bytes=" + std::to_string(from) + "-" + std::to_string(size - 1));
    request.headers.push_back("If-Range: " + validators.if_range());
    QString refused;
    // Judged at its head: a server that sends anything but exactly this
    // range (the whole file, because it ignores Range) is not read on.
    const auto on_head = [&](const http::Response& head) {
        const AnswerFacts facts = facts_of(head);
        const auto& range = facts.range;
        if (head.status != 206 || !range || range->first != from || range->last != size - 1 || range->total != size
            || !facts.encoding.isEmpty() || validators_differ(facts.validators, validators)) {
            refused = QStringLiteral("the server does not send its end alone (status %1).").arg(head.status);
            return false;
        }
        return true;
    };
    const auto on_data = [&](const char* data, size_t n) {
        if (out.size() + static_cast<int64_t>(n) > size - from)
            return false;
        out.append(data, static_cast<int>(n));
        return true;
    };
    const http::Response answer = session_.get_stream(link_.link.toStdString(), request, on_head, on_data);
    if (!refused.isEmpty())
        return refused;
    if (!answer.ok())
        return QStringLiteral("its end cannot be fetched (%1).").arg(QString::fromStdString(answer.error_text));
    if (out.size() != size - from)
        return QStringLiteral("its end came short.");
    return {};
}

}  // namespace hrd
