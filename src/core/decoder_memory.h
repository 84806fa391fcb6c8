#pragma once
// The memory a decoder asks for, as the archive declares it, and the turns
// that keep decoders of large models from running all at once.
//
// A product's unpacking holds, whatever its archives declare:
// - per decoder at most kMaxDecoderMemory: a ZIP entry whose method asks
//   for more (an LZMA or XZ dictionary, a PPMd model) is refused as a format
//   this version cannot unpack; a RAR 2.9 PPMd model is at most 256 MiB by
//   its format, with a window of at most 4 MiB beside it;
// - at most kLargeDecoderTurns decoders above kLargeDecoderMemory at once;
//   the others wait for a turn before their reader opens;
// so with four unpack tasks at most 2 x 261 + 2 x 64 MiB of decoder state,
// and the few MiB of buffers each task keeps: under 700 MiB.
#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>

namespace hrd {

constexpr int64_t kMaxDecoderMemory = int64_t(261) << 20;
constexpr int64_t kLargeDecoderMemory = int64_t(64) << 20;
constexpr int kLargeDecoderTurns = 2;
// The external extractor's address space: its whole process, the runtime it
// brings and the decoder a set asks for (a set asking for more makes it fail,
// and the run stops with the extractor's failure; the set is kept).
constexpr int64_t kExternalExtractorMemory = int64_t(1) << 30;

// What the decoder of a ZIP entry compressed by `method` asks for, read
// from the first bytes of its compressed data (`head`, 64 are enough):
// the LZMA dictionary (method 14), the XZ stream's first LZMA2 dictionary
// (95), the Zstandard window (93) or the PPMd model (98); 0 for methods whose
// decoders keep a small fixed state. Nothing when the head does not tell
// (too short, not that format): the decoder itself will find it damaged.
std::optional<int64_t> zip_decoder_memory(uint16_t method, const QByteArray& head);

// Reads `length` bytes at `offset` of an entry's compressed data.
using CompressedReader = std::function<bool(int64_t offset, char* out, int64_t length)>;

// The largest LZMA2 dictionary of any block of the XZ stream in an entry's
// compressed data (`size` bytes), found as its decoder meets them: block
// header by block header up to the index, each block's end found from the
// headers of its LZMA2 chunks (nothing is decoded). A later block may ask
// for more than the first. Nothing when the stream does not parse that far
// (its decoder would fail on it; read errors too).
std::optional<int64_t> xz_stream_dictionary(int64_t size, const CompressedReader& read);

// The most a ZIP entry's decoder may ask for here: kMaxDecoderMemory, and
// for Zstandard the 128 MiB window its decoder takes at most (a larger one
// is a format it cannot unpack, not damage).
int64_t zip_decoder_limit(uint16_t method);

// A turn of a large decoder, held while it lives. Waiting ends when a turn
// is free, or when should_stop says so (then held() is false).
class LargeDecoderTurn {
public:
    explicit LargeDecoderTurn(const std::function<bool()>& should_stop);
    ~LargeDecoderTurn();
    LargeDecoderTurn(const LargeDecoderTurn&) = delete;
    LargeDecoderTurn& operator=(const LargeDecoderTurn&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// The most turns held at once since the last reset (tests and benchmarks
// look; a reset starts from those held now).
int large_decoder_peak(bool reset = false);

}  // namespace hrd
