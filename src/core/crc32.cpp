#include "core/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HRD_CRC_FOLDING 1
#include <immintrin.h>
#endif

namespace hrd {

namespace {

uint32_t zlib_crc(uint32_t crc, const unsigned char* data, size_t size)
{
    uLong value = crc;
    while (size > 0) {
        const auto piece = static_cast<uInt>(std::min<size_t>(size, UINT_MAX / 2));
        value = crc32(value, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(value);
}

#ifdef HRD_CRC_FOLDING
// Folding constants for the reflected polynomial: x^(4*128+32), x^(4*128-32)
// mod P (four lanes), x^(128+32), x^(128-32) mod P (one lane), x^64 mod P,
// then P itself and its Barrett constant floor(x^64 / P).
alignas(16) const uint64_t kFold4[2] = {0x0154442bd4, 0x01c6e41596};
// x^(16*128+32), x^(16*128-32) mod P: sixteen lanes, four 512-bit registers.
alignas(16) const uint64_t kFold16[2] = {0x011542778a, 0x01322d1430};
alignas(16) const uint64_t kFold1[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) const uint64_t kFold64[2] = {0x0163cd6124, 0};
alignas(16) const uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

// Moves a 128-bit lane forward over the data: each 64-bit half is multiplied by its own constant,
// and both products are xored into the block at the new position. The constants fix the distance,
// so kFold4 fits steps of 64 bytes and kFold1 steps of 16.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i lane, __m128i keys, __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(lane, keys, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, keys, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// Unaligned load, as the caller's buffer may start at any address.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Folds the four lanes on over `data` (`size` a multiple of 16), then down
// to the CRC register value.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t fold_on(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                                                 const unsigned char* data, size_t size)
{
    const __m128i four = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
    for (; size >= 64; data += 64, size -= 64) {
        x1 = fold(x1, four, load(data));
        x2 = fold(x2, four, load(data + 16));
        x3 = fold(x3, four, load(data + 32));
        x4 = fold(x4, four, load(data + 48));
    }
    const __m128i one = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
    x1 = fold(x1, one, x2);
    x1 = fold(x1, one, x3);
    x1 = fold(x1, one, x4);
    for (; size >= 16; data += 16, size -= 16)
        x1 = fold(x1, one, load(data));

    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x2b = _mm_clmulepi64_si128(x1, one, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    const __m128i k64 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k64, 0x00), x2b);
    // Barrett reduction to 32 bits.
    const __m128i poly = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

// `size` is at least 64 and a multiple of 16; `crc` and the result are the
// register values (inverted, as zlib's are not).
__attribute__((target("pclmul,sse4.1"))) uint32_t fold_crc(uint32_t crc, const unsigned char* data, size_t size)
{
    const __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    return fold_on(x1, load(data + 16), load(data + 32), load(data + 48), data + 64, size - 64);
}

// The same four lanes at a time in each of four 512-bit registers, where the
// processor has them (AVX-512 with carry-less multiplication of all four
// lanes at once): 256 bytes a step, some three times fold_crc's speed.
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i fold_wide(__m512i lanes, __m512i keys, __m512i next)
{
    const __m512i low = _mm512_clmulepi64_epi128(lanes, keys, 0x00);
    const __m512i high = _mm512_clmulepi64_epi128(lanes, keys, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // low ^ high ^ next
}

// `size` is at least 256 and a multiple of 16; as fold_crc.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1"))) uint32_t
fold_crc_wide(uint32_t crc, const unsigned char* data, size_t size)
{
    __m512i z1 =
        _mm512_xor_si512(_mm512_loadu_si512(data), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m512i z2 = _mm512_loadu_si512(data + 64);
    __m512i z3 = _mm512_loadu_si512(data + 128);
    __m512i z4 = _mm512_loadu_si512(data + 192);
    data += 256;
    size -= 256;
    const __m512i sixteen = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(kFold16)));
    for (; size >= 256; data += 256, size -= 256) {
        z1 = fold_wide(z1, sixteen, _mm512_loadu_si512(data));
        z2 = fold_wide(z2, sixteen, _mm512_loadu_si512(data + 64));
        z3 = fold_wide(z3, sixteen, _mm512_loadu_si512(data + 128));
        z4 = fold_wide(z4, sixteen, _mm512_loadu_si512(data + 192));
    }
    // Four registers into one, 64 bytes apart as fold_crc's four lanes are; its lanes are those four.
    const __m512i four = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(kFold4)));
    z1 = fold_wide(z1, four, z2);
    z1 = fold_wide(z1, four, z3);
    z1 = fold_wide(z1, four, z4);
    return fold_on(_mm512_extracti32x4_epi32(z1, 0), _mm512_extracti32x4_epi32(z1, 1), _mm512_extracti32x4_epi32(z1, 2),
                   _mm512_extracti32x4_epi32(z1, 3), data, size);
}

bool has_folding()
{
    static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return available;
}

bool has_wide_folding()
{
    static const bool available =
        has_folding() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
    return available;
}
#endif

}  // namespace

bool crc32_folding_available()
{
#ifdef HRD_CRC_FOLDING
    return has_folding();
#else
    return false;
#endif
}

bool crc32_wide_folding_available()
{
#ifdef HRD_CRC_FOLDING
    return has_wide_folding();
#else
    return false;
#endif
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
#ifdef HRD_CRC_FOLDING
    if (size >= 64 && has_folding()) {
        const size_t bulk = size & ~size_t(15);
        crc = bulk >= 256 && has_wide_folding() ? ~fold_crc_wide(~crc, bytes, bulk) : ~fold_crc(~crc, bytes, bulk);
        bytes += bulk;
        size -= bulk;
    }
#endif
    return zlib_crc(crc, bytes, size);
}

}  // namespace hrd
