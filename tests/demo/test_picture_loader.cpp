// Product pictures against the demo service on loopback: the disk cache and
// its revalidation (no body for an unchanged picture), the limits (parallel
// requests, body size, declared picture size, time), credentials only for the
// service's own origin, the cached picture while the service is away, and
// addresses in log lines without their credentials.

#include "core/http.h"
#include "core/log.h"
#include "core/picture_loader.h"
#include "demo/demo_service.h"
#include "demo/fixtures.h"
#include "test_support.h"

#include <httplib.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QtTest>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using hrd::PictureCache;
using hrd::PictureLoader;
using hrd::demo::DemoService;
using hrd::demo::ProductSpec;
using hrd::test::wait_until;

namespace {

// Collects the loader's results, which arrive on its worker threads.
struct Results {
    std::mutex mutex;
    std::map<std::uint64_t, PictureLoader::Result> by_ticket;

    PictureLoader::Done sink()
    {
        return [this](const PictureLoader::Result& r) {
            std::lock_guard<std::mutex> lock(mutex);
            by_ticket[r.ticket] = r;
        };
    }
    int size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(by_ticket.size());
    }
    PictureLoader::Result get(std::uint64_t ticket)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return by_ticket[ticket];
    }
};

QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

class TestPictureLoader : public QObject {
    Q_OBJECT

private:
    QString root;
    std::unique_ptr<DemoService> service;
    int case_number = 0;

    // A catalogue of `count` products whose pictures are the given files
    // (written into the service's media folder as picture-<i>.png).
    QStringList serve_pictures(const QList<QByteArray>& pictures)
    {
        std::vector<ProductSpec> products;
        QStringList urls;
        const QString media = root + QStringLiteral("/media-%1").arg(case_number);
        QDir().mkpath(media);
        for (int i = 0; i < pictures.size(); ++i) {
            ProductSpec p;
            p.title = QStringLiteral("Product %1").arg(i);
            p.versions = QStringList{"1"};
            p.image_path = media + QStringLiteral("/picture-%1.png").arg(i);
            write(p.image_path, pictures[i]);
            products.push_back(p);
            urls << service->base_url() + QStringLiteral("/media/picture-%1.png").arg(i);
        }
        service->set_products(products);
        return urls;
    }

    PictureLoader::Options options(const QString& cache) const
    {
        PictureLoader::Options o;
        o.cache_dir = cache;
        o.fit = QSize(370, 320);
        return o;
    }

    PictureLoader::Request request(const QString& url) const
    {
        const hrd::demo::DemoAccount a = service->account();
        return PictureLoader::Request{url.toStdString(),
                                      service->api_url().toStdString(),
                                      {a.client_user.toStdString(), a.client_password.toStdString()}};
    }

    QString fresh_cache() { return root + QStringLiteral("/cache-%1").arg(++case_number); }

private slots:
    void initTestCase()
    {
        root = hrd::test::isolate_user_folders();
        service = std::make_unique<DemoService>(root + "/service");
        QVERIFY(service->start(0));
    }

    void init()
    {
        service->reset_picture_stats();
        service->set_picture_delay(0);
    }

    void fetched_once_then_revalidated()
    {
        const QString cache = fresh_cache();
        const QStringList urls = serve_pictures(
            {hrd::demo::make_picture_png(1), hrd::demo::make_picture_png(2, 740, 640), hrd::demo::make_picture_png(3)});
        std::vector<std::uint64_t> tickets;
        {
            Results results;
            PictureLoader loader(options(cache), results.sink());
            for (const QString& url : urls)
                tickets.push_back(loader.fetch(request(url)));
            QVERIFY(wait_until([&] { return results.size() == 3; }));
            for (std::uint64_t t : tickets) {
                const PictureLoader::Result r = results.get(t);
                QCOMPARE(r.source, PictureLoader::Source::Downloaded);
                QCOMPARE(r.image.size(), QSize(370, 320));  // the larger one scaled to fit
            }
            QCOMPARE(loader.stats().downloaded, 3);
        }
        QCOMPARE(service->picture_stats().bodies, 3);

        // The next session: every picture confirmed by the server, no body.
        service->reset_picture_stats();
        {
            Results results;
            PictureLoader loader(options(cache), results.sink());
            std::vector<std::uint64_t> again;
            for (const QString& url : urls)
                again.push_back(loader.fetch(request(url)));
            QVERIFY(wait_until([&] { return results.size() == 3; }));
            for (std::uint64_t t : again) {
                QCOMPARE(results.get(t).source, PictureLoader::Source::NotModified);
                QVERIFY(!results.get(t).image.isNull());
            }
        }
        QCOMPARE(service->picture_stats().bodies, 0);
        QCOMPARE(service->picture_stats().not_modified, 3);

        // A changed picture comes down again; a damaged cache entry is fetched anew.
        QVERIFY(
            write(root + QStringLiteral("/media-%1/picture-0.png").arg(case_number), hrd::demo::make_picture_png(9)));
        const QString entry = PictureCache(cache).entry_path(urls[1].toStdString());
        QFile damaged(entry);
        QVERIFY(damaged.open(QIODevice::ReadWrite));
        QVERIFY(damaged.resize(damaged.size() / 2));
        damaged.close();
        service->reset_picture_stats();
        {
            Results results;
            PictureLoader loader(options(cache), results.sink());
            const std::uint64_t changed = loader.fetch(request(urls[0]));
            const std::uint64_t repaired = loader.fetch(request(urls[1]));
            const std::uint64_t same = loader.fetch(request(urls[2]));
            QVERIFY(wait_until([&] { return results.size() == 3; }));
            QCOMPARE(results.get(changed).source, PictureLoader::Source::Downloaded);
            QCOMPARE(results.get(repaired).source, PictureLoader::Source::Downloaded);
            QCOMPARE(results.get(same).source, PictureLoader::Source::NotModified);
        }
        QCOMPARE(service->picture_stats().bodies, 2);
    }

    void revalidation_by_date_alone()
    {
        // A cache entry with a date but no ETag is revalidated by
        // If-Modified-Since.
        const QString cache = fresh_cache();
        const QStringList urls = serve_pictures({hrd::demo::make_picture_png(4)});
        {
            Results results;
            PictureLoader loader(options(cache), results.sink());
            loader.fetch(request(urls[0]));
            QVERIFY(wait_until([&] { return results.size() == 1; }));
        }
        PictureCache store(cache);
        std::optional<hrd::CachedPicture> entry = store.load(urls[0].toStdString());
        QVERIFY(entry && !entry->etag.empty() && !entry->last_modified.empty());
        entry->etag.clear();
        QVERIFY(store.store(urls[0].toStdString(), *entry));
        service->reset_picture_stats();
        Results results;
        PictureLoader loader(options(cache), results.sink());
        const std::uint64_t t = loader.fetch(request(urls[0]));
        QVERIFY(wait_until([&] { return results.size() == 1; }));
        QCOMPARE(results.get(t).source, PictureLoader::Source::NotModified);
        QCOMPARE(service->picture_stats().bodies, 0);
    }

    void at_most_six_at_a_time_over_reused_connections()
    {
        QList<QByteArray> pictures;
        for (int i = 0; i < 24; ++i)
            pictures << png(40 + i, 30);
        const QStringList urls = serve_pictures(pictures);
        service->set_picture_delay(100);
        Results results;
        PictureLoader loader(options(fresh_cache()), results.sink());
        for (const QString& url : urls)
            loader.fetch(request(url));
        QVERIFY(wait_until([&] { return results.size() == 24; }, 30000));
        const DemoService::PictureStats stats = service->picture_stats();
        QCOMPARE(stats.bodies, 24);
        QVERIFY2(stats.most_at_once <= 6 && stats.most_at_once >= 2, qPrintable(QString::number(stats.most_at_once)));
        // Each worker keeps its connection: far fewer connections than pictures.
        QVERIFY2(stats.connections <= 6, qPrintable(QString::number(stats.connections)));
    }

    void limits_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("logged");
        QTest::newRow("4096 wide") << png(4096, 2) << 0 << true << QString();
        QTest::newRow("4097 wide") << png(4097, 2) << 0 << false << "larger than 4096 x 4096";
        QTest::newRow("4097 high") << png(2, 4097) << 0 << false << "larger than 4096 x 4096";
        QTest::newRow("over 8 MiB") << QByteArray(8 * 1024 * 1024 + 1, 'x') << 0 << false << "Cannot load picture";
        QTest::newRow("not a picture") << QByteArray("<html>gone</html>") << 0 << false << "no picture size declared";
        QTest::newRow("slower than the time limit") << png(10, 10) << 1500 << false << "Cannot load picture";
    }
    void limits()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, delay_ms);
        QFETCH(bool, shown);
        QFETCH(QString, logged);
        const QStringList urls = serve_pictures({body});
        service->set_picture_delay(delay_ms);
        PictureLoader::Options o = options(fresh_cache());
        o.fit = QSize();
        o.total_timeout_ms = 500;  // 10 s in the program
        hrd::test::LogCapture log;
        Results results;
        PictureLoader loader(o, results.sink());
        const std::uint64_t t = loader.fetch(request(urls[0]));
        QVERIFY(wait_until([&] { return results.size() == 1; }));
        QCOMPARE(!results.get(t).image.isNull(), shown);
        if (!logged.isEmpty())
            QVERIFY2(!log.lines().filter(logged).isEmpty(), qPrintable(log.lines().join('\n')));
        // Nothing refused is kept for later.
        QCOMPARE(QFile::exists(PictureCache(o.cache_dir).entry_path(urls[0].toStdString())), shown);
    }

    void credentials_only_for_the_services_origin()
    {
        // A picture host that records the Authorization header it receives.
        httplib::Server host;
        std::mutex mutex;
        QStringList seen;
        const QByteArray picture = png(20, 20);
        host.Get("/p.png", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            seen << QString::fromStdString(req.get_header_value("Authorization"));
            res.set_content(picture.constData(), size_t(picture.size()), "image/png");
        });
        const int port = host.bind_to_any_port("127.0.0.1");
        std::thread thread([&] { host.listen_after_bind(); });
        QVERIFY(wait_until([&] { return host.is_running(); }));
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p.png";

        Results results;
        {
            PictureLoader loader(options(QString()), results.sink());
            // The same origin as the API: the client's credentials go along.
            loader.fetch({url, "http://127.0.0.1:" + std::to_string(port) + "/api", {"client", "secret"}});
            QVERIFY(wait_until([&] { return results.size() == 1; }));
            // Another origin (another port): none.
            loader.fetch({url, service->api_url().toStdString(), {"client", "secret"}});
            QVERIFY(wait_until([&] { return results.size() == 2; }));
        }
        host.stop();
        thread.join();
        QCOMPARE(seen,
                 (QStringList{QString::fromStdString(hrd::http::basic_auth_header("client", "secret")), QString()}));
    }

    void the_cached_picture_while_the_service_is_away()
    {
        const QString cache = fresh_cache();
        const QStringList urls = serve_pictures({png(30, 30), png(31, 31)});
        {
            Results results;
            PictureLoader loader(options(cache), results.sink());
            loader.fetch(request(urls[0]));
            QVERIFY(wait_until([&] { return results.size() == 1; }));
        }
        const int port = service->port();
        service->stop();
        Results results;
        {
            PictureLoader loader(options(cache), results.sink());
            const std::uint64_t cached = loader.fetch(request(urls[0]));
            const std::uint64_t never = loader.fetch(request(urls[1]));
            QVERIFY(wait_until([&] { return results.size() == 2; }));
            QCOMPARE(results.get(cached).source, PictureLoader::Source::Cached);
            QVERIFY(!results.get(cached).image.isNull());
            QCOMPARE(results.get(never).source, PictureLoader::Source::None);
        }
        QVERIFY(service->start(port));
    }

    void addresses_in_log_lines_carry_no_credentials()
    {
        hrd::test::LogCapture log;
        Results results;
        PictureLoader loader(options(QString()), results.sink());
        const QString url =
            QStringLiteral("http://someone:hunter2@127.0.0.1:%1/media/nothing.png").arg(service->port());
        loader.fetch(request(url));
        QVERIFY(wait_until([&] { return results.size() == 1; }));
        const QStringList lines = log.lines().filter("Cannot load picture");
        QCOMPARE(lines.size(), 1);
        QVERIFY2(!lines[0].contains("hunter2") && !lines[0].contains("someone"), qPrintable(lines[0]));
        QVERIFY(lines[0].contains("/media/nothing.png"));
    }

    void ending_the_loader_abandons_its_work()
    {
        QList<QByteArray> pictures;
        for (int i = 0; i < 12; ++i)
            pictures << png(10 + i, 10);
        const QStringList urls = serve_pictures(pictures);
        service->set_picture_delay(3000);
        Results results;
        QElapsedTimer clock;
        {
            PictureLoader loader(options(fresh_cache()), results.sink());
            for (const QString& url : urls)
                loader.fetch(request(url));
            QTest::qWait(200);
            clock.start();
        }
        QVERIFY(clock.elapsed() < 2500);  // not the 3 s each picture waits
        QCOMPARE(results.size(), 0);
        service->set_picture_delay(0);
    }

    void waiting_requests_can_be_dropped()
    {
        const QStringList urls = serve_pictures({png(11, 11), png(12, 12), png(13, 13), png(14, 14)});
        service->set_picture_delay(300);
        PictureLoader::Options o = options(fresh_cache());
        o.max_parallel = 1;
        Results results;
        PictureLoader loader(o, results.sink());
        std::vector<std::uint64_t> tickets;
        for (const QString& url : urls)
            tickets.push_back(loader.fetch(request(url)));
        QTest::qWait(150);  // the one worker has taken the first request
        // One at a time (a card scrolled out of sight), then the rest.
        QVERIFY(loader.cancel(tickets[2]));
        QVERIFY(!loader.cancel(tickets[0]));  // already under way
        const std::vector<std::uint64_t> dropped = loader.drop_waiting();
        QCOMPARE(dropped, (std::vector<std::uint64_t>{tickets[1], tickets[3]}));
        QVERIFY(wait_until([&] { return results.size() == 1; }));
        QTest::qWait(700);
        QCOMPARE(results.size(), 1);
        QVERIFY(!results.get(tickets[0]).image.isNull());
        service->set_picture_delay(0);
    }

    // The folder holds at most its bound: the entries used least recently go
    // first, whether they were stored or only used (touched) since, and the
    // order holds for a later session (another cache object on the folder).
    void the_cache_is_bounded_least_recently_used_out_first()
    {
        const QString cache = fresh_cache();
        const QByteArray kilobyte(1000, 'p');
        auto url = [](const char* name) { return std::string("http://127.0.0.1:1/") + name; };
        {
            PictureCache store(cache, 4000);
            for (const char* name : {"a.png", "b.png", "c.png"})
                QVERIFY(store.store(url(name), {kilobyte, "\"e\"", {}}));
            store.touch(url("a.png"));
            QVERIFY(store.store(url("d.png"), {kilobyte, "\"e\"", {}}));
            QVERIFY(!store.load(url("b.png")));
            QVERIFY(store.load(url("a.png")) && store.load(url("c.png")) && store.load(url("d.png")));
            QVERIFY(store.size_bytes() <= 4000);
            // An entry larger than the whole bound is not kept.
            QVERIFY(!store.store(url("huge.png"), {QByteArray(4000, 'h'), {}, {}}));
            QVERIFY(!QFile::exists(store.entry_path(url("huge.png"))));
        }
        // Modification times are the order across sessions: c is now the
        // oldest use.
        for (const char* name : {"a.png", "d.png"}) {
            QFile f(PictureCache(cache).entry_path(url(name)));
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60), QFileDevice::FileModificationTime));
        }
        PictureCache later(cache, 4000);
        QVERIFY(later.store(url("e.png"), {kilobyte, "\"e\"", {}}));
        QVERIFY(!later.load(url("c.png")));
        QVERIFY(later.load(url("a.png")) && later.load(url("d.png")) && later.load(url("e.png")));

        // A folder over a smaller bound comes under it when pruned.
        PictureCache smaller(cache, 1500);
        QCOMPARE(smaller.prune(std::chrono::hours(24)), 0);
        QVERIFY(smaller.size_bytes() <= 1500);
        QCOMPARE(QDir(cache).entryList({"*.picture"}, QDir::Files).size(), 1);
    }

    // A large picture is kept as the card shows it, not as served: a few
    // kilobytes at the card's size, revalidated like any other entry.
    void a_large_picture_is_cached_at_the_cards_size()
    {
        QImage noisy(1600, 1280, QImage::Format_RGB32);
        const QByteArray pixels = hrd::test::noise(int(noisy.sizeInBytes()), 5);
        std::memcpy(noisy.bits(), pixels.constData(), size_t(pixels.size()));
        QByteArray body;
        QBuffer buffer(&body);
        buffer.open(QIODevice::WriteOnly);
        noisy.save(&buffer, "PNG");
        QVERIFY(body.size() > 1024 * 1024);
        const QString cache = fresh_cache();
        const QStringList urls = serve_pictures({body});
        {
            Results results;
            PictureLoader loader(options(cache), results.sink());
            const std::uint64_t t = loader.fetch(request(urls[0]));
            QVERIFY(wait_until([&] { return results.size() == 1; }));
            QCOMPARE(results.get(t).image.size(), QSize(370, 296));
        }
        const qint64 entry = QFileInfo(PictureCache(cache).entry_path(urls[0].toStdString())).size();
        QVERIFY2(entry > 0 && entry < qint64{256} * 1024, qPrintable(QString::number(entry)));
        service->reset_picture_stats();
        Results results;
        PictureLoader loader(options(cache), results.sink());
        const std::uint64_t t = loader.fetch(request(urls[0]));
        QVERIFY(wait_until([&] { return results.size() == 1; }));
        QCOMPARE(results.get(t).source, PictureLoader::Source::NotModified);
        QCOMPARE(results.get(t).image.size(), QSize(370, 296));
        QCOMPARE(service->picture_stats().bodies, 0);
    }

    void unused_entries_are_pruned()
    {
        const QString cache = fresh_cache();
        PictureCache store(cache);
        QVERIFY(store.store("http://127.0.0.1:1/old.png", {QByteArray("old"), "\"a\"", {}}));
        QVERIFY(store.store("http://127.0.0.1:1/new.png", {QByteArray("new"), "\"b\"", {}}));
        QFile old(store.entry_path("http://127.0.0.1:1/old.png"));
        QVERIFY(old.open(QIODevice::ReadWrite));
        QVERIFY(old.setFileTime(QDateTime::currentDateTimeUtc().addDays(-90), QFileDevice::FileModificationTime));
        old.close();
        QCOMPARE(store.prune(std::chrono::hours(24 * 60)), 1);
        QVERIFY(!store.load("http://127.0.0.1:1/old.png"));
        QCOMPARE(store.load("http://127.0.0.1:1/new.png")->bytes, QByteArray("new"));
    }
};

QTEST_GUILESS_MAIN(TestPictureLoader)
#include "test_picture_loader.moc"
