#include "catalogue_request.h"

#include <QMetaObject>

CatalogueRequest::CatalogueRequest(hrd::CatalogueQuery query, Done done) : done_(std::move(done))
{
    worker_ = std::thread([this, query = std::move(query), abandoned = abandoned_] {
        const hrd::CatalogueOutcome outcome = hrd::request_catalogue(query, [abandoned] { return abandoned->load(); });
        if (abandoned->load())
            return;
        // The destructor joins this thread before the object goes, so the
        // posted call always finds it; posted calls die with it.
        QMetaObject::invokeMethod(
            this,
            [this, outcome] {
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
