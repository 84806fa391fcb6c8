#pragma once

// Fixture builders shared by the demo service and the tests: generated audio
// files, ZIP archives written with libzip and product pictures. Everything
// here is deterministic: the same arguments give the same bytes.

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

namespace hrd::demo {

// A 16-bit mono PCM WAV file holding a plucked-sounding tone at freq_hz
// (fundamental plus a few decaying harmonics) lasting seconds.
QByteArray make_wav_tone(double freq_hz, double seconds, int sample_rate = 44100);

// Writes a ZIP archive at path (replaced if present) with the entries in order.
// A name ending in "/" is a folder entry; every name is stored exactly as given,
// unsafe ones ("../evil.txt", "/abs.txt") included. Entries are deflated
// unless deflate is false (stored). Names are marked UTF-8 when not ASCII.
// Every entry carries the same fixed time stamp. Returns false on failure.
bool write_zip(const QString& path, const std::vector<std::pair<QString, QByteArray>>& entries, bool deflate = true);

// A PNG picture of width x height made of gradients and shapes; variant picks
// the colours and the layout. Needs no display.
QByteArray make_picture_png(int variant, int width = 370, int height = 320);

}  // namespace hrd::demo
