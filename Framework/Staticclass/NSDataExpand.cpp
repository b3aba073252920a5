/*
 * Gives byte spans their MD5 and SHA-1 digests, CRC-32 checksums and Base64 forms. The one-shot
 * digests call EVP_Digest and throw if libcrypto fails. DigestStream instead keeps an EVP context
 * across update calls and reports failure as an empty optional. After each digest it resets
 * itself, so the same stream can hash again. CRC-32 uses zlib for the standard polynomial and a
 * table built here for any other. Base64 decoding uses a 256-entry table built at compile time
 * from the encoding alphabet.
 */
#include "Framework/Staticclass/NSDataExpand.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>

#include "platform/foundation/error.h"
#include "platform/foundation/text_codec.h"

namespace NSDataExpand {
namespace {

// EVP_Digest gets a non-null pointer even for an empty span; the length passed stays zero, so this
// byte is not hashed.
const unsigned char kNoBytes[1] = {0};

template <size_t N>
std::array<unsigned char, N> digest(const EVP_MD* md, Bytes data) {
  std::array<unsigned char, N> out{};
  unsigned int len = 0;
  const unsigned char* p = data.empty() ? kNoBytes : data.data();
  if (EVP_Digest(p, data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    // Only a libcrypto without the algorithm (a FIPS-only build) gets here;
    // the digests have no failure value to give.
    throw plat::Exception(plat::kInternalInconsistencyException, "libcrypto digest failed");
  }
  return out;
}

template <size_t N>
std::string hex(const std::array<unsigned char, N>& bytes) {
  return plat::hexLower(bytes.data(), N);
}

constexpr std::uint32_t kStandardPolynomial = 0xEDB88320u;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: alphabet values 0-63, kSkip for what may stand anywhere
// ("=" and whitespace), kRefuse for every other byte.
constexpr std::uint8_t kSkip = 99;
constexpr std::uint8_t kRefuse = 100;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kRefuse;
  for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  for (char c : {'=', ' ', '\t', '\r', '\n', '\f', '\v'}) t[static_cast<std::uint8_t>(c)] = kSkip;
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

// Returns the 16 raw digest bytes; md5Data2String gives the same digest as hex text.
plat::Data md5HexDigest(Bytes data) {
  auto d = digest<16>(EVP_md5(), data);
  return plat::Data(d.begin(), d.end());
}

std::string sha1HexDigest(Bytes data) { return hex(digest<20>(EVP_sha1(), data)); }

struct DigestStream::Context {
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {
// Fetched once for the process: an implicit fetch at every start costs more
// than the digest of a small block.
const EVP_MD* fetched(DigestStream::Algorithm a) {
  // Function-local statics are initialised once, even across threads; a failed fetch stays null
  // for the process, and reset then leaves ok false.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return a == DigestStream::kMD5 ? md5 : sha1;
}
}  // namespace

DigestStream::DigestStream(Algorithm algorithm) : ctx_(std::make_unique<Context>()) {
  ctx_->md = fetched(algorithm);
  reset();
}

DigestStream::~DigestStream() = default;

void DigestStream::reset() {
  // ok is false if the context could not be allocated, the algorithm could not be fetched, or init
  // failed; updates and digests then do nothing and digest returns nullopt.
  ctx_->ok = ctx_->ctx && ctx_->md && EVP_DigestInit_ex(ctx_->ctx, ctx_->md, nullptr) == 1;
}

bool DigestStream::update(Bytes data) {
  // Once ok turns false it stays false until reset, so one failed update spoils the whole digest
  // rather than giving the hash of part of the data.
  if (ctx_->ok && !data.empty()) ctx_->ok = EVP_DigestUpdate(ctx_->ctx, data.data(), data.size()) == 1;
  return ctx_->ok;
}

std::optional<plat::Data> DigestStream::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = ctx_->ok && EVP_DigestFinal_ex(ctx_->ctx, out, &len) == 1;
  // Resets whether or not finalising worked, so the next update starts a fresh digest.
  reset();
  if (!ok) return std::nullopt;
  return plat::Data(out, out + len);
}

std::optional<std::string> DigestStream::hexDigest() {
  const auto raw = digest();
  if (!raw) return std::nullopt;
  return plat::hexLower(raw->data(), raw->size());
}

std::string md5Data2String(Bytes data) { return hex(digest<16>(EVP_md5(), data)); }

std::array<std::uint32_t, 256> generateCRC32Table(std::uint32_t polynomial) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
    table[n] = c;
  }
  return table;
}

std::uint32_t crc32WithSeed(Bytes data, std::uint32_t seed, std::uint32_t polynomial) {
  // Gives the same result the loops below would give for no bytes; e.g. crc32 of empty data is
  // 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
  if (data.empty()) return seed ^ 0xFFFFFFFFu;
  if (polynomial == kStandardPolynomial) {
    // zlib's CRC is this one with its register pre-inverted; its length is
    // 32-bit, so long data goes in pieces rather than wrapping at 4 GiB.
    uLong c = seed ^ 0xFFFFFFFFu;
    // 1 GiB pieces always fit zlib's 32-bit uInt length.
    constexpr size_t kPiece = size_t{1} << 30;
    for (size_t off = 0; off < data.size(); off += kPiece) {
      size_t n = std::min(kPiece, data.size() - off);
      c = ::crc32(c, data.data() + off, static_cast<uInt>(n));
    }
    return static_cast<std::uint32_t>(c);
  }
  const auto table = generateCRC32Table(polynomial);
  // Unlike the zlib path, the register starts at the seed itself and is inverted only at the end.
  std::uint32_t c = seed;
  for (std::uint8_t b : data) c = (c >> 8) ^ table[(c ^ b) & 0xFF];
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t crc32(Bytes data) { return crc32WithSeed(data, 0xFFFFFFFFu, kStandardPolynomial); }

std::optional<std::string> base64Encoded(Bytes data) {
  // Empty input gives nullopt, not an empty string.
  if (data.empty()) return std::nullopt;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const std::uint8_t* p = data.data();
  size_t n = data.size();
  size_t i = 0;
  // Three bytes become four sextets, e.g. "Man" (77, 97, 110) gives 19, 22, 5, 46, which is
  // "TWFu".
  for (; i + 3 <= n; i += 3) {
    std::uint8_t a = p[i], b = p[i + 1], c = p[i + 2];
    out += kAlphabet[a >> 2];
    out += kAlphabet[((a & 3) << 4) | (b >> 4)];
    out += kAlphabet[((b & 15) << 2) | (c >> 6)];
    out += kAlphabet[c & 63];
  }
  // One or two leftover bytes are zero-filled to whole sextets, and "=" pads the output to four
  // characters.
  if (n - i == 2) {
    std::uint8_t a = p[i], b = p[i + 1];
    out += kAlphabet[a >> 2];
    out += kAlphabet[((a & 3) << 4) | (b >> 4)];
    out += kAlphabet[(b & 15) << 2];
    out += '=';
  } else if (n - i == 1) {
    std::uint8_t a = p[i];
    out += kAlphabet[a >> 2];
    out += kAlphabet[(a & 3) << 4];
    out += "==";
  }
  return out;
}

std::optional<plat::Data> base64Decoded(std::string_view text) {
  plat::Data out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint8_t g[4] = {0, 0, 0, 0};
  int p = 0;
  for (char ch : text) {
    std::uint8_t v = kDecode[static_cast<std::uint8_t>(ch)];
    // "=" is skipped wherever it stands, so padding is never checked for position and decoding
    // goes on past it.
    if (v == kSkip) continue;
    // A byte outside the alphabet means this is not Base64; decoding around
    // it would hand back bytes the sender never meant.
    if (v == kRefuse) return std::nullopt;
    g[p] = v;
    if (p == 3) {
      out.push_back(static_cast<std::uint8_t>((g[0] << 2) | (g[1] >> 4)));
      out.push_back(static_cast<std::uint8_t>((g[1] << 4) | (g[2] >> 2)));
      out.push_back(static_cast<std::uint8_t>((g[2] << 6) | g[3]));
    }
    p = (p + 1) % 4;
  }
  // A trailing partial group gives one byte from two sextets or two bytes from three; a lone
  // sextet is dropped. E.g. "TQ==" leaves 19 and 16, so (19 << 2) | (16 >> 4) = 77, which is "M".
  if (p >= 2) out.push_back(static_cast<std::uint8_t>((g[0] << 2) | (g[1] >> 4)));
  if (p == 3) out.push_back(static_cast<std::uint8_t>((g[1] << 4) | (g[2] >> 2)));
  // Empty input, or input that is all padding or whitespace, gives nullopt.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace NSDataExpand
