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
