// The MD5s of consecutive blocks of one length, as the delta matcher checks
// a run of blocks after a match. Where the processor has AVX2 eight blocks
// go through the rounds side by side, one in each lane (MD5 is a chain of
// dependent steps: one block at a time leaves most of a core idle).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace blockdigests {

using Digest = std::array<uint8_t, 16>;

// The MD5 of each of blocks [0, n) of length L starting at base, into
// out[0..n). False when a digest could not be made (out then undefined).
bool md5Blocks(const uint8_t* base, size_t L, size_t n, Digest* out);

// Whether md5Blocks takes the side-by-side road on this processor.
bool sideBySide();

}  // namespace blockdigests
