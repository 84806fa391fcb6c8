// Extraction speed of the install run: one deflated ZIP archive against
// bsdtar and unzip, two archives through the run's pool against two bsdtar
// runs one after the other, and a stored RAR set through the run's RAR task
// against unar alone and against bsdtar reading the joined volumes.
//
//   bench_extract <scratch folder> <results file>

#include "bench_common.h"

#include "core/install_run.h"
#include "core/log.h"
#include "core/zip_reader.h"
#include "demo/fixtures.h"
#include "demo/rar_writer.h"

#include <QCoreApplication>

#include <atomic>
#include <cmath>
#include <thread>

using namespace hrd;
using namespace bench;

namespace {

constexpr int kRounds = 3;
// The pool's figure suffers most from other load on the machine (it needs
// both cores at once), so it gets more tries.
constexpr int kPairRounds = 5;
constexpr int kZipFiles = 120;  // WAV tones of about 3 MB each: ~360 MB per archive
constexpr double kToneSeconds = 34.0;
constexpr int kRarFiles = 100;  // 5 MiB each: 500 MiB in 5 volumes
// 5,242,880 bytes. The sizes on disk are checked against this times the file count.
constexpr int kRarFileSize = 5 << 20;
// 104,861,696 bytes. Five such volumes hold 524,308,480 bytes for 524,288,000 bytes of samples,
// which leaves 20,480 for headers. Changing the file count or size without this one changes the
// number of volumes.
constexpr qint64 kRarVolume = (qint64(100) << 20) + 4096;

// Deflated archive "<name>.zip" of WAV tones in folder "<name>/", pitches
// walking up from base_hz, with a little room noise in every file.
bool write_tone_archive(const QString& path, const QString& name, double base_hz)
{
    // The whole archive content is held in memory before it is written, and main builds two such
    // archives at the same time.
    std::vector<std::pair<QString, QByteArray>> entries;
    entries.emplace_back(name + QStringLiteral("/"), QByteArray());
    for (int i = 0; i < kZipFiles; ++i) {
        // Twelve steps make an octave and the pattern restarts after 48. The last factor keeps
        // repeats apart: from 55 Hz, file 0 gets 55 Hz, file 12 about 110.33 Hz and file 48 about
        // 55.66 Hz instead of 55 again.
        const double hz = base_hz * std::pow(2.0, (i % 48) / 12.0) * (1.0 + i / 4000.0);
        entries.emplace_back(QStringLiteral("%1/Tone %2.wav").arg(name).arg(i + 1, 3, 10, QLatin1Char('0')),
                             demo::make_wav_tone(hz, kToneSeconds));
    }
    return demo::write_zip(path, entries, true);
}

// The links stay empty here because time_run hands them straight to the extraction calls.
RunConfig extract_config(const QString& content)
{
    RunConfig config;
    config.product_title = QStringLiteral("Bench Product");
    config.content_dir = [content] { return content; };
    config.del_archives = [] { return false; };
    config.core_num = 4;
    config.processors = 2;
    return config;
}

struct ExtractCounter {
    // Atomic so that tasks unpacking two archives at once can both add to the counts without a
    // lock.
    std::atomic<int64_t> bytes{0};
    std::atomic<int> byte_calls{0};
    std::shared_ptr<RowLog> rows = std::make_shared<RowLog>();
    RunEventSink sink()
    {
        return [this](const RunEvent& event) {
            if (const auto* row = std::get_if<run_events::RowProgress>(&event))
                rows->add(row->event);
            // Only unpacked bytes are summed, since time_run compares the sum with the
            // uncompressed size.
            if (const auto* counted = std::get_if<run_events::Bytes>(&event);
                counted && counted->stage == RunStage::Unpack) {
                bytes += counted->amount;
                ++byte_calls;
            }
        };
    }
};

// What the card would have been sent by the last timed run.
struct SentCounts {
    // Keeps the row log alive after the counter of the timed run is destroyed.
    std::shared_ptr<RowLog> rows;
    int byte_calls = 0;
};

// Wall and processor time of the run's task(s) (extractor processes
// included), or wall -1 when a task failed, counted the wrong amount or left
// the wrong amount on disk.
Timing time_run(const QString& content, const QVector<RunLink>& links, int64_t expected_bytes, bool pool,
                SentCounts* sent = nullptr)
{
    // Clearing the old output and settling happen before the clocks start. Leftover files would
    // also make the size on disk wrong.
    fresh_dir(content + QStringLiteral("/Bench Product"));
    settle();
    ExtractCounter counter;
    InstallRun run(extract_config(content), counter.sink(), std::make_shared<StopFlags>());
    // Child processes are included because an archive may be unpacked by an outside tool. The
    // system adds a child's time only once it has been waited for, and earlier children are
    // removed by subtracting this start value.
    const double c0 = cpu_s(RUSAGE_SELF) + cpu_s(RUSAGE_CHILDREN);
    const double t0 = now_s();
    bool ok = true;
    // The pool takes the whole list at once; otherwise the tasks run one by one on this thread.
    // There the call stands before "&& ok", so a failed link does not keep the later ones from
    // running.
    if (pool)
        ok = run.run_extraction(links);
    else
        for (const RunLink& l : links)
            ok = run.unrar_task(l) && ok;
    // Both clocks are read before the output tree is walked, so the check below costs the run
    // nothing.
    const Timing t{now_s() - t0, cpu_s(RUSAGE_SELF) + cpu_s(RUSAGE_CHILDREN) - c0};
    // Filled in for failed runs too, so the caller sees the counts of the last run whatever its
    // outcome.
    if (sent)
        *sent = SentCounts{counter.rows, counter.byte_calls.load()};
    const int64_t written = tree_bytes(content + QStringLiteral("/Bench Product"));
    // The task's own verdict is not enough: the reported bytes and the bytes on disk must both
    // equal the expected size, or a partial extraction would pass as a fast one.
    if (!ok || counter.bytes != expected_bytes || written != expected_bytes) {
        std::fprintf(stderr, "the run's extraction went wrong (ok %d, counted %lld, wrote %lld of %lld bytes)\n",
                     int(ok), (long long)counter.bytes.load(), (long long)written, (long long)expected_bytes);
        return {};
    }
    return t;
}

// Empties the output folder outside the timed part, so a tool neither pays for deleting old files
// nor meets existing ones it would have to ask about or overwrite.
Timing time_tool(const QString& out, const QString& program, const QStringList& args)
{
    fresh_dir(out);
    settle();
    return timed_tool(program, args);
}

int64_t uncompressed_size(const QString& path)
{
    ZipReader zip;
    // An archive that cannot be opened gives -1, which no amount of unpacked bytes equals, so the
    // timed runs on it are reported as failed.
    return zip.open(path) ? zip.total_uncompressed_size() : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_extract <scratch folder> <results file>\n");
        return 2;
    }
    const QString root = QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("extract"));
    const Results results(QString::fromLocal8Bit(argv[2]));
    fresh_dir(root);
    const QString content = root + QStringLiteral("/content");
    const QString archives = content + QStringLiteral("/Archives");
    const QString out = root + QStringLiteral("/out");
    QDir().mkpath(archives);
    // Counts timed runs that failed, not targets that were missed; anything above zero makes the
    // exit code 1.
    int failures = 0;

    // ---- ZIP ----------------------------------------------------------------
    note("writing two deflated archives of WAV tones");
    const QString zip_a = archives + QStringLiteral("/Tones A.zip");
    const QString zip_b = archives + QStringLiteral("/Tones B.zip");
    bool ok_a = false, ok_b = false;
    {
        // The threads share nothing they write: each has its own archive and its own flag, and the
        // flags are read only after both joins.
        std::thread ta([&] { ok_a = write_tone_archive(zip_a, QStringLiteral("Tones A"), 55.0); });
        std::thread tb([&] { ok_b = write_tone_archive(zip_b, QStringLiteral("Tones B"), 61.7); });
        ta.join();
        tb.join();
    }
    if (!ok_a || !ok_b) {
        std::fprintf(stderr, "cannot write the ZIP archives\n");
        return 1;
    }
    const int64_t raw_a = uncompressed_size(zip_a);
    const int64_t raw_b = uncompressed_size(zip_b);
    // The links carry no address because nothing is downloaded; the archives already lie in the
    // Archives folder under the content folder.
    const QVector<RunLink> one{RunLink{QStringLiteral("Tones A.zip"), QString()}};
    const QVector<RunLink> two{RunLink{QStringLiteral("Tones A.zip"), QString()},
                               RunLink{QStringLiteral("Tones B.zip"), QString()}};
    results.add(QStringLiteral("ZIP archive (each of two)"),
                QStringLiteral("%1 MB -> %2 MB, %3 files")
                    .arg(num(QFileInfo(zip_a).size() / 1e6, 0), num(raw_a / 1e6, 0))
                    .arg(kZipFiles));
    warm({zip_a, zip_b});
    settle();

    Best bsdtar_one, unzip_one, run_one;
    // Overwritten in each round, so the rows below describe the last round, while the times are
    // the best ones.
    SentCounts zip_sent{std::make_shared<RowLog>(), 0};
    for (int round = 0; round < kRounds; ++round) {
        note("one ZIP archive, round %d of %d", round + 1, kRounds);
        // The tools and the run alternate within a round, so a slow spell of the machine is less
        // likely to hit just one of them.
        bsdtar_one.take(
            time_tool(out, QStringLiteral("bsdtar"), {QStringLiteral("-xf"), zip_a, QStringLiteral("-C"), out}));
        unzip_one.take(
            time_tool(out, QStringLiteral("unzip"), {QStringLiteral("-q"), zip_a, QStringLiteral("-d"), out}));
        QDir(out).removeRecursively();
        const Timing t = time_run(content, one, raw_a, false, &zip_sent);
        if (t.wall < 0)
            ++failures;
        run_one.take(t);
    }
    QDir(content + QStringLiteral("/Bench Product")).removeRecursively();
    // Speed is the inverse of time, so the tool's time goes on top: 4.0 s for bsdtar and 4.4 s for
    // the run give 0.91, which passes the 0.85 limit.
    const double r_bsdtar = run_one.valid() ? bsdtar_one.value / run_one.value : 0;
    const double r_unzip = run_one.valid() ? unzip_one.value / run_one.value : 0;
    results.add(QStringLiteral("ZIP one: bsdtar -xf / unzip -q / run (best of 3)"),
                QStringLiteral("%1 / %2 / %3 s").arg(num(bsdtar_one.value), num(unzip_one.value), num(run_one.value)));
    results.add(QStringLiteral("ZIP one: run speed / bsdtar"), num(r_bsdtar), QStringLiteral(">= 0.85"),
                r_bsdtar >= 0.85);
    results.add(QStringLiteral("ZIP one: run speed / unzip"), num(r_unzip));
    results.add(
        QStringLiteral("ZIP one: processor time bsdtar / run"),
        QStringLiteral("%1 / %2 s = %3").arg(num(bsdtar_one.cpu), num(run_one.cpu), num(bsdtar_one.cpu / run_one.cpu)));
    const QString zip_key = extract_key(QStringLiteral("Tones A.zip"));
    results.add(QStringLiteral("ZIP one: progress events for the row"), zip_sent.rows->summary(zip_key),
                QStringLiteral("<= 1 per whole %"), zip_sent.rows->good(zip_key));
    results.add(QStringLiteral("ZIP one: byte counts sent"),
                QStringLiteral("%1 in %2 s").arg(zip_sent.byte_calls).arg(num(run_one.value)));

    Best seq_pair, run_pair;
    for (int round = 0; round < kPairRounds; ++round) {
        note("two ZIP archives, round %d of %d", round + 1, kPairRounds);
        fresh_dir(out);
        settle();
        // Both archives go into the same folder without clashing, because each keeps its files in
        // a folder of its own name. Only the first starts after a cleanup, which lies outside both
        // timings.
        const Timing ta =
            timed_tool(QStringLiteral("bsdtar"), {QStringLiteral("-xf"), zip_a, QStringLiteral("-C"), out});
        const Timing tb =
            timed_tool(QStringLiteral("bsdtar"), {QStringLiteral("-xf"), zip_b, QStringLiteral("-C"), out});
        // The sum counts only when both tools succeeded; half a pair would make the sequential
        // time look too short.
        if (ta.wall > 0 && tb.wall > 0)
            seq_pair.take(Timing{ta.wall + tb.wall, ta.cpu + tb.cpu});
        QDir(out).removeRecursively();
        const Timing t = time_run(content, two, raw_a + raw_b, true);
        if (t.wall < 0)
            ++failures;
        run_pair.take(t);
    }
    QDir(content + QStringLiteral("/Bench Product")).removeRecursively();
    // With 6.2 s for each bsdtar call and 7.0 s for the pool this is 12.4 / 7.0 = 1.77, above the
    // 1.5 limit. Two cores sharing the same work perfectly would come to about 2.
    const double r_pair = run_pair.valid() ? seq_pair.value / run_pair.value : 0;
    results.add(QStringLiteral("ZIP two: bsdtar one after the other / run pool of 2 (best of 5)"),
                QStringLiteral("%1 / %2 s").arg(num(seq_pair.value), num(run_pair.value)));
    results.add(QStringLiteral("ZIP two: run pool speed / sequential bsdtar"), num(r_pair), QStringLiteral(">= 1.5"),
                r_pair >= 1.5);
    // Processor time divided by wall time gives the cores in use: 12.6 s of work in 7.0 s means
    // 1.8 cores.
    results.add(QStringLiteral("ZIP two: processor time bsdtar pair / run pool"),
                QStringLiteral("%1 / %2 s; pool used %3 cores")
                    .arg(num(seq_pair.cpu), num(run_pair.cpu), num(run_pair.cpu / run_pair.value)));
    QFile::remove(zip_a);
    QFile::remove(zip_b);

    // ---- RAR ----------------------------------------------------------------
    note("writing a stored RAR set of 500 MiB");
    // Folders are listed ahead of the files inside them, marked by the last field and without
    // data.
    std::vector<demo::RarItem> items;
    items.push_back(demo::RarItem{QStringLiteral("Strings"), QByteArray(), true});
    items.push_back(demo::RarItem{QStringLiteral("Strings/Samples"), QByteArray(), true});
    // The second argument of noise_bytes runs from 1000 to 1099, a different value for each file.
    for (int i = 0; i < kRarFiles; ++i)
        items.push_back(
            demo::RarItem{QStringLiteral("Strings/Samples/Sample %1.wav").arg(i + 1, 3, 10, QLatin1Char('0')),
                          noise_bytes(kRarFileSize, uint64_t(1000) + uint64_t(i)), false});
    const QStringList volumes = demo::write_rar_set(archives, QStringLiteral("Strings"), items, kRarVolume);
    // Drops the list's hold on the 500 MiB of samples, which are no longer needed once the volumes
    // are written.
    items.clear();
    if (volumes.isEmpty()) {
        std::fprintf(stderr, "cannot write the RAR set\n");
        return 1;
    }
    // 100 times 5,242,880 is 524,288,000 bytes; the cast makes the product 64 bits wide.
    const int64_t raw_rar = int64_t(kRarFiles) * kRarFileSize;
    results.add(
        QStringLiteral("RAR set"),
        QStringLiteral("%1 MB in %2 volumes, %3 files").arg(num(raw_rar / 1e6, 0)).arg(volumes.size()).arg(kRarFiles));
    warm(volumes);
    settle();
    // Only the first volume is named, yet the run is expected to unpack the whole set, so the task
    // has to find the others from it.
    const QVector<RunLink> rar{RunLink{QFileInfo(volumes.first()).fileName(), QString()}};
    int unknown_lines = 0;
    // The hook refers to a local variable, so it must be removed before that variable goes out of
    // scope; this happens right after the rounds.
    set_log_hook([&unknown_lines](const QString& line) {
        if (line.startsWith(QLatin1String("Not in ")))
            ++unknown_lines;
    });
    // bsdtar reads the set as one stream of joined volumes.
    QStringList quoted;
    // Single quotes stop the shell from interpreting the path. A quote inside it closes the
    // string, adds an escaped one and opens it again, so it's becomes 'it'\''s'. The copy is there
    // because replace() changes the string in place.
    for (const QString& v : volumes)
        quoted << QStringLiteral("'%1'").arg(QString(v).replace(QLatin1Char('\''), QStringLiteral("'\\''")));
    // Both values go into one arg() call, so a percent sign followed by a digit in a path is not
    // taken for a placeholder.
    const QString joined = QStringLiteral("cat %1 | bsdtar -xf - -C '%2'").arg(quoted.join(QLatin1Char(' ')), out);
    Best unar_alone, bsdtar_joined, run_rar;
    SentCounts rar_sent{std::make_shared<RowLog>(), 0};
    for (int round = 0; round < kRounds; ++round) {
        note("RAR set, round %d of %d", round + 1, kRounds);
        unar_alone.take(
            time_tool(out, QStringLiteral("unar"), {QStringLiteral("-o"), out, QStringLiteral("-f"), volumes.first()}));
        QDir(out).removeRecursively();
        const Timing joined_time = time_tool(out, QStringLiteral("sh"), {QStringLiteral("-c"), joined});
        // A pipeline reports only the status of its last command, so a failing cat could go
        // unnoticed; the size on disk decides whether the time counts.
        if (tree_bytes(out) == raw_rar)
            bsdtar_joined.take(joined_time);
        QDir(out).removeRecursively();
        const Timing t = time_run(content, rar, raw_rar, false, &rar_sent);
        if (t.wall < 0)
            ++failures;
        run_rar.take(t);
    }
    set_log_hook({});
    const double r_rar = run_rar.valid() ? unar_alone.value / run_rar.value : 0;
    // Needs a good result on both sides, because the joined time is left out whenever the size did
    // not match.
    const double r_bsdtar_rar = run_rar.valid() && bsdtar_joined.valid() ? bsdtar_joined.value / run_rar.value : 0;
    results.add(QStringLiteral("RAR: unar alone / bsdtar on the joined volumes / run (best of 3)"),
                QStringLiteral("%1 / %2 / %3 s (%4 MB/s)")
                    .arg(num(unar_alone.value), num(bsdtar_joined.value), num(run_rar.value),
                         num(mb_per_s(raw_rar, run_rar.value), 0)));
    // Speed alone is not enough here: one log line that starts with "Not in " during the rounds
    // fails the row as well.
    results.add(QStringLiteral("RAR: run speed / unar"), num(r_rar), QStringLiteral(">= 5"),
                r_rar >= 5 && unknown_lines == 0);
    results.add(QStringLiteral("RAR: run speed / bsdtar on the joined volumes"), num(r_bsdtar_rar),
                QStringLiteral(">= 0.9"), r_bsdtar_rar >= 0.9);
    results.add(QStringLiteral("RAR: processor time unar / bsdtar joined / run"),
                QStringLiteral("%1 / %2 / %3 s").arg(num(unar_alone.cpu), num(bsdtar_joined.cpu), num(run_rar.cpu)));
    const QString rar_key = extract_key(rar.first().filename);
    results.add(QStringLiteral("RAR: progress events for the row"), rar_sent.rows->summary(rar_key),
                QStringLiteral("<= 1 per whole %"), rar_sent.rows->good(rar_key));
    results.add(QStringLiteral("RAR: byte counts sent"),
                QStringLiteral("%1 in %2 s").arg(rar_sent.byte_calls).arg(num(run_rar.value)));
    // This row appears only when there is something to report, so its absence means the hook
    // counted no such lines.
    if (unknown_lines > 0)
        results.add(QStringLiteral("RAR: extractor lines naming no listed file"), QString::number(unknown_lines));

    QDir(root).removeRecursively();
    // Set after the cleanup, so the scratch data is removed for failed runs too. Missed speed
    // targets show only in the results.
    return failures == 0 ? 0 : 1;
}
