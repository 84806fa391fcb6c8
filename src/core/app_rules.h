#pragma once

// Rules of the application shell that differ by desktop system. Each takes the
// platform as an argument so that every system's rule is checked on any host;
// the callers pass hrd::current_platform().

#include "core/platform.h"

#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

namespace hrd {

// Multiplier of every font point size: 1.0 on Windows, 1.6 elsewhere.
double font_scale_factor(Platform platform);

// base_size times the platform's factor, truncated to whole points
// (off Windows: 7 -> 11, 10 -> 16, 12 -> 19, 22 -> 35).
int scaled_point_size(int base_size, Platform platform);

// Default content directory: the relative "./Contents/" on Windows, elsewhere
// <home>/Halvorn Razarudo Downloader Data/Contents.
QString default_contents_directory(Platform platform, const QString& home);

// Items of the catalogue's sort box, in box order: recent, then by name
// descending (up-pointing arrow), then by name ascending (down-pointing arrow).
QStringList sort_box_items(Platform platform);

// How a folder is shown in the desktop's file manager.
struct FolderOpener {
    // true on Windows: the folder goes through the shell's default action and
    // `program` is empty.
    bool shell_default_action = false;
    QString program;
    QStringList arguments;
};
FolderOpener folder_opener(Platform platform, const QString& path);

// Splits "dir/name.ext" into ("dir/name", ".ext"); the extension keeps its dot
// and is empty when the last path part has none (a leading dot does not count).
struct ResourceName {
    QString name;
    QString extension;
};
ResourceName split_resource_name(const QString& relative_path);

// The path made absolute against working_dir, "." and ".." parts removed and
// symbolic links resolved for the part that exists (a missing file still gets
// an absolute path).
QString real_path(const QString& working_dir, const QString& path);

// Where a resource file is found. On macOS the application bundle's answer for
// the name and type (bundle_lookup, empty when the bundle has no such
// resource) wins; otherwise, and on every other system, the real path of
// relative_path taken from the working directory.
QString resource_path_rule(Platform platform, const QString& working_dir, const QString& relative_path,
                           const QString& bundle_lookup = QString());

// The main window's preferred size and the smallest size it may be given.
inline const QSize kWindowPreferredSize(1720, 900);
inline const QSize kWindowMinimumSize(1024, 640);

// Where the main window goes on a screen whose available area is `available`:
// the preferred size when it fits, else the largest size that fits (each side
// on its own), with the frame (the window's decorations, `frame_extra` more
// than the client size) centred in the area and never above or left of it.
// The minimum size is kWindowMinimumSize, but never more than fits.
struct WindowPlacement {
    QSize client;    // the size of the window without its frame
    QSize minimum;   // the smallest client size allowed
    QPoint frame_top_left;
};
WindowPlacement place_window(const QRect& available, const QSize& frame_extra);

}  // namespace hrd
