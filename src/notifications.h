#pragma once

// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the session bus. Sending never waits for
// the service; where no session bus or no notification service runs, nothing
// happens and nothing is logged.

#include <QString>

class DesktopNotifier {
public:
    // Shows summary and body (plain text) as a notification of this program.
    void notify(const QString& summary, const QString& body);

    // True when a session bus is configured for this process (its address in
    // the environment, or the usual socket in the runtime folder).
    static bool session_bus_configured();
};
