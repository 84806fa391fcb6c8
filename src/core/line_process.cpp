#include "core/line_process.h"

#include <QProcess>
#include <QTextCodec>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif
#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace hrd {

namespace {
constexpr int kPollIntervalMs = 100;
constexpr int kStartTimeoutMs = 30000;

// A program started by us never outlives us: on Linux the system kills it
// when the thread that started it ends (the program with it, killed or
// not). Set in the child between fork and exec.
class ChildProcess : public QProcess {
protected:
    void setupChildProcess() override
    {
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Our side may have ended before the line above: then at once.
        if (::getppid() != parent_)
            ::_exit(127);
#endif
    }

private:
#ifdef Q_OS_LINUX
    const pid_t parent_ = ::getpid();
#endif
};

}  // namespace

LineProcess::LineProcess() = default;

LineProcess::~LineProcess()
{
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

bool LineProcess::start(const QString& program, const QStringList& args)
{
    // Made here so that the process object belongs to the thread that runs it.
    process_ = std::make_unique<ChildProcess>();
    pending_.clear();
    stopped_ = false;
    eof_ = false;
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setInputChannelMode(QProcess::ManagedInputChannel);
#ifdef Q_OS_WIN
    process_->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* a) { a->flags |= CREATE_NO_WINDOW; });
#endif
    process_->start(program, args, QIODevice::ReadOnly);
    if (!process_->waitForStarted(kStartTimeoutMs)) {
        eof_ = true;
        return false;
    }
    return true;
}

bool LineProcess::read_line(QString& line, const std::function<bool()>& should_stop)
{
    if (!process_ || stopped_)
        return false;
    QTextCodec* codec = QTextCodec::codecForLocale();
    const auto take = [&](int length, int skip) {
        QByteArray bytes = pending_.left(length);
        pending_.remove(0, length + skip);
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        line = codec ? codec->toUnicode(bytes) : QString::fromLocal8Bit(bytes);
        return true;
    };
    for (;;) {
        const int newline = pending_.indexOf('\n');
        if (newline >= 0)
            return take(newline, 1);
        if (eof_) {
            if (pending_.isEmpty())
                return false;
            return take(pending_.size(), 0);
        }
        if (should_stop && should_stop()) {
            stopped_ = true;
            return false;
        }
        if (process_->bytesAvailable() > 0) {
            pending_ += process_->readAll();
            continue;
        }
        if (process_->state() == QProcess::NotRunning) {
            pending_ += process_->readAll();
            eof_ = true;
            continue;
        }
        if (process_->waitForReadyRead(kPollIntervalMs))
            pending_ += process_->readAll();
        else if (process_->state() == QProcess::NotRunning) {
            pending_ += process_->readAll();
            eof_ = true;
        }
    }
}

void LineProcess::kill()
{
    if (process_ && process_->state() != QProcess::NotRunning)
        process_->kill();
}

int LineProcess::wait_for_exit()
{
    if (!process_ || process_->state() == QProcess::Starting)
        return -1;
    if (process_->state() != QProcess::NotRunning)
        process_->waitForFinished(-1);
    if (process_->error() == QProcess::FailedToStart)
        return -1;
    if (process_->exitStatus() == QProcess::CrashExit)
        return -1;
    return process_->exitCode();
}

QString LineProcess::error() const
{
    return process_ ? process_->errorString() : QString();
}

}  // namespace hrd
