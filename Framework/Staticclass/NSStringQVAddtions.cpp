/*
 * Turns a plat::Value tree into JSON text by recursion. jsonStringWithObject picks a writer by the
 * value's kind, and the array and dictionary writers call it back for each element or member,
 * dropping any that yields nothing. Numbers take the value's own description, and texts are quoted
 * and escaped byte by byte. jsonTest builds a fixed sample, logs it and returns it.
 */
#include "Framework/Staticclass/NSStringQVAddtions.h"

#include <cstdio>

#include "platform/foundation/log.h"

std::optional<std::string> NSStringQVAddtions::jsonStringWithObject(const plat::Value& object) {
  using K = plat::Value::Kind;
  switch (object.kind()) {
    case K::Bool:
    case K::Number:
    case K::Decimal:
      return jsonStringWithNSNumber(object);
    case K::String:
      return jsonStringWithString(object.string());
    case K::Dictionary:
      return jsonStringWithDictionary(object.dictionary());
    case K::Array:
      return jsonStringWithArray(object.array());
    default:
      return std::nullopt;
  }
}

std::string NSStringQVAddtions::jsonStringWithNSNumber(const plat::Value& number) {
  if (number.isBool()) return number.boolValue() ? "1" : "0";
  // The text is whatever description gives (18 gives "18"); only the three exact spellings tested
  // below are replaced.
  const std::string text = number.description();
  // JSON has no words for the numbers that are none.
  if (text == "nan" || text == "inf" || text == "-inf") return "0";
  return text;
}

std::string NSStringQVAddtions::jsonStringWithString(const std::string& string) {
  std::string out;
  out.reserve(string.size() + 2);
  out += '"';
  for (char ch : string) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string NSStringQVAddtions::jsonStringWithArray(const plat::Array& array) {
  std::string out = "[";
  bool first = true;
  for (const auto& element : array) {
    auto text = jsonStringWithObject(element);
    // A skipped element adds no comma, because first stays true until something is written: [1,
    // null, "x"] gives [1,"x"].
    if (!text) continue;
    if (!first) out += ',';
    out += *text;
    first = false;
  }
  return out + "]";
}

std::string NSStringQVAddtions::jsonStringWithDictionary(const plat::Dictionary& dictionary) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : dictionary) {
    auto text = jsonStringWithObject(value);
    if (!text) continue;
    if (!first) out += ',';
    // Keys go through the same escaper as values, so a key holding a quote still reads back
    // intact.
    out += jsonStringWithString(key) + ":" + *text;
    first = false;
  }
  return out + "}";
}

std::string NSStringQVAddtions::jsonTest() {
  using plat::Array;
  using plat::Dictionary;
  using plat::Value;
  auto record = [](const char* name, Value age) { return Value(Dictionary{{"name", Value(name)}, {"age", std::move(age)}}); };
  const Dictionary sample{
      {"string", Value("string")},
      {"array", Value(Array{record("张三", Value(int64_t(18))), record("李四", Value("21"))})},
      {"dictionary", Value(Dictionary{{"person", record("王五", Value("29"))}})},
  };
  const std::string text = jsonStringWithDictionary(sample);
  plat::log("dictionary jsonString:%@", text);
  return text;
}
