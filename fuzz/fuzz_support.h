#pragma once

// Helpers shared by the fuzz targets: a quiet log, a fresh folder for every
// input, listings of what an extraction left on disk, and the checks that end
// the run with a report when a property does not hold.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

namespace hrd::fuzz {

// Once per process: log lines (standard output) go nowhere, and Qt has the
// application object some of its file functions expect.
void init();

// Stops the process with a report on standard error when cond is false
// (libFuzzer then keeps the input as a crash).
void require(bool cond, const char* what, const QString& detail = QString());

// A folder of its own for one input: `root()` is made empty, inside a base
// folder that belongs to this process alone (so something written beside the
// root, or above it within the base, is seen). Removed when it goes.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    QString root() const { return root_; }
    QString base() const { return base_; }
    // Everything in the base folder besides the root (should stay empty).
    QStringList beside_root() const;

private:
    QString base_;
    QString root_;
};

// The folders an archive target unpacks into, in a sandbox of their own:
// Contents/Archives for the input, Contents/Product for what it unpacks and
// Outside beside them. With links planted, the product folder starts out
// holding links into Outside ("Samples" to the folder, "kept.txt" to a file
// in it), as if left there by hand: they must never be written through.
class ExtractionSandbox {
public:
    explicit ExtractionSandbox(bool plant_links);

    QString content() const { return root() + QStringLiteral("/Contents"); }
    QString archives() const { return content() + QStringLiteral("/Archives"); }
    QString product() const { return content() + QStringLiteral("/Product"); }
    QString outside() const { return root() + QStringLiteral("/Outside"); }

    // What an extraction may leave: nothing beside the sandbox, nothing changed
    // in Outside, nothing but `archive_files` (absolute paths) outside the
    // product folder, and (without planted links) every link in the product
    // folder leading into it.
    void check(const QStringList& archive_files) const;

private:
    QString root() const { return box_.root(); }

    Sandbox box_;
    bool planted_;
    QStringList outside_before_;
};

// Every item below folder as relative paths, without following links;
// folders end in "/", links in "@".
QStringList tree(const QString& folder);

// Where the symbolic link at `link` leads when the system follows it (every
// link on the way followed, parts that do not exist taken as folders to be);
// empty for a loop.
QString physical_target(const QString& link);

// True when path is folder or below it (both absolute and clean).
bool is_within(const QString& path, const QString& folder);

// Checks that every symbolic link below folder leads into it (loops aside).
void require_links_inside(const QString& folder);

// Writes bytes to path (made or replaced); stops the process when it cannot.
void write_file(const QString& path, const char* data, size_t size);

// Writes the input as a RAR set into folder and returns the volumes' paths in
// order: the input is cut before every RAR signature after its start (at most
// 16 volumes), so a set's volumes put one after the other give the set back.
// Each volume's header checksums are computed afresh before it is written, so
// that changed headers reach the parsers behind the checksum test. One
// volume is "set.rar", more are "set.part1.rar", "set.part2.rar", ...
QStringList write_rar_volumes(const QString& folder, const uint8_t* data, size_t size);

// The input's bytes as a QByteArray without a copy.
inline QByteArray bytes_of(const uint8_t* data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

}  // namespace hrd::fuzz
