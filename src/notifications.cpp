#include "notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";
// The menu entry's name: the service takes the program's name and icon from it.
const char* const kDesktopEntry = "example.downloader.halvorn_razarudo_downloader";

// Notification bodies may carry markup; ours are plain text.
QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

}  // namespace

bool DesktopNotifier::session_bus_configured()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

void DesktopNotifier::notify(const QString& summary, const QString& body)
{
    // Without a configured bus, asking for one could start a bus of its own.
    if (!session_bus_configured())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
    call << QStringLiteral("Halvorn Razarudo Downloader")  // app_name
         << 0u                                             // replaces_id
         << QString::fromLatin1(kDesktopEntry)             // app_icon
         << summary                                        // summary (never markup)
         << escaped(body)                                  // body
         << QStringList()                                  // actions
         << hints                                          // hints
         << -1;                                            // expire_timeout: the server's default
    // The answer (the notification's id, or an error when no service runs)
    // is not needed: sent without waiting, any answer is dropped.
    bus.send(call);
}
