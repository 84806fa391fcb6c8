#include "core/service_client.h"

#include "core/http.h"
#include "core/log.h"

namespace hrd::service {

namespace {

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
    if (!r.ok()) {
        answer.error = QString::fromStdString(r.error_text);
        answer.outcome = r.error == http::ErrorKind::Certificate ? SignInAnswer::Outcome::Certificate
                                                                 : SignInAnswer::Outcome::Unreachable;
        log(QStringLiteral("Sign-in request failed:"), answer.error);
        return answer;
    }
    answer.status = r.status;
    answer.accepted = r.status < 400;
    answer.outcome = answer.accepted ? SignInAnswer::Outcome::Accepted : SignInAnswer::Outcome::Refused;
    answer.body = r.body;
    return answer;
}

bool report_download(const QString& report_url, const ClientCredentials& client, const QString& key,
                     const std::function<bool()>& should_stop)
{
    http::Options options = with_client(client, kReportTimeoutMs);
    options.max_body_bytes = kReportAnswerMaxBytes;
    options.same_origin_redirects_only = true;
    options.should_stop = should_stop;
    http::Session session;
    const http::Response r = session.post_form(report_url.toStdString(), {{"key", key.toStdString()}}, options);
    if (!r.ok())
        log(QStringLiteral("Download report failed:"), r.error_text);
    return r.ok() && r.status < 400;
}

bool probe_site(const QString& site_url, const std::function<bool()>& should_stop)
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
    return r.ok() && r.status < 400;
}

ProbeOutcome probe_site_outcome(const QString& site_url, const std::function<bool()>& should_stop)
{
    http::Session session;
    http::Options options;
    options.should_stop = should_stop;
    options.connect_timeout_ms = kProbeConnectTimeoutMs;
    options.total_timeout_ms = kProbeTimeoutMs;
    QString url = site_url;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    const http::Response r = session.get(url.toStdString(), options);
    if (r.error == http::ErrorKind::Certificate)
        return ProbeOutcome::Certificate;
    return r.ok() && r.status < 400 ? ProbeOutcome::Reachable : ProbeOutcome::Unreachable;
}

}  // namespace hrd::service
