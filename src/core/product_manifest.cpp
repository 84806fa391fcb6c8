/*
 * Keeps the list of files an installed product consists of, and rebuilds it when no readable one
 * exists. During an installation, InstallManifest collects files, writes merged snapshots at
 * intervals through merge_install(), and writes the final state in finish(). Later,
 * product_manifest() returns the manifest on disk or builds one from the archives or the product
 * folder and saves it. Both paths rename an unreadable manifest before writing a new one.
 */
#include "core/product_manifest.h"

#include "core/extraction_set.h"
#include "core/log.h"
#include "core/partial_download.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <map>

namespace hrd {

namespace {

// True when every file of `manifest` came from one of `archives`.
bool all_from(const Manifest& manifest, const QStringList& archives)
{
    // A file with no archive noted makes the answer false; a manifest without files makes it true.
    const QSet<QString> unpacked(archives.begin(), archives.end());
    for (const ManifestFile& file : manifest.files) {
        if (file.archive.isEmpty() || !unpacked.contains(file.archive))
            return false;
    }
    return true;
}

}  // namespace

// Newly recorded entries replace those with the same path in place, and the rest are appended.
// Existing a, b with recorded b, c gives a, the new b, c. Files that were not recorded this time
// are kept.
Manifest merge_install(const std::optional<Manifest>& existing, const Manifest& recorded, bool ended_well,
                       const QStringList& unpacked_archives)
{
    Manifest merged;
    merged.product = recorded.product;
    merged.source = existing ? existing->source : Manifest::Source::Install;
    std::map<QString, size_t> index;
    if (existing) {
        merged.files = existing->files;
        for (size_t i = 0; i < merged.files.size(); ++i)
            index.emplace(merged.files[i].path, i);
    }
    for (const ManifestFile& file : recorded.files) {
        // The size before push_back() is the index the new file will get, so a path recorded twice
        // overwrites its own entry.
        const auto [it, added] = index.emplace(file.path, merged.files.size());
        if (added)
            merged.files.push_back(file);
        else
            merged.files[it->second] = file;
    }
    // An unfinished earlier installation becomes complete only if each of its files came from an
    // archive unpacked this time. If one came from elsewhere, the result stays incomplete even
    // after a good run.
    merged.complete = ended_well && (!existing || existing->complete || all_from(*existing, unpacked_archives));
    return merged;
}

InstallManifest::InstallManifest(QString path, QString product_title, QStringList unpacked_archives,
                                 std::chrono::milliseconds checkpoint_every)
    : path_(std::move(path)), unpacked_archives_(std::move(unpacked_archives)), checkpoint_every_(checkpoint_every),
      recorder_(std::move(product_title))
{
    if (!QFileInfo::exists(path_))
        return;
    QString error;
    existing_ = read_manifest(path_, &error);
    // Only a flag is set here; the rename waits for the first write(), so an installation that
    // writes nothing leaves the old file in place.
    if (!existing_) {
        log(QStringLiteral("The manifest cannot be read; a new one is written beside it:"), error);
        set_aside_ = true;
    }
}

void InstallManifest::record(ManifestFile file)
{
    if (!recorder_.record(std::move(file)))
        return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        // The first file is written at once, as last_write_ is empty. With an interval of 5 s,
        // files at 0, 1, 4.9 and 5.1 s cause writes at 0 and 5.1. The time is set before writing,
        // so other threads skip instead of queueing for the same checkpoint.
        if (last_write_ && now - *last_write_ < checkpoint_every_)
            return;
        last_write_ = now;
    }
    // A snapshot: what is on disk so far, not yet a whole product.
    std::lock_guard<std::mutex> writing(write_mutex_);
    // The snapshot is taken while write_mutex_ is held, so an older one cannot overwrite a newer
    // one. It is marked incomplete even when the existing manifest was complete.
    QString error;
    if (!write(merge_install(existing_, recorder_.manifest(), false, unpacked_archives_), &error))
        log_line(error);
}

int InstallManifest::recorded() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

// Call it after the last record() has returned, since a later checkpoint would mark the manifest
// incomplete again. A failed run that recorded nothing leaves the manifest on disk as it was.
bool InstallManifest::finish(bool ended_well, QString* error)
{
    if (!ended_well && recorded() == 0)
        return true;
    std::lock_guard<std::mutex> writing(write_mutex_);
    const Manifest merged = merge_install(existing_, recorder_.manifest(), ended_well, unpacked_archives_);
    if (!write(merged, error))
        return false;
    log(QStringLiteral("Manifest of %1 written: %2 files%3.")
            .arg(merged.product)
            .arg(merged.files.size())
            .arg(merged.complete ? QString() : QStringLiteral(", the installation not finished")));
    return true;
}

// Callers hold write_mutex_, which also guards set_aside_.
bool InstallManifest::write(const Manifest& manifest, QString* error)
{
    if (set_aside_) {
        const QString aside = path_ + QStringLiteral(".unreadable");
        // QFile::rename() does not overwrite, so an earlier set-aside file has to go first.
        // Clearing the flag keeps the next write from moving the new manifest aside.
        QFile::remove(aside);
        QFile::rename(path_, aside);
        set_aside_ = false;
    }
    return write_manifest(path_, manifest, error);
}

// The order matters: a readable manifest wins even if the folder is gone, and without a folder
// complete archives count for nothing.
ManifestOrigin choose_manifest_origin(const ManifestFacts& facts)
{
    if (facts.kept_readable)
        return ManifestOrigin::Kept;
    if (!facts.folder_exists)
        return ManifestOrigin::None;
    return facts.archives_complete ? ManifestOrigin::FromArchives : ManifestOrigin::FromDisk;
}

bool archive_complete_on_disk(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return false;
    // A file with no partial-download record counts as complete.
    const std::optional<PartialRecord> record = read_partial_record(path);
    return !record || record->complete;
}

ProductManifest product_manifest(const QString& manifest_path, const QString& product_title,
                                 const QString& product_folder, const QStringList& archive_paths)
{
    ProductManifest result;
    QString read_error;
    std::optional<Manifest> kept;
    if (QFileInfo::exists(manifest_path))
        kept = read_manifest(manifest_path, &read_error);
    QStringList unpacked;
    // Without archives this starts false, which leads to reading the folder.
    bool complete = !archive_paths.isEmpty();
    for (const QString& path : archive_paths) {
        complete = complete && archive_complete_on_disk(path);
        if (is_extracted(QFileInfo(path).fileName()))
            unpacked << path;
    }
    // The values are positional and must follow the field order of ManifestFacts.
    const ManifestFacts facts{kept.has_value(), complete, QFileInfo(product_folder).isDir()};
    result.origin = choose_manifest_origin(facts);
    if (result.origin == ManifestOrigin::Kept) {
        result.manifest = std::move(kept);
        return result;
    }
    if (result.origin == ManifestOrigin::None) {
        result.note = QStringLiteral("%1 is not installed").arg(product_title);
        return result;
    }
    QString why;
    if (result.origin == ManifestOrigin::FromArchives) {
        result.manifest = manifest_from_archives(product_title, unpacked, &why);
        if (!result.manifest) {
            log(QStringLiteral("Cannot build the manifest of %1 from its archives (%2); reading its folder.")
                    .arg(product_title, why));
            result.origin = ManifestOrigin::FromDisk;
        }
    }
    // Deliberately not an else: a failed build from the archives switches the origin above and
    // continues here.
    if (result.origin == ManifestOrigin::FromDisk)
        result.manifest = manifest_from_disk(product_title, product_folder, &why);
    if (!result.manifest) {
        result.origin = ManifestOrigin::None;
        result.note = why;
        return result;
    }
    result.note = result.origin == ManifestOrigin::FromArchives
                      ? QStringLiteral("The manifest of %1 was built from its archives on disk.").arg(product_title)
                      : QStringLiteral("The manifest of %1 was built from the files in its folder.").arg(product_title);
    if (!read_error.isEmpty()) {
        // Kept beside the new one: nothing is lost.
        result.note += QStringLiteral(" The one kept could not be read (%1) and is set aside.").arg(read_error);
        const QString aside = manifest_path + QStringLiteral(".unreadable");
        QFile::remove(aside);
        QFile::rename(manifest_path, aside);
    }
    // The rename above must come first, or the unreadable file would be replaced. If saving fails,
    // the caller still gets the manifest, with the error added to the note.
    QString write_error;
    if (!write_manifest(manifest_path, *result.manifest, &write_error))
        result.note += QLatin1Char(' ') + write_error;
    log_line(result.note);
    return result;
}

}  // namespace hrd
