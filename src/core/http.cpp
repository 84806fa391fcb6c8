#include "core/http.h"

#include "build_config.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QString>
#include <QSysInfo>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

// Older versions send the credentials along when a redirect keeps the host
// but changes the port or the scheme.
#if LIBCURL_VERSION_NUM < 0x075300
#error "libcurl 7.83 or later is needed"
#endif

namespace hrd::http {

namespace {

// Large receive buffer: a streamed download hands the caller big pieces
// instead of one small piece per socket read.
constexpr long kReceiveBufferSize = 512L * 1024;
// How long the transfer loop waits for socket activity before it asks the
// stop check again.
constexpr int kPollIntervalMs = 100;

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text)
{
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Failures that mean the network or the peer went away (or never answered):
// the download can be tried again later. A failed name lookup is counted here
// too, since without a network every lookup fails.
bool is_lost_connection(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:        // closed before Content-Length bytes, or a chunked body cut off
    case CURLE_OPERATION_TIMEDOUT:  // connect timeout, stalled transfer, overall limit
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:  // reset, or a broken chunk header
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

bool is_certificate_failure(CURLcode code)
{
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return true;
    default:
        return false;
    }
}

// The parts of a URL that make its origin; valid when it has a scheme and a
// host (the scheme alone is filled in when only it can be read).
struct Origin {
    std::string scheme, host, port;
    bool valid = false;
};

Origin origin_of(const std::string& url)
{
    Origin o;
    CURLU* h = curl_url();
    if (!h)
        return o;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
            o.scheme = lower(scheme);
        if (!o.scheme.empty() && curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
            o.host = lower(host);
            // Schemes curl does not know have no default port.
            if (curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
                o.port = port;
            o.valid = true;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(h);
    return o;
}

// A Location value made absolute against the address it came from; empty when
// it is not a usable address. Resolved the way curl resolves it when following.
std::string resolved_location(const std::string& base, const std::string& location)
{
    std::string result;
    CURLU* h = curl_url();
    if (!h)
        return result;
    if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK
        && curl_url_set(h, CURLUPART_URL, location.c_str(),
                        CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE)
               == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(h, CURLUPART_URL, &text, 0) == CURLUE_OK && text)
            result = text;
        curl_free(text);
    }
    curl_url_cleanup(h);
    return result;
}

// The process environment, for proxy_for_url.
std::string process_environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string without_brackets(std::string host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

// True when no_proxy (a list of hosts, separated by commas or spaces) names
// `host` or a domain above it.
bool bypasses_proxy(const std::string& host, const std::string& no_proxy)
{
    size_t at = 0;
    while (at < no_proxy.size()) {
        size_t end = no_proxy.find_first_of(", ", at);
        if (end == std::string::npos)
            end = no_proxy.size();
        std::string entry = lower(trim(no_proxy.substr(at, end - at)));
        at = end + 1;
        if (entry == "*")
            return true;
        if (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        // A port after the name is not compared ("example.com:8080"); an
        // IPv6 address in brackets may carry one too.
        if (!entry.empty() && entry.front() == '[') {
            const size_t close = entry.find(']');
            entry = close == std::string::npos ? entry : entry.substr(1, close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            entry = entry.substr(0, entry.find(':'));
        }
        if (entry.empty())
            continue;
        if (host == entry)
            return true;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0
            && host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string default_user_agent()
{
    return user_agent(current_platform(), HRD_BUILD_VERSION, QSysInfo::currentCpuArchitecture().toStdString());
}

enum class Mode { Body, HeadersOnly, Stream };

}  // namespace

std::optional<long long> Response::content_length() const
{
    const auto it = headers.find("content-length");
    if (it == headers.end())
        return std::nullopt;
    const std::string& value = it->second;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(value.c_str(), &end, 10);
    if (errno != 0 || end != value.c_str() + value.size())
        return std::nullopt;
    return n;
}

struct Session::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;

    // State of the request in progress.
    Mode mode = Mode::Body;
    Response* response = nullptr;
    const std::function<bool(const Response&)>* on_head = nullptr;
    const std::function<bool(const char*, size_t)>* on_data = nullptr;
    bool head_done = false;     // the final response's headers are complete
    bool has_location = false;  // the response being read carries a Location header
    bool stopped_by_caller = false;
    bool headers_only_done = false;
    bool too_large = false;
    long long max_body_bytes = 0;

    // Redirect policy of the request in progress.
    bool same_origin_only = false;
    int redirects = 0;         // redirects approved so far
    std::string location;      // Location of the response being read
    std::string first_url;     // where the request was made, as curl reads it
    std::string approved_url;  // the last redirect target approved
    bool redirect_refused = false;
    std::string refusal;  // error text of a refused redirect
    std::string refused_target;

    std::string proxy_url;  // the request's proxy; empty: direct

    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string agent = default_user_agent();

    Impl()
    {
        global_init();
        multi = curl_multi_init();
        easy = curl_easy_init();
    }

    std::string effective_url() const
    {
        char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        return url ? url : std::string();
    }

    // Called at the end of a redirect's headers, before curl follows it:
    // false stops the request there.
    bool approve_redirect()
    {
        const std::string from = effective_url();
        const std::string target = resolved_location(from, location);
        const std::string why = target.empty()
                                    ? std::string("not a usable address")
                                    : redirect_refusal(first_url, from, target, redirects + 1, same_origin_only);
        if (!why.empty()) {
            redirect_refused = true;
            refused_target = redacted_url(target.empty() ? location : target);
            refusal = "redirect to " + refused_target + " refused: " + why;
            return false;
        }
        ++redirects;
        approved_url = target;
        return true;
    }

    // Just before a request goes out on its connection: a followed request
    // must go where the redirect was approved to.
    static int prereq_callback(void* user, char*, char*, int, int)
    {
        auto* self = static_cast<Impl*>(user);
        if (self->redirects == 0 || same_origin(self->effective_url(), self->approved_url))
            return CURL_PREREQFUNC_OK;
        self->redirect_refused = true;
        self->refused_target = redacted_url(self->effective_url());
        self->refusal = "redirect to " + self->refused_target + " refused: not the approved address";
        return CURL_PREREQFUNC_ABORT;
    }

    ~Impl()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }

    static size_t header_callback(char* buffer, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        const size_t total = size * count;
        if (self->head_done)  // trailers of a chunked body
            return total;
        HeadLine line = parse_head_line(std::string(buffer, total));
        if (line.kind == HeadLine::Kind::Status) {
            // A new status line: redirects and interim answers start over.
            if (self->first_url.empty())
                self->first_url = self->effective_url();
            self->response->headers.clear();
            self->has_location = false;
            self->location.clear();
            self->response->status = line.status;
            return total;
        }
        if (line.kind == HeadLine::Kind::End) {
            const long status = self->response->status;
            const bool interim = status < 200;
            const bool redirected = status >= 300 && status < 400 && self->has_location;
            if (redirected)
                return self->approve_redirect() ? total : 0;
            if (interim)
                return total;
            self->head_done = true;
            if (self->mode == Mode::HeadersOnly) {
                self->headers_only_done = true;
                return 0;  // ends the transfer before any body is read
            }
            if (self->mode == Mode::Stream && self->on_head && *self->on_head && !(*self->on_head)(*self->response)) {
                self->stopped_by_caller = true;
                return 0;
            }
            return total;
        }
        if (line.kind != HeadLine::Kind::Field)
            return total;
        if (line.name == "location" && !line.value.empty()) {
            self->has_location = true;
            self->location = line.value;
        }
        self->response->headers[line.name] = std::move(line.value);
        return total;
    }

    static size_t write_callback(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        const size_t total = size * count;
        switch (self->mode) {
        case Mode::HeadersOnly:
            self->headers_only_done = true;
            return 0;
        case Mode::Body: {
            // The body grows with what arrives; an announced length is only
            // checked against the cap, never used to allocate.
            const long long cap = self->max_body_bytes;
            if (cap > 0) {
                const auto announced = self->response->content_length();
                const long long held = self->response->body.size();
                if ((announced && *announced > cap) || static_cast<long long>(total) > cap - held) {
                    self->too_large = true;
                    return 0;
                }
            } else if (static_cast<long long>(total) > std::numeric_limits<int>::max() - self->response->body.size()) {
                self->too_large = true;  // QByteArray cannot hold it
                return 0;
            }
            self->response->body.append(data, static_cast<int>(total));
            return total;
        }
        case Mode::Stream:
            if (self->on_data && *self->on_data && !(*self->on_data)(data, total)) {
                self->stopped_by_caller = true;
                return 0;
            }
            return total;
        }
        return 0;
    }

    // Options shared by every request; the handle keeps its connections.
    curl_slist* prepare(const std::string& url, const Options& options, Response& out)
    {
        curl_easy_reset(easy);
        response = &out;
        head_done = false;
        has_location = false;
        stopped_by_caller = false;
        headers_only_done = false;
        too_large = false;
        max_body_bytes = options.max_body_bytes;
        same_origin_only = options.same_origin_redirects_only;
        redirects = 0;
        location.clear();
        first_url.clear();
        approved_url.clear();
        redirect_refused = false;
        refusal.clear();
        refused_target.clear();
        error_buffer[0] = '\0';

        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
        // Redirects: every one is checked in the header callback before curl
        // follows it (approve_redirect), and once more before the followed
        // request goes out (prereq_callback); curl's own limits stay as a
        // second line.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
        curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::prereq_callback);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
        // A proxy's answer to CONNECT is not the server's response.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        const bool secure = lower(url.substr(0, 8)) == "https://";
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
#else
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS,
                         static_cast<long>(secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        if (!options.ca_file.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
#ifdef _WIN32
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
        if (options.stall_timeout_s > 0) {
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
        }
        if (options.total_timeout_ms > 0)
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
        if (options.basic_auth) {
            curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(easy, CURLOPT_USERNAME, options.basic_auth->first.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, options.basic_auth->second.c_str());
        }
        // The proxy is chosen here rather than by curl, so that a failure can
        // name it; curl then reads no proxy variable itself.
        proxy_url = proxy_for_url(url, process_environment);
        out.proxy = proxy_url.empty() ? std::string() : proxy_host(proxy_url);
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::header_callback);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::write_callback);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

        curl_slist* list = nullptr;
        for (const std::string& header : options.headers)
            list = curl_slist_append(list, header.c_str());
        return list;
    }

    // Runs the prepared transfer.
    void perform(const Options& options, curl_slist* headers, Response& out)
    {
        if (headers)
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        Ending ending{CURLE_FAILED_INIT, false};
        if (curl_multi_add_handle(multi, easy) == CURLM_OK)
            ending = drive(options);
        curl_multi_remove_handle(multi, easy);
        curl_slist_free_all(headers);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

        if (!head_done && ending.result == CURLE_OK) {
            // The final headers were not recognised (for instance a 3xx with a
            // Location that was not followed); take what arrived.
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            out.status = code;
        }
        tell_error(ending, out);
        if (!proxy_url.empty())
            out.proxy_trouble = proxy_trouble(ending.result, out);
        response = nullptr;
        on_head = nullptr;
        on_data = nullptr;
    }

    // How a transfer ended: curl's result, or stopped by the caller's stop check.
    struct Ending {
        CURLcode result = CURLE_OK;
        bool stopped = false;
    };

    // Runs the added transfer to its end, asking the stop check every poll
    // interval (also while nothing arrives).
    Ending drive(const Options& options)
    {
        for (;;) {
            if (options.should_stop && options.should_stop())
                return {CURLE_OK, true};
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK)
                return {CURLE_FAILED_INIT, false};
            if (const std::optional<CURLcode> result = finished())
                return {*result, false};
            if (curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr) != CURLM_OK)
                return {CURLE_FAILED_INIT, false};
        }
    }

    // Our transfer's result, once curl says it is done.
    std::optional<CURLcode> finished()
    {
        std::optional<CURLcode> result;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy)
                result = msg->data.result;
        return result;
    }

    // The error the caller sees for how the transfer ended. A stop by the
    // caller's write callback is told apart only after the size cap.
    void tell_error(const Ending& ending, Response& out) const
    {
        const CURLcode result = ending.result;
        if (ending.stopped) {  // NOLINT(bugprone-branch-clone)
            out.error = ErrorKind::Aborted;
            out.error_text = "stopped";
        } else if (redirect_refused) {
            out.error = ErrorKind::Redirect;
            out.error_text = refusal;
            out.refused_redirect = refused_target;
        } else if (result == CURLE_TOO_MANY_REDIRECTS) {
            out.error = ErrorKind::Redirect;
            out.error_text = "more than " + std::to_string(kMaxRedirects) + " redirects";
        } else if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && headers_only_done)) {
            out.error = ErrorKind::None;
        } else if (result == CURLE_WRITE_ERROR && too_large) {
            out.error = ErrorKind::TooLarge;
            out.error_text = "the answer is larger than " + std::to_string(max_body_bytes) + " bytes";
        } else if (result == CURLE_WRITE_ERROR && stopped_by_caller) {
            out.error = ErrorKind::Aborted;
            out.error_text = "stopped";
        } else {
            out.error = is_lost_connection(result)       ? ErrorKind::LostConnection
                        : is_certificate_failure(result) ? ErrorKind::Certificate
                                                         : ErrorKind::Other;
            // curl's general message, with its details when it has any
            // (which certificate check failed, which host could not be found).
            out.error_text = curl_easy_strerror(result);
            const std::string detail = trim(error_buffer);
            if (!detail.empty() && detail != out.error_text)
                out.error_text += ": " + detail;
        }
    }

    // What a request through a proxy ended with, from the proxy's side.
    Response::ProxyTrouble proxy_trouble(CURLcode result, const Response& out) const
    {
        long connect_code = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        if (connect_code == 407 || (out.ok() && out.status == 407))
            return Response::ProxyTrouble::NeedsCredentials;
        curl_off_t connected_after = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_after);
        const bool never_connected = connected_after == 0;
        switch (result) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return Response::ProxyTrouble::NoAnswer;
        case CURLE_OPERATION_TIMEDOUT:
            return never_connected ? Response::ProxyTrouble::NoAnswer : Response::ProxyTrouble::None;
        default:
            return Response::ProxyTrouble::None;
        }
    }
};

Session::Session() : d(new Impl) {}

Session::~Session()
{
    delete d;
}

Response Session::get(const std::string& url, const Options& options)
{
    Response out;
    d->mode = Mode::Body;
    curl_slist* headers = d->prepare(url, options, out);
    curl_easy_setopt(d->easy, CURLOPT_HTTPGET, 1L);
    d->perform(options, headers, out);
    if (!out.ok())
        out.body.clear();
    return out;
}

Response Session::get_headers(const std::string& url, const Options& options)
{
    Response out;
    d->mode = Mode::HeadersOnly;
    curl_slist* headers = d->prepare(url, options, out);
    curl_easy_setopt(d->easy, CURLOPT_HTTPGET, 1L);
    d->perform(options, headers, out);
    return out;
}

Response Session::post_form(const std::string& url, const Form& fields, const Options& options)
{
    Response out;
    d->mode = Mode::Body;
    std::string body;
    for (const auto& [name, value] : fields) {
        char* n = curl_easy_escape(d->easy, name.data(), static_cast<int>(name.size()));
        char* v = curl_easy_escape(d->easy, value.data(), static_cast<int>(value.size()));
        if (!body.empty())
            body += '&';
        body += n ? n : "";
        body += '=';
        body += v ? v : "";
        curl_free(n);
        curl_free(v);
    }
    // The form was meant for this origin: it never follows a redirect elsewhere.
    Options same_origin_options = options;
    same_origin_options.same_origin_redirects_only = true;
    curl_slist* headers = d->prepare(url, same_origin_options, out);
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(d->easy, CURLOPT_POST, 1L);
    curl_easy_setopt(d->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(d->easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    d->perform(options, headers, out);
    if (!out.ok())
        out.body.clear();
    return out;
}

Response Session::get_stream(const std::string& url, const Options& options,
                             const std::function<bool(const Response& head)>& on_head,
                             const std::function<bool(const char* data, size_t size)>& on_data)
{
    Response out;
    d->mode = Mode::Stream;
    curl_slist* headers = d->prepare(url, options, out);
    d->on_head = &on_head;
    d->on_data = &on_data;
    curl_easy_setopt(d->easy, CURLOPT_HTTPGET, 1L);
    d->perform(options, headers, out);
    return out;
}

HeadLine parse_head_line(const std::string& line)
{
    HeadLine head;
    if (line.compare(0, 5, "HTTP/") == 0) {
        head.kind = HeadLine::Kind::Status;
        const size_t space = line.find(' ');
        head.status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        return head;
    }
    const std::string trimmed = trim(line);
    if (trimmed.empty()) {
        head.kind = HeadLine::Kind::End;
        return head;
    }
    const size_t colon = trimmed.find(':');
    if (colon == std::string::npos)
        return head;
    head.kind = HeadLine::Kind::Field;
    head.name = lower(trim(trimmed.substr(0, colon)));
    head.value = trim(trimmed.substr(colon + 1));
    return head;
}

std::string basic_auth_header(const std::string& user, const std::string& password)
{
    const QByteArray plain = QByteArray::fromStdString(user + ":" + password);
    return "Basic " + plain.toBase64().toStdString();
}

bool same_origin(const std::string& a, const std::string& b)
{
    const Origin x = origin_of(a);
    const Origin y = origin_of(b);
    return x.valid && y.valid && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

std::string redirect_refusal(const std::string& first, const std::string& from, const std::string& to,
                             int redirect_number, bool same_origin_only)
{
    const Origin target = origin_of(to);
    if (!target.scheme.empty() && target.scheme != "http" && target.scheme != "https")
        return "not http or https";
    if (!target.valid)
        return "not a usable address";
    if (origin_of(from).scheme == "https" && target.scheme == "http")
        return "from https to http";
    if (redirect_number > kMaxRedirects)
        return "more than " + std::to_string(kMaxRedirects) + " redirects";
    if (same_origin_only && !same_origin(first, to))
        return "another origin";
    return {};
}

std::string user_agent(Platform platform, const std::string& version, const std::string& machine)
{
    std::string system;
    switch (platform) {
    case Platform::Windows:
        system = "Windows";
        break;
    case Platform::MacOS:
        system = "macOS";
        break;
    case Platform::Linux:
        system = machine.empty() ? "Linux" : "Linux " + machine;
        break;
    }
    return "HalvornRazarudoDownloader/" + version + " (" + system + ")";
}

std::string redacted_url(const std::string& url)
{
    CURLU* h = curl_url();
    if (!h)
        return {};
    std::string result;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        curl_url_set(h, CURLUPART_USER, nullptr, 0);
        curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(h, CURLUPART_OPTIONS, nullptr, 0);
        char* text = nullptr;
        if (curl_url_get(h, CURLUPART_URL, &text, 0) == CURLUE_OK && text)
            result = text;
        curl_free(text);
    } else {
        // Not a URL curl can parse: drop anything up to an "@" after the scheme.
        result = url;
        const size_t scheme_end = result.find("://");
        const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
        const size_t slash = result.find('/', start);
        const size_t at = result.rfind('@', slash == std::string::npos ? std::string::npos : slash);
        if (at != std::string::npos && at >= start)
            result.erase(start, at + 1 - start);
    }
    curl_url_cleanup(h);
    return result;
}

std::string proxy_for_url(const std::string& url, const std::function<std::string(const char* name)>& env)
{
    const Origin target = origin_of(url);
    if (!target.valid)
        return {};
    auto first_set = [&env](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            std::string value = trim(env(name));
            if (!value.empty())
                return value;
        }
        return std::string();
    };
    std::string proxy;
    if (target.scheme == "https")
        proxy = first_set({"https_proxy", "HTTPS_PROXY"});
    else if (target.scheme == "http")
        proxy = first_set({"http_proxy"});
    if (proxy.empty())
        proxy = first_set({"all_proxy", "ALL_PROXY"});
    if (proxy.empty())
        return {};
    if (bypasses_proxy(without_brackets(target.host), first_set({"no_proxy", "NO_PROXY"})))
        return {};
    return proxy;
}

std::string proxy_host(const std::string& proxy_url)
{
    const std::string address = proxy_url.find("://") == std::string::npos ? "http://" + proxy_url : proxy_url;
    return without_brackets(origin_of(address).host);
}

std::string plus_spaces(std::string link)
{
    std::replace(link.begin(), link.end(), ' ', '+');
    return link;
}

}  // namespace hrd::http
