// The check every JSON writer and its reader share: each edge number alone
// in an array is written and read back bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/foundation/value.h"
#include "tests/support/random_json.h"

namespace testsupport {

// `roundTrip` writes a document and reads it back; nullopt when either fails.
inline void expectEdgeNumbersReadBack(const std::function<std::optional<plat::Value>(const plat::Value&)>& roundTrip) {
  using plat::Array;
  using plat::Value;
  for (double x : edgeDoubles()) {
    auto back = roundTrip(Value(Array{Value(x)}));
    ASSERT_TRUE(back) << x;
    ASSERT_TRUE(back->isArray() && back->array().size() == 1) << x;
    double y = back->array()[0].doubleValue();
    EXPECT_EQ(std::bit_cast<uint64_t>(y), std::bit_cast<uint64_t>(x)) << x << " read back as " << y;
  }
  for (int64_t i : edgeIntegers()) {
    auto back = roundTrip(Value(Array{Value(static_cast<long long>(i))}));
    ASSERT_TRUE(back && back->isArray() && back->array().size() == 1) << i;
    EXPECT_EQ(back->array()[0].longLongValue(), i);
  }
  // Above 2^63: read back whole, not clamped to the signed maximum.
  for (uint64_t n : edgeUnsigned()) {
    auto back = roundTrip(Value(Array{Value(static_cast<unsigned long long>(n))}));
    ASSERT_TRUE(back && back->isArray() && back->array().size() == 1) << n;
    EXPECT_EQ(back->array()[0].unsignedLongLongValue(), n);
    EXPECT_EQ(back->array()[0], Value(static_cast<unsigned long long>(n)));
  }
}

}  // namespace testsupport
