// The HTTP layer against real servers on 127.0.0.1: a cpp-httplib server for
// well-formed answers, a raw socket server for broken ones, and an HTTPS
// server with a self-signed certificate.

#include "core/http.h"
#include "test_support.h"

#include <httplib.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace hrd::http;

namespace {

constexpr size_t kBigSize = 8 * 1024 * 1024 + 123;

char pattern_byte(size_t offset)
{
    return static_cast<char>((offset * 31 + 7) % 251);
}

// Set when a test is over, so handlers that hold a connection open let go.
struct Release {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
    void wait(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, limit, [this] { return released; });
    }
};

// Accepts one connection, reads the request head, writes `reply` and then
// either closes the connection or holds it open until released.
class RawServer {
public:
    RawServer(QByteArray reply, bool hold_open) : reply_(std::move(reply)), hold_(hold_open)
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer()
    {
        done_ = true;
        release_.release();
        thread_.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }

private:
    void serve()
    {
        int fd = -1;
        while (!done_ && fd < 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                fd = ::accept(listen_fd_, nullptr, nullptr);
        }
        if (fd < 0)
            return;
        QByteArray request;
        char buffer[4096];
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<int>(n));
        }
        ::send(fd, reply_.constData(), static_cast<size_t>(reply_.size()), MSG_NOSIGNAL);
        if (hold_)
            release_.wait(std::chrono::seconds(120));
        ::close(fd);
    }

    QByteArray reply_;
    bool hold_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    Release release_;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

class TestHttp : public QObject {
    Q_OBJECT

private:
    httplib::Server server_;
    std::thread server_thread_;
    int port_ = 0;
    Release release_;
    std::mutex seen_mutex_;
    std::string last_method_;

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private slots:
    void initTestCase()
    {
        hrd::test::isolate_user_folders();

        server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Auth", req.get_header_value("Authorization"));
            res.set_header("X-Port", std::to_string(req.remote_port));
            res.set_content("echo", "text/plain");
        });
        server_.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Auth", req.get_header_value("Authorization"));
            res.set_header("X-Type", req.get_header_value("Content-Type"));
            res.set_content(req.get_param_value("username") + "\n" + req.get_param_value("password"),
                            "text/plain");
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Stage", "redirect");
            res.set_redirect("/redirect2", 302);
        });
        server_.Get("/redirect2", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Stage", "redirect");
            res.set_redirect("/big", 301);
        });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Final", "yes");
            res.set_content_provider(kBigSize, "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::string piece(std::min<size_t>(length, 256 * 1024), '\0');
                                         for (size_t i = 0; i < piece.size(); ++i)
                                             piece[i] = pattern_byte(offset + i);
                                         return sink.write(piece.data(), piece.size());
                                     });
        });
        // 300 kB without a Content-Length.
        server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 300000) {
                    sink.done();
                    return true;
                }
                const std::string piece(10000, 'c');
                return sink.write(piece.data(), piece.size());
            });
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        // Headers at once, then a body that never comes.
        server_.Get("/endless", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(seen_mutex_);
                last_method_ = req.method;
            }
            res.set_content_provider(size_t(1) << 40, "application/octet-stream",
                                     [this](size_t, size_t, httplib::DataSink&) {
                                         release_.wait(std::chrono::seconds(60));
                                         return false;
                                     });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        QVERIFY(port_ > 0);
        server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    void cleanupTestCase()
    {
        release_.release();
        server_.stop();
        if (server_thread_.joinable())
            server_thread_.join();
    }

    void helpers()
    {
        QCOMPARE(basic_auth_header("user", "pass"), std::string("Basic dXNlcjpwYXNz"));
        QCOMPARE(plus_spaces("http://h/a b  c.zip"), std::string("http://h/a+b++c.zip"));
        Response r;
        QVERIFY(!r.content_length());
        r.headers["content-length"] = "123456789012";
        QCOMPARE(*r.content_length(), 123456789012LL);
        r.headers["content-length"] = "12x";
        QVERIFY(!r.content_length());
    }

    void url_helpers()
    {
        QVERIFY(same_origin("https://Api.Example/api/login", "https://api.example:443/x"));
        QVERIFY(same_origin("http://127.0.0.1:8765/a", "http://127.0.0.1:8765/b?c"));
        QVERIFY(!same_origin("http://127.0.0.1:8765/a", "http://127.0.0.2:8765/a"));
        QVERIFY(!same_origin("http://127.0.0.1:8765/a", "http://127.0.0.1:8766/a"));
        QVERIFY(!same_origin("https://api.example/a", "http://api.example/a"));
        QVERIFY(!same_origin("not a url", "not a url"));

        QCOMPARE(redacted_url("https://user:token@pics.example/p.png?x=1"), std::string("https://pics.example/p.png?x=1"));
        QCOMPARE(redacted_url("http://user@127.0.0.1:81/p.png"), std::string("http://127.0.0.1:81/p.png"));
        QCOMPARE(redacted_url("http://127.0.0.1/p.png"), std::string("http://127.0.0.1/p.png"));
    }

    // Answers held in memory stop at their cap, whether the length is
    // announced or only grows as the body arrives.
    void body_cap()
    {
        Session session;
        Options options;
        options.max_body_bytes = 100000;
        const Response announced = session.get(url("/big"), options);
        QCOMPARE(int(announced.error), int(ErrorKind::TooLarge));
        QVERIFY(announced.body.isEmpty());
        const Response growing = session.get(url("/chunked"), options);
        QCOMPARE(int(growing.error), int(ErrorKind::TooLarge));
        QVERIFY(growing.body.isEmpty());

        options.max_body_bytes = 300000;
        const Response fits = session.get(url("/chunked"), options);
        QVERIFY2(fits.ok(), fits.error_text.c_str());
        QCOMPARE(fits.body.size(), 300000);
    }

    void get_with_auth_header_reuses_connection()
    {
        Session session;
        Options options;
        options.headers.push_back("Authorization: " + basic_auth_header("client", "secret"));
        const Response first = session.get(url("/echo"), options);
        QVERIFY2(first.ok(), first.error_text.c_str());
        QCOMPARE(first.status, 200L);
        QCOMPARE(first.body, QByteArray("echo"));
        QCOMPARE(first.headers.at("x-auth"), basic_auth_header("client", "secret"));
        // The second request travels over the same connection.
        const Response second = session.get(url("/echo"));
        QVERIFY(second.ok());
        QCOMPARE(second.headers.at("x-auth"), std::string());
        QCOMPARE(second.headers.at("x-port"), first.headers.at("x-port"));
    }

    void post_form_with_basic_auth()
    {
        Session session;
        Options options;
        options.basic_auth = std::make_pair(std::string("client"), std::string("pa:ss"));
        const Form fields{{"username", "Ann Lee&co=1+2"}, {"password", "p@ss/w\xc3\xb6rd %"}};
        const Response r = session.post_form(url("/form"), fields, options);
        QVERIFY2(r.ok(), r.error_text.c_str());
        QCOMPARE(r.status, 200L);
        QCOMPARE(r.headers.at("x-auth"), basic_auth_header("client", "pa:ss"));
        QCOMPARE(r.headers.at("x-type"), std::string("application/x-www-form-urlencoded"));
        QCOMPARE(r.body, QByteArray("Ann Lee&co=1+2\np@ss/w\xc3\xb6rd %"));
    }

    void redirects_give_the_final_response()
    {
        Session session;
        const Response r = session.get(url("/redirect"));
        QVERIFY2(r.ok(), r.error_text.c_str());
        QCOMPARE(r.status, 200L);
        QCOMPARE(r.headers.count("x-stage"), size_t(0));
        QCOMPARE(r.headers.at("x-final"), std::string("yes"));
        QCOMPARE(r.body.size(), int(kBigSize));

        const Response head = session.get_headers(url("/redirect"));
        QVERIFY(head.ok());
        QCOMPARE(head.status, 200L);
        QCOMPARE(head.content_length().value_or(-1), static_cast<long long>(kBigSize));
        QCOMPARE(head.headers.count("x-stage"), size_t(0));
        QVERIFY(head.body.isEmpty());
    }

    void error_status_is_a_response()
    {
        Session session;
        const Response r = session.get(url("/missing"));
        QVERIFY(r.ok());
        QCOMPARE(r.status, 404L);
        QCOMPARE(r.body, QByteArray("not here"));
    }

    // get_headers must not wait for a body (this one never comes) and must stay a GET.
    void get_headers_stops_after_the_headers()
    {
        Session session;
        Options options;
        options.stall_timeout_s = 5;
        const Response r = session.get_headers(url("/endless"), options);
        QVERIFY2(r.ok(), r.error_text.c_str());
        QCOMPARE(r.status, 200L);
        QCOMPARE(r.content_length().value_or(-1), 1LL << 40);
        std::lock_guard<std::mutex> lock(seen_mutex_);
        QCOMPARE(last_method_, std::string("GET"));
    }

    void stream_whole_body()
    {
        Session session;
        int heads = 0;
        size_t received = 0;
        bool same = true;
        const Response r = session.get_stream(
            url("/redirect"), {},
            [&](const Response& head) {
                ++heads;
                return head.status == 200 && head.headers.count("x-final") == 1;
            },
            [&](const char* data, size_t size) {
                for (size_t i = 0; i < size && same; ++i)
                    same = data[i] == pattern_byte(received + i);
                received += size;
                return true;
            });
        QVERIFY2(r.ok(), r.error_text.c_str());
        QCOMPARE(heads, 1);
        QCOMPARE(received, kBigSize);
        QVERIFY(same);
        QVERIFY(r.body.isEmpty());
    }

    void stream_stopped_data()
    {
        QTest::addColumn<int>("stop_by");  // 0: on_head, 1: on_data, 2: should_stop
        QTest::newRow("head callback") << 0;
        QTest::newRow("data callback") << 1;
        QTest::newRow("stop check") << 2;
    }
    void stream_stopped()
    {
        QFETCH(int, stop_by);
        Session session;
        Options options;
        size_t received = 0;
        int pieces = 0;
        options.should_stop = [&] { return stop_by == 2 && received > 0; };
        const Response r = session.get_stream(
            url("/big"), options, [&](const Response&) { return stop_by != 0; },
            [&](const char*, size_t size) {
                received += size;
                ++pieces;
                return stop_by != 1;
            });
        QCOMPARE(int(r.error), int(ErrorKind::Aborted));
        QVERIFY(received < kBigSize);
        if (stop_by == 0)
            QCOMPARE(pieces, 0);
        if (stop_by == 1)
            QCOMPARE(pieces, 1);
        // The session is still usable after an aborted transfer.
        QVERIFY(session.get(url("/echo")).ok());
    }

    // The stop check is asked while nothing arrives: after the first piece the
    // server sends nothing more, so only polling during the stall can see it.
    void stop_during_stall()
    {
        const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes";
        RawServer raw(reply, true);
        Session session;
        Options options;
        options.stall_timeout_s = 600;
        std::atomic<bool> got_data{false};
        std::chrono::steady_clock::time_point first_data;
        options.should_stop = [&] {
            return got_data && std::chrono::steady_clock::now() - first_data > std::chrono::milliseconds(300);
        };
        const Response r = session.get_stream(
            "http://127.0.0.1:" + std::to_string(raw.port()) + "/", options,
            [](const Response&) { return true; },
            [&](const char*, size_t) {
                if (!got_data) {
                    first_data = std::chrono::steady_clock::now();
                    got_data = true;
                }
                return true;
            });
        QVERIFY(got_data);
        QCOMPARE(int(r.error), int(ErrorKind::Aborted));
    }

    void lost_connection_data()
    {
        QTest::addColumn<QByteArray>("reply");  // empty: nothing listens
        QTest::addColumn<bool>("hold_open");
        QTest::addColumn<bool>("stream");
        const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        QTest::newRow("connection refused") << QByteArray() << false << false;
        QTest::newRow("closed without an answer") << QByteArray("") << false << false;
        QTest::newRow("closed mid-body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
                                                 + QByteArray(5000, 'x')
                                         << false << true;
        QTest::newRow("chunk cut off") << chunked + "1000\r\n" + QByteArray(100, 'x') << false << true;
        QTest::newRow("no last chunk") << chunked + "10\r\n0123456789abcdef\r\n" << false << false;
        QTest::newRow("bad chunk size") << chunked + "10\r\n0123456789abcdef\r\nzz\r\nabc" << true << false;
        QTest::newRow("stalled") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc")
                                 << true << true;
        QTest::newRow("no answer") << QByteArray("HTTP/1.1 200 OK\r\n") << true << false;
    }
    void lost_connection()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, hold_open);
        QFETCH(bool, stream);
        std::unique_ptr<RawServer> raw;
        int port = 0;
        if (reply.isNull()) {
            port = closed_port();
        } else {
            raw = std::make_unique<RawServer>(reply, hold_open);
            port = raw->port();
        }
        const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/file.zip";
        Session session;
        Options options;
        options.stall_timeout_s = 1;
        const Response r = stream
            ? session.get_stream(target, options, [](const Response&) { return true; },
                                 [](const char*, size_t) { return true; })
            : session.get(target, options);
        QVERIFY2(r.error == ErrorKind::LostConnection, r.error_text.c_str());
        QVERIFY(!r.error_text.empty());
        QVERIFY(r.body.isEmpty());
    }

    // The certificate is not trusted: the request fails as Other, while a client
    // that skips verification does reach the server.
    void untrusted_certificate_is_refused()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString cert = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                  cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                                  "-addext", "subjectAltName=IP:127.0.0.1"});
        QVERIFY(openssl.waitForFinished(60000));
        QVERIFY2(openssl.exitCode() == 0, openssl.readAll().constData());

        httplib::SSLServer tls(cert.toLocal8Bit().constData(), key.toLocal8Bit().constData());
        QVERIFY(tls.is_valid());
        tls.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
        const int port = tls.bind_to_any_port("127.0.0.1");
        std::thread thread([&] { tls.listen_after_bind(); });

        httplib::SSLClient lax("127.0.0.1", port);
        lax.enable_server_certificate_verification(false);
        const auto answer = lax.Get("/");
        const bool reached = answer && answer->status == 200;

        Session session;
        const Response r = session.get("https://127.0.0.1:" + std::to_string(port) + "/");
        tls.stop();
        thread.join();

        QVERIFY(reached);
        QVERIFY2(r.error == ErrorKind::Certificate, r.error_text.c_str());
        QVERIFY(r.body.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
