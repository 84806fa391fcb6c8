/*
 * Turns a platform and a few given values into font sizes, folders, file locations, opening
 * programs, messages and window geometry. Nothing is kept between calls, and there is no required
 * order: results depend on the arguments and, for paths, on the disk and the process's current
 * directory. A resource lookup runs in two steps: resource_folders lists candidates without
 * testing that they exist, then resource_path_rule tries them in turn through real_path.
 * program_folders narrows that same list, so a change to the order or the entries of
 * resource_folders reaches both searches.
 */
#include "core/app_rules.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

namespace hrd {

double font_scale_factor(Platform platform)
{
    return platform == Platform::Windows ? 1.0 : 1.6;
}

int scaled_point_size(int base_size, Platform platform)
{
    // The small epsilon keeps products such as 10 * 1.6 from truncating to one
    // point less through binary rounding.
    return static_cast<int>(std::floor(base_size * font_scale_factor(platform) + 1e-9));
}

QString default_contents_directory(Platform platform, const QString& home)
{
    if (platform == Platform::Windows)
        return QStringLiteral("./Contents/");
    return QDir::cleanPath(home + QStringLiteral("/Halvorn Razarudo Downloader Data/Contents"));
}

QStringList sort_box_items(Platform platform)
{
    if (platform == Platform::Windows)
        return {QStringLiteral("Recent"), QStringLiteral("Name \u2BC5"), QStringLiteral("Name \u2BC6")};
    return {QStringLiteral("Recent"), QStringLiteral("Name \u2197"), QStringLiteral("Name \u2198")};
}

FolderOpener folder_opener(Platform platform, const QString& path)
{
    FolderOpener opener;
    switch (platform) {
    case Platform::Windows:
        opener.shell_default_action = true;
        opener.arguments = QStringList{path};
        break;
    case Platform::MacOS:
        opener.program = QStringLiteral("open");
        opener.arguments = QStringList{path};
        break;
    case Platform::Linux:
        opener.program = QStringLiteral("xdg-open");
        opener.arguments = QStringList{path};
        break;
    }
    return opener;
}

QString opener_failure(Platform platform, const QString& program, bool started, int exit_status, bool crashed)
{
    // folder_opener leaves the program empty on Windows, so there is no name or exit status to
    // report. The tests after this go from start to crash to status, because an exit status means
    // something only for a program that started and ended by itself.
    if (program.isEmpty())
        return QStringLiteral("The desktop could not open it.");
    if (!started) {
        QString text = QStringLiteral("The program %1 was not found or could not be started.").arg(program);
        if (platform == Platform::Linux && program == QLatin1String("xdg-open"))
            text += QStringLiteral(" It comes with the package xdg-utils.");
        return text;
    }
    if (crashed)
        return QStringLiteral("The program %1 stopped unexpectedly.").arg(program);
    if (platform == Platform::Linux && program == QLatin1String("xdg-open")) {
        switch (exit_status) {
        case 2:
            return QStringLiteral("It does not exist.");
        case 3:
            return QStringLiteral("No program to open it was found.");
        case 4:
            return QStringLiteral("The program that opens it failed.");
        default:
            break;
        }
    }
    return QStringLiteral("The program %1 ended with status %2.").arg(program).arg(exit_status);
}

ResourceName split_resource_name(const QString& relative_path)
{
    // Without any separator both searches give -1, so the last part starts at index 0. Backslashes
    // count on every platform.
    const int slash =
        std::max(relative_path.lastIndexOf(QLatin1Char('/')), relative_path.lastIndexOf(QLatin1Char('\\')));
    int dot = relative_path.lastIndexOf(QLatin1Char('.'));
    // The dot must lie in the last part and not only lead it (".profile").
    int first_non_dot = slash + 1;
    while (first_non_dot < relative_path.size() && relative_path.at(first_non_dot) == QLatin1Char('.'))
        ++first_non_dot;
    // "dir.d/name" has its dot at 3, before the slash at 5, so it has no extension. "..profile"
    // has its last dot at 1, but the first other character at 2, so it has none either.
    // ".profile.bak" splits into ".profile" and ".bak".
    if (dot <= slash || dot < first_non_dot)
        return {relative_path, QString()};
    return {relative_path.left(dot), relative_path.mid(dot)};
}

QString real_path(const QString& working_dir, const QString& path)
{
    // An absolute path ignores working_dir. The ".." parts go by text before links are resolved,
    // so "link/../x" becomes "x" beside the link, not beside the link's target.
    QString absolute = QDir::cleanPath(QDir(working_dir).absoluteFilePath(path));
    // Resolve links in the longest part that exists, keep the rest as written.
    QString existing = absolute;
    QString rest;
    // If /a/link points to /b and /a/link/new/f.txt is missing, rest grows to "f.txt", then
    // "new/f.txt", and the loop stops at /a/link. The result is /b/new/f.txt.
    while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash < 0) {
            existing.clear();
            break;
        }
        const QString part = existing.mid(slash + 1);
        rest = rest.isEmpty() ? part : part + QLatin1Char('/') + rest;
        // For "/x" the slash is at 0 and left(0) would be empty, losing the root, so the root is
        // kept explicitly.
        existing = slash == 0 ? QStringLiteral("/") : existing.left(slash);
    }
    if (existing.isEmpty())
        return absolute;
    QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty())
        return absolute;
    if (rest.isEmpty())
        return canonical;
    // Cleaning removes the doubled slash that arises when the existing part is the root itself.
    return QDir::cleanPath(canonical + QLatin1Char('/') + rest);
}

QStringList resource_folders(Platform platform, const QString& working_dir, const QString& executable_dir)
{
    QStringList folders;
    // The first mention of a folder keeps its place, which preserves the search order. Folders are
    // compared as text, so two links to one folder both stay.
    const auto add = [&folders](const QString& folder) {
        const QString clean = QDir::cleanPath(folder);
        if (!clean.isEmpty() && !folders.contains(clean))
            folders << clean;
    };
    add(QDir(working_dir).absolutePath());
    if (!executable_dir.isEmpty()) {
        const QDir program(QDir(working_dir).absoluteFilePath(executable_dir));
        add(program.absolutePath());
        add(program.absoluteFilePath(QString::fromLatin1(BUILD_RESOURCES_FROM_PROGRAM)));
        add(program.absoluteFilePath(QString::fromLatin1(INSTALLED_RESOURCES_FROM_PROGRAM)));
    }
    if (platform == Platform::Linux)
        add(QString::fromLatin1(SYSTEM_ROBOTO_FOLDER));
    return folders;
}

QStringList program_folders(const QString& executable_dir)
{
    // A relative folder would be resolved against the current directory, which must not decide
    // where programs come from, so the list stays empty.
    if (executable_dir.isEmpty() || QDir::isRelativePath(executable_dir))
        return {};
    // Linux here only leaves out the fonts' folder, which holds no programs.
    QStringList folders = resource_folders(Platform::Linux, executable_dir, executable_dir);
    folders.removeAll(QString::fromLatin1(SYSTEM_ROBOTO_FOLDER));
    return folders;
}

ResourceLookup resource_path_rule(Platform platform, const QStringList& folders, const QString& relative_path,
                                  const QString& bundle_lookup)
{
    // The bundle's answer is returned as given, without a check on the disk here.
    if (platform == Platform::MacOS && !bundle_lookup.isEmpty())
        return {bundle_lookup, true};
    for (const QString& folder : folders) {
        const QString path = real_path(folder, relative_path);
        if (QFileInfo::exists(path))
            return {path, true};
    }
    // value() also covers an empty folder list, where the process's current directory stands in
    // for the first folder.
    return {real_path(folders.value(0, QDir::currentPath()), relative_path), false};
}

namespace {

// Absolute by the rules of that system, whatever system runs this.
bool is_absolute_on(Platform platform, const QString& path)
{
    if (platform != Platform::Windows)
        return path.startsWith(QLatin1Char('/'));
    // "C:\x" and "C:/x" pass, while "C:x" depends on the drive's current directory and does not.
    // The length test comes first because at() needs a valid index.
    const bool drive = path.size() >= 3 && path.at(0).isLetter() && path.at(1) == QLatin1Char(':')
                       && (path.at(2) == QLatin1Char('\\') || path.at(2) == QLatin1Char('/'));
    return drive || path.startsWith(QStringLiteral("\\\\")) || path.startsWith(QStringLiteral("//"));
}

}  // namespace

QString log_file_location(Platform platform, const QString& home, const QString& state_home,
                          const QString& local_app_data)
{
    QString base;
    switch (platform) {
    case Platform::Linux:
        base = is_absolute_on(platform, state_home) ? state_home : home + QStringLiteral("/.local/state");
        break;
    case Platform::MacOS:
        base = home + QStringLiteral("/Library/Logs");
        break;
    case Platform::Windows:
        // Backslashes are turned here because cleanPath treats them as separators only on a
        // Windows host. The copy is needed since replace() edits in place.
        base = is_absolute_on(platform, local_app_data)
                   ? QString(local_app_data).replace(QLatin1Char('\\'), QLatin1Char('/'))
                   : home + QStringLiteral("/AppData/Local");
        break;
    }
    return QDir::cleanPath(base + QStringLiteral("/halvorn_razarudo/downloader.log"));
}

InstancePlaces instance_places(Platform platform, const QString& runtime_dir, const QString& temp_dir,
                               const QString& user)
{
    const QString name = QStringLiteral("halvorn-razarudo-downloader");
    const QString folder = QDir::cleanPath(platform == Platform::Linux ? runtime_dir : temp_dir);
    InstancePlaces places;
    places.lock_file = folder + QLatin1Char('/') + name + QStringLiteral(".lock");
    if (platform == Platform::Windows) {
        // Pipe names allow anything but a backslash.
        places.server = name + QLatin1Char('-') + QString(user).replace(QLatin1Char('\\'), QLatin1Char('_'));
    } else {
        places.server = folder + QLatin1Char('/') + name + QStringLiteral(".socket");
    }
    return places;
}

WindowPlacement place_window(const QRect& available, const QSize& frame_extra)
{
    // At least one pixel remains even when the decorations are larger than the area, so no size
    // becomes zero or negative.
    const QSize room(std::max(1, available.width() - frame_extra.width()),
                     std::max(1, available.height() - frame_extra.height()));
    WindowPlacement placement;
    placement.client = kWindowPreferredSize.boundedTo(room);
    placement.minimum = kWindowMinimumSize.boundedTo(room);
    const QSize frame = placement.client + frame_extra;
    // An area of 1920x1040 with 16x39 of decorations keeps the client at 1720x900. The frame is
    // then 1736x939, which leaves offsets of 92 and 50. The lower bound of 0 matters when the
    // frame is larger than the area.
    placement.frame_top_left = QPoint(available.x() + std::max(0, (available.width() - frame.width()) / 2),
                                      available.y() + std::max(0, (available.height() - frame.height()) / 2));
    return placement;
}

}  // namespace hrd
