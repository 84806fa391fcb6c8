#pragma once

// A small RAII layer over libcurl: one Session wraps one easy handle, so that
// consecutive requests through it reuse the connection.

#include "core/platform.h"

#include <QByteArray>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hrd::http {

enum class ErrorKind {
    None,            // a response arrived (any status)
    LostConnection,  // cannot connect, reset, broken chunked body, stalled transfer
    Aborted,         // a callback or the stop check asked to stop
    Certificate,     // the server's TLS certificate could not be verified
    TooLarge,        // an answer held in memory was (or announced itself) larger than its cap
    Redirect,        // a redirect the policy does not follow (see Options), or too many
    Other,           // anything else (bad URL, other TLS failures, local write error, ...)
};

struct Response {
    long status = 0;                             // final status after redirects
    std::map<std::string, std::string> headers;  // final response's headers, names lower-case
    QByteArray body;                             // only when the body is not streamed
    ErrorKind error = ErrorKind::None;
    std::string error_text;        // what failed when error != None: curl's message
                                   // with its details (e.g. which certificate check)
    std::string refused_redirect;  // where a refused redirect pointed (no user or password)
    // The host of the proxy the request went through (see proxy_for_url);
    // empty when it went direct.
    std::string proxy;
    // What the proxy did wrong, when the request went through one.
    enum class ProxyTrouble {
        None,
        NoAnswer,          // no connection to the proxy could be made (refused, no such host, time-out)
        NeedsCredentials,  // the proxy answered 407 (to the request itself or to CONNECT)
    };
    ProxyTrouble proxy_trouble = ProxyTrouble::None;

    bool ok() const { return error == ErrorKind::None; }
    std::optional<long long> content_length() const;  // from the Content-Length header
};

struct Options {
    std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
    std::vector<std::string> headers;                               // "Name: value"
    long connect_timeout_ms = 10000;                                // time to establish the connection
    long stall_timeout_s = 30;  // a transfer below 1 byte/s for this long has stalled
    long total_timeout_ms = 0;  // 0: no overall limit
    // Answers held in memory (get, post_form): a body larger than this, or one
    // whose Content-Length announces more, ends the request with
    // ErrorKind::TooLarge. 0: no cap. Nothing is allocated in advance.
    long long max_body_bytes = 0;
    // Redirects are followed at most kMaxRedirects times, only to http and
    // https, never from https to http. With this set, a redirect to another
    // origin (scheme, host, port) is refused too; post_form always refuses
    // them, since its body was meant for the first origin. Credentials
    // (basic_auth, an Authorization header) are only ever sent to the first
    // origin. A refused redirect ends the request with ErrorKind::Redirect.
    bool same_origin_redirects_only = false;
    // A PEM file of trusted certificate authorities used in place of the
    // system's (tests bring their own). Empty: the system's.
    std::string ca_file;
    // Polled often (at least every ~100 ms, also while stalled); returning true
    // aborts the transfer with ErrorKind::Aborted.
    std::function<bool()> should_stop;
};

constexpr int kMaxRedirects = 5;

using Form = std::vector<std::pair<std::string, std::string>>;

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // GET with the whole body in memory.
    Response get(const std::string& url, const Options& options = {});
    // GET that stops once the final response's headers have arrived; the body is not read.
    Response get_headers(const std::string& url, const Options& options = {});
    // POST with an application/x-www-form-urlencoded body.
    Response post_form(const std::string& url, const Form& fields, const Options& options = {});
    // GET with the body streamed: on_head is called once with status and headers of
    // the final response (return false to stop), then on_data for each received
    // piece (return false to stop; the Response then has ErrorKind::Aborted).
    Response get_stream(const std::string& url, const Options& options,
                        const std::function<bool(const Response& head)>& on_head,
                        const std::function<bool(const char* data, size_t size)>& on_data);

private:
    struct Impl;
    Impl* d;
};

// One line of a response's head as libcurl hands it over (line end included).
struct HeadLine {
    enum class Kind {
        Status,  // "HTTP/..." starts a response (a redirect's, an interim one's or the final one's)
        End,     // the empty line that ends a head
        Field,   // "Name: value"
        Other    // anything else (ignored)
    };
    Kind kind = Kind::Other;
    long status = 0;    // Status: the number after the first space (0 when there is none)
    std::string name;   // Field: trimmed, lower case
    std::string value;  // Field: trimmed
};
HeadLine parse_head_line(const std::string& line);

// The User-Agent every request sends:
// "HalvornRazarudoDownloader/<version> (<system>)", the system being
// "Windows", "macOS" or "Linux <machine>" (machine e.g. "x86_64"; left out
// when empty).
std::string user_agent(Platform platform, const std::string& version, const std::string& machine);

// Why a redirect from `from` to `to` is not followed; empty when it may be.
// `first` is the address the request was made to.
std::string redirect_refusal(const std::string& first, const std::string& from, const std::string& to,
                             int redirect_number, bool same_origin_only);

// The value of an Authorization header: "Basic " followed by the standard
// Base64 of "user:password".
std::string basic_auth_header(const std::string& user, const std::string& password);

// True when both URLs have the same scheme, host and port (default ports
// filled in; scheme and host compared without regard to case).
bool same_origin(const std::string& a, const std::string& b);

// The URL without a user or password part, for log lines.
std::string redacted_url(const std::string& url);

// The proxy a request to `url` goes through, read from the conventional
// variables through `env` (empty or unset counts as absent): "http_proxy"
// for http (never the upper-case HTTP_PROXY, which a web server may set from
// a request header), "https_proxy" or "HTTPS_PROXY" for https, then
// "all_proxy" or "ALL_PROXY". "no_proxy" or "NO_PROXY" lists the hosts
// reached directly, separated by commas or spaces: "*" names every host, an
// entry names its host and every host below it (a leading dot is ignored),
// ports are not compared. Empty when the request goes direct. Every request
// goes through the proxy chosen for its first address, its redirects too.
std::string proxy_for_url(const std::string& url, const std::function<std::string(const char* name)>& env);

// The host part of a proxy address (an address without a scheme is taken as
// http); no user, password or port. Empty when none can be read.
std::string proxy_host(const std::string& proxy_url);

// Replaces every space by "+", as download links are used.
std::string plus_spaces(std::string link);

}  // namespace hrd::http
