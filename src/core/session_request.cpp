/*
 * Turns a user name and password into a catalogue or into one SignInFailure, and that failure into
 * the sentence shown to the user. request_catalogue runs its steps in order (field check, optional
 * probe, sign-in, parsing) and returns at the first one that fails, so a later step can rely on
 * the earlier ones. Transport outcomes from the service functions are mapped here to failures,
 * with statuses going through sign_in_failure_for_status. The message functions take just the
 * failure and the proxy's host, and need nothing from the request itself.
 */
#include "core/session_request.h"

#include "core/log.h"

namespace hrd {

SignInFailure sign_in_failure_for_status(long status)
{
    if (status < 400)
        return SignInFailure::None;
    // 407 and the statuses in the next test must be picked out before the final return, which
    // takes whatever is left for a refusal: 403 ends there, while 429 and 503 do not. Without
    // these tests a busy service would be reported as wrong credentials.
    if (status == 407)
        return SignInFailure::ProxyNeedsCredentials;
    if (status == 408 || status == 429 || status >= 500)
        return SignInFailure::NotAnswering;
    return SignInFailure::Refused;
}

bool sign_in_fields_filled(const QString& username, const QString& password)
{
    // Trimming serves this test alone; the name is sent as typed. A name of two blanks fails, a
    // password of two blanks passes.
    return !username.trimmed().isEmpty() && !password.isEmpty();
}

CatalogueOutcome request_catalogue(const CatalogueQuery& query, const std::function<bool()>& should_stop)
{
    CatalogueOutcome outcome;
    if (!sign_in_fields_filled(query.username, query.password)) {
        outcome.failure = SignInFailure::MissingFields;
        return outcome;
    }
    if (query.probe_first) {
        // A probe that fails ends the request here, so the password is not sent. Its proxy host is
        // kept for the message, and is replaced by the sign-in's own once that has run.
        const service::ProbeResult probe = service::probe_site_result(query.site_url, should_stop);
        outcome.proxy = probe.proxy;
        switch (probe.outcome) {
        case service::ProbeOutcome::Reachable:
            break;
        case service::ProbeOutcome::Certificate:
            log(QStringLiteral("The site's certificate could not be verified:"), probe.error);
            outcome.failure = SignInFailure::Certificate;
            return outcome;
        case service::ProbeOutcome::Unreachable:
            log(QStringLiteral("The site does not answer:"), probe.error);
            outcome.failure = SignInFailure::NoConnection;
            return outcome;
        case service::ProbeOutcome::ProxyNoAnswer:
            log(QStringLiteral("The proxy %1 does not answer:").arg(probe.proxy), probe.error);
            outcome.failure = SignInFailure::ProxyNoAnswer;
            return outcome;
        case service::ProbeOutcome::ProxyNeedsCredentials:
            log(QStringLiteral("The proxy %1 asks for credentials:").arg(probe.proxy), probe.error);
            outcome.failure = SignInFailure::ProxyNeedsCredentials;
            return outcome;
        }
    }

    const service::SignInAnswer answer =
        service::sign_in(query.login_url, query.client, query.username, query.password, should_stop);
    outcome.proxy = answer.proxy;
    switch (answer.outcome) {
    case service::SignInAnswer::Outcome::Certificate:
        log(QStringLiteral("Sign-in failed:"), answer.error);
        outcome.failure = SignInFailure::Certificate;
        return outcome;
    case service::SignInAnswer::Outcome::Unreachable:
        log(QStringLiteral("Sign-in failed:"), answer.error);
        outcome.failure = SignInFailure::Unreachable;
        return outcome;
    // The two proxy cases add no log line because sign_in has already logged them with the proxy's
    // host.
    case service::SignInAnswer::Outcome::ProxyNoAnswer:
        outcome.failure = SignInFailure::ProxyNoAnswer;
        return outcome;
    case service::SignInAnswer::Outcome::ProxyNeedsCredentials:
        outcome.failure = SignInFailure::ProxyNeedsCredentials;
        return outcome;
    case service::SignInAnswer::Outcome::Refused:
        log(QStringLiteral("Sign-in refused with status"), static_cast<long long>(answer.status));
        // Refused means a status of 400 or above, so the mapping cannot give None here and the
        // outcome cannot pass for a success without a catalogue.
        outcome.failure = sign_in_failure_for_status(answer.status);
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
    // An empty result means the body could not be used, and `why` then holds the text for the log.
    // The catalogue is stored directly in the outcome, so it stays empty on every failure path.
    outcome.catalogue = parse_catalogue(answer.body, &why);
    if (!outcome.catalogue) {
        // The service answered, but not with a catalogue: its trouble, not the customer's.
        log(QStringLiteral("Sign-in answer not usable:"), why);
        outcome.failure = SignInFailure::NotAnswering;
        return outcome;
    }
    // Has to be set explicitly: a new outcome starts as Unreachable, so any path that forgets to
    // set it reads as a failure.
    outcome.failure = SignInFailure::None;
    return outcome;
}

QString sign_in_message(SignInFailure failure, const QString& proxy)
{
    // There is no default case, so compilers that check enum switches can point out a new
    // SignInFailure without a message. The return after the switch covers a value outside the
    // enum.
    switch (failure) {
    case SignInFailure::None:
        return QString();
    case SignInFailure::MissingFields:
        return QStringLiteral("Enter your user name and password.");
    case SignInFailure::NoConnection:
        return QStringLiteral("Internet connection error.");
    case SignInFailure::Refused:
        return QStringLiteral("Invalid credentials.");
    case SignInFailure::NotAnswering:
        return QStringLiteral("The service is not answering right now. Try again in a few minutes.");
    case SignInFailure::Unreachable:
        return QStringLiteral("Cannot reach the service. Check your connection and try again.");
    case SignInFailure::Certificate:
        return QStringLiteral("The service's certificate could not be verified.");
    case SignInFailure::ProxyNoAnswer:
        return QStringLiteral("The proxy %1 does not answer.").arg(proxy);
    case SignInFailure::ProxyNeedsCredentials:
        return QStringLiteral("The proxy %1 refused the connection: it needs a user name and password.").arg(proxy);
    }
    return QString();
}

QString start_probe_line(const service::ProbeResult& probe)
{
    switch (probe.outcome) {
    case service::ProbeOutcome::Reachable:
        return QString();
    case service::ProbeOutcome::Unreachable:
        // An unreachable site gets the Unreachable wording here, whereas request_catalogue reports
        // the same probe outcome as NoConnection, with its shorter message.
        return sign_in_message(SignInFailure::Unreachable);
    case service::ProbeOutcome::Certificate:
        return sign_in_message(SignInFailure::Certificate);
    case service::ProbeOutcome::ProxyNoAnswer:
        return sign_in_message(SignInFailure::ProxyNoAnswer, probe.proxy);
    case service::ProbeOutcome::ProxyNeedsCredentials:
        return sign_in_message(SignInFailure::ProxyNeedsCredentials, probe.proxy);
    }
    // Falls back to a failure text, not an empty string, since an empty line tells the caller that
    // the site answered.
    return sign_in_message(SignInFailure::Unreachable);
}

}  // namespace hrd
