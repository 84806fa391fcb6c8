/*
 * Keeps downloaded pictures on disk, one file per URL, holding a JSON header line and then the
 * picture's bytes. An index in memory (entries_, total_bytes_, uses_) tracks sizes and order of
 * use; it is filled from the folder when first needed and guarded by mutex_, which callers of the
 * _locked methods must hold. store() writes an entry, counts it and evicts the least recently used
 * ones once the bound is passed. load() reads the disk without the index and does not count as a
 * use; touch() does that.
 */
#include "core/picture_cache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <vector>

namespace hrd {

namespace {

constexpr char kEntrySuffix[] = ".picture";
// The first line of an entry is its JSON header; nothing sane is longer.
constexpr qint64 kMaxHeaderBytes = qint64{64} * 1024;
// Eviction goes a little below the bound, so that it runs once per many
// stores rather than at each one.
constexpr qint64 kEvictTo = 90;  // percent of the bound

// Does not match the temporary files of QSaveFile, which carry a further suffix after ".picture";
// prune() looks for those separately.
QString entry_pattern()
{
    return QStringLiteral("*") + QLatin1String(kEntrySuffix);
}

}  // namespace

PictureCache::PictureCache(QString dir, qint64 max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}

QString PictureCache::default_dir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath(QStringLiteral("pictures"));
}

// The hash gives a fixed-length name of hexadecimal digits, whatever characters or length the URL
// has.
QString PictureCache::entry_path(const std::string& url) const
{
    const QByteArray key = QCryptographicHash::hash(QByteArray::fromStdString(url), QCryptographicHash::Sha256).toHex();
    return QDir(dir_).filePath(QString::fromLatin1(key) + QLatin1String(kEntrySuffix));
}

void PictureCache::read_folder_locked() const
{
    // The folder is scanned once per object; from then on note_use_locked() and forget_locked()
    // keep the index current.
    if (folder_read_)
        return;
    folder_read_ = true;
    // The oldest modification time first: the order of last use.
    QFileInfoList files = QDir(dir_).entryInfoList({entry_pattern()}, QDir::Files, QDir::Time | QDir::Reversed);
    for (const QFileInfo& info : files)
        note_use_locked(info.fileName(), info.size());
}

void PictureCache::note_use_locked(const QString& file, qint64 bytes) const
{
    Entry& entry = entries_[file.toStdString()];
    // Adds only the difference, so replacing a 300-byte entry by one of 500 raises the total by
    // 200. A new entry counts from 0.
    total_bytes_ += bytes - entry.bytes;
    entry.bytes = bytes;
    entry.last_use = ++uses_;
}

void PictureCache::forget_locked(const QString& file) const
{
    const auto it = entries_.find(file.toStdString());
    if (it == entries_.end())
        return;
    total_bytes_ -= it->second.bytes;
    entries_.erase(it);
}

void PictureCache::evict_locked(const QString& keep) const
{
    if (total_bytes_ <= max_bytes_)
        return;
    // A sorted copy, least recent use first, because forget_locked() erases from entries_ while
    // the loop runs.
    std::vector<std::pair<std::uint64_t, std::string>> by_use;
    by_use.reserve(entries_.size());
    for (const auto& [file, entry] : entries_)
        by_use.emplace_back(entry.last_use, file);
    std::sort(by_use.begin(), by_use.end());
    // Dividing first avoids overflow with a huge bound. With a bound of 1000 the target is 900: a
    // total of 1010 in entries of 100 loses two, ending at 810.
    const qint64 target = max_bytes_ / 100 * kEvictTo;
    const QDir dir(dir_);
    for (const auto& [use, file] : by_use) {
        if (total_bytes_ <= target)
            break;
        const QString name = QString::fromStdString(file);
        // The entry just stored is spared even if the total then stays above the target.
        if (name == keep)
            continue;
        // A reader that has the file open still reads it whole.
        QFile::remove(dir.filePath(name));
        forget_locked(name);
    }
}

std::optional<CachedPicture> PictureCache::load(const std::string& url) const
{
    QFile file(entry_path(url));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray header_line = file.readLine(kMaxHeaderBytes);
    // No newline means the header is cut off or longer than the limit; the entry then counts as
    // absent.
    if (!header_line.endsWith('\n'))
        return std::nullopt;
    const QJsonObject header = QJsonDocument::fromJson(header_line).object();
    // Two URLs with the same key would be a hash collision; the header tells.
    if (header.value(QStringLiteral("url")).toString().toStdString() != url)
        return std::nullopt;
    CachedPicture picture;
    picture.etag = header.value(QStringLiteral("etag")).toString().toStdString();
    picture.last_modified = header.value(QStringLiteral("last_modified")).toString().toStdString();
    picture.bytes = file.readAll();
    // Refuses an entry whose picture is shorter or longer than its header says. A missing size
    // reads as -1, which no length equals.
    if (picture.bytes.size() != header.value(QStringLiteral("size")).toInt(-1))
        return std::nullopt;
    return picture;
}

bool PictureCache::store(const std::string& url, const CachedPicture& picture)
{
    if (!QDir().mkpath(dir_))
        return false;
    const QJsonObject header{{QStringLiteral("url"), QString::fromStdString(url)},
                             {QStringLiteral("etag"), QString::fromStdString(picture.etag)},
                             {QStringLiteral("last_modified"), QString::fromStdString(picture.last_modified)},
                             {QStringLiteral("size"), picture.bytes.size()}};
    const QByteArray head = QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n';
    const qint64 bytes = head.size() + picture.bytes.size();
    const QString path = entry_path(url);
    const QString name = QFileInfo(path).fileName();
    std::lock_guard<std::mutex> lock(mutex_);
    read_folder_locked();
    // A picture that alone exceeds the bound is not kept, and the URL's earlier entry goes too, so
    // load() no longer finds the old picture.
    if (bytes > max_bytes_) {
        QFile::remove(path);
        forget_locked(name);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The results of both writes can go unchecked: QSaveFile remembers a write error and commit()
    // then fails, leaving any earlier entry in place.
    file.write(head);
    file.write(picture.bytes);
    if (!file.commit())
        return false;
    // Counted before evicting, so that the total includes the new entry.
    note_use_locked(name, bytes);
    evict_locked(name);
    return true;
}

void PictureCache::touch(const std::string& url)
{
    const QString path = entry_path(url);
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return;
    // The modification time carries the order of use to the next run, where the folder scan reads
    // it back. It also keeps the entry from ageing out in prune().
    file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
    std::lock_guard<std::mutex> lock(mutex_);
    // The scan must come before the use is noted, or the files it finds would get higher numbers
    // and seem more recent than this one.
    read_folder_locked();
    note_use_locked(QFileInfo(path).fileName(), file.size());
}

void PictureCache::remove(const std::string& url)
{
    const QString path = entry_path(url);
    // Works before the folder was ever scanned: the index then has nothing to forget, and a later
    // scan does not find the file.
    QFile::remove(path);
    std::lock_guard<std::mutex> lock(mutex_);
    forget_locked(QFileInfo(path).fileName());
}

// Returns only the number of entries removed for their age; leftovers and evicted entries are not
// counted.
int PictureCache::prune(std::chrono::hours max_age)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime oldest = now.addSecs(-std::chrono::seconds(max_age).count());
    int removed = 0;
    const QDir dir(dir_);
    std::lock_guard<std::mutex> lock(mutex_);
    read_folder_locked();
    for (const QFileInfo& info : dir.entryInfoList({entry_pattern()}, QDir::Files)) {
        if (info.lastModified().toUTC() < oldest && QFile::remove(info.absoluteFilePath())) {
            forget_locked(info.fileName());
            ++removed;
        }
    }
    // Leftovers of writes that never completed.
    for (const QFileInfo& info : dir.entryInfoList({entry_pattern() + QStringLiteral(".*")}, QDir::Files)) {
        // A temporary file less than an hour old may belong to a write still running, so it stays.
        if (info.lastModified().toUTC() < now.addSecs(-3600))
            QFile::remove(info.absoluteFilePath());
    }
    // A folder left over its bound (a smaller bound, or an older program
    // that had none) comes back under it.
    evict_locked(QString());
    return removed;
}

// Counts headers as well as pictures. The first use may have to scan the folder; later ones return
// the running total.
qint64 PictureCache::size_bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    read_folder_locked();
    return total_bytes_;
}

}  // namespace hrd
