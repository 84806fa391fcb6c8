/*
 * Lowers the CPU and I/O priority of the calling thread, or of a freshly forked child, with the
 * means each platform offers. The steps are independent: one that fails does not keep the next
 * from being tried. The thread version returns the failures as text, while the child version must
 * stay silent.
 */
#include "core/background_priority.h"

#include <cerrno>
#include <cstring>

#ifdef Q_OS_LINUX
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#ifdef Q_OS_MACOS
#include <sys/resource.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace hrd {

namespace {

#ifdef Q_OS_LINUX
// From the kernel's ioprio interface (not in glibc's headers).
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioWhoProcess = 1;

// Reads errno, so it has to be called directly after the failed call, before anything else can
// overwrite it.
QString failure(const char* step)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}
#endif

}  // namespace

// Describes the platform passed in, not the one running. The texts are kept by hand, so they must
// follow any change in lower_current_thread_priority.
QStringList background_priority_steps(Platform platform)
{
    switch (platform) {
    case Platform::Linux:
        return {QStringLiteral("I/O class idle (ioprio_set)"), QStringLiteral("scheduling policy SCHED_IDLE"),
                QStringLiteral("nice 19 (setpriority)")};
    case Platform::MacOS:
        return {QStringLiteral("background band (setpriority PRIO_DARWIN_BG)")};
    case Platform::Windows:
        return {QStringLiteral("background mode (THREAD_MODE_BACKGROUND_BEGIN)")};
    }
    return {};
}

QStringList lower_current_thread_priority()
{
    QStringList failed;
#if defined(Q_OS_LINUX)
    // The thread id, not the process id: on Linux the three calls below then affect this thread
    // alone.
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // The class sits above the low 13 bits, which stay 0: 3 << 13 = 24576.
    const int idle_io = kIoprioClassIdle << kIoprioClassShift;
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, idle_io) != 0)
        failed << failure("ioprio_set");
    sched_param param{};
    // SCHED_IDLE accepts only 0 here; another value makes the call fail.
    param.sched_priority = 0;
    if (::sched_setscheduler(tid, SCHED_IDLE, &param) != 0)
        failed << failure("sched_setscheduler");
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0)
        failed << failure("setpriority");
#elif defined(Q_OS_MACOS)
    if (::setpriority(PRIO_DARWIN_THREAD, 0, PRIO_DARWIN_BG) != 0)
        failed << QStringLiteral("setpriority PRIO_DARWIN_BG failed");
#elif defined(Q_OS_WIN)
    if (!::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN))
        failed << QStringLiteral("SetThreadPriority failed");
#endif
    return failed;
}

// Between fork and exec another thread's lock may be held forever, so nothing here may allocate,
// log or build a QString.
void lower_priority_in_forked_child() noexcept
{
#if defined(Q_OS_LINUX)
    // The child has one thread: 0 names it (and so the process).
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
    sched_param param{};
    param.sched_priority = 0;
    ::sched_setscheduler(0, SCHED_IDLE, &param);
    ::setpriority(PRIO_PROCESS, 0, 19);
#elif defined(Q_OS_MACOS)
    ::setpriority(PRIO_DARWIN_PROCESS, 0, PRIO_DARWIN_BG);
#endif
}

}  // namespace hrd
