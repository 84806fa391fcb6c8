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
    fuzz::Sandbox box;
    const QString content = box.root() + QStringLiteral("/Contents");
    const QString archives = content + QStringLiteral("/Archives");
    const QString product = content + QStringLiteral("/Product");
    const QString outside = box.root() + QStringLiteral("/Outside");
    fuzz::require(QDir().mkpath(archives) && QDir().mkpath(outside), "the folders can be made");
    fuzz::write_file(archives + QStringLiteral("/set.zip"), reinterpret_cast<const char*>(data), size);
    const bool planted = size % 2 == 1;
    if (planted) {
        fuzz::require(QDir().mkpath(product), "the product folder can be made");
        fuzz::write_file(outside + QStringLiteral("/kept.txt"), "kept", 4);
        fuzz::require(QFile::link(outside, product + QStringLiteral("/Samples"))
                          && QFile::link(outside + QStringLiteral("/kept.txt"), product + QStringLiteral("/kept.txt")),
                      "the links can be made");
    }
    const QStringList outside_before = fuzz::tree(outside);

    auto flags = std::make_shared<StopFlags>();
    int64_t unpacked = 0;
    RunConfig config;
    config.product_title = QStringLiteral("Product");
    config.links = {RunLink{QStringLiteral("set.zip"), QStringLiteral("http://127.0.0.1:9/set.zip")}};
    config.content_dir = [content] { return content; };
    config.del_archives = [] { return false; };
    config.byte_batch_ms = 0;
    RunSink sink;
    sink.prog_extract = [&](int64_t n) {
        unpacked += n;
        if (unpacked > kUnpackLimit)
            flags->app_exited = true;
    };
    {
        InstallRun run(config, sink, flags);
        run.unrar_task(config.links.first());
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
                             || item == QLatin1String("Contents/Archives/")
                             || item == QLatin1String("Contents/Archives/set.zip") || item == QLatin1String("Outside/")
                             || item.startsWith(QLatin1String("Outside/"));
        fuzz::require(allowed, "nothing appears outside the product folder", item);
    }
    if (!planted && QFileInfo(product).isDir())
        fuzz::require_links_inside(product);
    return 0;
}
