#pragma once

// Progress bookkeeping shared by the runs and the progress page: rows, keys,
// events and the texts shown for them.

#include "core/ordered_map.h"

#include <QMetaType>
#include <QString>
#include <cstdint>

namespace hrd {

struct ProgressRow {
    QString name;
    QString link;      // download rows only, spaces replaced by "+"
    int progress = 0;  // percent the row's bar starts at
    bool done = false;
    QString type;     // "d" download, "e" extraction, "v" verifying an installed product
    QString product;  // the product whose run registered it (the page groups rows by it)
    int run = 0;      // orders runs: a later run has a higher number
    QString stopped;  // why the row's run stopped on it; empty while none did
};

using ProgressTable = OrderedMap<QString, ProgressRow>;

QString download_key(const QString& filename);  // "download-<filename>"
QString extract_key(const QString& filename);   // "extract-<filename>"
QString verify_key(const QString& title);       // "verify-<product title>"

// A progress event: (type, percent, row key). RAR extraction sends a percent
// with up to two decimals; everything else sends whole numbers.
struct ProgressEvent {
    QString type;
    double percent = 0;
    bool decimal = false;
    QString key;
};

// The percent as the bar text writes it: whole numbers as plain digits, a
// decimal percent rounded to two places with trailing zeros dropped but one
// digit kept after the point (12.5, 33.33, 50.0).
QString percent_text(const ProgressEvent& event);

// "Downloading <p>% done." / "Extracting <p>% done." / "Verifying <p>% done."; empty for another type.
QString progress_bar_text(const QString& type, const QString& percent);

// The row label "<prefix> <summary>".
QString progress_row_label(const ProgressRow& row);

// Rounds to the nearest whole number, halves to even; saturates beyond the range of long long.
long long round_half_even(double value);

// Rounds to two decimals (as the RAR extraction percent is reported).
double round_two_decimals(double value);

// A whole percent of done bytes out of total, halves to even, within 0 .. 100; 0 when total is 0.
int whole_percent(int64_t done, int64_t total);

// A download's percent: the whole part of 100 * count / length.
int truncated_percent(int64_t done, int64_t total);

}  // namespace hrd

Q_DECLARE_METATYPE(hrd::ProgressEvent)
