#pragma once

// What a run tells its card: one event type, handed to one callback in the
// order things happened. The callback is called on the run's worker threads
// and must only pass the event on to the GUI thread (the card posts it to
// itself and dispatches it there, in one place).

#include "core/figures.h"
#include "core/progress.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <variant>

namespace hrd {

// The stages of a run, entered one after another; the last three end it.
//   Probing        the size probe of every archive
//   CheckingSpace  what the run will add to the disk against its free space
//   Transferring   downloads (an install unpacks meanwhile what is on disk)
//   Unpacking      every archive is on disk; the pool finishes
//   Succeeded      everything is on disk (and unpacked, for an install)
//   Failed         the run stopped with a reason; the card offers Resume
//   Stopped        a stop request (Cancel, logout, close) ended it
enum class RunPhase { Probing, CheckingSpace, Transferring, Unpacking, Succeeded, Failed, Stopped };

QString phase_name(RunPhase phase);
inline bool is_final(RunPhase phase)
{
    return phase == RunPhase::Succeeded || phase == RunPhase::Failed || phase == RunPhase::Stopped;
}

// Which of the card's two bars a count belongs to.
enum class RunStage { Download, Unpack };

namespace run_events {

// A row's percent for the progress page (at most one per whole percent).
struct RowProgress {
    ProgressEvent event;
};
// A row's bytes for its figures line: `done` of `total` (-1: not known), at
// most every few hundred milliseconds and at its end. A row's first report is
// what it had before fetching or unpacking anything (the whole archive for
// one complete on disk), so that speeds count only what arrives after it.
struct RowBytes {
    QString key;
    int64_t done = 0;
    int64_t total = -1;
};
struct RowFinished {
    QString key;
};
// Bytes to add to a bar's count (batched: a few per second).
struct Bytes {
    RunStage stage = RunStage::Download;
    int64_t amount = 0;
};
// A bar's total. The download total comes once, before the downloads. The
// unpacked total is first an estimate from the download sizes and comes
// again, closer, each time an archive has been checked; the last one, before
// the last archive unpacks, is exact.
struct Totals {
    RunStage stage = RunStage::Download;
    int64_t total = 0;
};
// A lost connection is being retried (`on`: the banner shows, the bars stay):
// row `key` tries again in `pause_ms`, retry `retry` of `retries`. Off: every
// transfer goes on again.
struct Trouble {
    bool on = false;
    QString key;
    int retry = 0;
    int retries = 0;
    int pause_ms = 0;
};
// A download report went out for that file (its count rises by one).
struct Reported {
    QString filename;
};
// One archive's download failed: the card's download counters start again
// from zero. The run goes on to its end, which a Phase event tells.
struct Failure {
    RunFailure failure;
};
// The run entered a phase. Failed carries the run's reason. A final phase is
// the last event of a run, sent once its workers are done.
struct Phase {
    RunPhase phase = RunPhase::Probing;
    RunFailure failure;
};

}  // namespace run_events

using RunEvent =
    std::variant<run_events::RowProgress, run_events::RowBytes, run_events::RowFinished, run_events::Bytes,
                 run_events::Totals, run_events::Trouble, run_events::Reported, run_events::Failure, run_events::Phase>;

using RunEventSink = std::function<void(const RunEvent&)>;

}  // namespace hrd
