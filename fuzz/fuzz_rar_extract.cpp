// A RAR set of any bytes through the header pass and the in-process reader
// into a product folder inside a fresh sandbox: nothing may appear outside the
// product folder (beside it, above it, or in a folder an existing link points
// to), every link the extraction makes must lead into the product folder, and
// the extractor-output bookkeeping takes the listed entries. Inputs of odd
// length find the product folder already holding links to a folder outside.
// The input is cut into volumes at each RAR signature and the headers'
// checksums are made right.

#include "core/entry_writer.h"
#include "core/extractor_output.h"
#include "core/rar_extract.h"
#include "core/rar_listing.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace hrd;

namespace {

constexpr int64_t kUnpackLimit = 32 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Sandbox box;
    const QString content = box.root() + QStringLiteral("/Contents");
    const QString archives = content + QStringLiteral("/Archives");
    const QString product = content + QStringLiteral("/Product");
    const QString outside = box.root() + QStringLiteral("/Outside");
    fuzz::require(QDir().mkpath(archives) && QDir().mkpath(outside), "the folders can be made");
    const QStringList volumes = fuzz::write_rar_volumes(archives, data, size);
    const bool planted = size % 2 == 1;
    if (planted) {
        fuzz::require(QDir().mkpath(product), "the product folder can be made");
        fuzz::write_file(outside + QStringLiteral("/kept.txt"), "kept", 4);
        fuzz::require(QFile::link(outside, product + QStringLiteral("/Samples"))
                          && QFile::link(outside + QStringLiteral("/kept.txt"), product + QStringLiteral("/kept.txt")),
                      "the links can be made");
    }
    const QStringList outside_before = fuzz::tree(outside);

    const RarListing listing = list_rar_set(volumes.first());
    if (listing.ok) {
        ExtractorOutput output(Platform::Linux, product, listing.entries);
        for (const RarEntry& e : listing.entries) {
            output.take_line(QStringLiteral("  %1  (%2 B)... OK.").arg(e.name).arg(e.size));
            fuzz::require(output.counted() <= output.total(), "the count stays within the total");
        }
        int64_t unpacked = 0;
        RarExtractHooks hooks;
        hooks.should_stop = [&unpacked] { return unpacked > kUnpackLimit; };
        hooks.processed = [&unpacked](int64_t n) { unpacked += n; };
        EntryWriter writer(product);
        const RarExtractResult result = extract_rar_set(listing, writer, hooks);
        fuzz::require(result.status == RarExtractStatus::Ok || !result.message.isEmpty(), "a failure says why");
    }

    fuzz::require(box.beside_root().isEmpty(), "nothing appears beside the sandbox",
                  box.beside_root().join(QLatin1Char('\n')));
    fuzz::require(fuzz::tree(outside) == outside_before, "nothing changes in a folder a link points to",
                  fuzz::tree(outside).join(QLatin1Char('\n')));
    if (planted) {
        QFile kept(outside + QStringLiteral("/kept.txt"));
        fuzz::require(kept.open(QIODevice::ReadOnly) && kept.readAll() == "kept", "a file a link points to is kept");
    }
    for (const QString& item : fuzz::tree(box.root())) {
        const bool allowed = item.startsWith(QLatin1String("Contents/Product/")) || item == QLatin1String("Contents/")
                             || item == QLatin1String("Contents/Archives/") || item == QLatin1String("Outside/")
                             || item.startsWith(QLatin1String("Outside/"))
                             || volumes.contains(box.root() + QLatin1Char('/') + item);
        fuzz::require(allowed, "nothing appears outside the product folder", item);
    }
    if (!planted && QFileInfo(product).isDir())
        fuzz::require_links_inside(product);
    return 0;
}
