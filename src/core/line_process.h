#pragma once

// Runs a command-line program with standard output and standard error merged
// into one pipe and hands its output back line by line. Usable on any thread
// (no event loop needed). The program never outlives the thread that
// started it: it is killed with it, also when this process is killed while
// the program starts.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

namespace hrd {

class LineProcess {
public:
    LineProcess();
    ~LineProcess();  // kills a process that still runs
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // Starts program (a name looked up on the search path, or a path). False if it cannot be started.
    bool start(const QString& program, const QStringList& args);
    // The next program started works at a lowered CPU and I/O priority, set
    // in the child before it runs the program (see background_priority.h).
    void set_background(bool background) { background_ = background; }
    // The next program started may map at most `bytes` of memory (its
    // address space, set in the child before it runs the program; 0: no
    // limit). On systems without such a limit it is not applied.
    void set_memory_limit(int64_t bytes) { memory_limit_ = bytes; }
    // Next line (without its line end, decoded in the console's encoding), or false
    // at the end of output. A last line without a line end is still returned.
    // should_stop is polled while waiting (about every 100 ms); true makes
    // read_line return false with stopped() set.
    bool read_line(QString& line, const std::function<bool()>& should_stop = {});
    bool stopped() const { return stopped_; }
    void kill();
    // Waits for the end; exit status (-1 if it crashed or was killed).
    int wait_for_exit();
    QString error() const;

private:
    struct Child;
    std::unique_ptr<Child> child_;
    QByteArray pending_;
    bool stopped_ = false;
    bool eof_ = false;
    bool background_ = false;
    int64_t memory_limit_ = 0;
};

}  // namespace hrd
