// The HTTP layer and the service requests against real servers on loopback:
// a cpp-httplib server on 127.0.0.1 for well-formed answers, a second one on
// 127.0.0.2 (another origin), a raw socket server for broken ones, and HTTPS
// servers with certificates of a test authority made here.

#include "build_config.h"
#include "core/http.h"
#include "core/service_client.h"
#include "test_support.h"

#include <httplib.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QSysInfo>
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
#include <map>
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
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            qFatal("cannot bind a loopback port");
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

// A certificate authority in a temporary folder and the server certificates it
// signs (EC keys: quick to make).
class TestPki {
public:
    bool make_authority()
    {
        if (!dir_.isValid())
            return false;
        QFile config(dir_.filePath("openssl.cnf"));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write("[ req ]\ndistinguished_name = dn\n[ dn ]\n"
                     "[ ca_ext ]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                     "subjectKeyIdentifier = hash\n"
                     "[ server_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                     "extendedKeyUsage = serverAuth\nsubjectAltName = $ENV::HRD_SAN\n"
                     "[ ca ]\ndefault_ca = test_ca\n"
                     "[ test_ca ]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
                     "policy = any\nunique_subject = no\n[ any ]\ncommonName = supplied\n");
        config.close();
        QFile(dir_.filePath("index.txt")).open(QIODevice::WriteOnly);
        QFile serial(dir_.filePath("serial"));
        serial.open(QIODevice::WriteOnly);
        serial.write("1000\n");
        serial.close();
        return run({"req", "-x509", "-config", "openssl.cnf", "-extensions", "ca_ext", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                    "-subj", "/CN=HRD Test Authority"});
    }

    // Certificate and key files "<name>.pem", "<name>.key" for the given
    // subjectAltName, valid now or expired long ago.
    bool issue(const QString& name, const QString& san, bool expired)
    {
        if (!run({"req", "-new", "-config", "openssl.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name},
                 san))
            return false;
        QStringList sign{"ca",      "-batch",   "-config",     "openssl.cnf", "-cert",
                         "ca.pem",  "-keyfile", "ca.key",      "-extensions", "server_ext",
                         "-notext", "-in",      name + ".csr", "-out",        name + ".pem"};
        if (expired)
            sign << "-startdate"
                 << "20200101000000Z"
                 << "-enddate"
                 << "20200102000000Z";
        else
            sign << "-days"
                 << "2";
        return run(sign, san);
    }

    std::string path(const QString& file) const { return dir_.filePath(file).toStdString(); }
    QString error() const { return error_; }

private:
    bool run(const QStringList& arguments, const QString& san = QStringLiteral("IP:127.0.0.1"))
    {
        QProcess openssl;
        openssl.setWorkingDirectory(dir_.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HRD_SAN", san);
        openssl.setProcessEnvironment(env);
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start("openssl", arguments);
        if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit
            || openssl.exitCode() != 0) {
            error_ = arguments.join(' ') + ": " + QString::fromLocal8Bit(openssl.readAll());
            return false;
        }
        return true;
    }

    QTemporaryDir dir_;
    QString error_;
};

// An HTTPS server with one of the test authority's certificates, on 127.0.0.1.
class TlsServer {
public:
    TlsServer(const TestPki& pki, const QString& name)
        : server_(pki.path(name + ".pem").c_str(), pki.path(name + ".key").c_str())
    {
    }
    ~TlsServer()
    {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    httplib::SSLServer& server() { return server_; }
    bool start()
    {
        if (!server_.is_valid())
            return false;
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            return false;
        // Connections wait in the listen queue until the loop runs.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return true;
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        qFatal("cannot bind a loopback port");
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

    // Where redirects land: another host (127.0.0.2) and another port of 127.0.0.1.
    httplib::Server other_host_;
    httplib::Server other_port_;
    std::thread other_host_thread_;
    std::thread other_port_thread_;
    int other_host_port_ = 0;
    int other_port_port_ = 0;
    struct Seen {
        int requests = 0;
        std::string method, authorization, body;
    };
    std::map<std::string, Seen> landings_;  // by "<host>:<port><path>"

    TestPki pki_;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string other_host_url(const std::string& path) const
    {
        return "http://127.0.0.2:" + std::to_string(other_host_port_) + path;
    }
    std::string other_port_url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(other_port_port_) + path;
    }
    // A request to this address is answered with a redirect to target.
    std::string redirect_url(const std::string& target, int status = 302) const
    {
        return url("/to?s=" + std::to_string(status)
                   + "&u=" + QUrl::toPercentEncoding(QString::fromStdString(target)).toStdString());
    }
    void land(const httplib::Request& req, httplib::Response& res)
    {
        std::lock_guard<std::mutex> lock(seen_mutex_);
        Seen& seen = landings_[req.get_header_value("Host") + req.path];
        ++seen.requests;
        seen.method = req.method;
        seen.authorization = req.get_header_value("Authorization");
        seen.body = req.body;
        res.set_content("landed", "text/plain");
    }
    Seen landing(const std::string& address)
    {
        // "http://host:port/path" -> "host:port/path"
        std::lock_guard<std::mutex> lock(seen_mutex_);
        return landings_[address.substr(address.find("//") + 2)];
    }
    static void serve_landing(httplib::Server& server, TestHttp* self)
    {
        server.Get("/landing", [self](const httplib::Request& req, httplib::Response& res) { self->land(req, res); });
        server.Post("/landing", [self](const httplib::Request& req, httplib::Response& res) { self->land(req, res); });
    }

private slots:
    void initTestCase()
    {
        hrd::test::isolate_user_folders();

        server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Auth", req.get_header_value("Authorization"));
            res.set_header("X-Port", std::to_string(req.remote_port));
            res.set_header("X-Agent", req.get_header_value("User-Agent"));
            res.set_content("echo", "text/plain");
        });
        server_.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Auth", req.get_header_value("Authorization"));
            res.set_header("X-Type", req.get_header_value("Content-Type"));
            res.set_header("X-Agent", req.get_header_value("User-Agent"));
            res.set_content(req.get_param_value("username") + "\n" + req.get_param_value("password"), "text/plain");
        });
        // /to?s=<status>&u=<target>: a redirect with that status to that address.
        auto redirect = [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.get_param_value("s"));
            res.set_header("Location", req.get_param_value("u"));
        };
        server_.Get("/to", redirect);
        server_.Post("/to", redirect);
        // /hop/<n>: n redirects in a row before the answer.
        server_.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1]);
            if (n > 0)
                res.set_redirect("/hop/" + std::to_string(n - 1), 302);
            else
                res.set_content("arrived", "text/plain");
        });
        serve_landing(server_, this);
        // Answers of a given size (/sized?n=<bytes>), announced or chunked.
        auto sized = [](const httplib::Request& req, httplib::Response& res) {
            const size_t n = std::stoull(req.get_param_value("n"));
            auto fill = [](size_t offset, size_t length, httplib::DataSink& sink) {
                const std::string piece(std::min<size_t>(length, size_t{64} * 1024), 'a');
                (void)offset;
                return sink.write(piece.data(), piece.size());
            };
            if (req.has_param("chunked"))
                res.set_chunked_content_provider("application/json", [n, fill](size_t offset, httplib::DataSink& sink) {
                    if (offset >= n) {
                        sink.done();
                        return true;
                    }
                    return fill(offset, n - offset, sink);
                });
            else
                res.set_content_provider(n, "application/json", fill);
        };
        server_.Get("/sized", sized);
        server_.Post("/sized", sized);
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
                                         std::string piece(std::min<size_t>(length, size_t{256} * 1024), '\0');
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

        serve_landing(other_host_, this);
        other_host_port_ = other_host_.bind_to_any_port("127.0.0.2");
        QVERIFY(other_host_port_ > 0);
        other_host_thread_ = std::thread([this] { other_host_.listen_after_bind(); });
        serve_landing(other_port_, this);
        other_port_port_ = other_port_.bind_to_any_port("127.0.0.1");
        QVERIFY(other_port_port_ > 0);
        other_port_thread_ = std::thread([this] { other_port_.listen_after_bind(); });

        QVERIFY2(pki_.make_authority(), qPrintable(pki_.error()));
        QVERIFY2(pki_.issue("good", "IP:127.0.0.1", false), qPrintable(pki_.error()));
        QVERIFY2(pki_.issue("elsewhere", "IP:127.0.0.2", false), qPrintable(pki_.error()));
        QVERIFY2(pki_.issue("expired", "IP:127.0.0.1", true), qPrintable(pki_.error()));
    }

    void cleanupTestCase()
    {
        release_.release();
        for (httplib::Server* server : {&server_, &other_host_, &other_port_})
            server->stop();
        for (std::thread* thread : {&server_thread_, &other_host_thread_, &other_port_thread_})
            if (thread->joinable())
                thread->join();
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

    // Lines of a response's head as libcurl hands them to the session.
    void head_lines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        const int status_line = int(HeadLine::Kind::Status);
        const int end = int(HeadLine::Kind::End);
        const int field = int(HeadLine::Kind::Field);
        const int other = int(HeadLine::Kind::Other);
        QTest::newRow("status") << QByteArray("HTTP/1.1 307 Temporary Redirect\r\n") << status_line << 307
                                << QByteArray() << QByteArray();
        QTest::newRow("status of HTTP/2")
            << QByteArray("HTTP/2 200 \r\n") << status_line << 200 << QByteArray() << QByteArray();
        QTest::newRow("status without code")
            << QByteArray("HTTP/1.1\r\n") << status_line << 0 << QByteArray() << QByteArray();
        QTest::newRow("end") << QByteArray("\r\n") << end << 0 << QByteArray() << QByteArray();
        QTest::newRow("end of blanks") << QByteArray(" \t\r\n") << end << 0 << QByteArray() << QByteArray();
        QTest::newRow("field") << QByteArray("Content-Length: 1234\r\n") << field << 0 << QByteArray("content-length")
                               << QByteArray("1234");
        QTest::newRow("field, spaces kept inside") << QByteArray("Location:  http://h/a b \r\n") << field << 0
                                                   << QByteArray("location") << QByteArray("http://h/a b");
        QTest::newRow("colon in the value")
            << QByteArray("X-Time: 12:30\n") << field << 0 << QByteArray("x-time") << QByteArray("12:30");
        QTest::newRow("empty name") << QByteArray(": x\r\n") << field << 0 << QByteArray() << QByteArray("x");
        QTest::newRow("no colon") << QByteArray("garbage\r\n") << other << 0 << QByteArray() << QByteArray();
        QTest::newRow("lower-case http is no status")
            << QByteArray("http/1.1 200 OK\r\n") << other << 0 << QByteArray() << QByteArray();
    }
    void head_lines()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        const HeadLine head = parse_head_line(line.toStdString());
        QCOMPARE(int(head.kind), kind);
        QCOMPARE(head.status, long(status));
        QCOMPARE(QByteArray::fromStdString(head.name), name);
        QCOMPARE(QByteArray::fromStdString(head.value), value);
    }

    void url_helpers()
    {
        QVERIFY(same_origin("https://Api.Example/api/login", "https://api.example:443/x"));
        QVERIFY(same_origin("http://127.0.0.1:8765/a", "http://127.0.0.1:8765/b?c"));
        QVERIFY(!same_origin("http://127.0.0.1:8765/a", "http://127.0.0.2:8765/a"));
        QVERIFY(!same_origin("http://127.0.0.1:8765/a", "http://127.0.0.1:8766/a"));
        QVERIFY(!same_origin("https://api.example/a", "http://api.example/a"));
        QVERIFY(!same_origin("not a url", "not a url"));

        QCOMPARE(redacted_url("https://user:token@pics.example/p.png?x=1"),
                 std::string("https://pics.example/p.png?x=1"));
        QCOMPARE(redacted_url("http://user@127.0.0.1:81/p.png"), std::string("http://127.0.0.1:81/p.png"));
        QCOMPARE(redacted_url("http://127.0.0.1/p.png"), std::string("http://127.0.0.1/p.png"));
    }

    // The proxy of a request, from the conventional variables ("name=value"
    // pairs separated by ";").
    void proxy_choice_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("variables");
        QTest::addColumn<QString>("proxy");  // empty: direct
        const QString http = "http://api.example/api/login";
        const QString https = "https://api.example/api/login";
        QTest::newRow("none") << https << ""
                              << "";
        QTest::newRow("http_proxy for http") << http << "http_proxy=http://office:3128"
                                             << "http://office:3128";
        QTest::newRow("HTTP_PROXY is never read") << http << "HTTP_PROXY=http://office:3128"
                                                  << "";
        QTest::newRow("http_proxy is not for https") << https << "http_proxy=http://office:3128"
                                                     << "";
        QTest::newRow("HTTPS_PROXY") << https << "HTTPS_PROXY=http://office:3128"
                                     << "http://office:3128";
        QTest::newRow("https_proxy before HTTPS_PROXY")
            << https << "HTTPS_PROXY=http://upper:1;https_proxy=http://lower:2"
            << "http://lower:2";
        QTest::newRow("all_proxy after the scheme's")
            << https << "all_proxy=socks5://any:1080;https_proxy=http://office:3128"
            << "http://office:3128";
        QTest::newRow("ALL_PROXY alone") << http << "ALL_PROXY=socks5://any:1080"
                                         << "socks5://any:1080";
        QTest::newRow("an empty value is no value") << https << "https_proxy= ;ALL_PROXY=http://any:1"
                                                    << "http://any:1";
        QTest::newRow("no_proxy *") << https << "https_proxy=http://office:3128;no_proxy=*"
                                    << "";
        QTest::newRow("no_proxy names the host")
            << https << "https_proxy=http://office:3128;NO_PROXY=intranet, api.example"
            << "";
        QTest::newRow("no_proxy names a domain above") << "https://eu.api.example/x"
                                                       << "https_proxy=http://office:3128;no_proxy=.api.example"
                                                       << "";
        QTest::newRow("no_proxy domain without its dot") << "https://eu.api.example/x"
                                                         << "https_proxy=http://office:3128;no_proxy=api.example"
                                                         << "";
        QTest::newRow("no_proxy is not a suffix of letters") << "https://badapi.example/x"
                                                             << "https_proxy=http://office:3128;no_proxy=api.example"
                                                             << "http://office:3128";
        QTest::newRow("no_proxy with a port") << https << "https_proxy=http://office:3128;no_proxy=api.example:8443"
                                              << "";
        QTest::newRow("no_proxy an address") << "http://127.0.0.1:8765/api"
                                             << "http_proxy=http://office:3128;no_proxy=localhost,127.0.0.1"
                                             << "";
        QTest::newRow("no_proxy IPv6") << "http://[::1]:8765/api"
                                       << "http_proxy=http://office:3128;no_proxy=[::1]"
                                       << "";
    }
    void proxy_choice()
    {
        QFETCH(QString, url);
        QFETCH(QString, variables);
        QFETCH(QString, proxy);
        std::map<std::string, std::string> env;
        for (const QString& pair : variables.split(';', Qt::SkipEmptyParts))
            env[pair.section('=', 0, 0).toStdString()] = pair.section('=', 1).toStdString();
        const auto lookup = [&env](const char* name) {
            const auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
        };
        QCOMPARE(QString::fromStdString(hrd::http::proxy_for_url(url.toStdString(), lookup)), proxy);
    }

    void proxy_host_for_messages()
    {
        QCOMPARE(hrd::http::proxy_host("http://user:secret@proxy.office.example:3128"),
                 std::string("proxy.office.example"));
        QCOMPARE(hrd::http::proxy_host("proxy.office.example:3128"), std::string("proxy.office.example"));
        QCOMPARE(hrd::http::proxy_host("socks5://10.0.0.1:1080"), std::string("10.0.0.1"));
        QCOMPARE(hrd::http::proxy_host("http://[::1]:3128"), std::string("::1"));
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
            "http://127.0.0.1:" + std::to_string(raw.port()) + "/", options, [](const Response&) { return true; },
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
        QTest::newRow("stalled") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc") << true << true;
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
        const Response r =
            stream ? session.get_stream(
                target, options, [](const Response&) { return true; }, [](const char*, size_t) { return true; })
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
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                  "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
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

    void redirect_rules_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("same_origin_only");
        QTest::addColumn<QString>("refusal");  // empty: followed
        const QString a = "http://a.example/x";
        QTest::newRow("same origin") << a << "http://a.example/y" << 1 << true << "";
        QTest::newRow("other host") << a << "http://b.example/y" << 1 << false << "";
        QTest::newRow("other host, origin kept") << a << "http://b.example/y" << 1 << true << "another origin";
        QTest::newRow("other port, origin kept") << a << "http://a.example:81/x" << 1 << true << "another origin";
        QTest::newRow("up to https") << a << "https://a.example/x" << 1 << false << "";
        QTest::newRow("up to https, origin kept") << a << "https://a.example/x" << 1 << true << "another origin";
        QTest::newRow("down to http") << "https://a.example/x"
                                      << "http://a.example/x" << 1 << false << "from https to http";
        QTest::newRow("down to http later in a chain") << "https://b.example/"
                                                       << "http://a.example/x" << 3 << false << "from https to http";
        QTest::newRow("https elsewhere") << "https://a.example/x"
                                         << "https://cdn.example/s?sig=1" << 1 << false << "";
        QTest::newRow("file") << a << "file:///etc/passwd" << 1 << false << "not http or https";
        QTest::newRow("ftp") << a << "ftp://a.example/x" << 1 << false << "not http or https";
        QTest::newRow("fifth") << a << "http://a.example/y" << 5 << false << "";
        QTest::newRow("sixth") << a << "http://a.example/y" << 6 << false << "more than 5 redirects";
        QTest::newRow("no address") << a << "" << 1 << false << "not a usable address";
    }
    void redirect_rules()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, number);
        QFETCH(bool, same_origin_only);
        QFETCH(QString, refusal);
        const std::string first = "http://a.example/x";
        QCOMPARE(QString::fromStdString(
                     redirect_refusal(first, from.toStdString(), to.toStdString(), number, same_origin_only)),
                 refusal);
    }

    // The limit and the schemes, against a real server.
    void redirect_chain_and_schemes()
    {
        Session session;
        const Response five = session.get(url("/hop/5"));
        QVERIFY2(five.ok(), five.error_text.c_str());
        QCOMPARE(five.body, QByteArray("arrived"));

        const Response six = session.get(url("/hop/6"));
        QCOMPARE(int(six.error), int(ErrorKind::Redirect));
        QVERIFY2(QString::fromStdString(six.error_text).endsWith("refused: more than 5 redirects"),
                 six.error_text.c_str());
        QCOMPARE(six.refused_redirect, url("/hop/0"));

        for (const std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
            const Response r = session.get(redirect_url(target));
            QCOMPARE(int(r.error), int(ErrorKind::Redirect));
            QVERIFY2(QString::fromStdString(r.error_text).endsWith("refused: not http or https"), r.error_text.c_str());
        }
        // A plain request still works on the session.
        QVERIFY(session.get(url("/echo")).ok());
    }

    // A form (it carries a password or the client's key) goes to its own origin
    // only: any redirect elsewhere ends the request before the target hears of it.
    void forms_stay_on_their_origin_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("other_host");  // else another port of the same host
        for (int status : {301, 302, 303, 307, 308}) {
            QTest::addRow("%d to another host", status) << status << true;
            QTest::addRow("%d to another port", status) << status << false;
        }
    }
    void forms_stay_on_their_origin()
    {
        QFETCH(int, status);
        QFETCH(bool, other_host);
        const std::string target = other_host ? other_host_url("/landing") : other_port_url("/landing");
        const int before = landing(target).requests;
        Session session;
        Options options;
        options.basic_auth = std::make_pair(std::string("client"), std::string("secret"));
        const Response r = session.post_form(redirect_url(target, status), {{"password", "hunter2"}}, options);
        QCOMPARE(int(r.error), int(ErrorKind::Redirect));
        QCOMPARE(r.refused_redirect, target);
        QCOMPARE(r.error_text, "redirect to " + target + " refused: another origin");
        QVERIFY(r.body.isEmpty());
        QCOMPARE(landing(target).requests, before);
    }

    // Within the origin a form follows (307 posts it again, 303 turns to GET).
    void forms_follow_within_their_origin()
    {
        Session session;
        const Response again = session.post_form(redirect_url(url("/form"), 307), {{"username", "ann"}});
        QVERIFY2(again.ok(), again.error_text.c_str());
        QCOMPARE(again.body, QByteArray("ann\n"));
        const Response seen = session.post_form(redirect_url(url("/landing"), 303), {{"username", "ann"}});
        QVERIFY2(seen.ok(), seen.error_text.c_str());
        QCOMPARE(landing(url("/landing")).method, std::string("GET"));
    }

    // Credentials (Basic or a header of our own) reach the first origin only;
    // a GET still follows elsewhere (signed download links), without them.
    void credentials_stay_with_the_first_origin_data()
    {
        QTest::addColumn<bool>("as_header");
        QTest::newRow("basic authentication") << false;
        QTest::newRow("authorization header") << true;
    }
    void credentials_stay_with_the_first_origin()
    {
        QFETCH(bool, as_header);
        Options options;
        if (as_header)
            options.headers.push_back("Authorization: " + basic_auth_header("client", "secret"));
        else
            options.basic_auth = std::make_pair(std::string("client"), std::string("secret"));
        Session session;
        const Response same = session.get(redirect_url(url("/landing")), options);
        QVERIFY2(same.ok(), same.error_text.c_str());
        QCOMPARE(landing(url("/landing")).authorization, basic_auth_header("client", "secret"));

        for (const std::string& target : {other_host_url("/landing"), other_port_url("/landing")}) {
            const int before = landing(target).requests;
            const Response r = session.get(redirect_url(target, 307), options);
            QVERIFY2(r.ok(), r.error_text.c_str());
            QCOMPARE(r.body, QByteArray("landed"));
            QCOMPARE(landing(target).requests, before + 1);
            QCOMPARE(landing(target).authorization, std::string());
        }

        // A streamed download follows the same way.
        QByteArray streamed;
        const Response stream = session.get_stream(
            redirect_url(other_host_url("/landing")), options, [](const Response&) { return true; },
            [&](const char* data, size_t size) {
                streamed.append(data, int(size));
                return true;
            });
        QVERIFY2(stream.ok(), stream.error_text.c_str());
        QCOMPARE(streamed, QByteArray("landed"));
        QCOMPARE(landing(other_host_url("/landing")).authorization, std::string());

        options.same_origin_redirects_only = true;
        const Response kept = session.get(redirect_url(other_host_url("/landing")), options);
        QCOMPARE(int(kept.error), int(ErrorKind::Redirect));
    }

    // From https never down to http: refused before any request goes out in
    // clear text. The server's certificate comes from the test authority, which
    // this request trusts.
    void https_never_goes_down_to_http()
    {
        TlsServer tls(pki_, "good");
        auto redirect = [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.get_param_value("s"));
            res.set_header("Location", req.get_param_value("u"));
        };
        tls.server().Get("/to", redirect);
        tls.server().Post("/to", redirect);
        tls.server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure", "text/plain");
        });
        QVERIFY(tls.start());
        Options options;
        options.ca_file = pki_.path("ca.pem");
        Session session;

        // Trusted: a redirect that stays on https is followed.
        const Response up = session.get(tls.url("/to?s=302&u=/secure"), options);
        QVERIFY2(up.ok(), up.error_text.c_str());
        QCOMPARE(up.body, QByteArray("secure"));

        const std::string plain = url("/landing");
        const std::string to_plain = "/to?u=" + QUrl::toPercentEncoding(QString::fromStdString(plain)).toStdString();
        const int before = landing(plain).requests;
        for (int status : {302, 307}) {
            const Response get = session.get(tls.url(to_plain + "&s=" + std::to_string(status)), options);
            QCOMPARE(int(get.error), int(ErrorKind::Redirect));
            QCOMPARE(get.error_text, "redirect to " + plain + " refused: from https to http");
            const Response stream = session.get_stream(
                tls.url(to_plain + "&s=" + std::to_string(status)), options, [](const Response&) { return true; },
                [](const char*, size_t) { return true; });
            QCOMPARE(int(stream.error), int(ErrorKind::Redirect));
            const Response form = session.post_form(tls.url(to_plain + "&s=" + std::to_string(status)),
                                                    {{"password", "hunter2"}}, options);
            QCOMPARE(int(form.error), int(ErrorKind::Redirect));
        }
        QCOMPARE(landing(plain).requests, before);
    }

    // A certificate failure says which check failed, as the TLS library words it.
    void certificate_failures_say_which_check_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<bool>("trust_authority");
        QTest::addColumn<QString>("detail");
        QTest::newRow("unknown issuer") << "good" << false << "unable to get local issuer certificate";
        QTest::newRow("other name") << "elsewhere" << true << "no alternative certificate subject name matches";
        QTest::newRow("expired") << "expired" << true << "certificate has expired";
    }
    void certificate_failures_say_which_check()
    {
        QFETCH(QString, certificate);
        QFETCH(bool, trust_authority);
        QFETCH(QString, detail);
        TlsServer tls(pki_, certificate);
        tls.server().Get("/",
                         [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
        QVERIFY(tls.start());
        Options options;
        if (trust_authority)
            options.ca_file = pki_.path("ca.pem");
        Session session;
        const Response r = session.get(tls.url("/"), options);
        QCOMPARE(int(r.error), int(ErrorKind::Certificate));
        QVERIFY2(QString::fromStdString(r.error_text).contains(detail), r.error_text.c_str());
    }

    void user_agent_names_the_system_data()
    {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QString>("agent");
        QTest::newRow("Linux") << int(hrd::Platform::Linux) << "x86_64"
                               << "HalvornRazarudoDownloader/2.0.1 (Linux x86_64)";
        QTest::newRow("Linux, machine unknown") << int(hrd::Platform::Linux) << ""
                                                << "HalvornRazarudoDownloader/2.0.1 (Linux)";
        QTest::newRow("Windows") << int(hrd::Platform::Windows) << "x86_64"
                                 << "HalvornRazarudoDownloader/2.0.1 (Windows)";
        QTest::newRow("macOS") << int(hrd::Platform::MacOS) << "arm64"
                               << "HalvornRazarudoDownloader/2.0.1 (macOS)";
    }
    void user_agent_names_the_system()
    {
        QFETCH(int, platform);
        QFETCH(QString, machine);
        QFETCH(QString, agent);
        QCOMPARE(QString::fromStdString(user_agent(hrd::Platform(platform), "2.0.1", machine.toStdString())), agent);
    }

    // Every kind of request sends it, with this build's version.
    void every_request_sends_the_user_agent()
    {
        const std::string expected =
            user_agent(hrd::current_platform(), HRD_BUILD_VERSION, QSysInfo::currentCpuArchitecture().toStdString());
        QVERIFY(QString::fromStdString(expected).startsWith(QStringLiteral("HalvornRazarudoDownloader/")
                                                            + HRD_BUILD_VERSION + " ("));
        Session session;
        QCOMPARE(session.get(url("/echo")).headers.at("x-agent"), expected);
        QCOMPARE(session.get_headers(url("/echo")).headers.at("x-agent"), expected);
        QCOMPARE(session.post_form(url("/form"), {{"username", "a"}}).headers.at("x-agent"), expected);
        std::string streamed;
        session.get_stream(
            url("/echo"), {},
            [&](const Response& head) {
                streamed = head.headers.at("x-agent");
                return true;
            },
            [](const char*, size_t) { return true; });
        QCOMPARE(streamed, expected);
    }

    // The service's answers held in memory stop at their bounds, announced or
    // not, and say so in the log.
    void service_answers_are_bounded_data()
    {
        QTest::addColumn<bool>("report");  // else sign-in
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<long long>("size");
        QTest::addColumn<bool>("within");
        const long long sign_in = hrd::service::kSignInAnswerMaxBytes;
        const long long report = hrd::service::kReportAnswerMaxBytes;
        QTest::newRow("sign-in at its bound") << false << false << sign_in << true;
        QTest::newRow("sign-in announced above") << false << false << sign_in + 1 << false;
        QTest::newRow("sign-in growing above") << false << true << sign_in + 1 << false;
        QTest::newRow("sign-in of 2 GB announced") << false << false << (2LL << 30) << false;
        QTest::newRow("report at its bound") << true << false << report << true;
        QTest::newRow("report announced above") << true << false << report + 1 << false;
        QTest::newRow("report growing above") << true << true << report + 1 << false;
    }
    void service_answers_are_bounded()
    {
        QFETCH(bool, report);
        QFETCH(bool, chunked);
        QFETCH(long long, size);
        QFETCH(bool, within);
        const QString address =
            QString::fromStdString(url("/sized?n=" + std::to_string(size) + (chunked ? "&chunked=1" : "")));
        const hrd::service::ClientCredentials client{"client", "secret"};
        hrd::test::LogCapture log;
        if (report) {
            QCOMPARE(hrd::service::report_download(address, client, "key"), within);
            if (!within)
                QVERIFY2(log.contains_prefix("Download report failed: the answer is larger than 65536 bytes"),
                         qPrintable(log.lines().join('\n')));
            return;
        }
        const hrd::service::SignInAnswer answer = hrd::service::sign_in(address, client, "ann", "pw");
        QCOMPARE(answer.accepted, within);
        if (within) {
            QCOMPARE(answer.body.size(), int(size));
        } else {
            QCOMPARE(int(answer.outcome), int(hrd::service::SignInAnswer::Outcome::Unreachable));
            QVERIFY(answer.body.isEmpty());
            QVERIFY2(log.contains_prefix("Sign-in request failed: the answer is larger than 16777216 bytes"),
                     qPrintable(log.lines().join('\n')));
        }
    }

    // Sign-in redirected to another origin: no answer from the service, and
    // the log names where it pointed (without a user or password part).
    void sign_in_redirected_elsewhere()
    {
        const std::string target = other_host_url("/landing");
        const std::string with_user = "http://someone:token@127.0.0.2:" + std::to_string(other_host_port_) + "/landing";
        const int before = landing(target).requests;
        hrd::test::LogCapture log;
        const hrd::service::SignInAnswer answer = hrd::service::sign_in(
            QString::fromStdString(redirect_url(with_user, 307)), {"client", "secret"}, "ann", "pw");
        QCOMPARE(int(answer.outcome), int(hrd::service::SignInAnswer::Outcome::Unreachable));
        QVERIFY(!answer.accepted);
        QCOMPARE(answer.status, 0L);
        QVERIFY2(log.contains(QString::fromStdString("Sign-in request failed: redirect to " + target
                                                     + " refused: another origin")),
                 qPrintable(log.lines().join('\n')));
        QCOMPARE(landing(target).requests, before);

        // Within the origin the sign-in goes through.
        const hrd::service::SignInAnswer same = hrd::service::sign_in(
            QString::fromStdString(redirect_url(url("/landing"), 308)), {"client", "secret"}, "ann", "pw");
        QVERIFY(same.accepted);
        QCOMPARE(landing(url("/landing")).body, std::string("username=ann&password=pw"));
    }

    // A certificate the system does not trust: the sign-in says so, and the log
    // says which check failed.
    void sign_in_certificate_failure()
    {
        TlsServer tls(pki_, "good");
        tls.server().Post("/api/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        QVERIFY(tls.start());
        hrd::test::LogCapture log;
        const hrd::service::SignInAnswer answer =
            hrd::service::sign_in(QString::fromStdString(tls.url("/api/login")), {"client", "secret"}, "ann", "pw");
        QCOMPARE(int(answer.outcome), int(hrd::service::SignInAnswer::Outcome::Certificate));
        QVERIFY2(log.contains_prefix("Sign-in request failed: SSL peer certificate or SSH remote key was not OK: "
                                     "SSL certificate problem: unable to get local issuer certificate"),
                 qPrintable(log.lines().join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
