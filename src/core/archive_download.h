#pragma once

// One archive's download: its life as a state machine, and the download
// that drives it with real answers and a real file.
//
//   Planned ──plan──▶ Requesting ──answer──▶ Receiving ──end──▶ Complete
//      ▲  │              │   │                  │
//      │  └─complete─────┼───┼──────────────────┼──▶ Complete
//      │                 │   └─restart─▶ Planned │
//      │                 └──lost──┐  ┌──lost─────┘
//      │                          ▼  ▼
//      └───────retry due──── RetryWait      (retries spent, no progress for
//                                            long, a failing answer or a
//                                            write error: Failed; a stop
//                                            request from any state: Stopped)

#include "core/download_decisions.h"
#include "core/run_context.h"

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace hrd {

class GrowingArchive;

// The name of a content coding other than identity that an archive answer
// announces (Content-Encoding, or a Transfer-Encoding beyond chunked); empty
// when the body is the file itself.
QString foreign_encoding(const http::Response& head);

// Asks the server for an archive's first byte (`options` as for its
// download): the answer tells its size and validators. Nothing when the
// server does not tell them (an error, no size, an encoded answer). The byte
// is read, so that the connection serves the next request; a server that
// sends the whole file instead is left after its head. `answered`, when
// given, says whether the server gave the file's head at all (it may have
// told no size): nothing then means a server that tells no size.
std::optional<ProbeFacts> probe_archive(http::Session& session, const std::string& url, http::Options options,
                                        bool* answered = nullptr);

class DownloadMachine {
public:
    enum class State { Planned, Requesting, Receiving, RetryWait, Complete, Failed, Stopped };

    // What to ask for next (from Planned).
    struct Plan {
        AttemptPlan plan;
    };
    // The head of an answer, judged against its request (from Requesting).
    struct Answer {
        Verdict verdict;
    };
    // The transfer ended without an error (from Receiving); `on_disk` bytes
    // of the file are written.
    struct Ended {
        Finish finish = Finish::Complete;
        int64_t on_disk = 0;
        int64_t expected = -1;  // the size the file should have had (-1: not known)
    };
    // The connection was lost (from Requesting or Receiving); `on_disk`
    // bytes of the file are written.
    struct Lost {
        int64_t on_disk = 0;
    };
    // The pause before the next attempt is over (from RetryWait).
    struct RetryDue {};
    // The download cannot go on for a reason of its own (a write the disk
    // refused, a name that leaves the archives folder, an error of the
    // transfer other than a lost connection).
    struct Broke {
        RunFailure failure;
    };
    // A stop request.
    struct Stop {};
    using Event = std::variant<Plan, Answer, Ended, Lost, RetryDue, Broke, Stop>;

    // `filename`: the archive (for the failure's log line); `pauses_ms`: the
    // pauses before the retries; `now`: when the download began.
    DownloadMachine(QString filename, std::vector<int> pauses_ms, std::chrono::steady_clock::time_point now);

    // Takes an event at time `now` and returns the new state. An event the
    // state does not expect changes nothing.
    State on(const Event& event, std::chrono::steady_clock::time_point now);

    State state() const { return state_; }
    bool ended() const { return state_ == State::Complete || state_ == State::Failed || state_ == State::Stopped; }
    // Requesting: what this attempt asks for.
    const AttemptPlan& request() const { return request_; }
    // Receiving: what the answer brings.
    const Verdict& verdict() const { return verdict_; }
    // RetryWait: the pause and the retry's number.
    const RetryDecision& retry() const { return retry_; }
    // Failed: why.
    const RunFailure& failure() const { return failure_; }
    // Complete: the archive's size.
    int64_t complete_size() const { return complete_size_; }
    int retries() const { return static_cast<int>(pauses_ms_.size()); }

private:
    State take(const Plan& e);
    State take(const Answer& e);
    State take(const Ended& e, std::chrono::steady_clock::time_point now);
    State take(const Lost& e, std::chrono::steady_clock::time_point now);
    State fail(RunFailure::Kind kind, const QString& line, long status = 0);

    QString filename_;
    std::vector<int> pauses_ms_;
    State state_ = State::Planned;
    AttemptPlan request_;
    Verdict verdict_;
    RetryDecision retry_;
    RunFailure failure_;
    int64_t complete_size_ = -1;
    int64_t furthest_ = -1;   // the furthest byte the file ever held (-1: before the first plan)
    int64_t count_mark_ = 0;  // the furthest byte when the retry count last started
    std::chrono::steady_clock::time_point progress_at_;
    int lost_in_a_row_ = 0;
    int restarts_ = 0;
};

// The download of one archive into the archives folder, across its attempts
// and retries. For an install's large ZIP archive its end is fetched first
// and the pool is handed the archive to unpack while it downloads.
class ArchiveDownload {
public:
    // `arriving`: set for an install's downloads: hands an archive to the
    // pool to unpack while it downloads.
    using Arriving = std::function<void(const QString& filename, const std::shared_ptr<GrowingArchive>& archive)>;
    ArchiveDownload(RunContext& run, http::Session& session, const RunLink& link, Arriving arriving);
    ~ArchiveDownload();
    ArchiveDownload(const ArchiveDownload&) = delete;
    ArchiveDownload& operator=(const ArchiveDownload&) = delete;

    // Runs the download to its end: true when the archive is complete on
    // disk (its row finished and its report handed on), false when it failed
    // (the failure is recorded) or a stop came.
    bool run();
    // Complete: the archive's size.
    int64_t size() const { return machine_.complete_size(); }
    // Complete: true when it was complete on disk before this run (nothing
    // was fetched, nothing is reported).
    bool was_on_disk() const { return skipped_; }

private:
    struct Transfer;
    struct Attempt;
    http::Options options() const;
    // Hands the machine an event and does what its change of state asks for.
    void step(const DownloadMachine::Event& event);
    AttemptPlan plan_next();
    void attempt();
    bool take_head(const AttemptPlan& plan, const http::Response& head, Attempt& at);
    bool take_data(Attempt& at, const char* data, size_t size);
    // How an attempt ended, for the machine; nothing when its head was judged already.
    std::optional<DownloadMachine::Event> ending_of(const http::Response& response, const Attempt& at);
    // A transfer that ended well: whether the file is the archive, judged by
    // the probe's size, or when the probe told none by the size asked for
    // again now.
    DownloadMachine::Event ended(const Attempt& at);
    // An answer whose end is not trusted (`unsized_end_trusted`).
    DownloadMachine::Event unconfirmed(const Attempt& at);
    bool same_as_probed(const PartialRecord& record) const;
    // Before the first byte of an archive the probe could not size: whether
    // the length its answer tells fits beside what the run still writes
    // (else the run's failure says so); from then on it is held like the others.
    bool hold_room_for(int64_t length);
    int64_t counted_size() const;
    void leave_trouble();
    void abandon_file() const;
    void fetch_end_ahead();
    // The bytes [from, size) alone, or why not.
    QString fetch_range(int64_t from, int64_t size, const PartialRecord& validators, QByteArray& out) const;
    void on_complete();
    void on_failed();

    RunContext& run_;
    http::Session& session_;
    RunLink link_;
    Arriving arriving_;
    QString path_;
    QString key_;
    DownloadMachine machine_;
    std::unique_ptr<Transfer> transfer_;
    PartialRecord record_;  // the record of the file being written
    bool in_trouble_ = false;
    bool first_plan_ = true;
    bool skipped_ = false;  // complete on disk before this run: nothing fetched
    // The session's connection may hold the rest of an answer that said less
    // than it sent: the next requests go on connections of their own.
    bool fresh_connection_ = false;
};

}  // namespace hrd
