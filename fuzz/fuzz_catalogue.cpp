// The sign-in answer: any bytes give a catalogue or a reason, every product
// file name that is kept joins below its folder, every title that can name a
// folder names one right below the content folder, and the rules
// that work on the catalogue (greeting, versions, counts, extraction rows)
// take whatever the answer holds.

#include "core/catalogue.h"
#include "core/extraction_set.h"
#include "core/path_safety.h"
#include "core/progress.h"
#include "fuzz_support.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using namespace hrd;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QString why;
    const auto catalogue = parse_catalogue(fuzz::bytes_of(data, size), &why);
    if (!catalogue) {
        fuzz::require(!why.isEmpty(), "a refused answer says why");
        return 0;
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QString content = QStringLiteral("/home/user/Contents");
    const QString archives = content + QStringLiteral("/Archives");
    greeting_name(catalogue->user_name, QStringLiteral("typed"));
    QStringList previous;
    for (const ProductInfo& p : catalogue->products) {
        // A title that names a folder on a system names one right below the content folder.
        for (const Platform platform : {Platform::Linux, Platform::MacOS, Platform::Windows})
            if (folder_name_problem(p.product_title, platform).isEmpty())
                fuzz::require(QFileInfo(QDir(content).filePath(p.product_title)).dir().path() == content,
                              "an installable title names a folder of the content folder", p.product_title);
        const VersionChange change = compare_versions(p.versions, previous);
        fuzz::require(change.to_add.size() <= p.versions.size(), "no more versions to add than there are");
        previous = p.versions;
        QStringList names;
        for (const FileEntry& f : p.files) {
            fuzz::require(!path_under(archives, f.filename).isEmpty(), "a kept file name joins the archives folder",
                          f.filename);
            const QString next = incremented_count(f.download_count);
            fuzz::require(digits.match(next).hasMatch() && next != QLatin1String("0"),
                          "a raised count is a whole number", f.download_count + QStringLiteral(" -> ") + next);
            is_extracted(f.filename);
            download_key(f.filename);
            names << f.filename;
        }
        fuzz::require(update_extraction_files(names).size() <= names.size(), "no more rows than files");
    }
    return 0;
}
