/*
 * Builds a catalogue in two stages: shared files are written to disk first, then one product
 * description per index is assembled in memory around them. The picture files and the single
 * archive are made once, and products reach them through links or a common source path, so disk
 * use grows little with the product count. Variations of the hostile kind follow from the index by
 * modulo, which makes a run repeatable. A failed write or link ends the run with an empty list,
 * leaving what was already written in place.
 */
#include "demo/large_catalogue.h"

#include "demo/fixtures.h"

#include <QDir>
#include <QFile>

namespace hrd::demo {

namespace {

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A short write counts as a failure too, since the byte count must match.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A name that holds Latin, Greek, Cyrillic and CJK letters and is far longer
// than a card.
QString long_title(int index)
{
    static const QString words[] = {QStringLiteral("Orchestral"),    QStringLiteral("Ἁρμονία"),
                                    QStringLiteral("Симфонический"), QStringLiteral("管弦楽"),
                                    QStringLiteral("Ensemble"),      QStringLiteral("Ñandú")};
    QString title = QStringLiteral("Library %1").arg(index, 5, 10, QLatin1Char('0'));
    // Words are added whole until the title has at least 100 UTF-16 units. The index sets the
    // first word, so title 1 begins with words[1] and title 6 with words[0].
    for (int i = 0; title.size() < 100; ++i)
        title += QLatin1Char(' ') + words[(index + i) % 6];
    return title;
}

}  // namespace

QString large_catalogue_title(int index, bool hostile)
{
    return hostile ? long_title(index) : QStringLiteral("Library %1").arg(index, 5, 10, QLatin1Char('0'));
}

std::vector<ProductSpec> large_catalogue(const QString& folder, const LargeCatalogue& options)
{
    const QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("media")) || !dir.mkpath(QStringLiteral("files")))
        return {};
    // One small archive serves every product's files.
    const QString archive = dir.filePath(QStringLiteral("files/library.zip"));
    if (!write_zip(archive, {{QStringLiteral("Samples/A4.wav"), make_wav_tone(440.0, 0.2)}}))
        return {};
    const int width = options.picture_side > 0 ? options.picture_side : 185;
    const int height = options.picture_side > 0 ? options.picture_side : 160;
    QStringList looks;
    // At least one look is made even for a count of zero or less, because the product loop takes
    // an index modulo the list's size.
    for (int i = 0; i < std::max(1, options.distinct_pictures); ++i) {
        looks << dir.filePath(QStringLiteral("media/look-%1.png").arg(i));
        if (!write_file(looks.last(), make_picture_png(i + 1, width, height)))
            return {};
    }
    const QString not_a_picture = dir.filePath(QStringLiteral("media/look-html.png"));
    if (!write_file(not_a_picture, "<html><body>Moved</body></html>"))
        return {};

    std::vector<ProductSpec> products;
    products.reserve(size_t(options.products));
    for (int i = 1; i <= options.products; ++i) {
        ProductSpec p;
        // Every tenth title of the hostile kind repeats an earlier one.
        const int named = options.hostile && i % 10 == 0 ? i / 2 : i;
        p.title = large_catalogue_title(named, options.hostile);
        p.id = QString::number(10000 + i);
        p.versions = QStringList{QStringLiteral("1")};
        const QString stem = QStringLiteral("library-%1").arg(i, 5, 10, QLatin1Char('0'));
        // A picture address of its own (a link to one of the looks), so that
        // each is asked for and cached on its own.
        QString look = looks[i % looks.size()];
        // The missing picture wins where both rules match: product 29 gives 1 modulo 4 and 2
        // modulo 9, and gets no file.
        if (options.hostile && i % 4 == 1)
            look.clear();  // no picture at this address
        else if (options.hostile && i % 9 == 2)
            look = not_a_picture;
        if (!look.isEmpty()) {
            p.image_path = dir.filePath(QStringLiteral("media/") + stem + QStringLiteral(".png"));
            // QFile::link fails when the name already exists, so a link left by an earlier run in
            // the same folder has to go first.
            QFile::remove(p.image_path);
            if (!QFile::link(look, p.image_path))
                return {};
        } else {
            p.image_path = dir.filePath(QStringLiteral("media/") + stem + QStringLiteral("-missing.png"));
        }
        const int files = options.hostile ? 2 : 1;
        for (int f = 0; f < files; ++f) {
            FileSpec file;
            file.filename = files == 1 ? stem + QStringLiteral(".zip") : stem + QStringLiteral("-%1.zip").arg(f);
            file.source_path = archive;
            file.version_id = QStringLiteral("1");
            p.main_files.push_back(file);
        }
        if (options.hostile)
            for (int v = 2; v <= 5; ++v)
                p.versions << QString::number(v);
        products.push_back(p);
    }
    return products;
}

}  // namespace hrd::demo
