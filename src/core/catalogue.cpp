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

// Files of a product; those whose name would leave the archives folder are
// left out, with a line for the log in `notes`.
QVector<FileEntry> read_files(const QJsonValue& list, const QString& title, QStringList& notes)
{
    QVector<FileEntry> files;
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
        if (!is_safe_path_name(f.filename)) {
            notes << QStringList{QStringLiteral("Skipping file"), log_text(f.filename), QStringLiteral("of"),
                                 log_text(title), QStringLiteral("- its name would leave the archives folder.")}
                         .join(QLatin1Char(' '));
            continue;
        }
        files.append(f);
    }
    return files;
}

ProductInfo read_product(const QJsonObject& o, QStringList& notes)
{
    ProductInfo p;
    // A title that cannot name a folder here is still the customer's
    // product: its card says why it cannot be installed.
    p.product_title = text_of(o.value(QStringLiteral("product_title")));
    p.product_image = text_of(o.value(QStringLiteral("product_image")));
    p.id = o.value(QStringLiteral("id"));
    if (p.id.isString())  // a value of its own, not one that refers to the document that held it
        p.id = QJsonValue(p.id.toString());
    p.product_url = text_of(o.value(QStringLiteral("product_url")));
    p.versions = o.value(QStringLiteral("versions")).toObject().keys();
    const QJsonObject links = o.value(QStringLiteral("links")).toObject();
    p.files = read_files(links.value(QStringLiteral("version_main")), p.product_title, notes);
    if (links.contains(QStringLiteral("version_update")))
        p.files += read_files(links.value(QStringLiteral("version_update")), p.product_title, notes);
    return p;
}

// Reads the answer's top-level object (its "products" aside).
std::optional<Catalogue> read_root(const QJsonDocument& doc, QString* why)
{
    auto fail = [why](const QString& reason) -> std::optional<Catalogue> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (!doc.isObject())
        return fail(QStringLiteral("the answer is not a JSON object"));
    const QJsonObject root = doc.object();
    if (!root.contains(QStringLiteral("products")))
        return fail(QStringLiteral("the answer has no products"));
    const QJsonValue products = root.value(QStringLiteral("products"));
    if (!products.isArray() && !products.isNull())
        return fail(QStringLiteral("products is neither a list nor null"));
    Catalogue catalogue;
    const QJsonValue name = root.value(QStringLiteral("user_name"));
    if (name.isString())
        catalogue.user_name = name.toString();
    return catalogue;
}

// The answer read as one document.
std::optional<Catalogue> parse_whole(const QByteArray& body, QString* why)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        if (why)
            *why = QStringLiteral("the answer is not JSON (%1)").arg(error.errorString());
        return std::nullopt;
    }
    std::optional<Catalogue> catalogue = read_root(doc, why);
    if (!catalogue)
        return catalogue;
    QStringList notes;
    const QJsonArray products = doc.object().value(QStringLiteral("products")).toArray();
    for (const QJsonValue item : products)
        catalogue->products.append(read_product(item.toObject(), notes));
    log_lines(notes);
    return catalogue;
}

// ---- the answer a product at a time ----
//
// A parsed document takes several times the bytes of its text, in many small
// blocks. Read whole, a large answer leaves tens of megabytes of freed blocks
// beneath the products that are kept, which the heap can never give back.
// So the text is cut at the top-level "products" list: the rest of the answer
// and each product are parsed on their own (each inside the same depth of
// brackets as in the answer), and the memory of one product's document is
// used again for the next. Any text laid out otherwise, and any part that
// does not parse, is read whole instead, which gives the same result and
// tells what is wrong.

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

struct Scanner {
    const char* text;
    int size;
    int pos = 0;

    bool at_end() const { return pos >= size; }
    char peek() const { return pos < size ? text[pos] : '\0'; }
    void skip_space()
    {
        while (pos < size && is_space(text[pos]))
            ++pos;
    }
    // Past a string that starts at pos; false when it does not end.
    // `escaped` tells whether it held a backslash.
    bool skip_string(bool* escaped = nullptr)
    {
        for (++pos; pos < size; ++pos) {
            if (text[pos] == '\\') {
                if (escaped)
                    *escaped = true;
                ++pos;
            } else if (text[pos] == '"') {
                ++pos;
                return true;
            }
        }
        return false;
    }
    // Past the value that starts at pos (brackets matched, strings skipped;
    // the parser checks the rest); false when it does not end.
    bool skip_value()
    {
        int depth = 0;
        while (pos < size) {
            const char c = text[pos];
            if (c == '"') {
                if (!skip_string())
                    return false;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++pos;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    return true;  // the end of a bare value inside its list
                ++pos;
                if (--depth == 0)
                    return true;
            } else if (depth == 0 && (c == ',' || is_space(c))) {
                return true;
            } else {
                ++pos;
            }
        }
        return depth == 0;
    }
};

struct Span {
    int begin = 0;
    int end = 0;
};

// The elements of the list that starts at the scanner's place.
std::optional<QVector<Span>> list_items(Scanner& s)
{
    QVector<Span> items;
    ++s.pos;  // '['
    s.skip_space();
    if (s.peek() == ']') {
        ++s.pos;
        return items;
    }
    for (;;) {
        Span item;
        item.begin = s.pos;
        if (s.at_end() || !s.skip_value() || s.pos == item.begin)
            return std::nullopt;
        item.end = s.pos;
        items.append(item);
        s.skip_space();
        const char c = s.peek();
        ++s.pos;
        if (c == ']')
            return items;
        if (c != ',')
            return std::nullopt;
        s.skip_space();
    }
}

struct Layout {
    Span list;  // the "products" value, brackets included
    QVector<Span> items;
};

// Past one member ("key": value) of the top-level object, noting where the
// "products" list lies; false when the member is laid out otherwise (a key
// with escapes, "products" given twice or not as a list).
bool skip_member(Scanner& s, std::optional<Layout>& layout)
{
    if (s.peek() != '"')
        return false;
    const int key = s.pos;
    bool escaped = false;
    if (!s.skip_string(&escaped) || escaped)
        return false;
    const bool is_products = QByteArray::fromRawData(s.text + key, s.pos - key) == "\"products\"";
    s.skip_space();
    if (s.peek() != ':')
        return false;
    ++s.pos;
    s.skip_space();
    const int value = s.pos;
    if (!is_products)
        return !s.at_end() && s.skip_value() && s.pos != value;
    if (layout || s.peek() != '[')
        return false;
    std::optional<QVector<Span>> items = list_items(s);
    if (!items)
        return false;
    layout = Layout{Span{value, s.pos}, std::move(*items)};
    return true;
}

// Where the top-level "products" list and its elements lie; nothing when the
// text is laid out otherwise (no such list, text after the object).
std::optional<Layout> products_layout(const QByteArray& body)
{
    Scanner s{body.constData(), body.size()};
    s.skip_space();
    if (s.peek() != '{')
        return std::nullopt;
    ++s.pos;
    std::optional<Layout> layout;
    for (;;) {
        s.skip_space();
        if (!skip_member(s, layout))
            return std::nullopt;
        s.skip_space();
        const char c = s.peek();
        ++s.pos;
        if (c == '}')
            break;
        if (c != ',')
            return std::nullopt;
    }
    s.skip_space();
    if (!s.at_end() || !layout)
        return std::nullopt;
    return layout;
}

// One element of the list, parsed at the depth it has in the answer.
std::optional<QJsonObject> parse_item(const QByteArray& body, const Span& item, QByteArray& buffer)
{
    buffer.resize(0);
    buffer.append("[[").append(body.constData() + item.begin, item.end - item.begin).append("]]");
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(buffer, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return doc.array().at(0).toArray().at(0).toObject();
}

std::optional<Catalogue> parse_by_product(const QByteArray& body)
{
    const std::optional<Layout> layout = products_layout(body);
    if (!layout)
        return std::nullopt;
    // The rest of the answer, with an empty list for the products.
    QByteArray rest = body.left(layout->list.begin);
    rest.append("[]").append(body.constData() + layout->list.end, body.size() - layout->list.end);
    QJsonParseError error{};
    std::optional<Catalogue> catalogue = read_root(QJsonDocument::fromJson(rest, &error), nullptr);
    if (error.error != QJsonParseError::NoError || !catalogue)
        return std::nullopt;
    rest.clear();
    QStringList notes;
    QByteArray buffer;
    catalogue->products.reserve(layout->items.size());
    for (const Span& item : layout->items) {
        const std::optional<QJsonObject> o = parse_item(body, item, buffer);
        if (!o)
            return std::nullopt;
        catalogue->products.append(read_product(*o, notes));
    }
    log_lines(notes);
    return catalogue;
}

}  // namespace

std::optional<Catalogue> parse_catalogue(const QByteArray& body, QString* why)
{
    if (std::optional<Catalogue> catalogue = parse_by_product(body))
        return catalogue;
    return parse_whole(body, why);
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
