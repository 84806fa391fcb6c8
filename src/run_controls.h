#pragma once

// What the window does with all the runs at once: Pause all and Resume all on
// the progress page, and the runs' progress on the program's launcher icon.
//
// Pause all stops every run that is under way, waiting its turn or about to
// start (its site probe under way), and holds back those a lost connection
// stopped (they would resume by themselves once the connection is back). Each
// keeps what it downloaded; its card says "Paused" and offers Resume. Resume
// all takes them up again in the order they had (the running one first, then
// the queue's), each download going on by range where it stopped.
//
// The launcher icon shows the bytes done of the running runs over their
// totals and the count of waiting runs, and nothing once no run runs or
// waits, or the session has ended.

#include "core/launcher_entry.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QPointer>
#include <memory>

class MainWindow;
class Product;
class ProgressWidget;
class QTimer;

class RunControls : public QObject {
    Q_OBJECT

public:
    RunControls(MainWindow* window, ProgressWidget* page);
    ~RunControls() override;

    // The card's state and progress reach the buttons and the launcher icon.
    void watch(Product* card);

    void pause_all();
    void resume_all();

    // The bus the launcher's Update signals go on: the session bus unless a
    // test gives another. Nothing is sent while it is not connected.
    void set_launcher_bus(const QDBusConnection& bus);
    // What the icon shows now.
    hrd::LauncherState launcher_state() const;
    // The buttons and the icon from the runs, now (otherwise a moment after a
    // change, and every second while the icon shows something).
    void refresh();

private:
    void schedule_refresh();
    QList<Product*> cards() const;

    MainWindow* window_;
    ProgressWidget* page_;
    QList<QPointer<Product>> paused_order_;  // as Pause all found them, for Resume all
    std::unique_ptr<hrd::LauncherEntry> launcher_;
    QTimer* refresh_timer_ = nullptr;
};
