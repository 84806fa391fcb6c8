/*
 * Carries a job into the install engine and the engine's events back out as text lines. to_json
 * and from_json are two halves of one format, so a key renamed in one has to be renamed in the
 * other. run_install fills a RunConfig from the job, blocks until the run has ended, and turns
 * typed events into lines through a sink that also notes success. partial_record_tag looks at what
 * a run left on disk and needs no run to be alive.
 */
#include "engine_adapter.h"

#include "core/install_run.h"
#include "core/partial_download.h"
#include "core/report_sender.h"
#include "core/run_event.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QThread>

namespace hrd::sim {

namespace {

// The result is the second word of a "failed" line, and the runner cuts it out at the spaces, so a
// name must hold none. The switch has no default, which lets a compiler warn about an enumerator
// without a case; the return after it serves values outside the enumeration.
QString failure_kind_name(RunFailure::Kind kind)
{
    switch (kind) {
    case RunFailure::Kind::None:
        return QStringLiteral("None");
    case RunFailure::Kind::DiskFull:
        return QStringLiteral("DiskFull");
    case RunFailure::Kind::WriteFailed:
        return QStringLiteral("WriteFailed");
    case RunFailure::Kind::LostConnection:
        return QStringLiteral("LostConnection");
    case RunFailure::Kind::ServerStatus:
        return QStringLiteral("ServerStatus");
    case RunFailure::Kind::BadAnswer:
        return QStringLiteral("BadAnswer");
    case RunFailure::Kind::DamagedArchive:
        return QStringLiteral("DamagedArchive");
    case RunFailure::Kind::MissingVolume:
        return QStringLiteral("MissingVolume");
    case RunFailure::Kind::NoSpace:
        return QStringLiteral("NoSpace");
    case RunFailure::Kind::ExtractorFailed:
        return QStringLiteral("ExtractorFailed");
    case RunFailure::Kind::Certificate:
        return QStringLiteral("Certificate");
    case RunFailure::Kind::Unreadable:
        return QStringLiteral("Unreadable");
    case RunFailure::Kind::Unsupported:
        return QStringLiteral("Unsupported");
    case RunFailure::Kind::Encrypted:
        return QStringLiteral("Encrypted");
    case RunFailure::Kind::Locked:
        return QStringLiteral("Locked");
    case RunFailure::Kind::Other:
        return QStringLiteral("Other");
    }
    return QStringLiteral("Other");
}

}  // namespace

QByteArray Job::to_json() const
{
    QJsonArray list;
    for (const JobFile& f : files)
        list.append(QJsonObject{{"filename", f.filename}, {"link", f.link}, {"key", f.key}});
    QJsonArray pauses;
    for (const int ms : retry_pauses_ms)
        pauses.append(ms);
    // unpack_early_from travels as a double, which holds whole numbers exactly up to 2^53
    // (9007199254740992); from_json casts it back to int64_t.
    const QJsonObject o{{"title", title},
                        {"content_dir", content_dir},
                        {"manifests_folder", manifests_folder},
                        {"files", list},
                        {"del_archives", del_archives},
                        {"parallel_downloads", parallel_downloads},
                        {"unpack_early_from", static_cast<double>(unpack_early_from)},
                        {"retry_pauses_ms", pauses},
                        {"stall_timeout_s", stall_timeout_s},
                        {"connect_timeout_ms", connect_timeout_ms},
                        {"no_progress_limit_ms", no_progress_limit_ms},
                        {"report_url", report_url},
                        {"client_user", client_user},
                        {"client_password", client_password}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Gives nothing for text that does not parse, for a top level that is not an object, and for a job
// without title, content_dir or files. Other keys may be absent.
std::optional<Job> Job::from_json(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    Job job;
    job.title = o.value("title").toString();
    job.content_dir = o.value("content_dir").toString();
    job.manifests_folder = o.value("manifests_folder").toString();
    // An element that is not an object still adds a JobFile, with three empty strings, so the list
    // keeps the array's length and order.
    for (const QJsonValue v : o.value("files").toArray()) {
        const QJsonObject f = v.toObject();
        job.files << JobFile{f.value("filename").toString(), f.value("link").toString(), f.value("key").toString()};
    }
    job.del_archives = o.value("del_archives").toBool();
    // The fallback covers a missing key and a value that is no whole number: "2" in quotes or 2.5
    // also gives 2. The fallbacks here and below equal the member initialisers of Job and should
    // change together with them.
    job.parallel_downloads = o.value("parallel_downloads").toInt(2);
    job.unpack_early_from = static_cast<int64_t>(o.value("unpack_early_from").toDouble());
    for (const QJsonValue v : o.value("retry_pauses_ms").toArray())
        job.retry_pauses_ms.push_back(v.toInt());
    job.stall_timeout_s = o.value("stall_timeout_s").toInt(1);
    job.connect_timeout_ms = o.value("connect_timeout_ms").toInt(1000);
    job.no_progress_limit_ms = o.value("no_progress_limit_ms").toInt(3000);
    job.report_url = o.value("report_url").toString();
    job.client_user = o.value("client_user").toString();
    job.client_password = o.value("client_password").toString();
    if (job.title.isEmpty() || job.content_dir.isEmpty() || job.files.isEmpty())
        return std::nullopt;
    return job;
}

bool run_install(const Job& job, const std::function<void(const QString& line)>& out)
{
    // What the card does before a run: the archives folder and the content folder exist.
    QDir().mkpath(QDir(job.content_dir).filePath(QStringLiteral("Archives")));

    RunConfig config;
    config.product_title = job.title;
    // Each file enters the configuration twice, as a link and as an entry, in the job's order and
    // under the same name.
    for (const JobFile& f : job.files) {
        config.links << RunLink{f.filename, f.link};
        config.entries << FileEntry{f.filename, f.link, f.key, QStringLiteral("0"), QStringLiteral("1")};
    }
    // The two callbacks capture copies, so they stay valid however long the configuration keeps
    // them, independent of the job reference.
    QString content = job.content_dir;
    const bool del = job.del_archives;
    config.content_dir = [content] { return content; };
    config.del_archives = [del] { return del; };
    config.processors = std::max(1, QThread::idealThreadCount());
    config.report_url = job.report_url.toStdString();
    config.client_auth = std::make_pair(job.client_user.toStdString(), job.client_password.toStdString());
    config.transfer_options.stall_timeout_s = job.stall_timeout_s;
    config.transfer_options.connect_timeout_ms = job.connect_timeout_ms;
    config.unknown_line_pause_ms = 100;
    config.parallel_downloads = job.parallel_downloads;
    config.unpack_early_from = job.unpack_early_from;
    config.retry_pauses_ms = job.retry_pauses_ms;
    config.manifests_folder = job.manifests_folder;

    // Set by the sink while the run is going and read only after wait() has returned and the run
    // is destroyed.
    bool succeeded = false;
    // Captures by reference, so out and succeeded must outlive the run; the inner block below sees
    // to that. An event of a kind not listed here yields no line.
    auto sink = [&out, &succeeded](const RunEvent& event) {
        namespace e = run_events;
        if (const auto* p = std::get_if<e::RowProgress>(&event)) {
            // The key goes last because it may hold spaces: type d, 40 percent and key "a b" give
            // "progress d 40 a b". Being substituted last also keeps a "%1" inside the key from
            // being taken for a placeholder.
            out(QStringLiteral("progress %1 %2 %3").arg(p->event.type).arg(p->event.percent).arg(p->event.key));
        } else if (const auto* f = std::get_if<e::RowFinished>(&event)) {
            out(QStringLiteral("finished ") + f->key);
        } else if (const auto* t = std::get_if<e::Trouble>(&event)) {
            out(QStringLiteral("trouble %1").arg(t->on ? 1 : 0));
        } else if (const auto* r = std::get_if<e::Reported>(&event)) {
            out(QStringLiteral("reported ") + r->filename);
        } else if (const auto* phase = std::get_if<e::Phase>(&event)) {
            // Only Succeeded makes run_install return true. A run that ends without Succeeded or
            // Failed returns false with no "failed" line, which the runner reports as exit status
            // 3.
            switch (phase->phase) {
            case RunPhase::Succeeded:
                succeeded = true;
                out(QStringLiteral("succeeded"));
                break;
            case RunPhase::Failed:
                // Both strings go into one arg call, so a "%2" inside the first is not replaced by
                // the second.
                out(QStringLiteral("failed %1 %2").arg(failure_kind_name(phase->failure.kind), phase->failure.detail));
                break;
            default:
                out(QStringLiteral("phase ") + phase_name(phase->phase));
                break;
            }
        }
    };
    // The program's one report sender, which outlives the run: the program
    // stays open after a run, so the reports still on their way go out.
    auto reports = std::make_shared<ReportSender>();
    config.reports = reports;
    {
        // The block destroys the run before the reports are waited for, while the local pointer
        // keeps the sender alive. The stop flags are new and not kept here, so this function has
        // no means to stop the run early.
        InstallRun run(config, sink, std::make_shared<StopFlags>());
        run.start();
        run.wait();
    }
    // How this wait ends does not alter the result, which rests on the run's phase alone.
    reports->wait_idle(5000);
    return succeeded;
}

// Existence is checked first to tell a missing record from one that cannot be read: the former
// gives nothing, the latter an empty tag, so its archive still counts as unfinished. The runner's
// delete-archive plant removes just the archives for which this gives nothing.
std::optional<QString> partial_record_tag(const QString& archive_path)
{
    if (!QFileInfo::exists(partial_record_path(archive_path)))
        return std::nullopt;
    const std::optional<PartialRecord> record = read_partial_record(archive_path);
    if (record && record->complete)
        return std::nullopt;  // the validators of a complete archive
    return record ? QString::fromStdString(record->etag) : QString();
}

}  // namespace hrd::sim
