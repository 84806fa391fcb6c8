#include "core/install_run.h"

#include "core/extraction_set.h"
#include "core/entry_writer.h"
#include "core/extractor.h"
#include "core/extractor_output.h"
#include "core/line_process.h"
#include "core/log.h"
#include "core/path_safety.h"
#include "core/rar_extract.h"
#include "core/rar_listing.h"
#include "core/service_client.h"
#include "core/zip_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace hrd {

namespace {

const int kPiece = 4096;  // unit of the stop check and the progress arithmetic

// The name of a content coding other than identity that an archive answer
// announces (Content-Encoding, or a Transfer-Encoding beyond chunked); empty
// when the body is the file itself.
QString foreign_encoding(const http::Response& head)
{
    auto encodings_of = [&head](const char* header, bool chunked_allowed) {
        QStringList found;
        const auto it = head.headers.find(header);
        if (it == head.headers.end())
            return found;
        for (const QString& token : QString::fromStdString(it->second).split(QLatin1Char(','))) {
            const QString coding = token.trimmed().toLower();
            if (coding.isEmpty() || coding == QLatin1String("identity")
                || (chunked_allowed && coding == QLatin1String("chunked")))
                continue;
            found << coding;
        }
        return found;
    };
    return (encodings_of("content-encoding", false) + encodings_of("transfer-encoding", true))
        .join(QLatin1String(", "));
}

// True when a system error text says the disk (or the user's quota) is full.
bool means_disk_full(const QString& system_error)
{
    for (const int code : {ENOSPC, EDQUOT})
        if (system_error.contains(QString::fromLocal8Bit(std::strerror(code))))
            return true;
    return false;
}

QStringList names_of(const QVector<RunLink>& links)
{
    QStringList names;
    for (const RunLink& l : links)
        names << l.filename;
    return names;
}

// Sends a row's progress events, at most one per whole percent.
class RowEvents {
public:
    RowEvents(const std::function<void(const ProgressEvent&)>& out, QString type, QString key)
        : emit_(&out), type_(std::move(type)), key_(std::move(key))
    {
    }
    void send(double percent, bool decimal)
    {
        const long long whole = static_cast<long long>(percent);
        if (whole == last_whole_)
            return;
        last_whole_ = whole;
        if (*emit_)
            (*emit_)(ProgressEvent{type_, percent, decimal, key_});
    }

private:
    const std::function<void(const ProgressEvent&)>* emit_;
    QString type_;
    QString key_;
    long long last_whole_ = -1;
};

// The progress row the calling worker thread is busy with, so that a failure
// it records names its row.
thread_local QString current_row;

class RowScope {
public:
    explicit RowScope(const QString& key) : previous_(current_row) { current_row = key; }
    ~RowScope() { current_row = previous_; }
    RowScope(const RowScope&) = delete;
    RowScope& operator=(const RowScope&) = delete;

private:
    QString previous_;
};

}  // namespace

// A row's byte reports for its figures line: the first at once, then at most
// every `ms` milliseconds, and the last one at the row's end.
class InstallRun::RowBytes {
public:
    RowBytes(const RunSink& sink, int ms, QString key)
        : emit_(&sink.row_bytes), interval_(ms), key_(std::move(key))
    {
    }
    void start(int64_t done, int64_t total)
    {
        total_ = total;
        send(done, std::chrono::steady_clock::now());
    }
    void update(int64_t done)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ >= interval_)
            send(done, now);
    }
    void finish(int64_t done, int64_t total)
    {
        total_ = total;
        send(done, std::chrono::steady_clock::now());
    }

private:
    void send(int64_t done, std::chrono::steady_clock::time_point now)
    {
        last_ = now;
        if (*emit_)
            (*emit_)(key_, done, total_);
    }

    const std::function<void(const QString&, int64_t, int64_t)>* emit_;
    std::chrono::milliseconds interval_;
    QString key_;
    int64_t total_ = -1;
    std::chrono::steady_clock::time_point last_;
};

// Collects byte counts and hands them on at most every `ms` milliseconds, so
// the GUI thread gets a few events per second however fast the bytes come.
class InstallRun::Batcher {
public:
    Batcher(const std::function<void(int64_t)>& out, int ms) : emit_(&out), interval_(ms) {}
    ~Batcher() { flush(); }
    void add(int64_t n)
    {
        pending_ += n;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ >= interval_)
            flush(now);
    }
    void flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now())
    {
        if (pending_ > 0 && *emit_)
            (*emit_)(pending_);
        pending_ = 0;
        last_ = now;
    }

private:
    const std::function<void(int64_t)>* emit_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    int64_t pending_ = 0;
};

InstallRun::InstallRun(RunConfig config, RunSink sink, std::shared_ptr<StopFlags> flags)
    : config_(std::move(config)), sink_(std::move(sink)), flags_(std::move(flags))
{
    if (!flags_)
        flags_ = std::make_shared<StopFlags>();
}

InstallRun::~InstallRun()
{
    wait();
}

void InstallRun::start()
{
    first_worker_ = std::thread([this] {
        start_pool();
        finished_ = true;
        if (sink_.ended)
            sink_.ended();
    });
}

void InstallRun::wait()
{
    if (first_worker_.joinable())
        first_worker_.join();
}

QString InstallRun::archives_dir() const
{
    return QDir(config_.content_dir()).filePath(QStringLiteral("Archives"));
}

QString InstallRun::product_dir() const
{
    return QDir(config_.content_dir()).filePath(config_.product_title);
}

void InstallRun::start_pool()
{
    const QVector<RunLink>& links = config_.links;
    log_line(QStringLiteral("Start creating a proc pool..."));
    log(QStringLiteral("System has"), config_.processors, QStringLiteral("cores."));
    log(QStringLiteral("System total links:"), links.size());

    const auto total = process_total_down_size(links);
    if (!total)
        return;
    log(QStringLiteral("Total size of chunk:"), static_cast<long long>(*total));
    if (sink_.set_total_down_size)
        sink_.set_total_down_size(*total);
    // Nothing is written when the archives cannot fit.
    if (!enough_free_space(bytes_still_to_download(links))) {
        fail_run();
        return;
    }

    std::thread downloads([this, &links] { start_download_pool(links); });
    downloads.join();

    if (stopping())
        return;
    if (has_download_failed_) {
        log_line(QStringLiteral("Cannot execute extraction - Download has failed."));
        if (sink_.failed) {
            std::lock_guard<std::mutex> lock(failure_mutex_);
            RunFailure failure = failure_;
            if (failure.kind == RunFailure::Kind::None)
                failure = RunFailure{RunFailure::Kind::Other, 0, QStringLiteral("A download has failed."), QString()};
            sink_.failed(failure);
        }
        return;
    }
    if (sink_.downloads_finished)
        sink_.downloads_finished();
    if (config_.only_download) {
        if (sink_.download_only_finished)
            sink_.download_only_finished();
        return;
    }

    QVector<RunLink> set;
    for (const RunLink& l : links)
        if (is_extracted(l.filename))
            set << l;
    log(QStringLiteral("Name links:"), names_of(set));
    const auto extract_total = process_total_extract_size(set);
    if (!extract_total) {
        if (!stopping())
            fail_run();
        return;
    }
    log(QStringLiteral("Total extract size"), static_cast<long long>(*extract_total));
    // The unpacked files must fit beside the archives: deleting them gives
    // their space back only once each is unpacked.
    if (!enough_free_space(*extract_total)) {
        fail_run();
        return;
    }
    log_line(QStringLiteral("Start unrar pool"));
    if (sink_.set_total_extract_size)
        sink_.set_total_extract_size(*extract_total);

    if (!run_extraction(set)) {
        if (!stopping())
            fail_run();
        return;
    }
    if (sink_.extraction_finished)
        sink_.extraction_finished();
}

http::Options InstallRun::archive_options() const
{
    http::Options options = config_.transfer_options;
    // The archive's own bytes: a compressed answer would be saved as is and
    // its announced size would not be the file's.
    options.headers.push_back("Accept-Encoding: identity");
    options.should_stop = [this] { return stopping(); };
    return options;
}

std::optional<int64_t> InstallRun::process_total_down_size(const QVector<RunLink>& links)
{
    http::Session session;
    const http::Options options = archive_options();
    int64_t total = 0;
    QStringList recorded;
    for (const RunLink& l : links) {
        if (stopping())
            return std::nullopt;
        const http::Response head = session.get_headers(l.link.toStdString(), options);
        if (!head.ok() || head.status >= 400)
            continue;
        // An encoded answer's length is not the archive's size.
        if (!foreign_encoding(head).isEmpty())
            continue;
        if (const auto length = head.content_length()) {
            total += *length;
            track_download_size_[l.filename] = *length;
            recorded << QStringLiteral("%1: %2").arg(l.filename).arg(*length);
        }
    }
    log(QStringLiteral("Sizes:"), recorded);
    return total;
}

void InstallRun::start_download_pool(const QVector<RunLink>& links)
{
    log_line(QStringLiteral("Starting download pool"));
    log(QStringLiteral("Total links:"), links.size());
    http::Session session;
    for (const RunLink& l : links) {
        if (local_failure_)
            break;
        const auto expected = track_download_size_.find(l.filename);
        const QFileInfo on_disk(path_under(archives_dir(), l.filename));
        if (expected != track_download_size_.end() && !on_disk.filePath().isEmpty() && on_disk.isFile()
            && on_disk.size() == expected->second) {
            const QString key = download_key(l.filename);
            if (sink_.progress)
                sink_.progress(ProgressEvent{QStringLiteral("d"), 100, false, key});
            if (sink_.finished)
                sink_.finished(key);
            if (sink_.row_bytes)
                sink_.row_bytes(key, expected->second, expected->second);
            if (sink_.prog_down)
                sink_.prog_down(expected->second);
            log(QStringLiteral("Downloading of %1 is not needed - Done!").arg(l.filename));
            continue;
        }
        download_task(session, l);
    }
}

void InstallRun::fail_download(RunFailure::Kind kind, const QString& line, Batcher& bytes, long status)
{
    bytes.flush();
    has_download_failed_ = true;
    if (sink_.reset_download_counters)
        sink_.reset_download_counters();
    record_failure(kind, line, status);
}

void InstallRun::download_task(http::Session& session, const RunLink& link)
{
    if (stopping())
        return;
    const QString key = download_key(link.filename);
    const RowScope row_scope(key);
    Batcher bytes(sink_.prog_down, config_.byte_batch_ms);
    RowBytes row(sink_, config_.row_bytes_ms, key);
    const QString path = path_under(archives_dir(), link.filename);
    if (path.isEmpty()) {
        local_failure_ = true;
        fail_download(RunFailure::Kind::Other,
                      QStringLiteral("Cannot save %1: its name would leave the archives folder.").arg(link.filename),
                      bytes);
        return;
    }
    QFile file(path);
    RowEvents events(sink_.progress, QStringLiteral("d"), key);
    long status = 0;
    int64_t length = -1;
    int64_t count = 0;
    bool stopped = false;
    QString write_error;
    QString encoding;

    auto write = [&](const char* data, qint64 size) {
        if (size > 0 && file.write(data, size) != size) {
            write_error = file.errorString();
            return false;
        }
        return true;
    };
    auto on_head = [&](const http::Response& head) {
        status = head.status;
        if (status >= 400)
            return false;
        encoding = foreign_encoding(head);
        if (!encoding.isEmpty())
            return false;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            write_error = file.errorString();
            return false;
        }
        log(QStringLiteral("Downloading"), link.filename);
        log(QStringLiteral("Saving to"), path);
        if (const auto cl = head.content_length()) {
            length = *cl;
            log(QStringLiteral("Total length is"), static_cast<long long>(length));
        } else {
            log_line(QStringLiteral("No content Length"));
        }
        row.start(0, length);
        return true;
    };
    auto on_data = [&](const char* data, size_t size) {
        if (length < 0) {
            count += static_cast<int64_t>(size);
            row.update(count);
            return write(data, static_cast<qint64>(size));
        }
        size_t offset = 0;
        while (offset < size) {
            if (stopping()) {
                stopped = true;
                write(data, static_cast<qint64>(offset));
                return false;
            }
            const size_t piece = std::min<size_t>(kPiece, size - offset);
            offset += piece;
            count += static_cast<int64_t>(piece);
            events.send(truncated_percent(count, length), false);
            bytes.add(static_cast<int64_t>(piece));
        }
        row.update(count);
        return write(data, static_cast<qint64>(size));
    };

    const http::Response response = session.get_stream(link.link.toStdString(), archive_options(), on_head, on_data);
    if (file.isOpen() && !file.flush() && write_error.isEmpty())
        write_error = file.errorString();
    file.close();

    if (stopped || (response.error == http::ErrorKind::Aborted && stopping()))
        return;
    if (!write_error.isEmpty()) {
        local_failure_ = true;
        fail_download(means_disk_full(write_error) ? RunFailure::Kind::DiskFull : RunFailure::Kind::WriteFailed,
                      QStringLiteral("Cannot write %1: %2").arg(path, write_error), bytes);
        return;
    }
    if (status >= 400) {
        fail_download(RunFailure::Kind::ServerStatus,
                      QStringLiteral("Download of %1 failed with status %2.").arg(link.filename).arg(status), bytes,
                      status);
        return;
    }
    if (!encoding.isEmpty()) {
        fail_download(RunFailure::Kind::BadAnswer,
                      QStringLiteral("Download of %1 failed: the server sent it encoded (%2), not as the file itself.")
                          .arg(link.filename, encoding),
                      bytes);
        return;
    }
    if (!response.ok()) {
        if (response.error == http::ErrorKind::LostConnection) {
            bytes.flush();
            if (sink_.paused)
                sink_.paused();
            fail_download(RunFailure::Kind::LostConnection, QStringLiteral("Connection for %1 was lost.").arg(link.filename),
                          bytes);
        } else {
            fail_download(RunFailure::Kind::Other,
                          QStringLiteral("Download of %1 failed: %2")
                              .arg(link.filename, QString::fromStdString(response.error_text)),
                          bytes);
        }
        return;
    }
    // Complete only with every announced byte: the answer's own length, and
    // the size the probe recorded for this file (what a later run compares
    // with the file on disk to skip it). Anything else is not kept under the
    // archive's name.
    const auto probed = track_download_size_.find(link.filename);
    const int64_t announced = length >= 0 ? length
        : probed != track_download_size_.end() ? probed->second : -1;
    QString mismatch;
    if (announced >= 0 && count != announced)
        mismatch = QStringLiteral("Download of %1 is incomplete: %2 of %3 bytes received.")
                       .arg(link.filename)
                       .arg(static_cast<long long>(count))
                       .arg(static_cast<long long>(announced));
    else if (probed != track_download_size_.end() && count != probed->second)
        mismatch = QStringLiteral("Download of %1 does not match its announced size: %2 bytes received, %3 announced before.")
                       .arg(link.filename)
                       .arg(static_cast<long long>(count))
                       .arg(static_cast<long long>(probed->second));
    if (!mismatch.isEmpty()) {
        QFile::remove(path);
        fail_download(RunFailure::Kind::BadAnswer, mismatch, bytes);
        return;
    }
    events.send(100, false);
    bytes.flush();
    row.finish(count, count);
    if (sink_.finished)
        sink_.finished(key);
    downloaded_file(link.filename);
    log(QStringLiteral("Downloading of %1 completed!").arg(link.filename));
}

void InstallRun::downloaded_file(const QString& filename)
{
    const service::ClientCredentials client{config_.client_auth ? config_.client_auth->first : std::string(),
                                            config_.client_auth ? config_.client_auth->second : std::string()};
    bool any = false;
    for (const FileEntry& entry : config_.entries) {
        if (entry.filename != filename)
            continue;
        any = true;
        if (!service::report_download(QString::fromStdString(config_.report_url), client, entry.key))
            log(QStringLiteral("The download report for %1 was not accepted.").arg(filename));
    }
    if (any && sink_.reported)
        sink_.reported(filename);
}

bool InstallRun::record_failure(RunFailure::Kind kind, const QString& why, long status)
{
    log_line(why);
    std::lock_guard<std::mutex> lock(failure_mutex_);
    if (failure_.kind == RunFailure::Kind::None)
        failure_ = RunFailure{kind, status, why, current_row};
    return false;
}

bool InstallRun::record_write_failure(const QString& why, const QString& system_error)
{
    return record_failure(means_disk_full(system_error) ? RunFailure::Kind::DiskFull : RunFailure::Kind::WriteFailed,
                          why);
}

void InstallRun::fail_run()
{
    RunFailure failure;
    {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        failure = failure_;
    }
    if (failure.kind == RunFailure::Kind::None)
        failure = RunFailure{RunFailure::Kind::Other, 0, QStringLiteral("The installation has failed."), QString()};
    log(QStringLiteral("Installation of"), config_.product_title, QStringLiteral("stopped:"), failure.detail);
    if (sink_.failed)
        sink_.failed(failure);
}

namespace {

int64_t saturating_add(int64_t a, int64_t b)
{
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
        return std::numeric_limits<int64_t>::max();
    return a + b;
}

// "Cannot unpack <archive>: <entry>: <why>", the entry left out when there is none.
QString unpack_failure(const QString& source, const QString& entry, const QString& why)
{
    if (entry.isEmpty())
        return QStringLiteral("Cannot unpack %1: %2").arg(source, why);
    return QStringLiteral("Cannot unpack %1: %2: %3").arg(source, entry, why);
}

}  // namespace

bool InstallRun::enough_free_space(int64_t needed)
{
    const QString folder = config_.content_dir();
    const std::optional<QString> shortfall = free_space_shortfall(needed, folder, config_.free_space);
    if (!shortfall)
        return true;
    return record_failure(RunFailure::Kind::NoSpace, *shortfall);
}

int64_t InstallRun::bytes_still_to_download(const QVector<RunLink>& links) const
{
    int64_t needed = 0;
    for (const RunLink& l : links) {
        const auto expected = track_download_size_.find(l.filename);
        if (expected == track_download_size_.end())
            continue;  // no size announced: nothing to hold against the run
        const QFileInfo on_disk(path_under(archives_dir(), l.filename));
        const int64_t present = on_disk.isFile() ? on_disk.size() : 0;
        needed = saturating_add(needed, std::max<int64_t>(expected->second - present, 0));
    }
    return needed;
}

// The bytes of one extraction task towards the card and its row: counted up
// to the task's total and never twice, so a second extractor after a partial
// first attempt only adds what goes beyond it.
class InstallRun::TaskProgress {
public:
    TaskProgress(const RunSink& sink, int batch_ms, int row_ms, const QString& row_key, int64_t total, bool decimal)
        : bytes_(sink.prog_extract, batch_ms), events_(sink.progress, QStringLiteral("e"), row_key),
          row_(sink, row_ms, row_key), total_(std::max<int64_t>(total, 0)), decimal_(decimal)
    {
        row_.start(0, total_);
    }
    int64_t sent() const { return sent_; }
    void add(int64_t n, double shown_percent = -1)
    {
        n = std::min(n, total_ - sent_);
        if (n <= 0)
            return;
        sent_ += n;
        bytes_.add(n);
        row_.update(sent_);
        double percent = decimal_ ? round_two_decimals(static_cast<double>(sent_) * 100.0 / static_cast<double>(total_))
                                  : whole_percent(sent_, total_);
        if (shown_percent >= 0)
            percent = std::min(100.0, std::max(percent, shown_percent));
        events_.send(percent, decimal_);
    }
    void reach(int64_t count, double shown_percent = -1)
    {
        if (count > sent_)
            add(count - sent_, shown_percent);
    }
    // The rest up to the total (what the extractor did not name: folders, empty files) and the row at 100.
    void finish()
    {
        add(total_ - sent_);
        bytes_.flush();
        row_.finish(sent_, total_);
        events_.send(100, false);
    }

private:
    Batcher bytes_;
    RowEvents events_;
    RowBytes row_;
    int64_t total_;
    int64_t sent_ = 0;
    bool decimal_;
};

void InstallRun::delete_damaged(const QStringList& paths)
{
    // The next attempt downloads them whole instead of trusting them by their size.
    for (const QString& path : paths) {
        if (!QFileInfo::exists(path))
            continue;
        log(QStringLiteral("Deleting damaged archive"), path);
        QFile::remove(path);
    }
}

std::optional<int64_t> InstallRun::process_total_extract_size(const QVector<RunLink>& links)
{
    int64_t total = 0;
    for (const RunLink& l : links) {
        if (stopping())
            return std::nullopt;
        const QString path = QDir(archives_dir()).filePath(l.filename);
        const RowScope row_scope(extract_key(l.filename));
        log(QStringLiteral("Checking size of"), path);
        if (l.filename.endsWith(QLatin1String(".zip"))) {
            ZipReader zip;
            if (!zip.open(path)) {
                repair_zip_file(path);
                if (!zip.open(path)) {
                    record_failure(RunFailure::Kind::DamagedArchive, QStringLiteral("Cannot open %1: %2").arg(path, zip.error()));
                    delete_damaged({path});
                    return std::nullopt;
                }
            }
            total = saturating_add(total, zip.total_uncompressed_size());
        } else if (l.filename.endsWith(QLatin1String(".rar"))) {
            const RarListing listing = list_rar_set(path);
            if (!listing.ok) {
                if (only_external_extractor(listing.problem)) {
                    // Only the external extractor may try it; its size is not known.
                    log(QStringLiteral("Cannot read %1: %2").arg(path, listing.error));
                    continue;
                }
                record_failure(listing.problem == RarProblem::MissingVolume ? RunFailure::Kind::MissingVolume
                                                                            : RunFailure::Kind::DamagedArchive,
                               QStringLiteral("Cannot read %1: %2").arg(path, listing.error));
                if (listing.problem == RarProblem::DamagedVolume || listing.problem == RarProblem::NotRar)
                    delete_damaged({listing.problem_volume});
                return std::nullopt;
            }
            total = saturating_add(total, listing.total_size());
        }
    }
    return total;
}

bool InstallRun::run_extraction(const QVector<RunLink>& links)
{
    if (links.isEmpty())
        return !stopping();
    const int n = extraction_pool_size(config_.processors, config_.core_num, links.size());
    std::atomic<int> next{0};
    std::atomic<bool> all_ok{true};
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        pool.emplace_back([&] {
            for (int index = next++; index < links.size(); index = next++)
                if (!unrar_task(links[index]))
                    all_ok = false;
        });
    }
    for (std::thread& t : pool)
        t.join();
    return all_ok && !stopping();
}

bool InstallRun::unrar_task(const RunLink& link)
{
    if (stopping())
        return false;
    const RowScope row_scope(extract_key(link.filename));
    const QString source = QDir(archives_dir()).filePath(link.filename);
    const QString destination = product_dir();
    log(QStringLiteral("Unraring %1...").arg(link.filename));
    log(QStringLiteral("File directory:"), source);
    log(QStringLiteral("Save to:"), destination);

    bool stopped = false;
    bool ok = true;
    if (link.filename.endsWith(QLatin1String(".zip"))) {
        ok = extract_zip(link, source, destination, stopped);
    } else if (link.filename.endsWith(QLatin1String(".rar"))) {
        ok = extract_rar(link, source, destination, stopped);
    } else {
        log_line(QStringLiteral("FAIL: Unknown archive."));
    }
    if (stopped || !ok)
        return false;
    if (sink_.finished)
        sink_.finished(extract_key(link.filename));
    log(QStringLiteral("Unraring of %1 completed!").arg(link.filename));
    if (config_.del_archives && config_.del_archives())
        delete_archive(link.filename, source);
    return true;
}

bool InstallRun::extract_zip(const RunLink& link, const QString& source, const QString& destination, bool& stopped)
{
    ZipReader zip;
    if (!zip.open(source)) {
        delete_damaged({source});
        return record_failure(RunFailure::Kind::DamagedArchive, QStringLiteral("Cannot open %1: %2").arg(source, zip.error()));
    }
    EntryWriter writer(destination);
    if (!writer.ok())
        return record_write_failure(unpack_failure(source, QString(), writer.reason()), writer.reason());
    const std::vector<ZipEntry> entries = zip.entries();
    TaskProgress progress(sink_, config_.byte_batch_ms, config_.row_bytes_ms, extract_key(link.filename), zip.total_uncompressed_size(), false);
    auto should_stop = [this] { return stopping(); };
    for (const ZipEntry& entry : entries) {
        if (stopping()) {
            stopped = true;
            return false;
        }
        const int64_t before = progress.sent();
        EntryWriter::Outcome outcome = EntryWriter::Outcome::Done;
        if (entry.is_dir) {
            outcome = writer.make_folder(entry.name);
        } else if (entry.is_symlink) {
            QByteArray target;
            const auto status = zip.read_entry(entry, [&](const char* data, size_t size) {
                if (target.size() + static_cast<qint64>(size) > 4096)
                    return false;
                target.append(data, static_cast<int>(size));
                return true;
            }, should_stop);
            if (status == ZipReader::ReadStatus::Stopped) {
                stopped = true;
                return false;
            }
            outcome = status == ZipReader::ReadStatus::Ok
                          ? writer.make_symlink(entry.name, QString::fromUtf8(target))
                          : writer.refuse_entry(entry.name, QStringLiteral("its link target cannot be read"));
        } else {
            OutputFile out;
            outcome = writer.open_file(entry.name, out);
            if (outcome == EntryWriter::Outcome::Done) {
                // Counted as written, so that a complete bar means the files are on disk.
                const auto status = zip.read_entry(entry, [&](const char* data, size_t size) {
                    if (!out.write(data, size))
                        return false;
                    progress.add(static_cast<int64_t>(size));
                    return true;
                }, should_stop);
                switch (status) {
                case ZipReader::ReadStatus::Ok:
                    if (!out.finish())
                        return record_write_failure(unpack_failure(source, entry.name, out.error()), out.error());
                    break;
                case ZipReader::ReadStatus::Stopped:
                    stopped = true;
                    return false;
                case ZipReader::ReadStatus::DataError:
                    out.discard();
                    delete_damaged({source});
                    return record_failure(RunFailure::Kind::DamagedArchive, unpack_failure(source, entry.name, zip.error()));
                case ZipReader::ReadStatus::WriteError:
                    return record_write_failure(
                        unpack_failure(source, entry.name, QStringLiteral("cannot write %1: %2")
                                                               .arg(writer.target_path(), out.error())),
                        out.error());
                }
            }
        }
        if (outcome == EntryWriter::Outcome::Failed)
            return record_write_failure(unpack_failure(source, entry.name, writer.reason()), writer.reason());
        // Skipped and refused entries (Finder metadata, unsafe places) count as done.
        progress.reach(before + entry.size);
    }
    progress.finish();
    log(QStringLiteral("Unpacked %1 with libzip.").arg(link.filename));
    return true;
}

bool InstallRun::extract_rar(const RunLink& link, const QString& source, const QString& destination, bool& stopped)
{
    const RarListing listing = list_rar_set(source);
    if (!listing.ok && !only_external_extractor(listing.problem)) {
        // A missing or cut short volume fails at once; no other extractor could do better.
        if (listing.problem == RarProblem::DamagedVolume || listing.problem == RarProblem::NotRar)
            delete_damaged({listing.problem_volume});
        return record_failure(listing.problem == RarProblem::MissingVolume ? RunFailure::Kind::MissingVolume
                                                                           : RunFailure::Kind::DamagedArchive,
                              QStringLiteral("Cannot read %1: %2").arg(source, listing.error));
    }
    TaskProgress progress(sink_, config_.byte_batch_ms, config_.row_bytes_ms, extract_key(link.filename), listing.total_size(), true);
    QString damage;  // what the in-process reader found damaged
    if (listing.ok) {
        EntryWriter writer(destination);
        RarExtractHooks hooks;
        hooks.should_stop = [this] { return stopping(); };
        hooks.processed = [&progress](int64_t n) { progress.add(n); };
        const RarExtractResult result = extract_rar_set(listing, writer, hooks);
        switch (result.status) {
        case RarExtractStatus::Ok:
            progress.finish();
            log(QStringLiteral("Unpacked %1 with libarchive.").arg(link.filename));
            log_line(QStringLiteral("Extraction finished"));
            return true;
        case RarExtractStatus::Stopped:
            stopped = true;
            return false;
        case RarExtractStatus::ReadError:
            return record_failure(RunFailure::Kind::DamagedArchive, unpack_failure(source, result.entry, result.message));
        case RarExtractStatus::WriteError:
            return record_write_failure(unpack_failure(source, result.entry, result.message), result.message);
        case RarExtractStatus::Unsupported:
        case RarExtractStatus::DataError:
            log(QStringLiteral("libarchive cannot unpack %1 (%2); trying unar.")
                    .arg(link.filename, result.entry.isEmpty() ? result.message : result.entry + QStringLiteral(": ") + result.message));
            if (result.status == RarExtractStatus::DataError)
                damage = unpack_failure(source, result.entry, result.message);
            break;
        }
    } else {
        log(QStringLiteral("libarchive cannot unpack %1 (%2); trying unar.").arg(link.filename, listing.error));
    }
    return extract_rar_externally(link, source, destination, listing.entries, listing.volumes, progress, damage,
                                  stopped);
}

bool InstallRun::extract_rar_externally(const RunLink& link, const QString& source, const QString& destination,
                                        const std::vector<RarEntry>& entries, const QStringList& volumes,
                                        TaskProgress& progress, const QString& damage, bool& stopped)
{
    const auto give_up = [&](const QString& why) {
        if (damage.isEmpty())
            return record_failure(RunFailure::Kind::ExtractorFailed, unpack_failure(source, QString(), why));
        // Both extractors fail on it: the data is damaged.
        record_failure(RunFailure::Kind::DamagedArchive, QStringLiteral("%1 (unar: %2)").arg(damage, why));
        delete_damaged(volumes);
        return false;
    };
    EntryWriter writer(destination);
    if (!writer.ok())
        return record_write_failure(unpack_failure(source, QString(), writer.reason()), writer.reason());
    // The extractor unpacks into a fresh folder of ours inside the product
    // folder; the safe writer then moves its files into place, so it never
    // writes through a link left in the product folder.
    QTemporaryDir staging(QDir(destination).filePath(QStringLiteral(".unpacking-XXXXXX")));
    if (!staging.isValid())
        return record_write_failure(unpack_failure(source, QString(), staging.errorString()), staging.errorString());
    const QString into = staging.path();

    LineProcess extractor;
    bool started = false;
    for (const ExtractorCommand& command : extractor_commands(config_.platform, source, into, config_.embedded_unar)) {
        if (extractor.start(command.program, command.args)) {
            log_line(command.log_line);
            started = true;
            break;
        }
    }
    if (!started)
        return give_up(QStringLiteral("cannot start the RAR extractor: %1").arg(extractor.error()));

    ExtractorOutput output(config_.platform, into, entries);
    QString line;
    auto should_stop = [this] { return stopping(); };
    while (extractor.read_line(line, should_stop)) {
        if (stopping())
            break;
        const ExtractorOutput::Step step = output.take_line(line);
        if (step.kind == ExtractorOutput::Step::Unknown && step.pause)
            sleep_unless_stopped(config_.unknown_line_pause_ms);
        else if (step.kind == ExtractorOutput::Step::Counted)
            progress.reach(output.counted(), step.percent);
    }
    if (stopping()) {
        extractor.kill();
        stopped = true;
        return false;
    }
    const int status = extractor.wait_for_exit();
    if (status != 0)
        return give_up(QStringLiteral("the RAR extractor failed (exit status %1)").arg(status));
    if (writer.adopt_tree(into) == EntryWriter::Outcome::Failed)
        return record_write_failure(unpack_failure(source, writer.target_path(), writer.reason()), writer.reason());
    progress.finish();
    log(QStringLiteral("Unpacked %1 with unar.").arg(link.filename));
    log_line(QStringLiteral("Extraction finished"));
    return true;
}

void InstallRun::delete_archive(const QString& filename, const QString& source)
{
    // A RAR set goes as a whole: the later volumes are of no use without the first.
    const QStringList files = filename.endsWith(QLatin1String(".rar")) ? rar_volume_files(source) : QStringList{source};
    for (const QString& path : files) {
        log(QStringLiteral("Deleting"), path);
        QFile::remove(path);
    }
}

void InstallRun::sleep_unless_stopped(int ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && !stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace hrd
