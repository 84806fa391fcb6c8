#include "core/line_process.h"

#include "core/background_priority.h"

#include <QTextCodec>

#ifdef Q_OS_UNIX
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif
extern char** environ;
#else
#include <QProcess>
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif
#endif

namespace hrd {

namespace {
constexpr int kPollIntervalMs = 100;

// Takes the next line out of `pending` (at the end of output also a last one
// without a line end); false when no line is whole yet.
bool take_line(QByteArray& pending, bool eof, QTextCodec* codec, QString& line)
{
    const int newline = pending.indexOf('\n');
    if (newline < 0 && (!eof || pending.isEmpty()))
        return false;
    const int length = newline >= 0 ? newline : pending.size();
    QByteArray bytes = pending.left(length);
    pending.remove(0, newline >= 0 ? length + 1 : length);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    line = codec ? codec->toUnicode(bytes) : QString::fromLocal8Bit(bytes);
    return true;
}
}  // namespace

#ifdef Q_OS_UNIX

// The child is forked here rather than by QProcess: a forked copy of this
// program that waits for its parent before it execs (as QProcess's own start
// does) is left behind for ever when we are killed in that moment, before
// anything could tie its life to ours. Here the child ties its life to ours
// first thing after the fork, and execs at once.
struct LineProcess::Child {
    pid_t pid = -1;
    int output = -1;  // read end of the merged stdout/stderr pipe
    bool reaped = false;
    int status = -1;  // exit status once reaped, -1 for a crash or a kill
    QString error;

    ~Child()
    {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            reap();
        }
        if (output >= 0)
            ::close(output);
    }

    void reap()
    {
        int raw = 0;
        pid_t done = -1;
        do
            done = ::waitpid(pid, &raw, 0);
        while (done < 0 && errno == EINTR);
        reaped = true;
        status = (done == pid && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    }

    // Everything the child needs is made before the fork: between fork and
    // exec it calls only what is safe in a copy of a multi-threaded process.
    bool start(const QString& program, const QStringList& args, bool background, int64_t memory_limit)
    {
        const QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
        if (path.isEmpty() || !QFileInfo(path).isExecutable()) {
            error = QStringLiteral("%1: program not found").arg(program);
            return false;
        }
        std::vector<QByteArray> storage;
        storage.reserve(static_cast<size_t>(args.size()) + 1);
        storage.push_back(QFile::encodeName(path));
        for (const QString& arg : args)
            storage.push_back(QFile::encodeName(arg));
        std::vector<char*> argv;
        argv.reserve(storage.size() + 1);
        for (QByteArray& a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2] = {-1, -1};
        int report[2] = {-1, -1};  // the exec's errno, closed unread when the exec succeeds
        const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_input < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            for (const int fd : {null_input, out[0], out[1], report[0], report[1]})
                if (fd >= 0)
                    ::close(fd);
            return false;
        }
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0)
            exec_child(parent, argv.data(), null_input, out[1], report[1], background, memory_limit);
        const int fork_errno = errno;
        ::close(null_input);
        ::close(out[1]);
        ::close(report[1]);
        if (child < 0) {
            ::close(out[0]);
            ::close(report[0]);
            error = QString::fromLocal8Bit(std::strerror(fork_errno));
            return false;
        }
        pid = child;
        output = out[0];
        int exec_errno = 0;
        ssize_t got = -1;
        do
            got = ::read(report[0], &exec_errno, sizeof exec_errno);
        while (got < 0 && errno == EINTR);
        ::close(report[0]);
        if (got == static_cast<ssize_t>(sizeof exec_errno)) {
            reap();
            error = QStringLiteral("%1: %2").arg(program, QString::fromLocal8Bit(std::strerror(exec_errno)));
            return false;
        }
        return true;
    }

    [[noreturn]] static void exec_child(pid_t parent, char** argv, int input, int output_fd, int report_fd,
                                        bool background, int64_t memory_limit)
    {
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // Our side may have ended before the line above: then at once.
        if (::getppid() != parent)
            ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::dup2(input, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0)
            ::_exit(127);
        if (background)
            lower_priority_in_forked_child();
        if (memory_limit > 0) {
            const rlimit limit{static_cast<rlim_t>(memory_limit), static_cast<rlim_t>(memory_limit)};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(127);  // never run it unbounded when a bound was asked for
        }
        ::execve(argv[0], argv, environ);
        const int why = errno;
        ssize_t ignored = ::write(report_fd, &why, sizeof why);
        (void)ignored;
        ::_exit(127);
    }

    // Appends what the pipe holds, waiting up to a poll interval; false at its end.
    bool read_some(QByteArray& into)
    {
        pollfd watch{output, POLLIN, 0};
        const int ready = ::poll(&watch, 1, kPollIntervalMs);
        if (ready <= 0)
            return ready == 0 || errno == EINTR;
        char buffer[16384];
        const ssize_t got = ::read(output, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<int>(got));
            return true;
        }
        return got < 0 && (errno == EINTR || errno == EAGAIN);
    }
};

LineProcess::LineProcess() = default;
LineProcess::~LineProcess() = default;

bool LineProcess::start(const QString& program, const QStringList& args)
{
    child_ = std::make_unique<Child>();
    pending_.clear();
    stopped_ = false;
    eof_ = false;
    if (!child_->start(program, args, background_, memory_limit_)) {
        eof_ = true;
        return false;
    }
    return true;
}

void LineProcess::kill()
{
    if (child_ && child_->pid > 0 && !child_->reaped)
        ::kill(child_->pid, SIGKILL);
}

int LineProcess::wait_for_exit()
{
    if (!child_ || child_->pid <= 0)
        return -1;
    if (!child_->reaped)
        child_->reap();
    return child_->status;
}

QString LineProcess::error() const
{
    return child_ ? child_->error : QString();
}

#else  // not Unix: QProcess

struct LineProcess::Child {
    QProcess process;

    // Appends what the program has written, waiting up to a poll interval;
    // false at its end.
    bool read_some(QByteArray& into)
    {
        if (process.bytesAvailable() > 0 || process.waitForReadyRead(kPollIntervalMs)) {
            into += process.readAll();
            return true;
        }
        if (process.state() != QProcess::NotRunning)
            return true;
        into += process.readAll();
        return false;
    }
};

LineProcess::LineProcess() = default;

LineProcess::~LineProcess()
{
    if (child_ && child_->process.state() != QProcess::NotRunning) {
        child_->process.kill();
        child_->process.waitForFinished(5000);
    }
}

bool LineProcess::start(const QString& program, const QStringList& args)
{
    constexpr int kStartTimeoutMs = 30000;
    // Made here so that the process object belongs to the thread that runs it.
    child_ = std::make_unique<Child>();
    pending_.clear();
    stopped_ = false;
    eof_ = false;
    QProcess& process = child_->process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setInputChannelMode(QProcess::ManagedInputChannel);
#ifdef Q_OS_WIN
    // A program in the background gets the idle priority class (low CPU
    // priority; its I/O priority follows it).
    process.setCreateProcessArgumentsModifier([background = background_](QProcess::CreateProcessArguments* a) {
        a->flags |= CREATE_NO_WINDOW;
        if (background)
            a->flags |= IDLE_PRIORITY_CLASS;
    });
#endif
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForStarted(kStartTimeoutMs)) {
        eof_ = true;
        return false;
    }
    return true;
}

void LineProcess::kill()
{
    if (child_ && child_->process.state() != QProcess::NotRunning)
        child_->process.kill();
}

int LineProcess::wait_for_exit()
{
    if (!child_ || child_->process.state() == QProcess::Starting)
        return -1;
    QProcess& process = child_->process;
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(-1);
    if (process.error() == QProcess::FailedToStart || process.exitStatus() == QProcess::CrashExit)
        return -1;
    return process.exitCode();
}

QString LineProcess::error() const
{
    return child_ ? child_->process.errorString() : QString();
}

#endif

// The same on every system: each Child's read_some waits for more output.
bool LineProcess::read_line(QString& line, const std::function<bool()>& should_stop)
{
    if (!child_ || stopped_)
        return false;
    QTextCodec* codec = QTextCodec::codecForLocale();
    for (;;) {
        if (take_line(pending_, eof_, codec, line))
            return true;
        if (eof_)
            return false;
        if (should_stop && should_stop()) {
            stopped_ = true;
            return false;
        }
        if (!child_->read_some(pending_))
            eof_ = true;
    }
}

}  // namespace hrd
