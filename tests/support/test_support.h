#pragma once

// Shared test helpers: every test process runs with its own temporary HOME,
// XDG folders and settings store, so no test touches the user's files.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace hrd::test {

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR
// and the QSettings user scope at folders inside a temporary directory that
// lives until the process ends, and forgets the session bus's address.
// Call first in initTestCase (before any QSettings is opened).
QString isolate_user_folders();

// The temporary root made by isolate_user_folders().
QString sandbox_root();

// Collects log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& line) const;           // exact line
    bool contains_prefix(const QString& prefix) const;  // a line starting with prefix
    void clear();

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

// The whole content of a file (empty when it cannot be read).
QByteArray file_bytes(const QString& path);

// Every file below a folder (hidden ones and links too), relative to it, sorted.
QStringList files_below(const QString& folder);

// size bytes of deterministic noise (incompressible data) for a seed.
QByteArray noise(int size, int seed);

// A file of the test data (tests/data) in the source tree.
QString test_data(const QString& relative);

// The real RAR sets kept with the test data: "rar4" (6 volumes, part1 ...) and
// "rar5" (8 volumes, part01 ...).
struct RealSet {
    QString folder;  // below tests/data/real-archives
    QString stem;    // the volumes' names before ".partN.rar"
    int volumes = 0;
};
RealSet real_set(const QString& which);

// Copies a real set into dir under a product's archive names
// "<base>.partN.rar"; returns the copies' file names in order.
QStringList copy_real_set(const QString& which, const QString& dir, const QString& base);

// What the real sets unpack to: path inside the product -> SHA-256 (hex),
// from tests/data/real-archives/sha256sums.txt, for one set.
QMap<QString, QByteArray> real_set_digests(const QString& which);

// SHA-256 (hex) of a file's bytes; empty when it cannot be read.
QByteArray sha256_of(const QString& path);

// A proxy on 127.0.0.1 that asks for credentials: every request, and every
// CONNECT, is answered with 407. Notes the first line of each.
class CredentialsProxy {
public:
    CredentialsProxy() = default;
    ~CredentialsProxy();
    CredentialsProxy(const CredentialsProxy&) = delete;
    CredentialsProxy& operator=(const CredentialsProxy&) = delete;

    bool start();
    QString url() const;  // "http://127.0.0.1:<port>"
    QStringList requests() const;

private:
    void serve();
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    QStringList requests_;
};

// Waits (processing events) until cond() holds or timeout_ms passes.
bool wait_until(const std::function<bool()>& cond, int timeout_ms = 10000);

// A small file system of its own (tmpfs of `bytes`), mounted on a temporary
// folder while alive, so that a disk really fills up. Mounting needs the
// right to (root); without it ok() is false and error() says why.
class SmallDisk {
public:
    explicit SmallDisk(qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return mounted_; }
    QString path() const { return dir_.path(); }
    QString error() const { return error_; }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
    QString error_;
};

}  // namespace hrd::test
