#pragma once

// Work that should stay out of the way of an audio program on the same
// machine (installing, verifying) runs on threads whose CPU and I/O priority
// is lowered, one thread at a time: the rest of the program keeps its own.
//
// Linux: the thread's I/O class becomes idle (ioprio_set on the thread id:
// the disk serves it only when nobody else asks), its scheduling policy
// SCHED_IDLE and its nice value 19 (setpriority on the thread id), so that it
// runs only on a core nobody else wants. macOS: the thread is put in the
// background band (setpriority(PRIO_DARWIN_THREAD, 0, PRIO_DARWIN_BG)), which
// lowers its CPU priority and throttles its disk and network I/O. Windows:
// SetThreadPriority(THREAD_MODE_BACKGROUND_BEGIN), which gives the thread
// very low I/O and memory priority as well as a low CPU priority.

#include "core/platform.h"

#include <QString>
#include <QStringList>

namespace hrd {

// What lowering a thread's priority does on a system, step by step, as the
// log says it (one line per step).
QStringList background_priority_steps(Platform platform);

// Lowers the calling thread's CPU and I/O priority as background_priority_steps
// says for the system the program runs on. Returns the steps that failed
// (empty when all took effect); a failure never stops the work.
QStringList lower_current_thread_priority();

// The same for a whole process, called in a child between fork and exec:
// only system calls that are safe there, failures ignored (the program runs
// at the priority it inherited). Linux and macOS; elsewhere nothing.
void lower_priority_in_forked_child() noexcept;

}  // namespace hrd
