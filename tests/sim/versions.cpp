/*
 * Builds, for each archive of a plan, the chain of versions that its changes produce. Version 0
 * comes from the plan's entries, and each later one from the entries of the version before it. For
 * each version the entry bytes are generated from size and salt, written to a scratch folder as a
 * ZIP or a RAR set, and read back into memory as the archive files. The content is drawn from
 * seeds, so the same plan gives the same entry bytes again.
 */
#include "versions.h"

#include "demo/fixtures.h"
#include "demo/rar_writer.h"
#include "prng.h"

#include <QDir>
#include <QFile>

namespace hrd::sim {

namespace {

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString without_slash(QString folder)
{
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

// Writes one version of the archive into `dir` and reads its files back.
bool write_version(const ArchivePlan& a, const std::vector<EntryPlan>& entries, const QString& dir, Version& v)
{
    QDir().mkpath(dir);
    for (const EntryPlan& e : entries) {
        v.entries[e.path] = entry_bytes(e.size, e.salt, e.compressible);
        // Walks up through the parents: "a/b/c.txt" adds "a/b", then "a", and stops at the empty
        // string.
        for (QString parent = e.path.section(QLatin1Char('/'), 0, -2); !parent.isEmpty();
             parent = parent.section(QLatin1Char('/'), 0, -2))
            if (!v.folders.contains(parent))
                v.folders << parent;
    }
    for (const QString& folder : a.folders)
        if (!v.folders.contains(without_slash(folder)))
            v.folders << without_slash(folder);
    // The order no longer depends on how the plan lists its entries.
    v.folders.sort();

    if (a.kind == ArchivePlan::Kind::Zip) {
        std::vector<std::pair<QString, QByteArray>> items;
        for (const QString& folder : a.folders)
            items.emplace_back(folder, QByteArray());
        for (const EntryPlan& e : entries)
            items.emplace_back(e.path, v.entries[e.path]);
        const QString path = QDir(dir).filePath(a.files().front());
        if (!demo::write_zip(path, items, a.deflate))
            return false;
        v.files[a.files().front()] = read_all(path);
        return true;
    }
    std::vector<demo::RarItem> items;
    for (const QString& folder : a.folders)
        items.emplace_back(without_slash(folder), QByteArray(), true);
    int64_t data = 0;
    for (const EntryPlan& e : entries) {
        items.emplace_back(e.path, v.entries[e.path]);
        data += e.size;
    }
    if (a.kind == ArchivePlan::Kind::RarSetExternal)
        for (demo::RarItem& item : items)
            item.host_os = 5;  // a host system whose folders the in-process reader takes for files
    // Rounds up, so the data fits in the planned number of volumes: 10 bytes over 3 volumes gives
    // 4 per volume (4, 4, 2), where rounding down to 3 would leave a byte for a fourth.
    const int64_t per_volume = (data + a.volumes - 1) / a.volumes;
    const QStringList volumes = demo::write_rar_set(dir, a.stem, items, per_volume);
    if (volumes.size() != a.volumes)
        return false;
    const QStringList names = a.files();
    // Pairs by position, so a.files() must list its names in the order the writer returns the
    // volumes.
    for (int i = 0; i < volumes.size(); ++i)
        v.files[names[i]] = read_all(volumes[i]);
    return true;
}

bool same_sizes(const Version& a, const Version& b)
{
    if (a.files.size() != b.files.size())
        return false;
    // With equal counts and unique keys, finding each name of `a` in `b` proves that both hold the
    // same names.
    for (const auto& [name, bytes] : a.files) {
        const auto other = b.files.find(name);
        if (other == b.files.end() || other->second.size() != bytes.size())
            return false;
    }
    return true;
}

// The entries of the next version after `change` (each attempt draws other bytes).
std::vector<EntryPlan> changed_entries(std::vector<EntryPlan> entries, ChangePlan::What what, uint64_t attempt)
{
    for (EntryPlan& e : entries) {
        // Compressible entries keep their salt and size through every kind of change.
        if (what == ChangePlan::What::ValidatorsOnly || e.compressible)
            continue;
        // Mixing in the attempt gives each retry its own seed; without it a retry would draw the
        // same bytes again.
        uint64_t state = e.salt ^ (attempt * 0x9e3779b97f4a7c15ULL) ^ 0x5eedULL;
        e.salt = splitmix64(state);
        // Adds 1 to 4096 bytes, so the size always grows.
        if (what == ChangePlan::What::OtherSize)
            e.size += 1 + static_cast<int64_t>(splitmix64(state) % 4096);
    }
    return entries;
}

}  // namespace

QByteArray entry_bytes(int64_t size, uint64_t salt, bool compressible)
{
    QByteArray out;
    out.reserve(static_cast<int>(size));
    Prng r(salt);
    if (compressible) {
        static const char* const words[] = {"sample ", "velocity ",    "layer ", "release ",
                                            "attack ", "round-robin ", "mic ",   "close\n"};
        while (out.size() < size)
            out += words[r.below(8)];
        // The last word usually overshoots and is cut to the exact size.
        out.truncate(static_cast<int>(size));
        return out;
    }
    while (out.size() < size) {
        const uint64_t word = r.next();
        // Takes each word from its low byte up: 10 bytes use all 8 of the first word and the low 2
        // of the second.
        for (int i = 0; i < 8 && out.size() < size; ++i)
            out += static_cast<char>((word >> (8 * i)) & 0xff);
    }
    return out;
}

// On failure `out` keeps the archives finished before the one that failed.
bool build_versions(const Plan& plan, const QString& scratch, std::vector<std::vector<Version>>& out)
{
    out.clear();
    for (size_t index = 0; index < plan.archives.size(); ++index) {
        const ArchivePlan& a = plan.archives[index];
        std::vector<Version> versions(1);
        std::vector<EntryPlan> entries = a.entries;
        if (!write_version(a, entries, QDir(scratch).filePath(QStringLiteral("%1-v0").arg(a.stem)), versions[0]))
            return false;
        for (const ChangePlan& c : plan.changes) {
            if (c.archive != static_cast<int>(index))
                continue;
            // versions.size() is the index of the version about to be added, so the first change
            // goes to "-v1".
            const QString dir = QDir(scratch).filePath(QStringLiteral("%1-v%2").arg(a.stem).arg(versions.size()));
            Version next;
            std::vector<EntryPlan> next_entries;
            // A same-size change of a deflated archive may come out a byte
            // off: other bytes are drawn a few times before giving up.
            for (uint64_t attempt = 1; attempt <= 8; ++attempt) {
                // Starting afresh also clears same_size_missed, so it stays set only when the
                // eighth attempt misses too.
                next = Version{};
                next_entries = changed_entries(entries, c.what, attempt);
                // Clears what the previous attempt wrote to the same folder.
                QDir(dir).removeRecursively();
                if (!write_version(a, next_entries, dir, next))
                    return false;
                // Other kinds of change are done after one attempt.
                if (c.what != ChangePlan::What::SameSize || same_sizes(next, versions.back()))
                    break;
                next.same_size_missed = true;
            }
            if (c.what == ChangePlan::What::ValidatorsOnly)
                next.files = versions.back().files;  // the very same bytes
            // Changes add up: the next one starts from these entries, not from the plan's.
            entries = next_entries;
            versions.push_back(std::move(next));
        }
        out.push_back(std::move(versions));
    }
    return true;
}

}  // namespace hrd::sim
