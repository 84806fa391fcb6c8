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

// How a folder is shown in the desktop's file manager, and how a web page is
// handed to the browser (the same program takes both).
struct FolderOpener {
    // true on Windows: the folder goes through the shell's default action and
    // `program` is empty.
    bool shell_default_action = false;
    QString program;
    QStringList arguments;
};
FolderOpener folder_opener(Platform platform, const QString& path);

// Why a folder or page could not be opened, in a sentence for the message
// box: the opening program was not found or could not be started
// (started false), stopped unexpectedly (crashed), or ended with a failure
// status (xdg-open's statuses are told in words on Linux).
QString opener_failure(Platform platform, const QString& program, bool started, int exit_status, bool crashed);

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

// The folder of the Roboto fonts installed by the Debian package
// fonts-roboto-unhinted, which the client uses instead of copies of its own.
inline constexpr char SYSTEM_ROBOTO_FOLDER[] = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF";

// Folder of the installed resources, relative to the program's folder
// (<prefix>/bin -> <prefix>/share/halvorn-razarudo-downloader).
inline constexpr char INSTALLED_RESOURCES_FROM_PROGRAM[] = "../share/halvorn-razarudo-downloader";
// The build tree's resource root, relative to a program's folder
// (build/src, build/tools, build/tests -> build/resources).
inline constexpr char BUILD_RESOURCES_FROM_PROGRAM[] = "../resources";

// Folders searched for a resource file, in order: the working directory, the
// program's folder, the build tree's resource root, the installed resources
// and, on Linux, the Roboto fonts of the system. Without a program folder
// (empty executable_dir) only the working directory and the fonts' folder.
// Paths are absolute and clean; none is listed twice.
QStringList resource_folders(Platform platform, const QString& working_dir, const QString& executable_dir);

// Folders searched for a program shipped with the client (the embedded RAR
// extractor): beside the program only, in the order of resource_folders. The
// working directory is never searched: a file placed there must not be run.
QStringList program_folders(const QString& executable_dir);

struct ResourceLookup {
    QString path;        // absolute, links resolved as far as the path exists
    bool found = false;  // false: no folder has it
};

// Where a resource file is found. On macOS the application bundle's answer
// for the name and type (bundle_lookup, empty when the bundle has no such
// resource) wins. Otherwise the real path of relative_path in the first of
// `folders` that has it; when none has it, the real path taken from the first
// folder (the working directory), not found.
ResourceLookup resource_path_rule(Platform platform, const QStringList& folders, const QString& relative_path,
                                  const QString& bundle_lookup = QString());

// The program's log file: on Linux in $XDG_STATE_HOME (state_home, used when
// it is an absolute path) or else <home>/.local/state; on macOS in
// <home>/Library/Logs; on Windows in %LOCALAPPDATA% (local_app_data, when
// absolute) or else <home>/AppData/Local; each joined with
// "halvorn_razarudo/downloader.log".
QString log_file_location(Platform platform, const QString& home, const QString& state_home,
                          const QString& local_app_data);

// Where the running program waits for its user's later starts: the local
// server (a socket path, or on Windows a pipe name, which every user of the
// machine sees, so it carries the user's name) and the lock file that only
// one copy of the program holds. On Linux both live in the user's private
// runtime folder (runtime_dir), elsewhere in the user's temporary folder.
struct InstancePlaces {
    QString server;
    QString lock_file;
};
InstancePlaces instance_places(Platform platform, const QString& runtime_dir, const QString& temp_dir,
                               const QString& user);

// The main window's preferred size and the smallest size it may be given.
inline const QSize kWindowPreferredSize(1720, 900);
inline const QSize kWindowMinimumSize(1024, 640);

// Where the main window goes on a screen whose available area is `available`:
// the preferred size when it fits, else the largest size that fits (each side
// on its own), with the frame (the window's decorations, `frame_extra` more
// than the client size) centred in the area and never above or left of it.
// The minimum size is kWindowMinimumSize, but never more than fits.
struct WindowPlacement {
    QSize client;   // the size of the window without its frame
    QSize minimum;  // the smallest client size allowed
    QPoint frame_top_left;
};
WindowPlacement place_window(const QRect& available, const QSize& frame_extra);

}  // namespace hrd
