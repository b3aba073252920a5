// Class-level services of HCHTTPRequest: the one network thread, the shared
// queue, network activity, the default time-out and user agent, and small
// helpers (MIME types, Base64, dates, Content-Type, text encodings).
#include <sys/utsname.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <future>

#include "Framework/HCHTTP/HCHTTPRequest.h"
#include "platform/foundation/text_encoding.h"
#include "Framework/HCHTTP/HCHTTPRequestPrivate.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/thread.h"

using plat::Data;
using namespace hchttp;

namespace {
// Guards the application info and user-agent fields below, and makes sure only one caller starts
// the network thread; it is a function-local static, so it exists on first use whatever the order
// in which other statics are set up.
std::mutex& classMonitor() {
  static std::mutex m;
  return m;
}
// Atomic, so the getter and setter need no lock; new requests presumably read it when they are set
// up.
std::atomic<double> gDefaultTimeOutSeconds{10.0};

struct AppInfo {
  std::string name, shortVersion, bundleVersion;
  std::optional<std::string> userAgent;
  // Tells "not built yet" apart from "deliberately empty": once true, a missing userAgent is
  // returned as is and is not rebuilt.
  bool userAgentBuilt = false;
};
AppInfo& appInfo() {
  static AppInfo info;
  return info;
}
}  // namespace

namespace hchttp {
// Drops every stored cookie with the same identity before appending, so a cookie that is set again
// replaces the old one and sits at the end of the list.
void addSessionCookie(const HCHTTPCookie& cookie) {
  ClassState& cs = classState();
  std::lock_guard l(cs.sessionCookiesLock);
  std::erase_if(cs.sessionCookies, [&](const HCHTTPCookie& c) { return c.sameIdentity(cookie); });
  cs.sessionCookies.push_back(cookie);
}
}  // namespace hchttp

namespace {
// The network thread serves requests as long as the process lives; it is
// stopped and joined only when the process exits, before the objects it
// uses (the clock) go away.
struct NetworkThread {
  std::shared_ptr<plat::RunLoop> loop;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // The flag is set before the loop is stopped and woken, so the thread's while loop sees it and
  // exits instead of running the loop again. A thread that was never started is not joinable, and
  // nothing happens.
  ~NetworkThread() {
    if (!thread.joinable()) return;
    stopping = true;
    loop->stop();
    loop->wakeUp();
    thread.join();
  }
};

NetworkThread& networkThread() {
  // Made first, so they outlive the thread.
  plat::currentClock();
  classState();
  static NetworkThread network;
  return network;
}
}  // namespace

// The request argument is ignored: every request gets the same run loop. The first caller starts
// the thread under classMonitor, so concurrent first calls cannot start two threads.
std::shared_ptr<plat::RunLoop> HCHTTPRequest::threadForRequest(const HCHTTPRequest*) {
  NetworkThread& network = networkThread();
  std::lock_guard l(classMonitor());
  if (network.loop) return network.loop;
  std::promise<std::shared_ptr<plat::RunLoop>> ready;
  auto future = ready.get_future();
  // Capturing ready by reference is sound only because future.get() below blocks until set_value
  // has run, and the thread never touches ready after that.
  network.thread = plat::startThread("HCHTTPRequest network thread", [&ready, &network] {
    auto loop = plat::RunLoop::current();
    hchttp::letNotificationsWaitOnThisThread();
    ready.set_value(loop);
    while (!network.stopping) loop->run();
    hchttp::stopLettingNotificationsWaitOnThisThread();
  });
  network.loop = future.get();
  return network.loop;
}

plat::OperationQueue& HCHTTPRequest::sharedQueue() {
  static plat::OperationQueue queue("HCHTTPRequest sharedQueue");
  static std::once_flag once;
  // The limit of 4 concurrent operations is applied once, even when several threads reach this
  // line together.
  std::call_once(once, [] { queue.setMaxConcurrentOperationCount(4); });
  return queue;
}

bool HCHTTPRequest::isNetworkInUse() {
  ClassState& cs = classState();
  std::lock_guard l(cs.connectionsLock);
  // Reads the count under the same lock that guards it.
  return cs.runningRequestCount > 0;
}

void HCHTTPRequest::setShouldUpdateNetworkActivityIndicator(bool update) {
  ClassState& cs = classState();
  std::lock_guard l(cs.connectionsLock);
  cs.shouldUpdateNetworkActivityIndicator = update;
}

void HCHTTPRequest::hideNetworkActivityIndicatorAfterDelay() {
  // One pending check is enough: it looks at the count when it fires. A
  // timer per finished request would pile up by the hundred.
  static std::atomic<bool> pending{false};
  // exchange returns the previous value, so only the caller that changes it from false to true
  // schedules a timer.
  if (pending.exchange(true)) return;
  // The timer runs on the caller's own run loop. pending is cleared before the check, so a request
  // that finishes during the check can schedule a new one.
  plat::RunLoop::current()->addTimer(0.5, 0, false, [] {
    pending = false;
    hideNetworkActivityIndicatorIfNeeeded();
  });
}

void HCHTTPRequest::hideNetworkActivityIndicatorIfNeeeded() {
  ClassState& cs = classState();
  std::lock_guard l(cs.connectionsLock);
  if (cs.runningRequestCount == 0) hideNetworkActivityIndicator();
}

double HCHTTPRequest::defaultTimeOutSeconds() { return gDefaultTimeOutSeconds; }
void HCHTTPRequest::setDefaultTimeOutSeconds(double seconds) { gDefaultTimeOutSeconds = seconds; }

// Changing the names rebuilds the agent on the next call only when no agent string exists yet. A
// string that was already built or set is kept.
void HCHTTPRequest::setApplicationInfo(std::string name, std::string shortVersion, std::string bundleVersion) {
  std::lock_guard l(classMonitor());
  auto& a = appInfo();
  a.name = std::move(name);
  a.shortVersion = std::move(shortVersion);
  a.bundleVersion = std::move(bundleVersion);
  if (!a.userAgent) a.userAgentBuilt = false;
}

std::optional<std::string> HCHTTPRequest::defaultUserAgentString() {
  std::lock_guard l(classMonitor());
  auto& a = appInfo();
  // An agent that was built or set, including one deliberately set to none, is returned unchanged.
  if (a.userAgent || a.userAgentBuilt) return a.userAgent;
  if (a.name.empty()) return std::nullopt;
  std::string version;
  // Example: short version "1.2" with bundle version "345" gives "1.2 rv:345". If the two are
  // equal, or one is empty, the single non-empty value is used.
  if (!a.shortVersion.empty() && !a.bundleVersion.empty() && a.shortVersion != a.bundleVersion) {
    version = plat::format("%@ rv:%@", a.shortVersion, a.bundleVersion);
  } else {
    version = a.shortVersion.empty() ? a.bundleVersion : a.shortVersion;
  }
  std::string locale = "en_US";
  // The first variable that is set, non-empty and not "C" or "POSIX" wins. If there is none,
  // "en_US" is used.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(var);
    if (v && *v && strcmp(v, "C") != 0 && strcmp(v, "POSIX") != 0) {
      locale = v;
      break;
    }
  }
  // Cuts off the codeset and modifier, so "de_DE.UTF-8" becomes "de_DE". When neither mark is
  // present, npos keeps the whole string.
  locale = locale.substr(0, locale.find_first_of(".@"));
  struct utsname u {};
  unsigned major = 0, minor = 0, bugfix = 0;
  // If fewer than two numbers are read, nullopt is returned and the built flag stays false, so a
  // later call tries again. For example, a release of "23.1.0" gives os "23.1.0".
  if (uname(&u) != 0 || sscanf(u.release, "%u.%u.%u", &major, &minor, &bugfix) < 2) return std::nullopt;
  std::string os = plat::format("%u.%u.%u", major, minor, bugfix);
  a.userAgent = plat::format("%@ %@ (%@; %@ %@; %@)", a.name, version, "Macintosh", "Mac OS X", os, locale);
  a.userAgentBuilt = true;
  return a.userAgent;
}

void HCHTTPRequest::setDefaultUserAgentString(std::optional<std::string> agent) {
  std::lock_guard l(classMonitor());
  appInfo().userAgent = std::move(agent);
  // Setting the flag makes even nullopt stick, which stops the automatic build.
  appInfo().userAgentBuilt = true;
}

// Gives nullopt only when no file exists at the path. Otherwise the result is always a string, and
// unknown types fall back to the octet-stream type.
std::optional<std::string> HCHTTPRequest::mimeTypeForFileAtPath(const std::string& path) {
  if (!plat::fileExists(path)) return std::nullopt;
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"}, {"htm", "text/html"},        {"txt", "text/plain"},       {"css", "text/css"},
      {"js", "text/javascript"}, {"json", "application/json"}, {"xml", "application/xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},      {"gif", "image/gif"},        {"pdf", "application/pdf"},
      {"zip", "application/zip"}, {"gz", "application/x-gzip"}, {"mp4", "video/mp4"}, {"mp3", "audio/mpeg"},
  };
  std::string base = plat::pathBasename(path);
  // Only the basename is searched, so dots in directory names are ignored. "a.tar.gz" matches on
  // "gz", and the match does not depend on case.
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = lowercase(base.substr(dot + 1));
    for (const auto& [e, t] : kTypes) {
      if (ext == e) return std::string(t);
    }
  }
  return std::string("application/octet-stream");
}

std::string HCHTTPRequest::base64forData(const Data& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Room for ceil(n/3) groups of four characters: 5 bytes need 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, so that size_t cannot underflow on empty or
  // short input.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = static_cast<unsigned>(data[i]) << 16 | static_cast<unsigned>(data[i + 1]) << 8 | data[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left over gives two characters and "=="; two bytes give three characters and "=".
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned>(data[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = static_cast<unsigned>(data[i]) << 16 | static_cast<unsigned>(data[i + 1]) << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

std::optional<plat::Date> HCHTTPRequest::dateFromRFC1123String(const std::string& text) {
  bool weekday = text.find(',') != std::string::npos;
  size_t colons = std::count(text.begin(), text.end(), ':');
  // The pattern is built from the text itself. "Sun, 06 Nov 1994 08:49:37 GMT" has a comma and two
  // colons, so strptime gets "%a, %d %b %Y %H:%M:%S ". The trailing space takes up the blank
  // before the zone.
  std::string pattern = plat::format("%@%%d %%b %%Y %%H:%%M%@ ", weekday ? "%a, " : "", colons == 2 ? ":%S" : "");
  struct tm tm {};
  const char* end = strptime(text.c_str(), pattern.c_str(), &tm);
  if (!end) return std::nullopt;
  // Everything strptime left unread must be exactly a known zone name or a numeric offset.
  // Anything else gives nullopt.
  std::string zone = end;
  double offset = 0;
  if (zone == "GMT" || zone == "UTC" || zone == "UT" || zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    int hh = std::atoi(zone.substr(1, 2).c_str()), mm = std::atoi(zone.substr(3, 2).c_str());
    // "+0130" gives 5400 seconds. It is subtracted below because timegm reads the fields as UTC.
    offset = (zone[0] == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
  } else {
    return std::nullopt;
  }
  return plat::Date{static_cast<double>(timegm(&tm)) - offset};
}

std::optional<plat::Date> HCHTTPRequest::expiryDateForRequest(const HCHTTPRequest& request, double maxAge) {
  // A maxAge of zero means no override, so the Cache-Control header is consulted.
  if (maxAge == 0) {
    if (auto cc = request.responseHeader("Cache-Control")) {
      std::string v = lowercase(*cc);
      size_t at = v.find("max-age");
      if (at != std::string::npos) {
        at += 7;
        if (at < v.size() && v[at] == '=') ++at;
        // "max-age=3600" gives 3600. If nothing parses, strtod returns 0 and the Expires header is
        // used instead.
        maxAge = std::strtod(v.c_str() + at, nullptr);
      }
    }
  }
  // Counts from the current time, not from the response's Date header.
  if (maxAge != 0) return plat::Date{plat::currentClock().now().secondsSince1970 + maxAge};
  if (auto expires = request.responseHeader("Expires")) return dateFromRFC1123String(*expires);
  return std::nullopt;
}

namespace {
std::string trimBlanks(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  // Input made up only of blanks, or empty, gives "".
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}
}  // namespace

void HCHTTPRequest::parseMimeType(std::string* mimeType, HCStringEncoding* encoding,
                                  const std::optional<std::string>& contentType) {
  if (!contentType) return;
  const std::string& v = *contentType;
  size_t semi = v.find(';');
  // A leading semicolon (semi == 0) falls through to the else branch, which keeps the whole
  // trimmed value as the type.
  if (semi != std::string::npos && semi > 0) {
    if (mimeType) *mimeType = trimBlanks(v.substr(0, semi));
    std::string lower = lowercase(v);
    // The search runs in a lowercased copy but the slice is cut from the original, so the offsets
    // are assumed to match. Example: "text/html; charset=\"UTF-8\"" gives "text/html" and UTF-8.
    size_t cs = lower.find("charset=", semi);
    if (cs != std::string::npos) {
      size_t start = cs + 8;
      size_t stop = v.find(';', start);
      std::string name = trimBlanks(v.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      HCStringEncoding e = encodingForIANACharSetName(name);
      // An unknown charset leaves *encoding as it was.
      if (e != 0 && encoding) *encoding = e;
    }
  } else if (mimeType) {
    *mimeType = trimBlanks(v);
  }
}

HCStringEncoding HCHTTPRequest::encodingForIANACharSetName(const std::string& name) {
  static const std::pair<const char*, HCStringEncoding> kNames[] = {
      {"utf-8", HCUTF8StringEncoding},          {"utf8", HCUTF8StringEncoding},
      {"iso-8859-1", HCISOLatin1StringEncoding}, {"iso_8859-1", HCISOLatin1StringEncoding},
      {"latin1", HCISOLatin1StringEncoding},    {"l1", HCISOLatin1StringEncoding},
      {"us-ascii", HCASCIIStringEncoding},      {"ascii", HCASCIIStringEncoding},
      {"windows-1252", HCWindowsCP1252StringEncoding}, {"cp1252", HCWindowsCP1252StringEncoding},
      {"utf-16", HCUTF16StringEncoding},        {"gb2312", HCGB18030StringEncoding},
      {"gbk", HCGB18030StringEncoding},         {"gb18030", HCGB18030StringEncoding},
      {"big5", HCBig5StringEncoding},
  };
  std::string n = lowercase(name);
  for (const auto& [k, e] : kNames) {
    if (n == k) return e;
  }
  // Zero means the name is not known. The lookup ignores case.
  return 0;
}

// The result is always UTF-8. It is nullopt for invalid UTF-8 input, for any byte of 0x80 or more
// under ASCII, and for an encoding that is not handled.
std::optional<std::string> HCHTTPRequest::stringWithData(const Data& data, HCStringEncoding encoding) {
  const std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  switch (encoding) {
    case HCUTF8StringEncoding:
      if (!plat::isValidUTF8(view)) return std::nullopt;
      return std::string(view);
    case HCASCIIStringEncoding:
      for (uint8_t c : data) {
        if (c >= 0x80) return std::nullopt;
      }
      return std::string(data.begin(), data.end());
    case HCISOLatin1StringEncoding:
      return plat::latin1ToUTF8(view);
    case HCWindowsCP1252StringEncoding:
      return plat::convertText(view, "UTF-8", "CP1252");
    case HCUTF16StringEncoding:
      return plat::convertText(view, "UTF-8", "UTF-16");
    case HCGB18030StringEncoding:
      return plat::convertText(view, "UTF-8", "GB18030");
    case HCBig5StringEncoding:
      return plat::convertText(view, "UTF-8", "BIG5");
    default:
      return std::nullopt;
  }
}
