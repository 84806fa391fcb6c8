/*
 * Turns the JSON body of a sign-in answer into a Catalogue, then offers small text and list
 * helpers for working with its values. The parser checks the outer shape strictly and reports the
 * first mismatch, but reads the fields inside a product leniently: a missing or mistyped one
 * becomes an empty value. File entries are filtered by name on the way in, so later code sees
 * those that passed the path check. The helpers keep no state besides their compiled patterns.
 */
#include "core/catalogue.h"

#include "core/log.h"
#include "core/path_safety.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <limits>

namespace hrd {

namespace {

// Accepts a field sent either as text or as a number, so 42 and "42" both give "42". Anything
// else, including null, a boolean or a missing field, gives an empty string.
QString text_of(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    // Fifteen significant digits print whole numbers of up to 15 digits without an exponent; a
    // longer one such as 1e15 comes out as "1e+15".
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 15);
    return QString();
}

QVector<FileEntry> read_files(const QJsonValue& list, const QString& title)
{
    QVector<FileEntry> files;
    // A value that is not an array converts to an empty one, so a missing list simply yields no
    // files.
    const QJsonArray array = list.toArray();
    for (const QJsonValue& item : array) {
        const QJsonObject o = item.toObject();
        FileEntry f;
        f.filename = text_of(o.value(QStringLiteral("filename")));
        f.link = text_of(o.value(QStringLiteral("link")));
        f.key = text_of(o.value(QStringLiteral("key")));
        const QString count = text_of(o.value(QStringLiteral("download_count")));
        f.download_count = count.isEmpty() ? QStringLiteral("0") : count;
        f.product_version_id = text_of(o.value(QStringLiteral("product_version_id")));
        // Skipping one entry leaves the rest of the product usable.
        if (!is_safe_path_name(f.filename)) {
            log(QStringLiteral("Skipping file"), f.filename, QStringLiteral("of"), title,
                QStringLiteral("- its name would leave the archives folder."));
            continue;
        }
        files.append(f);
    }
    return files;
}

}  // namespace

std::optional<Catalogue> parse_catalogue(const QByteArray& body, QString* why)
{
    auto fail = [why](const QString& reason) -> std::optional<Catalogue> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return fail(QStringLiteral("the answer is not JSON (%1)").arg(error.errorString()));
    if (!doc.isObject())
        return fail(QStringLiteral("the answer is not a JSON object"));
    const QJsonObject root = doc.object();
    if (!root.contains(QStringLiteral("products")))
        return fail(QStringLiteral("the answer has no products"));
    const QJsonValue products = root.value(QStringLiteral("products"));
    // Null passes as a list without products: toArray() below then gives an empty array, and the
    // result is a valid, empty catalogue.
    if (!products.isArray() && !products.isNull())
        return fail(QStringLiteral("products is neither a list nor null"));

    Catalogue catalogue;
    const QJsonValue name = root.value(QStringLiteral("user_name"));
    if (name.isString())
        catalogue.user_name = name.toString();

    for (const QJsonValue item : products.toArray()) {
        const QJsonObject o = item.toObject();
        ProductInfo p;
        // A title that cannot name a folder here is still the customer's
        // product: its card says why it cannot be installed.
        p.product_title = text_of(o.value(QStringLiteral("product_title")));
        p.product_image = text_of(o.value(QStringLiteral("product_image")));
        p.id = o.value(QStringLiteral("id"));
        p.product_url = text_of(o.value(QStringLiteral("product_url")));
        p.versions = o.value(QStringLiteral("versions")).toObject().keys();
        const QJsonObject links = o.value(QStringLiteral("links")).toObject();
        p.files = read_files(links.value(QStringLiteral("version_main")), p.product_title);
        // Appended after the main files, an order that ProductInfo promises.
        if (links.contains(QStringLiteral("version_update")))
            p.files += read_files(links.value(QStringLiteral("version_update")), p.product_title);
        catalogue.products.append(p);
    }
    return catalogue;
}

QString greeting_name(const std::optional<QString>& display_name, const QString& typed_user)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    if (display_name) {
        const QStringList words = display_name->split(space, Qt::SkipEmptyParts);
        if (!words.isEmpty())
            return words.first();
    }
    return typed_user;
}

// Compares as sets, so order and duplicates don't count: current {1, 2, 2} against previous {2, 1}
// is no change.
VersionChange compare_versions(const QStringList& current, const QStringList& previous)
{
    const QSet<QString> now(current.begin(), current.end());
    const QSet<QString> before(previous.begin(), previous.end());
    VersionChange change;
    // An empty stored list never asks for an update, yet to_add still receives every current
    // version. A version that was only removed sets the flag and leaves to_add empty.
    change.to_be_updated = !before.isEmpty() && now != before;
    for (const QString& v : current)
        if (!before.contains(v) && !change.to_add.contains(v))
            change.to_add << v;
    return change;
}

QString incremented_count(const QString& count)
{
    // A count is a whole number of at least 0: anything else counts as 0, and
    // a count too large to hold stays at the largest one.
    static const QRegularExpression digits(QStringLiteral("^\\+?[0-9]+$"));
    const QString text = count.trimmed();
    if (!digits.match(text).hasMatch())
        return QStringLiteral("1");
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    constexpr qlonglong largest = std::numeric_limits<qlonglong>::max();
    // The pattern admits digits only, so a failed conversion here means overflow. Testing for the
    // largest value as well keeps n + 1 from overflowing. "007" gives "8", and "-3" has already
    // given "1" above.
    if (!ok || n >= largest)
        return QString::number(largest);
    return QString::number(n + 1);
}

}  // namespace hrd
