#pragma once

// A sign-in or refresh request on a worker thread: the probe, the sign-in
// request and the reading of its answer run there, and the outcome is handed
// to `done` on the GUI thread, so the window keeps painting and answering
// while the service takes its time.

#include "core/session_request.h"

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class CatalogueRequest : public QObject {
    Q_OBJECT

public:
    // `done` may move the catalogue out of the outcome.
    using Done = std::function<void(hrd::CatalogueOutcome&)>;

    // Starts at once. `done` runs on the thread that made the request, unless
    // the request is destroyed first.
    CatalogueRequest(hrd::CatalogueQuery query, Done done);
    // Abandons a request still under way (its `done` never runs) and waits
    // for the worker, which stops within a fraction of a second.
    ~CatalogueRequest() override;

    bool finished() const { return finished_; }

private:
    Done done_;
    std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
    bool finished_ = false;
    std::thread worker_;
};
