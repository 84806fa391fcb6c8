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
    const fuzz::ExtractionSandbox box(size % 2 == 1);
    const QString product = box.product();
    const QStringList volumes = fuzz::write_rar_volumes(box.archives(), data, size);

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

    box.check(volumes);
    return 0;
}
