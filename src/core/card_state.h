#pragma once

// The one state a product card is in, derived in one place from the facts
// about the product (installed, an update pending, a run waiting or under
// way, how the last run ended, the download quota, its title).

#include <QString>

namespace hrd {

enum class CardState {
    Available,    // not installed: Install and Download only
    Installed,    // Open
    UpdateReady,  // installed, versions added since: Update
    Starting,     // the web site is probed before its run: "Starting…", no button to press
    Waiting,      // its run waits for the busy one: "Waiting" and Cancel
    Running,      // bars, figures and Cancel
    Stopped,      // archives of it on disk, not installed: Resume (after Download only: Install)
    Disabled,     // nothing can be started: the reason under the title
};

// Why a card is Stopped.
enum class StopCause {
    None,
    FoundOnDisk,     // archives of an earlier session lie in the archives folder
    ConnectionLost,  // the connection was lost and its retries were spent
    Failed,          // another failure (an error status, a damaged archive, a full disk, ...)
    Cancelled,       // the customer pressed Cancel
    Downloaded,      // Download only completed: the archives are on disk, not unpacked
    Paused,          // Pause all stopped or held back its run: "Paused", Resume (or Resume all) goes on
};

struct CardFacts {
    bool installed = false;       // the product folder exists and the store says done
    bool update_pending = false;  // the stored versions differ from the current ones
    bool starting = false;        // the probe before its run is under way
    bool waiting = false;         // in the queue of runs
    bool running = false;         // a run is under way and not cancelled
    StopCause stop = StopCause::None;
    bool quota_reached = false;    // a file not on disk reached its download quota
    bool title_forbidden = false;  // the title cannot name a folder on this system
};

// First match wins: a title that cannot name a folder; starting; waiting; running; the
// quota of a product not installed; a stop; an installed product with an
// update; an installed product; otherwise available.
CardState card_state(const CardFacts& facts);

// "Available", "Installed", ... for the log.
QString card_state_name(CardState state);

}  // namespace hrd
