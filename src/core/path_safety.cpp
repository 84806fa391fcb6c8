#include "core/path_safety.h"

#include <QRegularExpression>
#include <QStringList>

namespace hrd {

namespace {

bool starts_with_drive(const QString& name)
{
    return name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter()
        && name.at(0).unicode() < 128;
}

QStringList parts_of(const QString& name)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return name.split(separators);
}

}  // namespace

bool is_safe_path_name(const QString& name)
{
    if (name.isEmpty() || name.contains(QChar(0)))
        return false;
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) || starts_with_drive(name))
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
    // A drive letter, possibly after leading separators ("/C:/x").
    while (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    if (starts_with_drive(name))
        name.remove(0, 2);
    const bool is_folder = name.endsWith(QLatin1Char('/'));
    QStringList kept;
    for (const QString& part : name.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            continue;
        kept << part;
    }
    if (kept.isEmpty())
        return {};
    QString result = kept.join(QLatin1Char('/'));
    if (is_folder)
        result += QLatin1Char('/');
    return result;
}

}  // namespace hrd
