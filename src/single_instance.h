#pragma once

// One copy of the program per user. The first start takes a lock file and
// listens on a local server; a later start finds the lock taken, hands its
// arguments and working folder over to the running copy, which brings its
// window to the front, and ends. A lock or a socket left behind by a copy
// that crashed is taken over by the next start.

#include "core/app_rules.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;
class QWidget;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        First,       // this process runs the program (and listens for later starts)
        HandedOver,  // a running copy took the arguments: this process ends
        NoAnswer,    // a running copy holds the lock but did not take them in time
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Decides this process's part; blocks for at most a few seconds (while a
    // copy that is starting has not begun to listen yet).
    Claim claim(const QStringList& arguments, const QString& working_dir);

    // The user's places (lock file and server), on this system.
    static hrd::InstancePlaces places();

signals:
    // A later start asked for the window.
    void activation_requested(const QStringList& arguments, const QString& working_dir);

private:
    bool hand_over(const QStringList& arguments, const QString& working_dir);
    void listen();
    void read_request(QLocalSocket* socket);

    hrd::InstancePlaces places_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

// Shows the window in front of the others: restored when minimised, raised
// and activated (the window manager may only mark it as asking for
// attention).
void bring_to_front(QWidget* window);
