// Entries' bytes written on a thread of their own: every file gets its own
// bytes in order, files come back in the order they began and only once
// written, a write that fails is told for its file alone, and a file given
// up mid-way comes back with nothing more written to it.

#include "core/entry_writer.h"
#include "core/write_behind.h"
#include "test_support.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

using namespace hrd;

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, '\0');
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    return data;
}

std::unique_ptr<OutputFile> open(EntryWriter& writer, const QString& name)
{
    auto out = std::make_unique<OutputFile>();
    return writer.open_file(name, *out) == EntryWriter::Outcome::Done ? std::move(out) : nullptr;
}

// Hands the bytes over in pieces of uneven sizes, as decoders give them.
bool hand_over(WriteBehind& behind, const QByteArray& data)
{
    static const int kPieces[] = {1, 4093, 131072, 700001, 65536};
    int at = 0;
    for (int i = 0; at < data.size(); ++i) {
        const int n = std::min(kPieces[i % 5], data.size() - at);
        if (!behind.write(data.constData() + at, size_t(n)))
            return false;
        at += n;
    }
    return true;
}

using test::files_below;

}  // namespace

class TestWriteBehind : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::isolate_user_folders(); }

    void files_come_back_in_order_and_whole()
    {
        QTemporaryDir dir;
        EntryWriter writer(dir.filePath("Product"));
        // Empty, one byte, one buffer exactly, a few buffers and a part, and small ones after a large one.
        const std::vector<int> sizes{0, 1, 1 << 20, (7 << 20) + 333, 10, 5000, (3 << 20) - 1, 2};
        WriteBehind behind;
        std::vector<QString> placed;
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::unique_ptr<OutputFile> out = open(writer, QStringLiteral("Files/%1.bin").arg(i));
            QVERIFY(out);
            behind.begin(std::move(out));
            QVERIFY(hand_over(behind, pattern(sizes[i], int(i))));
            behind.end();
            for (WriteBehind::Written& done : behind.take_written(false)) {
                QVERIFY(done.ok);
                QVERIFY(done.file->finish());
                placed.push_back(QString::number(placed.size()));
            }
        }
        for (WriteBehind::Written& done : behind.take_written(true)) {
            QVERIFY(done.ok);
            QCOMPARE(done.file->written(), qint64(sizes[placed.size()]));
            QVERIFY(done.file->finish());
            placed.push_back(QString::number(placed.size()));
        }
        QCOMPARE(placed.size(), sizes.size());
        QCOMPARE(behind.in_flight(), qint64(0));
        for (size_t i = 0; i < sizes.size(); ++i)
            QVERIFY2(test::file_bytes(dir.filePath(QStringLiteral("Product/Files/%1.bin").arg(i)))
                         == pattern(sizes[i], int(i)),
                     qPrintable(QString::number(i)));
        QCOMPARE(files_below(dir.filePath("Product")).size(), int(sizes.size()));
    }

    // A file larger than the process may write fails on the thread; the
    // files before and after it are written.
    void a_failed_write_is_told_for_its_file()
    {
        QTemporaryDir dir;
        EntryWriter writer(dir.filePath("Product"));
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t{3} << 20;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
        std::vector<bool> ok;
        std::vector<int> codes;
        {
            WriteBehind behind;
            const std::vector<int> sizes{2 << 20, 9 << 20, 1 << 20};
            for (size_t i = 0; i < sizes.size(); ++i) {
                behind.begin(open(writer, QStringLiteral("%1.bin").arg(i)));
                const bool taken = hand_over(behind, pattern(sizes[i], int(i)));
                QVERIFY(taken || i == 1);
                behind.end();
            }
            for (WriteBehind::Written& done : behind.take_written(true)) {
                ok.push_back(done.ok);
                codes.push_back(done.file->error_code());
                if (done.ok)
                    QVERIFY(done.file->finish());
                else
                    done.file->discard();
            }
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        QCOMPARE(ok, (std::vector<bool>{true, false, true}));
        QCOMPARE(codes[1], EFBIG);
        QCOMPARE(files_below(dir.filePath("Product")), (QStringList{"0.bin", "2.bin"}));
        QCOMPARE(test::file_bytes(dir.filePath("Product/2.bin")), pattern(1 << 20, 2));
    }

    // A file given up mid-way (a stop, damaged data) comes back at once,
    // with its queued bytes dropped; the file before it is still written.
    void an_abandoned_file_comes_back()
    {
        QTemporaryDir dir;
        EntryWriter writer(dir.filePath("Product"));
        WriteBehind behind;
        behind.begin(open(writer, "before.bin"));
        QVERIFY(hand_over(behind, pattern(5 << 20, 1)));
        behind.end();
        behind.begin(open(writer, "given up.bin"));
        // Its last few bytes wait in a buffer that is never sent.
        QVERIFY(hand_over(behind, pattern((6 << 20) + 5, 2)));
        std::unique_ptr<OutputFile> dropped = behind.abandon();
        QVERIFY(dropped);
        QVERIFY(dropped->written() <= (6 << 20));
        dropped->discard();
        std::vector<WriteBehind::Written> done = behind.take_written(true);
        QCOMPARE(done.size(), size_t(1));
        QVERIFY(done[0].ok && done[0].file->finish());
        QCOMPARE(behind.in_flight(), qint64(0));
        QCOMPARE(files_below(dir.filePath("Product")), QStringList{"before.bin"});
        QCOMPARE(test::file_bytes(dir.filePath("Product/before.bin")), pattern(5 << 20, 1));
    }
};

QTEST_GUILESS_MAIN(TestWriteBehind)
#include "test_write_behind.moc"
