// hrd-sim: the seeded fault simulation of the install engine.
//
//   hrd-sim 200             seeds 1 to 200
//   hrd-sim 1000-1999       a range of seeds
//   hrd-sim --seed 42       one seed (what a failing seed prints to replay it)
//   hrd-sim --seeds-file F  the seeds listed in F (one per line, "#" starts a comment) besides the others
//   --jobs N                seeds run at once (default: 2 per processor, at most 6)
//   --disk MODE             every seed's disk "ample", "tight" (half as much again as the install needs)
//                           or "fills" (another program fills it half way through), instead of the drawn one
//   --plant NAME            a fault planted in the runner (see runner_main.cpp)
//   --expect INVARIANT      with --plant: succeed only when some seed breaks this invariant
//   --keep                  keep every seed's folder (a failing seed's is always kept)
//   --work DIR              where the seeds' folders go (default: a new folder in the temporary folder)
//   --quiet                 print only failing seeds and the summary
//   --plans                 print each seed's plan instead of running it
// Exit status: 0 when every seed kept every invariant (with --expect: when
// the planted fault was caught), 1 otherwise, 2 on a usage error.

#include "simulation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace hrd::sim;

namespace {

struct Options {
    std::vector<uint64_t> seeds;
    int jobs = 0;
    QString plant;
    QString expect;
    std::optional<DiskPlan::Mode> disk;
    bool keep = false;
    bool quiet = false;
    bool plans = false;
    QString work;
};

void print(const QString& text)
{
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

bool add_range(const QString& text, std::vector<uint64_t>& seeds)
{
    bool ok_a = false;
    bool ok_b = false;
    if (text.contains(QLatin1Char('-'))) {
        const uint64_t a = text.section(QLatin1Char('-'), 0, 0).toULongLong(&ok_a);
        const uint64_t b = text.section(QLatin1Char('-'), 1, 1).toULongLong(&ok_b);
        if (!ok_a || !ok_b || b < a)
            return false;
        for (uint64_t s = a; s <= b; ++s)
            seeds.push_back(s);
        return true;
    }
    const uint64_t n = text.toULongLong(&ok_a);
    if (!ok_a)
        return false;
    for (uint64_t s = 1; s <= n; ++s)
        seeds.push_back(s);
    return true;
}

bool add_file(const QString& path, std::vector<uint64_t>& seeds)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QByteArray line = raw.left(raw.indexOf('#') < 0 ? raw.size() : raw.indexOf('#')).trimmed();
        if (line.isEmpty())
            continue;
        bool ok = false;
        const uint64_t seed = line.split(' ').front().toULongLong(&ok);
        if (!ok)
            return false;
        seeds.push_back(seed);
    }
    return true;
}

int usage(const char* why)
{
    std::fprintf(stderr,
                 "hrd-sim: %s\nusage: hrd-sim [COUNT | FIRST-LAST] [--seed N] [--seeds-file F] [--jobs N] "
                 "[--disk MODE] [--plant NAME [--expect INVARIANT]] [--keep] [--work DIR] [--quiet] [--plans]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
        bool ok = true;
        if (a == QLatin1String("--seed")) {
            const uint64_t seed = value().toULongLong(&ok);
            o.seeds.push_back(seed);
        } else if (a == QLatin1String("--seeds-file")) {
            ok = add_file(value(), o.seeds);
        } else if (a == QLatin1String("--jobs")) {
            o.jobs = value().toInt(&ok);
        } else if (a == QLatin1String("--disk")) {
            o.disk = disk_mode_named(value());
            ok = o.disk.has_value();
        } else if (a == QLatin1String("--plant")) {
            o.plant = value();
        } else if (a == QLatin1String("--expect")) {
            o.expect = value();
        } else if (a == QLatin1String("--keep")) {
            o.keep = true;
        } else if (a == QLatin1String("--plans")) {
            o.plans = true;
        } else if (a == QLatin1String("--quiet")) {
            o.quiet = true;
        } else if (a == QLatin1String("--work")) {
            o.work = value();
        } else {
            ok = add_range(a, o.seeds);
        }
        if (!ok)
            return usage(qPrintable(QStringLiteral("cannot read %1").arg(a)));
    }
    if (o.seeds.empty())
        return usage("no seeds");
    if (o.jobs <= 0)
        o.jobs = std::min(6, 2 * std::max(1, QThread::idealThreadCount()));

    const QString bin = QCoreApplication::applicationDirPath();
    SeedOptions seed_options;
    seed_options.runner = QDir(bin).filePath(QStringLiteral("hrd-sim-runner"));
    seed_options.shim = QDir(bin).filePath(QStringLiteral("libhrd_sim_disk.so"));
    seed_options.plant = o.plant;
    seed_options.keep = o.keep;
    seed_options.disk = o.disk;
    for (const QString& path : {seed_options.runner, seed_options.shim})
        if (!QFileInfo::exists(path))
            return usage(qPrintable(
                QStringLiteral("%1 is missing (build the target hrd-sim-runner and hrd_sim_disk)").arg(path)));
    QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/hrd-sim-XXXXXX"));
    seed_options.work_dir = o.work.isEmpty() ? temporary.path() : QDir(o.work).absolutePath();
    QDir().mkpath(seed_options.work_dir);

    if (o.plans) {
        for (const uint64_t seed : o.seeds)
            print(QStringLiteral("seed %1:\n  %2\n")
                      .arg(seed)
                      .arg(describe_seed(seed, seed_options).join(QStringLiteral("\n  "))));
        return 0;
    }
    become_subreaper();
    QElapsedTimer clock;
    clock.start();
    std::atomic<size_t> next{0};
    std::mutex results_mutex;
    std::vector<SeedResult> failures;
    std::map<QString, int> by_invariant;
    std::atomic<int> done{0};
    // With --expect: the first seed whose planted run breaks the invariant
    // while the same seed without the plant keeps it ends the search.
    std::atomic<bool> caught{false};
    std::atomic<uint64_t> caught_by{0};
    auto has = [](const SeedResult& r, const QString& which) {
        return std::any_of(r.violations.begin(), r.violations.end(),
                           [&](const Violation& v) { return v.invariant == which; });
    };
    auto worker = [&] {
        for (size_t i = next++; i < o.seeds.size() && !caught; i = next++) {
            SeedResult r = run_seed(o.seeds[i], seed_options);
            ++done;
            if (!o.expect.isEmpty() && has(r, o.expect)) {
                SeedOptions plain = seed_options;
                plain.plant.clear();
                plain.work_dir = QDir(seed_options.work_dir).filePath(QStringLiteral("without-plant"));
                if (!has(run_seed(o.seeds[i], plain), o.expect)) {
                    caught_by = o.seeds[i];
                    caught = true;
                }
            }
            const bool failed = !r.violations.empty() || !r.error.isEmpty();
            if (failed) {
                QString text = QStringLiteral("seed %1: FAILED (%2 run(s), %3 s)\n")
                                   .arg(r.seed)
                                   .arg(r.runs)
                                   .arg(r.seconds, 0, 'f', 1);
                if (!r.error.isEmpty())
                    text += QStringLiteral("  cannot run: %1\n").arg(r.error);
                for (const Violation& v : r.violations)
                    text += QStringLiteral("  [%1] %2\n").arg(v.invariant, v.detail);
                for (const QString& line : r.plan)
                    text += QStringLiteral("  | %1\n").arg(line);
                text +=
                    QStringLiteral("  folder: %1\n  replay: %2\n").arg(r.folder, replay_command(r.seed, seed_options));
                print(text);
            } else if (!o.quiet) {
                print(QStringLiteral("seed %1: ok (%2 run(s), %3 s)\n")
                          .arg(r.seed)
                          .arg(r.runs)
                          .arg(r.seconds, 0, 'f', 1));
            }
            std::lock_guard<std::mutex> lock(results_mutex);
            if (failed) {
                std::set<QString> seen;
                for (const Violation& v : r.violations)
                    if (seen.insert(v.invariant).second)
                        ++by_invariant[v.invariant];
                failures.push_back(std::move(r));
            }
        }
    };
    std::vector<std::thread> threads;
    for (int j = 0; j < std::min<int>(o.jobs, static_cast<int>(o.seeds.size())); ++j)
        threads.emplace_back(worker);
    for (std::thread& t : threads)
        t.join();

    const double seconds = clock.elapsed() / 1000.0;
    std::sort(failures.begin(), failures.end(),
              [](const SeedResult& a, const SeedResult& b) { return a.seed < b.seed; });
    QString summary = QStringLiteral("\n%1 seed(s) in %2 s (%3 seeds per minute, %4 at once): %5 failed\n")
                          .arg(done.load())
                          .arg(seconds, 0, 'f', 1)
                          .arg(done.load() * 60.0 / std::max(seconds, 0.001), 0, 'f', 1)
                          .arg(o.jobs)
                          .arg(failures.size());
    for (const auto& [name, count] : by_invariant)
        summary += QStringLiteral("  %1: %2 seed(s)\n").arg(name).arg(count);
    for (const SeedResult& r : failures) {
        QStringList names;
        for (const Violation& v : r.violations)
            if (!names.contains(v.invariant))
                names << v.invariant;
        summary += QStringLiteral("  %1   # %2\n")
                       .arg(replay_command(r.seed, seed_options),
                            r.error.isEmpty() ? names.join(QStringLiteral(", ")) : r.error);
    }
    if ((!failures.empty() || o.keep) && o.work.isEmpty())
        temporary.setAutoRemove(false);
    print(summary);
    if (!o.expect.isEmpty()) {
        print(caught ? QStringLiteral("the planted fault %1 was caught by %2 at seed %3 (which keeps it without the "
                                      "plant)\n")
                           .arg(o.plant, o.expect)
                           .arg(caught_by.load())
                     : QStringLiteral("the planted fault %1 was NOT caught by %2\n").arg(o.plant, o.expect));
        return caught ? 0 : 1;
    }
    return failures.empty() ? 0 : 1;
}
