// The UI packages: zip files of pages that the windows load from
// "<config>/UI/<name>/chs/". The program brings its own under
// "<resources>/UI/<name>.zip"; a newer one may wait downloaded in
// "<config>/UI/Temp/<name>.zip". A downloaded package is code that our
// windows run with the bridge's full rights, so it is unpacked only with a
// signature by the key we trust; without a key none is.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <vector>

#include "Framework/Staticclass/NSDataExpand.h"
#include "Framework/ZipWrapper/ZipWrapper.h"
#include "app/core/AppServices.h"
#include "app/core/QVLog.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text_codec.h"
#include "platform/foundation/user_defaults.h"

namespace {

std::mutex gMutex;  // the resource path and the key
// Empty means no override is set, so resourcePath works the path out from the program's location
// on every call instead of caching it.
std::string gResourcePath;
// Stays empty until loadUpdateKey or setUIPackageKey fills it; verifyUpdateSignature rejects any
// key that is not exactly 32 bytes, so while it is empty no downloaded package passes.
plat::Data gKey;

// A stored "versionquorva" below this makes loadUIPackages unpack both shipped packages again and
// pass over any download.
constexpr int64_t kLayoutVersion = 2;

// Without a user data object the folder is "<home>/.quorvacfg".
std::string configPath() {
  auto ud = Util::getAppDelegate().userdata();
  return ud ? ud->configPath() : plat::homeDirectory() + "/.quorvacfg";
}

}  // namespace

// The lock only covers reading the override; an empty program path gives an empty result.
std::string Util::resourcePath() {
  {
    std::lock_guard<std::mutex> l(gMutex);
    if (!gResourcePath.empty()) return gResourcePath;
  }
  const std::string program = applicationPath();
  return program.empty() ? std::string() : resourcePathFor(program);
}

// Example: "/usr/bin/quorva" with no "/usr/bin/Resources" but an existing "/usr/share/quorva"
// returns the latter; "/x/build/quorva" returns "/x/build/Resources" without checking that it
// exists.
std::string Util::resourcePathFor(const std::string& program) {
  // The build tree keeps them beside the program; an installed program in
  // "<prefix>/bin" finds them in "<prefix>/share/quorva".
  const std::string dir = plat::pathDirname(program);
  const std::string beside = plat::pathJoin(dir, "Resources");
  if (plat::pathBasename(dir) == "bin" && !isdir(beside)) {
    const std::string installed = plat::pathJoin(plat::pathDirname(dir), "share/quorva");
    if (isdir(installed)) return installed;
  }
  return beside;
}

// An empty path clears the override.
void Util::setResourcePath(std::string path) {
  std::lock_guard<std::mutex> l(gMutex);
  gResourcePath = std::move(path);
}

// An empty key makes every later signature check fail.
void Util::setUIPackageKey(plat::Data key) {
  std::lock_guard<std::mutex> l(gMutex);
  gKey = std::move(key);
}

plat::Data Util::uiPackageKey() {
  std::lock_guard<std::mutex> l(gMutex);
  return gKey;
}

// The key is copied under the lock so OpenSSL never runs while gMutex is held; wrong key or
// signature sizes return false before any OpenSSL call.
bool Util::verifyUpdateSignature(std::string_view message, std::string_view signature) {
  plat::Data key;
  {
    std::lock_guard<std::mutex> l(gMutex);
    key = gKey;
  }
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestVerify; the
  // && chain skips verifying when the context could not be made.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Returns an empty string when the file can't be opened, a read fails or hashing fails, so callers
// treat an empty result as failure.
std::string Util::sha256HexOfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buffer(1 << 16);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried rather than ending the hash early.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero bytes read means end of file and leaves ok untouched; a read error has already cleared
    // it.
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  // The digest is finalized only if every read and update succeeded, and it must come out as 32
  // bytes.
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1 && len == sizeof md;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return plat::hexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// A CR or LF in any field gives an empty statement, because the statement is one "key=value" line
// per field: a name such as "a\nversion=9" would otherwise add a version line of its own.
std::string Util::updateStatement(const std::string& kind, const std::string& name, const std::string& version,
                                  const std::string& sha256Hex) {
  for (const std::string* field : {&kind, &name, &version, &sha256Hex}) {
    if (field->find_first_of("\r\n") != std::string::npos) return {};
  }
  return "quorva-update/1\nkind=" + kind + "\nname=" + name + "\nversion=" + version + "\nsha256=" + sha256Hex + "\n";
}

bool Util::versionIsNewer(const std::string& offered, const std::string& current) {
  // Every run of digits becomes one number and every other character only separates runs, so
  // "1.10.0" gives [1,10,0] and "beta" gives [].
  auto numbers = [](const std::string& text) {
    std::vector<unsigned long long> out;
    size_t i = 0;
    while (i < text.size()) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      unsigned long long v = 0;
      for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Once a number reaches 10^11 further digits are dropped, which keeps the multiplication
        // from overflowing.
        v = v < 100000000000ULL ? v * 10 + static_cast<unsigned>(text[i] - '0') : v;
      }
      out.push_back(v);
    }
    return out;
  };
  auto a = numbers(offered), b = numbers(current);
  // An offered version with no digits, such as "" or "beta", is never newer.
  if (a.empty()) return false;
  const size_t n = std::max(a.size(), b.size());
  // Padding with zeros makes "1.0" equal "1.0.0"; the vectors then compare element by element, so
  // [1,0,0,1] > [1,0,0,0], while [9,9,9] < [10,0,0].
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

// The signature covers a statement naming the kind, name, version and SHA-256 of the file, so a
// signature made for another name, version or body fails.
bool Util::verifyUIPackage(const std::string& name, const std::string& version, const std::string& package,
                           const std::string& signature) {
  const std::string digest = sha256HexOfFile(package);
  const std::string statement = updateStatement("ui-package", name, version, digest);
  auto sig = plat::readFile(signature);
  // An unreadable package, a version or digest with a line break, or a missing signature file each
  // give false.
  return !digest.empty() && !statement.empty() && sig && verifyUpdateSignature(statement, *sig);
}

// Gives "0" until a downloaded package has been unpacked, since only that path records a version.
std::string Util::uiPackageVersion(const std::string& name) {
  const std::string v = plat::UserDefaults::standard().stringForKey(name + "quorvaversion");
  return v.empty() ? "0" : v;
}

// Whitespace anywhere is removed; a missing, empty or over-64-character ".ver" file counts as "0".
std::string Util::shippedUIPackageVersion(const std::string& name) {
  auto text = plat::readFile(plat::format("%@/UI/%@.ver", resourcePath(), name));
  std::string v;
  for (char c : text.value_or("")) {
    if (!std::isspace(static_cast<unsigned char>(c))) v += c;
  }
  return v.empty() || v.size() > 64 ? "0" : v;
}

bool Util::uiPackageIsNewer(const std::string& name, const std::string& version) {
  // Newer than the pages we ship too: an old package once signed never
  // replaces what a later program brought.
  return versionIsNewer(version, uiPackageVersion(name)) && versionIsNewer(version, shippedUIPackageVersion(name));
}

// Removes the package with its ".sig" and ".ver" and records the refusal time in whole seconds
// under "<name>quorvarefused".
void Util::refuseUIPackage(const std::string& name, const std::string& package) {
  deletefile(package);
  deletefile(package + ".sig");
  deletefile(package + ".ver");
  const double now = plat::currentClock().now().secondsSince1970;
  plat::UserDefaults::standard().setObject(name + "quorvarefused", plat::Value(static_cast<long long>(now)));
}

bool Util::uiPackageRecentlyRefused(const std::string& name) {
  const long long at = plat::UserDefaults::standard().integerForKey(name + "quorvarefused");
  if (at == 0) return false;
  const double now = plat::currentClock().now().secondsSince1970;
  // Zero means never refused; a recorded time later than now, as after the clock moves back, does
  // not count as recent.
  return now >= static_cast<double>(at) && now - static_cast<double>(at) < kUIPackageRefusalSeconds;
}

// An existing key is kept, so a key set earlier, as by a test, is never replaced by the file's.
void Util::loadUpdateKey() {
  {
    std::lock_guard<std::mutex> l(gMutex);
    if (!gKey.empty()) return;
  }
  // 64 hexadecimal digits: the raw Ed25519 public key.
  auto text = plat::readFile(plat::pathJoin(resourcePath(), "update-key.pub"));
  if (!text) return;
  std::string hex;
  for (char c : *text) {
    if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
  }
  plat::Data key;
  // The loop runs only when exactly 64 hex digits remain after whitespace is removed; for any
  // other length the key stays empty and nothing is set.
  for (size_t i = 0; i + 1 < hex.size() && hex.size() == 64; i += 2) {
    const int hi = plat::hexDigitValue(static_cast<unsigned char>(hex[i]));
    const int lo = plat::hexDigitValue(static_cast<unsigned char>(hex[i + 1]));
    // One non-hex character abandons the whole key.
    if (hi < 0 || lo < 0) return;
    key.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if (key.size() == 32) setUIPackageKey(std::move(key));
}

// With set, the shipped package is unpacked and a waiting download is left alone; otherwise a
// download is used only if it verifies and is newer, and the shipped package only fills in a
// missing page.
void Util::initLoadResourcFileName(const std::string& name, const std::string& page, bool set) {
  const std::string config = configPath();
  const std::string pagePath = plat::format("%@/UI/%@/chs/%@", config, name, page);
  const std::string downloaded = plat::format("%@/UI/Temp/%@.zip", config, name);
  const std::string signature = downloaded + ".sig";
  const std::string versionFile = downloaded + ".ver";
  const std::string target = plat::format("%@/UI/", config);
  const std::string bundled = plat::format("%@/UI/%@.zip", resourcePath(), name);

  std::string source;
  bool fromDownload = false;
  std::string version;
  if (set) {
    source = bundled;
  } else if (existfile(downloaded)) {
    version = plat::readFile(versionFile).value_or("");
    if (verifyUIPackage(name, version, downloaded, signature) && uiPackageIsNewer(name, version)) {
      source = downloaded;
      fromDownload = true;
    } else {
      // Unsigned, signed for another name or version, or a replay of one
      // not newer than ours.
      QVLog::sharedQVLog().addLogErrorFile(name + ".zip", "界面资源包没有可信的签名，已删除");
      refuseUIPackage(name, downloaded);
      // After a refusal the page already unpacked stays unless it is missing.
      if (!existfile(pagePath)) source = bundled;
    }
  } else if (!existfile(pagePath)) {
    source = bundled;
  }
  // No source means the present pages stay as they are.
  if (source.empty()) return;

  auto bytes = plat::readFile(source);
  // The MD5 is taken over the same bytes as the zip being unpacked; it is stored as
  // "<name>quorva", the key that update requests send.
  const std::string digest = bytes ? NSDataExpand::md5Data2String(*bytes) : std::string();
  ZipWrapper zip;
  if (!bytes || !zip.UnzipOpenFile(source)) {
    plat::log("UI package %@ can't be opened", source);
    return;
  }
  if (zip.UnzipFileTo(target, true)) {
    // The digest, and for a download its version, are recorded only after a successful unpack.
    plat::UserDefaults::standard().setObject(name + "quorva", plat::Value(digest));
    if (fromDownload) plat::UserDefaults::standard().setObject(name + "quorvaversion", plat::Value(version));
  } else {
    plat::log("UI package %@ can't be unpacked", source);
  }
  zip.UnzipCloseFile();
  // A used download is deleted even when unpacking failed.
  if (fromDownload) {
    deletefile(downloaded);
    deletefile(signature);
    deletefile(versionFile);
  }
}

void Util::loadUIPackages() {
  // The key must be in place before the packages are checked against it.
  loadUpdateKey();
  auto& defaults = plat::UserDefaults::standard();
  const bool force = defaults.integerForKey("versionquorva") < kLayoutVersion;
  initLoadResourcFileName("start", "login.html", force);
  initLoadResourcFileName("default", "launchpad.html", force);
  // Stored after both packages, so the next start is no longer forced.
  defaults.setObject("versionquorva", plat::Value(std::to_string(kLayoutVersion)));
}
