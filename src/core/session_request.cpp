#include "core/session_request.h"

#include "core/log.h"

namespace hrd {

CatalogueOutcome request_catalogue(const CatalogueQuery& query, const std::function<bool()>& should_stop)
{
    CatalogueOutcome outcome;
    if (query.probe_first) {
        switch (service::probe_site_outcome(query.site_url, should_stop)) {
        case service::ProbeOutcome::Reachable:
            break;
        case service::ProbeOutcome::Certificate:
            log_line(QStringLiteral("The site's certificate could not be verified."));
            outcome.failure = SignInFailure::Certificate;
            return outcome;
        case service::ProbeOutcome::Unreachable:
            outcome.failure = SignInFailure::NoConnection;
            return outcome;
        }
    }

    const service::SignInAnswer answer =
        service::sign_in(query.login_url, query.client, query.username, query.password, should_stop);
    switch (answer.outcome) {
    case service::SignInAnswer::Outcome::Certificate:
        log(QStringLiteral("Sign-in failed:"), answer.error);
        outcome.failure = SignInFailure::Certificate;
        return outcome;
    case service::SignInAnswer::Outcome::Unreachable:
        log(QStringLiteral("Sign-in failed:"), answer.error);
        outcome.failure = SignInFailure::Unreachable;
        return outcome;
    case service::SignInAnswer::Outcome::Refused:
        log(QStringLiteral("Sign-in refused with status"), static_cast<long long>(answer.status));
        outcome.failure = SignInFailure::Refused;
        return outcome;
    case service::SignInAnswer::Outcome::Accepted:
        break;
    }
    // A redirect that was not followed arrives as its own 3xx answer: the
    // service itself never answered.
    if (answer.status >= 300 && answer.status < 400) {
        log(QStringLiteral("Sign-in answered by a redirect that was not followed, status"),
            static_cast<long long>(answer.status));
        outcome.failure = SignInFailure::Unreachable;
        return outcome;
    }
    QString why;
    outcome.catalogue = parse_catalogue(answer.body, &why);
    if (!outcome.catalogue) {
        log(QStringLiteral("Sign-in answer not usable:"), why);
        outcome.failure = SignInFailure::Refused;
        return outcome;
    }
    outcome.failure = SignInFailure::None;
    return outcome;
}

QString sign_in_message(SignInFailure failure)
{
    switch (failure) {
    case SignInFailure::None:
        return QString();
    case SignInFailure::NoConnection:
        return QStringLiteral("Internet connection error.");
    case SignInFailure::Refused:
        return QStringLiteral("Invalid credentials.");
    case SignInFailure::Unreachable:
        return QStringLiteral("Cannot reach the service. Check your connection and try again.");
    case SignInFailure::Certificate:
        return QStringLiteral("The service's certificate could not be verified.");
    }
    return QString();
}

}  // namespace hrd
