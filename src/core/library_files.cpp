/*
 * Sorts a product's file names into archives to unpack and the volumes behind them, and words the
 * texts shown after a check, a repair or an uninstall. The functions keep no state: the base
 * wording comes from verify_line and uninstall_question, and the notes for a manifest's source, an
 * unfinished install or a repair's reason are added to it.
 */
#include "core/library_files.h"

#include "core/extraction_set.h"
#include "core/library_care.h"

namespace hrd {

ProductArchives product_archives(const QStringList& filenames)
{
    ProductArchives archives;
    for (const QString& name : filenames) {
        if (!is_extracted(name) || archives.unpacked.contains(name))
            continue;
        archives.unpacked << name;
        const QStringList later = later_volumes(name, filenames);
        // A single archive gets no entry in volumes, so a lookup there must allow for a miss.
        // Where there is an entry, its list starts with the first volume itself.
        if (!later.isEmpty())
            archives.volumes[name] = QStringList{name} + later;
    }
    return archives;
}

QString check_line(const VerifyResult& result, const Manifest& manifest, const QLocale& locale)
{
    QString line = verify_line(result, locale);
    // A stopped check gets neither note below. Otherwise both can follow, the one on the source
    // first.
    if (result.stopped)
        return line;
    if (manifest.source == Manifest::Source::Disk)
        line += QStringLiteral(". No list of its files was kept when it was installed: they were taken as found at "
                               "the first check, so damage done before then cannot be seen.");
    if (!manifest.complete)
        line +=
            QStringLiteral(". Its last installation did not finish: files it had still to write cannot be checked.");
    return line;
}

QString repair_line(int repaired, const VerifyResult& after, const QString& why, const QLocale& locale)
{
    const QString count = repaired == 1 ? QStringLiteral("1 file repaired")
                                        : QStringLiteral("%1 files repaired").arg(locale.toString(repaired));
    QString line = count + QStringLiteral(" \u00b7 ") + verify_line(after, locale);
    if (!why.isEmpty())
        line += QStringLiteral(". ") + why;
    return line;
}

QString uninstall_ask(const QString& product_title, int64_t bytes_freed, Manifest::Source source, const QLocale& locale)
{
    QString question = uninstall_question(product_title, bytes_freed, locale);
    if (source != Manifest::Source::Disk)
        return question;
    // The files added later cannot be told apart: the question must not promise to keep them.
    const int cut = question.indexOf(QStringLiteral("; files you added"));
    // The phrase searched for has to match the wording of uninstall_question. Without a match
    // indexOf gives -1, and left(-1) returns the whole question.
    return question.left(cut)
           + QStringLiteral(". No list of its files was kept when it was installed, so every file "
                            "in its folder is removed, also files you added.");
}

QString uninstall_line(int failed)
{
    if (failed == 0)
        return {};
    return failed == 1 ? QStringLiteral("Uninstalled, but 1 file could not be removed (see the log)")
                       : QStringLiteral("Uninstalled, but %1 files could not be removed (see the log)").arg(failed);
}

}  // namespace hrd
