#pragma once

#include <QString>

namespace hrd {

// One rule for names that build paths: no part may contain ":" (a drive
// letter, a Qt resource path, an alternate data stream), none may be "..",
// and the joined result must stay under the folder it is joined to.

// A name from the service (title, file name) may build a path only when it is
// not empty, not absolute (no leading "/" or "\"), has no ".." part and no ":"
// or zero character anywhere (with either separator).
bool is_safe_path_name(const QString& name);

// An archive entry's stored path made relative: "\" becomes "/", a zero
// character "_"; leading separators, leading drive letters ("C:", "./C:/",
// "C:C:"), "." and ".." parts are dropped; any other ":" becomes "_". Empty
// when nothing is left.
QString clean_entry_path(const QString& stored_name);

// <folder>/<name> when is_safe_path_name(name) holds and the result stays
// inside folder; empty otherwise.
QString path_under(const QString& folder, const QString& name);

}  // namespace hrd
