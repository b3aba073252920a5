// The hand-built JSON writer: what it writes for each kind, and that any
// text survives a JSON reader.
#include <gtest/gtest.h>

#include "Framework/JSONDecoder/JSONDecoder.h"
#include "Framework/Staticclass/NSStringQVAddtions.h"

namespace {

using plat::Array;
using plat::Dictionary;
using plat::Value;

// Reads text back with the project's JSON decoder over its raw UTF-8 bytes. An empty result means
// the text did not parse, which the tests below assert against.
std::optional<Value> parse(const std::string& text) {
  auto decoder = JSONDecoder::decoder();
  return decoder->valueWithUTF8String(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Each case pairs an input with the exact text expected, or nullopt where the writer gives
// nothing. A null or a date alone gives nullopt, while inside a container it simply vanishes along
// with its comma.
TEST(JSONWriter, WritesEachKindAsJSON) {
  struct Case {
    Value in;
    std::optional<std::string> out;
  } cases[] = {
      {Value(int64_t(18)), "18"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value("a\nb\"c"), R"("a\nb\"c")"},
      {Value("back\\slash"), R"("back\\slash")"},
      {Value(std::string("tab\tbell\x07")), R"("tab\tbell\u0007")"},
      {Value("中文"), "\"中文\""},
      {Value(Array{Value(int64_t(1)), Value(), Value("x")}), R"([1,"x"])"},
      {Value(Dictionary{{"when", Value(plat::Date{0})}}), "{}"},
      {Value(Dictionary{{"k\"ey", Value(int64_t(2))}}), R"({"k\"ey":2})"},
      {Value(), std::nullopt},
      {Value(plat::Date{0}), std::nullopt},
  };
  // The input's description is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(NSStringQVAddtions::jsonStringWithObject(c.in), c.out) << c.in.description();
  }
}

TEST(JSONWriter, TheSampleReadsBackAsItWasBuilt) {
  auto back = parse(NSStringQVAddtions::jsonTest());
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["string"].string(), "string");
  // The age 18 was built as an integer and reads back as a number, while "21" was a text and stays
  // one: the writer keeps each kind as it was given.
  EXPECT_EQ((*back)["array"][size_t(0)]["age"].longLongValue(), 18);
  EXPECT_EQ((*back)["array"][size_t(1)]["age"].string(), "21");
  EXPECT_EQ((*back)["dictionary"]["person"]["name"].string(), "王五");
  EXPECT_EQ((*back)["dictionary"]["person"]["age"].string(), "29");
}

TEST(JSONWriter, AnyTextComesBackWholeFromAReader) {
  std::string every;
  // Builds every byte from 1 to 127, so each control character and each escaped character is
  // exercised, and then appends multi-byte UTF-8 text.
  for (int c = 1; c < 128; ++c) every += static_cast<char>(c);
  every += "末尾";
  const Value sample(Dictionary{
      {"string", Value(every)},
      {"array", Value(Array{Value(Dictionary{{"name", Value("a\\b")}, {"age", Value(int64_t(18))}}),
                            Value(Dictionary{{"name", Value("\"q\"")}, {"age", Value("21")}})})},
  });
  auto text = NSStringQVAddtions::jsonStringWithObject(sample);
  ASSERT_TRUE(text);
  // No raw newline survives, because the writer escaped every one, so the whole output lies on a
  // single line.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  auto back = parse(*text);
  ASSERT_TRUE(back) << *text;
  EXPECT_EQ((*back)["string"].string(), every);
  EXPECT_EQ((*back)["array"][size_t(0)]["name"].string(), "a\\b");
  EXPECT_EQ((*back)["array"][size_t(1)]["name"].string(), "\"q\"");
  EXPECT_EQ((*back)["array"][size_t(1)]["age"].string(), "21");
}

}  // namespace
