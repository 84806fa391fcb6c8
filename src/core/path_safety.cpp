#include "core/path_safety.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

namespace hrd {

namespace {

bool starts_with_drive(const QString& name)
{
    return name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter() && name.at(0).unicode() < 128;
}

QStringList parts_of(const QString& name)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return name.split(separators);
}

}  // namespace

bool is_safe_path_name(const QString& name)
{
    if (name.isEmpty() || name.contains(QChar(0)) || name.contains(QLatin1Char(':')))
        return false;
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
        return false;
    bool names_something = false;
    for (const QString& part : parts_of(name)) {
        if (part == QLatin1String(".."))
            return false;
        if (!part.isEmpty() && part != QLatin1String("."))
            names_something = true;
    }
    // "." or "./" would stand for the parent folder itself.
    return names_something;
}

QString clean_entry_path(const QString& stored_name)
{
    QString name = stored_name;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool is_folder = name.endsWith(QLatin1Char('/'));
    QStringList kept;
    // The system reads a name only up to a zero character: "..<zero>x" would
    // be "..". Such a character becomes "_" before the parts are judged.
    name.replace(QChar(0), QLatin1Char('_'));
    for (QString part : name.split(QLatin1Char('/'))) {
        // Before the first kept part, drive letters mark an absolute path
        // ("C:/x", "/C:/x", "./C:/x", "C:C:/x", "C:x"): drop them.
        while (kept.isEmpty() && starts_with_drive(part))
            part.remove(0, 2);
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            continue;
        // Anywhere else a ":" would still name a drive, a resource (":x") or a
        // data stream: keep the name, without it.
        part.replace(QLatin1Char(':'), QLatin1Char('_'));
        kept << part;
    }
    if (kept.isEmpty())
        return {};
    QString result = kept.join(QLatin1Char('/'));
    if (is_folder)
        result += QLatin1Char('/');
    return result;
}

QString folder_name_problem(const QString& title, Platform platform)
{
    static const QString prefix = QStringLiteral("Cannot be installed here: ");
    if (title.trimmed().isEmpty() || title == QLatin1String(".") || title == QLatin1String(".."))
        return prefix + QStringLiteral("the title is not a folder name.");
    const bool windows = platform == Platform::Windows;
    const QString forbidden = windows ? QStringLiteral("/<>:\"\\|?*") : QStringLiteral("/");
    for (const QChar c : title) {
        if (c.unicode() < 0x20)
            return prefix + QStringLiteral("a folder name cannot hold a control character.");
        if (forbidden.contains(c))
            return prefix + QStringLiteral("a folder name cannot hold \"%1\".").arg(c);
    }
    // A path that starts with ":" names a resource built into the program,
    // not a folder on the disk, wherever the folder is joined.
    if (title.startsWith(QLatin1Char(':')))
        return prefix + QStringLiteral("a folder name cannot start with \":\".");
    if (!windows)
        return {};
    if (title.endsWith(QLatin1Char('.')) || title.endsWith(QLatin1Char(' ')))
        return prefix + QStringLiteral("a folder name cannot end with a dot or a space.");
    static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QString stem = title.trimmed();
    if (device.match(stem).hasMatch())
        return prefix + QStringLiteral("\"%1\" is a name the system keeps for a device.").arg(stem.section('.', 0, 0));
    return {};
}

QString path_under(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || !is_safe_path_name(name))
        return {};
    const QString base = QDir::cleanPath(folder);
    const QString joined = QDir::cleanPath(QDir(base).filePath(name));
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!joined.startsWith(prefix) || joined.size() == prefix.size())
        return {};
    return QDir(folder).filePath(name);
}

}  // namespace hrd
