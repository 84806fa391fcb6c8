// A ZIP archive of any bytes through the install run's own extraction task
// (its check with the repair, then the unpacking) into a product folder
// inside a fresh sandbox: nothing may appear outside the product folder
// (beside it, above it, or in a folder an existing link points to), and
// every link the extraction makes must lead into the product folder.
// Inputs of odd length find the product folder already holding links to a
// folder outside (left there by hand): they must not be written through.

#include "core/install_run.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace hrd;

namespace {

// More unpacked bytes than this stop the task (a small input can inflate a lot).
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
    const QString content = box.content();
    const QString archive = box.archives() + QStringLiteral("/set.zip");
    fuzz::write_file(archive, reinterpret_cast<const char*>(data), size);

    auto flags = std::make_shared<StopFlags>();
    int64_t unpacked = 0;
    RunConfig config;
    config.product_title = QStringLiteral("Product");
    config.links = {RunLink{QStringLiteral("set.zip"), QStringLiteral("http://127.0.0.1:9/set.zip")}};
    config.content_dir = [content] { return content; };
    config.del_archives = [] { return false; };
    config.byte_batch_ms = 0;
    RunEventSink sink = [&](const RunEvent& event) {
        const auto* counted = std::get_if<run_events::Bytes>(&event);
        if (!counted || counted->stage != RunStage::Unpack)
            return;
        unpacked += counted->amount;
        if (unpacked > kUnpackLimit)
            flags->app_exited = true;
    };
    {
        InstallRun run(config, sink, flags);
        run.unrar_task(config.links.first());
    }

    box.check({archive});
    return 0;
}
