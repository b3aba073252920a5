/*
 * Drives SJSONDeserializer and SJSONScanner through tables of input texts. Accepted texts are
 * compared with `same`, which also checks each number's C type. Refused texts are checked for
 * error domain, code, reported location and userInfo keys. Further tests cover encoding sniffing
 * and conversion, the nesting bound and null-object handling. They also cover items that repeat a
 * key layout, strings and numbers read in every position, and the asynchronous entry points, whose
 * callbacks need the main run loop to be turned.
 */
#include "Framework/SJSON/SJSONDeserializer.h"

#include <gtest/gtest.h>

#include "platform/foundation/run_loop.h"

using plat::Array;
using plat::Data;
using plat::Decimal;
using plat::Dictionary;
using plat::Error;
using plat::Number;
using plat::Value;

namespace {

// These helpers fix the C type of the number they wrap, so a table entry can state unsigned,
// signed or decimal results exactly. D is only given text that Decimal::parse accepts.
Value U(unsigned long long v) { return Value(Number::fromUnsignedLongLong(v)); }
Value Q(long long v) { return Value(Number::fromLongLong(v)); }
Value D(const char* text) { return Value(*Decimal::parse(text)); }

// Equality that also holds the number's C type to account.
bool same(const Value& a, const Value& b) {
  // Kinds must match first. Numbers then also need the same C type, so U(0), Q(0) and D("0") are
  // three different values to this check.
  if (a.kind() != b.kind()) return false;
  if (a.isNumber()) return a.number().type() == b.number().type() && a.number() == b.number();
  if (a.isArray()) {
    if (a.count() != b.count()) return false;
    for (size_t i = 0; i < a.count(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.isDictionary()) {
    if (a.count() != b.count()) return false;
    // The counts are equal and keys are unique within a dictionary. So finding every key of a in b
    // with a `same` value is enough for the two to match both ways.
    for (const auto& [k, v] : a.dictionary())
      if (!b.dictionary().contains(k) || !same(v, b[k])) return false;
    return true;
  }
  return a == b;
}

// One text the deserializer must take, with the exact value it must give.
struct Accepted {
  std::string text;
  Value value;
};

TEST(SJSONDeserializer, AcceptedTexts) {
  // The table pins lenient readings. Trailing commas pass, and a repeated key keeps its later
  // value. Text after a complete value is ignored. "010" reads as 8, while exponents and numbers
  // outside the 64-bit ranges come back as Decimal. "-0" is a signed zero, "12+3" stops at 12, an
  // unknown escape yields the escaped character, and vertical tab and form feed count as
  // whitespace.
  const Accepted cases[] = {
      {"{}", Dictionary()},
      {"[]", Array()},
      {"[1,2,]", Array{U(1), U(2)}},
      {"{\"a\":1,}", Dictionary{{"a", U(1)}}},
      {"{\"a\":1,\"a\":2}", Dictionary{{"a", U(2)}}},
      {"{\"a\":1} and more words", Dictionary{{"a", U(1)}}},
      {"[010, 1e5, -1e5, 2.5]", Array{U(8), D("100000"), D("-100000"), D("2.5")}},
      {"[1.5e3, -0, 18446744073709551616]", Array{D("1500"), Q(0), D("18446744073709551616")}},
      {"[-9223372036854775809, 12+3]", Array{D("-9223372036854775809"), U(12)}},
      {"\"a\\qb\"", Value("aqb")},
      {"\"\\u00e9\"", Value("\xC3\xA9")},
      {"\"\\ud83d\\ude00\"", Value("\xF0\x9F\x98\x80")},
      // A lone surrogate has no UTF-8 form: U+FFFD, and what follows it stays.
      {"\"\\ud800x\"", Value("\xEF\xBF\xBDx")},
      {"\"\\ud800\"", Value("\xEF\xBF\xBD")},
      {"\"\\udc00\\ud800\\n\"", Value("\xEF\xBF\xBD\xEF\xBF\xBD\n")},
      {"\"\\ud800\\u0041\"", Value("\xEF\xBF\xBD" "A")},
      {"\"\\ud800\\ud800\\udc00\"", Value("\xEF\xBF\xBD\xF0\x90\x80\x80")},
      {"\"\\ud83dz\\ude00\"", Value("\xEF\xBF\xBDz\xEF\xBF\xBD")},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", Value("\"\\/\b\f\n\r\t")},
      {"\"tab\there\"", Value("tab\there")},  // raw control bytes are taken
      {"\"\xE4\xB8\xAD\xE6\x96\x87.txt\"", Value("\xE4\xB8\xAD\xE6\x96\x87.txt")},
      {"null", Value()},
      {"true", Value(true)},
      {" false ", Value(false)},
      {"-12", Q(-12)},
      {"12", U(12)},
      {"[\v1\f,\r\n2 ]", Array{U(1), U(2)}},
      {"{\"a\":{\"b\":[true,false,null]}}",
       Dictionary{{"a", Value(Dictionary{{"b", Value(Array{Value(true), Value(false), Value()})}})}}},
      {"{ \"k\" : \"v\" , \"n\" : null }", Dictionary{{"k", Value("v")}, {"n", Value()}}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE prints the failing input, since every case runs inside one test.
    SCOPED_TRACE(c.text);
    Error e;
    auto v = SJSONDeserializer::deserializer()->deserialize(c.text, &e);
    // ASSERT ends the whole test at the first text that does not parse, showing that text's error
    // description.
    ASSERT_TRUE(v.has_value()) << e.description();
    EXPECT_TRUE(same(*v, c.value)) << v->description();
  }
}

// A text that must fail, with its expected error code and reported byte offset. `strict` turns on
// strict escape codes for that one case.
struct Refused {
  std::string text;
  long code;
  unsigned long location;
  bool strict = false;
};

TEST(SJSONDeserializer, RefusedTextsGiveCodeTextAndPosition) {
  // Most locations are 0 even when the fault lies later, because the container scanners rewind to
  // where they started before reporting. "  [1 2]" gives 2, since the leading spaces are skipped
  // before the array records its start. "[nul]" gives 1, because the Value-is-NULL path does not
  // rewind. An unterminated string reports the end of the data. Nested failures surface as the
  // outer container's code, e.g. "{\"a\":[1,}" gives -104 rather than an array code.
  const Refused cases[] = {
      {"[,1]", -202, 0},
      {"{,}", -102, 0},
      {"[1 2]", -204, 0},
      {"[1", -204, 0},
      {"  [1 2]", -204, 2},
      {"{\"a\" 1}", -103, 0},
      {"{\"a\":1 \"b\":2}", -105, 0},
      {"{\"a\":1", -105, 0},
      {"{", -102, 0},
      {"{\"a\":}", -104, 0},
      {"{\"a\":[1,}", -104, 0},
      {"['x']", -202, 0},
      {"'x'", -301, 0},
      {"[nul]", -203, 1},
      {"{\"a\":nul}", -105, 0},
      {"\"a\\qb\"", -303, 0, true},
      {"\"\\u00g1\"", -302, 0},
      {"\"\\u12", -302, 0},
      {"\"abc", -304, 4},
      {"\"abc\\", -304, 5, true},  // a backslash at the end is no unknown escape
      {"\"\\\xC3\xA9\"", -302, 0},  // an escaped byte leaves half a character
      {"\"\xC3\"", -302, 0},        // too short to be converted, and not UTF-8
      {"+1", -15, 0},
      {"  .5", -15, 2},
      {"   ", -15, 3},
      {"}", -15, 0},
      {"{\"a\":\"\xFF\"}", -12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh deserializer for each case keeps one case's strict setting from reaching the next.
    auto d = SJSONDeserializer::deserializer();
    d->scanner()->setStrictEscapeCodes(c.strict);
    Error e;
    auto v = d->deserialize(c.text, &e);
    EXPECT_FALSE(v.has_value());
    EXPECT_EQ(e.domain(), kJSONScannerErrorDomain);
    EXPECT_EQ(e.code(), c.code);
    // Every refusal, whatever its code, must carry location, snippet, line and character.
    EXPECT_EQ(e.userInfo()["location"].unsignedLongLongValue(), c.location);
    EXPECT_TRUE(e.userInfo().contains("snippet"));
    EXPECT_TRUE(e.userInfo().contains("line"));
    EXPECT_TRUE(e.userInfo().contains("character"));
  }
}

TEST(SJSONDeserializer, ErrorTexts) {
  // Each message is the fixed text the scanner keeps for that code.
  const std::pair<std::string, std::string> cases[] = {
      {"+", "Could not scan object. Character not a valid JSON character."},
      {"{,}", "Could not scan dictionary. Failed to scan a key."},
      {"{\"a\" 1}", "Could not scan dictionary. Key was not terminated with a ':' character."},
      {"{\"a\":}", "Could not scan dictionary. Failed to scan a value."},
      {"{\"a\":1 \"b\":2}", "Could not scan dictionary close delimiter."},
      {"[,]", "Could not scan array. Could not scan a value."},
      {"[nul]", "Could not scan array. Value is NULL."},
      {"[1 2]", "Could not scan array. Array not terminated by a ']' character."},
      {"'x'", "Could not scan string constant. String not started by a '\"' character."},
      {"\"\\u00g1\"", "Could not scan string constant. Unicode character could not be decoded."},
      {"\"abc", "Could not scan string constant. No terminating double quote character."},
      {"{\"a\":\"\xFF\"}", "Could not scan data. Data wasn't encoded properly?"},
  };
  for (const auto& [text, message] : cases) {
    Error e;
    EXPECT_FALSE(SJSONDeserializer::deserializer()->deserialize(text, &e));
    EXPECT_EQ(e.localizedDescription(), message) << text;
  }
}

TEST(SJSONDeserializer, ScannerEntryPointsGiveTheirOwnErrors) {
  // Points a bare scanner at the text and calls one entry point through a member pointer,
  // returning the error code it fails with.
  auto scanOne = [](const char* text, auto scan) {
    SJSONScanner s;
    EXPECT_TRUE(s.setData(std::make_shared<const Data>(text, text + strlen(text)), nullptr));
    Error e;
    std::optional<Value> v;
    EXPECT_FALSE((s.*scan)(&v, &e));
    return e.code();
  };
  // Each typed entry point reports its own "not started by" code when the text opens with
  // something else.
  EXPECT_EQ(scanOne("[1]", &SJSONScanner::scanJSONDictionary), -101);
  EXPECT_EQ(scanOne("{}", &SJSONScanner::scanJSONArray), -201);
  EXPECT_EQ(scanOne("{}", &SJSONScanner::scanJSONNumberConstant), -401);
  EXPECT_EQ(scanOne("[1]", &SJSONScanner::scanJSONStringConstant), -301);
  // The typed fronts refuse the other container.
  Error e;
  EXPECT_FALSE(SJSONDeserializer::deserializer()->deserializeAsDictionary("[1]", &e));
  EXPECT_EQ(e.code(), -101);
  EXPECT_FALSE(SJSONDeserializer::deserializer()->deserializeAsArray("{}", &e));
  EXPECT_EQ(e.code(), -201);
  // Only the array is read; the trailing " x" is left unread and causes no error.
  auto v = SJSONDeserializer::deserializer()->deserializeAsArray(" [1] x", &e);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->count(), 1u);
}

TEST(SJSONDeserializer, ErrorPositionOnALaterLine) {
  Error e;
  EXPECT_FALSE(SJSONDeserializer::deserializer()->deserialize("\n\n  \"abc", &e));
  EXPECT_EQ(e.code(), -304);
  EXPECT_EQ(e.userInfo()["line"].unsignedLongLongValue(), 2u);
  EXPECT_EQ(e.userInfo()["location"].unsignedLongLongValue(), 8u);
  EXPECT_EQ(e.userInfo()["character"].unsignedLongLongValue(), 8u - 0u);  // mark one before the last break
  // The snippet is the text up to the error location followed by the "!HERE>!" marker.
  EXPECT_EQ(e.userInfo()["snippet"].string(), "\n\n  \"abc!HERE>!");
}

TEST(SJSONDeserializer, NilResultsAndTheDeserializersOwnError) {
  auto d = SJSONDeserializer::deserializer();
  Error e;
  // Nil data fails in the deserializer itself, with its own domain, code -11 and no position info.
  EXPECT_FALSE(d->deserialize(static_cast<const Data*>(nullptr), &e));
  EXPECT_EQ(e.domain(), kJSONDeserializerErrorDomain);
  EXPECT_EQ(e.code(), -11);
  EXPECT_TRUE(e.userInfo().empty());
  Error e2;
  Data empty;
  EXPECT_FALSE(d->deserialize(&empty, &e2));
  EXPECT_EQ(e2.code(), -11);
  // A null error pointer is allowed; the call just returns nil.
  EXPECT_FALSE(d->deserialize(std::string_view(), nullptr));

  // A word that starts like a literal: nil, and no error.
  for (const char* word : {"nul", "tru", "fals", "nothing"}) {
    Error none;
    // A word that only starts like true, false or null reads as nil, yet counts as success, so the
    // error is left untouched.
    EXPECT_FALSE(d->deserialize(word, &none)) << word;
    EXPECT_TRUE(none.domain().empty()) << word;
  }
}

TEST(SJSONDeserializer, NullObject) {
  auto d = SJSONDeserializer::deserializer();
  // The null object is what each `null` literal turns into.
  d->setNullObject(Value("NULL"));
  EXPECT_EQ(*d->deserialize("[null]"), Value(Array{Value("NULL")}));
  d->setNullObject(std::nullopt);
  EXPECT_EQ(d->nullObject(), std::nullopt);
  // With no null object, a null array element is skipped and a null member's key is left out.
  EXPECT_EQ(*d->deserialize("[1,null,2]"), Value(Array{U(1), U(2)}));
  EXPECT_EQ(*d->deserialize("{\"a\":null,\"b\":1}"), Value(Dictionary{{"b", U(1)}}));
  EXPECT_FALSE(d->deserialize("null"));  // nil at the top
  // A misspelt literal is skipped too, and the array then lacks its comma.
  Error e;
  // The misspelt word is not consumed. After it the array sees 'n' where it expects ',' or ']',
  // hence -204.
  EXPECT_FALSE(d->deserialize("[nul]", &e));
  EXPECT_EQ(e.code(), -204);
}

std::string bytesOf(std::initializer_list<int> b) {
  // Builds bytes one by one so zero bytes can sit inside the text, which a string literal would
  // end at.
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(SJSONDeserializer, EncodingsAreSniffedAndConverted) {
  // The encoding is picked from the zero pattern of the first four bytes. Every case is pure JSON
  // after conversion to UTF-8, and two UTF-16 units that form a surrogate pair become one
  // four-byte UTF-8 character.
  const std::pair<std::string, Value> cases[] = {
      {bytesOf({'"', 0, 'a', 0, '"', 0}), Value("a")},                              // UTF-16 LE
      {bytesOf({0, '[', 0, '1', 0, ']'}), Value(Array{U(1)})},                      // UTF-16 BE
      {bytesOf({'[', 0, 0, 0, '2', 0, 0, 0, ']', 0, 0, 0}), Value(Array{U(2)})},    // UTF-32 LE
      {bytesOf({0, 0, 0, '[', 0, 0, 0, '3', 0, 0, 0, ']'}), Value(Array{U(3)})},    // UTF-32 BE
      {bytesOf({'[', 0, '"', 0, 0x2D, 0x4E, '"', 0, ']', 0}), Value(Array{Value("\xE4\xB8\xAD")})},
      {bytesOf({'[', 0, '"', 0, 0x3D, 0xD8, 0x00, 0xDE, '"', 0, ']', 0}), Value(Array{Value("\xF0\x9F\x98\x80")})},
      // Only the first four bytes are looked at: this is UTF-8 with a zero byte.
      {bytesOf({'"', 0, 0x2D, 0x4E, '"', 0}), Value(std::string("\0-N", 3))},
  };
  for (const auto& [bytes, value] : cases) {
    Error e;
    auto v = SJSONDeserializer::deserializer()->deserialize(bytes, &e);
    ASSERT_TRUE(v) << e.description();
    EXPECT_TRUE(same(*v, value)) << v->description();
  }
  // A lone surrogate in UTF-16 has no UTF-8 form.
  Error e;
  // The UTF-16 converter refuses an unpaired surrogate, so setting the data fails with -12.
  EXPECT_FALSE(SJSONDeserializer::deserializer()->deserialize(bytesOf({'[', 0, '"', 0, 0x00, 0xD8, '"', 0, ']', 0}), &e));
  EXPECT_EQ(e.code(), -12);
}

TEST(SJSONDeserializer, AllowedEncodingIsTheSecondTry) {
  std::string latin1 = "[\"caf\xE9\"]";
  auto d = SJSONDeserializer::deserializer();
  Error e;
  // The Latin-1 byte makes the text invalid UTF-8, and with no allowed encoding set there is no
  // second try.
  EXPECT_FALSE(d->deserialize(latin1, &e));
  EXPECT_EQ(e.code(), -12);
  d->setAllowedEncoding(kStringEncodingISOLatin1);
  EXPECT_EQ(d->allowedEncoding(), kStringEncodingISOLatin1);
  EXPECT_EQ(*d->deserialize(latin1), Value(Array{Value("caf\xC3\xA9")}));
  // GB18030 goes through the iconv-based converter.
  d->setAllowedEncoding(kStringEncodingGB18030);
  EXPECT_EQ(*d->deserialize(std::string("[\"\xD6\xD0\"]")), Value(Array{Value("\xE4\xB8\xAD")}));
}

TEST(SJSONDeserializer, ScannerKeepsItsDataWhenNewDataDoesNotDecode) {
  SJSONScanner s;
  auto good = std::make_shared<const Data>(Data{'[', '1', ']', ' '});
  ASSERT_TRUE(s.setData(good, nullptr));
  Error e;
  // A failed setData must leave the scanner on the data it already had.
  EXPECT_FALSE(s.setData(std::make_shared<const Data>(Data{'[', '"', 0xFF, '"', ']'}), &e));
  EXPECT_EQ(e.code(), -12);
  EXPECT_EQ(s.data(), good);
  // Null data fails too, without dropping the kept data.
  EXPECT_FALSE(s.setData(nullptr, &e));
  EXPECT_EQ(s.data(), good);
  std::optional<Value> v;
  // A null error pointer is fine when success is expected.
  EXPECT_TRUE(s.scanJSONObject(&v, nullptr));
  EXPECT_EQ(v->count(), 1u);
}

TEST(SJSONDeserializer, ErrorDescriptionMustNotBeNull) {
  SJSONScanner s;
  try {
    // A null description trips the parameter assertion, which throws plat::Exception with the
    // message checked below.
    s.error(-1, nullptr);
    ADD_FAILURE();
  } catch (const plat::Exception& e) {
    EXPECT_EQ(e.reason(), "Invalid parameter not satisfying: inDescription != NULL");
  }
}

TEST(SJSONDeserializer, NestingIsBounded) {
  // Exactly kMaxDepth nested arrays is the deepest text still accepted.
  std::string ok(SJSONScanner::kMaxDepth, '[');
  ok += std::string(SJSONScanner::kMaxDepth, ']');
  EXPECT_TRUE(SJSONDeserializer::deserializer()->deserialize(ok));
  // One level too many fails at the innermost bracket. Each enclosing array then reports -202 and
  // rewinds, so the outermost one reports offset 0. The 200000-deep case shows the bound stops the
  // recursion long before that depth.
  for (size_t depth : {size_t(SJSONScanner::kMaxDepth + 1), size_t(200000)}) {
    std::string deep(depth, '[');
    Error e;
    EXPECT_FALSE(SJSONDeserializer::deserializer()->deserialize(deep + std::string(depth, ']'), &e));
    EXPECT_EQ(e.code(), -202);
    EXPECT_EQ(e.userInfo()["location"].unsignedLongLongValue(), 0u);
  }
  std::string objects;
  // Unclosed nested objects fail with the outer dictionary's value error, -104.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  Error e;
  EXPECT_FALSE(SJSONDeserializer::deserializer()->deserialize(objects, &e));
  EXPECT_EQ(e.code(), -104);
}

TEST(SJSONDeserializer, ADeserializerReadsOneReplyAfterAnother) {
  auto d = SJSONDeserializer::deserializer();
  std::string first = "{\"hash\":\"a\",\"filesize\":12}";
  std::string second = "[\"b\"]";
  // One deserializer is reused for two unrelated replies; the second read must not see anything of
  // the first.
  EXPECT_EQ((*d->deserialize(first))["filesize"].unsignedLongLongValue(), 12u);
  EXPECT_EQ(*d->deserialize(second), Value(Array{Value("b")}));
  // After a read the scanner holds no data, so the caller's bytes are not kept alive.
  EXPECT_EQ(d->scanner()->data(), nullptr);  // nothing of the caller's bytes is kept
}

TEST(SJSONDeserializer, CompletionBlocksRunOnTheMainThread) {
  plat::MainThread::setCurrentThreadAsMain();
  auto d = SJSONDeserializer::deserializer();
  int calls = 0;
  // Nil data: at once.
  d->deserializeAsDictionary(nullptr, [&](std::optional<Value> r, const Error* e) {
    ++calls;
    EXPECT_FALSE(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), -11);
  });
  EXPECT_EQ(calls, 1);
  std::string text = "{\"a\":[1]}";
  // Parsing data runs the callback later on the main thread. Each callback stops the run loop so
  // the polling below returns early.
  d->deserializeAsDictionary(std::make_shared<const Data>(text.begin(), text.end()),
                             [&](std::optional<Value> r, const Error* e) {
                               ++calls;
                               EXPECT_FALSE(e);
                               ASSERT_TRUE(r);
                               EXPECT_EQ((*r)["a"].count(), 1u);
                               plat::MainThread::runLoop()->stop();
                             });
  d->deserializeAsArray(std::make_shared<const Data>(text.begin(), text.end()),
                        [&](std::optional<Value> r, const Error* e) {
                          ++calls;
                          EXPECT_FALSE(r);
                          ASSERT_TRUE(e);
                          EXPECT_EQ(e->code(), -201);
                          plat::MainThread::runLoop()->stop();
                        });
  // Neither data callback has run yet; they wait for the main run loop.
  EXPECT_EQ(calls, 1);
  // Turns the run loop in short slices, at most 20 of 0.05 seconds, until both callbacks have run.
  for (int i = 0; i < 20 && calls < 3; ++i) plat::MainThread::runLoop()->runInMode(plat::kDefaultRunLoopMode, 0.05);
  EXPECT_EQ(calls, 3);
}

}  // namespace

namespace {

// Items of one reply repeat a key layout, which the scanner reuses; every
// item must still come out exactly as written.
TEST(SJSONDeserializer, RepeatedLayoutsKeepEveryValue) {
  // Builds a 60-item array of four-key objects. Values "v<i>_<k>" differ everywhere, so a value
  // carried over from an earlier item with the same layout would show up as a mismatch.
  std::string text = "[";
  std::vector<Value> expected;
  const char* layouts[][4] = {
      {"hash", "fullpath", "last_member_name", "cmd"},
      {"cmd", "hash", "fullpath", "last_member_name"},  // same keys, other order
      {"a\\u0062", "c", "d", "e"},                      // an escaped key: "ab"
      {"x", "y", "x", "z"},                             // a repeated key: the later wins
  };
  for (int i = 0; i < 60; ++i) {
    int layout = i % 4;
    // From item 40 on only the first two layouts recur.
    if (i >= 40) layout = i % 2;  // then only the first two, which stay known
    std::vector<Dictionary::Entry> entries;
    text += i ? ",{" : "{";
    for (int k = 0; k < 4; ++k) {
      std::string key = layouts[layout][k];
      std::string value = "v" + std::to_string(i) + "_" + std::to_string(k);
      text += (k ? ",\"" : "\"") + key + "\":\"" + value + "\"";
      // The escaped key is written in the text; the expected dictionary holds its decoded form.
      if (key == "a\\u0062") key = "ab";
      entries.emplace_back(key, Value(value));
    }
    // Objects of layouts never seen twice, to push the known ones out.
    if (i % 7 == 0) {
      // Every seventh item also gets a nested object whose key is new each time.
      text += ",\"inner\":{\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",\"z\":[]}";
      entries.emplace_back("inner", Value(Dictionary{{"k" + std::to_string(i), U(static_cast<unsigned>(i))},
                                                     {"z", Value(Array())}}));
    }
    text += "}";
    expected.push_back(Value(Dictionary::fromEntries(std::move(entries))));
  }
  text += "]";
  auto v = SJSONDeserializer::deserializer()->deserialize(text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->count(), expected.size());
  // Items are compared one by one so a failure names its index.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(same((*v)[i], expected[i])) << i << " " << (*v)[i].description();
}

TEST(SJSONDeserializer, RepeatedLayoutsWithDroppedNulls) {
  auto d = SJSONDeserializer::deserializer();
  d->setNullObject(std::nullopt);
  // Items share the layout {a, b}, but some members are null. With no null object those keys must
  // drop out of just that item.
  auto v = d->deserialize("[{\"a\":1,\"b\":2},{\"a\":1,\"b\":2},{\"a\":null,\"b\":3},{\"a\":4,\"b\":null},{\"a\":5,\"b\":6}]");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(Array{Value(Dictionary{{"a", U(1)}, {"b", U(2)}}), Value(Dictionary{{"a", U(1)}, {"b", U(2)}}),
                            Value(Dictionary{{"b", U(3)}}), Value(Dictionary{{"a", U(4)}}),
                            Value(Dictionary{{"a", U(5)}, {"b", U(6)}})}));
}

}  // namespace

namespace {

// Strings without escapes in text that is UTF-8 already are taken as they
// lie; any other string is decoded. Each string stands as an element, a
// member's value and a key, at every length around the sixteen-byte scan,
// in UTF-8 text and in text that is converted first (Latin-1 here).
TEST(SJSONDeserializer, StringsReadTheSameInEveryPlace) {
  // Lengths 0 to 40 put the quote and backslash before, inside and past the 16-byte and 8-byte
  // blocks of the stop search. Each variant also mixes in a multibyte character, escapes, a
  // surrogate pair and an unknown escape.
  for (size_t n = 0; n <= 40; ++n) {
    const std::string head(n, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {head, head},
        {head + "\xE4\xB8\xAD", head + "\xE4\xB8\xAD"},
        {head + "\\\"" + head, head + "\"" + head},
        {head + "\\n\\u00e9", head + "\n\xC3\xA9"},
        {"\\ud83d\\ude00" + head, "\xF0\x9F\x98\x80" + head},
        {head + "\\q", head + "q"},
    };
    for (const auto& [inside, expected] : cases) {
      SCOPED_TRACE(testing::PrintToString(inside));
      // The same string stands as an array element, a member value, a key and an element nested
      // inside a member.
      const std::string text = "[\"" + inside + "\",1,{\"k\":\"" + inside + "\",\"" + inside + "\":[\"" + inside +
                               "\"],\"z\":\"" + inside + "\"}]";
      const Value want(Array{Value(expected), U(1),
                             Value(Dictionary{{"k", Value(expected)},
                                              {expected, Value(Array{Value(expected)})},
                                              {"z", Value(expected)}})});
      auto v = SJSONDeserializer::deserializer()->deserialize(text);
      ASSERT_TRUE(v);
      EXPECT_TRUE(same(*v, want)) << v->description();
    }
    // Latin-1 bytes are not UTF-8: the text is converted and then read.
    const std::string latin = "[\"" + head + "\xE9\",{\"k\xE9\":\"" + head + "\xE9\"}]";
    // Sets the allowed encoding on the scanner directly, so the Latin-1 text is converted in
    // setData before any scanning.
    auto scanner = std::make_shared<SJSONScanner>();
    scanner->setAllowedEncoding(kStringEncodingISOLatin1);
    Error e;
    ASSERT_TRUE(scanner->setData(std::make_shared<const Data>(latin.begin(), latin.end()), &e));
    std::optional<Value> v;
    ASSERT_TRUE(scanner->scanJSONObject(&v, &e));
    ASSERT_TRUE(v);
    EXPECT_TRUE(same(*v, Value(Array{Value(head + "\xC3\xA9"),
                                     Value(Dictionary{{"k\xC3\xA9", Value(head + "\xC3\xA9")}})})))
        << v->description();
  }
}

// Numbers in a container read as the number scanner reads them alone.
TEST(SJSONDeserializer, NumbersReadTheSameInEveryPlace) {
  // Covers numbers the container fast path can take, numbers with 19 and 20 digits that reach its
  // cut-off, and forms it must hand on to the full number scanner, such as leading zeros, signs,
  // fractions and exponents.
  const char* numbers[] = {"7",   "123456789012345678", "1234567890123456789", "99999999999999999999",
                           "12+3", "10e2", "1.5", "010", "-5", "0", "5-", "0.5", "0e3", "00", "0-1", "-0"};
  for (const char* n : numbers) {
    SCOPED_TRACE(n);
    SJSONScanner alone;
    // The trailing space gives the lone number a terminator, as a comma or brace does in the
    // container.
    const std::string padded = std::string(n) + " ";
    alone.setData(std::make_shared<const Data>(padded.begin(), padded.end()));
    std::optional<Value> want;
    ASSERT_TRUE(alone.scanJSONNumberConstant(&want, nullptr));
    ASSERT_TRUE(want);
    // Each number appears as an element, a member value, a member value after spaced punctuation,
    // and the last element.
    const std::string text = std::string("[") + n + ",{\"k\":" + n + ",\"j\" : " + n + " }," + n + "]";
    auto v = SJSONDeserializer::deserializer()->deserialize(text);
    ASSERT_TRUE(v);
    EXPECT_TRUE(same(*v, Value(Array{*want, Value(Dictionary{{"k", *want}, {"j", *want}}), *want})))
        << v->description() << " " << want->description();
  }
}

// A result's strings are its own: the bytes it was read from may go.
TEST(SJSONDeserializer, ResultsOwnTheirStrings) {
  const std::string longText(64, 'x');
  // The strings are 64 bytes long, so they are too long to fit inside a small inline string
  // buffer.
  auto text = std::make_unique<std::string>("{\"k\":\"" + longText + "\",\"list\":[\"" + longText + "\"]}");
  auto v = SJSONDeserializer::deserializer()->deserialize(*text);
  ASSERT_TRUE(v);
  // The source bytes are overwritten and freed, and a second read reuses the scanner's builder.
  // The first result's strings must still read as before.
  std::fill(text->begin(), text->end(), '?');
  text.reset();
  ASSERT_TRUE(SJSONDeserializer::deserializer()->deserialize("{\"k\":\"other\",\"list\":[\"" + longText + "?\"]}"));
  EXPECT_EQ((*v)["k"].string(), longText);
  EXPECT_EQ((*v)["list"][size_t{0}].string(), longText);
}

}  // namespace
