// The shared download speed limit over the real HTTP stack against the demo
// service on 127.0.0.1: two connections drawing from one limit hold their
// sum to it, a lifted limit lets waiting connections go on at once, and a
// stop is heard while a connection waits for its share.

#include "core/http.h"
#include "core/rate_limit.h"
#include "demo/demo_service.h"
#include "test_support.h"

#include <QFile>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using hrd::RateLimiter;
using hrd::demo::DemoService;
using hrd::demo::FileSpec;
using hrd::demo::ProductSpec;
namespace http = hrd::http;
namespace test = hrd::test;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Transfer {
    int64_t bytes = 0;
    http::ErrorKind error = http::ErrorKind::Other;
    double seconds = 0;
};

}  // namespace

class TestSpeedLimit : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoService> service_;
    static constexpr int kFileSize = 1536 * 1024;

    // Downloads `name` through the limiter on a session of its own.
    Transfer fetch(const QString& name, RateLimiter* limiter, const std::function<bool()>& should_stop = {}) const
    {
        http::Session session;
        http::Options options;
        options.basic_auth = std::make_pair(service_->account().client_user.toStdString(),
                                            service_->account().client_password.toStdString());
        options.rate_limiter = limiter;
        options.should_stop = should_stop;
        Transfer transfer;
        const auto start = std::chrono::steady_clock::now();
        const http::Response response = session.get_stream((service_->base_url() + "/files/" + name).toStdString(),
                                                           options, [](const http::Response&) { return true; },
                                                           [&](const char*, size_t size) {
                                                               transfer.bytes += static_cast<int64_t>(size);
                                                               return true;
                                                           });
        transfer.seconds = seconds_since(start);
        transfer.error = response.error;
        return transfer;
    }

private slots:
    void initTestCase()
    {
        const QString root = test::isolate_user_folders();
        service_ = std::make_unique<DemoService>(root + "/service");
        ProductSpec product;
        product.title = "Limited";
        product.versions = QStringList{"1"};
        for (const char* name : {"one.zip", "two.zip", "big.zip"}) {
            const QString path = root + "/" + name;
            QFile file(path);
            const int size = QByteArray(name) == "big.zip" ? 4 * kFileSize : kFileSize;
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(test::noise(size, 7)) == size);
            product.main_files.push_back(FileSpec{name, path, "1", "0", QString()});
        }
        service_->set_products({product});
        QVERIFY(service_->start(0));
    }

    void cleanupTestCase() { service_.reset(); }

    void two_connections_share_one_limit()
    {
        const int64_t limit = int64_t(1500) * 1000;
        RateLimiter limiter(limit);
        Transfer one;
        Transfer two;
        const auto start = std::chrono::steady_clock::now();
        std::thread first([&] { one = fetch("one.zip", &limiter); });
        std::thread second([&] { two = fetch("two.zip", &limiter); });
        first.join();
        second.join();
        const double elapsed = seconds_since(start);
        QCOMPARE(one.error, http::ErrorKind::None);
        QCOMPARE(two.error, http::ErrorKind::None);
        QCOMPARE(one.bytes + two.bytes, int64_t(2 * kFileSize));
        // Unlimited, loopback moves these bytes in milliseconds. With the limit,
        // all but the first burst (a tenth of a second's worth) wait their turn.
        const double least = (2.0 * kFileSize - limit / 10.0) / limit;
        QVERIFY2(elapsed >= least * 0.97, qPrintable(QString("%1 s, at least %2 s").arg(elapsed).arg(least)));
        QVERIFY2(elapsed < least * 3 + 2, qPrintable(QString("%1 s for %2 s of bytes").arg(elapsed).arg(least)));
        // Shared, not one after the other: neither connection was done in the first half.
        QVERIFY2(std::min(one.seconds, two.seconds) > least * 0.6,
                 qPrintable(QString("%1 s and %2 s of %3 s").arg(one.seconds).arg(two.seconds).arg(least)));
    }

    void lifting_the_limit_frees_waiting_connections()
    {
        // So slow that whatever came after the first burst waits seconds for its share.
        RateLimiter limiter(1000);
        std::atomic<double> lifted{0};
        const auto start = std::chrono::steady_clock::now();
        std::thread lift([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            limiter.set_limit(0);
            lifted = seconds_since(start);
        });
        const Transfer transfer = fetch("big.zip", &limiter);
        lift.join();
        QCOMPARE(transfer.error, http::ErrorKind::None);
        QCOMPARE(transfer.bytes, int64_t(4 * kFileSize));
        const double after = seconds_since(start) - lifted;
        QVERIFY2(after < 2, qPrintable(QString("%1 s after the limit was lifted").arg(after)));
    }

    void a_stop_is_heard_while_waiting()
    {
        RateLimiter limiter(int64_t(50) * 1000);
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> stop{false};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const Transfer transfer = fetch("big.zip", &limiter, [&] { return stop.load(); });
        stopper.join();
        QCOMPARE(transfer.error, http::ErrorKind::Aborted);
        QVERIFY(transfer.bytes < int64_t(4) * kFileSize);
        QVERIFY2(seconds_since(start) < 5, qPrintable(QString::number(seconds_since(start))));
    }
};

QTEST_GUILESS_MAIN(TestSpeedLimit)
#include "test_speed_limit.moc"
