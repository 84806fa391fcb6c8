#include "single_instance.h"

#include "core/log.h"
#include "core/platform.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QWidget>

using hrd::log;

namespace {

// How long a later start keeps trying to reach the running copy (which may
// itself be starting and not listening yet).
constexpr int kHandOverMs = 10000;
constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 5000;
constexpr int kRetryMs = 100;
// A request is one line of JSON; a client that sends more, or nothing for
// this long, is dropped.
constexpr int kRequestMaxBytes = 64 * 1024;
constexpr int kRequestWaitMs = 5000;
const char kAnswer[] = "ok\n";

QString user_name()
{
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = qEnvironmentVariable("USERNAME");
    return user;
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
}

hrd::InstancePlaces SingleInstance::places()
{
    return hrd::instance_places(hrd::current_platform(),
                                QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), QDir::tempPath(),
                                user_name());
}

SingleInstance::Claim SingleInstance::claim(const QStringList& arguments, const QString& working_dir)
{
    places_ = places();
    QDir().mkpath(QFileInfo(places_.lock_file).absolutePath());
    lock_ = std::make_unique<QLockFile>(places_.lock_file);
    // The lock is never stale while its holder runs, however long that is; a
    // holder that has ended (a crash) leaves a stale lock, taken over here.
    lock_->setStaleLockTime(0);
    const QDeadlineTimer deadline(kHandOverMs);
    for (;;) {
        if (lock_->tryLock(0)) {
            listen();
            return Claim::First;
        }
        if (lock_->error() != QLockFile::LockFailedError) {
            // The folder cannot hold a lock: run without guarding against a
            // second copy rather than not at all.
            log(QStringLiteral("Cannot take the lock"), places_.lock_file);
            return Claim::First;
        }
        if (hand_over(arguments, working_dir)) {
            log(QStringLiteral("Handed over to the running copy of the program."));
            return Claim::HandedOver;
        }
        if (deadline.hasExpired()) {
            log(QStringLiteral("The running copy of the program does not answer on"), places_.server);
            return Claim::NoAnswer;
        }
        QThread::msleep(kRetryMs);
    }
}

bool SingleInstance::hand_over(const QStringList& arguments, const QString& working_dir)
{
    QLocalSocket socket;
    socket.connectToServer(places_.server);
    if (!socket.waitForConnected(kConnectMs))
        return false;
    QJsonObject request;
    request.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(arguments));
    request.insert(QStringLiteral("directory"), working_dir);
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(kConnectMs))
        return false;
    QByteArray answer;
    const QDeadlineTimer deadline(kAnswerMs);
    while (!answer.contains('\n') && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        answer += socket.readAll();
    }
    return answer == kAnswer;
}

void SingleInstance::listen()
{
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left by a copy that crashed: the lock says nobody serves it.
    QLocalServer::removeServer(places_.server);
    if (!server_->listen(places_.server)) {
        log(QStringLiteral("Cannot listen for later starts on %1:").arg(places_.server), server_->errorString());
        return;
    }
    log(QStringLiteral("Listening for later starts on"), places_.server);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_request(socket); });
            // A client that never finishes its request is dropped.
            QTimer::singleShot(kRequestWaitMs, socket, [socket] { socket->abort(); });
            read_request(socket);
        }
    });
}

void SingleInstance::read_request(QLocalSocket* socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kRequestMaxBytes)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kRequestMaxBytes);
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    QStringList arguments;
    for (const QJsonValue value : request.value(QStringLiteral("arguments")).toArray())
        arguments << value.toString();
    const QString directory = request.value(QStringLiteral("directory")).toString();
    socket->write(kAnswer);
    socket->flush();
    socket->disconnectFromServer();
    log(QStringLiteral("A later start asked for the window, with the arguments"), arguments);
    emit activation_requested(arguments, directory);
}

void bring_to_front(QWidget* window)
{
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
    log(QStringLiteral("Brought the window to the front."));
}
