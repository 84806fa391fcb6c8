#pragma once

// The service's sign-in answer: the customer's display name and products.

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>

namespace hrd {

struct FileEntry {
    QString filename;
    QString link;
    QString key;
    QString download_count = QStringLiteral("0");  // decimal text
    QString product_version_id;
};

struct ProductInfo {
    QString product_title;
    QString product_image;
    QJsonValue id;
    QString product_url;
    QStringList versions;      // keys of the "versions" object, in answer order
    QVector<FileEntry> files;  // version_main, then version_update
};

struct Catalogue {
    std::optional<QString> user_name;  // absent when the answer has none
    QVector<ProductInfo> products;
};

// Reads a successful sign-in answer. Nothing when it is not a JSON object or
// has no "products" field; `why` then says what was wrong. Products whose title
// and file entries whose name could build a path outside their folder are left
// out, each with a log line.
std::optional<Catalogue> parse_catalogue(const QByteArray& body, QString* why = nullptr);

// The name the menu greets: the first whitespace-separated word of the display
// name, or the typed user name when the display name is absent or blank.
QString greeting_name(const std::optional<QString>& display_name, const QString& typed_user);

struct VersionChange {
    bool to_be_updated = false;  // stored list not empty and different from the current one
    QStringList to_add;          // current versions not among the stored ones
};

VersionChange compare_versions(const QStringList& current, const QStringList& previous);

// download_count raised by one, kept as decimal text: a text that is not a
// whole number of at least 0 counts as 0; the largest count stays as it is.
QString incremented_count(const QString& count);

}  // namespace hrd
