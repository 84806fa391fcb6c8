#pragma once

// The requests the client makes to the vendor's service and web site.

#include <QByteArray>
#include <QString>
#include <functional>
#include <string>

namespace hrd::service {

struct ClientCredentials {
    std::string user;
    std::string password;
};

struct SignInAnswer {
    // How the request ended: an answer with a status below 400, a refusal
    // (status 400 or above), no usable answer (no connection, time-out, a
    // redirect that was not followed, ...), a certificate that failed, or a
    // proxy that did not answer or asked for credentials.
    enum class Outcome { Accepted, Refused, Unreachable, Certificate, ProxyNoAnswer, ProxyNeedsCredentials };
    Outcome outcome = Outcome::Unreachable;
    bool accepted = false;  // a status below 400 arrived
    long status = 0;        // 0 when no answer arrived
    QByteArray body;
    QString error;  // transfer failure, when no answer arrived
    QString proxy;  // the proxy's host, when the request went through one
};

// POST <login_url> with the form fields username and password, Basic
// authentication with the client credentials. A redirect to another origin is
// not followed (Outcome::Unreachable, logged with where it pointed); an answer
// above kSignInAnswerMaxBytes is not read (Outcome::Unreachable, logged).
// should_stop, when given, abandons the request early (Unreachable).
SignInAnswer sign_in(const QString& login_url, const ClientCredentials& client, const QString& username,
                     const QString& password, const std::function<bool()>& should_stop = {});

// POST <report_url> with the form field key. True when the service accepted it
// (an answer above kReportAnswerMaxBytes counts as a failure, logged).
// should_stop, when given, abandons the request early (false). `unsent`,
// when given, tells a report that never reached the service (no connection):
// one that may be sent again without being counted twice. `unanswered`,
// when given, tells a report that went out and got no answer (the
// connection broke): the service may or may not have counted it.
bool report_download(const QString& report_url, const ClientCredentials& client, const QString& key,
                     const std::function<bool()>& should_stop = {}, bool* unsent = nullptr, bool* unanswered = nullptr);

// How a probe of the web site ended: a status below 400 arrived (after
// redirects), or what went wrong.
enum class ProbeOutcome { Reachable, Unreachable, Certificate, ProxyNoAnswer, ProxyNeedsCredentials };
struct ProbeResult {
    ProbeOutcome outcome = ProbeOutcome::Unreachable;
    QString error;  // what failed (curl's message with its details, e.g. which certificate check)
    QString proxy;  // the proxy's host, when the probe went through one
};

// GET of the web site's root page without credentials, its body left unread.
// should_stop, when given, abandons the probe early (Unreachable). Logs nothing.
ProbeResult probe_site_result(const QString& site_url, const std::function<bool()>& should_stop = {});

// The probe as a yes or no: true when the site is reachable. A certificate
// that failed verification is logged with the check that failed.
bool probe_site(const QString& site_url, const std::function<bool()>& should_stop = {});

// Time limits, in milliseconds.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kSignInTimeoutMs = 60000;
constexpr long kReportTimeoutMs = 30000;
constexpr long kProbeConnectTimeoutMs = 3000;
constexpr long kProbeTimeoutMs = 5000;

// Largest answers held in memory, in bytes: a longer answer (or one that
// announces more) is a failed request.
constexpr long long kSignInAnswerMaxBytes = 16LL * 1024 * 1024;
constexpr long long kReportAnswerMaxBytes = 64LL * 1024;

// Product pictures: the largest body accepted, the largest width and height
// decoded, and the time one picture may take from request to last byte.
constexpr long long kPictureMaxBytes = 8LL * 1024 * 1024;
constexpr int kPictureMaxSide = 4096;
constexpr long kPictureLoadTimeoutMs = 10000;

}  // namespace hrd::service
