#pragma once

// Which archives of a run are unpacked, and by how many threads.

#include <QString>
#include <QStringList>

namespace hrd {

// An archive is unpacked unless it is a later volume of a RAR set: its name
// contains ".part1.rar", ".part01.rar" or ".zip", or does not contain ".part".
// The same rule chooses the extraction rows and the extraction set.
bool is_extracted(const QString& filename);

// The files of an update that get an extraction row: every file not ending in
// ".rar", and the first ".rar" file in order.
QStringList update_extraction_files(const QStringList& filenames);

// Threads of the extraction pool: the smallest of processors, core_num and
// archives, never below 1.
int extraction_pool_size(int processors, int core_num, int archives);

}  // namespace hrd
