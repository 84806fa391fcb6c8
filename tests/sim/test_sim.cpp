#include <QtTest>
class TestSim : public QObject {
    Q_OBJECT
private slots:
    void nothing() {}
};
QTEST_GUILESS_MAIN(TestSim)
#include "test_sim.moc"
