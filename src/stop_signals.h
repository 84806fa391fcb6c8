#pragma once

// SIGTERM and SIGINT (the desktop logging out or shutting down, Ctrl+C in a
// terminal) turned into a Qt signal on the GUI thread, so that the program
// can end as when its window is closed. The signal handler only writes a byte
// into a socket pair (all it may safely do); a socket notifier reads it in the
// event loop. A second stop signal while the first is being handled ends the
// program at once (the default action).

#include <QObject>

class QSocketNotifier;

class StopSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; one object per process (a second one installs
    // nothing). On systems without these signals it never emits.
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    bool installed() const { return installed_; }

signals:
    // The number of the signal that arrived.
    void received(int signal_number);

private:
    void read_signal();

    bool installed_ = false;
    QSocketNotifier* notifier_ = nullptr;
};
