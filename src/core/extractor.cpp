/*
 * Builds the command lines of the external RAR extractor for each platform and reads file names
 * back out of its output lines. A key made from an archive entry and a key made from a printed
 * line must come out as the same string, so both end up with forward slashes and the destination
 * in front. The functions keep no state and start no process.
 */
#include "core/extractor.h"

namespace hrd {

namespace {

QString native_path(Platform platform, const QString& path)
{
    if (platform != Platform::Windows)
        return path;
    QString native = path;
    native.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return native;
}

QString with_forward_slashes(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return text;
}

}  // namespace

QString extractor_destination(Platform platform, const QString& destination)
{
    if (platform != Platform::Windows)
        return destination;
    QString folder = native_path(platform, destination);
    // A drive root such as "C:/" already ends in a separator, which must not be doubled.
    if (!folder.endsWith(QLatin1Char('\\')))
        folder += QLatin1Char('\\');
    return folder;
}

std::vector<ExtractorCommand> extractor_commands(Platform platform, const QString& archive, const QString& destination,
                                                 const QString& embedded_unar)
{
    if (platform == Platform::Windows) {
        // "-p-" and "-y" keep unrar from stopping to ask for a password or a confirmation.
        const QStringList args{
            QStringLiteral("x"), QStringLiteral("-p-"),          QStringLiteral("-y"),
            QStringLiteral("-"), native_path(platform, archive), extractor_destination(platform, destination)};
        return {{QStringLiteral("unrar"), args, QString()}, {QStringLiteral("unrar.exe"), args, QString()}};
    }
    // "-D": never wrap the files in a folder named after the archive, so that a
    // set with several top-level items lands in the product folder as stored.
    const QStringList args{QStringLiteral("-o"), destination, QStringLiteral("-f"), QStringLiteral("-D"), archive};
    return {{QStringLiteral("unar"), args, QStringLiteral("Used installed unar.")},
            {embedded_unar, args, QStringLiteral("Used embedded unar.")}};
}

std::optional<QString> extractor_line_file(Platform platform, const QString& line)
{
    // On Windows "Extracting  C:\p\a.txt  OK" gives three fields and the file is field 1.
    // Elsewhere the name comes first, as in "d/a.txt  (5 B)... OK.", and a line without a double
    // space names no file.
    const QStringList fields = line.split(QStringLiteral("  "), Qt::KeepEmptyParts);
    if (platform == Platform::Windows) {
        if (fields.size() > 2 && line.contains(QLatin1String("Extracting")))
            return fields.at(1);
        return std::nullopt;
    }
    if (fields.size() > 1)
        return fields.at(0);
    return std::nullopt;
}

QString extractor_entry_key(Platform platform, const QString& destination, const QString& stored_name)
{
    QString name = with_forward_slashes(stored_name);
    QString folder = with_forward_slashes(extractor_destination(platform, destination));
    // Adding a "/" to an empty destination would turn a relative name into an absolute path. On
    // Windows the folder is never empty here, since extractor_destination adds a separator.
    if (folder.isEmpty())
        return name;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    // On Windows, destination "C:/p" and entry "d\a.txt" give "C:/p/d/a.txt".
    return folder + name;
}

QString extractor_file_key(Platform platform, const QString& file, const QString& destination)
{
    if (platform == Platform::Windows)
        return with_forward_slashes(file);
    return extractor_entry_key(platform, destination, file);
}

}  // namespace hrd
