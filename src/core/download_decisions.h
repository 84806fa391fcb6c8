#pragma once

// The decisions of an archive download, as pure functions of what is known:
// what an attempt asks the server for, what an answer means for the request
// it answers, whether a finished transfer holds the whole archive, and when
// a lost connection is worth another attempt. No socket, no file: the
// download (archive_download) gathers the facts and acts on the answers.

#include "core/figures.h"
#include "core/partial_download.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace hrd {

// True when two sets of validators name different files: entity tags
// compared when both have one, else dates when both have one.
bool validators_differ(const PartialRecord& a, const PartialRecord& b);

// Which check of the server's certificate failed, in words for the log
// ("host name", "expiry", "issuer"), from the transfer's error text; "other
// check" when the text does not say.
QString failed_certificate_check(const std::string& error_text);

// What the size probe told of an archive: its size (-1: not told) and the
// validators of the file it saw. Nothing when the probe failed.
struct ProbeFacts {
    int64_t size = -1;
    PartialRecord validators;  // size mirrors `size`
};

// What is on disk under the archive's name.
struct DiskFacts {
    int64_t size = -1;                    // the file's size; -1: no file
    std::optional<PartialRecord> record;  // the record beside it
};

// What an attempt asks for.
struct AttemptPlan {
    enum class Kind {
        AlreadyComplete,  // the file on disk is the archive: nothing to fetch
        ResumeFrom,       // ask for the bytes from `from` on (Range with If-Range)
        Fresh             // ask for the whole file and write it from the first byte
    };
    Kind kind = Kind::Fresh;
    int64_t from = 0;   // ResumeFrom: the bytes already on disk
    int64_t size = -1;  // AlreadyComplete: the archive's size
    QString why;        // for the log: why a file on disk is not trusted or not taken up
    // Resume: the record the bytes on disk came from (its If-Range value and size).
    PartialRecord record;

    static AttemptPlan complete(int64_t size) { return {Kind::AlreadyComplete, 0, size, {}, {}}; }
    static AttemptPlan resume(int64_t from, const PartialRecord& record)
    {
        return {Kind::ResumeFrom, from, -1, {}, record};
    }
    static AttemptPlan fresh(QString why = {}) { return {Kind::Fresh, 0, -1, std::move(why), {}}; }
};

// The first attempt of a download. A file with a complete record is the
// archive while its size is the record's and the probe shows the same file
// (or failed: a probe that cannot be made is no reason to fetch again what
// is known complete); a validator that differs means the server's file was
// replaced, even by one of the same size. A partial record is taken up from
// its last byte while the probe does not contradict it; one whose every byte
// is on disk is complete. A file without a record is complete only when its
// size is the probe's (as archives were kept before records existed).
AttemptPlan plan_attempt(const std::optional<ProbeFacts>& probe, const DiskFacts& disk);

// The head of an answer, as far as the decisions need it.
struct AnswerFacts {
    long status = 0;
    std::optional<ContentRange> range;  // the Content-Range of a 206 or 416; nothing when absent or unreadable
    bool has_range_header = false;      // a Content-Range header was there (readable or not)
    int64_t content_length = -1;        // -1: not announced
    QString encoding;                   // a content coding other than identity; empty when none
    PartialRecord validators;           // the answer's own (empty when it sent none)
};

// What an answer means for the request it answers.
struct Verdict {
    enum class Kind {
        Append,      // the rest of the file: written after the bytes on disk
        WriteFresh,  // the whole file: written from the first byte (the file on disk is emptied)
        Restart,     // the answer does not fit the bytes on disk: they are dropped, ask again from zero
        Fail         // no use asking again: the download fails with `failure`
    };
    Kind kind = Kind::Fail;
    int64_t offset = 0;   // Append: where the body goes
    int64_t length = -1;  // the whole file's size as the answer tells it; -1: not told
    RunFailure::Kind failure = RunFailure::Kind::None;
    long status = 0;  // Fail with ServerStatus
    // Fail: how the log line "Download of <file> ..." goes on ("failed with
    // status 503"); Restart and WriteFresh: why, for the log.
    QString why;

    static Verdict append(int64_t offset, int64_t length) { return {Kind::Append, offset, length, {}, 0, {}}; }
    static Verdict fresh(int64_t length, QString why = {})
    {
        return {Kind::WriteFresh, 0, length, {}, 0, std::move(why)};
    }
    static Verdict restart(QString why) { return {Kind::Restart, 0, -1, {}, 0, std::move(why)}; }
    static Verdict fail(RunFailure::Kind kind, QString why, long status = 0)
    {
        return {Kind::Fail, 0, -1, kind, status, std::move(why)};
    }
};

// Judges an answer against its request and the size the probe recorded
// (-1: none). A range is taken only when it is exactly the rest asked for,
// of a file of the record's size, and the answer's validators (when it
// sends any) are the record's: a server that ignores If-Range would
// otherwise append a new file's bytes to an old file's beginning.
Verdict judge_answer(const AttemptPlan& request, const AnswerFacts& answer, int64_t probed_size);

// How a transfer that ended without an error left the file.
enum class Finish {
    Complete,  // every byte of the archive
    CutShort,  // fewer bytes than the archive has: like a lost connection
    TooLong    // more bytes than the archive has: the answer is not the archive
};
// `count`: bytes the file holds now; `length`: the answer's whole size (-1:
// not told); `probed_size`: the probe's (-1: none). The probe's size is what
// a later run compares the file with, so the file must have it.
Finish judge_finished(int64_t count, int64_t length, int64_t probed_size);

// An answer that ended when no probe told the file's size, and the size was
// asked for again after it.
struct UnsizedEnd {
    bool size_told_again = false;       // the ask after it told a size
    bool server_tells_no_size = false;  // the ask after it was answered, without a size
    bool told_length = false;           // the answer itself announced a length
    bool chunked = false;               // its body ended with its own closing mark
    bool appended = false;              // a range of a file whose size an earlier answer told
};
// Whether the answer's end is taken for the file's end (and judged by
// `judge_finished`). An answer may announce fewer bytes than it sends, and a
// cut looks like the end of an answer without a length: only a second
// answer, a closing mark, or a server that tells no size anywhere (nothing
// better can be known of it) makes the end trusted.
bool unsized_end_trusted(const UnsizedEnd& end);

// A new byte: the file grew past the furthest byte it ever held. A server
// that sends the file again from its start and cuts it at the same place
// brings none, however many bytes each attempt brings.
inline bool new_bytes(int64_t furthest, int64_t on_disk)
{
    return on_disk > furthest;
}

// What starts the retry count again: the file grew by at least this much
// past `mark`, the furthest byte when the count last started (the step may
// take several attempts). A server that cuts every answer after a few bytes
// is given up like one that brings none: at a few bytes an attempt, a large
// archive would take millions of attempts.
constexpr int64_t kRetryProgressStep = int64_t{64} * 1024;
inline bool made_progress(int64_t mark, int64_t on_disk)
{
    return on_disk - mark >= kRetryProgressStep;
}

// How long a download may go without progress before it ends.
constexpr std::chrono::minutes kLongestWithoutProgress{30};

// What to do after a lost connection: wait `pause_ms` and try again (retry
// number `retry`), or give up with `why`.
struct RetryDecision {
    bool give_up = false;
    int pause_ms = 0;
    int retry = 0;  // 1 for the first retry
    QString why;
};

// The retries of one download: `lost_in_a_row` lost attempts since the last
// progress, `since_progress` the time since then (or since the download
// began). The count starts again only with progress (the caller resets it).
RetryDecision decide_retry(int lost_in_a_row, std::chrono::steady_clock::duration since_progress,
                           const std::vector<int>& pauses_ms);

}  // namespace hrd
