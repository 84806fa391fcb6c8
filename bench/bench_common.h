#pragma once

// Small helpers shared by the benchmark programs: clocks, generated data,
// timed external commands, the result lines that bench/run gathers into its
// table, and the process's peak resident memory.
//
// Every benchmark program takes two arguments: a scratch folder (made and
// removed by bench/run) and the results file it appends its figures to, one
// line per figure: measure TAB figure TAB goal TAB met.

#include "core/progress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace bench {

inline double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Longest gap between the ticks of a 1 ms timer on the GUI thread, and how
// much of it the GUI thread spent on the processor (the rest it waited: for
// the processor on a loaded machine, or blocked). With HRD_BENCH_STALLS=1
// every gap over 30 ms is printed as it happens (its time since start, its
// length and the GUI thread's processor time in it).
inline double thread_cpu_s()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class StallMeter : public QObject {
public:
    StallMeter()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const double t = now_s();
            const double cpu = thread_cpu_s();
            if (last_ > 0) {
                if (t - last_ > longest_) {
                    longest_ = t - last_;
                    longest_cpu_ = cpu - last_cpu_;
                }
                if (verbose_ && t - last_ > 0.03)
                    std::fprintf(stderr, "    stall at %.2f s: %.1f ms (GUI thread on the processor %.1f ms)\n",
                                 last_ - started_, (t - last_) * 1000.0, (cpu - last_cpu_) * 1000.0);
            }
            last_ = t;
            last_cpu_ = cpu;
        });
    }
    void start()
    {
        longest_ = 0;
        longest_cpu_ = 0;
        last_ = 0;
        started_ = now_s();
        verbose_ = qEnvironmentVariableIntValue("HRD_BENCH_STALLS") != 0;
        timer_.start();
    }
    double stop_ms()
    {
        timer_.stop();
        return longest_ * 1000.0;
    }
    // The GUI thread's processor time during the longest stall.
    double longest_cpu_ms() const { return longest_cpu_ * 1000.0; }

private:
    QTimer timer_;
    double started_ = 0;
    double last_ = 0;
    double last_cpu_ = 0;
    double longest_ = 0;
    double longest_cpu_ = 0;
    bool verbose_ = false;
};

// Progress notes for the person waiting; stdout belongs to the program's log.
template <typename... Args>
void note(const char* format, Args... args)
{
    std::fprintf(stderr, "  ");
    std::fprintf(stderr, format, args...);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

class Results {
public:
    explicit Results(QString path) : path_(std::move(path)) {}
    // met: "yes", "no", or "" for a figure without a goal.
    void add(const QString& measure, const QString& figure, const QString& goal = QStringLiteral("-"),
             const QString& met = QString()) const
    {
        QFile f(path_);
        if (!f.open(QIODevice::Append | QIODevice::Text))
            return;
        QTextStream out(&f);
        out << measure << '\t' << figure << '\t' << goal << '\t' << (met.isEmpty() ? QStringLiteral("-") : met) << '\n';
    }
    void add(const QString& measure, const QString& figure, const QString& goal, bool met) const
    {
        add(measure, figure, goal, met ? QStringLiteral("yes") : QStringLiteral("no"));
    }

private:
    QString path_;
};

inline QString num(double v, int decimals = 2)
{
    return QString::number(v, 'f', decimals);
}

inline double mb_per_s(int64_t bytes, double seconds)
{
    return seconds > 0 ? double(bytes) / 1e6 / seconds : 0;
}

// Deterministic bytes that no compressor can shrink.
class Noise {
public:
    explicit Noise(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    void fill(char* data, size_t size)
    {
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const uint64_t v = next();
            std::memcpy(data + i, &v, 8);
        }
        if (i < size) {
            const uint64_t v = next();
            std::memcpy(data + i, &v, size - i);
        }
    }
    uint64_t next()
    {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return x_;
    }

private:
    uint64_t x_;
};

inline QByteArray noise_bytes(int size, uint64_t seed)
{
    QByteArray data(size, Qt::Uninitialized);
    Noise(seed).fill(data.data(), size_t(size));
    return data;
}

inline bool write_noise_file(const QString& path, int64_t size, uint64_t seed)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    Noise noise(seed);
    std::vector<char> block(4 << 20);
    for (int64_t left = size; left > 0;) {
        const int64_t n = std::min<int64_t>(left, int64_t(block.size()));
        noise.fill(block.data(), size_t(n));
        if (f.write(block.data(), n) != n)
            return false;
        left -= n;
    }
    return f.flush();
}

// Reads files once so that every timed run finds them in the page cache.
inline void warm(const QStringList& paths)
{
    std::vector<char> block(4 << 20);
    for (const QString& p : paths) {
        QFile f(p);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        while (f.read(block.data(), qint64(block.size())) > 0) {
        }
    }
}

// Writes dirty pages out, so that no write-back of earlier data runs during a
// timed step (generated files would otherwise be flushed in the middle of it).
inline void settle()
{
    ::sync();
}

inline void fresh_dir(const QString& path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

// Processor time (user + system) used so far by this process, or by its
// children that have ended.
inline double cpu_s(int who = RUSAGE_SELF)
{
    rusage r{};
    getrusage(who, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Timing {
    double wall = -1;  // seconds; -1 when the step failed
    double cpu = -1;   // processor seconds of the step
};

// Runs a program with its output discarded; wall and processor time, or
// wall -1 when it could not start or exited with an error status.
inline Timing timed_tool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    const double c0 = cpu_s(RUSAGE_CHILDREN);
    const double t0 = now_s();
    p.start(program, args);
    if (!p.waitForStarted(-1))
        return {};
    p.waitForFinished(-1);
    Timing t{now_s() - t0, cpu_s(RUSAGE_CHILDREN) - c0};
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return t;
}

inline double timed_command(const QString& program, const QStringList& args)
{
    return timed_tool(program, args).wall;
}

// Sum of the sizes of the regular files below a folder.
inline int64_t tree_bytes(const QString& root)
{
    int64_t total = 0;
    QStringList stack{root};
    while (!stack.isEmpty()) {
        const QDir dir(stack.takeLast());
        for (const QFileInfo& info :
             dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (info.isDir())
                stack << info.absoluteFilePath();
            else
                total += info.size();
        }
    }
    return total;
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when missing.
inline long proc_status_kb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Progress events of a run per row, to check that each row gets at most one
// event per whole percent. Thread-safe.
class RowLog {
public:
    void add(const hrd::ProgressEvent& e)
    {
        std::lock_guard<std::mutex> l(m_);
        rows_[e.key].push_back(e.percent);
    }
    int events(const QString& key) const
    {
        std::lock_guard<std::mutex> l(m_);
        const auto it = rows_.find(key);
        return it == rows_.end() ? 0 : int(it->second.size());
    }
    // Events whose whole percent is the same as the one before on that row.
    int repeats(const QString& key) const
    {
        std::lock_guard<std::mutex> l(m_);
        const auto it = rows_.find(key);
        int n = 0;
        if (it != rows_.end())
            for (size_t i = 1; i < it->second.size(); ++i)
                if (long(it->second[i]) == long(it->second[i - 1]))
                    ++n;
        return n;
    }
    double last(const QString& key) const
    {
        std::lock_guard<std::mutex> l(m_);
        const auto it = rows_.find(key);
        return it == rows_.end() || it->second.empty() ? -1 : it->second.back();
    }
    // "N events, M repeated whole percents, last P"
    QString summary(const QString& key) const
    {
        return QStringLiteral("%1 events, %2 repeated, last %3").arg(events(key)).arg(repeats(key)).arg(last(key));
    }
    bool good(const QString& key) const
    {
        return events(key) > 0 && events(key) <= 101 && repeats(key) == 0 && last(key) == 100;
    }

private:
    mutable std::mutex m_;
    std::map<QString, std::vector<double>> rows_;
};

// The best (smallest) of several timings: wall time, and processor time apart.
struct Best {
    double value = std::numeric_limits<double>::infinity();
    double cpu = std::numeric_limits<double>::infinity();
    void take(double v)
    {
        if (v >= 0 && v < value)
            value = v;
    }
    void take(const Timing& t)
    {
        if (t.wall < 0)
            return;
        take(t.wall);
        cpu = std::min(cpu, t.cpu);
    }
    bool valid() const { return value != std::numeric_limits<double>::infinity(); }
};

}  // namespace bench
