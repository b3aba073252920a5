/*
 * Tests the JSON decoder along two paths that must agree: JDDeserializing's functions, which
 * return plain Values, and a JSONDecoder instance, which returns its own JD objects through JDRef
 * handles that convert with toValue. The bothRoads helper parses each text both ways, checks that
 * success, the error description and the error userInfo match, compares the results with same, and
 * returns the plain result. Tables of accepted and refused texts fix exact values, messages, byte
 * indexes and line numbers. Further tests cover the nesting limit, argument checks, conversion of
 * string input, buffer growth, caching, mutability, and state left between parses.
 */
#include "Framework/JSONDecoder/JSONDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using plat::Array;
using plat::Dictionary;
using plat::Error;
using plat::Number;
using plat::Value;

namespace {

// Builders for expected numbers that fix the stored number type as well as the value, so same can
// tell Q(0) from D(0.0).
Value Q(long long v) { return Value(Number::fromLongLong(v)); }
Value UQ(unsigned long long v) { return Value(Number::fromUnsignedLongLong(v)); }
Value D(double v) { return Value(Number::fromDouble(v)); }

// Stricter than Value's ==. Numbers must share their type code, so an integer 0 never matches a
// double. Floating values must also match in sign bit, because -0.0 == 0.0 is true. Arrays compare
// element by element in order. Dictionaries compare by count and then by each key's value, so
// member order doesn't matter.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.isNumber()) {
    if (a.number().type() != b.number().type()) return false;
    if (a.number().isFloating())
      return a.doubleValue() == b.doubleValue() && std::signbit(a.doubleValue()) == std::signbit(b.doubleValue());
    return a.number() == b.number();
  }
  if (a.isArray()) {
    if (a.count() != b.count()) return false;
    for (size_t i = 0; i < a.count(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.isDictionary()) {
    if (a.count() != b.count()) return false;
    for (const auto& [k, v] : a.dictionary())
      if (!b.dictionary().contains(k) || !same(v, b[k])) return false;
    return true;
  }
  // Strings, booleans and null fall back to Value's own equality.
  return a == b;
}

// Returns a pointer that is not null even for an empty string, because objectWithUTF8String raises
// on a NULL pointer (see BadOptionsAndNullArgumentsRaise). The static byte goes out only with a
// length of 0.
const unsigned char* bytesOf(const std::string& s) {
  static const unsigned char none = 0;
  return s.empty() ? &none : reinterpret_cast<const unsigned char*>(s.data());
}

// Both roads: plain values from the category, and the decoder's own objects.
std::optional<Value> bothRoads(const std::string& text, unsigned long options, Error* error) {
  // Each path gets its own error, so their descriptions and userInfo (index and line number) can
  // be compared. Only the plain path's error is handed back.
  Error e1, e2;
  plat::Data data(text.begin(), text.end());
  // The plain path reads from Data, while the decoder below reads the same bytes through a pointer
  // and a length.
  auto plain = JDDeserializing::objectFromJSONDataWithParseOptions(&data, options, &e1);
  JSONDecoder decoder(options);
  JDRef object = decoder.objectWithUTF8String(bytesOf(text), text.size(), &e2);
  // Success must agree before the results are compared. On failure both results are empty and only
  // the errors are checked.
  EXPECT_EQ(plain.has_value(), object != nullptr) << text;
  EXPECT_EQ(e1.localizedDescription(), e2.localizedDescription()) << text;
  EXPECT_EQ(e1.userInfo(), e2.userInfo()) << text;
  if (plain && object) {
    // The decoder's objects are turned into Values so that one strict comparison covers both
    // paths.
    EXPECT_TRUE(same(*plain, object->toValue())) << text;
  }
  // error may be null when a caller only needs success or failure.
  if (error) *error = e1;
  return plain;
}

// One accepted text: the input, the parse option flags to use, and the Value it must decode to.
struct Accepted {
  std::string text;
  unsigned long options;
  Value value;
};

TEST(JSONDecoder, AcceptedTexts) {
  // Holds the bytes that each JDParseFlagReplaceBadUnicode case expects wherever it repairs bad
  // input.
  const std::string fffd = "\xEF\xBF\xBD";
  const Accepted cases[] = {
      {"{}", 0, Dictionary()},
      {"[]", 0, Array()},
      {" \t\r\n[ 1 ]\r\n", 0, Array{Q(1)}},
      {"[1,-1,0,-0,1.5,1e2,2E-1]", 0, Array{Q(1), Q(-1), Q(0), D(-0.0), D(1.5), D(100), D(0.2)}},
      {"[9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808]", 0,
       Array{Q(INT64_MAX), UQ(9223372036854775808ULL), UQ(UINT64_MAX), Q(INT64_MIN)}},
      {"[1e-310]", 0, Array{D(1e-310)}},  // subnormal, still a number
      {"[true,false,null]", 0, Array{Value(true), Value(false), Value()}},
      {"{\"a\":1,\"a\":2}", 0, Dictionary{{"a", Q(2)}}},
      {"{\"error_code\":40101,\"error_msg\":\"token expired\"}", 0,
       Dictionary{{"error_code", Q(40101)}, {"error_msg", Value("token expired")}}},
      {"[\"\\ud83d\\ude00\"]", 0, Array{Value("\xF0\x9F\x98\x80")}},
      {"[\"\\u00e9\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", 0, Array{Value("\xC3\xA9\"\\/\b\f\n\r\t")}},
      {"[\"\xE4\xB8\xAD\xE6\x96\x87\",\"\"]", 0, Array{Value("\xE4\xB8\xAD\xE6\x96\x87"), Value("")}},
      {"{\"a\":{\"b\":[{},[]]}}", 0, Dictionary{{"a", Value(Dictionary{{"b", Value(Array{Value(Dictionary()), Value(Array())})}})}}},
      {"[1] x", JDParseFlagAllowTrailingText, Array{Q(1)}},
      {"[1]// c", JDParseFlagAllowComments, Array{Q(1)}},
      {"/*a*/[1,/* c\n */2]//", JDParseFlagAllowComments, Array{Q(1), Q(2)}},
      {"[1,\xE2\x80\xA8 2\xC2\x85]", JDParseFlagUnicodeLineBreaks, Array{Q(1), Q(2)}},
      {"[\"\\u0000\"]", JDParseFlagReplaceBadUnicode, Array{Value(fffd)}},
      {"[\"\xC0\x80\"]", JDParseFlagReplaceBadUnicode, Array{Value(fffd)}},
      {"[\"a\xED\xA0\x80z\"]", JDParseFlagReplaceBadUnicode, Array{Value("a" + fffd + "z")}},
      {"[\"\\ud800\\n\"]", JDParseFlagReplaceBadUnicode, Array{Value(fffd + "\n")}},
      {"[\"\\ud800\\u0041\"]", JDParseFlagReplaceBadUnicode, Array{Value(fffd)}},
      {"[\"\\udc00\\uffff\"]", JDParseFlagReplaceBadUnicode, Array{Value(fffd + fffd)}},
      {"[\"\xFF\xC3\"]", JDParseFlagReplaceBadUnicode, Array{Value(fffd + fffd)}},
  };
  // SCOPED_TRACE labels every failure with the text, because one loop runs every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e;
    auto v = bothRoads(c.text, c.options, &e);
    // ASSERT ends this case when parsing fails and prints the error, since there is no value to
    // compare.
    ASSERT_TRUE(v.has_value()) << e.localizedDescription();
    EXPECT_TRUE(same(*v, c.value)) << v->description();
  }
}

// One refused text: the input, its options, the exact localizedDescription expected, and the byte
// index reported under JDAtIndexKey.
struct Refused {
  std::string text;
  unsigned long options;
  std::string message;
  unsigned long atIndex;
};

TEST(JSONDecoder, RefusedTextsGiveTheFirstError) {
  // The message for a byte that starts no token, such as a stray letter or trailing spaces with
  // nothing after them.
  const std::string unexpectedToken =
      "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'.";
  // Index patterns: an end-of-buffer error reports the text's length ("[1," gives 3). Number and
  // string errors report the index of the token's first byte (1, just after '['). Top-level
  // scalars are refused because the root must be an array or an object.
  const Refused cases[] = {
      {"", 0, "Reached the end of the buffer.", 0},
      {"[", 0, "Reached the end of the buffer.", 1},
      {"[\"a\"", 0, "Reached the end of the buffer.", 4},
      {"[1,", 0, "Reached the end of the buffer.", 3},
      {"   ", 0, unexpectedToken, 3},
      {"[1 ", 0, unexpectedToken, 3},
      {"[truex]", 0, unexpectedToken, 5},
      {"[nul]", 0, unexpectedToken, 1},
      {"[true", 0, unexpectedToken, 1},  // a literal needs a byte after it
      {"\"a\" ", 0, "Expected either '[' or '{'.", 3},
      {"1 ", 0, "Expected either '[' or '{'.", 1},
      {"true ", 0, "Expected either '[' or '{'.", 4},
      {"[1] x", 0, "A valid JSON object was parsed but there were additional non-white-space characters remaining.", 4},
      {"[1]// c", 0, "A valid JSON object was parsed but there were additional non-white-space characters remaining.", 3},
      {"[1]\f", 0, "A valid JSON object was parsed but there were additional non-white-space characters remaining.", 3},
      {"[1]\xE2\x80\xA8", 0, "A valid JSON object was parsed but there were additional non-white-space characters remaining.", 3},
      {"[1,]", 0, "Unexpected ']'.", 4},
      {"[1 2]", 0, "Unexpected value.", 4},
      {"[01]", 0, "Unexpected value.", 3},
      {"[,1]", 0, "Unexpected ','.", 2},
      {"[1,,2]", 0, "Unexpected ','.", 4},
      {"[:]", 0, "Expected a value or a ']', not ':'", 2},
      {"[1:]", 0, "Expected a comma or a ']', not ':'", 3},
      {"[1,:]", 0, "Expected a value, not ':'", 4},
      {"[1}", 0, "Expected a comma or a ']', not '}'", 3},
      {"{\"a\" 1}", 0, "Expected ':'.", 6},
      {"{,}", 0, "Unexpected ','.", 2},
      {"{\"a\":1,}", 0, "Unexpected '}'.", 8},
      {"{\"a\":1 \"b\":2}", 0, "Unexpected string.", 10},
      {"{1:2}", 0, "Expected a \"STRING\" or a '}', not '1'", 2},
      {"{true :2}", 0, "Expected a \"STRING\" or a '}', not 'true'", 5},
      {"{\"a\":}", 0, "Expected a value or a '}', not '}'", 6},
      {"{\"a\":1,\"b\":]", 0, "Expected a value, not ']'", 12},
      {"{\"a\":1:}", 0, "Expected a comma or a '}', not ':'", 7},
      {"[1", 0, "Reached the end of the buffer.", 2},  // digits that run into the end
      {"{\"a\":1.5e3", 0, "Reached the end of the buffer.", 10},
      {"[-", 0, "Invalid number.", 1},  // a required digit is missing
      {"[1.", 0, "Invalid number.", 1},
      {"[-]", 0, "Invalid number.", 1},
      {"[1.]", 0, "Invalid number.", 1},
      {"[1e]", 0, "Invalid number.", 1},
      {"[1e+]", 0, "Invalid number.", 1},
      {"[-a]", 0, "Invalid number.", 1},
      {"[18446744073709551616]", 0,
       "The value '18446744073709551616' exceeded the maximum value that could be represented: 18446744073709551615.", 1},
      {"[-9223372036854775809]", 0,
       "The value '-9223372036854775809' exceeded the minimum value that could be represented: -9223372036854775808.", 1},
      {"[1e999]", 0, "The value '1e999' could not be represented as a 'double' due to overflow.", 1},
      {"[-1e999]", 0, "The value '-1e999' could not be represented as a 'double' due to overflow.", 1},
      {"[1e-999]", 0, "The value '1e-999' could not be represented as a 'double' due to underflow.", 1},
      {"[\"\\u0000\"]", 0, "Illegal \\u Unicode escape sequence.", 1},
      {"[\"\\ufdd0\"]", 0, "Illegal \\u Unicode escape sequence.", 1},
      {"[\"\\ufffe\"]", 0, "Illegal \\u Unicode escape sequence.", 1},
      {"[\"\\udc00\"]", 0, "Illegal \\u Unicode escape sequence.", 1},
      {"[\"\\ud800\\u0041\"]", 0, "Illegal \\u Unicode escape sequence.", 1},
      {"[\"\\ud83f\\udffe\"]", 0, "Illegal \\u Unicode escape sequence.", 1},  // U+1FFFE
      {"[\"\\ud800\"]", 0,
       "Required a second \\u Unicode escape sequence following a surrogate \\u Unicode escape sequence.", 1},
      {"[\"\\ud800\\n\"]", 0,
       "Required a second \\u Unicode escape sequence following a surrogate \\u Unicode escape sequence.", 1},
      {"[\"\\u12g4\"]", 0,
       "Unexpected character found in \\u Unicode escape sequence.  Found 'g', expected [0-9a-fA-F].", 1},
      {"[\"\\q\"]", 0, "Invalid escape sequence found in \"\" string.", 1},
      {"[\"a\tb\"]", 0, "Invalid character < 0x20 found in string: 0x09.", 1},
      {"[\"\\n\x01\"]", 0, "Invalid character < 0x20 found in string: 0x01.", 1},
      {"[\"\xC0\x80\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 1},
      {"[\"\xED\xA0\x80\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 1},
      {"[\"\xEF\xBF\xBE\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 1},
      {"[\"\xFF\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 1},
      {"[\"\xED\"\x80\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 1},
      {"[\"\xF4\x41\x80\x80\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 1},
      {"[\"\xC3", 0, "End of buffer reached while parsing UTF8 in \"\" string.", 1},
      {"[\"\xC3", JDParseFlagReplaceBadUnicode, "End of buffer reached while parsing UTF8 in \"\" string.", 1},
      {"[\"abc", 0, "Invalid string.", 1},
      {"[\"abc\\", 0, "Invalid string.", 1},
      {"[\"\\u12", 0, "Invalid string.", 1},
  };
  // Each refusal is checked on both paths through bothRoads, which already requires the two errors
  // to be equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e;
    EXPECT_FALSE(bothRoads(c.text, c.options, &e));
    // Every refusal shares one domain and code -1, so only the description and the index tell them
    // apart.
    EXPECT_EQ(e.domain(), JDErrorDomain);
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.localizedDescription(), c.message);
    EXPECT_EQ(e.userInfo()[JDAtIndexKey].unsignedLongLongValue(), c.atIndex);
    // The index must be stored with type code 'Q', not merely have the right value.
    EXPECT_EQ(e.userInfo()[JDAtIndexKey].number().type(), 'Q');
    // All of these texts are on one line, so the line number is always 1.
    EXPECT_EQ(e.userInfo()[JDLineNumberKey].unsignedLongLongValue(), 1u);
  }
}

// Each case pairs a text with the line on which its error is reported.
TEST(JSONDecoder, LineNumbersCountEveryKindOfBreak) {
  const std::pair<std::string, unsigned long> cases[] = {
      {"\n\n[x]", 3},
      {"\r\n[\rx]", 3},  // CR LF is one break
      {"[1,\xE2\x80\xA8 x]", 1},
      {"[/*\n\n*/x]", 1},
  };
  for (const auto& [text, line] : cases) {
    Error e;
    EXPECT_FALSE(bothRoads(text, 0, &e));
    EXPECT_EQ(e.userInfo()[JDLineNumberKey].unsignedLongLongValue(), line) << text;
  }
  // e is reused, because bothRoads overwrites it on every call.
  Error e;
  EXPECT_FALSE(bothRoads("[1,\xE2\x80\xA8 x]", JDParseFlagUnicodeLineBreaks, &e));
  EXPECT_EQ(e.userInfo()[JDLineNumberKey].unsignedLongLongValue(), 2u);
  EXPECT_FALSE(bothRoads("[/*\n\n*/x]", JDParseFlagAllowComments, &e));
  EXPECT_EQ(e.userInfo()[JDLineNumberKey].unsignedLongLongValue(), 3u);
  EXPECT_FALSE(bothRoads("[1,// c\r\nx]", JDParseFlagAllowComments, &e));
  EXPECT_EQ(e.userInfo()[JDLineNumberKey].unsignedLongLongValue(), 2u);
}

TEST(JSONDecoder, NestingIsBounded) {
  // Exactly kMaxDepth nested arrays must still parse.
  std::string ok = std::string(JSONDecoder::kMaxDepth, '[') + std::string(JSONDecoder::kMaxDepth, ']');
  EXPECT_TRUE(bothRoads(ok, 0, nullptr));
  // One level past the limit and a depth far beyond it both get the same depth message. The texts
  // never close, yet the depth error comes before the end-of-buffer error.
  for (size_t depth : {size_t(JSONDecoder::kMaxDepth + 1), size_t(300000)}) {
    Error e;
    EXPECT_FALSE(bothRoads(std::string(depth, '['), 0, &e));
    // The message states the limit as 512, so it must agree with kMaxDepth.
    EXPECT_EQ(e.localizedDescription(), "Reached the maximum nesting depth of 512 arrays and objects.");
  }
  // Nested objects count toward the same limit as arrays. Each "{\"a\":" adds one level.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  Error e;
  EXPECT_FALSE(bothRoads(objects, 0, &e));
  EXPECT_EQ(e.localizedDescription(), "Reached the maximum nesting depth of 512 arrays and objects.");
}

// Misuse is raised as plat::Exception rather than reported through Error. ADD_FAILURE catches a
// call that returns instead of throwing.
TEST(JSONDecoder, BadOptionsAndNullArgumentsRaise) {
  try {
    // 16 is not an accepted combination of parse flags, so the constructor refuses it.
    JSONDecoder d(16);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_EQ(e.name(), plat::kInvalidArgumentException);
    EXPECT_EQ(e.reason(), "Invalid parse options.");
  }
  // The static entry points check options the same way.
  EXPECT_THROW(JDDeserializing::objectFromJSONStringWithParseOptions("[]", 16), plat::Exception);
  JSONDecoder d;
  try {
    d.objectWithUTF8String(nullptr, 0);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_EQ(e.reason(), "The string argument is NULL.");
  }
  try {
    d.objectWithData(nullptr);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_EQ(e.reason(), "The jsonData argument is NULL.");
  }
  try {
    JDDeserializing::objectFromJSONData(nullptr);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_EQ(e.reason(), "The jsonData argument is NULL.");
  }
  // After cleanup the decoder has no parse state. A second cleanup must not raise.
  _JSONDecoderCleanup(&d);
  _JSONDecoderCleanup(&d);  // twice is fine
  // A cleaned-up decoder can't parse again: it raises an internal inconsistency instead of
  // returning an error.
  try {
    d.objectWithUTF8String(reinterpret_cast<const unsigned char*>("[]"), 2);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_EQ(e.name(), plat::kInternalInconsistencyException);
    EXPECT_EQ(e.reason(), "parseState is NULL.");
  }
}

// String entry points first convert the text to UTF-8 the way platform strings do. Their results
// can therefore differ from the Data entry points given the same bytes.
TEST(JSONDecoder, StringsAreConvertedLikeThePlatformsStrings) {
  // An encoded lone surrogate has no UTF-8 form and becomes "?"; a pair of
  // them is the character they make.
  EXPECT_EQ(*JDDeserializing::objectFromJSONString("[\"a\xED\xA0\x80\"]"), Value(Array{Value("a?")}));
  EXPECT_EQ(*JDDeserializing::objectFromJSONString("[\"\xED\xA0\xBD\xED\xB8\x80\"]"),
            Value(Array{Value("\xF0\x9F\x98\x80")}));
  Error e;
  // The byte 0xFF fails that conversion, which gives a conversion message instead of a parser
  // message, with the same domain and code.
  EXPECT_FALSE(JDDeserializing::objectFromJSONStringWithParseOptions("[\"\xFF\"]", 0, &e));
  EXPECT_EQ(e.domain(), JDErrorDomain);
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.localizedDescription(), "An error occurred converting the contents of a NSString to UTF8.");
  // Data is taken as it is.
  plat::Data data{'[', '"', 0xED, 0xA0, 0x80, '"', ']'};
  // The same bytes as in the lone-surrogate string above are not converted here, so the parser
  // refuses them itself.
  EXPECT_FALSE(JDDeserializing::objectFromJSONDataWithParseOptions(&data, 0, &e));
  EXPECT_EQ(e.localizedDescription(), "Illegal UTF8 sequence found in \"\" string.");
  plat::Data ok{'{', '"', 'a', '"', ':', '1', '}'};
  // A mutable result still compares equal as a plain Value.
  EXPECT_EQ(*JDDeserializing::mutableObjectFromJSONData(&ok), Value(Dictionary{{"a", Q(1)}}));
  // Trailing text is refused unless JDParseFlagAllowTrailingText is given.
  EXPECT_EQ(JDDeserializing::objectFromJSONString("[1] x"), std::nullopt);
  EXPECT_TRUE(JDDeserializing::objectFromJSONStringWithParseOptions("[1] x", JDParseFlagAllowTrailingText));
}

// A text is parsed as it stands when that gives what converting it first
// would: the result, or the error, is always the converted text's.
TEST(JSONDecoder, TextsGiveWhatTheirConversionGives) {
  // The same replacement bytes that AcceptedTexts uses.
  const std::string fffd = "\xEF\xBF\xBD";
  // The description reported when converting the text to UTF-8 fails, before any parsing.
  const std::string conversion = "An error occurred converting the contents of a NSString to UTF8.";
  struct Case {
    std::string text;
    unsigned long options;
    std::optional<Value> value;
    std::string message;
  } cases[] = {
      {"[\"caf\xC3\xA9 \xE4\xB8\xAD\"]", 0, Value(Array{Value("caf\xC3\xA9 \xE4\xB8\xAD")}), ""},
      // Repairing is the parser's, and only of what the conversion lets through.
      {"[\"\xFF\"]", JDParseFlagReplaceBadUnicode, std::nullopt, conversion},
      {"[\"a\xED\xA0\x80\"]", JDParseFlagReplaceBadUnicode, Value(Array{Value("a?")}), ""},
      {"[\"\xEF\xBF\xBE\"]", JDParseFlagReplaceBadUnicode, Value(Array{Value(fffd)}), ""},
      {"[\"\xEF\xBF\xBE\"]", 0, std::nullopt, "Illegal UTF8 sequence found in \"\" string."},
      // Bytes outside strings: the conversion's error comes first.
      {"[1]\xFF", 0, std::nullopt, conversion},
      {"[1,\xC3]", 0, std::nullopt, conversion},
      {"[1,\xC3\xA9]", 0, std::nullopt,
       "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'."},
      {"[1,\xE2\x80\xA8 2]", JDParseFlagUnicodeLineBreaks, Value(Array{Q(1), Q(2)}), ""},
      // What the parser skips unread is converted all the same.
      {"[1]//\xFF", JDParseFlagAllowComments, std::nullopt, conversion},
      {"[1] \xFF", JDParseFlagAllowTrailingText, std::nullopt, conversion},
      {"[1] \xC3\xA9", JDParseFlagAllowTrailingText, Value(Array{Q(1)}), ""},
  };
  // Each case runs once with an Error and once without, and both must give the same optional
  // Value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e;
    auto v = JDDeserializing::objectFromJSONStringWithParseOptions(c.text, c.options, &e);
    EXPECT_EQ(v, c.value);
    if (c.value) {
      // On success e is never filled in, so its domain stays empty.
      EXPECT_EQ(e.domain(), "");
    } else {
      EXPECT_EQ(e.localizedDescription(), c.message);
    }
    // Without an error to report the answer is the same.
    EXPECT_EQ(JDDeserializing::objectFromJSONStringWithParseOptions(c.text, c.options), c.value);
  }
}

// The end of a string's plain run is found wherever it falls: before, in and
// after the runs the reader passes many bytes at a time.
TEST(JSONDecoder, StringStopsAreFoundAtEveryOffset) {
  // n moves the byte under test across offsets 0 to 40, and n % 7 varies how many plain bytes
  // follow it. The stop is thus met at every alignment of the many-bytes-at-a-time reading.
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    // head sets the offset of the byte under test, and tail the plain run after it.
    const std::string head(n, 'x');
    const std::string tail(n % 7, 'y');
    const struct {
      std::string inside;  // between the quotes
      std::optional<std::string> value;
      std::string message;
    } cases[] = {
        {head + tail, head + tail, ""},
        {head + "\x7F~ " + tail, head + "\x7F~ " + tail, ""},
        {head + "\\n" + tail, head + "\n" + tail, ""},
        {head + "\\\"" + tail, head + "\"" + tail, ""},
        {head + "\xC2\x80\xDF\xBF" + tail, head + "\xC2\x80\xDF\xBF" + tail, ""},
        {head + "\xE4\xB8\xAD\xEE\x80\x80" + tail, head + "\xE4\xB8\xAD\xEE\x80\x80" + tail, ""},
        {head + "\xEF\xBF\xBD\xF0\x9F\x98\x80" + tail, head + "\xEF\xBF\xBD\xF0\x9F\x98\x80" + tail, ""},
        {head + "\t" + tail, std::nullopt, "Invalid character < 0x20 found in string: 0x09."},
        {head + "\\n\x1F" + tail, std::nullopt, "Invalid character < 0x20 found in string: 0x1f."},
        {head + "\xEF\xB7\x90" + tail, std::nullopt, "Illegal UTF8 sequence found in \"\" string."},
        {head + "\xE4\xB8" + tail, std::nullopt, "Illegal UTF8 sequence found in \"\" string."},
        {head + "\xC2" + tail, std::nullopt, "Illegal UTF8 sequence found in \"\" string."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.inside));
      Error e;
      // Each inside text is quoted and wrapped in an array, because a bare string is refused at
      // the top level.
      auto v = bothRoads("[\"" + c.inside + "\"]", 0, &e);
      if (c.value) {
        ASSERT_TRUE(v) << e.localizedDescription();
        EXPECT_EQ((*v)[0].string(), *c.value);
      } else {
        EXPECT_FALSE(v);
        EXPECT_EQ(e.localizedDescription(), c.message);
      }
    }
  }
}

TEST(JSONDecoder, LongAndEscapedStringsGrowTheTokenBuffer) {
  // 100000 bytes is meant to exceed the token buffer's starting size. The first string starts and
  // ends with an escape, so it must be decoded through that buffer, while the second is plain.
  std::string big(100000, 'x');
  std::string text = "[\"\\n" + big + "\\u00e9\",\"" + big + "\"]";
  auto v = bothRoads(text, 0, nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].string(), "\n" + big + "\xC3\xA9");
  EXPECT_EQ((*v)[1].string(), big);
  // Many members move the object stack to the heap.
  std::string many = "[";
  // 5000 array elements, then an object with 3001 members: k0 to k2999 plus "end".
  for (int i = 0; i < 5000; ++i) many += std::to_string(i) + ",";
  many += "{";
  for (int i = 0; i < 3000; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"end\":0}]";
  auto m = bothRoads(many, 0, nullptr);
  ASSERT_TRUE(m);
  // 5000 numbers plus the trailing object.
  EXPECT_EQ(m->count(), 5001u);
  EXPECT_EQ((*m)[4999].longLongValue(), 4999);
  EXPECT_EQ((*m)[5000].count(), 3001u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ((*m)[5000]["k" + std::to_string(i)].longLongValue(), i) << i;
  // Far more distinct strings than cache slots, then the same ones again.
  JSONDecoder d;
  // The same decoder parses the text twice. The second round must still find every key, after its
  // cache has been filled with far more distinct strings than it holds.
  for (int round = 0; round < 2; ++round) {
    JDRef r = d.objectWithUTF8String(bytesOf(many), many.size());
    ASSERT_TRUE(r);
    // objectAtIndex(5000) is the trailing object. The casts follow the text's known shape.
    auto& inner = static_cast<JDDictionary&>(*static_cast<JDArray&>(*r).objectAtIndex(5000));
    for (int i = 0; i < 3000; ++i)
      ASSERT_EQ(inner.objectForKey("k" + std::to_string(i))->toValue(), Q(i)) << round << " " << i;
  }
}

// Pointer equality shows what the decoder shares, not just equal values.
TEST(JSONDecoder, TheCacheSharesEqualStringsAndNumbers) {
  JSONDecoder d;
  std::string text = "[\"a\",\"a\",12,12,\"\",\"\"]";
  JDRef r = d.objectWithUTF8String(bytesOf(text), text.size());
  ASSERT_TRUE(r);
  auto& a = static_cast<JDArray&>(*r);
  // Equal strings and equal numbers within one document come back as the same object.
  EXPECT_EQ(a.objectAtIndex(0).get(), a.objectAtIndex(1).get());
  EXPECT_EQ(a.objectAtIndex(2).get(), a.objectAtIndex(3).get());
  // Every empty string is the shared JDString::empty() object.
  EXPECT_EQ(a.objectAtIndex(4).get(), JDString::empty().get());
  EXPECT_EQ(a.objectAtIndex(5).get(), JDString::empty().get());
  // The cache carries over to the next document of the same decoder...
  JDRef again = d.objectWithUTF8String(bytesOf(text), text.size());
  EXPECT_EQ(static_cast<JDArray&>(*again).objectAtIndex(0).get(), a.objectAtIndex(0).get());
  // ...until it is cleared.
  d.clearCache();
  JDRef fresh = d.objectWithUTF8String(bytesOf(text), text.size());
  EXPECT_NE(static_cast<JDArray&>(*fresh).objectAtIndex(0).get(), a.objectAtIndex(0).get());
  // Keys come through the cache too, and a decoded key finds its value.
  std::string obj = "{\"error_code\":40101,\"error_msg\":\"x\",\"error_code\":7}";
  JDRef o = d.objectWithUTF8String(bytesOf(obj), obj.size());
  auto& dict = static_cast<JDDictionary&>(*o);
  // Two distinct keys. The repeated "error_code" does not add a third member, and its later value
  // 7 wins.
  EXPECT_EQ(dict.count(), 1u + 1u);
  ASSERT_TRUE(dict.objectForKey("error_code"));
  EXPECT_EQ(dict.objectForKey("error_code")->toValue(), Q(7));
  // objectWithUTF8String gives an immutable container.
  EXPECT_FALSE(dict.isMutable());
  // Literals are the shared constants.
  std::string lits = "[true,false,null]";
  JDRef l = d.objectWithUTF8String(bytesOf(lits), lits.size());
  auto& la = static_cast<JDArray&>(*l);
  // Literals are compared as handles against the shared constants.
  EXPECT_EQ(la.objectAtIndex(0), JDBoolean::trueValue());
  EXPECT_EQ(la.objectAtIndex(1), JDBoolean::falseValue());
  EXPECT_EQ(la.objectAtIndex(2), JDNull::null());
}

TEST(JSONDecoder, MutableEntryPointsMakeMutableContainers) {
  JSONDecoder d;
  std::string text = "{\"a\":[1]}";
  // The mutable entry point makes every container mutable, nested ones included, so they can be
  // edited in place.
  JDRef r = d.mutableObjectWithUTF8String(bytesOf(text), text.size());
  auto& dict = static_cast<JDDictionary&>(*r);
  EXPECT_TRUE(dict.isMutable());
  auto* inner = static_cast<JDArray*>(dict.objectForKey("a"));
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->isMutable());
  inner->addObject(JDString::make("b"));
  // setObject takes the value first and then the key, so this adds "c" with the value 2.
  dict.setObject(JDNumber::make(Number::fromInt(2)), JDString::make("c"));
  // The edits show in toValue: "b" appended to the inner array and the new member "c".
  EXPECT_EQ(r->toValue(), Value(Dictionary{{"a", Value(Array{Q(1), Value("b")})}, {"c", Value(2)}}));
  plat::Data data(text.begin(), text.end());
  // The Data entry points choose mutability the same way the string ones do.
  EXPECT_TRUE(static_cast<JDDictionary&>(*d.mutableObjectWithData(&data)).isMutable());
  EXPECT_FALSE(static_cast<JDDictionary&>(*d.objectWithData(&data)).isMutable());
}

}  // namespace

namespace {

TEST(JSONDecoder, RepeatedLayoutsKeepEveryValue) {
  // Builds one array of 60 objects whose members repeat a few key layouts, along with the Values
  // expected for them.
  std::string text = "[";
  std::vector<Value> expected;
  // Four key orders, reused so that objects of one shape follow each other and shapes alternate.
  const char* layouts[][4] = {
      {"error_code", "error_msg", "last_member_name", "cmd"},
      {"cmd", "error_code", "error_msg", "last_member_name"},
      {"a\\u0062", "c", "d", "e"},  // decoded into the token buffer: "ab"
      {"x", "y", "x", "z"},         // a repeated key: the later wins
  };
  for (int i = 0; i < 60; ++i) {
    // The first 40 objects cycle through all four layouts and the last 20 alternate between the
    // first two. For example, i = 10 gives layout 2 and i = 41 gives layout 1.
    int layout = i >= 40 ? i % 2 : i % 4;
    std::vector<Dictionary::Entry> entries;
    text += i ? ",{" : "{";
    for (int k = 0; k < 4; ++k) {
      std::string key = layouts[layout][k];
      std::string value = "v" + std::to_string(i) + "_" + std::to_string(k);
      text += (k ? ",\"" : "\"") + key + "\":\"" + value + "\"";
      // The expected entry uses the decoded key, while the text keeps the escape.
      if (key == "a\\u0062") key = "ab";
      entries.emplace_back(key, Value(value));
    }
    // Every seventh object (i = 0, 7, ..., 56) also gets a nested object with a key unique to it,
    // which breaks the repetition.
    if (i % 7 == 0) {
      text += ",\"inner\":{\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",\"z\":[]}";
      entries.emplace_back("inner", Value(Dictionary{{"k" + std::to_string(i), Q(i)}, {"z", Value(Array())}}));
    }
    text += "}";
    // The expected dictionary is built from entries in text order, repeats included, so it also
    // reflects the later-wins rule.
    expected.push_back(Value(Dictionary::fromEntries(std::move(entries))));
  }
  text += "]";
  auto v = bothRoads(text, 0, nullptr);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->count(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(same((*v)[i], expected[i])) << i << " " << (*v)[i].description();
}

}  // namespace

namespace {

// Plain values are read by a straight road that gives up to the parser at
// anything unusual. Each value here stands as an element, as a member's value
// and, for strings, as a key, before and after other members, so that the
// straight road and the parser meet it in each place; the decoder's own
// objects (always the parser) must read the same.
TEST(JSONDecoder, PlainRoadReadsEveryValueWhereverItStands) {
  const std::string fffd = "\xEF\xBF\xBD";
  // String lengths on both sides of 16 and much longer ones, so that plain runs end at different
  // points.
  const std::string s15(15, 's'), s16(16, 's'), s40(40, 'h'), s5000(5000, 'l');
  const struct {
    std::string text;
    unsigned long options;
    std::optional<Value> value;  // nothing: refused
    bool isString;
  } cases[] = {
      {"\"\"", 0, Value(""), true},
      {"\"" + s15 + "\"", 0, Value(s15), true},
      {"\"" + s16 + "\"", 0, Value(s16), true},
      {"\"" + s40 + "\"", 0, Value(s40), true},
      {"\"" + s5000 + "\"", 0, Value(s5000), true},
      {"\"" + s16 + "\\n" + s16 + "\"", 0, Value(s16 + "\n" + s16), true},
      {"\"\xE4\xB8\xAD\\u00e9\\/\\\\\"", 0, Value("\xE4\xB8\xAD\xC3\xA9/\\"), true},
      {"\"\\ud83d\\ude00" + s16 + "\"", 0, Value("\xF0\x9F\x98\x80" + s16), true},
      {"\"a\\ud83d\"", 0, std::nullopt, true},
      {"\"a\\ud83d\"", JDParseFlagReplaceBadUnicode, Value("a" + fffd), true},
      {"\"\\ude00\\ud83d\\ude00\"", JDParseFlagReplaceBadUnicode, Value(fffd + "\xF0\x9F\x98\x80"), true},
      {"\"\xE4\xB8\"", JDParseFlagReplaceBadUnicode, Value(fffd), true},
      {"-0", 0, D(-0.0), false},
      {"0", 0, Q(0), false},
      {"1e308", 0, D(1e308), false},
      {"1e309", 0, std::nullopt, false},
      {"-1e309", 0, std::nullopt, false},
      {"1e-400", 0, std::nullopt, false},
      {"123456789012345678", 0, Q(123456789012345678LL), false},
      {"1234567890123456789", 0, Q(1234567890123456789LL), false},
      {"18446744073709551615", 0, UQ(UINT64_MAX), false},
      {"18446744073709551616", 0, std::nullopt, false},
      {"-9223372036854775808", 0, Q(INT64_MIN), false},
      {"-9223372036854775809", 0, std::nullopt, false},
      {"01", 0, std::nullopt, false},
      {"1.", 0, std::nullopt, false},
      {"true", 0, Value(true), false},
      {"null", 0, Value(), false},
      {"nul", 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each value is placed alone in an array, between elements with spaces around it, as an
    // object's only value, and between other members with spaces around the colon. pick finds the
    // value again in the result.
    std::vector<std::pair<std::string, std::function<Value(const Value&)>>> places = {
        {"[" + c.text + "]", [](const Value& v) { return v[size_t{0}]; }},
        {"[1, " + c.text + " ,2]", [](const Value& v) { return v[size_t{1}]; }},
        {"{\"k\":" + c.text + "}", [](const Value& v) { return v["k"]; }},
        {"{\"a\":[],\"k\" : " + c.text + ",\"z\":{}}", [](const Value& v) { return v["k"]; }},
    };
    for (const auto& [text, pick] : places) {
      SCOPED_TRACE(text);
      Error e;
      auto v = bothRoads(text, c.options, &e);
      ASSERT_EQ(v.has_value(), c.value.has_value()) << e.localizedDescription();
      if (v) {
        EXPECT_TRUE(same(pick(*v), *c.value)) << pick(*v).description();
      }
      // The decoder's own plain-value entry point takes the same road.
      JSONDecoder d(c.options);
      Error e2;
      auto w = d.valueWithUTF8String(bytesOf(text), text.size(), &e2);
      ASSERT_EQ(w.has_value(), c.value.has_value());
      EXPECT_EQ(e2.localizedDescription(), e.localizedDescription());
      if (w) {
        EXPECT_TRUE(same(pick(*w), *c.value));
      }
    }
    // Only strings that are accepted are tried again as keys.
    if (!c.isString || !c.value) continue;
    const std::string asKey = "{\"a\":1," + c.text + ":2,\"z\":3}";
    SCOPED_TRACE(asKey);
    auto v = bothRoads(asKey, c.options, nullptr);
    ASSERT_TRUE(v);
    // The key is looked up by its decoded text, so a key that decoded wrong would miss, not just
    // differ.
    EXPECT_EQ((*v)[c.value->string()].longLongValue(), 2);
  }
}

// Keys and strings with escapes are decoded into one buffer, each over the
// one before: every one must be copied out before the next.
TEST(JSONDecoder, DecodedKeysAndStringsKeepTheirOwnBytes) {
  const std::pair<std::string, Value> cases[] = {
      {"{\"\\u006b1\":\"\\u0076alue-one\",\"\\u006b2\":\"\\u0078yz\"}",
       Value(Dictionary{{"k1", "value-one"}, {"k2", "xyz"}})},
      {"{\"k\":\"\\u0061bc\",\"j\":\"\\u0078\"}", Value(Dictionary{{"k", "abc"}, {"j", "x"}})},
      {"[\"\\u0061bc\",\"\\u0078\",{\"\\u0061\":\"\\u0062\"}]",
       Value(Array{"abc", "x", Value(Dictionary{{"a", "b"}})})},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto v = bothRoads(text, 0, nullptr);
    ASSERT_TRUE(v);
    EXPECT_TRUE(same(*v, expected)) << v->description();
  }
}

// The strings of a result are its own: the text it was read from, then the
// next texts read by the same thread, change nothing in it.
TEST(JSONDecoder, ResultsOwnTheirStrings) {
  // 64 bytes, long enough that the strings are not read in one short step.
  const std::string longText(64, 'x');
  auto text = std::make_unique<std::string>("{\"" + longText + "\":\"" + longText + "\",\"list\":[\"" + longText +
                                            "\",\"short\",{\"k\":\"" + longText + "\"}]}");
  // Both results are taken before the source text is changed.
  auto v = JDDeserializing::objectFromJSONString(*text);
  JSONDecoder d;
  auto w = d.valueWithUTF8String(bytesOf(*text), text->size());
  ASSERT_TRUE(v && w);
  // The source is overwritten and then freed. A result still pointing into it would change or be
  // lost.
  std::fill(text->begin(), text->end(), '?');
  text.reset();
  for (int i = 0; i < 3; ++i) {
    // Later texts share the long key, so cached or reused buffers would overwrite old bytes if
    // results shared them.
    const std::string other = "{\"" + longText + "\":\"other\",\"list\":[1,2,{\"k\":false}]}";
    ASSERT_TRUE(JDDeserializing::objectFromJSONString(other));
    ASSERT_TRUE(d.valueWithUTF8String(bytesOf(other), other.size()));
  }
  // Both the JDDeserializing result and the decoder's Value result must still hold their own
  // strings.
  for (const auto* r : {&*v, &*w}) {
    EXPECT_EQ((*r)[longText].string(), longText);
    EXPECT_EQ((*r)["list"][size_t{0}].string(), longText);
    EXPECT_EQ((*r)["list"][size_t{1}].string(), "short");
    EXPECT_EQ((*r)["list"][size_t{2}]["k"].string(), longText);
  }
}

// A text refused part-way leaves nothing behind for the next one, on the
// same thread and with the same decoder.
TEST(JSONDecoder, ARefusedTextLeavesNothingForTheNext) {
  // One decoder is kept across every refused and accepted text, so state left by a failure would
  // reach the next parse.
  JSONDecoder d;
  // Values of every kind sit in the good text where the refused texts held strings and numbers.
  const std::string good =
      "[{\"a\":\"1\",\"b\":2,\"c\":true,\"d\":[null]},{\"a\":\"3\",\"b\":4,\"c\":false,\"d\":{}},"
      "{\"a\":\"5\",\"b\":6,\"c\":null,\"d\":[]}]";
  const Value expected = Value(Array{
      Value(Dictionary{{"a", "1"}, {"b", Q(2)}, {"c", true}, {"d", Value(Array{Value()})}}),
      Value(Dictionary{{"a", "3"}, {"b", Q(4)}, {"c", false}, {"d", Value(Dictionary())}}),
      Value(Dictionary{{"a", "5"}, {"b", Q(6)}, {"c", Value()}, {"d", Value(Array())}})});
  // Members of strings and numbers where the good text has other values.
  const std::string refused[] = {
      "[{\"x\":\"1\",\"y\":2,\"z\":\"3\",\"w\":4},{\"x\":\"3\",\"y\":",
      "[{\"x\":\"1\",\"y\":2,\"z\":\"3\",\"w\":\"4\",\"v\":\"x\\q\"}]",
      "[{\"a\":\"1\",\"b\":[1,2,{\"c\":[3,",
      "{\"a\":[\"1\",\"2\"],\"b\":\"2\",\"c\":\"3\",\"d\":1e999}",
  };
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad);
    // Both paths must refuse the bad text before the good text is tried on each of them.
    EXPECT_FALSE(JDDeserializing::objectFromJSONString(bad));
    EXPECT_FALSE(d.valueWithUTF8String(bytesOf(bad), bad.size()));
    auto v = JDDeserializing::objectFromJSONString(good);
    auto w = d.valueWithUTF8String(bytesOf(good), good.size());
    ASSERT_TRUE(v && w);
    EXPECT_TRUE(same(*v, expected)) << v->description();
    EXPECT_TRUE(same(*w, expected)) << w->description();
  }
}

}  // namespace
