// Following an external extractor through its output: the input is a size
// table and the lines the extractor printed. The first line picks the
// system ("w" Windows, "m" macOS, else Linux) and gives the destination;
// lines up to an empty one are entries "<size> <stored name>"; the rest are
// output lines. Whatever the lines say, the count never passes the total,
// every percent is within 0 .. 100 and a task pauses at most once.

#include "core/extractor.h"
#include "core/extractor_output.h"
#include "core/rar_listing.h"
#include "fuzz_support.h"

using namespace hrd;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QStringList lines = text.split(QLatin1Char('\n'));
    const QString head = lines.takeFirst();
    const Platform platform = head.startsWith(QLatin1Char('w'))   ? Platform::Windows
                              : head.startsWith(QLatin1Char('m')) ? Platform::MacOS
                                                                  : Platform::Linux;
    const QString destination = head.mid(1);

    std::vector<RarEntry> entries;
    while (!lines.isEmpty()) {
        const QString line = lines.takeFirst();
        if (line.isEmpty())
            break;
        RarEntry e;
        const int space = line.indexOf(QLatin1Char(' '));
        // Sizes as the header pass gives them: 0 .. kMaxRarEntrySize.
        const qlonglong n = line.left(space).toLongLong();
        e.size = n < 0 ? 0 : std::min<qlonglong>(n, kMaxRarEntrySize);
        e.name = space < 0 ? QString() : line.mid(space + 1);
        e.is_dir = e.name.endsWith(QLatin1Char('/'));
        entries.push_back(e);
    }

    for (const ExtractorCommand& command :
         extractor_commands(platform, QStringLiteral("/a/set.part1.rar"), destination, QStringLiteral("/r/unar"))) {
        fuzz::require(!command.args.isEmpty() && !command.program.isEmpty(), "a command has a program and arguments");
        if (platform == Platform::Windows)
            fuzz::require(command.args.last().endsWith(QLatin1Char('\\')), "unrar's destination ends in a separator",
                          command.args.last());
    }

    ExtractorOutput output(platform, destination, entries);
    fuzz::require(output.total() >= 0, "the total is not negative");
    int pauses = 0;
    for (const QString& line : lines) {
        const ExtractorOutput::Step step = output.take_line(line);
        fuzz::require(step.bytes >= 0 && step.percent >= 0 && step.percent <= 100, "a step's figures are in range",
                      QStringLiteral("%1 bytes, %2%").arg(step.bytes).arg(step.percent));
        fuzz::require(output.counted() <= output.total(), "the count stays within the total");
        if (step.kind == ExtractorOutput::Step::Counted)
            fuzz::require(output.table().count(step.key) == 1, "a counted file is in the table", step.key);
        if (step.pause)
            ++pauses;
        extractor_line_file(platform, line);
    }
    fuzz::require(pauses <= 1, "a task pauses at most once");
    return 0;
}
