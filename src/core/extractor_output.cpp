/*
 * Measures the progress of an external extractor by matching the files it names against the
 * archive's entries. The constructor builds the size table and the total, then take_line is fed
 * the output line by line and adds a file's whole size when that file is first named. Lines depend
 * on earlier ones through the counted files and the single pause, so one object serves one task.
 */
#include "core/extractor_output.h"

#include "core/extractor.h"
#include "core/log.h"
#include "core/progress.h"

#include <limits>

namespace hrd {

ExtractorOutput::ExtractorOutput(Platform platform, const QString& destination, const std::vector<RarEntry>& entries)
    : platform_(platform), destination_(destination)
{
    for (const RarEntry& e : entries) {
        const QString key = extractor_entry_key(platform_, destination_, e.name);
        // Of entries with the same key the first size stands, and the total takes it once, just as
        // take_line counts a key once.
        if (!sizes_.emplace(key, e.size).second)
            continue;
        total_ = e.size > std::numeric_limits<int64_t>::max() - total_ ? std::numeric_limits<int64_t>::max()
                                                                       : total_ + e.size;
        if (first_keys_.size() < 5)
            first_keys_ << key;
    }
}

ExtractorOutput::Step ExtractorOutput::take_line(const QString& raw_line)
{
    Step step;
    const QString line = raw_line.trimmed();
    if (line.isEmpty())
        return step;
    log(QStringLiteral("Line ----"), line);
    const auto file = extractor_line_file(platform_, line);
    // With an empty table no file could be found, so lines are passed over instead of being
    // reported as unknown.
    if (!file || sizes_.empty())
        return step;
    step.file = *file;
    step.key = extractor_file_key(platform_, *file, destination_);
    const auto it = sizes_.find(step.key);
    if (it == sizes_.end()) {
        step.kind = Step::Unknown;
        log(QStringLiteral("Not in"), step.key);
        log(first_keys_);
        step.pause = !paused_once_;
        paused_once_ = true;
        return step;
    }
    // A file named again adds no bytes; the step stays Nothing, though its file and key are filled
    // in.
    if (!done_.insert(step.key).second)
        return step;
    step.kind = Step::Counted;
    step.bytes = it->second;
    // Like the total, the count saturates (each size is bounded, their sum is not).
    counted_ = it->second > std::numeric_limits<int64_t>::max() - counted_ ? std::numeric_limits<int64_t>::max()
                                                                           : counted_ + it->second;
    // With sizes 300 and 100, naming the first file gives 75.0. A table of empty files has a total
    // of 0, and 100.0 avoids the division.
    step.percent =
        total_ > 0 ? round_two_decimals(static_cast<double>(counted_) * 100.0 / static_cast<double>(total_)) : 100.0;
    const ProgressEvent shown{QStringLiteral("e"), step.percent, true, QString()};
    log(QStringLiteral("%1% - Extracting %2").arg(percent_text(shown), *file));
    return step;
}

}  // namespace hrd
