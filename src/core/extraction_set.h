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

// The later volumes of the RAR set that `first` starts, among `names`, in
// order ("X.part1.rar" -> "X.part2.rar", "X.part3.rar", ... as long as they
// follow one another); empty for any other archive.
QStringList later_volumes(const QString& first, const QStringList& names);

// Threads of the extraction pool: the smallest of processors, core_num and
// archives, never below 1.
int extraction_pool_size(int processors, int core_num, int archives);

}  // namespace hrd
