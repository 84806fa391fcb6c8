#pragma once

// The fixture of the window tests that run cards end to end: the demo
// service on loopback, a fixtures folder for the archives it serves, a fresh
// content folder for every test, and windows signed in to the service. A
// test class derives from it beside QObject and calls set_up() in
// initTestCase and reset() in init.

#include "card_services.h"
#include "demo/demo_service.h"
#include "gui_session.h"
#include "main_window.h"

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace hrd::test {

// How long a test waits for a run to end.
constexpr int kRunTimeoutMs = 120000;

class RunFixture {
public:
    // The user folders isolated, the fixtures folder made, the application
    // kept when its last window closes, no watch tick (none hides a banner
    // that a run has shown while a test looks at it), the service started.
    // False when the service does not start.
    bool set_up();
    // An empty settings store, a new content folder the client saves into,
    // the service serving every archive at once and as it is, and the
    // services of the next window back to the system's.
    void reset();

    // A shown window with `services` that answers Ok to its own questions
    // and, when `quiet`, sends no desktop notification.
    std::unique_ptr<MainWindow> open_window(bool quiet = true) const;
    // Such a window, signed in while the service serves `products`.
    std::unique_ptr<MainWindow> signed_in(const std::vector<hrd::demo::ProductSpec>& products, bool quiet = true);
    // Signs the window in with the service's account; false if the sign-in
    // never ended.
    bool sign_in(MainWindow& window) const;

    // A product of version "1" whose one archive is `archive` of the
    // fixtures folder.
    hrd::demo::ProductSpec one_archive(const QString& title, const QString& archive) const;

protected:
    QString root;      // the isolated user folders
    QString fixtures;  // the archives the service serves
    std::unique_ptr<Backend> backend;
    std::unique_ptr<QTemporaryDir> content;  // the client's content folder, one per test
    CardServices services;                   // the next window's
};

// No run busy or waiting in the window.
bool idle(const MainWindow& window);
// Nothing busy in the window and no run of that card active.
bool idle(const MainWindow& window, const Product* card);

}  // namespace hrd::test
