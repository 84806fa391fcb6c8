#pragma once

// The disk cache of product pictures: one file per picture URL, bounded in
// bytes. When an entry takes the folder over its bound, the entries used
// least recently go first (their last use is the file's modification time,
// so the order holds across sessions).

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace hrd {

// A cached picture: its bytes and the validators the server gave with it.
// The bytes are the body as served, or, for a large body, the picture as the
// card shows it (re-encoded at the card's size), which is all the program
// ever shows of it.
struct CachedPicture {
    QByteArray bytes;
    std::string etag;           // empty when the server sent none
    std::string last_modified;  // empty when the server sent none
};

// Each entry is one file (a line of JSON with the URL and the validators,
// then the bytes), replaced atomically, so a reader sees the old or the new
// entry, never a mix. Safe to use from several threads.
class PictureCache {
public:
    // What the folder may hold, in bytes, unless told otherwise: some 2,000
    // card-sized pictures.
    static constexpr qint64 kDefaultMaxBytes = 200LL * 1000 * 1000;

    explicit PictureCache(QString dir, qint64 max_bytes = kDefaultMaxBytes);
    PictureCache(const PictureCache&) = delete;
    PictureCache& operator=(const PictureCache&) = delete;

    // The cache folder of this user: <CacheLocation>/pictures.
    static QString default_dir();

    std::optional<CachedPicture> load(const std::string& url) const;
    // Writes the entry, then removes the least recently used others while the
    // folder holds more than its bound. An entry larger than the bound by
    // itself is not kept (false).
    bool store(const std::string& url, const CachedPicture& picture);
    // Marks the entry as used now.
    void touch(const std::string& url);
    void remove(const std::string& url);
    // Removes the entries not used for max_age, and leftovers of writes that
    // never completed; returns how many entries went.
    int prune(std::chrono::hours max_age);

    // The bytes the entries take on disk, as far as this object knows them
    // (the folder is read once, at the first use).
    qint64 size_bytes() const;
    qint64 max_bytes() const { return max_bytes_; }

    QString dir() const { return dir_; }
    QString entry_path(const std::string& url) const;

private:
    struct Entry {
        qint64 bytes = 0;
        std::uint64_t last_use = 0;  // a rank: higher is more recent
    };
    void read_folder_locked() const;
    void note_use_locked(const QString& file, qint64 bytes) const;
    void forget_locked(const QString& file) const;
    void evict_locked(const QString& keep) const;

    QString dir_;
    qint64 max_bytes_;
    mutable std::mutex mutex_;
    mutable bool folder_read_ = false;
    mutable std::unordered_map<std::string, Entry> entries_;  // by file name
    mutable qint64 total_bytes_ = 0;
    mutable std::uint64_t uses_ = 0;
};

}  // namespace hrd
