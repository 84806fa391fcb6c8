/*
 * Gives tests private folders, fixture archives with their known digests, file and log readers, a
 * loopback proxy and a size-limited disk. The folder functions share one temporary directory,
 * which does not exist until isolate_user_folders() makes it; the archive functions find their
 * data through test_data() and pick a set by the same name. LogCapture and CredentialsProxy each
 * fill a list that one thread may write while another reads, so both guard it with a mutex and
 * hand out copies. Their destructors undo the set-up, as SmallDisk's does with its mount.
 */
#include "test_support.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hrd::test {

namespace {
// Removed when the test process ends.
std::unique_ptr<QTemporaryDir>& sandbox()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}
}  // namespace

QString isolate_user_folders()
{
    // Only the first call builds the sandbox; later calls change nothing and return the same path.
    if (!sandbox()) {
        sandbox() = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/hrd-test-XXXXXX"));
        const QString root = sandbox()->path();
        for (const char* sub : {"home", "config", "data", "cache"})
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
        qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
        // No test reaches the desktop's session bus (its notifications).
        QDir().mkpath(root + QStringLiteral("/runtime"));
        // The XDG rules want the runtime folder open to its owner alone, and Qt checks this.
        QFile::setPermissions(root + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
        // Without the address, D-Bus clients look for a socket in XDG_RUNTIME_DIR, which is now a
        // fresh, empty folder.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root + QStringLiteral("/config"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root + QStringLiteral("/config"));
        QStandardPaths::setTestModeEnabled(true);
    }
    return sandbox()->path();
}

QString test_data(const QString& relative)
{
    // Resolved from where this source file was compiled, not from the working directory, so the
    // source tree must still be there when the tests run.
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath(QStringLiteral("../data/") + relative);
}

RealSet real_set(const QString& which)
{
    // Any name other than "rar5" gets the RAR 4 set.
    if (which == QLatin1String("rar5"))
        return {QStringLiteral("rar5-volume-set"), QStringLiteral("test_read_format_rar5_multiarchive"), 8};
    return {QStringLiteral("rar4-volume-set"), QStringLiteral("test_rar_multivolume_multiple_files"), 6};
}

namespace {
// Volume 3 gives "03" for "rar5" and "3" otherwise.
QString part_number(const QString& which, int n)
{
    // The RAR 5 set numbers its volumes with two digits.
    return which == QLatin1String("rar5") ? QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')) : QString::number(n);
}
}  // namespace

QStringList copy_real_set(const QString& which, const QString& dir, const QString& base)
{
    const RealSet set = real_set(which);
    QStringList names;
    for (int i = 1; i <= set.volumes; ++i) {
        const QString from = test_data(
            QStringLiteral("real-archives/%1/%2.part%3.rar").arg(set.folder, set.stem, part_number(which, i)));
        // Both values go in with one arg() call, so a "%1" or "%2" inside base is not taken for a
        // placeholder.
        const QString name = QStringLiteral("%1.part%2.rar").arg(base, part_number(which, i));
        const QString to = QDir(dir).filePath(name);
        // QFile::copy() does not overwrite, so a copy left from an earlier call has to go first.
        QFile::remove(to);
        if (!QFile::copy(from, to))
            return {};
        // The copy takes over the source's permissions; a read-only source tree would otherwise
        // leave volumes that a test cannot change.
        QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
        names << name;
    }
    return names;
}

QMap<QString, QByteArray> real_set_digests(const QString& which)
{
    QMap<QString, QByteArray> digests;
    QFile f(test_data(QStringLiteral("real-archives/sha256sums.txt")));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return digests;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // Each line is a digest, two spaces, then the path. Blank lines and lines without that
        // separator are skipped.
        const int space = line.indexOf("  ");
        if (space <= 0)
            continue;
        const QString path = QString::fromUtf8(line.mid(space + 2)).trimmed();
        // The RAR 5 set unpacks below "home/", the RAR 4 set at the top.
        if ((which == QLatin1String("rar5")) == path.startsWith(QLatin1String("home/")))
            digests[path] = line.left(space);
    }
    return digests;
}

QByteArray sha256_of(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // The device is hashed piece by piece, so a large file is not held in memory. The result is 64
    // lowercase hex digits.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f))
        return {};
    return hash.result().toHex();
}

QString sandbox_root()
{
    return sandbox() ? sandbox()->path() : QString();
}

LogCapture::LogCapture()
{
    // The hook keeps this object's address, so the object must not go away before the destructor
    // has replaced the hook.
    set_log_hook([this](const QString& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ << line;
    });
}

LogCapture::~LogCapture()
{
    set_log_hook({});
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const QString& line) const
{
    return lines().contains(line);
}

bool LogCapture::contains_prefix(const QString& prefix) const
{
    // Walks a copy taken under the lock, so lines logged meanwhile neither disturb the loop nor
    // are seen by it.
    for (const QString& l : lines())
        if (l.startsWith(prefix))
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList files_below(const QString& folder)
{
    QStringList files;
    // Links to folders are not followed, so a link cannot lead the walk outside the folder or
    // round in a loop.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

QByteArray noise(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    // Unsigned arithmetic wraps, so a seed gives the same bytes on every run. Seed 0 starts at x =
    // 1; the first step makes 1015568748, whose top byte is 60. The top byte is used because the
    // low bits of such a generator repeat after short periods.
    quint32 x = static_cast<quint32>(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = static_cast<char>(x >> 24);
    }
    return data;
}

CredentialsProxy::~CredentialsProxy()
{
    // The order matters: serve() sees the flag after its current wait or client, and the listener
    // may be closed only once the thread no longer uses it. After a failed start() there is no
    // thread to join, but the socket may still need closing.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        ::close(listener_);
}

bool CredentialsProxy::start()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left at 0, so the system picks a free one and getsockname() reads it back.
    // Listening begins before the thread starts, so a client may connect as soon as start()
    // returns.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0
        || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
}

QString CredentialsProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

QStringList CredentialsProxy::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void CredentialsProxy::serve()
{
    while (!stop_) {
        // The 50 ms limit lets the loop look at stop_ even when no client comes.
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0)
            continue;
        // The request's head, then the answer; the body (if any) is not read.
        QByteArray head;
        char buffer[4096];
        pollfd reading{client, POLLIN, 0};
        // Reading ends at the blank line after the headers, at 64 KiB, after 2 seconds of silence
        // or when the client closes. The answer is sent in each case.
        while (!head.contains("\r\n\r\n") && head.size() < 65536 && ::poll(&reading, 1, 2000) > 0) {
            const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            head.append(buffer, int(got));
        }
        {
            // Noted before the answer goes out, so a test that has received its 407 already finds
            // the request in requests().
            std::lock_guard<std::mutex> lock(mutex_);
            requests_ << QString::fromLatin1(head.left(head.indexOf("\r\n")));
        }
        const QByteArray answer = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Basic realm=\"office\"\r\n"
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(client, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms)
{
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    QDeadlineTimer deadline(timeout_ms);
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns at once when nothing is pending; the pause keeps the loop from
        // using a whole processor core.
        QThread::msleep(5);
    }
    return true;
}

}  // namespace hrd::test

namespace hrd::test {

SmallDisk::SmallDisk(qint64 bytes) : dir_(QDir::tempPath() + QStringLiteral("/hrd-small-disk-XXXXXX"))
{
#ifdef __linux__
    // For 1048576 bytes this makes "size=1048576", the tmpfs option that caps the space.
    const QByteArray options = "size=" + QByteArray::number(bytes);
    if (::mount("hrd-test", QFile::encodeName(dir_.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData())
        == 0)
        mounted_ = true;
    else
        error_ = QStringLiteral("cannot mount a small disk: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
#else
    Q_UNUSED(bytes);
    error_ = QStringLiteral("small disks are made on Linux only");
#endif
}

SmallDisk::~SmallDisk()
{
#ifdef __linux__
    // The body runs before dir_ is destroyed, so the mount is gone when the folder is removed.
    // MNT_DETACH lets this work even while a file on the disk is still open.
    if (mounted_)
        ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
#endif
}

}  // namespace hrd::test
