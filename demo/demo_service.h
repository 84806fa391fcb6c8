#pragma once

// The demo vendor service: a small HTTP server on 127.0.0.1 that answers the
// client's requests (sign-in with the catalogue, download reports, product
// pictures, archive downloads, the home page probe and the linked web pages)
// from a catalogue of generated archives kept in a data folder.
//
// Routes:
//   POST /api/login      Basic auth (client credentials), form fields
//                        username/password; 200 with the catalogue JSON, 401
//                        with {"detail": ...} otherwise
//   POST /api/download   Basic auth, form field key; counts the report (persisted)
//   GET  /media/<name>   product pictures, Basic auth checked; ETag and
//                        Last-Modified given, 304 to a matching If-None-Match
//                        or a recent enough If-Modified-Since
//   GET  /files/<name>   archives, streamed from disk with Content-Length; "+"
//                        and "%20" in the name both read as spaces; ETag,
//                        Last-Modified and Date given; a single byte range
//                        (Range, with If-Range) answered 206, past the end 416
//   GET  /, /users/profile/, /users/register/, /users/changepassword/,
//        /contacts/, /products/<id>/   plain HTML pages
//
// Files in the data folder:
//   files/            the archives of the default catalogue
//   media/            the product pictures
//   catalogue.stamp   written when the default catalogue is complete
//   reports.json      download reports per key
//   update_released   present once the update version has been released
//
// The service object is usable in-process by tests: start(0) picks a free
// port; faults, catalogue and sign-in answers can be changed while it runs.
// All members are thread-safe.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace hrd::demo {

struct DemoAccount {
    QString client_user = QStringLiteral("hrd-client");              // HTTP Basic user of the client program
    QString client_password = QStringLiteral("demo-client-secret");  // HTTP Basic password of the client program
    QString user = QStringLiteral("demo");                           // the customer
    QString password = QStringLiteral("demo1234");
    QString display_name = QStringLiteral("Alex Demo");  // user_name of the sign-in answer; empty: field left out
};

// A misbehaviour of one archive download.
struct Fault {
    enum Kind {
        None,
        DropAfter,        // Content-Length announced, connection closed after `bytes` body bytes
        NoContentLength,  // whole body, close-delimited, no Content-Length header
        BrokenChunked,    // chunked body that breaks off after `bytes` bytes (half the file when 0)
        ErrorStatus,      // `status` with a small HTML body
        Trickle,          // whole body at `bytes_per_second`
        ShortLength,      // Content-Length announces `bytes` (fewer than the file has); the whole file follows
        Gzip,             // gzip-compressed with Content-Encoding: gzip, whatever the request asked for
        CutBody,          // connection closed after `bytes` bytes of this answer's body
        IgnoreRange,      // every request answered whole (200, no Accept-Ranges); cut like CutBody when bytes > 0
        WrongRange,       // a range is answered 206 with a Content-Range `bytes` off from the bytes sent
        IgnoreIfRange,    // a range is answered whatever If-Range says; cut like CutBody when bytes > 0
        Stall             // after `bytes` bytes of this answer's body nothing more is sent for `stall_ms`, then the
                          // connection is closed (earlier if the client goes away)
    } kind = None;
    qint64 bytes = 0;
    int status = 500;
    // Every answer's body is held to this rate when set (Trickle: its rate;
    // None without it: the default trickle).
    int bytes_per_second = 0;
    // Answers the fault shapes before it is spent (0: every one). A DropAfter
    // fault counts only answers whose body reaches the cut.
    int times = 0;
    int stall_ms = 0;
    // None, Trickle, DropAfter, CutBody, WrongRange, IgnoreIfRange and Stall
    // answer byte ranges (DropAfter's cut is an offset of the file); the other
    // faults stand for servers that answer every request whole.
};

struct FileSpec {
    QString filename;                              // name in the catalogue and in the link
    QString source_path;                           // file on disk served for it
    QString version_id;                            // product_version_id
    QString download_count = QStringLiteral("0");  // initial count; reports add to it
    QString key;                                   // report key; derived from the file name when empty
};

struct ProductSpec {
    QString title;
    QStringList versions;  // version identifiers, all of them
    std::vector<FileSpec> main_files;
    std::vector<FileSpec> update_files;
    bool has_update_list = true;      // false: links carry no "version_update" at all
    QString image_path;               // PNG on disk, served as /media/<its file name>; empty: a missing picture
    QString id;                       // "id" (a number in the JSON when it reads as one)
    QStringList unreleased_versions;  // versions hidden (with their files) until release_update()
};

class DemoService {
public:
    static constexpr int kDefaultPort = 8765;

    // Loads the reports persisted in data_dir; the catalogue starts as the
    // default one (whose archives generate_default_catalogue() writes).
    explicit DemoService(const QString& data_dir, DemoAccount account = {});
    ~DemoService();  // stops
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    // The default catalogue's products with their files in data_dir.
    static std::vector<ProductSpec> default_catalogue(const QString& data_dir);
    // Writes the default catalogue's archives and pictures into data_dir unless
    // a complete set is there already. Deterministic.
    bool generate_default_catalogue();

    bool start(int port = 0);  // 0: a free port; serves on background threads; false if it cannot bind
    void stop();
    bool is_running() const;
    int port() const;          // the port bound last (kept after stop(), so a restart can reuse it)
    QString base_url() const;  // "http://127.0.0.1:<port>"
    QString api_url() const;   // base_url() + "/api"
    QString data_dir() const;
    DemoAccount account() const;

    void set_fault(const QString& filename, Fault f);
    // Faults for a file's next answers in order: each answers its `times`
    // requests and gives way to the next (one with times 0 stays); answers
    // after the last spent one are sound. set_fault(f) is a script of one.
    void set_fault_script(const QString& filename, std::vector<Fault> script);
    void clear_faults();  // every script, and the archive request counts of the request hook
    // Called before each archive request is answered, with the catalogue file
    // name and how many archive requests for it came before since
    // clear_faults() (0 for the first). It may change files (change_file);
    // the answer sees the change. Called on the service's threads.
    void set_request_hook(std::function<void(const QString& filename, int index)> hook);
    void set_default_trickle(int bytes_per_second);  // for every archive without a fault; 0: full speed

    // Releases the unreleased versions (a marker file in data_dir, so it holds
    // across restarts and a separate process can set it).
    bool release_update();
    static bool release_update_in(const QString& data_dir);
    bool update_released() const;

    int report_count(const QString& key) const;

    void set_products(std::vector<ProductSpec> products);  // replaces the catalogue; empty keys are filled in
    std::vector<ProductSpec> products() const;

    // Every sign-in request is answered with this status and body (JSON
    // content type), before any check, until cleared.
    void set_login_override(int status, const QByteArray& body);
    void clear_login_override();

    // Requests that reached a path: decoded, "+" read as a space
    // (e.g. "/files/Fjord Strings Ensemble.zip", "/api/download").
    int request_count(const QString& path) const;
    // A header of the last request to that path (same reading of the path);
    // empty when absent.
    QString last_request_header(const QString& path, const QString& name) const;

    void set_refuse_all(bool refuse);  // every request answered 503 while set

    // Stops serving now (transfers under way break off, connections are
    // refused) and serves again on the same port after ms, from a thread of
    // its own. stop() or start() end a pending outage.
    void refuse_connections_for(int ms);

    // Replaces a catalogue file's content on disk; its entity tag changes
    // even when size and time stay the same.
    bool change_file(const QString& filename, const QByteArray& bytes);
    QString etag_of(const QString& filename) const;

    // Archive body bytes sent (per catalogue file name, or all), and the most
    // archive bodies sent at the same time, since the last reset.
    qint64 bytes_served(const QString& filename) const;
    qint64 bytes_served_total() const;
    int most_files_at_once() const;
    void reset_transfer_stats();

    // Every download report answer waits this long first; 0: none.
    void set_report_delay(int ms);

    // Every sign-in answer (every picture answer) waits this long first; 0: none.
    void set_login_delay(int ms);
    void set_picture_delay(int ms);
    // Every answer of the web site's home page (what the client probes
    // before a sign-in or a run) waits this long first; 0: none.
    void set_site_delay(int ms);

    // What the picture route has answered since the last reset.
    struct PictureStats {
        int bodies = 0;        // answers with the picture's bytes
        int not_modified = 0;  // 304 answers
        int most_at_once = 0;  // most picture requests being answered at the same time
        int connections = 0;   // distinct client connections (address and port) they came on
    };
    PictureStats picture_stats() const;
    // Counts from now on: answers to requests that came before are left out,
    // even when they end later (a delayed answer to an abandoned request).
    void reset_picture_stats();

private:
    bool start_serving(int port);
    void stop_serving();
    void end_outage();

    struct Impl;
    std::unique_ptr<Impl> d;
};

// The report key a file gets when its FileSpec leaves it empty.
QString default_file_key(const QString& filename);

}  // namespace hrd::demo
