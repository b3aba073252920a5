#include "app/trans/BlockDigests.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Framework/Staticclass/NSDataExpand.h"

namespace {

// Every block's digest equals libcrypto's MD5 of it: block lengths around
// the 64-byte chunk and the 56-byte room for the length (one or two padding
// chunks), counts that fill the eight lanes, leave them part empty or take
// more than one group, and blocks that start at any alignment.
TEST(BlockDigests, EachDigestIsTheMD5OfItsBlock) {
  std::mt19937 rng(66);
  std::vector<uint8_t> bytes((size_t{1} << 20) + 64);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const size_t lengths[] = {1, 7, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 5003, 65536};
  const size_t counts[] = {1, 2, 7, 8, 9, 16, 17};
  for (size_t L : lengths) {
    for (size_t n : counts) {
      for (size_t shift : {0, 1, 13}) {
        if (shift + n * L > bytes.size()) continue;
        const uint8_t* base = bytes.data() + shift;
        std::vector<blockdigests::Digest> out(n + 1);
        out[n].fill(0xA5);  // past the last block: never written
        ASSERT_TRUE(blockdigests::md5Blocks(base, L, n, out.data()));
        for (size_t i = 0; i < n; ++i) {
          const plat::Data want = NSDataExpand::md5HexDigest(NSDataExpand::Bytes(base + i * L, L));
          ASSERT_EQ(plat::Data(out[i].begin(), out[i].end()), want)
              << "L " << L << " n " << n << " block " << i << " shift " << shift;
        }
        blockdigests::Digest untouched;
        untouched.fill(0xA5);
        ASSERT_EQ(out[n], untouched) << "L " << L << " n " << n;
      }
    }
  }
}

// Blocks alike but for one byte, and blocks all alike: each lane hashes its
// own block, not a neighbour's.
TEST(BlockDigests, LanesKeepToTheirOwnBlocks) {
  constexpr size_t L = 200, n = 11;
  std::string same(L * n, 'x');
  std::string oneOff = same;
  oneOff[5 * L + 199] = 'y';
  for (const std::string& s : {same, oneOff}) {
    std::vector<blockdigests::Digest> out(n);
    ASSERT_TRUE(blockdigests::md5Blocks(reinterpret_cast<const uint8_t*>(s.data()), L, n, out.data()));
    for (size_t i = 0; i < n; ++i) {
      const plat::Data want = NSDataExpand::md5HexDigest(std::string_view(s).substr(i * L, L));
      EXPECT_EQ(plat::Data(out[i].begin(), out[i].end()), want) << i;
    }
  }
}

}  // namespace
