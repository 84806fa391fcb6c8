/*
 * Turns HTTP answer headers and a small JSON file into the facts a resumed download rests on.
 * record_from_head() keeps only validators fit for a range request, write_partial_record() and
 * read_partial_record() carry them from one run to the next, and probed_size() builds on
 * parse_content_range(). Input that does not parse yields an empty field, -1 or no value, never a
 * partly filled range. No state is kept between calls.
 */
#include "core/partial_download.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSaveFile>
#include <cerrno>

namespace hrd {

namespace {

// The largest record read back; anything longer is not one of ours.
constexpr qint64 kRecordMaxBytes = qint64{16} * 1024;

// A missing header and an empty one look the same to the callers: both give an empty string.
std::string header_of(const http::Response& head, const char* name)
{
    const auto it = head.headers.find(name);
    return it == head.headers.end() ? std::string() : QString::fromStdString(it->second).trimmed().toStdString();
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); invalid otherwise.
QDateTime http_date(const std::string& text)
{
    QDateTime when = QLocale::c().toDateTime(QString::fromStdString(text).trimmed(),
                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    // The quoted 'GMT' is matched as plain text, so the parsed time carries no zone. This relabels
    // the same clock reading as UTC without shifting it.
    when.setTimeSpec(Qt::UTC);
    return when;
}

// toLongLong() alone would accept a sign or leading blanks, as in "+5"; requiring a digit first
// refuses them. A number too large for 64 bits clears ok and gives nothing.
std::optional<int64_t> whole_number(const QString& text)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < 0 || text.isEmpty() || !text.at(0).isDigit())
        return std::nullopt;
    return static_cast<int64_t>(value);
}

}  // namespace

QString partial_record_path(const QString& archive_path)
{
    return archive_path + QStringLiteral(".resume");
}

std::optional<PartialRecord> read_partial_record(const QString& archive_path)
{
    QFile file(partial_record_path(archive_path));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kRecordMaxBytes)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    PartialRecord record;
    // JSON numbers are read as doubles, exact for whole numbers up to 2^53. A missing or
    // non-numeric size becomes -1, the value for a size not announced.
    const double size = o.value(QStringLiteral("size")).toDouble(-1);
    record.size = size >= 0 ? static_cast<int64_t>(size) : -1;
    record.etag = o.value(QStringLiteral("etag")).toString().toStdString();
    record.last_modified = o.value(QStringLiteral("last_modified")).toString().toStdString();
    // An absent key means partial, which matches the writer: it stores the key only when the
    // record is complete.
    record.complete = o.value(QStringLiteral("complete")).toBool(false);
    return record;
}

bool write_partial_record(const QString& archive_path, const PartialRecord& record, QString* error, int* error_code)
{
    QJsonObject o;
    o.insert(QStringLiteral("size"), static_cast<double>(record.size));
    o.insert(QStringLiteral("etag"), QString::fromStdString(record.etag));
    o.insert(QStringLiteral("last_modified"), QString::fromStdString(record.last_modified));
    if (record.complete)
        o.insert(QStringLiteral("complete"), true);
    QSaveFile file(partial_record_path(archive_path));
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // The steps run in order and stop at the first failure. Until commit() succeeds the bytes are
    // in a temporary file, so an earlier record stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        // Qt tells a full disk as a resource error; nothing else of the kind is told.
        if (error_code)
            *error_code = file.error() == QFileDevice::ResourceError ? ENOSPC : EIO;
        return false;
    }
    return true;
}

bool remove_partial_record(const QString& archive_path)
{
    const QString path = partial_record_path(archive_path);
    return !QFile::exists(path) || QFile::remove(path);
}

PartialRecord record_from_head(const http::Response& head, int64_t size)
{
    PartialRecord record;
    record.size = size;
    const std::string etag = header_of(head, "etag");
    // A weak tag such as W/"abc" starts with W and is dropped; the length test refuses a lone
    // quote, which would otherwise be both first and last character.
    if (!etag.empty() && etag.front() == '"' && etag.size() >= 2 && etag.back() == '"')
        record.etag = etag;
    const std::string modified = header_of(head, "last-modified");
    const QDateTime modified_at = http_date(modified);
    const QDateTime sent_at = http_date(header_of(head, "date"));
    // Both dates must parse. Modified at 08:49:37 and sent at 08:50:37 is exactly 60 seconds and
    // is kept; sent at 08:50:36 it is dropped.
    if (modified_at.isValid() && sent_at.isValid() && modified_at.secsTo(sent_at) >= 60)
        record.last_modified = modified;
    return record;
}

// "bytes 100-199/1000" splits at the slash into "100-199" and "1000", then at the dash, giving
// first 100, last 199, total 1000.
std::optional<ContentRange> parse_content_range(const std::string& value)
{
    const QString text = QString::fromStdString(value).trimmed();
    if (!text.startsWith(QLatin1String("bytes "), Qt::CaseInsensitive))
        return std::nullopt;
    const QString field = text.mid(6).trimmed();
    const int slash = field.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return std::nullopt;
    const QString range = field.left(slash).trimmed();
    const QString total = field.mid(slash + 1).trimmed();
    ContentRange out;
    if (total != QLatin1String("*")) {
        const auto n = whole_number(total);
        if (!n)
            return std::nullopt;
        out.total = *n;
    }
    if (range == QLatin1String("*"))
        return out.total >= 0 ? std::optional<ContentRange>(out) : std::nullopt;
    const int dash = range.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return std::nullopt;
    const auto first = whole_number(range.left(dash));
    const auto last = whole_number(range.mid(dash + 1));
    // last is inclusive, so it must stay below the total: "0-999/1000" passes, "0-1000/1000" does
    // not.
    if (!first || !last || *last < *first || (out.total >= 0 && *last >= out.total))
        return std::nullopt;
    out.first = *first;
    out.last = *last;
    return out;
}

std::optional<int64_t> probed_size(const http::Response& head)
{
    // Tested before the general 2xx case because a 206's Content-Length covers only the part sent:
    // 1 for a one-byte probe of a 1000-byte file. Without a usable total there is no fallback to
    // that length.
    if (head.status == 206 || head.status == 416) {
        const auto range = parse_content_range(header_of(head, "content-range"));
        if (!range || range->total < 0)
            return std::nullopt;
        return range->total;
    }
    if (head.status >= 200 && head.status < 300) {
        if (const auto length = head.content_length())
            return static_cast<int64_t>(*length);
    }
    return std::nullopt;
}

}  // namespace hrd
