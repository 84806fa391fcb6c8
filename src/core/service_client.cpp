/*
 * Sends the three kinds of request made to the service and its web site, and turns each transport
 * result into an outcome the caller can act on. Each request follows one path: options are filled
 * in, a session made for that call alone runs it while the calling thread waits, and the response
 * is sorted into proxy trouble, transfer failure or HTTP status. A completed transfer is not yet a
 * success: the status must also be below 400. No state is kept between calls.
 */
#include "core/service_client.h"

#include "core/http.h"
#include "core/log.h"

namespace hrd::service {

namespace {

// The sign-in and the download report start from these options, each with its own total time
// limit. The site probe builds its options itself, so the client credentials do not go out with
// it.
http::Options with_client(const ClientCredentials& client, long total_ms)
{
    http::Options options;
    options.basic_auth = std::make_pair(client.user, client.password);
    options.connect_timeout_ms = kConnectTimeoutMs;
    options.total_timeout_ms = total_ms;
    return options;
}

}  // namespace

SignInAnswer sign_in(const QString& login_url, const ClientCredentials& client, const QString& username,
                     const QString& password, const std::function<bool()>& should_stop)
{
    http::Options options = with_client(client, kSignInTimeoutMs);
    options.max_body_bytes = kSignInAnswerMaxBytes;
    // The form carries the customer's password: it goes to the service's own
    // origin only (a redirect elsewhere ends the request).
    options.same_origin_redirects_only = true;
    options.should_stop = should_stop;
    http::Session session;
    const http::Response r = session.post_form(
        login_url.toStdString(), {{"username", username.toStdString()}, {"password", password.toStdString()}}, options);
    SignInAnswer answer;
    answer.proxy = QString::fromStdString(r.proxy);
    // Proxy trouble is sorted out before ok() because it can come with a completed transfer: a
    // proxy's 407 would otherwise pass the next check and end as Refused, as if the service had
    // turned the customer down. The error text is then "status 407".
    if (r.proxy_trouble != http::Response::ProxyTrouble::None) {
        answer.error = QString::fromStdString(r.ok() ? "status " + std::to_string(r.status) : r.error_text);
        answer.outcome = r.proxy_trouble == http::Response::ProxyTrouble::NoAnswer
                             ? SignInAnswer::Outcome::ProxyNoAnswer
                             : SignInAnswer::Outcome::ProxyNeedsCredentials;
        log(QStringLiteral("Sign-in request failed at the proxy %1:").arg(answer.proxy), answer.error);
        return answer;
    }
    if (!r.ok()) {
        answer.error = QString::fromStdString(r.error_text);
        answer.outcome = r.error == http::ErrorKind::Certificate ? SignInAnswer::Outcome::Certificate
                                                                 : SignInAnswer::Outcome::Unreachable;
        log(QStringLiteral("Sign-in request failed:"), answer.error);
        return answer;
    }
    // Only a completed answer gets this far, so the early returns leave status at 0 and the body
    // empty. A 401 gives Refused and still hands over its body.
    answer.status = r.status;
    answer.accepted = r.status < 400;
    answer.outcome = answer.accepted ? SignInAnswer::Outcome::Accepted : SignInAnswer::Outcome::Refused;
    answer.body = r.body;
    return answer;
}

bool report_download(const QString& report_url, const ClientCredentials& client, const QString& key,
                     const std::function<bool()>& should_stop, bool* unsent, bool* unanswered)
{
    http::Options options = with_client(client, kReportTimeoutMs);
    options.max_body_bytes = kReportAnswerMaxBytes;
    options.same_origin_redirects_only = true;
    options.should_stop = should_stop;
    http::Session session;
    const http::Response r = session.post_form(report_url.toStdString(), {{"key", key.toStdString()}}, options);
    if (!r.ok())
        log(QStringLiteral("Download report failed:"), r.error_text);
    // At most one of the two flags is set, and both stay false after a stop request or a completed
    // answer. A status of 500 therefore returns false with neither flag set: the service did
    // answer.
    if (unsent)
        *unsent = !r.ok() && !r.request_sent && r.error != http::ErrorKind::Aborted;
    if (unanswered)
        *unanswered = !r.ok() && r.request_sent && r.error != http::ErrorKind::Aborted;
    return r.ok() && r.status < 400;
}

ProbeResult probe_site_result(const QString& site_url, const std::function<bool()>& should_stop)
{
    http::Session session;
    http::Options options;
    options.should_stop = should_stop;
    options.connect_timeout_ms = kProbeConnectTimeoutMs;
    options.total_timeout_ms = kProbeTimeoutMs;
    QString url = site_url;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    const http::Response r = session.get_headers(url.toStdString(), options);
    ProbeResult result;
    result.proxy = QString::fromStdString(r.proxy);
    // Filled in before the outcome is known, so that an error status leaves a reason too: 503
    // gives Unreachable with "status 503", while the "status 200" of a reachable site is cleared
    // below.
    result.error = QString::fromStdString(r.ok() ? "status " + std::to_string(r.status) : r.error_text);
    if (r.proxy_trouble == http::Response::ProxyTrouble::NoAnswer)
        result.outcome = ProbeOutcome::ProxyNoAnswer;
    else if (r.proxy_trouble == http::Response::ProxyTrouble::NeedsCredentials)
        result.outcome = ProbeOutcome::ProxyNeedsCredentials;
    else if (r.error == http::ErrorKind::Certificate)
        result.outcome = ProbeOutcome::Certificate;
    else
        result.outcome = r.ok() && r.status < 400 ? ProbeOutcome::Reachable : ProbeOutcome::Unreachable;
    if (result.outcome == ProbeOutcome::Reachable)
        result.error.clear();
    return result;
}

bool probe_site(const QString& site_url, const std::function<bool()>& should_stop)
{
    const ProbeResult result = probe_site_result(site_url, should_stop);
    // Only a certificate failure is logged here; the other outcomes just return false.
    if (result.outcome == ProbeOutcome::Certificate)
        log(QStringLiteral("The site's certificate could not be verified:"), result.error);
    return result.outcome == ProbeOutcome::Reachable;
}

}  // namespace hrd::service
