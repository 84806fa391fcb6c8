#pragma once

#include <QString>

namespace hrd {

// A name from the service (title, file name) may build a path only when it is
// not empty, not absolute (no leading "/" or "\", no drive letter) and has no
// ".." part (with either separator).
bool is_safe_path_name(const QString& name);

// An archive entry's stored path made relative: "\" becomes "/", leading
// separators, a drive letter, "." and ".." parts are dropped. Empty when nothing
// is left.
QString clean_entry_path(const QString& stored_name);

}  // namespace hrd
