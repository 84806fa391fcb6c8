#pragma once

// Writer of stored (uncompressed) RAR 4 archives and multi-volume sets, for
// test fixtures and the demo catalogue.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

namespace hrd::demo {

struct RarItem {
    QString name;       // path inside the archive with "/" separators (stored with "\")
    QByteArray data;    // file contents; ignored for folders
    bool is_dir = false;
};

// One archive at path. Returns false if the file cannot be written.
bool write_rar(const QString& path, const std::vector<RarItem>& items);

// A volume set "<dir>/<base>.part1.rar", ".part2.rar", ... (digits: 1 gives part1,
// 2 gives part01; widened when the set has more volumes, so 12 volumes are
// part01 ... part12) in which each volume carries at most volume_size bytes of
// file data; files are split across volumes as needed. Returns the volume paths
// in order (empty on failure).
QStringList write_rar_set(const QString& dir, const QString& base, const std::vector<RarItem>& items,
                          qint64 volume_size, int digits = 1);

}  // namespace hrd::demo
