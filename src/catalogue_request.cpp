#include "catalogue_request.h"

#include <QMetaObject>

CatalogueRequest::CatalogueRequest(hrd::CatalogueQuery query, Done done) : done_(std::move(done))
{
    worker_ = std::thread([this, query = std::move(query), abandoned = abandoned_] {
        hrd::CatalogueOutcome outcome = hrd::request_catalogue(query, [abandoned] { return abandoned->load(); });
        if (abandoned->load())
            return;
        // The destructor joins this thread before the object goes, so the
        // posted call always finds it; posted calls die with it. The outcome
        // moves along, so that `done` holds the only reference to the
        // catalogue and may take it.
        QMetaObject::invokeMethod(
            this,
            [this, outcome = std::move(outcome)]() mutable {
                finished_ = true;
                if (done_)
                    done_(outcome);
            },
            Qt::QueuedConnection);
    });
}

CatalogueRequest::~CatalogueRequest()
{
    *abandoned_ = true;
    if (worker_.joinable())
        worker_.join();
}
