#pragma once

// What the cards' runs use of the world beyond the product: the clock of the
// speed figures, the free-space check, the folder opener, the pauses before
// the automatic retries and the probe of the web site before a start. The
// main window holds one set and hands it to every card; a test gives the
// window a set of its own (a fixed clock, a full disk, short pauses).

#include "core/figures.h"
#include "core/service_client.h"

#include <QString>
#include <QtGlobal>
#include <functional>
#include <vector>

struct CardServices {
    // Milliseconds of a steady clock.
    std::function<qint64()> clock;
    // The free bytes of a folder's file system (nothing when unknown).
    hrd::FreeSpaceFunction free_space;
    // Hands a folder to the file manager without waiting; false if nothing
    // could be started (the customer has been told).
    std::function<bool(const QString& path)> open_folder;
    // The pauses before the automatic retries of a lost connection.
    std::vector<int> retry_pauses_ms;
    // Probes the web site before a run starts (a run starts only when it
    // answers). Called on a worker thread, never on the GUI thread: it may
    // take seconds; `should_stop` true abandons it.
    std::function<hrd::service::ProbeResult(const std::function<bool()>& should_stop)> probe_site;

    // The program's own: the system's clock, disk, file manager and network.
    static CardServices system();
};
