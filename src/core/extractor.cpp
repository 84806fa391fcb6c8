#include "core/extractor.h"

namespace hrd {

std::vector<ExtractorCommand> extractor_commands(Platform platform, const QString& archive,
                                                 const QString& destination,
                                                 const QString& embedded_unar)
{
    if (platform == Platform::Windows) {
        const QStringList args{QStringLiteral("x"), QStringLiteral("-p-"), QStringLiteral("-y"),
                               archive, destination};
        return {{QStringLiteral("unrar"), args, QString()},
                {QStringLiteral("unrar.exe"), args, QString()}};
    }
    // "-D": never wrap the files in a folder named after the archive, so that a
    // set with several top-level items lands in the product folder as stored.
    const QStringList args{QStringLiteral("-o"), destination, QStringLiteral("-f"), QStringLiteral("-D"), archive};
    return {{QStringLiteral("unar"), args, QStringLiteral("Used installed unar.")},
            {embedded_unar, args, QStringLiteral("Used embedded unar.")}};
}

std::optional<QString> extractor_line_file(Platform platform, const QString& line)
{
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

QString extractor_file_key(Platform platform, const QString& file, const QString& destination)
{
    QString key = file;
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (platform == Platform::Windows)
        return key;
    return extractor_entry_key(destination, key);
}

QString extractor_entry_key(const QString& destination, const QString& stored_name)
{
    QString name = stored_name;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString folder = destination;
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (folder.isEmpty())
        return name;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder + name;
}

}  // namespace hrd
