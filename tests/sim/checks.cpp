/*
 * Judges what a simulated run left on disk and said about itself against the versions the server
 * offered, and returns one Violation per breach; an empty vector means the rule holds. The checks
 * share no changing state, so they can be called in any order, with two pairs to respect:
 * report_allowance works out the limits that check_reports applies, and fetch_allowance the byte
 * count that check_fetched compares. Archives are addressed by index, which archive_of gives for a
 * catalogue file name, and disk paths are relative to the content folder.
 */
#include "checks.h"

#include "core/crc32.h"

#include <cerrno>
#include <cstring>

#include <algorithm>

namespace hrd::sim {

namespace {

// Both the key of the archives folder itself in a Tree and, with a slash, the prefix of the paths
// in it.
const QString kArchives = QStringLiteral("Archives");

Violation breach(const QString& which, const QString& detail)
{
    return Violation{which, detail};
}

// The part of a path below `folder/`, or nothing.
bool below(const QString& path, const QString& folder, QString* rest = nullptr)
{
    // The slash is part of the comparison, so a sibling whose name merely begins the same is not
    // below: for folder "Archives", "Archives2/a" fails. The folder itself is not below itself
    // either.
    if (!path.startsWith(folder + QLatin1Char('/')))
        return false;
    // Skips the folder and its slash, so "Archives/a.zip" yields "a.zip". When the function
    // returns false, `rest` keeps its old value.
    if (rest)
        *rest = path.mid(folder.size() + 1);
    return true;
}

// True when the bytes could be a download of the file cut short, from any version and not just the
// current one. Empty bytes are a prefix of every version that has the file. `archive` must be a
// valid index: it is not checked, and -1 would become a huge one.
bool is_prefix_of_a_version(const QByteArray& bytes, const Served& served, int archive, const QString& file)
{
    for (const Version& v : served.versions[static_cast<size_t>(archive)]) {
        const auto it = v.files.find(file);
        if (it != v.files.end() && it->second.startsWith(bytes))
            return true;
    }
    return false;
}

// True when the bytes are the whole of a version of the archive's file.
bool is_a_version(const QByteArray& bytes, const Served& served, int archive, const QString& file)
{
    for (const Version& v : served.versions[static_cast<size_t>(archive)]) {
        const auto it = v.files.find(file);
        if (it != v.files.end() && it->second == bytes)
            return true;
    }
    return false;
}

// The archive whose entries hold this product path, or -1.
int archive_of_entry(const Served& served, const QString& path)
{
    // Every version is searched, so a path that only an older version had still finds its archive.
    // When several archives hold the same path, the lowest index wins.
    for (size_t a = 0; a < served.versions.size(); ++a)
        for (const Version& v : served.versions[a])
            if (v.entries.count(path))
                return static_cast<int>(a);
    return -1;
}

// True when each entry of the version is on disk as a plain file with exactly its bytes. Extra
// files and the version's folders are not looked at here; check_product does that over all
// archives together.
bool version_whole(const Tree& after, const QString& title, const Version& v)
{
    for (const auto& [path, bytes] : v.entries) {
        const auto it = after.find(title + QLatin1Char('/') + path);
        if (it == after.end() || it->second.dir || it->second.link || it->second.bytes != bytes)
            return false;
    }
    return true;
}

}  // namespace

QStringList Served::files() const
{
    // The names come out sorted, as archive_of is an ordered map.
    QStringList names;
    for (const auto& [file, archive] : archive_of)
        names << file;
    return names;
}

// `file` must be a name in archive_of, otherwise at() throws. The result refers to bytes held
// inside this object, so it is good only while `versions` stays unchanged.
const QByteArray& Served::current_bytes(const QString& file) const
{
    const int a = archive_of.at(file);
    return versions[static_cast<size_t>(a)][static_cast<size_t>(current[static_cast<size_t>(a)])].files.at(file);
}

std::vector<Violation> check_bounded(const RunOutcome& run)
{
    if (!run.timed_out)
        return {};
    // The bound is printed with one decimal, so 30 reads as "30.0 s".
    return {breach(invariant::kBounded,
                   QStringLiteral("the run did not end within %1 s; it was killed").arg(run.bound_seconds, 0, 'f', 1))};
}

std::vector<Violation> check_outcome(const RunOutcome& run, int64_t refused_writes, int64_t machine_refusals)
{
    // A run stopped from outside had no chance to tell its result, so nothing is asked of it here.
    // Running past the bound is check_bounded's to report.
    if (run.killed || run.timed_out)
        return {};
    std::vector<Violation> out;
    // A negative code carries the signal, so -11 is told as signal 11. Returning at once avoids a
    // second breach for the success or failure message that a dead program could not give.
    if (run.exit_code < 0) {
        out.push_back(breach(invariant::kOutcome, QStringLiteral("the program died of signal %1").arg(-run.exit_code)));
        return out;
    }
    if (run.succeeded && run.failed)
        out.push_back(breach(invariant::kOutcome, QStringLiteral("the run told both success and a failure")));
    if (!run.succeeded && !run.failed)
        out.push_back(breach(invariant::kOutcome, QStringLiteral("the run ended with neither success nor a failure "
                                                                 "(exit status %1): no Resume is offered")
                                                      .arg(run.exit_code)));
    // A reason needs both parts: a detail that is more than white space, and a kind other than
    // "None".
    if (run.failed && (run.failure_detail.trimmed().isEmpty() || run.failure_kind == QLatin1String("None")))
        out.push_back(breach(invariant::kOutcome, QStringLiteral("the run failed without a reason")));
    // A write the disk refused for lack of space is told as a full disk,
    // unless the machine refused a read or an open too and that is what the
    // run tells.
    const bool tells_machine_refusal = machine_refusals > 0
                                       && (run.failure_detail.contains(QString::fromLocal8Bit(strerror(EMFILE)))
                                           || run.failure_detail.contains(QString::fromLocal8Bit(strerror(EIO))));
    // Only these two kinds count as hiding a full disk. With 2 refused writes, no machine refusals
    // and the kind "Other", this is a breach; with one machine refusal and the EIO text in the
    // detail, it is not.
    if (run.failed && refused_writes > 0 && !tells_machine_refusal
        && (run.failure_kind == QLatin1String("WriteFailed") || run.failure_kind == QLatin1String("Other")))
        out.push_back(breach(invariant::kOutcome, QStringLiteral("the disk was full, yet the failure is told as %1: %2")
                                                      .arg(run.failure_kind, run.failure_detail)));
    return out;
}

std::vector<Violation> check_confined(const Tree& after, const Served& served)
{
    std::vector<Violation> out;
    const QStringList files = served.files();
    for (const auto& [path, node] : after) {
        // The two permitted top-level names pass as they are. Paths below the product folder pass
        // whatever they hold, as check_product judges its content; paths below the archives folder
        // go on to the test that follows.
        if (path == kArchives || path == served.title || below(path, served.title))
            continue;
        QString rest;
        if (below(path, kArchives, &rest)) {
            // The archives and what the engine keeps beside them (records,
            // locks), named after them or after the product.
            const bool ours =
                rest.contains(served.title)
                || std::any_of(files.begin(), files.end(), [&](const QString& f) { return rest.contains(f); });
            // Only files lying directly in the archives folder are accepted. A subfolder, or a
            // file inside one, is a breach even when its name contains an archive's.
            if (ours && !rest.contains(QLatin1Char('/')) && !node.dir)
                continue;
        }
        out.push_back(
            breach(invariant::kConfined, QStringLiteral("%1 %2 is neither in the product folder nor an archive's")
                                             .arg(node.dir ? QStringLiteral("folder") : QStringLiteral("file"), path)));
    }
    return out;
}

std::vector<Violation> check_written_outside(int64_t writes, const QString& first_path)
{
    // `first_path` is read only when there was at least one write.
    if (writes <= 0)
        return {};
    return {
        breach(invariant::kConfined, QStringLiteral("%1 write(s) to files outside the content folder, the first to %2")
                                         .arg(writes)
                                         .arg(first_path))};
}

std::vector<Violation> check_completed_archives(const RunOutcome& run, const Served& served)
{
    std::vector<Violation> out;
    for (const auto& [file, bytes] : run.completed_as) {
        const auto a = served.archive_of.find(file);
        // A completed name that the catalogue does not have cannot be compared with anything, so
        // it is skipped.
        if (a == served.archive_of.end())
            continue;
        // Any version will do, since the server may have moved to another one after the run
        // finished this file.
        if (!is_a_version(bytes, served, a->second, file))
            out.push_back(breach(invariant::kWrongArchive,
                                 QStringLiteral("%1 was taken for complete holding %2 bytes that are not the "
                                                "server's file")
                                     .arg(file)
                                     .arg(bytes.size())));
    }
    return out;
}

// Looks at each catalogue file in two steps: first whether its bytes come from the server at all,
// then whether a partial file is marked as one. A file that is not on disk is no breach. `wrong`
// is only added to, never cleared.
std::vector<Violation> check_archives(const Tree& after, const Served& served, const std::set<QString>& records,
                                      std::set<QString>* wrong)
{
    std::vector<Violation> out;
    for (const auto& [file, archive] : served.archive_of) {
        const auto it = after.find(kArchives + QLatin1Char('/') + file);
        if (it == after.end() || it->second.dir)
            continue;
        const QByteArray& bytes = it->second.bytes;
        // A link is a breach whatever its bytes are.
        if (it->second.link || !is_prefix_of_a_version(bytes, served, archive, file)) {
            out.push_back(breach(invariant::kWrongArchive,
                                 QStringLiteral("Archives/%1 (%2 bytes) is not the start of any version of the "
                                                "server's file: bytes of different files were joined")
                                     .arg(file)
                                     .arg(bytes.size())));
            if (wrong)
                wrong->insert(file);
            // Ends the work on this file, so that it gives at most one breach.
            continue;
        }
        // From here on the bytes are known to be a prefix of some version. If that version has
        // 1000 bytes and the disk holds the first 400, the file passes with a record and is a
        // breach without one; an empty file passes either way.
        if (records.count(file) || bytes.isEmpty())
            continue;
        if (is_a_version(bytes, served, archive, file))
            continue;
        out.push_back(breach(invariant::kWrongArchive,
                             QStringLiteral("Archives/%1 holds only the first %2 bytes of the server's file, "
                                            "without a record that it is partial: it looks complete")
                                 .arg(file)
                                 .arg(bytes.size())));
        if (wrong)
            wrong->insert(file);
    }
    return out;
}

// For an unfinished run, judges the files that are there one by one and accepts missing ones. For
// a success, first asks that every archive be unpacked whole, then that the product folder hold
// nothing else.
std::vector<Violation> check_product(const Tree& after, const Served& served, ProductExpectation expectation)
{
    std::vector<Violation> out;
    const QString& title = served.title;
    if (expectation == ProductExpectation::Unfinished) {
        for (const auto& [path, node] : after) {
            QString rest;
            if (node.dir || !below(path, title, &rest))
                continue;
            const int a = archive_of_entry(served, rest);
            if (a < 0)
                continue;  // not a name of the product's: a file of the engine's own
            // The file may match any version of its archive, so one left from an earlier install
            // passes. A link never matches.
            bool whole = false;
            for (const Version& v : served.versions[static_cast<size_t>(a)]) {
                const auto e = v.entries.find(rest);
                whole = whole || (e != v.entries.end() && !node.link && e->second == node.bytes);
            }
            if (!whole)
                out.push_back(breach(invariant::kOutcome, QStringLiteral("%1 is left half-written (%2 bytes) under its "
                                                                         "own name")
                                                              .arg(path)
                                                              .arg(node.bytes.size())));
        }
        return out;
    }

    // Success: each archive whole, and nothing more.
    std::set<QString> files;
    std::set<QString> folders{title};
    for (size_t a = 0; a < served.versions.size(); ++a) {
        const std::vector<Version>& versions = served.versions[a];
        bool whole = false;
        for (size_t v = 0; v < versions.size(); ++v) {
            // With CurrentVersion only the server's present version may count; with AnyVersion
            // each one is tried.
            if (expectation == ProductExpectation::CurrentVersion && static_cast<int>(v) != served.current[a])
                continue;
            // One version has to match in all its entries. A mix, with some files from one version
            // and the rest from another, is not whole.
            whole = whole || version_whole(after, title, versions[v]);
        }
        if (!whole) {
            // The differences are listed against the current version even when any version would
            // have been accepted, to give the message one fixed point of comparison.
            const Version& current = versions[static_cast<size_t>(served.current[a])];
            QStringList wrong;
            for (const auto& [path, bytes] : current.entries) {
                const auto it = after.find(title + QLatin1Char('/') + path);
                if (it == after.end())
                    wrong << path + QStringLiteral(" (missing)");
                else if (it->second.bytes.size() != bytes.size())
                    wrong << path
                                 + QStringLiteral(" (%1 bytes, not the archive's %2)")
                                       .arg(it->second.bytes.size())
                                       .arg(bytes.size());
                else if (it->second.bytes != bytes)
                    wrong << path + QStringLiteral(" (its size, other bytes)");
            }
            // The archive is named by the first file of its first version, so each archive needs
            // at least one version with a file. Passing the three strings to a single arg() call
            // keeps a percent sign in a file name from being taken for a placeholder.
            out.push_back(
                breach(invariant::kOutcome, QStringLiteral("the run succeeded but %1 is not unpacked whole%2: %3")
                                                .arg(served.versions[a].front().files.begin()->first,
                                                     expectation == ProductExpectation::CurrentVersion
                                                         ? QStringLiteral(" in the server's current version")
                                                         : QString(),
                                                     wrong.join(QStringLiteral(", ")))));
        }
        // Names are gathered from all versions, even with CurrentVersion, so a file that only an
        // older version had is not reported as foreign.
        for (const Version& v : versions) {
            for (const auto& [path, bytes] : v.entries)
                files.insert(title + QLatin1Char('/') + path);
            for (const QString& folder : v.folders)
                folders.insert(title + QLatin1Char('/') + folder);
        }
    }
    for (const auto& [path, node] : after) {
        if (!below(path, title))
            continue;
        // The kind matters as well as the name: a folder standing where a file belongs is a
        // breach. Parent folders are not derived from entry paths, so each one must be in a
        // version's `folders`.
        const bool expected = node.dir ? folders.count(path) > 0 : files.count(path) > 0;
        if (!expected)
            out.push_back(breach(invariant::kOutcome, QStringLiteral("the run succeeded but the product folder holds "
                                                                     "%1, which is not the product's")
                                                          .arg(path)));
    }
    return out;
}

std::vector<Violation> check_sound_archives(const Tree& after, const Served& served,
                                            const std::set<QString>& complete_at_start,
                                            const std::map<QString, int>& whole_downloads,
                                            const std::set<int>& uncertain)
{
    std::vector<Violation> out;
    for (const auto& [file, archive] : served.archive_of) {
        // `uncertain` holds archive indexes, while the other sets and maps here are keyed by file
        // name.
        if (uncertain.count(archive))
            continue;
        const auto whole = whole_downloads.find(file);
        const bool downloaded = whole != whole_downloads.end() && whole->second > 0;
        // A file that was neither whole at the start nor downloaded whole gives nothing to
        // preserve, so its absence or partial state is fine here.
        if (!complete_at_start.count(file) && !downloaded)
            continue;
        const auto it = after.find(kArchives + QLatin1Char('/') + file);
        // Only the current version satisfies this, unlike check_archives, which accepts older ones
        // too.
        if (it != after.end() && it->second.bytes == served.current_bytes(file))
            continue;
        out.push_back(breach(
            invariant::kSoundArchives,
            QStringLiteral("Archives/%1 was whole and the server's %2, and is %3 now: the next run "
                           "downloads it again")
                .arg(file,
                     complete_at_start.count(file) ? QStringLiteral("at the start") : QStringLiteral("once downloaded"),
                     it == after.end() ? QStringLiteral("gone")
                                       : QStringLiteral("%1 other bytes").arg(it->second.bytes.size()))));
    }
    return out;
}

ReportAllowance report_allowance(const Served& served, const std::set<QString>& complete_at_start,
                                 const std::set<QString>& absent_at_start, const std::map<int, int>& changed,
                                 bool expect_reports)
{
    ReportAllowance allowance;
    for (const auto& [file, archive] : served.archive_of) {
        const auto c = changed.find(archive);
        // One download is due unless the file was already complete, plus one for each change
        // during the run. Incomplete and unchanged gives 1 + 0 = 1; complete with two changes
        // gives 0 + 2 = 2.
        allowance.most[file] = (complete_at_start.count(file) ? 0 : 1) + (c != changed.end() ? c->second : 0);
        // Only files absent at the start must be reported. One that was there, even in part, may
        // be reported but need not be.
        if (expect_reports && absent_at_start.count(file))
            allowance.at_least_one.insert(file);
    }
    return allowance;
}

std::vector<Violation> check_reports(const std::map<QString, int>& reports, const ReportAllowance& allowance)
{
    std::vector<Violation> out;
    for (const auto& [file, most] : allowance.most) {
        const auto it = reports.find(file);
        // A file without an entry in `reports` counts as reported zero times, which is what the
        // lower limit below tests for.
        const int count = it != reports.end() ? it->second : 0;
        if (count > most)
            out.push_back(breach(invariant::kReports,
                                 QStringLiteral("%1 was reported %2 time(s) in this run; at most %3 complete "
                                                "download(s) were due")
                                     .arg(file)
                                     .arg(count)
                                     .arg(most)));
        if (count == 0 && allowance.at_least_one.count(file))
            out.push_back(
                breach(invariant::kReports, QStringLiteral("%1 was downloaded whole but never reported").arg(file)));
    }
    return out;
}

int64_t fetch_allowance(const Served& served, const std::map<QString, ArchiveOnDisk>& on_disk,
                        const std::map<QString, QString>& current_tags, const std::set<int>& validator_changes,
                        int64_t unpack_early_from)
{
    // 132 * 1024 is 135168 bytes.
    constexpr int64_t kEndFetch = int64_t{132} * 1024;  // the end of a ZIP fetched ahead, with its directory
    int64_t allowance = 0;
    for (const auto& [file, archive] : served.archive_of) {
        const QByteArray& current = served.current_bytes(file);
        const int64_t size = current.size();
        // The whole file is assumed missing, and only the two cases below lower that. A partial
        // file without a record, or with a record whose tag is not the current one, therefore
        // allows a full download.
        int64_t missing = size;
        const auto it = on_disk.find(file);
        if (it != on_disk.end() && it->second.present) {
            const ArchiveOnDisk& d = it->second;
            const auto tag = current_tags.find(file);
            const bool tag_current = tag != current_tags.end() && d.record_tag == tag->second;
            if (!d.has_record && d.bytes == current && !validator_changes.count(archive))
                missing = 0;  // complete: only new validators would call for it again
            else if (d.has_record && tag_current && current.startsWith(d.bytes))
                missing = size - d.bytes.size();
        }
        allowance += missing + 1;  // the size probe's byte
        // The ZIP end is added on top of the missing bytes, as it may be fetched twice, and is
        // capped at the file's size. For a ZIP of 1000000 bytes at or above the threshold, with
        // 400000 valid bytes on disk and a current record, the sum is 600000 + 1 + 135168 =
        // 735169.
        if (missing > 0 && file.endsWith(QLatin1String(".zip")) && size >= unpack_early_from)
            allowance += std::min(size, kEndFetch);
    }
    return allowance;
}

std::vector<Violation> check_fetched(int64_t fetched, int64_t allowance)
{
    // Fetching exactly the allowance still passes.
    if (fetched <= allowance)
        return {};
    return {breach(invariant::kCleanRun, QStringLiteral("the fault-free run fetched %1 archive bytes; what was "
                                                        "missing, with the probes and ZIP ends, is %2")
                                             .arg(fetched)
                                             .arg(allowance))};
}

std::vector<Violation> check_disk(bool size_known, int64_t refused_writes, const RunOutcome& run, bool fetched_archives,
                                  const Tree& before, const Tree& after)
{
    std::vector<Violation> out;
    // When the size is not known, a refused write is no breach, as the program could not have
    // foreseen it.
    if (size_known && refused_writes > 0)
        out.push_back(breach(invariant::kDisk, QStringLiteral("the disk refused %1 write(s) for lack of space: the "
                                                              "install filled a disk whose free space it could know")
                                                   .arg(refused_writes)));
    // Applies only to a run that gave up for space without fetching any archive; once downloads
    // have begun, files may rightly have changed.
    if (run.failed && run.failure_kind == QLatin1String("NoSpace") && !fetched_archives) {
        // Refused before its downloads: not a byte written.
        QStringList changed;
        for (const auto& [path, node] : after) {
            if (node.dir)
                continue;
            // A file counts as written when it is new or its bytes differ from before. New folders
            // and removed files are not counted.
            const auto it = before.find(path);
            if (it == before.end() || it->second.bytes != node.bytes)
                changed << path;
        }
        if (!changed.isEmpty())
            out.push_back(breach(invariant::kDisk, QStringLiteral("the install was refused for space, yet wrote %1")
                                                       .arg(changed.join(QStringLiteral(", ")))));
    }
    return out;
}

std::vector<Violation> check_manifest(const Tree& after, const QString& title, const std::optional<Manifest>& manifest)
{
    // Without a manifest there is nothing to compare, so this single breach stands for all the
    // files.
    if (!manifest)
        return {breach(invariant::kManifest, QStringLiteral("the install left no readable manifest"))};
    std::vector<Violation> out;
    if (!manifest->complete)
        out.push_back(
            breach(invariant::kManifest, QStringLiteral("the manifest of a successful install is unfinished")));
    // Manifest entries by path, each taken out once its file is found on disk. The pointers lead
    // into `manifest->files`, which must not change meanwhile. If a path is listed twice, the
    // later entry replaces the earlier.
    std::map<QString, const ManifestFile*> listed;
    for (const ManifestFile& file : manifest->files)
        listed[file.path] = &file;
    for (const auto& [path, node] : after) {
        QString rest;
        if (node.dir || !below(path, title, &rest))
            continue;
        const auto it = listed.find(rest);
        if (it == listed.end()) {
            out.push_back(breach(invariant::kManifest, QStringLiteral("%1 is not in the manifest").arg(rest)));
            continue;
        }
        // Taken before the erase, which invalidates `it`. The reference itself stays good, because
        // the entry lives in the manifest and not in the map.
        const ManifestFile& file = *it->second;
        listed.erase(it);
        // For a link only the fact that it is one is compared. A plain file needs the same size, a
        // CRC that the manifest really has, and the same CRC computed over its bytes from a start
        // value of 0.
        const bool matches =
            node.link
                ? file.link
                : !file.link && file.size == node.bytes.size() && file.crc_known
                      && file.crc == crc32_update(0, node.bytes.constData(), static_cast<size_t>(node.bytes.size()));
        // The CRC is printed as eight hexadecimal digits padded with zeros, so 0x1a2b reads as
        // 00001a2b.
        if (!matches)
            out.push_back(breach(invariant::kManifest,
                                 QStringLiteral("%1 (%2 bytes) is not as the manifest says (%3 bytes, CRC %4)")
                                     .arg(rest)
                                     .arg(node.bytes.size())
                                     .arg(file.size)
                                     .arg(file.crc, 8, 16, QLatin1Char('0'))));
    }
    // What is left was never matched by a file or link. That includes a listed path that is a
    // folder on disk, since the loop above passes over folders.
    for (const auto& [path, file] : listed)
        out.push_back(breach(invariant::kManifest, QStringLiteral("%1 is in the manifest, not on disk").arg(path)));
    return out;
}

}  // namespace hrd::sim
