/*
 * Turns byte counts into percents and builds the keys, labels and bar texts of progress rows, all
 * in functions without state. Rounding goes through round_half_even, which round_two_decimals and
 * whole_percent share and percent_text reaches for decimal events; truncated_percent stays apart
 * and works in integers.
 */
#include "core/progress.h"

#include <cmath>
#include <limits>

namespace hrd {

QString download_key(const QString& filename)
{
    return QStringLiteral("download-") + filename;
}

QString extract_key(const QString& filename)
{
    return QStringLiteral("extract-") + filename;
}

QString verify_key(const QString& title)
{
    return QStringLiteral("verify-") + title;
}

QString percent_text(const ProgressEvent& event)
{
    if (!event.decimal)
        return QString::number(static_cast<long long>(event.percent));
    QString text = QString::number(round_two_decimals(event.percent), 'f', 2);
    // The test for ".0" ends the loop: 50.00 loses one zero and stays 50.0 instead of shrinking to
    // "50.".
    while (text.endsWith(QLatin1Char('0')) && !text.endsWith(QStringLiteral(".0")))
        text.chop(1);
    return text;
}

QString progress_bar_text(const QString& type, const QString& percent)
{
    if (type == QLatin1String("e"))
        return QStringLiteral("Extracting %1% done.").arg(percent);
    if (type == QLatin1String("d"))
        return QStringLiteral("Downloading %1% done.").arg(percent);
    if (type == QLatin1String("v"))
        return QStringLiteral("Verifying %1% done.").arg(percent);
    return QString();
}

QString progress_row_label(const ProgressRow& row)
{
    if (row.type == QLatin1String("d"))
        return QStringLiteral("Downloading ") + row.name;
    if (row.type == QLatin1String("v"))
        return QStringLiteral("Verifying ") + row.name;
    // A type other than "d" and "v" ends up here; the match on ".zip" is case-sensitive.
    const QString summary = row.name.endsWith(QLatin1String(".zip")) ? QStringLiteral("Product Instruments")
                                                                     : QStringLiteral("Product Samples");
    return QStringLiteral("Extracting ") + summary;
}

long long round_half_even(double value)
{
    // Values a long long cannot hold saturate (not a number gives 0).
    if (std::isnan(value))
        return 0;
    // Just under 2^63 (about 9.223e18), because converting a double outside the range of long long
    // is undefined.
    constexpr double kLimit = 9.2e18;
    if (value >= kLimit)
        return std::numeric_limits<long long>::max();
    if (value <= -kLimit)
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(std::nearbyint(value));  // default rounding mode: to nearest, ties to even
}

double round_two_decimals(double value)
{
    // Halves go to even here too: 0.125 becomes 12.5, then 12, then 0.12.
    return static_cast<double>(round_half_even(value * 100.0)) / 100.0;
}

int whole_percent(int64_t done, int64_t total)
{
    if (total <= 0 || done <= 0)
        return 0;
    if (done >= total)
        return 100;
    // 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38; 995 of 1000 already gives 100.
    return static_cast<int>(round_half_even(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
}

int truncated_percent(int64_t done, int64_t total)
{
    if (total <= 0)
        return 0;
    // Integer division drops the fraction: 999 of 1000 gives 99, where whole_percent gives 100.
    return static_cast<int>(done * 100 / total);
}

}  // namespace hrd
