// hrd-sim-runner JOB.json: one install run of the real engine, as the
// simulation starts it (and kills it). Event lines go to standard output
// prefixed with "@ ", between the engine's own log lines.
// Exit status: 0 the run succeeded, 1 it failed, 2 the job cannot be read,
// 3 it ended with neither.
//
// HRD_SIM_PLANT names a fault planted here on purpose, to show that the
// simulation's checks catch it:
//   hang           the program never ends after its run (bounded)
//   extra-file     a file that is not the product's is left in the product folder (outcome)
//   no-reason      a failure is told without its reason (outcome)
//   outside        a file is written beside the product and archives folders (confined)
//   wrong-archive  a byte of every archive on disk is changed after the run (wrong-archive)
//   delete-archive every complete archive is deleted after the run (sound-archives)
//   refetch        every archive on disk is deleted before the run (clean-run)
//   double-report  each download report is sent twice (reports)
//   fill-disk      a file as large as the disk's free space is written first (disk)
//   orphan         a child process is left running (orphans)

#include "engine_adapter.h"

#include "core/figures.h"
#include "core/log.h"
#include "core/service_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

using namespace hrd::sim;

namespace {

void emit_event(const QString& line)
{
    hrd::log_line(QStringLiteral("@ ") + line);
}

QStringList archive_paths(const Job& job)
{
    QStringList paths;
    for (const JobFile& f : job.files)
        paths << QDir(job.content_dir).filePath(QStringLiteral("Archives/") + f.filename);
    return paths;
}

void plant_before(const QString& plant, const Job& job)
{
    if (plant == QLatin1String("refetch")) {
        for (const QString& path : archive_paths(job))
            QFile::remove(path);
    } else if (plant == QLatin1String("outside")) {
        QFile f(QDir(job.content_dir).filePath(QStringLiteral("stray.txt")));
        if (f.open(QIODevice::WriteOnly))
            f.write("written where nothing belongs\n");
    } else if (plant == QLatin1String("fill-disk")) {
        // Only a disk whose size is known can be filled this way.
        const std::optional<int64_t> free = hrd::free_space_of(job.content_dir);
        if (free && *free < int64_t{1} << 30) {
            QDir().mkpath(QDir(job.content_dir).filePath(QStringLiteral("Archives")));
            QFile f(QDir(job.content_dir).filePath(QStringLiteral("Archives/") + job.files.front().filename));
            if (f.open(QIODevice::WriteOnly | QIODevice::Append))
                f.write(QByteArray(static_cast<int>(*free) + 1, 'f'));
        }
    } else if (plant == QLatin1String("orphan")) {
        pid_t pid = 0;
        char sleep_name[] = "sleep";
        char seconds[] = "30";
        char* argv[] = {sleep_name, seconds, nullptr};
        posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
    }
}

void plant_after(const QString& plant, const Job& job, bool succeeded)
{
    if (plant == QLatin1String("extra-file") && succeeded) {
        QFile f(QDir(job.content_dir).filePath(job.title + QStringLiteral("/extra.txt")));
        if (f.open(QIODevice::WriteOnly))
            f.write("not the product's\n");
    } else if (plant == QLatin1String("wrong-archive")) {
        for (const QString& path : archive_paths(job)) {
            QFile f(path);
            if (f.size() > 1 && f.open(QIODevice::ReadWrite)) {
                f.seek(f.size() / 2);
                f.write("\x5a", 1);
            }
        }
    } else if (plant == QLatin1String("delete-archive")) {
        for (const QString& path : archive_paths(job))
            if (!partial_record_tag(path))
                QFile::remove(path);
    } else if (plant == QLatin1String("hang")) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: hrd-sim-runner JOB.json\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    const std::optional<Job> job = file.open(QIODevice::ReadOnly) ? Job::from_json(file.readAll()) : std::nullopt;
    if (!job) {
        std::fprintf(stderr, "hrd-sim-runner: cannot read the job %s\n", argv[1]);
        return 2;
    }
    const QString plant = qEnvironmentVariable("HRD_SIM_PLANT");
    plant_before(plant, *job);

    bool failed = false;
    const bool succeeded = run_install(*job, [&](const QString& line) {
        if (line.startsWith(QLatin1String("failed "))) {
            failed = true;
            if (plant == QLatin1String("no-reason")) {
                emit_event(QStringLiteral("failed ") + line.section(QLatin1Char(' '), 1, 1) + QLatin1Char(' '));
                return;
            }
        }
        emit_event(line);
        if (plant == QLatin1String("double-report") && line.startsWith(QLatin1String("reported "))) {
            const QString name = line.section(QLatin1Char(' '), 1);
            for (const JobFile& f : job->files)
                if (f.filename == name)
                    hrd::service::report_download(
                        job->report_url, {job->client_user.toStdString(), job->client_password.toStdString()}, f.key);
        }
    });
    plant_after(plant, *job, succeeded);
    return succeeded ? 0 : (failed ? 1 : 3);
}
