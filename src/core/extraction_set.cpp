#include "core/extraction_set.h"

#include <algorithm>

namespace hrd {

bool is_extracted(const QString& filename)
{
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

int extraction_pool_size(int processors, int core_num, int archives)
{
    return std::max(1, std::min({processors, core_num, archives}));
}

}  // namespace hrd
