/*
 * Computes an MD5 digest for each of n equal-length blocks laid end to end, block i starting at
 * base + i * L. md5Blocks picks the path. With AVX2 on x86-64, eightAtATime hashes eight blocks
 * side by side, one per 32-bit lane: rounds runs over every full 64-byte chunk, then over padding
 * built separately for each lane. Otherwise oneByOne feeds the blocks through a digest stream.
 */
#include "app/trans/BlockDigests.h"

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Framework/Staticclass/NSDataExpand.h"

namespace blockdigests {
namespace {

// Returns false at the first block whose update fails or whose digest is not 16 bytes; digests
// already written stay in out.
bool oneByOne(const uint8_t* base, size_t L, size_t n, Digest* out) {
  NSDataExpand::DigestStream md5(NSDataExpand::DigestStream::kMD5);
  for (size_t i = 0; i < n; ++i) {
    if (!md5.update({base + i * L, L})) return false;
    const auto sum = md5.digest();
    if (!sum || sum->size() != 16) return false;
    std::copy(sum->begin(), sum->end(), out[i].begin());
  }
  return true;
}

#if defined(__x86_64__)

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The shift of each step, and the message word it adds.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr int kWord[64] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,  //
    1, 6, 11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,  //
    5, 8, 11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,   //
    0, 7, 14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9,
};

#define QV_AVX2 __attribute__((target("avx2")))

// One 64-byte chunk of each lane's message: lane k's chunk starts at
// p + offsets[k].
QV_AVX2 inline void rounds(__m256i state[4], const uint8_t* p, __m256i offsets) {
  // m[j] holds word j of every lane's chunk; a gather scale of 1 makes the offsets byte counts.
  __m256i m[16];
  for (int j = 0; j < 16; ++j)
    m[j] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p + 4 * j), offsets, 1);
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i a = state[0], b = state[1], c = state[2], d = state[3];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    __m256i f;
    // Each group of 16 steps uses its own mixing function; the last forms the complement of d by
    // xor with all ones.
    switch (i / 16) {
      case 0: f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); break;
      case 1: f = _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c))); break;
      case 2: f = _mm256_xor_si256(_mm256_xor_si256(b, c), d); break;
      default: f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones))); break;
    }
    const int s = kShift[i / 16][i % 4];
    __m256i t = _mm256_add_epi32(_mm256_add_epi32(a, f), _mm256_add_epi32(m[kWord[i]], _mm256_set1_epi32(static_cast<int>(kSine[i]))));
    // AVX2 has no 32-bit rotate, so the left rotation by s is built from two shifts joined by or.
    t = _mm256_or_si256(_mm256_sllv_epi32(t, _mm256_set1_epi32(s)), _mm256_srlv_epi32(t, _mm256_set1_epi32(32 - s)));
    a = d;
    d = c;
    c = b;
    b = _mm256_add_epi32(b, t);
  }
  state[0] = _mm256_add_epi32(state[0], a);
  state[1] = _mm256_add_epi32(state[1], b);
  state[2] = _mm256_add_epi32(state[2], c);
  state[3] = _mm256_add_epi32(state[3], d);
}

// Eight blocks at a time; a last group of fewer repeats its last block in
// the spare lanes and keeps only the real ones.
QV_AVX2 void eightAtATime(const uint8_t* base, size_t L, size_t n, Digest* out) {
  // Example: L = 100 gives one full chunk and a 36-byte tail, so 0x80 lands at byte 36 and the
  // 800-bit length at bytes 56 to 63 of one pad chunk. L = 120 leaves a 56-byte tail, so two pad
  // chunks are used and the length sits at bytes 120 to 127.
  const size_t full = L / 64, tail = L % 64;
  // The tail, the 0x80 byte and the length in bits: one chunk, or two when
  // the tail leaves no room for the eight length bytes.
  const size_t padChunks = tail < 56 ? 1 : 2;
  const uint64_t bits = static_cast<uint64_t>(L) * 8;
  alignas(32) uint8_t pad[8][128];
  alignas(32) int32_t laneAt[8];
  alignas(32) int32_t padAt[8];
  // The pad rows lie 128 bytes apart, so one gather with these offsets reads the same chunk of all
  // eight rows.
  for (int k = 0; k < 8; ++k) padAt[k] = 128 * k;
  const __m256i padOffsets = _mm256_load_si256(reinterpret_cast<const __m256i*>(padAt));
  for (size_t g = 0; g < n; g += 8) {
    const size_t lanes = std::min<size_t>(8, n - g);
    const uint8_t* first = base + g * L;
    // With 3 blocks left, lanes 3 to 7 point at block 2 again, so no gather reads past the last
    // block.
    for (size_t k = 0; k < 8; ++k) laneAt[k] = static_cast<int32_t>(std::min(k, lanes - 1) * L);
    const __m256i offsets = _mm256_load_si256(reinterpret_cast<const __m256i*>(laneAt));
    __m256i state[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(static_cast<int>(0xefcdab89)),
                        _mm256_set1_epi32(static_cast<int>(0x98badcfe)), _mm256_set1_epi32(0x10325476)};
    for (size_t c = 0; c < full; ++c) rounds(state, first + 64 * c, offsets);
    for (size_t k = 0; k < 8; ++k) {
      // Clearing the whole row stops a previous group's tail bytes from remaining where zero
      // padding belongs.
      std::memset(pad[k], 0, sizeof pad[k]);
      if (tail > 0) std::memcpy(pad[k], first + laneAt[k] + 64 * full, tail);
      pad[k][tail] = 0x80;
      std::memcpy(pad[k] + 64 * padChunks - 8, &bits, 8);  // little-endian, as MD5 wants
    }
    for (size_t c = 0; c < padChunks; ++c) rounds(state, &pad[0][0] + 64 * c, padOffsets);
    alignas(32) uint32_t words[4][8];
    // words[w][k] is state word w of lane k; copying its four bytes as stored gives the digest's
    // bytes in order.
    for (int w = 0; w < 4; ++w) _mm256_store_si256(reinterpret_cast<__m256i*>(words[w]), state[w]);
    for (size_t k = 0; k < lanes; ++k)
      for (int w = 0; w < 4; ++w) std::memcpy(out[g + k].data() + 4 * w, &words[w][k], 4);
  }
}

#undef QV_AVX2

#endif

}  // namespace

bool sideBySide() {
#if defined(__x86_64__)
  // The CPU is checked once, on the first call, and the answer is kept.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

bool md5Blocks(const uint8_t* base, size_t L, size_t n, Digest* out) {
#if defined(__x86_64__)
  // The lanes' offsets are 32-bit: seven blocks past the first must fit.
  if (sideBySide() && n >= 2 && L <= INT32_MAX / 8) {
    eightAtATime(base, L, n, out);
    return true;
  }
#endif
  return oneByOne(base, L, n, out);
}

}  // namespace blockdigests
