#pragma once

// Following an external extractor through its output lines: the size table
// (every entry's key and unpacked size), matching each line against it, and
// what a line naming no entry costs (logged; the first one in a task also
// pauses the task once).

#include "core/platform.h"
#include "core/rar_listing.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace hrd {

class ExtractorOutput {
public:
    // destination: the product folder as handed to extractor_commands.
    ExtractorOutput(Platform platform, const QString& destination, const std::vector<RarEntry>& entries);

    struct Step {
        enum Kind {
            Nothing,  // an empty line, a line naming no file, or a file already counted
            Counted,  // a file of the table, counted now
            Unknown   // a file missing from the table ("Not in" was logged)
        } kind = Nothing;
        QString file;        // the file the line names
        QString key;         // its size-table key
        int64_t bytes = 0;   // bytes counted by this line
        double percent = 0;  // the task's percent after it, two decimals
        bool pause = false;  // the first unknown file of the task: pause before the next line
    };

    // One raw output line: trims it, logs "Line ----" with it, and for a
    // named file logs "<percent>% - Extracting <file>" or "Not in <key>" with
    // the first five keys of the table.
    Step take_line(const QString& raw_line);

    int64_t total() const { return total_; }
    int64_t counted() const { return counted_; }
    QStringList first_keys() const { return first_keys_; }
    const std::map<QString, int64_t>& table() const { return sizes_; }

private:
    Platform platform_;
    QString destination_;
    std::map<QString, int64_t> sizes_;
    std::set<QString> done_;
    QStringList first_keys_;
    int64_t total_ = 0;
    int64_t counted_ = 0;
    bool paused_once_ = false;
};

}  // namespace hrd
