#pragma once

// The bytes of a plan's archives: every version the server will hold of each
// archive (the first one, then one per change of the plan), written with the
// fixture writers the tests share, and what each version unpacks to.

#include "plan.h"

#include <QByteArray>
#include <QString>
#include <map>
#include <vector>

namespace hrd::sim {

struct Version {
    std::map<QString, QByteArray> files;    // catalogue file -> bytes
    std::map<QString, QByteArray> entries;  // product path -> bytes (files only)
    QStringList folders;                    // product folders it makes (every parent of its files, its folder entries)
    bool same_size_missed = false;          // a same-size change whose archive came out another size
};

// [archive][version]: version 0 as drawn, then one per change of that archive in plan order.
// False when an archive cannot be written (`scratch` is a folder for the writers' files).
bool build_versions(const Plan& plan, const QString& scratch, std::vector<std::vector<Version>>& out);

// `size` bytes made from `salt`: noise, or text that deflates well.
QByteArray entry_bytes(int64_t size, uint64_t salt, bool compressible);

}  // namespace hrd::sim
