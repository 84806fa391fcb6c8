/*
 * Carries the stored speed limit and background switch into the runs; a run is handed the address
 * of one shared limiter, so later limits reach it there.
 */
#include "run_settings.h"

#include "config.h"
#include "core/log.h"
#include "core/run_context.h"

#include <QSettings>

hrd::RateLimiter& download_limiter()
{
    // Never destroyed: a run's workers may still draw from it while the program ends.
    static auto* limiter = new hrd::RateLimiter(0);
    return *limiter;
}

void apply_speed_limit(QSettings& settings)
{
    const bool on = setting_speed_limit_on(settings);
    const double megabytes = setting_speed_limit_mb(settings);
    const int64_t bytes = hrd::speed_limit_bytes(on, megabytes);
    // A repeated call with the same limit neither touches the limiter nor logs again.
    if (bytes == download_limiter().limit())
        return;
    download_limiter().set_limit(bytes);
    if (bytes > 0)
        hrd::log(QStringLiteral("Download speed limited to %1 MB/s.").arg(megabytes));
    else
        hrd::log_line(QStringLiteral("Download speed not limited."));
}

bool install_in_background()
{
    auto settings = open_settings();
    return setting_in_background(*settings);
}

void apply_run_settings(hrd::RunConfig& config)
{
    config.transfer_options.rate_limiter = &download_limiter();
    // Goes back to the store at each call, so no settings object has to outlive the run.
    config.in_background = [] { return install_in_background(); };
}
