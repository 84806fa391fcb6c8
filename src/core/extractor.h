#pragma once

// The external RAR extractors: their command lines and the output lines that
// tell which file is being extracted.

#include "core/platform.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace hrd {

struct ExtractorCommand {
    QString program;
    QStringList args;
    QString log_line;  // logged when this command is the one that started ("Used installed unar.")
};

// The destination folder as the extractor is given it: on Windows with native
// separators and a trailing "\" (unrar takes a last argument as the folder to
// extract to only when it ends in a separator); elsewhere unchanged.
QString extractor_destination(Platform platform, const QString& destination);

// The commands to try in order: Windows "unrar" then "unrar.exe"
// ("x" "-p-" "-y" "-" <archive> <destination\>, "-" ending the switches);
// elsewhere "unar" from the search path, then the copy among the resources
// ("-o" <destination> "-f" "-D" <archive>).
std::vector<ExtractorCommand> extractor_commands(Platform platform, const QString& archive, const QString& destination,
                                                 const QString& embedded_unar);

// The file an output line names, or nothing. The line is already trimmed.
// Fields are split at every double space, empty fields kept. Windows: the second
// field when there are more than two fields and the line contains "Extracting";
// elsewhere: the first field when there is more than one field.
std::optional<QString> extractor_line_file(Platform platform, const QString& line);

// The size-table key of an archive entry: the destination as the extractor
// is given it, joined with the entry's stored name, every "\" replaced by "/"
// (a folder keeps its trailing "/").
QString extractor_entry_key(Platform platform, const QString& destination, const QString& stored_name);

// The size-table key for a file an output line names: on Windows unrar prints
// the whole path (destination included), so only "\" becomes "/"; elsewhere
// unar prints the path inside the archive and the destination is joined in front.
QString extractor_file_key(Platform platform, const QString& file, const QString& destination);

}  // namespace hrd
