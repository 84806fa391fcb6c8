/*
 * Turns facts about a download into plans, verdicts and retry decisions, keeping no state between
 * calls. plan_attempt weighs the probe against the file and record on disk; its AttemptPlan then
 * goes to judge_answer as the request, because the same answer can mean different things for a
 * resumed and a fresh attempt. judge_finished compares the byte count once the transfer has ended,
 * and decide_retry picks the pause after a lost connection. Sizes of -1 mean unknown throughout,
 * so they are tested for before they are compared.
 */
#include "core/download_decisions.h"

namespace hrd {

// Entity tags settle the matter when both sides have one, so differing dates are then ignored.
// With no kind of validator present on both sides the result is false: nothing comparable counts
// as no difference, not as proof of the same file.
bool validators_differ(const PartialRecord& a, const PartialRecord& b)
{
    if (!a.etag.empty() && !b.etag.empty())
        return a.etag != b.etag;
    if (!a.last_modified.empty() && !b.last_modified.empty())
        return a.last_modified != b.last_modified;
    return false;
}

// The groups are tried in order and the first match wins: a text with both "expired" and
// "certificate chain" gives "expiry". Lowercasing first lets the lowercase patterns match any
// capitalisation.
QString failed_certificate_check(const std::string& error_text)
{
    const QString text = QString::fromStdString(error_text).toLower();
    if (text.contains(QLatin1String("expired")) || text.contains(QLatin1String("not yet valid")))
        return QStringLiteral("expiry");
    if (text.contains(QLatin1String("host name")) || text.contains(QLatin1String("hostname"))
        || text.contains(QLatin1String("subject name")) || text.contains(QLatin1String("does not match")))
        return QStringLiteral("host name");
    if (text.contains(QLatin1String("issuer")) || text.contains(QLatin1String("self-signed"))
        || text.contains(QLatin1String("self signed")) || text.contains(QLatin1String("unknown ca"))
        || text.contains(QLatin1String("certificate chain")) || text.contains(QLatin1String("ca cert")))
        return QStringLiteral("issuer");
    return QStringLiteral("other check");
}

namespace {

// True when the probe tells of another file than the record: another size,
// or another validator.
bool probe_contradicts(const std::optional<ProbeFacts>& probe, const PartialRecord& record)
{
    if (!probe)
        return false;
    if (probe->size >= 0 && record.size >= 0 && probe->size != record.size)
        return true;
    return validators_differ(probe->validators, record);
}

AttemptPlan plan_without_record(const std::optional<ProbeFacts>& probe, const DiskFacts& disk)
{
    // The probe's size must be known; disk.size is at least 0 here because plan_attempt has
    // already dealt with a missing file.
    if (probe && probe->size >= 0 && disk.size == probe->size)
        return AttemptPlan::complete(disk.size);
    return AttemptPlan::fresh(QStringLiteral("its size is not the server's"));
}

AttemptPlan plan_partial(const DiskFacts& disk, const PartialRecord& record)
{
    // Every byte arrived but the record was left (the program ended in between).
    if (record.size >= 0 && disk.size == record.size)
        return AttemptPlan::complete(disk.size);
    // Must come before the length comparison: any file is longer than a size of -1 and would get
    // the wrong reason.
    if (record.size < 0)
        return AttemptPlan::fresh(QStringLiteral("its size was not told"));
    if (disk.size > record.size)
        return AttemptPlan::fresh(QStringLiteral("it is longer than the server's file"));
    if (record.if_range().empty())
        return AttemptPlan::fresh(QStringLiteral("the server gave nothing to ask for the rest with"));
    // An empty file has nothing to continue, so it starts afresh without a reason to log. An empty
    // file whose record also says 0 was already taken as complete above.
    if (disk.size == 0)
        return AttemptPlan::fresh();
    return AttemptPlan::resume(disk.size, record);
}

}  // namespace

AttemptPlan plan_attempt(const std::optional<ProbeFacts>& probe, const DiskFacts& disk)
{
    if (disk.size < 0)
        return AttemptPlan::fresh();
    if (!disk.record)
        return plan_without_record(probe, disk);
    const PartialRecord& record = *disk.record;
    // A partial record's size came from an answer, which may have told none
    // (a chunked one) or less than it sent: when the probe names the same
    // file by the same validator, the probe's size stands. The rest is then
    // asked for with that validator, so another file is never appended.
    if (!record.complete && probe && probe->size >= 0 && probe->size != record.size && !record.if_range().empty()
        && probe->validators.if_range() == record.if_range()) {
        // Works on a copy, as the record belongs to the caller's facts. With 3000 bytes on disk, a
        // recorded size of 1000 and a probed 5000, the old size would make the file too long; the
        // corrected one resumes from 3000. This has to precede probe_contradicts, which takes any
        // difference in size for another file.
        PartialRecord sized = record;
        sized.size = probe->size;
        return plan_partial(disk, sized);
    }
    if (probe_contradicts(probe, record))
        return AttemptPlan::fresh(QStringLiteral("the server's file is not the one on disk any more"));
    if (!record.complete)
        return plan_partial(disk, record);
    if (record.size >= 0 && disk.size == record.size)
        return AttemptPlan::complete(disk.size);
    return AttemptPlan::fresh(QStringLiteral("its size is not the one recorded"));
}

namespace {

Verdict judge_range(const AttemptPlan& request, const AnswerFacts& answer)
{
    if (request.kind != AttemptPlan::Kind::ResumeFrom) {
        // A part that was not asked for: of use only when it is the whole file.
        if (answer.range && answer.range->first == 0 && answer.range->total > 0
            && answer.range->last == answer.range->total - 1)
            return Verdict::fresh(answer.range->total);
        return Verdict::fail(RunFailure::Kind::BadAnswer,
                             QStringLiteral("failed: the server sent a part of the file that was not asked for"));
    }
    const PartialRecord& record = request.record;
    const auto& range = answer.range;
    // The range must run from the requested byte to the file's last: for 300 bytes on disk of
    // 1000, only 300-999 of 1000 passes. An earlier start would repeat bytes, a later one leave a
    // gap.
    if (!range || range->first != request.from || range->total != record.size || range->last != range->total - 1)
        return Verdict::restart(QStringLiteral("the server's answer does not continue the file"));
    // An answer without validators passes this test, since validators_differ finds nothing to
    // compare.
    if (validators_differ(answer.validators, record))
        return Verdict::restart(QStringLiteral("the server sends the rest of another file"));
    return Verdict::append(request.from, record.size);
}

}  // namespace

Verdict judge_answer(const AttemptPlan& request, const AnswerFacts& answer, int64_t probed_size)
{
    const bool resuming = request.kind == AttemptPlan::Kind::ResumeFrom;
    // Handled ahead of the general error statuses, because for a resumed request it leads to a
    // restart from zero and not to a failure.
    if (answer.status == 416) {
        if (resuming)
            return Verdict::restart(QStringLiteral("the server's file is shorter now"));
        return Verdict::fail(RunFailure::Kind::ServerStatus, QStringLiteral("failed with status 416"), 416);
    }
    if (answer.status >= 400)
        return Verdict::fail(RunFailure::Kind::ServerStatus, QStringLiteral("failed with status %1").arg(answer.status),
                             answer.status);
    if (answer.status < 200 || answer.status >= 300)
        return Verdict::fail(RunFailure::Kind::BadAnswer,
                             QStringLiteral("failed: the server answered with status %1").arg(answer.status));
    if (!answer.encoding.isEmpty())
        return Verdict::fail(
            RunFailure::Kind::BadAnswer,
            QStringLiteral("failed: the server sent it encoded (%1), not as the file itself").arg(answer.encoding));
    if (answer.status == 206)
        return judge_range(request, answer);
    // The whole file.
    const int64_t length = answer.content_length;
    // Reached only by successful answers other than 206, whose length is that of the whole file; a
    // part's length would not be comparable with the probe's size.
    if (length >= 0 && probed_size >= 0 && length != probed_size)
        return Verdict::fail(RunFailure::Kind::BadAnswer,
                             QStringLiteral("does not match its announced size: the server announces %1 bytes, %2 "
                                            "announced before")
                                 .arg(static_cast<long long>(length))
                                 .arg(static_cast<long long>(probed_size)));
    return Verdict::fresh(length, resuming ? QStringLiteral("the server sends it whole") : QString());
}

Finish judge_finished(int64_t count, int64_t length, int64_t probed_size)
{
    // The two sizes contradict each other, so the result is TooLong whatever the count, even when
    // the announced length is the smaller one.
    if (length >= 0 && probed_size >= 0 && length != probed_size)
        return Finish::TooLong;
    const int64_t expected = length >= 0 ? length : probed_size;
    // With neither size known any count is Complete, so the caller has to settle first, with
    // unsized_end_trusted, whether such an end can be believed.
    if (expected < 0 || count == expected)
        return Finish::Complete;
    return count < expected ? Finish::CutShort : Finish::TooLong;
}

bool unsized_end_trusted(const UnsizedEnd& end)
{
    if (end.size_told_again || end.chunked || end.appended)
        return true;
    // A told length rules out trust here, since the count could then only be checked against a
    // figure that nothing else confirms.
    return end.server_tells_no_size && !end.told_length;
}

RetryDecision decide_retry(int lost_in_a_row, std::chrono::steady_clock::duration since_progress,
                           const std::vector<int>& pauses_ms)
{
    RetryDecision decision;
    // Time is checked first, so the download ends here even with pauses left in the list.
    if (since_progress >= kLongestWithoutProgress) {
        decision.give_up = true;
        decision.why = QStringLiteral("no new byte for %1 minutes")
                           .arg(std::chrono::duration_cast<std::chrono::minutes>(kLongestWithoutProgress).count());
        return decision;
    }
    // The negative test guards the cast, which would turn -1 into a huge index. An empty list
    // gives up at the first loss.
    if (lost_in_a_row < 0 || static_cast<size_t>(lost_in_a_row) >= pauses_ms.size()) {
        decision.give_up = true;
        decision.why = QStringLiteral("the retries are spent");
        return decision;
    }
    // With pauses of 1000 and 5000 ms, a count of 0 waits 1000 as retry 1, a count of 1 waits 5000
    // as retry 2, and a count of 2 has already given up above.
    decision.pause_ms = pauses_ms[static_cast<size_t>(lost_in_a_row)];
    decision.retry = lost_in_a_row + 1;
    return decision;
}

}  // namespace hrd
