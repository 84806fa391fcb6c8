// What a partial archive keeps beside it and how answers to range requests
// are read: Content-Range forms, the validators that may ask for a range,
// the size a first-byte probe tells, and the record on disk.

#include "core/partial_download.h"
#include "test_support.h"

#include <QFile>
#include <QtTest>

using namespace hrd;

namespace {

// Every answer in these tests is made here, so none needs a server. Header names are written in
// lower case throughout.
http::Response head_with(long status, std::map<std::string, std::string> headers)
{
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
}

}  // namespace

class TestPartialDownload : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls a slot of this name once, before the first test, so the isolation is in place
    // for all of them.
    void initTestCase() { test::isolate_user_folders(); }

    void content_range_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("valid");
        // The number columns are qint64, hence the LL on each literal: Qt Test matches column
        // types exactly, and a plain int would stop the run.
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        QTest::addColumn<qint64>("total");
        QTest::newRow("range of a known size") << "bytes 100-199/1000" << true << 100LL << 199LL << 1000LL;
        // A total given as * is read as -1, which keeps it apart from a real size of 0.
        QTest::newRow("unknown size") << "bytes 100-199/*" << true << 100LL << 199LL << -1LL;
        // This form names no range, so first and last are both -1 while the total is known.
        QTest::newRow("416 form") << "bytes */1000" << true << -1LL << -1LL << 1000LL;
        QTest::newRow("spaces and case") << " Bytes  0-0/5 " << true << 0LL << 0LL << 5LL;
        // The first byte is 2^32, just past what 32 bits hold. The last is 2^33 - 1, one below the
        // total and so the highest allowed.
        QTest::newRow("beyond 4 GiB") << "bytes 4294967296-8589934591/8589934592" << true << 4294967296LL
                                      << 8589934591LL << 8589934592LL;
        // In the rows marked false the three zeros are fillers; content_range returns before it
        // compares them.
        QTest::newRow("last before first") << "bytes 200-100/1000" << false << 0LL << 0LL << 0LL;
        // The last position is inclusive, so a file of 1000 bytes ends at 999.
        QTest::newRow("last past the end") << "bytes 0-1000/1000" << false << 0LL << 0LL << 0LL;
        QTest::newRow("other unit") << "items 0-1/2" << false << 0LL << 0LL << 0LL;
        QTest::newRow("nothing known") << "bytes */*" << false << 0LL << 0LL << 0LL;
        QTest::newRow("negative") << "bytes -5-10/20" << false << 0LL << 0LL << 0LL;
        QTest::newRow("no total") << "bytes 0-10" << false << 0LL << 0LL << 0LL;
        QTest::newRow("empty") << "" << false << 0LL << 0LL << 0LL;
    }
    void content_range()
    {
        QFETCH(QString, value);
        QFETCH(bool, valid);
        const auto range = parse_content_range(value.toStdString());
        QCOMPARE(range.has_value(), valid);
        // There is no value to look into for a refused header, so the comparisons below must not
        // be reached.
        if (!valid)
            return;
        QTEST(qint64(range->first), "first");
        QTEST(qint64(range->last), "last");
        QTEST(qint64(range->total), "total");
    }

    // Only a strong entity tag, or a date at least a minute older than the
    // answer, may ask for the rest of a file.
    void validators_that_may_ask_for_a_range()
    {
        const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
        // The file's date is exactly 60 s before the answer's, which is just enough for it to be
        // kept beside the tag.
        PartialRecord r = record_from_head(
            head_with(200, {{"etag", "\"abc\""}, {"last-modified", "Sun, 06 Nov 1994 08:48:37 GMT"}, {"date", date}}),
            42);
        QCOMPARE(r.size, int64_t(42));
        QCOMPARE(r.etag, std::string("\"abc\""));
        QCOMPARE(r.last_modified, std::string("Sun, 06 Nov 1994 08:48:37 GMT"));
        QCOMPARE(r.if_range(), std::string("\"abc\""));  // the tag first

        r = record_from_head(
            head_with(200, {{"etag", "W/\"abc\""}, {"last-modified", "Sun, 06 Nov 1994 08:48:38 GMT"}, {"date", date}}),
            42);
        QVERIFY(r.etag.empty());           // weak
        QVERIFY(r.last_modified.empty());  // 59 s before the answer
        QVERIFY(r.if_range().empty());

        r = record_from_head(head_with(200, {{"last-modified", "Sun, 06 Nov 1994 08:00:00 GMT"}}), 42);
        QVERIFY(r.if_range().empty());  // no Date to compare with

        // Without a tag the date is used; here it is 49 min 37 s older than the answer.
        r = record_from_head(head_with(200, {{"last-modified", "Sun, 06 Nov 1994 08:00:00 GMT"}, {"date", date}}), 42);
        QCOMPARE(r.if_range(), std::string("Sun, 06 Nov 1994 08:00:00 GMT"));

        PartialRecord same = r;
        QVERIFY(r.same_file(same));
        // Equal validators are not enough: 42 against 43 bytes makes it another file.
        same.size = 43;
        QVERIFY(!r.same_file(same));
        QVERIFY(!PartialRecord{}.same_file(PartialRecord{}));  // no validator: never the same
    }

    void size_told_by_a_first_byte_probe()
    {
        // The fallback -2 equals no expected size, so a missing result fails the comparison
        // instead of passing for a real value.
        QCOMPARE(probed_size(head_with(206, {{"content-range", "bytes 0-0/1234"}})).value_or(-2), int64_t(1234));
        // An empty file has no first byte to send, so the refusal itself tells the size: 0 is a
        // valid result here.
        QCOMPARE(probed_size(head_with(416, {{"content-range", "bytes */0"}})).value_or(-2), int64_t(0));
        // A 200 carries the whole file rather than the part asked for, so its Content-Length is
        // the file's size.
        QCOMPARE(probed_size(head_with(200, {{"content-length", "999"}})).value_or(-2), int64_t(999));
        QVERIFY(!probed_size(head_with(206, {{"content-range", "bytes 0-0/*"}})));
        // In a 206 the length is that of the part, so taking it would give a size of 1.
        QVERIFY(!probed_size(head_with(206, {{"content-length", "1"}})));  // a part without its place
        QVERIFY(!probed_size(head_with(200, {})));
        // The 10 bytes belong to the error answer, not to the file.
        QVERIFY(!probed_size(head_with(404, {{"content-length", "10"}})));
    }

    void record_beside_the_archive()
    {
        // The steps share one archive path and depend on their order: no record, one written and
        // read back, removed, then junk in its place. The archive itself is never created.
        QTemporaryDir dir;
        const QString archive = dir.filePath("Strings.part1.rar");
        QVERIFY(!read_partial_record(archive));
        QVERIFY(remove_partial_record(archive));  // nothing to remove is fine

        PartialRecord r;
        // Five billion does not fit in 32 bits, so a size cut short on the way to disk and back
        // would show.
        r.size = 5000000000LL;
        // The quotes are part of the tag and must come back from the disk unchanged.
        r.etag = "\"e-1\"";
        r.last_modified = "Sun, 06 Nov 1994 08:00:00 GMT";
        QVERIFY(write_partial_record(archive, r));
        QCOMPARE(partial_record_path(archive), archive + ".resume");
        const auto back = read_partial_record(archive);
        QVERIFY(back);
        QCOMPARE(back->size, r.size);
        QCOMPARE(back->etag, r.etag);
        QCOMPARE(back->last_modified, r.last_modified);

        QVERIFY(remove_partial_record(archive));
        QVERIFY(!QFile::exists(archive + ".resume"));

        QFile junk(archive + ".resume");
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not a record");
        // Closing flushes the buffered bytes; otherwise the read below could find an empty file.
        junk.close();
        QVERIFY(!read_partial_record(archive));

        // A folder that refuses the record says why.
        QString why;
        // The folder "missing" was never made and writing a record does not create it, so the
        // write fails and fills in the reason.
        QVERIFY(!write_partial_record(dir.filePath("missing/x.zip"), r, &why));
        QVERIFY(!why.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPartialDownload)
#include "test_partial_download.moc"
