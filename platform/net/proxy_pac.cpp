#include "platform/net/proxy_pac.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "duktape.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text_encoding.h"
#include "platform/foundation/thread.h"
#include "platform/net/connection.h"
#include "platform/net/http_read_stream.h"

namespace plat {

namespace {

constexpr size_t kMaxScriptBytes = 1 << 20;
// A PAC script needs little memory; near a larger cap every failed
// allocation costs the engine several collections of the whole heap.
constexpr size_t kMaxHeapBytes = 16 << 20;
constexpr size_t kMaxCacheEntries = 512;

// The limits of the script being run on this thread.
struct Budget {
  double deadline = 0;  // monotonic seconds
  size_t heapBytes = 0;
  bool lookupFailed = false;  // a dnsResolve gave nothing: the answer may change soon
  bool overrun() const { return currentClock().monotonic() > deadline; }
};
thread_local Budget* currentBudget = nullptr;

std::atomic<unsigned long> lookupsQueued{0}, lookupsInTime{0};

// Memory of the engine, counted against the budget: a script can't grow without bound.
void* budgetAlloc(void* udata, duk_size_t size) {
  auto* b = static_cast<Budget*>(udata);
  // Out of time, nothing more: the engine unwinds instead of collecting.
  if (b->heapBytes + size > kMaxHeapBytes || b->overrun()) return nullptr;
  auto* p = static_cast<size_t*>(std::malloc(size + sizeof(size_t) * 2));
  if (!p) return nullptr;
  *p = size;
  b->heapBytes += size;
  return p + 2;
}
void budgetFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* p = static_cast<size_t*>(ptr) - 2;
  static_cast<Budget*>(udata)->heapBytes -= *p;
  std::free(p);
}
void* budgetRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return budgetAlloc(udata, size);
  if (size == 0) {
    budgetFree(udata, ptr);
    return nullptr;
  }
  auto* b = static_cast<Budget*>(udata);
  auto* p = static_cast<size_t*>(ptr) - 2;
  size_t old = *p;
  if (size > old && (b->heapBytes + (size - old) > kMaxHeapBytes || b->overrun())) return nullptr;
  auto* q = static_cast<size_t*>(std::realloc(p, size + sizeof(size_t) * 2));
  if (!q) return nullptr;
  b->heapBytes = b->heapBytes - old + size;
  *q = size;
  return q + 2;
}

// Every call into the engine runs inside a protected call, so only a fault
// of the engine itself gets here.
void fatal(void*, const char* msg) {
  log("PAC script engine failed: %@", std::string(msg ? msg : ""));
  std::abort();
}

// A name look-up that gives up at the script's deadline; the look-up itself
// may go on, on its helper thread, and its answer is then dropped.
std::optional<std::string> resolveWithin(const std::string& host, double deadline) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return host;
  // Out of time: no look-up is queued whose answer nobody would wait for.
  if (deadline - currentClock().monotonic() <= 0) return std::nullopt;
  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> ip;
  };
  auto answer = std::make_shared<Answer>();
  ++lookupsQueued;
  resolveIPv4(host, [answer](std::optional<std::string> ip) {
    std::lock_guard l(answer->mutex);
    answer->ip = std::move(ip);
    answer->done = true;
    answer->cv.notify_all();
  });
  std::unique_lock l(answer->mutex);
  for (;;) {
    if (answer->done) {
      ++lookupsInTime;
      return answer->ip;
    }
    // The deadline is on the process clock: look at it again at least every 50 ms.
    double left = deadline - currentClock().monotonic();
    if (left <= 0) return std::nullopt;
    answer->cv.wait_for(l, std::chrono::duration<double>(std::min(left, 0.05)));
  }
}

duk_ret_t jsDnsResolve(duk_context* ctx) {
  std::string host = duk_safe_to_string(ctx, 0);
  if (!currentBudget || currentBudget->overrun()) return duk_error(ctx, DUK_ERR_RANGE_ERROR, "execution timeout");
  auto ip = resolveWithin(host, currentBudget->deadline);
  if (!ip) currentBudget->lookupFailed = true;
  if (ip) {
    duk_push_string(ctx, ip->c_str());
  } else {
    duk_push_null(ctx);
  }
  return 1;
}

duk_ret_t jsMyIpAddress(duk_context* ctx) {
  std::string ip = "127.0.0.1";
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      char buf[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
        ip = buf;
        break;
      }
    }
    freeifaddrs(ifs);
  }
  duk_push_string(ctx, ip.c_str());
  return 1;
}

// Shell-expression match: "*" any run, "?" one character (a UTF-8 sequence),
// everything else itself. Greedy with one back-track point: at most text
// length times pattern length steps, never the regular-expression blow-up
// a pattern like "*a*a*a*b" could give.
bool shellMatch(std::string_view str, std::string_view pat) {
  // What a literal head and tail of the pattern demand is checked first: a
  // company script asks thousands of "*.domain" patterns per URL, and most
  // fail on their last bytes.
  const size_t firstStar = pat.find('*');
  if (firstStar == std::string_view::npos) {
    if (pat.find('?') == std::string_view::npos) return str == pat;
  } else {
    const std::string_view head = pat.substr(0, firstStar), tail = pat.substr(pat.rfind('*') + 1);
    if (head.find('?') == std::string_view::npos && !str.starts_with(head)) return false;
    if (tail.find('?') == std::string_view::npos && !str.ends_with(tail)) return false;
  }
  auto charEnd = [&](size_t i) {
    ++i;
    while (i < str.size() && (static_cast<unsigned char>(str[i]) & 0xC0) == 0x80) ++i;
    return i;
  };
  size_t s = 0, p = 0, starP = std::string_view::npos, starS = 0;
  while (s < str.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starS = s;
    } else if (p < pat.size() && pat[p] == '?') {
      // "?" stands for one whole character of the text.
      size_t next = charEnd(s);
      ++p;
      s = next;
    } else if (p < pat.size() && pat[p] == str[s]) {
      ++p;
      ++s;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      s = starS = charEnd(starS);
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// An argument as text; a string (nearly always) is read without the
// protected call that converting anything else takes.
std::string_view textArgument(duk_context* ctx, duk_idx_t index) {
  duk_size_t n = 0;
  const char* text = duk_is_string(ctx, index) ? duk_get_lstring(ctx, index, &n) : duk_safe_to_lstring(ctx, index, &n);
  return {text ? text : "", text ? n : 0};
}

duk_ret_t jsShExpMatch(duk_context* ctx) {
  const std::string_view str = textArgument(ctx, 0);
  const std::string_view pat = textArgument(ctx, 1);
  duk_push_boolean(ctx, shellMatch(str, pat));
  return 1;
}

// The standard helpers of a PAC script; dnsResolve, myIpAddress and shExpMatch are native.
const char* kHelpers = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host).toLowerCase(); domain = String(domain).toLowerCase();
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host).toLowerCase(); hostdom = String(hostdom).toLowerCase();
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function convert_addr(ip) {
  var p = String(ip).split('.');
  return (((p[0] & 255) << 24) | ((p[1] & 255) << 16) | ((p[2] & 255) << 8) | (p[3] & 255)) >>> 0;
}
function isInNet(host, pattern, mask) {
  var ip = /^\d+\.\d+\.\d+\.\d+$/.test(host) ? host : dnsResolve(host);
  if (!ip) return false;
  var m = convert_addr(mask);
  return ((convert_addr(ip) & m) >>> 0) === ((convert_addr(pattern) & m) >>> 0);
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
var __days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __args(a) {
  var list = Array.prototype.slice.call(a), gmt = false;
  if (list.length && list[list.length - 1] === 'GMT') { gmt = true; list.pop(); }
  return { list: list, now: new Date(), gmt: gmt };
}
function __inRange(v, lo, hi) { return lo <= hi ? (v >= lo && v <= hi) : (v >= lo || v <= hi); }
function weekdayRange() {
  var a = __args(arguments), d = a.gmt ? a.now.getUTCDay() : a.now.getDay();
  var lo = __days.indexOf(String(a.list[0]).toUpperCase());
  var hi = a.list.length > 1 ? __days.indexOf(String(a.list[1]).toUpperCase()) : lo;
  return lo >= 0 && hi >= 0 && __inRange(d, lo, hi);
}
function timeRange() {
  var a = __args(arguments), n = a.now, l = a.list.map(Number);
  var s = (a.gmt ? n.getUTCHours() : n.getHours()) * 3600 + (a.gmt ? n.getUTCMinutes() : n.getMinutes()) * 60 +
          (a.gmt ? n.getUTCSeconds() : n.getSeconds());
  if (l.length === 1) return Math.floor(s / 3600) === l[0];
  if (l.length === 2) return l[0] === l[1] ? Math.floor(s / 3600) === l[0] : __inRange(Math.floor(s / 3600), l[0], (l[1] + 23) % 24);
  if (l.length === 4) return __inRange(s, l[0] * 3600 + l[1] * 60, l[2] * 3600 + l[3] * 60 + 59);
  if (l.length === 6) return __inRange(s, l[0] * 3600 + l[1] * 60 + l[2], l[3] * 3600 + l[4] * 60 + l[5]);
  return false;
}
function dateRange() {
  var a = __args(arguments), n = a.now;
  var today = { d: a.gmt ? n.getUTCDate() : n.getDate(), m: a.gmt ? n.getUTCMonth() : n.getMonth(),
                y: a.gmt ? n.getUTCFullYear() : n.getFullYear() };
  // Each argument is a day (1-31), a month name or a year; the first half is the start.
  var parts = a.list.map(function (x) {
    var m = __months.indexOf(String(x).toUpperCase());
    if (m >= 0) return { k: 'm', v: m };
    x = Number(x);
    return x > 31 ? { k: 'y', v: x } : { k: 'd', v: x };
  });
  function key(p, t) {
    var y = t.y, m = t.m, d = t.d;
    p.forEach(function (q) { if (q.k === 'y') y = q.v; else if (q.k === 'm') m = q.v; else d = q.v; });
    var kinds = p.map(function (q) { return q.k; }).join('');
    return { kinds: kinds, v: (kinds.indexOf('y') >= 0 ? y : 0) * 10000 + (kinds.indexOf('m') >= 0 ? m : 0) * 100 +
                             (kinds.indexOf('d') >= 0 ? d : 0) };
  }
  if (parts.length === 0 || parts.length > 6) return false;
  if (parts.length === 1 || parts.length % 2 === 1) {
    return parts.every(function (q) { return q.v === (q.k === 'y' ? today.y : q.k === 'm' ? today.m : today.d); });
  }
  var half = parts.length / 2, lo = key(parts.slice(0, half), today), hi = key(parts.slice(half), today);
  var cur = key(parts.slice(0, half).map(function (q) { return { k: q.k, v: q.k === 'y' ? today.y : q.k === 'm' ? today.m : today.d }; }), today);
  return lo.kinds.indexOf('y') >= 0 ? (cur.v >= lo.v && cur.v <= hi.v) : __inRange(cur.v, lo.v, hi.v);
}
)JS";

std::string pacURLArgument(const URL& url) {
  // A PAC script sees no more of an HTTPS URL than its origin.
  if (url.isHTTPS()) {
    std::string host = url.isIPv6Host() ? "[" + url.host() + "]" : url.host();
    return "https://" + host + (url.port() ? ":" + std::to_string(*url.port()) : "") + "/";
  }
  return url.absoluteFormTarget();
}


// A regular file of at most kMaxScriptBytes, as UTF-8 (else read as ISO Latin-1).
std::optional<std::string> readScriptFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxScriptBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxScriptBytes) break;
  }
  ::close(fd);
  if (text.size() > kMaxScriptBytes) return std::nullopt;
  return isValidUTF8(text) ? text : latin1ToUTF8(text);
}

// What the protected calls are handed: getters of the script's globals and
// of its answer throw inside them, never outside.
struct Call {
  const std::string* script = nullptr;
  std::string urlArgument, host;
  std::optional<std::string> answer;
  std::string failure;
};

// What one protected call came to, beside its answer.
struct Outcome {
  std::string failure;
  bool overran = false;
  bool lookupFailed = false;
};

duk_ret_t compileScript(duk_context* ctx, void* udata) {
  auto* call = static_cast<Call*>(udata);
  duk_push_c_function(ctx, jsDnsResolve, 1);
  duk_put_global_string(ctx, "dnsResolve");
  duk_push_c_function(ctx, jsMyIpAddress, 0);
  duk_put_global_string(ctx, "myIpAddress");
  duk_push_c_function(ctx, jsShExpMatch, 2);
  duk_put_global_string(ctx, "shExpMatch");
  duk_eval_string_noresult(ctx, kHelpers);
  duk_eval_lstring_noresult(ctx, call->script->data(), call->script->size());
  duk_get_global_string(ctx, "FindProxyForURL");
  if (!duk_is_function(ctx, -1)) call->failure = "the script has no FindProxyForURL";
  return 0;
}

duk_ret_t callScript(duk_context* ctx, void* udata) {
  auto* call = static_cast<Call*>(udata);
  duk_get_global_string(ctx, "FindProxyForURL");
  if (!duk_is_function(ctx, -1)) {
    call->failure = "the script has no FindProxyForURL";
    return 0;
  }
  duk_push_lstring(ctx, call->urlArgument.data(), call->urlArgument.size());
  duk_push_lstring(ctx, call->host.data(), call->host.size());
  duk_call(ctx, 2);
  if (duk_is_string(ctx, -1)) {
    duk_size_t n = 0;
    const char* text = duk_get_lstring(ctx, -1, &n);
    call->answer = std::string(text, n);
  } else {
    call->failure = "FindProxyForURL answered no text";
  }
  return 0;
}

duk_ret_t describeError(duk_context* ctx, void* udata) {
  auto* call = static_cast<Call*>(udata);
  duk_size_t n = 0;
  const char* text = duk_safe_to_lstring(ctx, -1, &n);
  call->failure = std::string(text ? text : "", std::min<size_t>(n, 512));
  return 0;
}

// A script compiled once into a heap of its own: each URL then costs one
// call of FindProxyForURL, not a heap and a compile. A heap whose call
// failed is not used again: an overrun or a full heap leaves it in no
// known state.
class CompiledScript {
public:
  CompiledScript(const CompiledScript&) = delete;
  CompiledScript& operator=(const CompiledScript&) = delete;
  ~CompiledScript() {
    if (ctx_) duk_destroy_heap(ctx_);
  }

  // Null when the engine can't start or the script fails before it has a FindProxyForURL.
  static std::unique_ptr<CompiledScript> compile(const std::string& script, double deadline, Outcome& out) {
    std::unique_ptr<CompiledScript> c(new CompiledScript());
    c->budget_.deadline = deadline;
    c->ctx_ = duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &c->budget_, fatal);
    if (!c->ctx_) {
      out.failure = "the engine could not start";
      return nullptr;
    }
    Call call;
    call.script = &script;
    if (!c->run(compileScript, call, deadline, out)) return nullptr;
    return c;
  }

  // The answer's text; nothing on a failure (then the heap is spent).
  std::optional<std::string> call(std::string urlArgument, std::string host, double deadline, Outcome& out) {
    Call call;
    call.urlArgument = std::move(urlArgument);
    call.host = std::move(host);
    if (!usable_ || !run(callScript, call, deadline, out)) return std::nullopt;
    return std::move(call.answer);
  }

  bool usable() const { return usable_; }

private:
  CompiledScript() = default;

  bool run(duk_safe_call_function f, Call& call, double deadline, Outcome& out) {
    budget_.deadline = deadline;
    budget_.lookupFailed = false;
    Budget* outer = currentBudget;
    currentBudget = &budget_;
    if (duk_safe_call(ctx_, f, &call, 0, 1) != DUK_EXEC_SUCCESS) {
      // The error value itself may be a getter that throws: read it safely, bounded.
      if (duk_safe_call(ctx_, describeError, &call, 1, 1) != DUK_EXEC_SUCCESS) call.failure = "the script failed";
    }
    duk_pop(ctx_);
    currentBudget = outer;
    out.lookupFailed = budget_.lookupFailed;
    out.overran = budget_.overrun();
    bool ok = call.failure.empty();
    if (!ok) {
      usable_ = false;
      out.failure = out.overran ? "the script ran out of time" : call.failure;
    }
    return ok;
  }

  Budget budget_;
  duk_context* ctx_ = nullptr;
  bool usable_ = true;
};

}  // namespace

unsigned long pacLookupsQueued() { return lookupsQueued.load(); }
unsigned long pacLookupsAnsweredInTime() { return lookupsInTime.load(); }

}  // namespace plat

extern "C" int qv_duk_exec_timeout_check(void* udata) {
  auto* b = static_cast<plat::Budget*>(udata);
  return b && plat::currentClock().monotonic() > b->deadline ? 1 : 0;
}

namespace plat {

std::vector<ProxyEntry> parsePACAnswer(const std::string& answer, const URL& url) {
  std::vector<ProxyEntry> out;
  size_t at = 0;
  while (at <= answer.size()) {
    size_t semi = answer.find(';', at);
    std::string item = answer.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    at = semi == std::string::npos ? answer.size() + 1 : semi + 1;
    size_t a = item.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    item = item.substr(a);
    size_t sp = item.find_first_of(" \t");
    std::string kind = item.substr(0, sp);
    for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kind == "DIRECT") {
      out.push_back(ProxyEntry::ofType(kCFProxyTypeNone));
      continue;
    }
    if (sp == std::string::npos) continue;
    std::string hostPort = item.substr(item.find_first_not_of(" \t", sp));
    hostPort = hostPort.substr(0, hostPort.find_first_of(" \t"));
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string host = hostPort.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = std::atoi(hostPort.c_str() + colon + 1);
    if (port <= 0 || port > 65535) continue;
    ProxyEntry e;
    if (kind == "PROXY" || kind == "HTTP") {
      e.type = url.isHTTPS() ? kCFProxyTypeHTTPS : kCFProxyTypeHTTP;
    } else if (kind == "SOCKS" || kind == "SOCKS5") {
      e.type = kCFProxyTypeSOCKS;
    } else {
      continue;  // HTTPS (TLS to the proxy), SOCKS4: not spoken here
    }
    e.host = host;
    e.port = port;
    out.push_back(e);
  }
  return out;
}

std::optional<std::vector<ProxyEntry>> proxiesForAutoConfigurationScript(const std::string& script, const URL& url,
                                                                         double timeLimit, Error* error) {
  const double deadline = currentClock().monotonic() + timeLimit;
  Outcome out;
  std::optional<std::string> answer;
  if (auto compiled = CompiledScript::compile(script, deadline, out))
    answer = compiled->call(pacURLArgument(url), url.host(), deadline, out);
  if (!answer) {
    setError(error, Error::withDescription(kCFErrorDomainCFNetwork, 0, "PAC script failed: " + out.failure));
    return std::nullopt;
  }
  return parsePACAnswer(*answer, url);
}

// --- what of its URL a script looks at ---------------------------------------------------
//
// A company script mostly asks about the host, and about the URL at most
// whether it matches a few shell expressions. Such a script gives every URL
// of a host that matches the same of those expressions the same answer, so
// one run answers them all. The script's text is read for that once, as
// tokens, and anything this reading can't follow (a regular expression,
// an escape, eval, arguments, the URL argument used any other way, a
// variable the script changes) leaves the script run per URL.

namespace {

struct Token {
  enum Kind { Name, Text, Number, Punct } kind;
  std::string_view text;  // a Text's content, without its quotes
  // A Text whose value may differ from its bytes: an escape, or a byte past
  // ASCII (the engine holds text as CESU-8).
  bool escaped = false;
};

// ASCII only, whatever the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool isNamePart(char c) { return isNameStart(c) || isDigit(c); }

// Nothing when the text holds something the scan does not follow.
std::optional<std::vector<Token>> scriptTokens(std::string_view s) {
  static const char* const kPuncts[] = {">>>=", "===", "!==", ">>>", "<<=", ">>=", "**=", "&&=", "||=", "?\?=",
                                        "...",  "==",  "!=",  "<=",  ">=",  "&&",  "||",  "++",  "--",  "+=",
                                        "-=",   "*=",  "%=",  "&=",  "|=",  "^=",  "<<",  ">>",  "=>",  "**",
                                        "??",   "?."};
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++i;
    } else if (s.substr(i, 2) == "//") {
      const size_t end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end;
    } else if (s.substr(i, 2) == "/*") {
      const size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (c == '"' || c == '\'') {
      Token t{Token::Text, {}};
      size_t j = i + 1;
      for (; j < s.size() && s[j] != c; ++j) {
        if (s[j] == '\n' || s[j] == '\r') return std::nullopt;
        if (static_cast<unsigned char>(s[j]) >= 0x80) t.escaped = true;
        if (s[j] == '\\') {
          t.escaped = true;
          ++j;  // the escaped character, whatever it is
        }
      }
      if (j >= s.size()) return std::nullopt;
      t.text = s.substr(i + 1, j - i - 1);
      out.push_back(t);
      i = j + 1;
    } else if (isNameStart(c)) {
      size_t j = i;
      while (j < s.size() && isNamePart(s[j])) ++j;
      out.push_back({Token::Name, s.substr(i, j - i)});
      i = j;
    } else if (isDigit(c) || (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
      size_t j = i;
      while (j < s.size() && (isNamePart(s[j]) || s[j] == '.')) ++j;
      out.push_back({Token::Number, s.substr(i, j - i)});
      i = j;
    } else if (std::string_view("{}()[];,<>+-*%&|^!~?:=.").find(c) != std::string_view::npos) {
      size_t n = 1;
      for (const char* p : kPuncts) {
        if (s.substr(i).starts_with(p)) {
          n = std::strlen(p);
          break;
        }
      }
      out.push_back({Token::Punct, s.substr(i, n)});
      i += n;
    } else {
      // "/" (a regular expression or a division: which, only a parser knows),
      // "\" (an escaped name), "`", and any byte past ASCII.
      return std::nullopt;
    }
  }
  return out;
}

bool isPunct(const std::vector<Token>& t, size_t i, std::string_view p) {
  return i < t.size() && t[i].kind == Token::Punct && t[i].text == p;
}
bool isName(const std::vector<Token>& t, size_t i, std::string_view n) {
  return i < t.size() && t[i].kind == Token::Name && t[i].text == n;
}

}  // namespace

std::optional<std::vector<std::string>> pacURLPatterns(std::string_view script) {
  auto tokens = scriptTokens(script);
  if (!tokens) return std::nullopt;
  const auto& t = *tokens;
  // Ways to the URL argument, or to the script's globals, past its name.
  static const std::string_view kRefused[] = {"eval",   "arguments",      "Function", "this",  "globalThis",
                                              "with",   "constructor",    "Duktape",  "Proxy", "Reflect",
                                              "delete", "defineProperty", "__proto__"};
  std::optional<std::string_view> urlName;
  size_t entryAt = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& k = t[i];
    if (k.kind == Token::Text && (k.text.find("FindProxyForURL") != std::string_view::npos ||
                                  k.text.find("shExpMatch") != std::string_view::npos))
      return std::nullopt;
    if (k.kind == Token::Punct) {
      // A variable the script changes: its answers may depend on the calls before.
      if (k.text == "++" || k.text == "--") return std::nullopt;
      if (k.text.back() == '=' && k.text != "==" && k.text != "===" && k.text != "!=" && k.text != "!==" &&
          k.text != "<=" && k.text != ">=") {
        // Only the first value of a variable declared where it is named.
        if (!(k.text == "=" && i >= 2 && t[i - 1].kind == Token::Name && isName(t, i - 2, "var"))) return std::nullopt;
      }
    }
    if (k.kind != Token::Name) continue;
    for (auto refused : kRefused)
      if (k.text == refused) return std::nullopt;
    if (k.text == "FindProxyForURL") {
      // Declared once, named nowhere else: the function called is this one.
      if (urlName || i == 0 || !isName(t, i - 1, "function") || !isPunct(t, i + 1, "(") ||
          i + 5 >= t.size() || t[i + 2].kind != Token::Name || !isPunct(t, i + 3, ",") ||
          t[i + 4].kind != Token::Name || !isPunct(t, i + 5, ")") || t[i + 2].text == t[i + 4].text)
        return std::nullopt;
      urlName = t[i + 2].text;
      entryAt = i;
    } else if (k.text == "shExpMatch") {
      // Called, never declared, changed or taken as a value: it stays the native one.
      if (!isPunct(t, i + 1, "(") ||
          (i > 0 && (isPunct(t, i - 1, ".") || isName(t, i - 1, "function") || isName(t, i - 1, "var") ||
                     isName(t, i - 1, "let") || isName(t, i - 1, "const"))))
        return std::nullopt;
    }
  }
  if (!urlName) return std::nullopt;
  std::vector<std::string> patterns;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Token::Name || t[i].text != *urlName || i == entryAt + 2) continue;
    // shExpMatch(url, "pattern") is the only use of the URL argument.
    if (i < 2 || !isName(t, i - 2, "shExpMatch") || !isPunct(t, i - 1, "(") || !isPunct(t, i + 1, ",") ||
        i + 3 >= t.size() || t[i + 2].kind != Token::Text || t[i + 2].escaped || !isPunct(t, i + 3, ")"))
      return std::nullopt;
    std::string pattern(t[i + 2].text);
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(std::move(pattern));
  }
  return patterns;
}

// --- the evaluator's thread ---------------------------------------------------------------

namespace {
// How long an answer that is not for good stands before the script is asked again.
constexpr double kFailureSeconds = 30;         // the script failed, or a look-up it made did
constexpr double kOverrunRetrySeconds = 300;   // the script ran out of time for this URL
// A script that overruns on this many URLs within the window is set aside
// for kOverrunRetrySeconds, as one that overruns at compile time: each
// overrun holds every request behind it for the whole time limit.
constexpr size_t kOverrunsToSetAside = 3;
constexpr double kOverrunWindowSeconds = 60;
constexpr size_t kMaxCompiledScripts = 4;
constexpr size_t kMaxUnusableScripts = 64;
// Texts kept so that the same text made again is the same script.
constexpr size_t kKeptScripts = 4;

std::mutex madeScriptsMutex;
std::deque<std::shared_ptr<const PACScript>> madeScripts;  // the last made first
uint64_t lastScriptId = 0;
}  // namespace

std::shared_ptr<const PACScript> PACScript::make(std::string text) {
  const size_t hash = std::hash<std::string>{}(text);
  auto madeBefore = [&]() -> std::shared_ptr<const PACScript> {
    for (auto it = madeScripts.begin(); it != madeScripts.end(); ++it) {
      // The whole text is compared: equal hashes alone don't make one script.
      if ((*it)->hash_ != hash || (*it)->text_ != text) continue;
      auto found = *it;
      madeScripts.erase(it);
      madeScripts.push_front(found);
      return found;
    }
    return nullptr;
  };
  {
    std::lock_guard l(madeScriptsMutex);
    if (auto found = madeBefore()) return found;
  }
  // Read outside the lock: a large new text holds up no other request.
  auto patterns = pacURLPatterns(text);
  std::lock_guard l(madeScriptsMutex);
  if (auto found = madeBefore()) return found;
  auto made = std::make_shared<const PACScript>(Made{}, std::move(text), std::move(patterns), hash, ++lastScriptId);
  madeScripts.push_front(made);
  if (madeScripts.size() > kKeptScripts) madeScripts.pop_back();
  return made;
}

struct PACEvaluator::Impl {
  struct Job {
    std::shared_ptr<const PACScript> script;
    std::optional<std::string> path;
    URL url;
    Done done;
    double queued = 0;  // monotonic
  };
  struct Entry {
    std::optional<std::vector<ProxyEntry>> result;
    double until;  // monotonic; infinity for good
  };
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  std::thread thread;
  double limit = 5;
  std::map<std::string, Entry> cache;
  // Scripts that fail before they have a FindProxyForURL (or overrun doing
  // it), until when: every URL would fail the same way.
  std::map<uint64_t, double> unusable;
  // The times of each script's recent overruns.
  std::map<uint64_t, std::deque<double>> overruns;
  bool dropCompiled = false;
  unsigned long evaluations = 0, compilations = 0;
  // Used on the evaluator's thread only; by script id.
  std::vector<std::pair<uint64_t, std::unique_ptr<CompiledScript>>> compiled;

  void run() {
    for (;;) {
      Job job{nullptr, std::nullopt, *URL::parse("http://x/"), nullptr, 0};
      {
        std::unique_lock l(mutex);
        wake.wait(l, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      std::optional<std::vector<ProxyEntry>> result;
      // A request that has waited behind others past twice the time limit
      // is answered from the cache or goes direct: nobody waits on scripts
      // for long.
      bool mayRun;
      {
        std::lock_guard l(mutex);
        mayRun = currentClock().monotonic() - job.queued <= 2 * limit;
      }
      if (job.path) {
        auto text = readScriptFile(*job.path);
        if (text) job.script = PACScript::make(std::move(*text));
      }
      if (job.script && !job.script->text().empty()) result = evaluateCached(*job.script, job.url, mayRun);
      runGuarded("PAC answer", [&] { job.done(result); });
    }
  }

  void store(const std::string& key, std::optional<std::vector<ProxyEntry>> result, double until) {
    if (cache.size() >= kMaxCacheEntries) {
      const double now = currentClock().monotonic();
      std::erase_if(cache, [&](const auto& e) { return e.second.until <= now; });
      if (cache.size() >= kMaxCacheEntries) cache.clear();
    }
    cache[key] = {std::move(result), until};
  }

  // Under mutex.
  void overran(uint64_t id, double at) {
    if (overruns.size() >= kMaxUnusableScripts) overruns.clear();
    auto& times = overruns[id];
    times.push_back(at);
    while (!times.empty() && times.front() < at - kOverrunWindowSeconds) times.pop_front();
    if (times.size() < kOverrunsToSetAside) return;
    log("PAC script set aside: it overran on %lu URLs", static_cast<unsigned long>(times.size()));
    overruns.erase(id);
    if (unusable.size() >= kMaxUnusableScripts) unusable.clear();
    unusable[id] = at + kOverrunRetrySeconds;
  }

  CompiledScript* compiledFor(const PACScript& script, double seconds) {
    bool drop;
    {
      std::lock_guard l(mutex);
      drop = std::exchange(dropCompiled, false);
    }
    if (drop) compiled.clear();
    std::erase_if(compiled, [](const auto& c) { return !c.second->usable(); });
    for (auto& [id, c] : compiled)
      if (id == script.id()) return c.get();
    {
      std::lock_guard l(mutex);
      ++compilations;
    }
    Outcome out;
    const double now = currentClock().monotonic();
    auto c = CompiledScript::compile(script.text(), now + seconds, out);
    if (!c) {
      log("PAC script failed: %@", out.failure);
      std::lock_guard l(mutex);
      if (unusable.size() >= kMaxUnusableScripts) unusable.clear();
      unusable[script.id()] = now + (out.overran ? kOverrunRetrySeconds : kFailureSeconds);
      return nullptr;
    }
    if (compiled.size() >= kMaxCompiledScripts) compiled.clear();
    compiled.emplace_back(script.id(), std::move(c));
    return compiled.back().second.get();
  }

  std::optional<std::vector<ProxyEntry>> evaluateCached(const PACScript& script, const URL& url, bool mayRun) {
    // The key is the script and what it is given: the URL argument and the
    // host (an https URL is cut to its origin before the script sees it).
    // For a script that asks of its URL only whether it matches some shell
    // expressions, what it sees is those answers: URLs that agree on them
    // share a key.
    const std::string argument = pacURLArgument(url);
    std::string key = std::to_string(script.id()) + " ";
    if (const auto& patterns = script.urlPatterns()) {
      key += url.scheme() + ":";
      for (const auto& pattern : *patterns) key += shellMatch(argument, pattern) ? '1' : '0';
    } else {
      key += argument;
    }
    key += " " + url.host();
    double seconds;
    {
      std::lock_guard l(mutex);
      const double now = currentClock().monotonic();
      if (auto it = cache.find(key); it != cache.end()) {
        if (it->second.until > now) return it->second.result;
        cache.erase(it);
      }
      if (auto it = unusable.find(script.id()); it != unusable.end()) {
        if (it->second > now) return std::nullopt;
        unusable.erase(it);
      }
      if (!mayRun) return std::nullopt;
      seconds = limit;
    }
    CompiledScript* compiledScript = compiledFor(script, seconds);
    if (!compiledScript) return std::nullopt;
    {
      std::lock_guard l(mutex);
      ++evaluations;
    }
    Outcome out;
    const double started = currentClock().monotonic();
    auto answer = compiledScript->call(argument, url.host(), started + seconds, out);
    std::optional<std::vector<ProxyEntry>> result;
    double until = std::numeric_limits<double>::infinity();
    if (answer) {
      result = parsePACAnswer(*answer, url);
      // An answer made while a look-up failed (an outage, say) is not for good.
      if (out.lookupFailed) until = started + kFailureSeconds;
    } else {
      log("PAC script failed: %@", out.failure);
      // An overrun costs this URL alone, and it is tried again later.
      until = started + (out.overran ? kOverrunRetrySeconds : kFailureSeconds);
    }
    std::lock_guard l(mutex);
    if (out.overran) overran(script.id(), started);
    store(key, result, until);
    return result;
  }
};

PACEvaluator& PACEvaluator::shared() {
  static PACEvaluator e;
  return e;
}

PACEvaluator::PACEvaluator() : impl_(new Impl) {}

PACEvaluator::~PACEvaluator() {
  {
    std::lock_guard l(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  delete impl_;
}

void PACEvaluator::evaluate(std::string script, URL url, Done done) {
  evaluate(PACScript::make(std::move(script)), std::move(url), std::move(done));
}

void PACEvaluator::evaluate(std::shared_ptr<const PACScript> script, URL url, Done done) {
  std::lock_guard l(impl_->mutex);
  if (!impl_->thread.joinable()) impl_->thread = startThread("PAC", [this] { impl_->run(); });
  impl_->jobs.push_back({std::move(script), std::nullopt, std::move(url), std::move(done), currentClock().monotonic()});
  impl_->wake.notify_one();
}

void PACEvaluator::evaluateFile(std::string path, URL url, Done done) {
  std::lock_guard l(impl_->mutex);
  if (!impl_->thread.joinable()) impl_->thread = startThread("PAC", [this] { impl_->run(); });
  impl_->jobs.push_back({nullptr, std::move(path), std::move(url), std::move(done), currentClock().monotonic()});
  impl_->wake.notify_one();
}

void PACEvaluator::setTimeLimit(double seconds) {
  std::lock_guard l(impl_->mutex);
  impl_->limit = seconds;
}

double PACEvaluator::timeLimit() const {
  std::lock_guard l(impl_->mutex);
  return impl_->limit;
}

void PACEvaluator::clearCache() {
  std::lock_guard l(impl_->mutex);
  impl_->cache.clear();
  impl_->unusable.clear();
  impl_->overruns.clear();
  impl_->dropCompiled = true;
}

size_t PACEvaluator::cacheSize() const {
  std::lock_guard l(impl_->mutex);
  return impl_->cache.size();
}

unsigned long PACEvaluator::evaluations() const {
  std::lock_guard l(impl_->mutex);
  return impl_->evaluations;
}

unsigned long PACEvaluator::compilations() const {
  std::lock_guard l(impl_->mutex);
  return impl_->compilations;
}

}  // namespace plat
