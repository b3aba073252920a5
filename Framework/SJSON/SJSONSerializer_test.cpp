/*
 * Tests the JSON writer, its filtering subclass, the stream and one-call wrappers, and the round
 * trip from writer to reader. Most tests are tables: each case pairs an input value (and options)
 * with the exact expected text or error message, so a failing case names itself through its trace.
 * The helpers turn the optional bytes a writer answers into a string, and ShortWrites is an output
 * stream that accepts only a few bytes per call. The round-trip tests feed the writer's bytes
 * straight to SJSONDeserializer and require the value read back to equal the one written.
 */
#include "Framework/SJSON/SJSONSerializer.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Framework/SJSON/SFilteringJSONSerializer.h"
#include "Framework/SJSON/SJSONDeserializer.h"
#include "Framework/SJSON/SJSONSerialization.h"
#include "platform/foundation/format.h"
#include "tests/support/json_edge_numbers.h"
#include "tests/support/random_json.h"

namespace {

using plat::Array;
using plat::Dictionary;
using plat::Number;
using plat::Value;

// "<nil>" keeps a failed write apart from a write of empty text in assertion messages.
std::string text(const std::optional<plat::Data>& d) {
  return d ? std::string(d->begin(), d->end()) : std::string("<nil>");
}

// A new serializer for each call, so the options of one case never carry over to the next.
std::string write(const Value& v, unsigned options = 0) {
  SJSONSerializer s;
  s.setOptions(options);
  return text(s.serializeObject(v));
}

// As the cases show, options 1 escapes "/" as "\/", and dictionary keys come out sorted: b, a, c/d
// are written as a, b, c/d.
TEST(SJSONSerializer, OutputTable) {
  struct Case {
    Value in;
    unsigned options;
    std::string out;
  } cases[] = {
      {Value(), 0, "null"},
      {Value(true), 0, "true"},
      {Value(false), 0, "false"},
      {Value(Number::fromChar(1)), 0, "true"},  // the one-byte type is how booleans are stored
      {Value(Number::fromChar(0)), 0, "false"},
      {Value(Number::fromChar(5)), 0, "5"},
      {Value(1), 0, "1"},
      {Value(0), 0, "0"},
      {Value(-42), 0, "-42"},
      {Value(INT64_MIN), 0, "-9223372036854775808"},
      {Value(UINT64_MAX), 0, "18446744073709551615"},
      {Value(0.1), 0, "0.1"},
      {Value(1.0), 0, "1"},
      {Value(1e300), 0, "1e+300"},
      {Value(*plat::Decimal::parse("2.50")), 0, "2.5"},
      {Value(*plat::Decimal::parse("-1.5e31")), 0, "-1.5e31"},
      {Value(*plat::Decimal::parse("1e40")), 0, "1.0e40"},
      {Value(*plat::Decimal::parse("1.5e3")), 0, "1500"},
      {Value("\t/\xC3\xA9"), 0, "\"\\t/\xC3\xA9\""},
      {Value("\t/\xC3\xA9"), 1, "\"\\t\\/\xC3\xA9\""},
      {Value("\"\\\b\f\n\r"), 0, "\"\\\"\\\\\\b\\f\\n\\r\""},
      // Control characters are escaped so the text stays valid JSON; 0x7F is not a control character to JSON.
      {Value(std::string("\x01\x1f\x7f\0", 4)), 0, "\"\\u0001\\u001f\x7f\\u0000\""},
      {Value("\xF0\x9F\x98\x80"), 0, "\"\xF0\x9F\x98\x80\""},
      // A lone surrogate as the reader keeps it goes back out as its escape.
      {Value("a\xED\xA0\x80" "b\xED\xBF\xBF"), 0, "\"a\\ud800b\\udfff\""},
      {Value(Array{}), 0, "[]"},
      {Value(Dictionary{}), 0, "{}"},
      {Value(Array{1, Value(Array{2, Value(Dictionary{{"a", Value()}})})}), 0, "[1,[2,{\"a\":null}]]"},
      {Value(Dictionary{{"b", 1}, {"a", 2}, {"c/d", "x"}}), 0, "{\"a\":2,\"b\":1,\"c/d\":\"x\"}"},
      {Value(plat::Data{'a', '"', 'b'}), 0, "\"a\\\"b\""},
      // Escapes past the first blocks of a long string, and after an encoded surrogate.
      {Value(std::string(20, 'x') + "\t" + std::string(15, 'y') + "\"" + std::string(16, 'z') + "\xC3\xA9/"), 1,
       "\"" + std::string(20, 'x') + "\\t" + std::string(15, 'y') + "\\\"" + std::string(16, 'z') + "\xC3\xA9\\/\""},
      {Value(std::string(20, 'x') + "\xED\xA0\x80" + std::string(17, 'y') + "\n"), 0,
       "\"" + std::string(20, 'x') + "\\ud800" + std::string(17, 'y') + "\\n\""},
  };
  // The expected text names the case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(write(c.in, c.options), c.out);
  }
}

// Every error shares one domain and code -1, so only the message tells the cases apart: an
// unsupported type at the top level reads "Cannot serialize data of type", while a nested,
// non-finite, undecodable or too deep value reads "Could not serialize object" with the whole
// input formatted.
TEST(SJSONSerializer, ErrorTable) {
  Value date(plat::Date{0});
  Array deep = {1};
  Value nested(deep);
  // deep is one array, and kMaxDepth wrappings make kMaxDepth + 1 nested arrays, one level past
  // the limit.
  for (int i = 0; i < SJSONSerializer::kMaxDepth; ++i) nested = Value(Array{nested});
  struct Case {
    Value in;
    std::string message;
  } cases[] = {
      {date, "Cannot serialize data of type 'NSDate'"},
      {Value(Dictionary{{"when", date}}), plat::format("Could not serialize object '%@'", Value(Dictionary{{"when", date}}))},
      {Value(std::nan("")), "Could not serialize object 'nan'"},
      {Value(Array{1, std::numeric_limits<double>::infinity()}),
       plat::format("Could not serialize object '%@'", Value(Array{1, std::numeric_limits<double>::infinity()}))},
      {Value(plat::Decimal::notANumber()), plat::format("Could not serialize object '%@'", Value(plat::Decimal::notANumber()))},
      {Value(plat::Data{0xff, 0xfe}), plat::format("Could not serialize object '%@'", Value(plat::Data{0xff, 0xfe}))},
      {Value("bad \xC3"), "Could not serialize object 'bad \xC3'"},
      {nested, plat::format("Could not serialize object '%@'", nested)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    plat::Error e;
    EXPECT_FALSE(SJSONSerializer::serializer()->serializeObject(c.in, &e));
    EXPECT_EQ(e.domain(), "TODO_DOMAIN");
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.localizedDescription(), c.message);
  }
  // One level less than the limit is written.
  Value ok(deep);
  // kMaxDepth - 1 wrappings give kMaxDepth arrays: kMaxDepth "[" bytes, the "1", then kMaxDepth
  // "]" bytes, so 2 * kMaxDepth + 1 bytes in all; with a limit of 3 that is "[[[1]]]", 7 bytes.
  for (int i = 0; i < SJSONSerializer::kMaxDepth - 1; ++i) ok = Value(Array{ok});
  EXPECT_EQ(write(ok).size(), 2u * SJSONSerializer::kMaxDepth + 1);
}

// isValidJSONObject looks only at the top level: Data passes, an array holding a Date passes, and
// a bare Date is refused.
TEST(SJSONSerializer, TypedWritersAndValidity) {
  auto s = SJSONSerializer::serializer();
  EXPECT_EQ(text(s->serializeNull(Value())), "null");
  EXPECT_EQ(text(s->serializeNumber(Value(7))), "7");
  EXPECT_EQ(text(s->serializeString(Value("x"))), "\"x\"");
  EXPECT_EQ(text(s->serializeArray(Value(Array{Value()}))), "[null]");
  EXPECT_EQ(text(s->serializeDictionary(Value(Dictionary{{"k", 1}}))), "{\"k\":1}");
  EXPECT_FALSE(s->serializeArray(Value("not an array")));
  EXPECT_TRUE(s->isValidJSONObject(Value(plat::Data{})));
  EXPECT_TRUE(s->isValidJSONObject(Value(Array{Value(plat::Date{})})));  // shallow
  EXPECT_FALSE(s->isValidJSONObject(Value(plat::Date{})));
  // Already serialized data is written as its own bytes, unchanged.
  SJSONSerializedData ready(plat::Data{'[', '1', ']'});
  EXPECT_EQ(text(s->serializeObject(ready)), "[1]");
  EXPECT_EQ(ready.JSONDataRepresentation(), ready.data());
}

// Each test may name a converter for any value at any depth, and the name picks the converter that
// replaces it.
TEST(SFilteringJSONSerializer, ConvertsAtEveryDepth) {
  SFilteringJSONSerializer s;
  s.addTest([](const Value& v) -> std::optional<std::string> {
    if (v.isDate()) return std::string("date");
    return std::nullopt;
  });
  s.addTest([](const Value& v) -> std::optional<std::string> {
    if (v.isString() && v.string() == "raw") return std::string("raw");
    if (v.isString() && v.string() == "loop") return std::string("loop");
    if (v.isString() && v.string() == "bad") return std::string("bad");
    return std::nullopt;
  });
  s.addConverter([](const Value& v) -> std::optional<Value> { return Value(plat::format("%.0f", v.date().secondsSince1970)); },
                 "date");
  s.addConverter([](const Value&) -> std::optional<Value> { return Value(plat::Data{'{', '}'}); }, "raw");
  // A replacement that holds the value again: stopped by the depth limit.
  s.addConverter([](const Value& v) -> std::optional<Value> { return Value(Array{v}); }, "loop");
  // A replacement of no supported kind: dropped, the value itself is written.
  s.addConverter([](const Value&) -> std::optional<Value> { return Value(plat::Date{}); }, "bad");

  // The Date 86400 nested in an array inside a dictionary is formatted with "%.0f" and written as
  // the string "86400".
  EXPECT_EQ(text(s.serializeObject(Value(Dictionary{{"a", Value(Array{Value(plat::Date{86400})})}}))),
            "{\"a\":[\"86400\"]}");
  // The Data a converter returns appears as the text {} without quotes, unlike plain Data in the
  // output table, which is written as a quoted string.
  EXPECT_EQ(text(s.serializeObject(Value(Array{"raw", 1}))), "[{},1]");
  EXPECT_EQ(text(s.serializeObject(Value(Array{"bad"}))), "[\"bad\"]");
  // The replacement that holds its value again ends at the depth limit,
  // where the value itself is written.
  std::string looped = text(s.serializeObject(Value(Array{"loop"})));
  // The text is n "[" bytes, the 6 bytes of "loop" with its quotes, then n "]" bytes, so a length
  // of 20 gives n = 7.
  const size_t n = (looped.size() - 6) / 2;
  EXPECT_EQ(looped, std::string(n, '[') + "\"loop\"" + std::string(n, ']'));
  EXPECT_GT(n, 100u);
  EXPECT_LT(looped.size(), 2u * SJSONSerializer::kMaxDepth + 8);
}

// Accepts at most `per` bytes a call and `limit` bytes in all; once full it answers 0.
class ShortWrites : public SJSONOutputStream {
public:
  explicit ShortWrites(size_t per, size_t limit = SIZE_MAX) : per_(per), limit_(limit) {}
  long write(const uint8_t* b, size_t n) override {
    if (got.size() >= limit_) return 0;
    // The request is cut to the smallest of its own size, the per-call cap and the room left under
    // the limit.
    n = std::min({n, per_, limit_ - got.size()});
    got.append(reinterpret_cast<const char*>(b), n);
    return static_cast<long>(n);
  }
  std::string got;

private:
  size_t per_, limit_;
};

// 29 is the length of the expected text: with options 0 the "/" stays unescaped, and "list" sorts
// before "name". Three bytes a call means the writer has to keep calling until every byte is
// taken.
TEST(SJSONSerialization, StreamWritesAreContinuedToTheEnd) {
  Value doc(Dictionary{{"name", "a/b"}, {"list", Value(Array{1, 2, 3})}});
  ShortWrites three(3);
  EXPECT_EQ(SJSONSerialization::writeJSONObject(doc, three, 0), 29);
  EXPECT_EQ(three.got, "{\"list\":[1,2,3],\"name\":\"a/b\"}");
  // After 10 bytes the stream answers 0, and the writer reports -1 for the whole write.
  ShortWrites full(3, 10);  // stops taking bytes: a failure, not a count
  EXPECT_EQ(SJSONSerialization::writeJSONObject(doc, full, 0), -1);
  plat::Error e;
  EXPECT_EQ(SJSONSerialization::writeJSONObject(Value(plat::Date{}), three, 0, &e), -1);
  EXPECT_EQ(e.localizedDescription(), "Cannot serialize data of type 'NSDate'");
  // Reading a value from this write-only stream yields nothing.
  EXPECT_FALSE(SJSONSerialization::JSONObjectWithStream(&three, 0));
}

TEST(SJSONSerialization, ClassMethodsAndDictionaryConstructors) {
  auto data = SJSONSerialization::dataWithJSONObject(Value(Array{1, "x"}), 0);
  ASSERT_TRUE(data);
  EXPECT_EQ(text(data), "[1,\"x\"]");
  EXPECT_EQ(SJSONSerialization::JSONObjectWithData(*data, 0), Value(Array{1, "x"}));
  EXPECT_TRUE(SJSONSerialization::isValidJSONObject(Value()));
  // dictionaryWithJSONString answers whatever the text holds, an array included, and fails with an
  // error domain set on truncated input.
  EXPECT_EQ(NSDictionary_JSONExtensions::dictionaryWithJSONString("[1]"), Value(Array{1}));
  EXPECT_EQ(NSDictionary_JSONExtensions::dictionaryWithJSONString("{\"a\":true}"), Value(Dictionary{{"a", true}}));
  plat::Error e;
  EXPECT_FALSE(NSDictionary_JSONExtensions::dictionaryWithJSONString("{\"a\":", &e));
  EXPECT_FALSE(e.domain().empty());
}

// Writer to reader: every random document reads back equal.
TEST(SJSONSerializer, RoundTripsRandomDocuments) {
  // Seeded with a fixed 19; each of the 400 documents must write, read back and compare equal.
  testsupport::RandomJSON gen(19);
  auto serializer = SJSONSerializer::serializer();
  for (int i = 0; i < 400; ++i) {
    Value doc = gen.document();
    auto bytes = serializer->serializeObject(doc);
    ASSERT_TRUE(bytes) << doc.description();
    auto back = SJSONDeserializer::deserializer()->deserialize(&*bytes);
    ASSERT_TRUE(back) << text(bytes);
    ASSERT_EQ(*back, doc) << text(bytes);
  }
}

// Answers nullopt both when the writer refuses the document and when the reader fails on the
// written bytes.
std::optional<Value> scannerRoundTrip(const Value& doc) {
  auto bytes = SJSONSerializer::serializer()->serializeObject(doc);
  if (!bytes) return std::nullopt;
  return SJSONDeserializer::deserializer()->deserialize(&*bytes);
}

// Each edge number alone in an array: written, read back bit for bit.
TEST(SJSONSerializer, EdgeNumbersReadBackExactly) { testsupport::expectEdgeNumbersReadBack(scannerRoundTrip); }

}  // namespace
