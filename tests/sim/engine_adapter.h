#pragma once

// The one place where the simulation meets the install engine: a job (what a
// card would hand the engine) in, a stream of event lines out. Everything
// else of the simulation knows the engine only through these lines and what
// it leaves on disk, so a change of the engine's interface touches this
// file and its source alone.
//
// Event lines (fields separated by one space; the last field may hold spaces):
//   progress <d|e> <percent> <row key>
//   finished <row key>
//   reported <file name>
//   trouble <1|0>              a lost connection is being retried / transfers flow again
//   failed <kind> <detail>     the run ended; the card offers Resume (kind: see failure_kind_name)
//   succeeded                  every archive is on disk and unpacked
//   phase <name>               the run entered another stage

#include <QString>
#include <QVector>
#include <cstdint>
#include <functional>
#include <optional>

namespace hrd::sim {

struct JobFile {
    QString filename;
    QString link;
    QString key;  // the download report's key
};

struct Job {
    QString title;
    QString content_dir;
    QString manifests_folder;  // where the install writes the product's manifest
    QVector<JobFile> files;
    bool del_archives = false;
    int parallel_downloads = 2;
    int64_t unpack_early_from = 0;
    std::vector<int> retry_pauses_ms;
    int stall_timeout_s = 1;
    int connect_timeout_ms = 1000;
    int no_progress_limit_ms = 3000;  // the run gives up after this long without a new byte
    QString report_url;
    QString client_user;
    QString client_password;

    QByteArray to_json() const;
    static std::optional<Job> from_json(const QByteArray& json);
};

// Runs one install to its end on the calling thread, handing each event line
// to `out` (from the engine's threads, one line at a time). True when it succeeded.
bool run_install(const Job& job, const std::function<void(const QString& line)>& out);

// The record the engine keeps beside an archive it has not finished: its
// entity tag (empty when the record holds none); nothing when there is no
// such record (none, or one that marks the file complete), that is when the
// engine takes the file for complete.
std::optional<QString> partial_record_tag(const QString& archive_path);

}  // namespace hrd::sim
