/*
 * Passes a stop signal from the handler to the event loop. The handler writes the signal's number
 * as one byte; the notifier at the other end calls read_signal(), which emits received(). The pair
 * and flags are global because a signal handler has no object to work with, and g_installed lets
 * one object at a time own them.
 */
#include "stop_signals.h"

#include "core/log.h"

#include <QSocketNotifier>
#include <cstring>

#ifdef Q_OS_UNIX
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// [0] written by the handler, [1] read by the notifier.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};
volatile std::sig_atomic_t g_seen = 0;

extern "C" void on_stop_signal(int signal_number)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int saved_errno = errno;
    if (g_seen) {
        // Asked again while the first request is handled: end now.
        std::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
    } else {
        // Stays set until the destructor, so SIGINT after SIGTERM counts as a second request.
        g_seen = 1;
        const unsigned char byte = static_cast<unsigned char>(signal_number);
        const ssize_t written = ::write(g_pipe[0], &byte, 1);
        (void)written;
    }
    errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent)
{
    if (g_installed.exchange(true))
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0) {
        hrd::log(QStringLiteral("Cannot watch for stop signals:"), QString::fromLocal8Bit(std::strerror(errno)));
        g_installed = false;
        return;
    }
    // Non-blocking, so the handler cannot hang on a full buffer and read_signal() stops once the
    // socket is empty.
    for (int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    notifier_ = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::read_signal);

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    installed_ = true;
}

StopSignals::~StopSignals()
{
    if (!installed_)
        return;
    // Before the closing below, or a late signal would write to a closed descriptor.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    delete notifier_;
    notifier_ = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_seen = 0;
    g_installed = false;
}

void StopSignals::read_signal()
{
    unsigned char byte = 0;
    while (::read(g_pipe[1], &byte, 1) == 1) {
        hrd::log(QStringLiteral("Received stop signal"), static_cast<int>(byte));
        emit received(static_cast<int>(byte));
    }
}

#else

StopSignals::StopSignals(QObject* parent) : QObject(parent) {}

StopSignals::~StopSignals() = default;

void StopSignals::read_signal() {}

#endif
