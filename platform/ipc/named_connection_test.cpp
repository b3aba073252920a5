/*
 * Tests the line message codec, and the named connection server and proxy. The fixture gives each
 * test a fresh 0700 folder as XDG_RUNTIME_DIR, then restores or unsets the earlier value. The
 * server tests drive the service through RemoteProxy or raw LocalConnection lines. Their handlers
 * block on a condition variable to hold callers inside. They check call order, name ownership,
 * dropping of bad lines, call timeouts, the caller bound, and fairness against slow or greedy
 * callers.
 */
#include "platform/ipc/named_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/foundation/file_util.h"

namespace plat {
namespace {

// Each test has a runtime folder of its own, so names never meet.
class NamedConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = makeTemporaryDirectory("namedconn");
    ::chmod(dir_.c_str(), 0700);
    // The earlier value is kept so TearDown can restore it; if there was none, TearDown unsets the
    // variable.
    const char* old = ::getenv("XDG_RUNTIME_DIR");
    if (old) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
    removeTree(dir_);
  }
  std::string dir_;
  std::optional<std::string> old_;
};

// Each case must encode to one line and decode back to an equal value, covering the int64
// extremes, quotes, backslashes, control characters, nesting and non-ASCII text.
TEST(RemoteMessage, EncodesAndDecodesEveryKindItCarries) {
  const Value cases[] = {
      Value(Array{}),
      Value(Array{Value("getReset")}),
      Value(Array{Value("menuclick"), Value(static_cast<long long>(-9223372036854775807LL - 1)), Value("/a/'b\"\\\n\t")}),
      Value(Array{Value(true), Value(false), Value(), Value(static_cast<long long>(9223372036854775807LL))}),
      Value(Array{Value(Array{Value("标题"), Value(0x110)}), Value(Array{})}),
      Value(Array{Value(std::string("\x01\x1f", 2)), Value("😀")}),
  };
  for (const Value& v : cases) {
    auto text = encodeMessage(v);
    ASSERT_TRUE(text) << v.description();
    // A raw newline would split the message, because connections read messages with readLine.
    EXPECT_EQ(text->find('\n'), std::string::npos);
    auto back = decodeMessage(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(Value(*back), v) << *text;
  }
}

TEST(RemoteMessage, RefusesWhatItDoesNotCarry) {
  // Only arrays of null, booleans, integers, valid UTF-8 strings and arrays encode; a bare string,
  // a float, a dictionary and an invalid byte each fail.
  EXPECT_FALSE(encodeMessage(Value("not an array")));
  EXPECT_FALSE(encodeMessage(Value(Array{Value(1.5)})));
  EXPECT_FALSE(encodeMessage(Value(Array{Value(Dictionary{{"a", Value(1)}})})));
  EXPECT_FALSE(encodeMessage(Value(Array{Value(std::string("\xff"))})));
}

TEST(RemoteMessage, AMalformedOrOversizedLineIsNothing) {
  // Six levels of nesting is refused while four is allowed below, so the default depth limit lies
  // between the two.
  const std::string deep = std::string(6, '[') + std::string(6, ']');
  std::string many = "[";
  // A flat array of 5000 one-digit elements, only one level deep, which the decoder must refuse.
  for (int i = 0; i < 5000; ++i) many += i ? ",1" : "1";
  many += "]";
  // Cases cover stray or missing commas, leading zeros, fractions and exponents, lone surrogates,
  // raw tabs in strings, invalid UTF-8, integers past int64, and trailing text.
  const std::string cases[] = {
      "", "{}", "\"text\"", "[", "[1,]", "[,1]", "[1 2]", "[01]", "[1.5]", "[1e3]", "[-]", "[nul]",
      "[\"unterminated]", "[\"\\x\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"a\tb\"]", "[\"\xff\"]",
      "[99999999999999999999]", "[9223372036854775808]", "[] []", "[]x", deep, many,
  };
  for (const std::string& c : cases) EXPECT_FALSE(decodeMessage(c)) << c;
  EXPECT_TRUE(decodeMessage("[[[[]]]]")) << "four levels are allowed";
  // The int64 minimum decodes, because a negative magnitude may be one larger than the positive
  // limit.
  EXPECT_TRUE(decodeMessage("[-9223372036854775808]"));
  EXPECT_FALSE(decodeMessage("[\"" + std::string(70000, 'a') + "\"]")) << "longer than the limit";
}

// The handler answers echo and sum and returns nothing for other methods, which the proxy turns
// into a null value.
TEST_F(NamedConnectionTest, CallsReachTheServiceAndAnswersComeBackInOrder) {
  auto server = NamedConnectionServer::start("com.test.msg", [](const std::string& m, const Array& a) -> std::optional<Value> {
    if (m == "echo") return Value(a);
    if (m == "sum") return Value(static_cast<long long>(a[0].longLongValue() + a[1].longLongValue()));
    return std::nullopt;
  });
  ASSERT_TRUE(server);
  auto proxy = RemoteProxy::lookup("com.test.msg");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->call("sum", {Value(40), Value(2)})->longLongValue(), 42);
  EXPECT_EQ(*proxy->call("echo", {Value("a b"), Value(true)}), Value(Array{Value("a b"), Value(true)}));
  auto none = proxy->call("unknown");
  ASSERT_TRUE(none) << "a method without a result answers []";
  EXPECT_TRUE(none->isNull());
  EXPECT_FALSE(RemoteProxy::lookup("com.test.other")) << "nobody serves that name";
}

// A second start under a held name fails with EADDRINUSE and leaves the first service answering;
// once the first is destroyed, the name is free for a new service.
TEST_F(NamedConnectionTest, ANameIsHeldByOneServiceAndFreedWhenItStops) {
  auto first = NamedConnectionServer::start("com.test.msg", [](auto&, auto&) { return Value(1); });
  ASSERT_TRUE(first);
  Error error;
  EXPECT_FALSE(NamedConnectionServer::start("com.test.msg", [](auto&, auto&) { return Value(2); }, &error));
  EXPECT_EQ(error.code(), EADDRINUSE);
  EXPECT_EQ(RemoteProxy::lookup("com.test.msg")->call("x")->longLongValue(), 1) << "the first keeps answering";
  first.reset();
  // Destroying the service unregisters the name, so lookup's connect fails.
  EXPECT_FALSE(RemoteProxy::lookup("com.test.msg"));
  auto second = NamedConnectionServer::start("com.test.msg", [](auto&, auto&) { return Value(2); });
  ASSERT_TRUE(second);
  EXPECT_EQ(RemoteProxy::lookup("com.test.msg")->call("x")->longLongValue(), 2);
}

// Each bad line goes out on a fresh connection, and the service must close it without calling the
// handler.
TEST_F(NamedConnectionTest, AMalformedCallIsDroppedWithoutAnswerAndTheServiceGoesOn) {
  std::atomic<int> calls{0};
  auto server = NamedConnectionServer::start("com.test.msg", [&](auto&, auto&) {
    ++calls;
    return Value("ok");
  });
  ASSERT_TRUE(server);
  // The cases are non-message text, an empty array, a non-string first element, a truncated array,
  // an object, and a line over 70000 bytes.
  const std::string bad[] = {"not json", "[]", "[1]", "[\"m\",", "{\"m\":1}", "[\"m\"," + std::string(70000, '1') + "]"};
  for (const std::string& line : bad) {
    auto c = LocalConnection::connect(server->path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->sendLine(line));
    // A closed connection makes readLine fail within its 3-second wait instead of returning an
    // answer.
    EXPECT_FALSE(c->readLine(1024, 3.0)) << "no answer, the connection closed: " << line.substr(0, 20);
  }
  EXPECT_EQ(calls.load(), 0);
  auto proxy = RemoteProxy::lookup("com.test.msg");
  EXPECT_EQ(proxy->call("m")->string(), "ok");
}

TEST_F(NamedConnectionTest, ACallToAServiceThatDoesNotAnswerEndsInTime) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The handler blocks until release, so the 0.3-second call must time out and kill the proxy.
  auto server = NamedConnectionServer::start("com.test.msg", [&](auto&, auto&) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return release; });
    return Value(1);
  });
  ASSERT_TRUE(server);
  auto proxy = RemoteProxy::lookup("com.test.msg");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(proxy->call("slow", {}, 0.3));
  // Two seconds is well above the 0.3-second timeout yet far below the time the blocked handler
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(proxy->dead());
  EXPECT_FALSE(proxy->call("again")) << "a dead proxy fails at once";
  {
    // The handler is released before the server goes out of scope, since stop() joins the caller
    // thread still blocked in it.
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
}

// A local process that sends its call a byte at a time, slower than a call
// may take, neither keeps the service from another caller nor keeps its own
// connection.
TEST_F(NamedConnectionTest, ATricklingCallerCannotStallAnotherCaller) {
  // The handler echoes the method name, so each answer shows which call it belongs to.
  auto server = NamedConnectionServer::start("com.test.msg", [](const std::string& m, const Array&) -> std::optional<Value> {
    return Value(m);
  });
  ASSERT_TRUE(server);
  auto trickler = LocalConnection::connect(server->path());
  ASSERT_TRUE(trickler);
  std::atomic<bool> closed{false}, done{false};
  std::thread slow([&] {
    // A byte every 0.3 s: each read of the service gets one in time; the
    // call as a whole never comes. Ends when the service closes on it.
    const std::string call = "[\"getReset\"]";
    // The 12 bytes of the call at 0.3 s apiece take about 3.6 s, past the 2.0-second kCallSeconds,
    // so the service's read times out before the line ends; the index wraps so bytes keep coming.
    for (size_t i = 0; !done.load(); i = (i + 1) % call.size()) {
      // MSG_NOSIGNAL turns a send on a closed socket into an error instead of SIGPIPE, which ends
      // the loop.
      if (::send(trickler->fd(), &call[i], 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{trickler->fd(), POLLIN, 0};
      if (::poll(&p, 1, 300) > 0) {
        char b;
        // A zero-byte recv means the service closed; any other byte is read and ignored.
        if (::recv(trickler->fd(), &b, 1, 0) == 0) break;
      }
    }
    // closed is true only when the loop ended on its own, not because the test set done.
    closed = !done.load();
  });
  // Meanwhile another caller's calls all come back.
  for (int i = 0; i < 10; ++i) {
    // Each pass looks the name up anew, so the service must admit a fresh caller while the
    // trickler holds a place.
    auto proxy = RemoteProxy::lookup("com.test.msg");
    ASSERT_TRUE(proxy);
    auto answer = proxy->call("getSyncPath", {}, 5.0);
    ASSERT_TRUE(answer) << "call " << i << " was held up";
    EXPECT_EQ(answer->string(), "getSyncPath");
  }
  // The trickler is closed once its call had its time (bounded wait).
  for (int i = 0; i < 300 && !closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  slow.join();
  EXPECT_TRUE(closed.load()) << "a call that never came whole kept its connection";
}

// Callers are served side by side up to a bound; one past it waits its turn
// for a call's time and is then closed, and the service answers again when
// a caller is done.
TEST_F(NamedConnectionTest, CallersAreServedSideBySideUpToABound) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // Each call raises inside and blocks until release, so n callers stay in the handler and hold
  // every place.
  auto server = NamedConnectionServer::start("com.test.msg", [&](const std::string&, const Array&) -> std::optional<Value> {
    std::unique_lock<std::mutex> l(m);
    ++inside;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return Value(1);
  });
  ASSERT_TRUE(server);
  const size_t n = NamedConnectionServer::kMaxCallers;
  std::vector<std::unique_ptr<LocalConnection>> held;
  for (size_t i = 0; i < n; ++i) {
    held.push_back(LocalConnection::connect(server->path()));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(held.back()->sendLine("[\"slow\"]"));
  }
  {
    // Every one of them is inside the handler at the same time.
    std::unique_lock<std::mutex> l(m);
    // All n being inside at once shows the callers run side by side, not one after another.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return inside == static_cast<int>(n); })) << inside;
  }
  // With kMaxCallers at 8 this is the ninth connection, so it waits in waiting_; after
  // kCallSeconds with no free place it is dropped, which recv sees as end of stream.
  auto extra = LocalConnection::connect(server->path());
  ASSERT_TRUE(extra);
  char b;
  pollfd p{extra->fd(), POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 30000), 0);
  EXPECT_EQ(::recv(extra->fd(), &b, 1, 0), 0) << "the caller past the bound is closed";
  // The n held callers are still counted while they are blocked in the handler.
  EXPECT_EQ(server->callers(), n);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  // Once released, each held caller gets the reply [1].
  for (auto& c : held) EXPECT_EQ(c->readLine(1024, 30), "[1]");
  held.clear();
  // The server sees the callers go as their ends close; a caller that comes
  // before then is still past the bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 5 ms for up to 30 s.
  while (server->callers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server->callers(), 0u);
  auto proxy = RemoteProxy::lookup("com.test.msg");
  ASSERT_TRUE(proxy);
  const auto again = proxy->call("again", {}, 30);
  ASSERT_TRUE(again) << "a caller once the others have gone is served";
  EXPECT_EQ(again->longLongValue(), 1);
}

// Callers that hold every place and keep calling, reconnecting whenever
// they are closed, keep no newcomer out: each connection has its share of
// calls and time, and the newcomer is served before their next turn.
TEST_F(NamedConnectionTest, CallersThatHoldEveryPlaceKeepNoNewcomerOut) {
  // An echo handler lets each newcomer confirm that the answer is its own.
  auto server = NamedConnectionServer::start("com.test.msg", [](const std::string& m, const Array&) -> std::optional<Value> {
    return Value(m);
  });
  ASSERT_TRUE(server);
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> holders;
  for (size_t i = 0; i < NamedConnectionServer::kMaxCallers; ++i) {
    // Each holder calls every 100 ms, replaces a missing or dead proxy by looking up again, and
    // counts itself once after its first answer.
    holders.emplace_back([&] {
      std::unique_ptr<RemoteProxy> proxy;
      bool counted = false;
      while (!done.load()) {
        if (!proxy || proxy->dead()) proxy = RemoteProxy::lookup("com.test.msg");
        // RemoteProxy reconnects on its own at the connection's share, so a holder usually keeps
        // one proxy alive.
        if (proxy && proxy->call("getReset", {}, 5.0) && !counted) {
          counted = true;
          ++served;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // Waits up to 600 × 50 ms = 30 s for every holder to be served once, so all places are known to
  // be in use.
  for (int i = 0; i < 600 && served.load() < static_cast<int>(NamedConnectionServer::kMaxCallers); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(served.load(), static_cast<int>(NamedConnectionServer::kMaxCallers));
  int answered = 0;
  // Five newcomers in a row, each given 10 s, must each get their own answer back.
  for (int i = 0; i < 5; ++i) {
    auto proxy = RemoteProxy::lookup("com.test.msg");
    ASSERT_TRUE(proxy);
    auto answer = proxy->call("getSyncPath", {}, 10.0);
    if (answer && answer->string() == "getSyncPath") ++answered;
  }
  // done ends the holders' loops; each finishes its current call before it is joined.
  done = true;
  for (auto& t : holders) t.join();
  EXPECT_EQ(answered, 5) << "a newcomer was kept out by callers holding every place";
}

}  // namespace
}  // namespace plat
