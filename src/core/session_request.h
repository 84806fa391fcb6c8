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
    NoConnection,  // the site probe failed (no network, no answer, error status)
    Refused,       // status 400 or above, or an answer that is not a usable catalogue
    Unreachable,   // no answer: connection failure, time-out, a redirect that was not followed
    Certificate,   // the service's (or the site's) certificate failed verification
};

struct CatalogueOutcome {
    SignInFailure failure = SignInFailure::Unreachable;
    std::optional<Catalogue> catalogue;  // set exactly when failure is None
};

// Runs the probe (when asked), the sign-in request and reads the answer.
// Blocks the calling thread; should_stop abandons the request early (the
// outcome is then Unreachable and meant to be dropped). Logs what failed,
// never the password.
CatalogueOutcome request_catalogue(const CatalogueQuery& query, const std::function<bool()>& should_stop = {});

// The sign-in page's message for a failure; empty for None.
QString sign_in_message(SignInFailure failure);

}  // namespace hrd
