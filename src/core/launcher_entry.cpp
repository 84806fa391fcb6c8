/*
 * Sums up the byte counts of several runs as one progress figure, adds a waiting count, and
 * announces both as a D-Bus signal. run_share turns one run's figures into a share, launcher_state
 * adds the shares up, and LauncherEntry::update sends the result through launcher_properties. The
 * entry remembers the last state it sent, and rounding to thousandths decides whether a new one
 * differs.
 */
#include "core/launcher_entry.h"

#include <QCryptographicHash>
#include <QDBusMessage>

#include <algorithm>
#include <cmath>

namespace hrd {

namespace {

const char* const kInterface = "com.canonical.Unity.LauncherEntry";

// Progress as it is compared and sent: in thousandths.
double rounded(double progress)
{
    // 0.12345 becomes 123.45, then 123, then 0.123; 1.2 is first cut to 1.
    return std::round(std::clamp(progress, 0.0, 1.0) * 1000.0) / 1000.0;
}

}  // namespace

bool LauncherState::operator==(const LauncherState& other) const
{
    // 0.5001 and 0.5004 both round to 0.5, so they compare equal and no second signal goes out.
    return rounded(progress) == rounded(other.progress) && progress_visible == other.progress_visible
           && count == other.count && count_visible == other.count_visible;
}

RunShare run_share(int64_t downloaded, int64_t download_total, bool unpacks, int64_t unpacked, int64_t unpack_total)
{
    if (download_total <= 0)
        return RunShare{0, 0};
    RunShare share{std::clamp(downloaded, int64_t(0), download_total), download_total};
    if (unpacks) {
        // With a download of 100 of 100 and 30 unpacked of an unknown total, the share is 130 of
        // 200.
        const int64_t total = unpack_total > 0 ? unpack_total : download_total;
        share.done += std::clamp(unpacked, int64_t(0), total);
        share.total += total;
    }
    return share;
}

LauncherState launcher_state(const std::vector<RunShare>& running, int waiting)
{
    LauncherState state;
    double done = 0;
    double total = 0;
    for (const RunShare& run : running) {
        // This also keeps the clamp below valid: its upper bound must not be under 0.
        if (run.total <= 0)
            continue;
        total += static_cast<double>(run.total);
        done += static_cast<double>(std::clamp(run.done, int64_t(0), run.total));
    }
    state.progress = total > 0 ? rounded(done / total) : 0.0;
    // A run without a known total still shows the bar, at 0.
    state.progress_visible = !running.empty();
    state.count = std::max(0, waiting);
    state.count_visible = state.count > 0;
    return state;
}

QVariantMap launcher_properties(const LauncherState& state)
{
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), rounded(state.progress));
    properties.insert(QStringLiteral("progress-visible"), state.progress_visible);
    properties.insert(QStringLiteral("count"), static_cast<qint64>(state.count));
    properties.insert(QStringLiteral("count-visible"), state.count_visible);
    return properties;
}

QString launcher_app_uri(const QString& desktop_file_id)
{
    return QStringLiteral("application://%1.desktop").arg(desktop_file_id);
}

LauncherEntry::LauncherEntry(QDBusConnection connection, const QString& desktop_file_id)
    : connection_(std::move(connection)), app_uri_(launcher_app_uri(desktop_file_id))
{
    // Any path will do for the listeners; one of the program's own keeps it apart from others'.
    const QByteArray digest = QCryptographicHash::hash(app_uri_.toUtf8(), QCryptographicHash::Md5).toHex();
    // A D-Bus object path allows few characters; hex digits are among them, while the URI's colon
    // and dots are not.
    path_ = QStringLiteral("/com/canonical/unity/launcherentry/") + QString::fromLatin1(digest);
}

bool LauncherEntry::update(const LauncherState& state)
{
    // Before the first signal an empty state is not news, so clear() on a fresh entry sends
    // nothing.
    if (!connection_.isConnected() || (sent_ && *sent_ == state) || (!sent_ && state == LauncherState{}))
        return false;
    QDBusMessage signal = QDBusMessage::createSignal(path_, QLatin1String(kInterface), QStringLiteral("Update"));
    signal << app_uri_ << launcher_properties(state);
    if (!connection_.send(signal))
        return false;
    // Set only after a successful send, so a state that failed to go out is tried again at the
    // next update.
    sent_ = state;
    return true;
}

}  // namespace hrd
