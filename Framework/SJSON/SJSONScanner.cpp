/*
 * Turns JSON bytes into plat::Value trees. setData first picks an encoding from the zero pattern
 * of the first four bytes. It keeps valid UTF-8 as it is or converts the bytes to UTF-8, and notes
 * in `validated_` whether the bytes are known to be valid UTF-8. The public entry points lease a
 * ValueBuilder through withBuilder. The recursive scanValue, scanDictionary and scanArray push
 * members and elements onto the builder's stacks and fold them into containers above a saved mark.
 * scanPlainString and scanPlainNumber are fast paths that take escape-free strings and short
 * unsigned integers straight from the bytes. Failures carry a code, the fixed text from textFor
 * and position info from the current offset.
 */
#include "Framework/SJSON/SJSONScanner.h"

#include "platform/foundation/text_codec.h"

#include <iconv.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>

using plat::Data;
using plat::Dictionary;
using plat::Error;
using plat::Number;
using plat::Value;

namespace {

// Maps each error code to its fixed description. A code not listed gets the empty string, which
// still passes error()'s non-null check.
const char* textFor(long code) {
  switch (code) {
    case -12: return "Could not scan data. Data wasn't encoded properly?";
    case -15: return "Could not scan object. Character not a valid JSON character.";
    case -101: return "Could not scan dictionary. Dictionary that does not start with '{' character.";
    case -102: return "Could not scan dictionary. Failed to scan a key.";
    case -103: return "Could not scan dictionary. Key was not terminated with a ':' character.";
    case -104: return "Could not scan dictionary. Failed to scan a value.";
    case -105: return "Could not scan dictionary close delimiter.";
    case -106: return "Could not scan dictionary. Dictionary not terminated by a '}' character.";
    case -201: return "Could not scan array. Array not started by a '[' character.";
    case -202: return "Could not scan array. Could not scan a value.";
    case -203: return "Could not scan array. Value is NULL.";
    case -204: return "Could not scan array. Array not terminated by a ']' character.";
    case -301: return "Could not scan string constant. String not started by a '\"' character.";
    case -302: return "Could not scan string constant. Unicode character could not be decoded.";
    case -303: return "Could not scan string constant. Unknown escape code.";
    case -304: return "Could not scan string constant. No terminating double quote character.";
    case -401: return "Could not scan number constant.";
  }
  return "";
}

// Bytes that end a run of string characters: the double quote and backslash.
struct StopTable {
  // Byte-indexed flags used by the byte-at-a-time loops to find the end of an unescaped run.
  bool stop[256] = {};
  constexpr StopTable() {
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStop;

// Reads exactly four bytes, so the caller must have at least four. JSON text starts with ASCII, so
// the zero bytes show the unit width. For example '[',0,0,0 is UTF-32 LE and 0,'[',0,'1' is UTF-16
// BE. Any pattern not matched, including text with no zeros, is taken as UTF-8 and validated
// later.
unsigned long sniffEncoding(const uint8_t* b) {
  if (b[0] != 0 && b[1] == 0) {
    if (b[2] != 0 && b[3] == 0) return kStringEncodingUTF16LittleEndian;
    if (b[2] == 0 && b[3] == 0) return kStringEncodingUTF32LittleEndian;
    return kStringEncodingUTF8;
  }
  if (b[0] == 0 && b[2] == 0 && b[3] != 0)
    return b[1] == 0 ? kStringEncodingUTF32BigEndian : kStringEncodingUTF16BigEndian;
  return kStringEncodingUTF8;
}

std::optional<Data> fromUTF16(const uint8_t* b, size_t n, bool bigEndian) {
  if (n % 2) return std::nullopt;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i += 2) {
    // An odd byte count was refused above, so both bytes of each unit exist.
    uint32_t u = bigEndian ? (b[i] << 8 | b[i + 1]) : (b[i + 1] << 8 | b[i]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs one more whole unit for its low half, and the data ends first.
      if (i + 3 >= n) return std::nullopt;
      uint32_t l = bigEndian ? (b[i + 2] << 8 | b[i + 3]) : (b[i + 3] << 8 | b[i + 2]);
      if (l < 0xDC00 || l > 0xDFFF) return std::nullopt;
      // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;  // a lone surrogate has no UTF-8 form
    }
    plat::appendUTF8(out, u);
  }
  return Data(out.begin(), out.end());
}

std::optional<Data> fromUTF32(const uint8_t* b, size_t n, bool bigEndian) {
  if (n % 4) return std::nullopt;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t u = bigEndian ? (uint32_t(b[i]) << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3])
                           : (uint32_t(b[i + 3]) << 24 | b[i + 2] << 16 | b[i + 1] << 8 | b[i]);
    // Values above the Unicode range and surrogate code points have no UTF-8 form.
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return std::nullopt;
    plat::appendUTF8(out, u);
  }
  return Data(out.begin(), out.end());
}

std::optional<Data> throughIconv(const uint8_t* b, size_t n, const char* charset) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Sizes the buffer at four output bytes per input byte plus slack, and converts in one iconv
  // call.
  Data out(n * 4 + 16);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(b));
  size_t inLeft = n;
  char* o = reinterpret_cast<char*>(out.data());
  size_t outLeft = out.size();
  size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // A conversion error or unconsumed input means the text is not valid in that charset.
  if (r == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

std::optional<Data> SJSONEncoding::toUTF8(const uint8_t* b, size_t n, unsigned long encoding) {
  switch (encoding) {
    case kStringEncodingUTF8:
      // UTF-8 and ASCII are only checked, and the bytes are copied unchanged.
      if (!plat::isValidUTF8(b, n)) return std::nullopt;
      return Data(b, b + n);
    case kStringEncodingASCII:
      for (size_t i = 0; i < n; ++i)
        if (b[i] >= 0x80) return std::nullopt;
      return Data(b, b + n);
    // Each Latin-1 byte is the code point of the same value, at most two UTF-8 bytes, hence the
    // reserve of n * 2.
    case kStringEncodingISOLatin1: {
      std::string out;
      out.reserve(n * 2);
      for (size_t i = 0; i < n; ++i) plat::appendUTF8(out, b[i]);
      return Data(out.begin(), out.end());
    }
    // A byte-order mark picks the endianness and is stripped; without one, big-endian is assumed.
    case kStringEncodingUnicode:
      if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) return fromUTF16(b + 2, n - 2, false);
      if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return fromUTF16(b + 2, n - 2, true);
      return fromUTF16(b, n, true);
    case kStringEncodingUTF16BigEndian: return fromUTF16(b, n, true);
    case kStringEncodingUTF16LittleEndian: return fromUTF16(b, n, false);
    case kStringEncodingUTF32:
      if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) return fromUTF32(b + 4, n - 4, false);
      if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) return fromUTF32(b + 4, n - 4, true);
      return fromUTF32(b, n, true);
    case kStringEncodingUTF32BigEndian: return fromUTF32(b, n, true);
    case kStringEncodingUTF32LittleEndian: return fromUTF32(b, n, false);
    case kStringEncodingWindowsCP1252: return throughIconv(b, n, "CP1252");
    case kStringEncodingGB18030: return throughIconv(b, n, "GB18030");
  }
  // An encoding not handled above cannot be converted.
  return std::nullopt;
}

// By default `null` reads as a null Value; setting no null object makes nulls read as nil instead.
SJSONScanner::SJSONScanner() : nullObject_(Value()) {}

Error SJSONScanner::error(long code, const char* inDescription) const {
  PLAT_PARAMETER_ASSERT(inDescription != NULL);
  // Position info for the current offset comes first, and the description is added to it.
  Dictionary info = userInfoForScanLocation();
  info.set(plat::kLocalizedDescriptionKey, Value(inDescription));
  return Error(kJSONScannerErrorDomain, code, std::move(info));
}

bool SJSONScanner::fail(Error* outError, long code) const {
  // Always returns false, so callers can return its result directly; the error is only built when
  // someone asked for it.
  if (outError) *outError = error(code, textFor(code));
  return false;
}

bool SJSONScanner::setData(std::shared_ptr<const Data> data, Error* outError) {
  // Null data fails before anything is replaced, so the scanner keeps what it had.
  if (!data) return fail(outError, kJSONScannerErrorCode_CouldNotDecodeData);
  const uint8_t* bytes = data->data();
  size_t n = data->size();
  return setBytes(bytes, n, std::move(data), outError);
}

bool SJSONScanner::setBytes(const uint8_t* bytes, size_t n, std::shared_ptr<const Data> keep, Error* outError) {
  if (n < 4) {  // too short to sniff: used as it is
    SDataScanner::setBytes(bytes, n, std::move(keep));
    // Data this short is never checked here, so scanString validates each of its runs.
    validated_ = false;
    return true;
  }
  unsigned long encoding = sniffEncoding(bytes);
  // Text sniffed as UTF-8 is used in place when valid; the shared_ptr keeps those bytes alive.
  if (encoding == kStringEncodingUTF8 && plat::isValidUTF8(bytes, n)) {
    SDataScanner::setBytes(bytes, n, std::move(keep));
    validated_ = true;
    return true;
  }
  std::optional<Data> converted;
  // Text sniffed as UTF-8 but invalid skips the sniffed conversion. The allowed encoding is a
  // second try for any bytes the first could not convert.
  if (encoding != kStringEncodingUTF8) converted = SJSONEncoding::toUTF8(bytes, n, encoding);
  if (!converted && allowedEncoding_ != 0) converted = SJSONEncoding::toUTF8(bytes, n, allowedEncoding_);
  // Failing here leaves the previous data in place, since nothing has been replaced yet.
  if (!converted) return fail(outError, kJSONScannerErrorCode_CouldNotDecodeData);
  auto owned = std::make_shared<const Data>(std::move(*converted));
  // Converted bytes are owned through the shared_ptr handed to the base scanner, so pointers into
  // them stay valid while the data is set.
  SDataScanner::setBytes(owned->data(), owned->size(), owned);
  validated_ = true;
  return true;
}

// ---- public scanners ----

template <class F>
bool SJSONScanner::withBuilder(F scan) {
  // A nested call reuses the builder already in use, so one builder serves a whole parse.
  if (builder_) return scan();
  // The outermost call leases a builder for the duration of the scan and clears builder_
  // afterwards, so the pointer never outlives the lease.
  plat::ValueBuilder::Lease lease;
  builder_ = &lease.builder();
  const bool ok = scan();
  builder_ = nullptr;
  return ok;
}

bool SJSONScanner::scanJSONObject(std::optional<Value>* outObject, Error* outError) {
  Value v;
  bool isNil = false;
  if (!withBuilder([&] { return scanValue(v, isNil, outError, 0); })) return false;
  // Success can still give no object: a misspelt literal, or null with no null object, sets isNil.
  if (outObject) *outObject = isNil ? std::nullopt : std::optional<Value>(std::move(v));
  return true;
}

bool SJSONScanner::scanJSONDictionary(std::optional<Value>* outDictionary, Error* outError) {
  Value v;
  // Depth starts at 1 because the container being read counts as one level.
  if (!withBuilder([&] { return scanDictionary(v, outError, 1); })) return false;
  if (outDictionary) *outDictionary = std::move(v);
  return true;
}

bool SJSONScanner::scanJSONArray(std::optional<Value>* outArray, Error* outError) {
  Value v;
  if (!withBuilder([&] { return scanArray(v, outError, 1); })) return false;
  if (outArray) *outArray = std::move(v);
  return true;
}

bool SJSONScanner::scanJSONStringConstant(std::optional<Value>* outStringConstant, Error* outError) {
  std::string s;
  if (!scanString(s, outError)) return false;
  // Strings are built directly and need no builder lease.
  if (outStringConstant) *outStringConstant = Value(std::move(s));
  return true;
}

bool SJSONScanner::scanJSONNumberConstant(std::optional<Value>* outNumberConstant, Error* outError) {
  Value v;
  if (!scanNumberConstant(v, outError)) return false;
  if (outNumberConstant) *outNumberConstant = std::move(v);
  return true;
}

bool SJSONScanner::scanNotQuoteCharactersIntoString(std::optional<std::string>* outValue) {
  // Takes the run up to the next quote or backslash; an empty run reports false and consumes
  // nothing.
  const uint8_t* p = current_;
  while (p < end_ && !kStop.stop[*p]) ++p;
  if (p == current_) return false;
  if (outValue) *outValue = decode(current_, p);
  current_ = p;
  return true;
}

// ---- the scanners proper ----

bool SJSONScanner::scanValue(Value& out, bool& isNil, Error* outError, int depth) {
  // Whitespace is skipped here, so container and string scanners record a start already past it.
  skipWhitespace();
  isNil = false;
  switch (currentCharacter()) {
    case '{':
      // A container at the depth bound fails with -15 before recursing. The enclosing container
      // then reports its own code.
      if (depth >= kMaxDepth) return fail(outError, kJSONScannerErrorCode_CouldNotScanObject);
      return scanDictionary(out, outError, depth + 1);
    case '[':
      if (depth >= kMaxDepth) return fail(outError, kJSONScannerErrorCode_CouldNotScanObject);
      return scanArray(out, outError, depth + 1);
    case '"':
    // A single quote is passed to scanString, which fails with -301 because it takes only double
    // quotes.
    case '\'': {
      std::string s;
      if (!scanString(s, outError)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return scanNumberConstant(out, outError);
    case 'f':
      // The length check keeps the comparison inside the data. A misspelt word is not consumed and
      // reads as nil, with success and no error.
      if (bytesRemaining() >= 5 && std::memcmp(current_, "false", 5) == 0) {
        current_ += 5;
        out = Value(false);
      } else {
        isNil = true;
      }
      return true;
    case 't':
      if (bytesRemaining() >= 4 && std::memcmp(current_, "true", 4) == 0) {
        current_ += 4;
        out = Value(true);
      } else {
        isNil = true;
      }
      return true;
    case 'n':
      if (bytesRemaining() >= 4 && std::memcmp(current_, "null", 4) == 0) {
        current_ += 4;
        // With a null object set, `null` itself never gives nil; only a misspelt literal does.
        if (nullObject_) {
          out = *nullObject_;
        } else {
          isNil = true;
        }
      } else {
        isNil = true;
      }
      return true;
    default:
      return fail(outError, kJSONScannerErrorCode_CouldNotScanObject);
  }
}

namespace {
// The first double quote or backslash at or after p, or e.
const uint8_t* findStop(const uint8_t* p, const uint8_t* e) {
#if defined(__SSE2__)
  // Compares 16 bytes at once against both stop characters; the mask has one bit per matching
  // byte, and the lowest set bit is the first hit.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const int hit = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))))
      return p + __builtin_ctz(static_cast<unsigned>(hit));
    p += 16;
  }
#endif
  // Eight bytes per step: XOR zeroes the bytes equal to a stop character, and the expression flags
  // zero bytes in their high bit.
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  constexpr uint64_t quotes = ones * '"', backslashes = ones * '\\';
  while (e - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t q = w ^ quotes, b = w ^ backslashes;
    // A borrow only moves toward higher bytes, so the lowest flag always marks a real match, even
    // if flags above it are spurious.
    uint64_t hit = ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs);
    // The bit index divided by 8 is the byte index within the word as loaded.
    if (hit) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
  while (p < e && !kStop.stop[*p]) ++p;
  return p;
}
}  // namespace

bool SJSONScanner::scanPlainString(const char*& bytes, size_t& length) {
  // Only data known to be valid UTF-8 may skip per-run validation, so otherwise the full string
  // scanner is used.
  if (!validated_ || current_ >= end_ || *current_ != '"') return false;
  // The first stop byte after the opening quote decides the case. A quote means the string has no
  // escapes; a backslash or the end of data returns false without moving, leaving the string to
  // scanString.
  const uint8_t* close = findStop(current_ + 1, end_);
  if (close >= end_ || *close != '"') return false;
  // The result points into the scanner's data rather than a copy.
  bytes = reinterpret_cast<const char*>(current_ + 1);
  length = static_cast<size_t>(close - current_ - 1);
  current_ = close + 1;
  return true;
}

bool SJSONScanner::scanPlainNumber(uint64_t& value) {
  const uint8_t* p = current_;
  if (p < end_ && *p == '0') {
    // A lone zero (flags, empty sizes) reads as scanNumber reads it.
    if (p + 1 < end_ && isNumberCharacter(p[1])) return false;
    value = 0;
    current_ = p + 1;
    return true;
  }
  // Signs, and any other non-digit start, are left to the full scanners.
  if (p >= end_ || *p < '1' || *p > '9') return false;
  // Digits are taken only while the value is below 10^18. That allows up to 19 digits, whose
  // maximum, 9999999999999999999, still fits in 64 bits.
  uint64_t v = 0;
  while (p < end_ && *p >= '0' && *p <= '9' && v < 1000000000000000000ULL) v = v * 10 + (*p++ - '0');
  // If the text goes on as a number (a 20th digit, a point, an exponent, or a leading zero
  // followed by more), nothing is consumed. scanNumber then reads it whole, so results match the
  // lone number scanner.
  if (p < end_ && isNumberCharacter(*p)) return false;
  value = v;
  current_ = p;
  return true;
}

bool SJSONScanner::scanKey(plat::ValueBuilder::Member& entry) {
  skipWhitespace();
  const char* bytes;
  size_t length;
  // An escape-free key is borrowed from the data. Any other key is decoded into the entry's own
  // string, with scanString's error dropped so the dictionary reports -102.
  if (scanPlainString(bytes, length)) {
    entry.borrowKey(bytes, length);
    return true;
  }
  return scanString(entry.ownKey(), nullptr);
}

bool SJSONScanner::scanDictionary(Value& out, Error* outError, int depth) {
  // The start is saved before whitespace. On failure, failAt drops every member pushed since
  // `mark` and rewinds here, so the reported location is the dictionary's start.
  const uint8_t* start = current_;
  skipWhitespace();
  if (!scanCharacter('{')) return fail(outError, kJSONScannerErrorCode_DictionaryStartCharacterMissing);
  const size_t mark = builder_->memberMark();
  auto failAt = [&](long code) {
    builder_->dropMembers(mark);
    current_ = start;
    return fail(outError, code);
  };
  for (;;) {
    // '}' is checked before and after whitespace, which covers "{}" and "{ }".
    if (currentCharacter() == '}') break;
    skipWhitespace();
    if (currentCharacter() == '}') break;
    // The stack may grow while a value is scanned: reach the entry by index.
    const size_t at = builder_->memberMark();
    // Nested scans get no error pointer, so the dictionary always reports its own code, whatever
    // went wrong inside.
    if (!scanKey(builder_->pushMember())) return failAt(kJSONScannerErrorCode_DictionaryKeyScanFailed);
    skipWhitespace();
    if (!scanCharacter(':')) return failAt(kJSONScannerErrorCode_DictionaryKeyNotTerminated);
    bool isNil = false;
    skipWhitespace();
    const uint16_t c = currentCharacter();
    const char* text;
    size_t textLength;
    // Only a string start or a digit can take a fast path; each fast path consumes nothing when it
    // declines.
    if (c == '"' && scanPlainString(text, textLength)) {
      // The bytes outlive the scan: the entry's string is made in place.
      builder_->member(at).borrowText(text, textLength);
    } else if (uint64_t number; c >= '0' && c <= '9' && scanPlainNumber(number)) {
      builder_->member(at).setNumber(Number::fromUnsignedLongLong(number));
    } else if (c != '{' && c != '[') {
      // A plain value leaves the stack alone: scan it into its entry.
      if (!scanValue(builder_->member(at).value, isNil, nullptr, depth))
        return failAt(kJSONScannerErrorCode_DictionaryValueScanFailed);
    } else {
      // A container grows the stack while it is scanned.
      Value value;
      if (!scanValue(value, isNil, nullptr, depth)) return failAt(kJSONScannerErrorCode_DictionaryValueScanFailed);
      builder_->member(at).value = std::move(value);
    }
    // Setting nil stores nothing, and with a null object removes what the
    // key held so far.
    if (isNil) builder_->discardMember(mark, nullObject_.has_value());
    skipWhitespace();
    // A comma followed by '}' ends the dictionary, which is how trailing commas pass.
    if (scanCharacter(',')) {
      skipWhitespace();
      if (currentCharacter() == '}') break;
      continue;
    }
    // Anything but ',' or '}' after a value, including the end of data, is -105.
    if (currentCharacter() != '}') return failAt(kJSONScannerErrorCode_DictionaryKeyValuePairNoDelimiter);
    break;
  }
  if (!scanCharacter('}')) return failAt(kJSONScannerErrorCode_DictionaryNotTerminated);
  // Folds the members above `mark` into one dictionary, where a later duplicate key replaces an
  // earlier one.
  out = builder_->makeDictionary(mark);
  return true;
}

bool SJSONScanner::scanArray(Value& out, Error* outError, int depth) {
  // As in scanDictionary, failAt drops this array's elements and rewinds to the start saved before
  // whitespace.
  const uint8_t* start = current_;
  skipWhitespace();
  if (!scanCharacter('[')) return fail(outError, kJSONScannerErrorCode_ArrayStartCharacterMissing);
  skipWhitespace();
  const size_t mark = builder_->elementMark();
  auto failAt = [&](long code) {
    builder_->dropElements(mark);
    current_ = start;
    return fail(outError, code);
  };
  for (;;) {
    if (currentCharacter() == ']') break;
    Value value;
    bool isNil = false;
    const char* text;
    size_t textLength;
    uint64_t number;
    if (currentCharacter() == '"' && scanPlainString(text, textLength)) {
      builder_->pushText(text, textLength);
    } else if (scanPlainNumber(number)) {
      builder_->pushNumber(Number::fromUnsignedLongLong(number));
    } else if (!scanValue(value, isNil, nullptr, depth)) {
      return failAt(kJSONScannerErrorCode_ArrayValueScanFailed);
    } else if (!isNil) {
      builder_->pushElement(std::move(value));
    } else if (nullObject_) {
      builder_->dropElements(mark);
      return fail(outError, kJSONScannerErrorCode_ArrayValueIsNull);
    }
    skipWhitespace();
    // After a comma the loop's first check accepts ']', so "[1,2,]" passes.
    if (scanCharacter(',')) {
      skipWhitespace();
      continue;
    }
    skipWhitespace();
    // With no null object, a skipped misspelt literal leaves its word unread and fails here with
    // -204.
    if (currentCharacter() != ']') return failAt(kJSONScannerErrorCode_ArrayNotTerminated);
    break;
  }
  skipWhitespace();
  if (!scanCharacter(']')) return failAt(kJSONScannerErrorCode_ArrayNotTerminated);
  // Folds the elements above `mark` into the array.
  out = builder_->makeArray(mark);
  return true;
}

bool SJSONScanner::scanString(std::string& out, Error* outError) {
  const uint8_t* start = current_;
  skipWhitespace();
  if (!scanCharacter('"')) {
    current_ = start;
    return fail(outError, kJSONScannerErrorCode_StringNotStartedWithDoubleQuote);
  }
  out.clear();
  auto failAt = [&](long code) {
    current_ = start;
    return fail(outError, code);
  };
  // A high surrogate written as an escape waits here for its low half.
  size_t pendingHigh = std::string::npos;
  uint32_t highUnit = 0;
  // An escaped byte of 0x80 or above leaves the rest of its character to
  // the next run, which then does not decode.
  bool validateNext = false;
  for (;;) {
    // Takes the longest run without a quote or backslash and copies it in one append.
    const uint8_t* p = findStop(current_, end_);
    if (p != current_) {
      size_t n = static_cast<size_t>(p - current_);
      // Runs are checked only when setData left the bytes unvalidated, or right after an escaped
      // non-ASCII byte.
      if ((!validated_ || validateNext) && !plat::isValidUTF8(current_, n))
        return failAt(kJSONScannerErrorCode_StringUnicodeNotDecoded);
      out.append(reinterpret_cast<const char*>(current_), n);
      current_ = p;
      // Text between two escaped surrogate halves means they no longer pair.
      pendingHigh = std::string::npos;
      validateNext = false;
      continue;
    }
    // Reaching the end of data before a closing quote is -304.
    if (p >= end_) return fail(outError, kJSONScannerErrorCode_StringNotTerminated);
    ++current_;
    if (*p == '"') break;
    // A backslash; the data ending after it leaves the string unterminated.
    if (current_ >= end_) return fail(outError, kJSONScannerErrorCode_StringNotTerminated);
    uint16_t c = scanCharacter();
    uint32_t unit;
    switch (c) {
      case '"': case '\\': case '/': unit = c; break;
      case 'b': unit = 0x08; break;
      case 'f': unit = 0x0C; break;
      case 'n': unit = 0x0A; break;
      case 'r': unit = 0x0D; break;
      case 't': unit = 0x09; break;
      case 'u': {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
          // Exactly four hex digits must follow; a short or non-hex sequence is -302.
          int h = plat::hexDigitValue(scanCharacter());
          if (h < 0) return failAt(kJSONScannerErrorCode_StringUnicodeNotDecoded);
          unit = unit << 4 | static_cast<uint32_t>(h);
        }
        // pendingHigh is the offset of the three-byte U+FFFD written for a preceding high half. A
        // low half cuts that off and writes the combined code point in its place.
        if (pendingHigh != std::string::npos && unit >= 0xDC00 && unit <= 0xDFFF) {
          out.resize(pendingHigh);
          plat::appendUTF8(out, 0x10000 + ((highUnit - 0xD800) << 10) + (unit - 0xDC00));
          pendingHigh = std::string::npos;
          continue;
        }
        // A surrogate has no UTF-8 form: a lone one becomes U+FFFD, as the
        // other reader makes it (three bytes too, so a high half that finds
        // its low half is still replaced in place).
        plat::appendUTF8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // U+FFFD is three bytes in UTF-8, so the replacement starts three bytes before the end.
          // A second high half replaces this one as the pending half.
          pendingHigh = out.size() - 3;
          highUnit = unit;
        } else {
          pendingHigh = std::string::npos;
        }
        continue;
      }
      default:
        // Unknown escapes fail only in strict mode; otherwise the escaped character itself is
        // kept.
        if (strictEscapeCodes_) return failAt(kJSONScannerErrorCode_StringUnknownEscapeCode);
        unit = c;
        // The escaped byte is encoded as a code point of its own value. The rest of its original
        // character then starts the next run as invalid bytes, which the forced check refuses with
        // -302.
        if (c >= 0x80) validateNext = true;
        break;
    }
    plat::appendUTF8(out, unit);
    pendingHigh = std::string::npos;
  }
  return true;
}

bool SJSONScanner::scanNumberConstant(Value& out, Error* outError) {
  skipWhitespace();
  // scanNumber does the reading; any failure is reported as the single number code, -401.
  if (!scanNumber(&out)) return fail(outError, kJSONScannerErrorCode_NumberNotScannable);
  return true;
}
