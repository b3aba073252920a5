#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/net/proxy_pac.h"
#include "platform/net/proxy_settings.h"
#include "tests/support/proxy_schema.h"

using namespace plat;

namespace {

// Sets (or with nullptr unsets) one variable for a scope.
class EnvVar {
public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

// No proxy variable of the machine's leaks into a test.
struct CleanProxyEnvironment {
  EnvVar a{"http_proxy", nullptr}, b{"https_proxy", nullptr}, c{"HTTPS_PROXY", nullptr}, d{"all_proxy", nullptr},
      e{"ALL_PROXY", nullptr}, f{"no_proxy", nullptr}, g{"NO_PROXY", nullptr}, h{"HTTP_PROXY", nullptr};
};

URL u(const char* s) { return *URL::parse(s); }

std::string first(const std::vector<ProxyEntry>& list) {
  if (list.empty()) return "empty";
  const auto& e = list[0];
  if (e.type == kCFProxyTypeNone) return "direct";
  if (e.type == kCFProxyTypeAutoConfigurationURL) return "pac " + e.autoConfigurationURL.value_or("");
  return e.type + " " + e.host + ":" + std::to_string(e.port);
}

}  // namespace

TEST(ProxyExceptions, Table) {
  const std::vector<std::string> ex = {"localhost", ".corp.test", "*.wild.test", "plain.test", "10.0.0.0/8",
                                       "only80.test:80", "::1"};
  struct Case {
    const char* host;
    int port;
    bool direct;
  } cases[] = {
      {"localhost", 80, true},     {"LOCALHOST", 80, true},     {"a.corp.test", 443, true},
      {"corp.test", 80, true},     {"xcorp.test", 80, false},   {"b.wild.test", 80, true},
      {"sub.plain.test", 80, true}, {"plain.test", 80, true},   {"10.1.2.3", 80, true},
      {"11.1.2.3", 80, false},     {"only80.test", 80, true},   {"only80.test", 443, false},
      {"::1", 80, true},           {"example.test", 80, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostMatchesProxyExceptions(c.host, c.port, ex), c.direct) << c.host;
  EXPECT_TRUE(hostMatchesProxyExceptions("anything", 1, {"*"}));
  EXPECT_FALSE(hostMatchesProxyExceptions("anything", 1, {}));
}

TEST(ProxySettings, FromTheEnvironment) {
  CleanProxyEnvironment clean;
  EnvVar http("http_proxy", "http://ann:p%40ss@127.0.0.1:3128/");
  EnvVar https("HTTPS_PROXY", "127.0.0.2:3129");
  EnvVar no("no_proxy", "skip.test, .inner.test");
  auto s = environmentProxySettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(first(proxiesForURL(u("http://a.test/x"), *s)), "kCFProxyTypeHTTP 127.0.0.1:3128");
  EXPECT_EQ(proxiesForURL(u("http://a.test/x"), *s)[0].password, "p@ss");
  EXPECT_EQ(first(proxiesForURL(u("https://a.test/x"), *s)), "kCFProxyTypeHTTPS 127.0.0.2:3129");
  EXPECT_EQ(first(proxiesForURL(u("http://skip.test/"), *s)), "direct");
  EXPECT_EQ(first(proxiesForURL(u("https://x.inner.test/"), *s)), "direct");
  EXPECT_EQ(first(proxiesForURL(u("ftp://a.test/"), *s)), "direct");
  {
    EnvVar all("all_proxy", "socks5://127.0.0.3");
    auto t = environmentProxySettings();
    ASSERT_TRUE(t);
    EXPECT_EQ(first(proxiesForURL(u("ftp://a.test/"), *t)), "kCFProxyTypeSOCKS 127.0.0.3:1080");
    EXPECT_EQ(first(proxiesForURL(u("http://a.test/"), *t)), "kCFProxyTypeHTTP 127.0.0.1:3128");
  }
  {
    // The upper-case HTTP_PROXY can come from a request header under CGI: never read.
    CleanProxyEnvironment none;
    EnvVar upper("HTTP_PROXY", "http://127.0.0.9:1/");
    EXPECT_EQ(first(proxiesForURL(u("http://a.test/"), *environmentProxySettings())), "direct");
  }
  {
    EnvVar bad("http_proxy", "https://tls-proxy.test:443");
    EXPECT_FALSE(environmentProxySettings()) << "a proxy that can't be used is not silently skipped";
  }
}

TEST(ProxySettings, FromGSettingsWhereTheSchemaIsInstalled) {
  CleanProxyEnvironment clean;
  std::string dir = qvtest::compiledProxySchemaDirectory();
  ASSERT_FALSE(dir.empty()) << "glib-compile-schemas";
  ProxySettingsSource source(dir);
  ASSERT_TRUE(source.hasSchema());
  EnvVar env("http_proxy", "http://127.0.0.7:7/");
  // "none" leaves the decision to the environment.
  EXPECT_EQ(first(proxiesForURL(u("http://a.test/"), *source.read())), "kCFProxyTypeHTTP 127.0.0.7:7");

  ASSERT_TRUE(source.setString("mode", "manual"));
  ASSERT_TRUE(source.setString("http/host", "127.0.0.5"));
  ASSERT_TRUE(source.setInt("http/port", 3130));
  ASSERT_TRUE(source.setString("socks/host", "127.0.0.6"));
  ASSERT_TRUE(source.setInt("socks/port", 1081));
  auto s = source.read();
  ASSERT_TRUE(s);
  EXPECT_EQ(first(proxiesForURL(u("http://a.test/"), *s)), "kCFProxyTypeHTTP 127.0.0.5:3130");
  EXPECT_EQ(first(proxiesForURL(u("https://a.test/"), *s)), "kCFProxyTypeSOCKS 127.0.0.6:1081");
  EXPECT_EQ(first(proxiesForURL(u("http://127.0.0.1:8080/"), *s)), "direct") << "the schema's default exceptions";
  ASSERT_TRUE(source.setStrings("ignore-hosts", {}));
  EXPECT_EQ(first(proxiesForURL(u("http://127.0.0.1:8080/"), *source.read())), "kCFProxyTypeHTTP 127.0.0.5:3130");

  ASSERT_TRUE(source.setString("mode", "auto"));
  ASSERT_TRUE(source.setString("autoconfig-url", "file:///etc/proxy.pac"));
  EXPECT_EQ(first(proxiesForURL(u("http://a.test/"), *source.read())), "pac file:///etc/proxy.pac");
}

TEST(ProxySettings, ASourceFollowsTheEnvironmentAndItsOwnWritesAtOnce) {
  CleanProxyEnvironment clean;
  std::string dir = qvtest::compiledProxySchemaDirectory();
  ASSERT_FALSE(dir.empty()) << "glib-compile-schemas";
  ProxySettingsSource environmentOnly("/nonexistent-schema-folder");
  ProxySettingsSource desktop(dir);  // mode "none": the environment decides
  ASSERT_TRUE(desktop.hasSchema());
  ASSERT_FALSE(environmentOnly.hasSchema());
  // Each step changes one variable; every read after it sees the change.
  struct Step {
    const char* name;
    const char* value;  // nullptr: unset
    const char* want;   // nullptr: the settings can't be used
  } steps[] = {
      {"http_proxy", "http://127.0.0.1:3128/", "kCFProxyTypeHTTP 127.0.0.1:3128"},
      {"http_proxy", "http://127.0.0.1:3129/", "kCFProxyTypeHTTP 127.0.0.1:3129"},
      {"no_proxy", "a.test", "direct"},
      {"no_proxy", nullptr, "kCFProxyTypeHTTP 127.0.0.1:3129"},
      {"http_proxy", "https://tls-proxy.test:443", nullptr},
      {"http_proxy", "", "direct"},
      {"ALL_PROXY", "socks5://127.0.0.3", "kCFProxyTypeSOCKS 127.0.0.3:1080"},
      {"ALL_PROXY", nullptr, "direct"},
  };
  for (const auto& step : steps) {
    if (step.value)
      ::setenv(step.name, step.value, 1);
    else
      ::unsetenv(step.name);
    for (const ProxySettingsSource* source : {&environmentOnly, &desktop}) {
      for (int again = 0; again < 2; ++again) {
        auto s = source->read();
        std::string where = std::string(step.name) + "=" + (step.value ? step.value : "(unset)") +
                            (source == &desktop ? " with a schema" : " without one");
        if (!step.want) {
          EXPECT_FALSE(s) << where;
          continue;
        }
        ASSERT_TRUE(s) << where;
        EXPECT_EQ(first(proxiesForURL(u("http://a.test/"), *s)), step.want) << where;
      }
    }
  }

  // The desktop's own mode, set and taken back, decides from the next read on.
  ::setenv("http_proxy", "http://127.0.0.1:3128/", 1);
  ASSERT_TRUE(desktop.setString("mode", "manual"));
  ASSERT_TRUE(desktop.setString("http/host", "127.0.0.5"));
  ASSERT_TRUE(desktop.setInt("http/port", 3130));
  EXPECT_EQ(first(proxiesForURL(u("http://a.test/"), *desktop.read())), "kCFProxyTypeHTTP 127.0.0.5:3130");
  ASSERT_TRUE(desktop.setInt("http/port", 3131));
  EXPECT_EQ(first(proxiesForURL(u("http://a.test/"), *desktop.read())), "kCFProxyTypeHTTP 127.0.0.5:3131");
  ASSERT_TRUE(desktop.setString("mode", "none"));
  EXPECT_EQ(first(proxiesForURL(u("http://a.test/"), *desktop.read())), "kCFProxyTypeHTTP 127.0.0.1:3128");
}

TEST(PACScript, AnswersAndHelpers) {
  struct Case {
    const char* answer;
    const char* url;
    const char* first;
    size_t count;
  } answers[] = {
      {"PROXY 127.0.0.1:3128; DIRECT", "http://a.test/", "kCFProxyTypeHTTP 127.0.0.1:3128", 2},
      {"proxy 127.0.0.1:3128", "https://a.test/", "kCFProxyTypeHTTPS 127.0.0.1:3128", 1},
      {" SOCKS5 [::1]:1080 ;DIRECT", "http://a.test/", "kCFProxyTypeSOCKS ::1:1080", 2},
      {"HTTPS tls.test:443; DIRECT", "http://a.test/", "direct", 1},
      {"PROXY nohost; PROXY h:0; DIRECT", "http://a.test/", "direct", 1},
      {"", "http://a.test/", "empty", 0},
  };
  for (const auto& c : answers) {
    auto list = parsePACAnswer(c.answer, u(c.url));
    EXPECT_EQ(first(list), c.first) << c.answer;
    EXPECT_EQ(list.size(), c.count) << c.answer;
  }

  const std::string script = R"JS(
    function FindProxyForURL(url, host) {
      if (isPlainHostName(host)) return "DIRECT";
      if (dnsDomainIs(host, ".corp.test") && shExpMatch(url, "http://*/private/*")) return "PROXY 10.0.0.1:1";
      if (isInNet(host, "127.0.0.0", "255.0.0.0")) return "PROXY 127.0.0.1:2";
      if (dnsResolve("localhost") === "127.0.0.1" && url.indexOf("secret") < 0) return "SOCKS 127.0.0.1:3";
      return "PROXY 127.0.0.1:4";
    })JS";
  struct {
    const char* url;
    const char* first;
  } runs[] = {
      {"http://intranet/", "direct"},
      {"http://a.corp.test/private/x", "kCFProxyTypeHTTP 10.0.0.1:1"},
      {"http://127.0.0.9/", "kCFProxyTypeHTTP 127.0.0.1:2"},
      {"http://a.test/", "kCFProxyTypeSOCKS 127.0.0.1:3"},
      {"http://a.test/secret", "kCFProxyTypeHTTP 127.0.0.1:4"},
      // A script sees no path or query of an https URL.
      {"https://a.test/secret?q", "kCFProxyTypeSOCKS 127.0.0.1:3"},
  };
  for (const auto& r : runs) {
    auto list = proxiesForAutoConfigurationScript(script, u(r.url), 5);
    ASSERT_TRUE(list) << r.url;
    EXPECT_EQ(first(*list), r.first) << r.url;
  }
  Error e;
  EXPECT_FALSE(proxiesForAutoConfigurationScript("syntax error here", u("http://a.test/"), 5, &e));
  EXPECT_FALSE(proxiesForAutoConfigurationScript("var x = 1;", u("http://a.test/"), 5, &e));
  EXPECT_FALSE(proxiesForAutoConfigurationScript("function FindProxyForURL(){ return 7; }", u("http://a.test/"), 5));
  // A script that tries to take all memory is stopped.
  EXPECT_FALSE(proxiesForAutoConfigurationScript(
      "function FindProxyForURL(){ var a = ['x']; for (;;) a.push(a[a.length - 1] + a[a.length - 1]); }",
      u("http://a.test/"), 30));
}

TEST(PACScript, AnEndlessScriptIsStoppedAtItsLimit) {
  const char* scripts[] = {
      "function FindProxyForURL(u, h) { for (;;) {} }",
      // Each test backtracks past 2^40 steps; the engine's own cap of 1e9 steps a call, caught, would go on for days.
      "function FindProxyForURL(u, h) {"
      "  var re = /^(a+)+$/, s = new Array(41).join('a') + 'b';"
      "  for (;;) { try { re.test(s); } catch (e) {} } }",
      "function FindProxyForURL(u, h) {"
      "  var s = new Array(41).join('a') + 'b';"
      "  for (;;) { try { s.replace(/^(a|aa)+$/, 'x'); } catch (e) {} } }",
  };
  for (const char* script : scripts) {
    double before = currentClock().monotonic();
    Error e;
    auto list = proxiesForAutoConfigurationScript(script, u("http://a.test/"), 0.2, &e);
    EXPECT_FALSE(list) << script;
    EXPECT_NE(e.localizedDescription().find("out of time"), std::string::npos) << e.localizedDescription();
    // Loose bound: the point is that it ends, not how fast.
    EXPECT_LT(currentClock().monotonic() - before, 20) << script;
  }
}

TEST(PACEvaluator, RunsOffTheCallersThreadAndCachesPerScriptAndHost) {
  auto& ev = PACEvaluator::shared();
  ev.clearCache();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<std::vector<ProxyEntry>>> results;
  std::vector<std::thread::id> threads;
  auto done = [&](std::optional<std::vector<ProxyEntry>> r) {
    std::lock_guard l(m);
    results.push_back(std::move(r));
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  };
  auto wait = [&](size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return results.size() >= n; });
  };
  const std::string script = "function FindProxyForURL(u, h) { return 'PROXY ' + h + ':8080'; }";
  unsigned long runs = ev.evaluations();
  // The script sees only the origin of an https URL: one evaluation for both.
  ev.evaluate(script, u("https://one.test/a"), done);
  ev.evaluate(script, u("https://one.test/b"), done);
  ev.evaluate(script, u("http://two.test/"), done);
  ASSERT_TRUE(wait(3));
  EXPECT_EQ(ev.evaluations() - runs, 2u) << "the second URL of one.test is answered from the cache";
  EXPECT_EQ(first(*results[1]), "kCFProxyTypeHTTPS one.test:8080");
  EXPECT_EQ(first(*results[2]), "kCFProxyTypeHTTP two.test:8080");
  EXPECT_NE(threads[0], std::this_thread::get_id());

  std::string dir = makeTemporaryDirectory("qv-pac");
  std::string latin1 = plat::pathJoin(dir, "latin1.pac");
  // "\xE9" is ISO Latin-1 and not UTF-8: the file is still run.
  ASSERT_TRUE(atomicWrite(latin1, "// caf\xE9\nfunction FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:9'; }"));
  ev.evaluateFile(latin1, u("http://three.test/"), done);
  ev.evaluateFile(plat::pathJoin(dir, "missing.pac"), u("http://three.test/"), done);
  ev.evaluateFile(dir, u("http://three.test/"), done);  // a folder is no script
  ASSERT_TRUE(wait(6));
  ASSERT_TRUE(results[3]);
  EXPECT_EQ(first(*results[3]), "kCFProxyTypeHTTP 127.0.0.1:9");
  EXPECT_FALSE(results[4]);
  EXPECT_FALSE(results[5]);
  removeTree(dir);
}

TEST(PACEvaluator, AnswersAreCachedByWhatTheScriptSees) {
  auto& ev = PACEvaluator::shared();
  ev.clearCache();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<std::vector<ProxyEntry>>> results;
  auto done = [&](std::optional<std::vector<ProxyEntry>> r) {
    std::lock_guard l(m);
    results.push_back(std::move(r));
    cv.notify_all();
  };
  // The whole URL of plain http reaches the script: two paths, two answers.
  const std::string script =
      "function FindProxyForURL(u, h) { return u.indexOf('/private/') >= 0 ? 'PROXY 127.0.0.1:1' : 'DIRECT'; }";
  ev.evaluate(script, u("http://one.test/private/x"), done);
  ev.evaluate(script, u("http://one.test/public/y"), done);
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return results.size() >= 2; }));
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ(first(*results[0]), "kCFProxyTypeHTTP 127.0.0.1:1");
  EXPECT_EQ(first(*results[1]), "direct");
}

TEST(PACScript, NothingAScriptDoesEndsTheProcess) {
  const char* scripts[] = {
      // The entry point itself is a getter that throws.
      "Object.defineProperty(this, 'FindProxyForURL', { get: function () { throw new Error('no'); } });",
      // What is thrown can't be made a text.
      "function FindProxyForURL(u, h) { throw { toString: function () { throw 1; } }; }",
      "throw { toString: function () { throw { toString: function () { throw 2; } }; } };",
      // The answer is an object whose text conversion throws.
      "function FindProxyForURL(u, h) { return { toString: function () { throw 3; } }; }",
      "Object.defineProperty(this, 'FindProxyForURL', { get: function () { for (;;) {} } });",
  };
  for (const char* script : scripts) {
    Error e;
    EXPECT_FALSE(proxiesForAutoConfigurationScript(script, u("http://a.test/"), 0.5, &e)) << script;
    EXPECT_NE(e.localizedDescription().find("PAC script failed"), std::string::npos) << e.localizedDescription();
  }
}

TEST(PACScript, AScriptAtTheHeapCapIsStoppedNearItsLimit) {
  const char* scripts[] = {
      // Keeps the heap full, so that every allocation fails and is caught.
      "function FindProxyForURL(u, h) { var keep = [];"
      "  for (;;) { try { keep.push(new Array(200).join('x') + keep.length); } catch (e) {} } }",
      "function FindProxyForURL(u, h) { var keep = [];"
      "  for (;;) { try { keep.push({a: keep.length, b: [keep.length]}); } catch (e) {} } }",
  };
  for (const char* script : scripts) {
    const double limit = 1.0;
    double before = currentClock().monotonic();
    Error e;
    EXPECT_FALSE(proxiesForAutoConfigurationScript(script, u("http://a.test/"), limit, &e));
    // Loose: within a small factor of the limit, whatever the machine.
    EXPECT_LT(currentClock().monotonic() - before, 5 * limit) << script;
  }
}

TEST(PACScript, NoLookUpIsQueuedPastTheDeadline) {
  unsigned long queued = pacLookupsQueued(), inTime = pacLookupsAnsweredInTime();
  Error e;
  EXPECT_FALSE(proxiesForAutoConfigurationScript(
      "function FindProxyForURL(u, h) { for (;;) { try { dnsResolve('localhost'); } catch (e) {} } }",
      u("http://a.test/"), 0.3, &e));
  unsigned long wasted = (pacLookupsQueued() - queued) - (pacLookupsAnsweredInTime() - inTime);
  // At most the one look-up that was under way when time ran out.
  EXPECT_LE(wasted, 1u);
}

namespace {

// Hands scripts to the shared evaluator and waits for each answer; under a
// hand-driven clock it moves the clock on while it waits, so that a script
// that loops runs out of time.
struct Evaluations {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<std::vector<ProxyEntry>>> results;
  ManualClock* clock = nullptr;

  std::optional<std::vector<ProxyEntry>> run(const std::string& script, const char* url) {
    size_t n;
    {
      std::lock_guard l(m);
      n = results.size();
    }
    PACEvaluator::shared().evaluate(script, u(url), [this](std::optional<std::vector<ProxyEntry>> r) {
      std::lock_guard l(m);
      results.push_back(std::move(r));
      cv.notify_all();
    });
    std::unique_lock l(m);
    for (int i = 0; i < 3000 && results.size() <= n; ++i) {
      if (clock) clock->advance(1);
      cv.wait_for(l, std::chrono::milliseconds(10));
    }
    EXPECT_GT(results.size(), n) << "no answer for " << url;
    return results.size() > n ? results[n] : std::nullopt;
  }
};

}  // namespace

TEST(PACEvaluator, CompilesAScriptOnceForAllItsURLs) {
  auto& ev = PACEvaluator::shared();
  ev.clearCache();
  const std::string script =
      "var calls = 0;"
      "function FindProxyForURL(u, h) { ++calls; return shExpMatch(u, '*/private/*') ? 'PROXY 127.0.0.1:' + calls : "
      "'DIRECT'; }";
  Evaluations e;
  unsigned long compiles = ev.compilations(), runs = ev.evaluations();
  for (int i = 1; i <= 40; ++i) {
    std::string url = "http://one.test/" + std::string(i % 2 ? "private" : "public") + "/" + std::to_string(i);
    auto r = e.run(script, url.c_str());
    ASSERT_TRUE(r) << url;
    // The script's own state lives on between URLs: one heap, one compile.
    EXPECT_EQ(first(*r), i % 2 ? "kCFProxyTypeHTTP 127.0.0.1:" + std::to_string(i) : "direct") << url;
  }
  EXPECT_EQ(ev.compilations() - compiles, 1u);
  EXPECT_EQ(ev.evaluations() - runs, 40u);
  // Another script text is a script of its own.
  auto other = e.run("function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:9'; }", "http://one.test/private/1");
  ASSERT_TRUE(other);
  EXPECT_EQ(first(*other), "kCFProxyTypeHTTP 127.0.0.1:9");
  EXPECT_EQ(ev.compilations() - compiles, 2u);
  ev.clearCache();
}

TEST(PACEvaluator, TextsAlikeInLengthAndPrefixAreScriptsOfTheirOwn) {
  auto& ev = PACEvaluator::shared();
  ev.clearCache();
  Evaluations e;
  // Same length, same first bytes: only the last rule's port differs.
  std::string rules;
  for (int i = 0; i < 200; ++i) rules += "if (shExpMatch(h, '*.dept" + std::to_string(i) + ".test')) return 'DIRECT';\n";
  auto script = [&](char port) {
    return "function FindProxyForURL(u, h) {\n" + rules + "return 'PROXY 127.0.0.1:" + port + "'; }";
  };
  unsigned long compiles = ev.compilations();
  for (int round = 0; round < 2; ++round) {
    for (char port : {'1', '2', '3'}) {
      auto r = e.run(script(port), "http://one.test/a");
      ASSERT_TRUE(r) << port;
      EXPECT_EQ(first(*r), std::string("kCFProxyTypeHTTP 127.0.0.1:") + port) << "round " << round;
    }
  }
  // A text made again is the script made before: compiled once, answered from the cache.
  EXPECT_EQ(ev.compilations() - compiles, 3u);
  EXPECT_EQ(PACScript::make(script('1'))->id(), PACScript::make(script('1'))->id());
  EXPECT_NE(PACScript::make(script('1'))->id(), PACScript::make(script('2'))->id());
  ev.clearCache();
}

TEST(PACScript, WhatOfItsURLAScriptLooksAt) {
  using Patterns = std::optional<std::vector<std::string>>;
  const Patterns perURL;  // the script may look at its URL some other way
  struct Case {
    const char* script;
    Patterns patterns;
  } cases[] = {
      {"function FindProxyForURL(u, h) { return 'DIRECT'; }", std::vector<std::string>{}},
      {"var p = 'PROXY a:1'; // a comment with u and / and ` in it\n/* and url */"
       "function FindProxyForURL(url, host) { if (shExpMatch(url, '*/a/*') || shExpMatch(host, '*.x')) return p;"
       " return shExpMatch(url, \"*/b/*\") && !shExpMatch( url , '*/a/*' ) ? 'DIRECT' : p; }",
       std::vector<std::string>{"*/a/*", "*/b/*"}},
      // The URL argument used any other way.
      {"function FindProxyForURL(u, h) { return u.indexOf('/a/') >= 0 ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"function FindProxyForURL(u, h) { return shExpMatch(h + u, '*/a/*') ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"function FindProxyForURL(u, h) { var v = u; return shExpMatch(v, '*/a/*') ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"function FindProxyForURL(u, h) { return shExpMatch(arguments[0], '*/a/*') ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"function FindProxyForURL(u, h) { return eval('u').length > 9 ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"function FindProxyForURL(u, h) { return shExpMatch(u, '*/\\x61/*') ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"function FindProxyForURL(u, h) { return shExpMatch(u, '*/\xC3\xA9/*') ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"function FindProxyForURL(u, h) { return shExpMatch(u, p) ? 'DIRECT' : 'PROXY a:1'; } var p = '*';", perURL},
      {"function FindProxyForURL(u, h) { return /\\/a\\//.test(u) ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"function FindProxyForURL(\\u0075, h) { return \\u0075; }", perURL},
      // shExpMatch no longer the native one.
      {"function shExpMatch(a, b) { return a.length > 9; }"
       "function FindProxyForURL(u, h) { return shExpMatch(u, '*') ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"var shExpMatch = function (a, b) { return a.length > 9; };"
       "function FindProxyForURL(u, h) { return shExpMatch(u, '*') ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      {"this['shExp' + 'Match'] = null;"
       "function FindProxyForURL(u, h) { return shExpMatch(u, '*') ? 'DIRECT' : 'PROXY a:1'; }", perURL},
      // Another FindProxyForURL, or the entry point replaced.
      {"function FindProxyForURL(u, h) { return 'DIRECT'; }"
       "function FindProxyForURL(v, h) { return v; }", perURL},
      {"function FindProxyForURL(u, h) { return 'DIRECT'; } var f = FindProxyForURL;", perURL},
      // State that lives on between calls.
      {"var n = 0; function FindProxyForURL(u, h) { ++n; return 'PROXY a:' + n; }", perURL},
      {"var n = 0; function FindProxyForURL(u, h) { n += 1; return 'PROXY a:' + n; }", perURL},
      {"var n = 0; function FindProxyForURL(u, h) { n = 1; return 'DIRECT'; }", perURL},
      // Text the reading does not follow.
      {"function FindProxyForURL(u, h) { return 'DIRECT'; } /* open", perURL},
      {"function FindProxyForURL(u, h) { return 'DIRECT; }", perURL},
      {"var x = 4 / 2; function FindProxyForURL(u, h) { return 'DIRECT'; }", perURL},
      {"var x\xC2\xA0= 1; function FindProxyForURL(u, h) { return 'DIRECT'; }", perURL},
      {"var n = 1;", perURL},
  };
  for (const auto& c : cases) EXPECT_EQ(pacURLPatterns(c.script), c.patterns) << c.script;
  // A script cut anywhere (in a text, a comment, a name, a call) is read
  // within its bytes, and names no pattern the whole script lacks.
  const std::string whole = cases[1].script;
  for (size_t n = 0; n <= whole.size(); ++n) {
    // A buffer of exactly the cut's size, so that a read past it is seen (ASan).
    const std::vector<char> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    auto cut = pacURLPatterns(std::string_view(bytes.data(), bytes.size()));
    if (!cut) continue;
    for (const auto& p : *cut)
      EXPECT_TRUE(p == "*/a/*" || p == "*/b/*") << n << ": " << p;
  }
}

TEST(PACEvaluator, URLsThatMatchTheSameExpressionsShareAnAnswer) {
  auto& ev = PACEvaluator::shared();
  ev.clearCache();
  Evaluations e;
  const std::string script =
      "function FindProxyForURL(url, host) {"
      "  if (shExpMatch(url, 'http://*/private/*')) return 'PROXY 127.0.0.1:1';"
      "  return shExpMatch(host, '*.corp.test') ? 'PROXY 127.0.0.1:2' : 'DIRECT'; }";
  struct Case {
    const char* url;
    const char* answer;
    unsigned long runs;  // of the script so far
  } cases[] = {
      {"http://a.corp.test/x/1", "kCFProxyTypeHTTP 127.0.0.1:2", 1},
      {"http://a.corp.test/y/2?v=1", "kCFProxyTypeHTTP 127.0.0.1:2", 1},
      {"http://a.corp.test/private/3", "kCFProxyTypeHTTP 127.0.0.1:1", 2},
      {"http://a.corp.test/private/4", "kCFProxyTypeHTTP 127.0.0.1:1", 2},
      {"http://b.test/x/1", "direct", 3},
      {"http://b.test/private/1", "kCFProxyTypeHTTP 127.0.0.1:1", 4},
      {"https://a.corp.test/private/5", "kCFProxyTypeHTTPS 127.0.0.1:2", 5},  // the script sees the origin
      {"http://a.corp.test:8080/z", "kCFProxyTypeHTTP 127.0.0.1:2", 5},
  };
  const unsigned long runs = ev.evaluations();
  for (const auto& c : cases) {
    auto r = e.run(script, c.url);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(first(*r), c.answer) << c.url;
    EXPECT_EQ(ev.evaluations() - runs, c.runs) << c.url;
  }
  ev.clearCache();
}

TEST(PACScript, ShellExpressions) {
  struct Case {
    const char* str;
    const char* pattern;
    bool match;
  } cases[] = {
      {"a.corp.test", "*.corp.test", true},   {"corp.test", "*.corp.test", false},
      {"a.b.corp.test", "*.corp.test", true}, {"abc", "a?c", true},
      {"ac", "a?c", false},                   {"a\xC3\xA9" "c", "a?c", true},  // one character, two bytes
      {"a.b", "a.b", true},                   {"axb", "a.b", false},          // "." is itself
      {"a+b", "a+b", true},                   {"", "*", true},
      {"", "", true},                         {"x", "", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},
      {"http://h/x/private/y", "*/private/*", true},
      // The literal head and tail of a pattern, where they overlap and beside a "?".
      {"aba", "ab*ba", false},                {"abba", "ab*ba", true},
      {"xa.test", "a*", false},               {"abc", "*b?", true},
      {"a\xC3\xA9", "*?", true},              {"ab", "?*b", true},
  };
  for (const auto& c : cases) {
    std::string script = std::string("function FindProxyForURL(u, h) { return shExpMatch('") + c.str + "', '" +
                         c.pattern + "') ? 'PROXY 127.0.0.1:1' : 'DIRECT'; }";
    auto list = proxiesForAutoConfigurationScript(script, u("http://a.test/"), 5);
    ASSERT_TRUE(list) << c.str << " " << c.pattern;
    EXPECT_EQ(first(*list), c.match ? "kCFProxyTypeHTTP 127.0.0.1:1" : "direct") << c.str << " " << c.pattern;
  }
}

TEST(PACEvaluator, AnOverrunCostsOnlyItsURLAndIsTriedAgainLater) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  auto& ev = PACEvaluator::shared();
  ev.clearCache();
  Evaluations e;
  e.clock = clock.get();
  const std::string script =
      "function FindProxyForURL(u, h) { if (h == 'slow.test') for (;;) {} return 'PROXY 127.0.0.1:7'; }";
  unsigned long runs = ev.evaluations();
  EXPECT_FALSE(e.run(script, "http://slow.test/"));
  // Other URLs still get the script's answer.
  for (const char* url : {"http://one.test/", "http://two.test/a"}) {
    auto r = e.run(script, url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(first(*r), "kCFProxyTypeHTTP 127.0.0.1:7") << url;
  }
  EXPECT_EQ(ev.evaluations() - runs, 3u);
  // The URL that overran is not run again at once...
  e.clock = nullptr;
  EXPECT_FALSE(e.run(script, "http://slow.test/"));
  EXPECT_EQ(ev.evaluations() - runs, 3u);
  // ...but later, once.
  clock->advance(600);
  e.clock = clock.get();
  EXPECT_FALSE(e.run(script, "http://slow.test/"));
  EXPECT_EQ(ev.evaluations() - runs, 4u);
  ev.clearCache();
}

// A script that overruns on every URL: after a few it is set aside (the
// requests go direct), and a burst of requests waits neither on it nor on
// each other for long.
TEST(PACEvaluator, AScriptThatOverrunsOnEveryURLIsSetAsideAndHoldsNoRequestLong) {
  auto& ev = PACEvaluator::shared();
  ev.clearCache();
  const double limit = ev.timeLimit();
  ev.setTimeLimit(0.2);
  const std::string script = "function FindProxyForURL(u, h) { for (;;) {} }";
  Evaluations e;
  const unsigned long runs = ev.evaluations();
  for (int i = 0; i < 10; ++i) {
    const std::string url = "http://one" + std::to_string(i) + ".test/";
    EXPECT_FALSE(e.run(script, url.c_str())) << url;
  }
  EXPECT_EQ(ev.evaluations() - runs, 3u) << "the script was run again after it had overrun on 3 URLs";

  std::mutex m;
  std::condition_variable cv;
  size_t answered = 0, proxied = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    ev.evaluate(script, u(("http://burst" + std::to_string(i) + ".test/").c_str()), [&](auto r) {
      std::lock_guard l(m);
      ++answered;
      proxied += r ? 1 : 0;
      cv.notify_all();
    });
  }
  {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return answered == 100; })) << answered;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(proxied, 0u);
  EXPECT_EQ(ev.evaluations() - runs, 3u);
  // Loose bound: 100 overruns one after another would take 20 s.
  EXPECT_LT(took, 10);
  ev.setTimeLimit(limit);
  ev.clearCache();
}

TEST(PACEvaluator, FailuresAndAnswersMadeWhileALookUpFailedStandAShortTime) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  auto& ev = PACEvaluator::shared();
  ev.clearCache();
  Evaluations e;
  struct Case {
    const char* name;
    std::string script;
    bool answers;
    bool forGood;
  } cases[] = {
      // ".invalid" never resolves: as in an outage, the answer may differ once it is over.
      {"failed look-up", "function FindProxyForURL(u, h) { return isResolvable('x.invalid') ? 'DIRECT' : 'PROXY 127.0.0.1:1'; }",
       true, false},
      {"throws", "function FindProxyForURL(u, h) { throw new Error('not yet'); }", false, false},
      {"no look-up", "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:2'; }", true, true},
  };
  for (const auto& c : cases) {
    unsigned long runs = ev.evaluations();
    EXPECT_EQ(e.run(c.script, "http://a.test/").has_value(), c.answers) << c.name;
    e.run(c.script, "http://a.test/");
    EXPECT_EQ(ev.evaluations() - runs, 1u) << c.name << ": the second is answered from the cache";
    clock->advance(120);
    e.run(c.script, "http://a.test/");
    EXPECT_EQ(ev.evaluations() - runs, c.forGood ? 1u : 2u) << c.name;
  }
  ev.clearCache();
}
