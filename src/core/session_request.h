#pragma once

// The catalogue request of a sign-in or a refresh, as one step that runs on a
// worker thread: the one-shot probe of the web site (sign-in only), the
// sign-in request and the reading of its answer. The outcome says what went
// wrong in terms the sign-in page can show.

#include "core/catalogue.h"
#include "core/service_client.h"

#include <QString>
#include <functional>
#include <optional>

namespace hrd {

struct CatalogueQuery {
    QString login_url;
    QString site_url;
    service::ClientCredentials client;
    QString username;         // as typed
    QString password;         // as typed; never logged
    bool probe_first = true;  // sign-in probes the site first, a refresh does not
};

enum class SignInFailure {
    None,
    MissingFields,          // the user name or the password is empty: nothing was sent
    NoConnection,           // the site probe failed (no network, no answer, error status)
    Refused,                // the service refused the credentials (400, 401, 403 and the other 4xx not named below)
    NotAnswering,           // 408, 429 or 5xx, or an answer that is not a usable catalogue
    Unreachable,            // no answer: connection failure, time-out, a redirect that was not followed
    Certificate,            // the service's (or the site's) certificate failed verification
    ProxyNoAnswer,          // the proxy could not be reached
    ProxyNeedsCredentials,  // the proxy answered 407
};

struct CatalogueOutcome {
    SignInFailure failure = SignInFailure::Unreachable;
    std::optional<Catalogue> catalogue;  // set exactly when failure is None
    QString proxy;                       // the proxy's host, for the proxy failures
};

// What a sign-in answer's status says: None below 400; 407 is the proxy's
// (ProxyNeedsCredentials); 408, 429 and 500 and above are the service's
// trouble (NotAnswering); any other status is a refusal of the credentials.
SignInFailure sign_in_failure_for_status(long status);

// True when the sign-in can be sent: a user name that is not blank and a
// password that is not empty (a password is taken as typed).
bool sign_in_fields_filled(const QString& username, const QString& password);

// Runs the probe (when asked), the sign-in request and reads the answer.
// Blocks the calling thread; should_stop abandons the request early (the
// outcome is then Unreachable and meant to be dropped). Logs what failed,
// never the password.
CatalogueOutcome request_catalogue(const CatalogueQuery& query, const std::function<bool()>& should_stop = {});

// The sign-in page's message for a failure; empty for None. The proxy
// failures name the proxy's host.
QString sign_in_message(SignInFailure failure, const QString& proxy = QString());

// The line a card shows when the probe of the web site before its run failed,
// in the sign-in page's words ("Cannot reach the service. ...", the
// certificate, the proxy by its host); empty when the site answered.
QString start_probe_line(const service::ProbeResult& probe);

}  // namespace hrd
