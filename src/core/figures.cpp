/*
 * Builds display text from byte counts, speeds, times and failure kinds, and measures the speeds
 * itself. Reports of bytes done go through ArrivalMeter, which turns running totals into
 * increments for SpeedMeter; the resulting speed feeds download_figures, which combines the size,
 * speed and time-left formatters. The formatters keep no state, while the meters depend on the
 * caller passing times from one clock that does not run backwards. The free-space functions climb
 * to a folder that exists, then compare what is available there with what is needed.
 */
#include "core/figures.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <cmath>

namespace hrd {

namespace {

const QChar kDot(0x00B7);  // the middle dot between figures

QString scaled(double value, const char* unit, const QLocale& locale)
{
    // One decimal below 10 (1.8 GB), whole numbers from 10 on (412 MB). A value
    // that rounds up to 10.0 is written whole.
    if (value < 9.95)
        return QStringLiteral("%1 %2").arg(locale.toString(value, 'f', 1), QLatin1String(unit));
    return QStringLiteral("%1 %2").arg(locale.toString(std::llround(value)), QLatin1String(unit));
}

}  // namespace

// Divides by 1000 until the number fits its unit, then leaves the decimals to scaled(). For
// example 999,499 bytes stay "999 kB", while 999,950 become 0.99995 MB and read "1.0 MB".
QString format_size(int64_t bytes, const QLocale& locale)
{
    if (bytes < 0)
        bytes = 0;
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(locale.toString(static_cast<qlonglong>(bytes)));
    // The loop's limit of 4 is the last index here, so larger values stay in PB with more digits;
    // a unit added here needs that limit raised.
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    // 999,950 bytes would read "1000 kB": move to the next unit once rounding
    // would reach 1000.
    while (value >= 999.5 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    return scaled(value, units[unit], locale);
}

QString format_speed(double bytes_per_second, const QLocale& locale)
{
    // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
    if (!(bytes_per_second > 0))
        bytes_per_second = 0;
    // Stays below the int64_t maximum of about 9.22e18, since casting a larger double, or
    // infinity, would be undefined.
    const double capped = std::min(bytes_per_second, 9.0e18);
    return format_size(static_cast<int64_t>(capped), locale) + QStringLiteral("/s");
}

std::optional<int64_t> seconds_left(int64_t remaining, double bytes_per_second)
{
    // Checked before the remaining bytes, so an unknown speed gives nothing even when no bytes are
    // left.
    if (!(bytes_per_second > 0) || !std::isfinite(bytes_per_second))
        return std::nullopt;
    if (remaining <= 0)
        return 0;
    const double seconds = std::ceil(static_cast<double>(remaining) / bytes_per_second);
    // A crawl of a few bytes a second would give centuries: cap at 100 days.
    return static_cast<int64_t>(std::min(seconds, 100.0 * 86400.0));
}

QString format_time_left(int64_t seconds, const QLocale& locale)
{
    if (seconds < 60)
        return QStringLiteral("under 1 min left");
    // Rounds to the nearest minute: 89 s gives 1, 90 s gives 2. Hours are then derived from the
    // rounded minutes, so 5370 s is 90 minutes and reads "about 1 h 30 min left".
    const int64_t minutes = (seconds + 30) / 60;
    if (minutes < 90)
        return QStringLiteral("about %1 min left").arg(locale.toString(static_cast<qlonglong>(minutes)));
    const int64_t hours = minutes / 60;
    const int64_t rest = minutes % 60;
    // From a day on the minutes are dropped, not rounded: 24 h 50 min reads "about 24 h left".
    if (hours >= 24 || rest == 0)
        return QStringLiteral("about %1 h left").arg(locale.toString(static_cast<qlonglong>(hours)));
    return QStringLiteral("about %1 h %2 min left")
        .arg(locale.toString(static_cast<qlonglong>(hours)), locale.toString(static_cast<qlonglong>(rest)));
}

QString download_figures(int64_t done, int64_t total, std::optional<double> bytes_per_second, const QLocale& locale)
{
    QString text = format_size(done, locale);
    if (total > 0)
        text += QStringLiteral(" of ") + format_size(total, locale);
    // A known speed of 0 is still shown, as "0 bytes/s", but seconds_left then returns nothing and
    // the time left is omitted.
    if (bytes_per_second) {
        text += QStringLiteral(" %1 ").arg(kDot) + format_speed(*bytes_per_second, locale);
        if (total > 0)
            if (const auto left = seconds_left(total - done, *bytes_per_second))
                text += QStringLiteral(" %1 ").arg(kDot) + format_time_left(*left, locale);
    }
    return text;
}

QString unpack_figures(int64_t done, int64_t total, const QLocale& locale)
{
    if (total <= 0)
        return format_size(done, locale);
    return format_size(done, locale) + QStringLiteral(" of ") + format_size(total, locale);
}

QString retry_figures(int retry, int retries, int64_t ms_left, const QLocale& locale)
{
    const QString count = QStringLiteral("(%1 of %2)").arg(locale.toString(retry), locale.toString(retries));
    if (ms_left <= 0)
        return QStringLiteral("Connection lost \u00b7 trying again ") + count;
    // Rounds up, so 1 ms still shows 1 s and 8001 ms shows 9 s; "in 0 s" cannot appear.
    const int64_t seconds = (ms_left + 999) / 1000;
    return QStringLiteral("Connection lost \u00b7 trying again in %1 s ").arg(locale.toString(qlonglong(seconds)))
           + count;
}

SpeedMeter::SpeedMeter(int64_t window_ms, int64_t min_span_ms) : window_ms_(window_ms), min_span_ms_(min_span_ms) {}

void SpeedMeter::add(int64_t bytes, int64_t now_ms)
{
    // A negative first_ms_ means no sample yet, so times passed in must not be negative.
    if (first_ms_ < 0)
        first_ms_ = now_ms;
    // Reports within the same millisecond share one sample. The size check makes sure that back()
    // exists and has not already been dropped.
    if (samples_.size() > head_ && samples_.back().at_ms == now_ms)
        samples_.back().bytes += bytes;
    else
        samples_.push_back(Sample{now_ms, bytes});
    drop_old(now_ms);
}

// Advances head_ past expired samples, which relies on their times being in ascending order. A
// sample exactly window_ms_ old is out, the same boundary speed() uses.
void SpeedMeter::drop_old(int64_t now_ms)
{
    while (head_ < samples_.size() && samples_[head_].at_ms <= now_ms - window_ms_)
        ++head_;
    // The dropped ones go once they are half of what is held.
    if (head_ > 0 && head_ * 2 >= samples_.size()) {
        // Waiting for half keeps this cheap: with 3 of 6 dropped, 3 are moved, so an erase never
        // moves more samples than it removes.
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

std::optional<double> SpeedMeter::speed(int64_t now_ms) const
{
    if (first_ms_ < 0 || now_ms - first_ms_ < min_span_ms_)
        return std::nullopt;
    // The bytes of the samples inside the window, over the window's length (or
    // the time since the first sample, while that is shorter).
    int64_t bytes = 0;
    // Ages are checked again because time may have passed since the last add(), and this const
    // method drops nothing. Once a stall outlasts the window the sum is 0.
    for (size_t i = head_; i < samples_.size(); ++i)
        if (samples_[i].at_ms > now_ms - window_ms_)
            bytes += samples_[i].bytes;
    // With a 5000 ms window, 4,000,000 bytes counted 2000 ms after the first sample give 2,000,000
    // bytes per second.
    const int64_t span = std::min(window_ms_, now_ms - first_ms_);
    // Guards the division when the meter was built with a zero minimum span or window.
    if (span <= 0)
        return std::nullopt;
    return static_cast<double>(bytes) * 1000.0 / static_cast<double>(span);
}

void SpeedMeter::reset()
{
    samples_.clear();
    head_ = 0;
    first_ms_ = -1;
}

ArrivalMeter::ArrivalMeter(int64_t window_ms, int64_t min_span_ms) : meter_(window_ms, min_span_ms) {}

void ArrivalMeter::report(const QString& key, int64_t done, int64_t now_ms)
{
    const auto it = last_.find(key);
    if (it == last_.end()) {
        last_.emplace(key, done);
        // The meter's clock starts with the first row, so that a speed is told
        // only once bytes have been arriving for a while.
        meter_.add(0, now_ms);
        return;
    }
    // A row counted again from a lower figure (a download started over) adds nothing.
    if (done > it->second)
        meter_.add(done - it->second, now_ms);
    // Stored even when lower, so counting resumes from there: reports of 500, 800, 200 and 350 add
    // 0, 300, 0 and 150 bytes.
    it->second = done;
}

void ArrivalMeter::forget(const QString& key)
{
    // Bytes the row already added stay in the meter until they leave the window.
    last_.erase(key);
}

void ArrivalMeter::reset()
{
    meter_.reset();
    last_.clear();
}

QString stopped_line(const RunFailure& failure)
{
    // There is no default case, so compilers that check enum switches can point out a Kind added
    // without a text.
    switch (failure.kind) {
    case RunFailure::Kind::None:
        return {};
    case RunFailure::Kind::DiskFull:
        return QStringLiteral("Stopped: the disk is full");
    case RunFailure::Kind::WriteFailed:
        return QStringLiteral("Stopped: a file could not be written");
    case RunFailure::Kind::LostConnection:
        return QStringLiteral("Stopped: the connection was lost");
    case RunFailure::Kind::ServerStatus:
        return QStringLiteral("Stopped: the server answered %1").arg(failure.status);
    case RunFailure::Kind::BadAnswer:
        return QStringLiteral("Stopped: the server sent something else than the archive");
    case RunFailure::Kind::DamagedArchive:
        return QStringLiteral("Stopped: an archive is damaged");
    case RunFailure::Kind::MissingVolume:
        return QStringLiteral("Stopped: a volume of an archive is missing");
    case RunFailure::Kind::NoSpace:
        // The check's own line says how much is missing and where.
        if (!failure.detail.isEmpty())
            return failure.detail;
        return QStringLiteral("Stopped: not enough free space");
    case RunFailure::Kind::ExtractorFailed:
        return QStringLiteral("Stopped: the RAR extractor failed");
    case RunFailure::Kind::Certificate:
        return QStringLiteral("Stopped: the server's certificate could not be verified");
    case RunFailure::Kind::Unreadable:
        return QStringLiteral("Stopped: an archive could not be read from the disk");
    case RunFailure::Kind::Unsupported:
        return QStringLiteral("This archive uses a format this version cannot unpack.");
    case RunFailure::Kind::Encrypted:
        return QStringLiteral("This archive is password-protected: contact support.");
    case RunFailure::Kind::Locked:
        return QStringLiteral("Stopped: another copy of the program is installing this product");
    case RunFailure::Kind::Other:
        break;
    }
    return QStringLiteral("Stopped: the installation has failed");
}

std::optional<int64_t> free_space_of(const QString& folder)
{
    // The folder may not exist yet (the first install): ask its nearest parent.
    QString path = QFileInfo(folder).absoluteFilePath();
    while (!path.isEmpty() && !QFileInfo::exists(path)) {
        const QString parent = QFileInfo(path).absolutePath();
        // A root is its own parent; without this check a missing root would loop forever.
        if (parent == path)
            break;
        path = parent;
    }
    const QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady())
        return std::nullopt;
    // Counts what the current user may use, which can be less than the total free space.
    const qint64 available = storage.bytesAvailable();
    if (available < 0)
        return std::nullopt;
    return available;
}

std::optional<QString> free_space_shortfall(int64_t needed, const QString& folder, const FreeSpaceFunction& free_space,
                                            const QLocale& locale)
{
    if (needed <= 0 || !free_space)
        return std::nullopt;
    const std::optional<int64_t> available = free_space(folder);
    if (!available || *available >= needed)
        return std::nullopt;
    // Tenths of a gigabyte, rounded up so that freeing the amount said is enough.
    const int64_t missing = needed - *available;
    // A shortfall of 150,000,000 bytes is 1.5 tenths, rounded up to 2 and shown as "0.2 GB"; a
    // single missing byte shows "0.1 GB".
    const double tenths = std::ceil(static_cast<double>(missing) / 1.0e8);
    return QStringLiteral("Not enough free space: %1 GB more needed on %2.")
        .arg(locale.toString(tenths / 10.0, 'f', 1), QDir::toNativeSeparators(folder));
}

}  // namespace hrd
