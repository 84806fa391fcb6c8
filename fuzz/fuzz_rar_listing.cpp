// Our own header pass over RAR sets (RAR 4 and RAR 5, one volume or many):
// any bytes give a listing or a reason; a listing that is ok holds sane
// entries (named, sizes within limits) and a stream end within every volume.
// The input is cut into volumes at each RAR signature and the headers'
// checksums are made right, so changed headers reach the parser.

#include "core/rar_listing.h"
#include "fuzz_support.h"

#include <QFileInfo>

using namespace hrd;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Sandbox box;
    const QStringList volumes = fuzz::write_rar_volumes(box.root(), data, size);
    const RarListing listing = list_rar_set(volumes.first());
    const QStringList by_name = rar_volume_files(volumes.first());
    fuzz::require(by_name.size() == volumes.size() || volumes.size() == 1, "the set's volumes are found by name",
                  by_name.join(QLatin1Char(' ')));
    if (!listing.ok) {
        fuzz::require(!listing.error.isEmpty() && listing.problem != RarProblem::None && listing.entries.empty(),
                      "a failed listing says why and lists nothing", listing.error);
        return 0;
    }
    fuzz::require(listing.format == 4 || listing.format == 5, "a listing knows its format");
    fuzz::require(!listing.volumes.isEmpty() && listing.volumes.size() <= volumes.size()
                      && listing.stream_ends.size() == static_cast<size_t>(listing.volumes.size()),
                  "a listing names its volumes and their stream ends");
    for (int i = 0; i < listing.volumes.size(); ++i) {
        fuzz::require(listing.volumes.at(i) == volumes.at(i), "the volumes are taken in order", listing.volumes.at(i));
        const int64_t end = listing.stream_ends[static_cast<size_t>(i)];
        fuzz::require(end >= 0 && end <= QFileInfo(listing.volumes.at(i)).size(), "a stream end lies within its volume",
                      QString::number(end));
    }
    for (const RarEntry& e : listing.entries) {
        fuzz::require(!e.name.isEmpty(), "an entry has a name");
        fuzz::require(e.size >= 0 && e.size <= kMaxRarEntrySize, "an entry's size is within limits", e.name);
        fuzz::require(!e.is_dir || e.name.endsWith(QLatin1Char('/')), "a folder's name ends in '/'", e.name);
    }
    fuzz::require(listing.total_size() >= 0, "the total size is not negative");
    return 0;
}
