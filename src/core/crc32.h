#pragma once

// CRC-32 (the ZIP and RAR checksum, polynomial 0xEDB88320 reflected) at the
// speed of the disk: on x86-64 processors with carry-less multiplication the
// bulk of a buffer is folded 64 bytes at a time (the method of Gopal et al.,
// "Fast CRC computation for generic polynomials using PCLMULQDQ", Intel
// 2009), 256 bytes at a time where AVX-512 multiplies four lanes at once;
// the rest and other processors go through zlib. The value is zlib's
// crc32() in every case, and may be continued the same way.

#include <cstddef>
#include <cstdint>

namespace hrd {

// The CRC-32 of `size` bytes continued from `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// True when the folding path is used on this processor.
bool crc32_folding_available();
// True when it folds 256 bytes a step in 512-bit registers (AVX-512 and VPCLMULQDQ).
bool crc32_wide_folding_available();

}  // namespace hrd
