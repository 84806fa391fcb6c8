// The ZIP repair on a file of any bytes: it cuts the file 22 bytes after the
// last end-of-central-directory signature (not at the very start) and adds
// two zero bytes, or leaves the file exactly as it was; the ZIP reader then
// opens whatever is left or says why not.

#include "core/zip_reader.h"
#include "fuzz_support.h"

#include <QFile>

using namespace hrd;

namespace {

QByteArray read_all(const QString& path)
{
    QFile file(path);
    fuzz::require(file.open(QIODevice::ReadOnly), "the repaired file can be read", path);
    return file.readAll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Sandbox box;
    const QString path = box.root() + QStringLiteral("/set.zip");
    const QByteArray before = fuzz::bytes_of(data, size);
    fuzz::write_file(path, before.constData(), size);

    const bool cut = repair_zip_file(path);
    const QByteArray after = read_all(path);
    const int found = before.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (!cut) {
        fuzz::require(found <= 0, "a file with a signature past its start is repaired");
        fuzz::require(after == before, "a file that is not repaired stays as it was");
    } else {
        fuzz::require(found > 0, "only a signature past the start is cut at");
        const int keep = found + 22;
        QByteArray expected = before.left(keep);
        expected.append(QByteArray(keep + 2 - expected.size(), '\0'));
        fuzz::require(after == expected, "the file is cut 22 bytes after the signature and two zero bytes follow");
    }

    ZipReader zip;
    if (zip.open(path)) {
        fuzz::require(zip.total_uncompressed_size() >= 0, "the total size is not negative");
        for (const ZipEntry& e : zip.entries())
            fuzz::require(e.size >= 0 && e.size <= kMaxZipEntrySize, "an entry's size is within limits");
    } else {
        fuzz::require(!zip.error().isEmpty(), "a refused archive says why");
    }
    return 0;
}
