#pragma once

// Writer of stored (uncompressed) RAR 4 archives and multi-volume sets, for
// test fixtures and the demo catalogue.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace hrd::demo {

struct RarItem {
    RarItem() = default;
    RarItem(QString name_, QByteArray data_ = {}, bool is_dir_ = false)
        : name(std::move(name_)), data(std::move(data_)), is_dir(is_dir_)
    {
    }
    // A Unix symbolic link (host 3, mode 0120777) storing its target as data.
    static RarItem link(QString name_, QString target)
    {
        RarItem item(std::move(name_));
        item.link_target = std::move(target);
        return item;
    }

    QString name;     // path inside the archive with "/" separators (stored with "\")
    QByteArray data;  // file contents; ignored for folders and links
    bool is_dir = false;
    QString link_target;                // not empty: a symbolic link to it
    int host_os = 2;                    // host system of files and folders: 2 Windows, 3 Unix, others as given
    std::optional<quint32> attributes;  // as stored, when not the usual ones (an old archiver's mode without type bits)
    // Set: the file's data as the RAR 2.9 method (0x33) codes it, written as
    // is (whole, in one volume); `data` is then only what it claims to unpack
    // to (its size and CRC).
    std::optional<QByteArray> packed;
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
