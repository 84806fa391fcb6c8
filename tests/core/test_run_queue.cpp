// The queue of runs waiting for the busy one.

#include "core/run_queue.h"

#include <QtTest>

using hrd::RunQueue;

class TestRunQueue : public QObject {
    Q_OBJECT

private slots:
    void in_the_order_pressed()
    {
        RunQueue<int> queue;
        QVERIFY(queue.push(3));
        QVERIFY(queue.push(1));
        QVERIFY(queue.push(2));
        QVERIFY(!queue.push(1));  // pressed twice: one place
        QCOMPARE(queue.size(), 3);
        QCOMPARE(queue.position(2), 2);
        QCOMPARE(queue.position(7), -1);
        QCOMPARE(*queue.take_next(), 3);
        QCOMPARE(*queue.take_next(), 1);
        QCOMPARE(*queue.take_next(), 2);
        QVERIFY(!queue.take_next());
    }

    void cancel_put_back_and_empty()
    {
        RunQueue<int> queue;
        for (int card : {1, 2, 3, 4})
            queue.push(card);
        QVERIFY(queue.remove(2));
        QVERIFY(!queue.remove(2));
        QVERIFY(!queue.contains(2));
        // A start that has to wait for the connection keeps its turn.
        const int next = *queue.take_next();
        queue.put_back(next);
        QCOMPARE(queue.position(next), 0);
        QCOMPARE(queue.size(), 3);
        QCOMPARE(queue.take_all(), (std::vector<int>{1, 3, 4}));
        QVERIFY(queue.empty());
    }
};

QTEST_GUILESS_MAIN(TestRunQueue)
#include "test_run_queue.moc"
