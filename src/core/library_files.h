#pragma once

// What looking after an installed product needs to know of its archives and
// what the card says about it: which archives the install unpacked, which
// files a RAR set is made of, and the card's lines and questions for a check, a repair and an uninstall.
// Pure functions.

#include "core/manifest.h"
#include "core/verify.h"

#include <QLocale>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>

namespace hrd {

struct ProductArchives {
    QStringList unpacked;                    // ZIP archives and first volumes of RAR sets, in the catalogue's order
    std::map<QString, QStringList> volumes;  // first volume of a RAR set -> every volume of it, in order
};
ProductArchives product_archives(const QStringList& filenames);

// The card's line after a check against `manifest`: verify_line; for a
// manifest made from the files found on disk, that damage done before it was
// made cannot be seen; for one whose install did not end well, that files it
// had still to write are not known.
QString check_line(const VerifyResult& result, const Manifest& manifest, const QLocale& locale = QLocale());

// The card's line after a repair of `repaired` files: "3 files repaired · All
// 1,204 files are fine", or what is still wrong ("1 file is missing or
// damaged") with the reason the repair gave.
QString repair_line(int repaired, const VerifyResult& after, const QString& why, const QLocale& locale = QLocale());

// The question before an uninstall (uninstall_question); a manifest made from
// the files on disk cannot tell the customer's files from the product's, and
// the question says that everything in the folder goes.
QString uninstall_ask(const QString& product_title, int64_t bytes_freed, Manifest::Source source,
                      const QLocale& locale = QLocale());

// The card's line after an uninstall: empty when every file went, else how
// many could not be removed.
QString uninstall_line(int failed);

}  // namespace hrd
