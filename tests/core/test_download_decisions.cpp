// The decisions of an archive download as tables, without a socket: what an
// attempt asks for, what an answer means for its request, whether a finished
// transfer is the archive, when a lost connection is retried, and the life
// of a download as a state machine driven by events.

#include "core/archive_download.h"
#include "core/download_decisions.h"
#include "test_support.h"

#include <QtTest>

using namespace hrd;
using Clock = std::chrono::steady_clock;

namespace {

PartialRecord record(int64_t size, const char* etag, bool complete = false, const char* date = "")
{
    PartialRecord r;
    r.size = size;
    r.etag = etag;
    r.last_modified = date;
    r.complete = complete;
    return r;
}

// The size goes in twice, as the probe's own and inside its record, so the two agree; -1 means the
// server told none.
std::optional<ProbeFacts> probe(int64_t size, const char* etag, const char* date = "")
{
    return ProbeFacts{size, record(size, etag, false, date)};
}

// Holds no value, for a probe without an answer. That differs from a probe that answered with size
// -1, which can still carry a validator to compare.
const std::optional<ProbeFacts> kProbeFailed;

// Plans are compared as text so that a failing row reads in words. The record inside a resume plan
// is left out, so these rows do not check it.
QString plan_text(const AttemptPlan& plan)
{
    switch (plan.kind) {
    case AttemptPlan::Kind::AlreadyComplete:
        return QStringLiteral("complete %1").arg(plan.size);
    case AttemptPlan::Kind::ResumeFrom:
        return QStringLiteral("resume %1").arg(plan.from);
    case AttemptPlan::Kind::Fresh:
        break;
    }
    return QStringLiteral("fresh");
}

// Append prints the offset and the size of the whole file, not of the part to come: 600 bytes from
// 400 on, of 1000, read "append 400/1000".
QString verdict_text(const Verdict& v)
{
    switch (v.kind) {
    case Verdict::Kind::Append:
        return QStringLiteral("append %1/%2").arg(v.offset).arg(v.length);
    case Verdict::Kind::WriteFresh:
        return QStringLiteral("fresh %1").arg(v.length);
    case Verdict::Kind::Restart:
        return QStringLiteral("restart");
    case Verdict::Kind::Fail:
        break;
    }
    switch (v.failure) {
    case RunFailure::Kind::ServerStatus:
        return QStringLiteral("fail status %1").arg(v.status);
    case RunFailure::Kind::BadAnswer:
        return QStringLiteral("fail bad answer");
    default:
        return QStringLiteral("fail other");
    }
}

// A null range means no Content-Range header at all. Text goes through the real
// parse_content_range, so the rows also depend on that parser. A length of -1 means none was told.
AnswerFacts answer(long status, const char* range = nullptr, int64_t length = -1, const char* etag = "")
{
    AnswerFacts a;
    a.status = status;
    if (range) {
        a.has_range_header = true;
        a.range = parse_content_range(range);
    }
    a.content_length = length;
    a.validators = record(-1, etag);
    return a;
}

}  // namespace

Q_DECLARE_METATYPE(std::optional<ProbeFacts>)
Q_DECLARE_METATYPE(DiskFacts)
Q_DECLARE_METATYPE(AttemptPlan)
Q_DECLARE_METATYPE(AnswerFacts)
Q_DECLARE_METATYPE(UnsizedEnd)

class TestDownloadDecisions : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this first and then the test once for each row. Values streamed into a row
    // must follow the order and types of the columns.
    void what_an_attempt_asks_for_data()
    {
        QTest::addColumn<std::optional<ProbeFacts>>("probe");
        QTest::addColumn<DiskFacts>("disk");
        QTest::addColumn<QString>("plan");
        const auto tag = probe(1000, "\"a\"");
        // DiskFacts takes the byte count on disk and the record kept with it; -1 is no file and {}
        // no record.
        QTest::newRow("nothing on disk") << tag << DiskFacts{-1, {}} << "fresh";
        // Without a record the size is the only evidence: 1000 against a probed 1000 is complete.
        // 999 cannot be resumed, as there is no validator to ask with, and without a probe there
        // is nothing to compare.
        QTest::newRow("kept before records, the server's size") << tag << DiskFacts{1000, {}} << "complete 1000";
        QTest::newRow("kept before records, another size") << tag << DiskFacts{999, {}} << "fresh";
        QTest::newRow("kept before records, probe failed") << kProbeFailed << DiskFacts{1000, {}} << "fresh";
        QTest::newRow("complete record, same file")
            << tag << DiskFacts{1000, record(1000, "\"a\"", true)} << "complete 1000";
        // A same-size replacement on the server is seen by its validator.
        QTest::newRow("complete record, replaced by one of the same size")
            << probe(1000, "\"b\"") << DiskFacts{1000, record(1000, "\"a\"", true)} << "fresh";
        QTest::newRow("complete record, replaced by another size")
            << probe(1200, "\"a\"") << DiskFacts{1000, record(1000, "\"a\"", true)} << "fresh";
        // A failed probe is no reason to fetch and report again what is known complete.
        QTest::newRow("complete record, probe failed")
            << kProbeFailed << DiskFacts{1000, record(1000, "\"a\"", true)} << "complete 1000";
        // Equal sizes are enough for a file already marked complete when neither side has a
        // validator; an unfinished file in that position starts fresh, as a later row shows.
        QTest::newRow("complete record, server without validators")
            << probe(1000, "") << DiskFacts{1000, record(1000, "", true)} << "complete 1000";
        QTest::newRow("complete record, file cut on disk")
            << tag << DiskFacts{600, record(1000, "\"a\"", true)} << "fresh";
        QTest::newRow("partial, same file") << tag << DiskFacts{400, record(1000, "\"a\"")} << "resume 400";
        // The record alone has a size and a validator, enough to ask for the rest and let the
        // answer settle whether the file is the same.
        QTest::newRow("partial, probe failed") << kProbeFailed << DiskFacts{400, record(1000, "\"a\"")} << "resume 400";
        // The probe already saw another file: no need to ask the server to decide.
        QTest::newRow("partial, new validator")
            << probe(1000, "\"b\"") << DiskFacts{400, record(1000, "\"a\"")} << "fresh";
        QTest::newRow("partial, dates differ")
            << probe(1000, "", "Mon, 01 Jan 2024 00:00:00 GMT")
            << DiskFacts{400, record(1000, "", false, "Sun, 31 Dec 2023 00:00:00 GMT")} << "fresh";
        // Nothing could show that the rest belongs to the same file, and joining parts of two
        // files gives a broken archive.
        QTest::newRow("partial, nothing to ask with") << probe(1000, "") << DiskFacts{400, record(1000, "")} << "fresh";
        QTest::newRow("partial, size not told") << probe(-1, "\"a\"") << DiskFacts{400, record(-1, "\"a\"")} << "fresh";
        // A chunked answer told no size; the probe tells it for the same file.
        QTest::newRow("partial, size told by the probe of the same file")
            << tag << DiskFacts{400, record(-1, "\"a\"")} << "resume 400";
        // The probe fills in the size the record lacks. With 1000 of 1000 bytes there, a range
        // would start past the end, so no request is planned.
        QTest::newRow("partial, size told by the probe, every byte there")
            << tag << DiskFacts{1000, record(-1, "\"a\"")} << "complete 1000";
        QTest::newRow("partial, size told by the probe of another file")
            << probe(1000, "\"b\"") << DiskFacts{400, record(-1, "\"a\"")} << "fresh";
        QTest::newRow("partial, size told by the probe, nothing to compare")
            << probe(1000, "") << DiskFacts{400, record(-1, "")} << "fresh";
        // An answer said less than it sent; the probe tells the same file's size.
        QTest::newRow("partial, the probe tells another size of the same file")
            << tag << DiskFacts{400, record(600, "\"a\"")} << "resume 400";
        QTest::newRow("partial, the probe tells a size shorter than on disk")
            << probe(300, "\"a\"") << DiskFacts{400, record(600, "\"a\"")} << "fresh";
        QTest::newRow("partial, the probe tells another size and validator")
            << probe(1000, "\"b\"") << DiskFacts{400, record(600, "\"a\"")} << "fresh";
        QTest::newRow("partial, empty") << tag << DiskFacts{0, record(1000, "\"a\"")} << "fresh";
        QTest::newRow("partial, longer than the file")
            << probe(-1, "\"a\"") << DiskFacts{1200, record(1000, "\"a\"")} << "fresh";
        // Every byte arrived but the program ended before marking it complete.
        QTest::newRow("partial, every byte there") << tag << DiskFacts{1000, record(1000, "\"a\"")} << "complete 1000";
    }
    void what_an_attempt_asks_for()
    {
        QFETCH(std::optional<ProbeFacts>, probe);
        QFETCH(DiskFacts, disk);
        QTEST(plan_text(plan_attempt(probe, disk)), "plan");
    }

    // Each row pairs the request with the answer, because one status can mean different things: a
    // 416 restarts a resume but fails a plain request. A probed size of -1 is unknown.
    void what_an_answer_means_data()
    {
        QTest::addColumn<AttemptPlan>("request");
        QTest::addColumn<AnswerFacts>("answer");
        QTest::addColumn<qint64>("probed");
        QTest::addColumn<QString>("verdict");
        const AttemptPlan fresh = AttemptPlan::fresh();
        // 400 of 1000 bytes are held, so the one part that fits is bytes 400 to 999, the last
        // position being the size less one.
        const AttemptPlan resume = AttemptPlan::resume(400, record(1000, "\"a\""));
        QTest::newRow("whole file") << fresh << answer(200, nullptr, 1000, "\"a\"") << 1000LL << "fresh 1000";
        QTest::newRow("whole file, length not told") << fresh << answer(200) << 1000LL << "fresh -1";
        QTest::newRow("whole file, another size than probed")
            << fresh << answer(200, nullptr, 500) << 1000LL << "fail bad answer";
        QTest::newRow("the rest asked for")
            << resume << answer(206, "bytes 400-999/1000", 600, "\"a\"") << 1000LL << "append 400/1000";
        QTest::newRow("the rest, no validator sent")
            << resume << answer(206, "bytes 400-999/1000", 600) << 1000LL << "append 400/1000";
        // Honours Range, ignores If-Range: its own validator gives it away.
        QTest::newRow("the rest of another file")
            << resume << answer(206, "bytes 400-999/1000", 600, "\"b\"") << 1000LL << "restart";
        // Each of these three ranges misses on one point: a start at 300 instead of 400, an end
        // that leaves out the last 100 bytes, a total of 1200 instead of 1000.
        QTest::newRow("a range from elsewhere") << resume << answer(206, "bytes 300-999/1000") << 1000LL << "restart";
        QTest::newRow("a range short of the end") << resume << answer(206, "bytes 400-899/1000") << 1000LL << "restart";
        QTest::newRow("a range of another size") << resume << answer(206, "bytes 400-1199/1200") << 1000LL << "restart";
        QTest::newRow("a range without Content-Range") << resume << answer(206) << 1000LL << "restart";
        // A 200 brings the file from byte 0, so it replaces the 400 bytes held; appended, it would
        // make 1400.
        QTest::newRow("Range ignored: the whole file")
            << resume << answer(200, nullptr, 1000, "\"a\"") << 1000LL << "fresh 1000";
        // The 400 bytes held reach past a file of 300, and dropping them may help. The plain
        // request in the next row has nothing to drop, so the same status is a failure there.
        QTest::newRow("shorter now") << resume << answer(416, "bytes */300") << 1000LL << "restart";
        QTest::newRow("416 to a plain request") << fresh << answer(416) << 1000LL << "fail status 416";
        QTest::newRow("server error") << resume << answer(503) << 1000LL << "fail status 503";
        QTest::newRow("not found") << fresh << answer(404) << -1LL << "fail status 404";
        // Bytes 0 to 99 are a part, but a range over 0 to 999 of 1000 is the whole file under
        // another status. No content length is told there, so the 1000 comes from the range.
        QTest::newRow("a part not asked for") << fresh << answer(206, "bytes 0-99/1000") << 1000LL << "fail bad answer";
        QTest::newRow("a part not asked for, the whole file")
            << fresh << answer(206, "bytes 0-999/1000") << 1000LL << "fresh 1000";
        QTest::newRow("no content") << fresh << answer(304) << 1000LL << "fail bad answer";
        // The probed size is unknown in this row, so the encoding alone causes the refusal: the
        // bytes of a gzip body are not those of the archive, and neither counts nor offsets would
        // fit.
        AnswerFacts encoded = answer(200, nullptr, 800);
        encoded.encoding = QStringLiteral("gzip");
        QTest::newRow("encoded") << fresh << encoded << -1LL << "fail bad answer";
    }
    void what_an_answer_means()
    {
        QFETCH(AttemptPlan, request);
        QFETCH(AnswerFacts, answer);
        QFETCH(qint64, probed);
        QTEST(verdict_text(judge_answer(request, answer, probed)), "verdict");
    }

    void whether_a_finished_transfer_is_the_archive_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("probed");
        QTest::addColumn<int>("finish");
        QTest::newRow("every byte") << 1000LL << 1000LL << 1000LL << int(Finish::Complete);
        QTest::newRow("sizes not told") << 1000LL << -1LL << -1LL << int(Finish::Complete);
        QTest::newRow("ended early, close-delimited") << 600LL << -1LL << 1000LL << int(Finish::CutShort);
        QTest::newRow("ended early") << 600LL << 1000LL << -1LL << int(Finish::CutShort);
        QTest::newRow("too many bytes") << 1200LL << -1LL << 1000LL << int(Finish::TooLong);
        // The transfer met its own length, so it was not cut. The conflict with the probed 1000
        // comes out as TooLong although 500 is fewer, and not as CutShort, which the machine
        // retries.
        QTest::newRow("another size than probed") << 500LL << 500LL << 1000LL << int(Finish::TooLong);
    }
    void whether_a_finished_transfer_is_the_archive()
    {
        QFETCH(qint64, count);
        QFETCH(qint64, length);
        QFETCH(qint64, probed);
        QTEST(int(judge_finished(count, length, probed)), "finish");
    }

    void whether_an_end_without_a_probed_size_is_trusted_data()
    {
        // told again, tells no size, told a length, chunked, appended
        QTest::addColumn<UnsizedEnd>("end");
        QTest::addColumn<bool>("trusted");
        // This row and the next differ in the first flag alone: the size told again is what makes
        // the end trusted.
        QTest::newRow("the size asked again told") << UnsizedEnd{true, false, true, false, false} << true;
        QTest::newRow("a length nobody else told") << UnsizedEnd{false, false, true, false, false} << false;
        // A length from a server that tells no size when asked is a contradiction. Without the
        // length, two rows on, the same server is consistent and its end is trusted.
        QTest::newRow("a length, the server tells no size when asked")
            << UnsizedEnd{false, true, true, false, false} << false;
        QTest::newRow("no length, the ask failed") << UnsizedEnd{false, false, false, false, false} << false;
        QTest::newRow("no length, a server that tells no size") << UnsizedEnd{false, true, false, false, false} << true;
        QTest::newRow("chunked, the ask failed") << UnsizedEnd{false, false, false, true, false} << true;
        QTest::newRow("a range of a size told before") << UnsizedEnd{false, false, true, false, true} << true;
    }
    void whether_an_end_without_a_probed_size_is_trusted()
    {
        QFETCH(UnsizedEnd, end);
        QTEST(unsized_end_trusted(end), "trusted");
    }

    void when_a_lost_connection_is_retried()
    {
        // Three pauses allow three retries: the count of retries made picks the pause, so 0 gives
        // 2000 and 2 gives 8000, and 3 finds none left. The retry returned is one more than the
        // count.
        const std::vector<int> pauses{2000, 4000, 8000};
        QVERIFY(new_bytes(100, 101));
        QVERIFY(!new_bytes(100, 100));
        QVERIFY(!new_bytes(100, 50));  // started again from zero
        // The step is inclusive: a gain of exactly kRetryProgressStep counts, one byte less does
        // not.
        QVERIFY(made_progress(100, 100 + kRetryProgressStep));
        QVERIFY(!made_progress(100, 99 + kRetryProgressStep));  // a trickle of bytes is not progress yet
        const RetryDecision first = decide_retry(0, std::chrono::seconds(1), pauses);
        QVERIFY(!first.give_up);
        QCOMPARE(first.pause_ms, 2000);
        QCOMPARE(first.retry, 1);
        QCOMPARE(decide_retry(2, std::chrono::seconds(1), pauses).pause_ms, 8000);
        QVERIFY(decide_retry(3, std::chrono::seconds(1), pauses).give_up);
        QVERIFY(decide_retry(0, kLongestWithoutProgress, pauses).give_up);
        QVERIFY(decide_retry(0, std::chrono::seconds(1), {}).give_up);
    }

    // The life of a download, event by event: the states it goes through.
    void download_life_data()
    {
        // One state is noted after each event, so both texts have the same number of words, and an
        // event that changes nothing repeats the state.
        QTest::addColumn<QString>("events");
        QTest::addColumn<QString>("states");
        QTest::addColumn<int>("failure");
        // Events: P plan fresh, R plan resume, C plan complete, A answer append,
        // F answer whole, X answer restart, E answer failing, D ended complete,
        // S ended short (at 10 bytes), L<n> lost at n bytes, W retry due,
        // T 31 minutes pass, B broke, Q stop.
        const int none = int(RunFailure::Kind::None);
        const int lost = int(RunFailure::Kind::LostConnection);
        QTest::newRow("straight through") << "P F D"
                                          << "Requesting Receiving Complete" << none;
        QTest::newRow("complete on disk") << "C"
                                          << "Complete" << none;
        // After a wait the machine is back in Planned and needs a new plan before it asks again.
        // The number after L is the total reached, not the bytes of one attempt: the hiccups row
        // climbs by 70000 and survives four losses on two pauses, because the gains add up to the
        // step before the retries run out.
        QTest::newRow("lost once, resumed")
            << "P F L400 W R A D"
            << "Requesting Receiving RetryWait Planned Requesting Receiving Complete" << none;
        // Progress starts the count again: any number of hiccups.
        QTest::newRow("hiccups with progress") << "P F L70000 W R A L140000 W R A L210000 W R A L280000 W R A D"
                                               << "Requesting Receiving RetryWait Planned Requesting Receiving "
                                                  "RetryWait Planned Requesting Receiving RetryWait Planned "
                                                  "Requesting Receiving RetryWait Planned Requesting Receiving "
                                                  "Complete"
                                               << none;
        // A server that cuts every answer at the same place and cannot
        // resume: bytes each time, never past the furthest: two retries, then Failed.
        QTest::newRow("cut at the same byte, no resume")
            << "P F L100 W P F L100 W P F L100"
            << "Requesting Receiving RetryWait Planned Requesting Receiving RetryWait Planned Requesting Receiving "
               "Failed"
            << lost;
        // A few bytes an attempt: the step is not reached within the retries.
        QTest::newRow("a trickle of bytes each attempt")
            << "P F L100 W R A L200 W R A L300"
            << "Requesting Receiving RetryWait Planned Requesting Receiving RetryWait Planned Requesting Receiving "
               "Failed"
            << lost;
        // Small steps add up: every second attempt reaches the step.
        QTest::newRow("small steps add up")
            << "P F L40000 W R A L80000 W R A L120000 W R A L160000 W R A L200000 W R A D"
            << "Requesting Receiving RetryWait Planned Requesting Receiving RetryWait Planned Requesting Receiving "
               "RetryWait Planned Requesting Receiving RetryWait Planned Requesting Receiving RetryWait Planned "
               "Requesting Receiving Complete"
            << none;
        // The connection is lost while still Requesting, before an answer. That takes the same way
        // through RetryWait, and the third loss finds both retries used.
        QTest::newRow("refused every time") << "P L0 W P L0 W P L0"
                                            << "Requesting RetryWait Planned Requesting RetryWait Planned Requesting "
                                               "Failed"
                                            << lost;
        // S ends with 10 of 1000 bytes. The machine waits and tries again as after a drop, and the
        // same 10 bytes each time are no progress.
        QTest::newRow("cut short counts as lost") << "P F S W P F S W P F S"
                                                  << "Requesting Receiving RetryWait Planned Requesting Receiving "
                                                     "RetryWait Planned Requesting Receiving Failed"
                                                  << lost;
        // One of the two retries is still left at the second loss, so it is the clock that ends
        // this one. T moves the time without an event, which is why Receiving stands twice.
        QTest::newRow("no progress for long") << "P F L100 W R A T L100"
                                              << "Requesting Receiving RetryWait Planned Requesting Receiving "
                                                 "Receiving Failed"
                                              << lost;
        // A restart goes straight to Planned without a pause, as the connection worked and just
        // the partial did not fit. It is granted once: in the next row a second one fails instead
        // of going round again.
        QTest::newRow("restart once") << "R X P F D"
                                      << "Requesting Planned Requesting Receiving Complete" << none;
        QTest::newRow("restart twice fails")
            << "R X P X"
            << "Requesting Planned Requesting Failed" << int(RunFailure::Kind::BadAnswer);
        // An error status here and a full disk in the next row fail at once, with both pauses
        // unused; waiting is for lost or short transfers.
        QTest::newRow("failing answer") << "P E"
                                        << "Requesting Failed" << int(RunFailure::Kind::ServerStatus);
        QTest::newRow("write refused") << "P F B"
                                       << "Requesting Receiving Failed" << int(RunFailure::Kind::DiskFull);
        QTest::newRow("stop while waiting") << "P F L10 Q"
                                            << "Requesting Receiving RetryWait Stopped" << none;
        // An end and a due retry mean nothing to a machine that is still Planned, so both leave it
        // there.
        QTest::newRow("events out of place change nothing") << "D W P A D"
                                                            << "Planned Planned Requesting Receiving Complete" << none;
    }
    void download_life()
    {
        QFETCH(QString, events);
        QFETCH(QString, states);
        QFETCH(int, failure);
        // The machine is handed the time, so the test keeps its own clock and does not sleep. W
        // comes a second after a loss, sooner than the pause: waiting it out is the caller's part.
        Clock::time_point now{};
        // Two pauses allow the two retries the rows count on. With losses at 40000, 80000 and
        // 120000 the first uses a retry, the second has gained the step since the start and begins
        // the count again, and the third is measured from 80000.
        DownloadMachine machine(QStringLiteral("a.zip"), {2000, 4000}, now);
        const AttemptPlan resume = AttemptPlan::resume(50, record(1000, "\"a\""));
        QStringList seen;
        for (const QString& e : events.split(' ')) {
            now += std::chrono::seconds(1);
            // Stop is the starting value, so Q needs no branch of its own; a letter missing from
            // the chain below would stop the machine too and show in the states.
            DownloadMachine::Event event = DownloadMachine::Stop{};
            const QChar c = e.at(0);
            if (c == 'P')
                event = DownloadMachine::Plan{AttemptPlan::fresh()};
            else if (c == 'R')
                event = DownloadMachine::Plan{resume};
            else if (c == 'C')
                event = DownloadMachine::Plan{AttemptPlan::complete(1000)};
            else if (c == 'A')
                event = DownloadMachine::Answer{Verdict::append(50, 1000)};
            else if (c == 'F')
                event = DownloadMachine::Answer{Verdict::fresh(1000)};
            else if (c == 'X')
                event = DownloadMachine::Answer{Verdict::restart(QStringLiteral("no fit"))};
            else if (c == 'E')
                event = DownloadMachine::Answer{
                    Verdict::fail(RunFailure::Kind::ServerStatus, QStringLiteral("failed with status 503"), 503)};
            else if (c == 'D')
                event = DownloadMachine::Ended{Finish::Complete, 1000, 1000};
            else if (c == 'S')
                event = DownloadMachine::Ended{Finish::CutShort, 10, 1000};
            else if (c == 'L')
                event = DownloadMachine::Lost{e.mid(1).toLongLong()};
            else if (c == 'W')
                event = DownloadMachine::RetryDue{};
            else if (c == 'T')
                now += std::chrono::minutes(31);
            else if (c == 'B')
                event = DownloadMachine::Broke{RunFailure{RunFailure::Kind::DiskFull, 0, QStringLiteral("full"), {}}};
            // T has moved the clock and nothing else. Passing the event on would send the initial
            // Stop and end the download.
            if (c != 'T')
                machine.on(event, now);
            // Indexed by the number of the state, so the names must stand in the order of
            // DownloadMachine::State; a state added or moved there needs the same change here.
            static const char* const names[] = {"Planned",  "Requesting", "Receiving", "RetryWait",
                                                "Complete", "Failed",     "Stopped"};
            seen << QString::fromLatin1(names[int(machine.state())]);
        }
        QCOMPARE(seen.join(' '), states);
        QCOMPARE(int(machine.failure().kind), failure);
        if (machine.state() == DownloadMachine::State::Complete)
            QCOMPARE(machine.complete_size(), int64_t(1000));
    }

    void certificate_check_named()
    {
        QCOMPARE(failed_certificate_check("SSL: no alternative certificate subject name matches target host name "
                                          "'127.0.0.1'"),
                 QStringLiteral("host name"));
        QCOMPARE(failed_certificate_check("SSL certificate problem: certificate has expired"),
                 QStringLiteral("expiry"));
        // A missing issuer and a self-signed certificate are two wordings for a chain that ends at
        // nobody known, so they share one name.
        QCOMPARE(failed_certificate_check("SSL certificate problem: unable to get local issuer certificate"),
                 QStringLiteral("issuer"));
        QCOMPARE(failed_certificate_check("SSL certificate problem: self-signed certificate"),
                 QStringLiteral("issuer"));
        QCOMPARE(failed_certificate_check("SSL peer certificate or SSH remote key was not OK"),
                 QStringLiteral("other check"));
    }
};

// Makes a main with a QCoreApplication, so the test runs without a display. The moc file follows
// because a Q_OBJECT class declared in a .cpp needs its generated code included there.
QTEST_GUILESS_MAIN(TestDownloadDecisions)
#include "test_download_decisions.moc"
