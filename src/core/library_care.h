#pragma once

// Mending and removing an installed product by its manifest.
//
// Repair planning is a pure decision: from the files a verification found
// missing or damaged, which files to unpack again from which archives, which
// archive files must be downloaded first (and so how many of the customer's
// downloads the repair spends), and which files no archive can give back (a
// manifest built from the disk does not know their archives). Nothing is
// downloaded without asking: needs_consent() says when to ask.
//
// Uninstalling removes exactly the files the manifest lists and then the
// folders that this leaves empty (the product folder too), never a file the
// customer added and never through a link: a path whose folders are not real
// folders inside the product folder is left alone.

#include "core/manifest.h"
#include "core/platform.h"
#include "core/verify.h"

#include <QLocale>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace hrd {

struct RepairPlan {
    struct Unpack {
        QString archive;    // the archive's file name (a RAR set's first volume)
        QStringList paths;  // the files to write again from it, as the manifest names them
    };
    std::vector<Unpack> unpack;  // in the order the manifest first names each archive
    QStringList downloads;       // archive files to fetch first (every missing volume of a set), each once
    QStringList unrepairable;    // files whose archive is not known

    int downloads_used() const { return static_cast<int>(downloads.size()); }
    bool needs_consent() const { return !downloads.isEmpty(); }
    bool nothing_to_do() const { return unpack.empty() && unrepairable.isEmpty(); }
};

// `volumes`: the files an archive is made of, for archives of more than one
// file (a RAR set: every volume); any other archive is the one file of its
// name. `on_disk`: the archive files complete on disk.
RepairPlan plan_repair(const Manifest& manifest, const std::vector<FileProblem>& problems,
                       const std::map<QString, QStringList>& volumes, const QSet<QString>& on_disk);

// What to ask before a repair spends downloads:
// "Repairing needs 2 archives downloaded again, which uses 2 of your downloads: A.zip, B.rar".
QString repair_question(const RepairPlan& plan);

// Writes the named files again from a ZIP archive on disk, each one under a
// temporary name beside its place and renamed over it once its bytes are
// whole and their CRC checked; no other file is written. False with the
// reason in `error` when the archive cannot be read, a named file is not in
// it, or a file cannot be written (the files written before stay: each is
// whole).
bool repair_from_zip(const QString& archive, const QString& product_folder, const QStringList& paths,
                     QString* error = nullptr, const std::function<bool()>& should_stop = {});

// How a repair may reach the external RAR extractor.
struct RepairOptions {
    std::function<bool()> should_stop;  // polled between blocks
    QString embedded_unar;              // the extractor among the resources (tried after the search path's)
    bool background = false;            // the extractor's process at a lowered priority
    Platform platform = current_platform();
};

// Writes the named files again from a RAR set on disk (its first volume),
// through the install's entry writer: each file under a temporary name
// beside its place, its size and CRC-32 checked against the set's headers,
// then renamed over what is there; no other entry is written. The set is
// read in-process; when that reader cannot decode it (a method it does not
// have, encrypted or very old headers) the external extractor unpacks it
// into a folder of ours inside the product folder, and only the named files
// are moved into place. False with the reason when the set cannot be read,
// a named file is not in it, or a file cannot be written (the files written
// before stay: each is whole).
bool repair_from_rar(const QString& first_volume, const QString& product_folder, const QStringList& paths,
                     QString* error = nullptr, const RepairOptions& options = {});

// Repairs from an archive by its kind (".zip" or ".rar"): the call the card makes
// for each RepairPlan::Unpack, with the archive's path on disk.
bool repair_from_archive(const QString& archive, const QString& product_folder, const QStringList& paths,
                         QString* error = nullptr, const RepairOptions& options = {});

struct UninstallPlan {
    QStringList files;        // manifest files present (links included), relative to the product folder
    QStringList folders;      // folders that may be left empty, deepest first ("" is the product folder)
    int64_t bytes_freed = 0;  // the sizes of the files present
};
UninstallPlan plan_uninstall(const QString& product_folder, const Manifest& manifest);

// "Uninstall Strings Vol. 2? This frees 1.8 GB; files you added to its folder are kept."
QString uninstall_question(const QString& product_title, int64_t bytes_freed, const QLocale& locale = QLocale());

struct UninstallResult {
    int files_removed = 0;
    int64_t bytes_freed = 0;
    QStringList failed;        // files that could not be removed, with why ("path: reason")
    QStringList kept_folders;  // folders left because something else is in them
};
UninstallResult uninstall(const QString& product_folder, const UninstallPlan& plan);

}  // namespace hrd
