#pragma once

// The program's progress on its launcher icon: docks and task managers
// (KDE Plasma's, GNOME docks) listen on the session bus for the
// com.canonical.Unity.LauncherEntry interface's Update signal, which names
// the program by "application://<desktop file id>" and carries the
// properties "progress" (0 to 1), "progress-visible", "count" and
// "count-visible". The figures come from the runs: the total progress of the
// running ones, and how many wait for their turn.
//
// A signal goes out only when what it shows changes (progress in steps of a
// thousandth), so a run's many progress ticks cost the bus little. Without a
// session bus nothing is sent and nothing fails; where nobody listens, the
// bus drops the signals.

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <optional>
#include <vector>

namespace hrd {

struct RunShare {
    int64_t done = 0;   // bytes of the run done so far
    int64_t total = 0;  // bytes the run will have done; 0 or less: not known yet
};

struct LauncherState {
    double progress = 0;  // 0 to 1
    bool progress_visible = false;
    int count = 0;
    bool count_visible = false;
    bool operator==(const LauncherState& other) const;
    bool operator!=(const LauncherState& other) const { return !(*this == other); }
};

// A run's share of the icon's progress: its download's bytes and, when it
// unpacks, its unpacking's (whose total, until it is known, is taken to be
// the download's size). The total is not known (0) before the download's is.
RunShare run_share(int64_t downloaded, int64_t download_total, bool unpacks, int64_t unpacked, int64_t unpack_total);

// The icon's state: progress is all the running runs' bytes done over their
// totals (runs whose total is not known yet count for nothing), shown while
// any run is running; the count is the runs waiting, shown when there are any.
LauncherState launcher_state(const std::vector<RunShare>& running, int waiting);

// The properties of an Update signal for a state.
QVariantMap launcher_properties(const LauncherState& state);

// "application://<desktop file id>.desktop".
QString launcher_app_uri(const QString& desktop_file_id);

class LauncherEntry {
public:
    // connection: the session bus (QDBusConnection::sessionBus()), or any
    // other for tests. desktop_file_id without ".desktop".
    LauncherEntry(QDBusConnection connection, const QString& desktop_file_id);

    // Sends the state when it differs from the last one sent; true when a
    // signal went out.
    bool update(const LauncherState& state);
    // Hides progress and count (when they were shown).
    bool clear() { return update(LauncherState{}); }

private:
    QDBusConnection connection_;
    QString app_uri_;
    QString path_;
    std::optional<LauncherState> sent_;
};

}  // namespace hrd
