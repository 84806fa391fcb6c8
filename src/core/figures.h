#pragma once

// Figures a customer reads beside the progress bars: sizes, speed, time left,
// the reason a run stopped and the free-space check. Widget-free; every text
// is formatted with the given locale.

#include <QLocale>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace hrd {

// A size in decimal units as file managers show them: "512 bytes", "1.5 kB",
// "412 MB", "1.8 GB". One decimal below 10 of a unit, whole numbers above.
QString format_size(int64_t bytes, const QLocale& locale = QLocale());

// A transfer speed: "8.4 MB/s", "120 kB/s".
QString format_speed(double bytes_per_second, const QLocale& locale = QLocale());

// Time left in words: "under 1 min left", "about 3 min left",
// "about 2 h 5 min left".
QString format_time_left(int64_t seconds, const QLocale& locale = QLocale());

// Seconds until `remaining` bytes are done at `bytes_per_second`, rounded up;
// nothing when the speed is not positive.
std::optional<int64_t> seconds_left(int64_t remaining, double bytes_per_second);

// "412 MB of 1.8 GB · 8.4 MB/s · about 3 min left" for a download: the speed
// and time left only when a speed is known, "of <total>" only when the total is.
QString download_figures(int64_t done, int64_t total, std::optional<double> bytes_per_second,
                         const QLocale& locale = QLocale());

// "412 MB of 1.8 GB" for unpacking.
QString unpack_figures(int64_t done, int64_t total, const QLocale& locale = QLocale());

// "Connection lost · trying again in 8 s (3 of 5)" while a lost connection
// waits for its next attempt: `ms_left` rounded up to whole seconds (at least
// 1, the attempt is due); "Connection lost · trying again (3 of 5)" once the
// pause has run out and the attempt is under way (ms_left <= 0).
QString retry_figures(int retry, int retries, int64_t ms_left, const QLocale& locale = QLocale());

// Speed as a moving average over the last few seconds. Times are milliseconds
// of any steady clock; the caller passes them so that tests control time.
class SpeedMeter {
public:
    explicit SpeedMeter(int64_t window_ms = 5000, int64_t min_span_ms = 1000);

    // `bytes` more arrived at `now_ms`.
    void add(int64_t bytes, int64_t now_ms);
    // Bytes per second over the window ending at now_ms; nothing until the
    // samples span min_span_ms. A transfer that stalls slows down to 0.
    std::optional<double> speed(int64_t now_ms) const;
    void reset();

private:
    struct Sample {
        int64_t at_ms;
        int64_t bytes;
    };
    void drop_old(int64_t now_ms);

    int64_t window_ms_;
    int64_t min_span_ms_;
    int64_t first_ms_ = -1;
    // The samples from samples_[head_] on; those before it are out of the
    // window and wait to be dropped in one go. (Not a deque: an empty one
    // already holds most of a kilobyte, and every product of a catalogue has
    // a meter that a run may never use.)
    std::vector<Sample> samples_;
    size_t head_ = 0;
};

// Speeds from the byte reports of progress rows ("<done> bytes so far" per
// row key). A row's first report is what it already had when it began (an
// archive complete on disk, a resumed part): only what arrives after it moves
// the moving average.
class ArrivalMeter {
public:
    explicit ArrivalMeter(int64_t window_ms = 5000, int64_t min_span_ms = 1000);

    void report(const QString& key, int64_t done, int64_t now_ms);
    std::optional<double> speed(int64_t now_ms) const { return meter_.speed(now_ms); }
    // Forgets the row: its next report is a first one again.
    void forget(const QString& key);
    void reset();

private:
    SpeedMeter meter_;
    std::map<QString, int64_t> last_;
};

// Why a run ended before its end, as the card and the progress page say it.
struct RunFailure {
    enum class Kind {
        None,
        DiskFull,         // writing failed for lack of space
        WriteFailed,      // another local write failure (permissions, ...)
        LostConnection,   // the connection was lost and the retries are spent
        ServerStatus,     // the server answered with an error status
        BadAnswer,        // an answer that is not the archive (encoding, size)
        DamagedArchive,   // an archive could not be read or failed its checksums
        MissingVolume,    // a volume of a RAR set is missing or cut short
        NoSpace,          // the free-space check before a stage
        ExtractorFailed,  // the external RAR extractor failed
        Certificate,      // the server's certificate could not be verified
        Unreadable,       // an archive on disk could not be read (EIO, EMFILE, ...)
        Unsupported,      // an archive uses a method, a version or a layout nothing here unpacks
        Encrypted,        // an archive is password-protected
        Locked,           // another run (of this program or another copy) holds the product or an archive
        Other,
    };
    Kind kind = Kind::None;
    long status = 0;  // ServerStatus: the status
    QString detail;   // the log line that told it
    QString key;      // the progress row it happened on; empty when it concerns the whole run
};

// "Stopped: the disk is full", "Stopped: the server answered 500", ...; for
// the free-space check its own line ("Not enough free space: ...").
QString stopped_line(const RunFailure& failure);

// The free space of the file system holding `folder` (or its nearest existing
// parent), in bytes; nothing when it cannot be told.
std::optional<int64_t> free_space_of(const QString& folder);

using FreeSpaceFunction = std::function<std::optional<int64_t>(const QString& folder)>;

// Nothing when `needed` bytes fit on the file system of `folder`; otherwise
// "Not enough free space: <n> GB more needed on <folder>.". A file system that
// cannot be measured is not held against the run.
std::optional<QString> free_space_shortfall(int64_t needed, const QString& folder,
                                            const FreeSpaceFunction& free_space = free_space_of,
                                            const QLocale& locale = QLocale());

}  // namespace hrd
