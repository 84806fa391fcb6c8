#pragma once

// What every run takes from the settings besides its folders: the one
// download speed limit of the program, shared by every connection of every
// run, and whether runs work at a lowered priority. Both are asked at the
// moment of use: a limit changed in the settings holds for the downloads
// under way at once, and a run starting after the switch changed takes it.

#include "core/rate_limit.h"

class QSettings;

namespace hrd {
struct RunConfig;
}

// The program's one speed limit; 0 (none) until apply_speed_limit sets it.
hrd::RateLimiter& download_limiter();

// Sets the limiter from the store ("speed_limit_on", "speed_limit_mb").
void apply_speed_limit(QSettings& settings);

// "Install in the background" as the store holds it now: runs and
// verification lower their threads' CPU and I/O priority when true.
bool install_in_background();

// Gives a run the shared limiter (the archives' bodies draw from it; the size
// probe and the sign-in do not) and the background switch, read when the run
// asks.
void apply_run_settings(hrd::RunConfig& config);
