#include "core/decoder_memory.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hrd {

namespace {

// The caller must have checked that four bytes exist from `at`.
uint32_t le32(const QByteArray& b, int at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// A variable-length integer of an XZ block header; false when it runs out.
bool xz_number(const QByteArray& b, int& at, int end, uint64_t& value)
{
    value = 0;
    // Seven bits per byte, lowest first, with the top bit meaning more follow: 0x80 0x01 gives
    // 128. The bound on shift stops after nine bytes, so the value fits in 63 bits.
    for (int shift = 0; at < end && shift < 63; shift += 7) {
        const auto byte = static_cast<uint8_t>(b[at++]);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

constexpr int kXzStreamHeader = 12;
const QByteArray kXzMagic("\xFD"
                          "7zXZ\0",
                          6);

// The LZMA2 dictionary of an XZ block whose header starts `b` (the whole
// header, or as much of it as is known); nothing when it does not parse,
// or (with lzma2_last) when its last filter is not LZMA2.
std::optional<int64_t> block_dictionary(const QByteArray& b, bool lzma2_last)
{
    if (b.isEmpty())
        return std::nullopt;
    const auto header_byte = static_cast<uint8_t>(b[0]);
    const int end = std::min<int>(b.size(), (header_byte + 1) * 4);
    int at = 2;
    if (at > end)
        return std::nullopt;
    const auto flags = static_cast<uint8_t>(b[1]);
    uint64_t skipped = 0;
    if (((flags & 0x40) && !xz_number(b, at, end, skipped)) || ((flags & 0x80) && !xz_number(b, at, end, skipped)))
        return std::nullopt;
    int64_t most = 0;
    bool lzma2 = false;
    for (int filter = 0; filter <= (flags & 0x03); ++filter) {
        uint64_t id = 0;
        uint64_t size = 0;
        if (!xz_number(b, at, end, id) || !xz_number(b, at, end, size) || size > uint64_t(end - at))
            return std::nullopt;
        lzma2 = id == 0x21;
        if (lzma2) {  // one byte of dictionary size
            const auto bits = static_cast<uint8_t>(b[at]);
            if (size != 1 || bits > 40)
                return std::nullopt;
            most = bits == 40 ? int64_t(0xFFFFFFFF) : int64_t(2 | (bits & 1)) << (bits / 2 + 11);
        }
        at += static_cast<int>(size);
    }
    if (lzma2_last && !lzma2)
        return std::nullopt;
    return most;
}

// The LZMA2 dictionary of the first block of an XZ stream.
std::optional<int64_t> xz_dictionary(const QByteArray& b)
{
    if (b.size() < kXzStreamHeader + 1 || !b.startsWith(kXzMagic))
        return std::nullopt;
    if (b[kXzStreamHeader] == 0)
        return 0;  // no block: an empty stream
    return block_dictionary(b.mid(kXzStreamHeader), false);
}

// Where the LZMA2 data from `at` ends (just after its end marker), read
// chunk header by chunk header; nothing when it does not parse.
std::optional<int64_t> lzma2_end(int64_t at, int64_t size, const CompressedReader& read)
{
    for (;;) {
        char c[6];
        const int64_t n = std::min<int64_t>(6, size - at);
        if (n <= 0 || !read(at, c, n))
            return std::nullopt;
        const auto control = static_cast<uint8_t>(c[0]);
        if (control == 0)
            return at + 1;
        if (control < 0x80 && control > 2)
            return std::nullopt;
        // Uncompressed: 2 bytes of size. LZMA: 3 of unpacked and 2 of packed
        // size, and a properties byte when it resets them.
        const int header = control < 0x80 ? 3 : (((control >> 5) & 3) >= 2 ? 6 : 5);
        if (n < header)
            return std::nullopt;
        const int size_at = control < 0x80 ? 1 : 3;
        at += header + ((static_cast<uint8_t>(c[size_at]) << 8 | static_cast<uint8_t>(c[size_at + 1])) + 1);
    }
}

// The window of a Zstandard frame.
std::optional<int64_t> zstd_window(const QByteArray& b)
{
    if (b.size() < 6 || le32(b, 0) != 0xFD2FB528)
        return std::nullopt;
    const auto descriptor = static_cast<uint8_t>(b[4]);
    if (descriptor & 0x20) {  // a single segment: the window is the content's size
        const int size_bytes[] = {1, 2, 4, 8};
        const int dictionary_bytes[] = {0, 1, 2, 4};
        const int n = size_bytes[descriptor >> 6];
        const int at = 5 + dictionary_bytes[descriptor & 0x03];
        if (b.size() < at + n)
            return std::nullopt;
        uint64_t size = 0;
        for (int i = n - 1; i >= 0; --i)
            size = (size << 8) | static_cast<uint8_t>(b[at + i]);
        // The two-byte form is stored less 256, so a stored 0 means 256 bytes.
        if (n == 2)
            size += 256;
        // Capped so that a huge declared size stays positive as a signed number and still compares
        // as too large.
        return static_cast<int64_t>(std::min<uint64_t>(size, uint64_t(1) << 62));
    }
    const auto window = static_cast<uint8_t>(b[5]);
    // The upper five bits give a power of two and the lower three add eighths of it: 0x88 is 128
    // MiB, 0x89 is 144 MiB.
    const int64_t base = int64_t(1) << (10 + (window >> 3));
    return base + base / 8 * (window & 0x07);
}

}  // namespace

std::optional<int64_t> zip_decoder_memory(uint16_t method, const QByteArray& head)
{
    switch (method) {
    case 14:  // LZMA: version (2), properties size (2), lc/lp/pb, dictionary (4)
        if (head.size() < 9)
            return std::nullopt;
        return static_cast<int64_t>(le32(head, 5));
    case 95:
        return xz_dictionary(head);
    case 93:
        return zstd_window(head);
    case 98:  // PPMd: order (4 bits), model size in MiB less one (8 bits), restore method
        if (head.size() < 2)
            return std::nullopt;
        // For the bytes F5 00 the 16-bit value is 0x00F5; dropping the four order bits leaves 15,
        // so the model takes 16 MiB.
        return int64_t((((static_cast<uint8_t>(head[1]) << 8 | static_cast<uint8_t>(head[0])) >> 4) & 0xFF) + 1) << 20;
    default:
        return 0;
    }
}

std::optional<int64_t> xz_stream_dictionary(int64_t size, const CompressedReader& read)
{
    // The size of a block's check field by its type (stream flags, low bits).
    constexpr int kCheckSize[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
    QByteArray header(kXzStreamHeader, '\0');
    if (size < kXzStreamHeader || !read(0, header.data(), kXzStreamHeader) || !header.startsWith(kXzMagic))
        return std::nullopt;
    const int check = kCheckSize[static_cast<uint8_t>(header[7]) & 0x0F];
    int64_t most = 0;
    int64_t at = kXzStreamHeader;
    for (;;) {
        char first = 0;
        if (at >= size || !read(at, &first, 1))
            return std::nullopt;
        if (first == 0)
            return most;  // the index: no block after it
        const int length = (static_cast<uint8_t>(first) + 1) * 4;
        QByteArray block(length, '\0');
        if (at + length > size || !read(at, block.data(), length))
            return std::nullopt;
        const std::optional<int64_t> dictionary = block_dictionary(block, true);
        const std::optional<int64_t> end = dictionary ? lzma2_end(at + length, size, read) : std::nullopt;
        if (!end)
            return std::nullopt;
        most = std::max(most, *dictionary);
        // Padded to four bytes, then the check.
        at = ((*end + 3) & ~int64_t{3}) + check;
    }
}

int64_t zip_decoder_limit(uint16_t method)
{
    constexpr int64_t kZstandardWindow = int64_t(128) << 20;
    return method == 93 ? kZstandardWindow : kMaxDecoderMemory;
}

namespace {

class Turns {
public:
    bool take(const std::function<bool()>& should_stop)
    {
        std::unique_lock<std::mutex> lock(m_);
        while (held_ >= kLargeDecoderTurns) {
            // Asked only while no turn is free, and with the mutex held: should_stop must not take
            // or give back a turn or read the peak, or it would deadlock.
            if (should_stop && should_stop())
                return false;
            // The wait is timed because nothing signals freed_ when a stop is requested; a stop is
            // noticed at the next wake-up, normally within 100 ms.
            freed_.wait_for(lock, std::chrono::milliseconds(100));
        }
        ++held_;
        peak_ = std::max(peak_, held_);
        return true;
    }
    void give_back()
    {
        {
            const std::lock_guard<std::mutex> lock(m_);
            --held_;
        }
        // Notified after the lock is released, so the woken thread needn't wait for it. One turn
        // came free, so one waiter is enough.
        freed_.notify_one();
    }
    int peak(bool reset)
    {
        const std::lock_guard<std::mutex> lock(m_);
        const int seen = peak_;
        if (reset)
            peak_ = held_;
        return seen;
    }

private:
    std::mutex m_;
    std::condition_variable freed_;
    int held_ = 0;
    int peak_ = 0;
};

Turns& turns()
{
    static Turns all;
    return all;
}

}  // namespace

LargeDecoderTurn::LargeDecoderTurn(const std::function<bool()>& should_stop) : held_(turns().take(should_stop)) {}

LargeDecoderTurn::~LargeDecoderTurn()
{
    // A wait that was stopped took no turn; giving one back would let too many decoders run.
    if (held_)
        turns().give_back();
}

int large_decoder_peak(bool reset)
{
    return turns().peak(reset);
}

}  // namespace hrd
