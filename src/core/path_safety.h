#pragma once

#include "core/platform.h"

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

// Why a product title cannot be the name of its folder on `platform`, in a
// line for the card; empty when it can. Everywhere a folder name is not
// empty, ".", "..", and holds no "/" and no control character; on Windows it
// also holds none of < > : " \ | ? *, does not end with a dot or a space
// and is not a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or
// without an extension). ":" and "\" are ordinary characters on Linux and
// macOS.
QString folder_name_problem(const QString& title, Platform platform);

// <folder>/<name> when is_safe_path_name(name) holds and the result stays
// inside folder; empty otherwise.
QString path_under(const QString& folder, const QString& name);

}  // namespace hrd
