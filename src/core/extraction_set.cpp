/*
 * Chooses by file name alone which archives are unpacked and which later volumes belong to a set,
 * and limits the number of unpacking threads.
 */
#include "core/extraction_set.h"

#include "core/rar_listing.h"

#include <algorithm>

namespace hrd {

bool is_extracted(const QString& filename)
{
    // The ".rar" inside the pattern matters: "X.part10.rar" does not contain ".part1.rar", so it
    // counts as a later volume.
    return filename.contains(QLatin1String(".part1.rar")) || filename.contains(QLatin1String(".part01.rar"))
           || filename.contains(QLatin1String(".zip")) || !filename.contains(QLatin1String(".part"));
}

QStringList update_extraction_files(const QStringList& filenames)
{
    QStringList result;
    bool rar_taken = false;
    for (const QString& name : filenames) {
        if (!name.endsWith(QLatin1String(".rar"))) {
            result << name;
        } else if (!rar_taken) {
            result << name;
            rar_taken = true;
        }
    }
    return result;
}

QStringList later_volumes(const QString& first, const QStringList& names)
{
    QStringList volumes;
    if (!first.endsWith(QLatin1String(".rar"), Qt::CaseInsensitive))
        return volumes;
    // Stops at the first gap in the numbering. The size check ends the loop even if the names were
    // to repeat.
    for (QString next = next_volume_name(first); names.contains(next) && volumes.size() < names.size();
         next = next_volume_name(next))
        volumes << next;
    return volumes;
}

int extraction_pool_size(int processors, int core_num, int archives)
{
    // The outer max keeps one thread when a count is 0.
    return std::max(1, std::min({processors, core_num, archives}));
}

}  // namespace hrd
