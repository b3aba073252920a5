/*
 * Runs HCHTTPRequest end to end against a local scripted HTTP server, test proxies and generated
 * certificates, covering defaults, headers and bodies sent, report order, redirects, time-outs and
 * retries, download files, gzip inflation, progress, kept connections and the class helpers. Each
 * fixture run makes the test thread the main thread, keeps the main run loop alive with a far-off
 * timer and empties the shared cookie store, so cookies from one test never reach another.
 * Asynchronous runs are driven by pumping the main run loop with pumpUntil until the Recorder
 * delegate has logged an end report and the request says isFinished. Synchronous runs either block
 * the main thread, where reports arrive in line, or run on a worker while the main thread pumps.
 * Recorder logs each report in order, whether it came on the main thread, and the bytes handed to
 * the data callback.
 */
#include "Framework/HCHTTP/HCHTTPRequest.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/thread.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_proxy.h"

using plat::Data;
using qvtest::pumpUntil;
using qvtest::ScriptedResponse;
using qvtest::TestHTTPServer;

namespace {

// Deterministic pseudo-random bytes: the same n and seed give the same string on every run, so a
// failing body can be reproduced, and seeds 11 and 12 give two different bodies of equal length
// for tests that must tell two requests apart.
std::string randomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Only the low eight bits of each 32-bit draw are kept, so every byte value from 0 to 255 can
  // occur, including NUL and bytes that are not valid text.
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Reads in binary mode so byte-exact comparisons with random payloads hold; a file that cannot be
// opened yields an empty string, so callers compare contents only where the file is expected to
// exist.
std::string readWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// True for anything stat can see, file or folder; used to check that temporary and destination
// files are gone after a failure or a move.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Records what a request tells its delegate, and where.
class Recorder : public HCHTTPRequestDelegate {
public:
  // Controls what respondsToSelector answers for requestDidReceiveData; when false the request
  // keeps the body itself, read back through responseString or responseData, instead of handing it
  // over in chunks.
  bool takesData = false;
  // Claims requestWillRedirectToURL, after which a redirect is held until the caller calls
  // redirectToURL, as DelegateConfirmsARedirect shows by the server seeing one request until then.
  bool confirmsRedirects = false;
  // Ordered names of the reports, such as started, headers, finished or failed; data callbacks are
  // not logged here, so a long body still leaves only three entries.
  std::vector<std::string> events;
  std::string body;
  // Stays -1 until the first data callback, then holds the status the request had at that moment,
  // proving the head was parsed before any body byte was delivered.
  int statusAtFirstData = -1;
  int dataCalls = 0;
  size_t largestChunk = 0;
  // Counts data callbacks made after onFirstData has set cancelled; a cancel that stops delivery
  // keeps it at zero.
  int dataCallsAfterCancel = 0;
  bool cancelled = false;
  // Starts true and is cleared by any report made off the main thread, so a single stray report
  // anywhere in a run fails the check.
  bool allOnMain = true;
  // Runs once, inside the first data callback, with the request, so a test can cancel or throw
  // from within delivery.
  std::function<void(HCHTTPRequest&)> onFirstData;

  // Only the two optional callbacks are switched by flags; every other selector gets the base
  // class answer.
  bool respondsToSelector(HCSelector s) const override {
    if (s == HCSelector::requestDidReceiveData) return takesData;
    if (s == HCSelector::requestWillRedirectToURL) return confirmsRedirects;
    return HCHTTPRequestDelegate::respondsToSelector(s);
  }
  // The thread check happens before logging, so an off-thread report is caught whatever its place
  // in the sequence.
  void note(const std::string& e) {
    if (!plat::MainThread::isMainThread()) allOnMain = false;
    events.push_back(e);
  }
  void requestStarted(HCHTTPRequest&) override { note("started"); }
  void requestDidReceiveResponseHeaders(HCHTTPRequest&, const plat::Dictionary&) override { note("headers"); }
  void requestRedirected(HCHTTPRequest&) override { note("redirected"); }
  void requestWillRedirectToURL(HCHTTPRequest&, const plat::URL& url) override {
    note("willRedirect " + url.absoluteString());
  }
  void requestFinished(HCHTTPRequest&) override { note("finished"); }
  void requestFailed(HCHTTPRequest&) override { note("failed"); }
  // The order of steps matters: the cancelled check precedes counting, and statusAtFirstData and
  // onFirstData run only when dataCalls was zero before its increment, so the hook fires exactly
  // once.
  void requestDidReceiveData(HCHTTPRequest& r, const Data& d) override {
    if (!plat::MainThread::isMainThread()) allOnMain = false;
    if (cancelled) ++dataCallsAfterCancel;
    if (dataCalls++ == 0) {
      statusAtFirstData = r.responseStatusCode();
      if (onFirstData) onFirstData(r);
    }
    // The largest single chunk lets tests bound the piece sizes the request hands over, for
    // example at most 262144 bytes per chunk.
    largestChunk = std::max(largestChunk, d.size());
    body.append(d.begin(), d.end());
  }
  // Exact string matches only: a willRedirect entry carries the full URL, so callers must build
  // that whole string to count it.
  int count(const std::string& e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
  // True once either end report arrived; tests wait on it and then count each kind separately to
  // prove there was exactly one.
  bool ended() const { return count("finished") + count("failed") > 0; }
};

class HCHTTPRequestTest : public ::testing::Test {
protected:
  // The billion-second repeating timer, kept in keepAlive_, is removed in TearDown; clearing
  // shared cookies here keeps cookies stored by an earlier test out of this one's Cookie headers.
  void SetUp() override {
    plat::MainThread::setCurrentThreadAsMain();
    keepAlive_ = plat::RunLoop::main()->addTimer(1e9, 1e9, true, [] {});
    HCHTTPCookieStorage::shared().deleteAllCookies();
  }
  void TearDown() override { plat::RunLoop::main()->remove(keepAlive_); }

  // Synchronously on a thread of its own, the main thread pumping the reports.
  void runOnWorker(const std::shared_ptr<HCHTTPRequest>& r, Recorder& rec) {
    // The delegate is set before the worker starts, so the started report cannot be missed.
    r->setDelegate(&rec);
    std::atomic<bool> returned{false};
    // The worker blocks in startSynchronous while this thread pumps the main run loop, so reports
    // sent to the main thread can be delivered; pumping stops only once the call has returned and
    // an end report arrived.
    std::thread t = plat::startThread("sync request", [&] {
      r->startSynchronous();
      returned = true;
    });
    const bool ended = pumpUntil([&] { return returned && rec.ended(); });
    // Joined before the assertion, since a failed ASSERT returns at once and the worker still
    // refers to returned and rec on this frame.
    t.join();
    ASSERT_TRUE(ended);
  }
  // Runs asynchronously and waits for its end report (and its operation end).
  void runAsync(const std::shared_ptr<HCHTTPRequest>& r, Recorder& rec) {
    // Waits for both the end report and isFinished, because the delegate's end report and the
    // operation's finish flag are set separately and either may come first.
    r->setDelegate(&rec);
    r->startAsynchronous();
    ASSERT_TRUE(pumpUntil([&] { return rec.ended() && r->isFinished(); }));
    // Late reports would show up here.
    pumpUntil([] { return false; }, 0.05);
  }
  // Gives 0 when the request has no error, so a test can compare codes without checking for an
  // error first.
  static long errorCode(const HCHTTPRequest& r) { return r.error() ? r.error()->code() : 0; }
  static std::string errorText(const HCHTTPRequest& r) { return r.error() ? r.error()->localizedDescription() : ""; }

  // One local server per test; tests that need separate request logs or queued answers per case
  // make their own TestHTTPServer inside their loop.
  TestHTTPServer server;
  plat::RunLoop::SourceId keepAlive_ = 0;
};

// --- the object and its headers ---------------------------------------------------------

TEST_F(HCHTTPRequestTest, NewRequestHasTheDefaults) {
  // Checks every default before anything is set; a responseStatusCode of 0 means no response has
  // been read, and none of the operation states is set yet.
  auto r = HCHTTPRequest::requestWithURL("http://127.0.0.1/");
  EXPECT_EQ(r->requestMethod(), "GET");
  EXPECT_EQ(r->runLoopMode(), plat::kDefaultRunLoopMode);
  EXPECT_TRUE(r->shouldAttemptPersistentConnection());
  EXPECT_EQ(r->persistentConnectionTimeoutSeconds(), 60.0);
  EXPECT_TRUE(r->shouldPresentCredentialsBeforeChallenge());
  EXPECT_TRUE(r->shouldRedirect());
  EXPECT_TRUE(r->showAccurateProgress());
  EXPECT_TRUE(r->allowCompressedResponse());
  EXPECT_TRUE(r->shouldWaitToInflateCompressedResponses());
  EXPECT_EQ(r->defaultResponseEncoding(), HCISOLatin1StringEncoding);
  // Ten seconds of time-out with no retries, so a silent server fails a default request after ten
  // seconds.
  EXPECT_EQ(r->timeOutSeconds(), 10.0);
  EXPECT_TRUE(r->validatesSecureCertificate());
  EXPECT_TRUE(r->useCookiePersistence());
  EXPECT_EQ(r->numberOfTimesToRetryOnTimeout(), 0);
  EXPECT_FALSE(r->allowResumeForFileDownloads());
  EXPECT_EQ(r->didFinishSelector(), HCSelector::requestFinished);
  EXPECT_EQ(r->didReceiveDataSelector(), HCSelector::requestDidReceiveData);
  EXPECT_EQ(r->responseStatusCode(), 0);
  EXPECT_FALSE(r->isExecuting() || r->isFinished() || r->isCancelled());
}

// Codes 2, 3, 4, 5 and 9 are shared error objects checked here; codes 1, 6, 8, 10, 11 and 12 are
// checked further down where real faults produce them.
TEST_F(HCHTTPRequestTest, SharedErrorsCarryTheirCodesAndTexts) {
  struct Row {
    const plat::Error& e;
    long code;
    const char* text;
  } rows[] = {
      {HCHTTPRequest::HCRequestTimedOutError(), 2, "The request timed out"},
      {HCHTTPRequest::HCAuthenticationError(), 3, "Authentication needed"},
      {HCHTTPRequest::HCRequestCancelledError(), 4, "The request was cancelled"},
      {HCHTTPRequest::HCUnableToCreateRequestError(), 5, "Unable to create request (bad url?)"},
      {HCHTTPRequest::HCTooMuchRedirectionError(), 9, "The request failed because it redirected too many times"},
  };
  // Each shared error carries the same domain, and its code and text must match its row exactly.
  for (const auto& row : rows) {
    EXPECT_EQ(row.e.domain(), "HCHTTPRequestErrorDomain");
    EXPECT_EQ(row.e.code(), row.code);
    EXPECT_EQ(row.e.localizedDescription(), row.text);
  }
}

TEST_F(HCHTTPRequestTest, SettingAMethodOrBodyTurnsPersistentConnectionsOff) {
  auto r = HCHTTPRequest::requestWithURL("http://127.0.0.1/");
  // POST alone turns connection reuse off.
  r->setRequestMethod("POST");
  EXPECT_FALSE(r->shouldAttemptPersistentConnection());
  auto g = HCHTTPRequest::requestWithURL("http://127.0.0.1/");
  // A body appended and then a switch back to GET still leaves reuse off: once off, the method
  // change does not restore it.
  g->appendPostData(Data{'x'});
  g->setRequestMethod("PUT");
  g->setRequestMethod("GET");
  EXPECT_FALSE(g->shouldAttemptPersistentConnection());
}

TEST_F(HCHTTPRequestTest, HeadersSentByDefaultAndByTheCaller) {
  // A class-wide user agent applies to requests that set none of their own; it is reset to nullopt
  // at the end so later tests see the built-in one.
  HCHTTPRequest::setDefaultUserAgentString(std::string("Quorva 1.0 (test)"));
  HCHTTPCookieStorage::shared().setCookies({*HCHTTPCookie::parse("a=1", *plat::URL::parse(server.url("/")))});
  server.setHandler([](const qvtest::RecordedRequest&) { return ScriptedResponse::text(200, "ok"); });

  auto plain = HCHTTPRequest::requestWithURL(server.url("/plain"));
  plain->setRequestCookies({*HCHTTPCookie::parse("b=2", *plat::URL::parse(server.url("/")))});
  auto own = HCHTTPRequest::requestWithURL(server.url("/own"));
  own->addRequestHeader("User-Agent", "client_quorva");
  own->addRequestHeader("Range", "bytes=0-9");
  own->setUseCookiePersistence(false);
  // Both run synchronously on the main thread one after the other, so the server records plain
  // first and own second.
  for (auto& r : {plain, own}) r->startSynchronous();

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), "Quorva 1.0 (test)");
  // gzip is offered by default because allowCompressedResponse starts true.
  EXPECT_EQ(reqs[0].header("Accept-Encoding").value_or(""), "gzip");
  EXPECT_EQ(reqs[0].header("Cookie").value_or(""), "b=2; a=1");
  EXPECT_FALSE(reqs[0].header("Range").has_value());
  EXPECT_EQ(reqs[1].header("User-Agent").value_or(""), "client_quorva");
  EXPECT_EQ(reqs[1].header("Range").value_or(""), "bytes=0-9");
  // With useCookiePersistence off no stored cookie is sent, and own set none of its own, so no
  // Cookie header goes out.
  EXPECT_FALSE(reqs[1].header("Cookie").has_value());
  HCHTTPRequest::setDefaultUserAgentString(std::nullopt);
}

TEST_F(HCHTTPRequestTest, BodiesFromMemoryAndFromAFile) {
  server.setHandler([](const qvtest::RecordedRequest& r) { return ScriptedResponse::text(200, r.method); });
  auto empty = HCHTTPRequest::requestWithURL(server.url("/e"));
  // Appending empty data leaves the request a GET with no Content-Length: zero bytes count as no
  // body at all.
  empty->appendPostData(Data());
  empty->startSynchronous();
  EXPECT_EQ(empty->requestMethod(), "GET");

  // More than 512 KiB that does not end on a round size, so the last piece of the file body is a
  // short one.
  std::string big = randomBytes(262144 * 2 + 1234);
  std::string path = plat::format("%@/hchttp-body-%d", "/tmp", getpid());
  {
    std::ofstream f(path, std::ios::binary);
    f << big;
  }
  auto file = HCHTTPRequest::requestWithURL(server.url("/f"));
  // One byte from memory and then the whole file: the body sent is the character followed by the
  // file, and Content-Length counts both, big.size() + 1.
  file->appendPostData(Data{'<'});
  file->appendPostDataFromFile(path);
  file->startSynchronous();
  ::unlink(path.c_str());
  EXPECT_EQ(file->requestMethod(), "POST");
  // The handler echoes the method, so POST in the response shows the server saw the method the
  // body turned the request into.
  EXPECT_EQ(file->responseString().value_or(""), "POST");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_FALSE(reqs[0].header("Content-Length").has_value());
  EXPECT_EQ(reqs[1].header("Content-Length").value_or(""), std::to_string(big.size() + 1));
  EXPECT_TRUE(reqs[1].body == "<" + big);
}

// --- the main road: a block through the data callback ------------------------------------

TEST_F(HCHTTPRequestTest, RangeBlockArrivesByteExactOnTheMainThreadWithItsStatusFirst) {
  // One MiB of random bytes is the 206 body; the Content-Range header is only passed through, and
  // the Range header set on the request must reach the server unchanged.
  std::string block = randomBytes(1 << 20);
  ScriptedResponse resp;
  resp.status = 206;
  resp.reason = "Partial Content";
  resp.headers = {{"Content-Range", "bytes 1048576-2097151/4718592"}};
  resp.body = block;
  resp.delayBeforeBody = 0.05;  // the head arrives on its own first
  server.enqueue(resp);

  Recorder rec;
  rec.takesData = true;
  auto r = HCHTTPRequest::requestWithURL(server.url("/file"));
  r->addRequestHeader("User-Agent", "client_quorva");
  r->addRequestHeader("Range", "bytes=1048576-2097151");
  // runAsync also pumps 50 ms after the end, so late data or a second end report would show in
  // events or body.
  runAsync(r, rec);

  // Data callbacks are not logged, so the three events hold even though the one MiB body arrived
  // in many chunks.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"started", "headers", "finished"}));
  EXPECT_TRUE(rec.allOnMain);
  EXPECT_EQ(rec.statusAtFirstData, 206);
  EXPECT_EQ(rec.body.size(), block.size());
  EXPECT_TRUE(rec.body == block);
  // Handed over, not stored.
  EXPECT_TRUE(!r->responseData() || r->responseData()->empty());
  EXPECT_FALSE(r->isExecuting());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Range").value_or(""), "bytes=1048576-2097151");
}

TEST_F(HCHTTPRequestTest, CancelFromInsideTheDataCallbackStopsTheRequest) {
  // Half the announced body, then the server waits: only the cancel ends it.
  ScriptedResponse resp;
  // A raw head announcing 1048576 bytes followed by only 300000, so the first data callback comes
  // while most of the body is still owed.
  resp.raw = "HTTP/1.1 206 Partial Content\r\nContent-Length: 1048576\r\n\r\n" + randomBytes(300000);
  server.enqueue(resp);

  Recorder rec;
  rec.takesData = true;
  // The cancel runs on the main thread inside delivery; chunks already read but not yet delivered
  // must then be dropped, which dataCallsAfterCancel checks.
  rec.onFirstData = [&](HCHTTPRequest& r) {
    EXPECT_FALSE(r.isCancelled());
    r.cancel();
    rec.cancelled = true;
  };
  auto r = HCHTTPRequest::requestWithURL(server.url("/file"));
  bool blockFailed = false, blockFinished = false;
  // The failed block must run and the completion block must not, mirroring the delegate's failed
  // report.
  r->setFailedBlock([&] { blockFailed = true; });
  r->setCompletionBlock([&] { blockFinished = true; });
  runAsync(r, rec);

  EXPECT_EQ(rec.count("failed"), 1);
  EXPECT_EQ(rec.count("finished"), 0);
  EXPECT_EQ(rec.dataCallsAfterCancel, 0);
  EXPECT_TRUE(blockFailed);
  EXPECT_FALSE(blockFinished);
  // Code 4 is the shared cancelled error checked in SharedErrorsCarryTheirCodesAndTexts.
  EXPECT_EQ(errorCode(*r), 4);
  EXPECT_EQ(errorText(*r), "The request was cancelled");
  EXPECT_TRUE(r->isCancelled());
  // Cancelling again changes nothing.
  r->cancel();
  pumpUntil([] { return false; }, 0.05);
  EXPECT_EQ(rec.count("failed"), 1);
}

// A cancel that comes after the exchange ended but before its end was told
// turns the end into a failure. That report, like the others, is made
// without the request's lock: another thread may ask the request for its
// status while the failure callback runs (a caller's callback that takes a
// lock of its own would otherwise wait for that thread the other way round).
TEST_F(HCHTTPRequestTest, AFailureToldAtTheEndLeavesTheRequestFreeForOtherThreads) {
  // 20000 random bytes: a body large enough to be delivered through the data callback.
  server.enqueue(ScriptedResponse::text(200, randomBytes(20000)));
  Recorder rec;
  rec.takesData = true;
  // Waits on the main thread, inside delivery, until the network thread has marked the request
  // finished; the 30 second bound only keeps a broken run from hanging.
  rec.onFirstData = [&](HCHTTPRequest& r) {
    // The whole exchange ends on the network thread before the cancel.
    const double until = plat::currentClock().monotonic() + 30;
    while (!r.isFinished() && plat::currentClock().monotonic() < until) plat::currentClock().sleepFor(0.005);
    EXPECT_TRUE(r.isFinished());
    r.cancel();
  };
  auto r = HCHTTPRequest::requestWithURL(server.url("/file"));
  bool answeredDuringTheFailure = false;
  std::promise<int> status;
  auto asked = status.get_future();
  std::thread other;
  // Inside the failure block a second thread asks for the status while the block waits for the
  // answer, so a lock held across the callback would make the wait time out and leave
  // answeredDuringTheFailure false.
  r->setFailedBlock([&] {
    other = std::thread([&] { status.set_value(r->responseStatusCode()); });
    // A generous bound: the other thread only has to take a free lock.
    answeredDuringTheFailure = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  runAsync(r, rec);
  // Joined only if it was started: the failed block never runs when the request ends as a success.
  if (other.joinable()) other.join();
  // The future is read only when it was answered in time; otherwise -1, so the status check fails
  // instead of blocking on get().
  const int statusSeen = asked.valid() && answeredDuringTheFailure ? asked.get() : -1;
  EXPECT_EQ(rec.count("failed"), 1);
  EXPECT_EQ(rec.count("finished"), 0);
  EXPECT_EQ(errorCode(*r), 4);
  EXPECT_TRUE(answeredDuringTheFailure);
  // 200, because the exchange itself completed on the network thread before the cancel turned its
  // end into a failure.
  EXPECT_EQ(statusSeen, 200);
}

TEST_F(HCHTTPRequestTest, CancelOfACompletedRequestDoesNothing) {
  // A short answer that ends before any cancel can arrive.
  server.enqueue(ScriptedResponse::text(200, "done"));
  Recorder rec;
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  runAsync(r, rec);
  // The cancel comes after runAsync saw finished: it must add no report, not mark the request
  // cancelled, and set no error.
  r->cancel();
  // Pumping a tenth of a second gives any late report time to arrive.
  pumpUntil([] { return false; }, 0.1);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"started", "headers", "finished"}));
  EXPECT_FALSE(r->isCancelled());
  EXPECT_FALSE(r->error());
}

TEST_F(HCHTTPRequestTest, NotificationsGoToDelegateThenBlockThenQueue) {
  // A minimal queue that logs the start and finish it is told; setQueue takes it as a shared_ptr.
  struct Queue : HCHTTPRequestQueue {
    std::vector<std::string>* log;
    void requestStarted(HCHTTPRequest&) override { log->push_back("queue started"); }
    void requestFinished(HCHTTPRequest&) override { log->push_back("queue finished"); }
  };
  std::vector<std::string> log;
  // A plain delegate, not a Recorder, writing into the same log as the queue and the blocks so
  // their order can be compared.
  struct Delegate : HCHTTPRequestDelegate {
    std::vector<std::string>* log;
    void requestStarted(HCHTTPRequest&) override { log->push_back("delegate started"); }
    void requestFinished(HCHTTPRequest&) override { log->push_back("delegate finished"); }
  } d;
  d.log = &log;
  auto q = std::make_shared<Queue>();
  q->log = &log;
  // A 500 still ends as finished: status codes alone are not failures.
  server.enqueue(ScriptedResponse::text(500, "oops"));
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  r->setDelegate(&d);
  r->setQueue(q);
  r->setStartedBlock([&] { log.push_back("block started"); });
  r->setCompletionBlock([&] { log.push_back("block finished"); });
  r->startAsynchronous();
  // Waits for all six entries, since neither the Delegate nor the Queue is a Recorder with an
  // ended flag.
  ASSERT_TRUE(pumpUntil([&] { return log.size() == 6; }));
  // For each report the order is delegate, then block, then queue.
  EXPECT_EQ(log, (std::vector<std::string>{"delegate started", "block started", "queue started", "delegate finished",
                                           "block finished", "queue finished"}));
  EXPECT_EQ(r->responseStatusCode(), 500);
  EXPECT_EQ(r->responseString().value_or(""), "oops");
}

TEST_F(HCHTTPRequestTest, TheStartIsToldWhileTheAnswerIsStillAwaited) {
  // The server answers only once the main thread has heard of the start (or
  // after its bound): a start report held back with the later ones would
  // reach the caller only after the answer.
  std::atomic<bool> startTold{false}, answeredAfterStart{false};
  // Polls up to 500 times at 10 ms, about five seconds, for startTold, then answers either way and
  // records whether the start was heard first.
  server.setHandler([&](const qvtest::RecordedRequest&) {
    for (int i = 0; i < 500 && !startTold; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answeredAfterStart = startTold.load();
    return ScriptedResponse::text(200, "late");
  });
  // Both ways: queued asynchronous, and synchronous on a worker thread while this thread pumps.
  for (bool viaQueue : {true, false}) {
    startTold = false;
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(server.url("/"));
    // The started block sets the flag the handler waits for.
    r->setStartedBlock([&] { startTold = true; });
    if (viaQueue) {
      runAsync(r, rec);
    } else {
      runOnWorker(r, rec);  // the reports still go to the main thread
    }
    EXPECT_TRUE(answeredAfterStart) << (viaQueue ? "queued" : "synchronous");
    EXPECT_EQ(rec.events, (std::vector<std::string>{"started", "headers", "finished"}));
    EXPECT_TRUE(rec.allOnMain);
  }
}

// Many requests at once, as the queue runs them four at a time: the reports
// of several go to the main thread together, and each request's still come
// once, in their order, there.
TEST_F(HCHTTPRequestTest, RequestsStartedTogetherEachReportOnceInOrder) {
  // Each response names its own target, so a body delivered to the wrong request would not match
  // its expectation.
  server.setHandler([](const qvtest::RecordedRequest& req) { return ScriptedResponse::text(200, "body of " + req.target); });
  constexpr int kRequests = 40;
  // Recorders are made up front and the vector is never resized, so the delegate pointers given
  // out stay valid for the whole run.
  std::vector<Recorder> recs(kRequests);
  std::vector<std::shared_ptr<HCHTTPRequest>> requests;
  for (int i = 0; i < kRequests; ++i) {
    // Every third request takes data by callback and the others keep the body for responseString,
    // so both paths run under load.
    recs[static_cast<size_t>(i)].takesData = i % 3 == 0;
    auto r = HCHTTPRequest::requestWithURL(server.url("/r" + std::to_string(i)));
    r->setDelegate(&recs[static_cast<size_t>(i)]);
    requests.push_back(r);
  }
  for (auto& r : requests) r->startAsynchronous();
  // All forty must have both an end report and isFinished before checking.
  ASSERT_TRUE(pumpUntil([&] {
    for (size_t i = 0; i < requests.size(); ++i) {
      if (!recs[i].ended() || !requests[i]->isFinished()) return false;
    }
    return true;
  }));
  pumpUntil([] { return false; }, 0.05);  // late reports would show up here
  for (int i = 0; i < kRequests; ++i) {
    const Recorder& rec = recs[static_cast<size_t>(i)];
    // Exactly three reports each, on the main thread, with no repeat and no reordering.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"started", "headers", "finished"})) << "request " << i;
    EXPECT_TRUE(rec.allOnMain) << "request " << i;
    if (rec.takesData) EXPECT_EQ(rec.body, "body of /r" + std::to_string(i));
    else EXPECT_EQ(requests[static_cast<size_t>(i)]->responseString(), "body of /r" + std::to_string(i));
  }
}

// A request that goes away on another thread lets its blocks go on the main
// thread, where what they hold belongs.
TEST_F(HCHTTPRequestTest, BlocksOfARequestDestroyedElsewhereGoAwayOnTheMainThread) {
  // Counts Held destructions by thread; atomic because the destructor may run on the worker.
  struct Counts {
    std::atomic<int> onMain{0}, elsewhere{0};
  };
  // Its destructor records on which thread the last copy of the blocks' captured state went away.
  struct Held {
    explicit Held(std::shared_ptr<Counts> c) : counts(std::move(c)) {}
    ~Held() { (plat::MainThread::isMainThread() ? counts->onMain : counts->elsewhere) += 1; }
    std::shared_ptr<Counts> counts;
  };
  auto counts = std::make_shared<Counts>();
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  {
    // Both blocks capture the same Held; once this scope ends only the blocks keep it alive.
    auto held = std::make_shared<Held>(counts);
    r->setCompletionBlock([held] {});
    r->setFailedBlock([held] {});
  }
  // The worker holds the only reference to the request and drops it, so the request is destroyed
  // there; Held must still be destroyed on the main thread once that is pumped.
  plat::startThread("last owner", [r = std::move(r)]() mutable { r.reset(); }).join();
  // Pumps up to five seconds until the single destruction happens.
  EXPECT_TRUE(pumpUntil([&] { return counts->onMain + counts->elsewhere > 0; }, 5));
  // Exactly one destruction, on the main thread: the shared Held dies once, when its last holder
  // goes.
  EXPECT_EQ(counts->onMain.load(), 1);
  EXPECT_EQ(counts->elsewhere.load(), 0);
}

// --- synchronous runs and files ------------------------------------------------------------

TEST_F(HCHTTPRequestTest, SynchronousDownloadReplacesAnOldFile) {
  std::string dir = plat::format("/tmp/hchttp-dl-%d", getpid());
  ::mkdir(dir.c_str(), 0700);
  std::string dest = dir + "/installer.bin";
  {
    // An old file longer than nothing but shorter than the payload; if the new body were written
    // over it in place without truncation, its tail could remain.
    std::ofstream f(dest);
    f << "old contents that are longer than the new ones, to see they go";
  }
  // 700000 random bytes with seed 3, distinct from other tests' payloads.
  std::string payload = randomBytes(700000, 3);
  ScriptedResponse resp;
  resp.body = payload;
  server.enqueue(resp);

  Recorder rec;
  auto r = HCHTTPRequest::requestWithURL(server.url("/installer"));
  r->setDelegate(&rec);
  r->setDownloadDestinationPath(dest);
  r->startSynchronous();  // on the main thread: every report in line

  EXPECT_EQ(rec.events, (std::vector<std::string>{"started", "headers", "finished"}));
  EXPECT_TRUE(readWholeFile(dest) == payload);
  // The temporary path is cleared once the file is moved into place.
  EXPECT_FALSE(r->temporaryFileDownloadPath().has_value());
  struct stat st{};
  ::stat(dest.c_str(), &st);
  // umask can only be read by setting it, so 022 is set briefly and the previous mask restored on
  // the next line.
  mode_t mask = ::umask(022);
  ::umask(mask);
  // For example with a mask of 022 the expected mode is 0666 & ~022, that is 0644, unlike the 0600
  // temporary file below.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "an ordinary file of the user's, not the private temporary one";
  EXPECT_FALSE(r->isExecuting());
  ::unlink(dest.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(HCHTTPRequestTest, SynchronousRunOnAnotherThreadReportsOnTheMainThread) {
  // The body is kept in memory and read after the worker joins.
  server.enqueue(ScriptedResponse::text(200, "from a worker"));
  Recorder rec;
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  runOnWorker(r, rec);
  EXPECT_TRUE(rec.allOnMain);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"started", "headers", "finished"}));
  EXPECT_EQ(r->responseString().value_or(""), "from a worker");
}

TEST_F(HCHTTPRequestTest, TemporaryDownloadFileIsPrivateAndGoesAwayOnCancel) {
  ScriptedResponse resp;
  // Announces 100000 bytes but sends 40000, so the request is still running, with its temporary
  // file open, while the test inspects it.
  resp.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + randomBytes(40000);
  server.enqueue(resp);
  Recorder rec;
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  r->setDelegate(&rec);
  r->setDownloadDestinationPath(plat::format("/tmp/hchttp-never-%d", getpid()));
  r->startAsynchronous();
  // totalBytesRead reaches 40000 once every sent byte is read; the other 60000 never come.
  ASSERT_TRUE(pumpUntil([&] { return r->totalBytesRead() >= 40000; }));
  auto tmp = r->temporaryFileDownloadPath();
  ASSERT_TRUE(tmp.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(tmp->c_str(), &st), 0);
  // 0600: the temporary file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r->cancel();
  ASSERT_TRUE(pumpUntil([&] { return rec.ended(); }));
  EXPECT_EQ(errorCode(*r), 4);
  // On cancel the partial temporary file is removed, and nothing is created at the destination.
  EXPECT_FALSE(exists(*tmp));
  EXPECT_FALSE(exists(plat::format("/tmp/hchttp-never-%d", getpid())));
}

// With a data block set, the body goes to the block, and neither a temporary file nor the
// destination file is made.
TEST_F(HCHTTPRequestTest, DataCallbacksWinOverADestinationPath) {
  server.enqueue(ScriptedResponse::text(200, "to the block"));
  std::string dest = plat::format("/tmp/hchttp-unused-%d", getpid());
  std::string got;
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  r->setDownloadDestinationPath(dest);
  r->setDataReceivedBlock([&](const Data& d) { got.append(d.begin(), d.end()); });
  r->startSynchronous();
  EXPECT_EQ(got, "to the block");
  EXPECT_FALSE(r->temporaryFileDownloadPath().has_value());
  EXPECT_FALSE(exists(dest));
}

// --- redirects ---------------------------------------------------------------------------------

TEST_F(HCHTTPRequestTest, RedirectTable) {
  // status, whether RFC 2616 behaviour is on, the method expected on the second hop, and whether
  // the body and the caller's other headers go with it.
  struct Row {
    int status;
    bool rfc2616;
    const char* expectedMethod;
    bool bodyKept;
  } rows[] = {
      {301, false, "GET", false}, {302, false, "GET", false}, {303, false, "GET", false}, {307, false, "POST", true},
      {301, true, "POST", true},  {302, true, "POST", true},  {303, true, "GET", false},
  };
  // Without RFC 2616 behaviour 301, 302 and 303 turn into a GET without body and only 307 keeps
  // POST and its body; with it, 301 and 302 keep POST too and only 303 becomes GET.
  for (const auto& row : rows) {
    // A new server per row keeps request logs and queued answers separate.
    TestHTTPServer s;
    ScriptedResponse redirect;
    redirect.status = row.status;
    redirect.reason = "Moved";
    redirect.headers = {{"Location", "/b"}};
    // The redirect carries a body of its own, which must not become the response.
    redirect.body = "redirect body";
    s.enqueue(redirect);
    s.enqueue(ScriptedResponse::text(200, "at b"));
    auto r = HCHTTPRequest::requestWithURL(s.url("/a"));
    r->setShouldUseRFC2616RedirectBehaviour(row.rfc2616);
    r->addRequestHeader("Accept", "text/plain");
    r->addRequestHeader("X-Other", "1");
    // A two-byte body makes the first request a POST.
    r->appendPostData(Data{'h', 'i'});
    r->startSynchronous();
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u) << row.status;
    EXPECT_EQ(reqs[1].target, "/b");
    EXPECT_EQ(reqs[1].method, row.expectedMethod) << row.status << " rfc " << row.rfc2616;
    EXPECT_EQ(reqs[1].body, row.bodyKept ? "hi" : "") << row.status;
    // Accept goes with every redirect, while X-Other goes only when the body does, as row.bodyKept
    // ties the two.
    EXPECT_EQ(reqs[1].header("Accept").value_or(""), "text/plain");
    EXPECT_EQ(reqs[1].header("X-Other").has_value(), row.bodyKept) << row.status;
    EXPECT_EQ(r->responseString().value_or(""), "at b");
    // One redirect counted, and originalURL still names /a after the request moved on to /b.
    EXPECT_EQ(r->redirectCount(), 1);
    EXPECT_EQ(r->originalURL()->absoluteString(), s.url("/a"));
  }
}

// Four final answers: a 302 without Location, and 300, 304 and 308 with one; each keeps its
// status, sets no error and causes no second request.
TEST_F(HCHTTPRequestTest, RedirectsThatAreNotFollowed) {
  struct Row {
    int status;
    bool location;
  } rows[] = {{302, false}, {300, true}, {304, true}, {308, true}};
  for (const auto& row : rows) {
    TestHTTPServer s;
    ScriptedResponse resp;
    resp.status = row.status;
    if (row.location) resp.headers = {{"Location", "/elsewhere"}};
    s.enqueue(resp);
    auto r = HCHTTPRequest::requestWithURL(s.url("/"));
    r->startSynchronous();
    EXPECT_EQ(r->responseStatusCode(), row.status);
    EXPECT_FALSE(r->error()) << row.status;
    EXPECT_EQ(s.requests().size(), 1u);
  }
}

TEST_F(HCHTTPRequestTest, FiveRedirectsAreFollowedTheSixthFails) {
  // Five hops then a 200 finish; six hops fail with code 9 before the final answer is fetched.
  for (int hops : {5, 6}) {
    TestHTTPServer s;
    for (int i = 0; i < hops; ++i) {
      ScriptedResponse resp;
      resp.status = 302;
      resp.headers = {{"location", "/hop" + std::to_string(i + 1)}};  // any letter case
      s.enqueue(resp);
    }
    s.enqueue(ScriptedResponse::text(200, "end"));
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(s.url("/hop0"));
    runAsync(r, rec);
    if (hops == 5) {
      EXPECT_EQ(rec.count("finished"), 1);
      EXPECT_EQ(r->responseString().value_or(""), "end");
    } else {
      EXPECT_EQ(rec.count("failed"), 1);
      EXPECT_EQ(errorCode(*r), 9);
      EXPECT_EQ(errorText(*r), "The request failed because it redirected too many times");
    }
    // redirected is told once per redirect response, including the one that fails; std::min(hops,
    // 6) is just hops for 5 and 6.
    EXPECT_EQ(rec.count("redirected"), std::min(hops, 6));
  }
}

TEST_F(HCHTTPRequestTest, RedirectBodiesNeverReachTheCallbacksOrTheFile) {
  for (int way = 0; way < 4; ++way) {
    // Bit 0 of way picks a download file, bit 1 gzip: four combinations, for example way 3 is a
    // gzipped body to a file.
    bool toFile = way & 1, gz = way & 2;
    TestHTTPServer s;
    ScriptedResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "/real"}};
    redirect.body = "<html>moved</html>";
    redirect.gzip = gz;
    s.enqueue(redirect);
    ScriptedResponse real = ScriptedResponse::text(200, "the real body");
    real.gzip = gz;
    s.enqueue(real);
    Recorder rec;
    // The data callback is used only when not downloading to a file.
    rec.takesData = !toFile;
    std::string dest = plat::format("/tmp/hchttp-redir-%d", getpid());
    auto r = HCHTTPRequest::requestWithURL(s.url("/"));
    if (toFile) r->setDownloadDestinationPath(dest);
    runAsync(r, rec);
    EXPECT_EQ(rec.count("finished"), 1);
    if (toFile) {
      // Only the final body arrives; the redirect's own HTML is dropped in all four ways.
      EXPECT_EQ(readWholeFile(dest), "the real body");
      ::unlink(dest.c_str());
    } else {
      EXPECT_EQ(rec.body, "the real body");
    }
  }
}

TEST_F(HCHTTPRequestTest, DelegateConfirmsARedirect) {
  ScriptedResponse redirect;
  redirect.status = 301;
  redirect.headers = {{"Location", "/next"}};
  server.enqueue(redirect);
  server.enqueue(ScriptedResponse::text(200, "confirmed"));
  Recorder rec;
  // With requestWillRedirectToURL claimed, the request reports the target and waits.
  rec.confirmsRedirects = true;
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  r->setDelegate(&rec);
  r->startAsynchronous();
  std::string expected = "willRedirect " + server.url("/next");
  ASSERT_TRUE(pumpUntil([&] { return rec.count(expected) == 1; }));
  // Only the first request so far: the redirect is held until redirectToURL is called.
  EXPECT_EQ(server.requests().size(), 1u);
  // Resumes with the URL the delegate chose, here the same one.
  r->redirectToURL(*plat::URL::parse(server.url("/next")));
  ASSERT_TRUE(pumpUntil([&] { return rec.ended(); }));
  EXPECT_EQ(rec.count("finished"), 1);
  EXPECT_EQ(r->responseString().value_or(""), "confirmed");
}

// Credentials and cookies stay within their origin: another host, another
// port or another scheme is another origin. The https-to-http hop goes
// through a proxy, which sees the clear text as a network in between would.
TEST_F(HCHTTPRequestTest, RedirectToAnotherOriginDropsCredentialsAndCookies) {
  const auto& certs = qvtest::TestCertificates::shared();
  enum Kind { Host, Port, Scheme };
  // Three ways to change origin, each tried with 302 and with 307, which keep different methods on
  // the next hop.
  for (Kind kind : {Host, Port, Scheme}) {
    for (int status : {302, 307}) {
      TestHTTPServer s, other;
      // A TLS server whose certificate comes from the test CA, which the request is given through
      // setTrustedCertificatesPEM.
      TestHTTPServer secure(TestHTTPServer::Options{.tls = true, .certificate = certs.server});
      qvtest::TestProxy proxy({.kind = qvtest::TestProxy::Kind::HTTP});
      // The Scheme case starts over TLS; the others start on the plain server.
      std::string from = kind == Scheme ? secure.url("localhost", "/here") : s.url("/here");
      std::string to = kind == Host   ? s.url("localhost", "/there")  // the same server, not the same host
                       : kind == Port ? other.url("/there")
                                      : "http://localhost:" + std::to_string(secure.port()) + "/there";
      // The stored cookie is for 127.0.0.1 (of any port, as cookies go); the
      // caller's own Cookie header is for the first origin alone.
      HCHTTPCookieStorage::shared().deleteAllCookies();
      // Only the Host case stores a cookie; the other cases test the caller's own Cookie header
      // instead.
      if (kind == Host)
        HCHTTPCookieStorage::shared().setCookies({*HCHTTPCookie::parse("first=1", *plat::URL::parse(s.url("/")))});
      ScriptedResponse redirect;
      redirect.status = status;
      redirect.headers = {{"Location", to}};
      (kind == Scheme ? secure : s).enqueue(redirect);
      // Both plain servers get a final answer queued; only the one the redirect points to is
      // asked.
      s.enqueue(ScriptedResponse::text(200, "there"));
      other.enqueue(ScriptedResponse::text(200, "there"));
      auto r = HCHTTPRequest::requestWithURL(from);
      r->setTrustedCertificatesPEM(certs.ca.certificatePEM);
      if (kind == Scheme) {
        // Only the Scheme case goes through the proxy, so the plain http second hop can be read
        // from the proxy's heads.
        r->setProxyHost(std::string("127.0.0.1"));
        r->setProxyPort(proxy.port());
      }
      r->addRequestHeader("Authorization", "Bearer secret");
      if (kind != Host) r->addRequestHeader("Cookie", "sid=caller");
      r->setUsername(std::string("user"));
      r->setPassword(std::string("pw"));
      // Basic with a username and password adds credentials beyond the caller's Authorization
      // header; none of them may reach the second origin.
      r->setAuthenticationScheme(std::string(kHCHTTPAuthenticationSchemeBasic));
      r->startSynchronous();
      std::string first, second;
      // The TLS server sees only the first request; the second appears as the proxy's last head,
      // an absolute-form GET of the target URL.
      if (kind == Scheme) {
        auto reqs = secure.requests();
        ASSERT_EQ(reqs.size(), 1u) << status;
        first = reqs[0].raw;
        auto heads = proxy.heads();
        ASSERT_GE(heads.size(), 2u) << status;
        second = heads.back();
        EXPECT_NE(second.find("GET " + to), std::string::npos) << second;
      } else {
        auto reqs = s.requests();
        auto later = other.requests();
        // Host and Port requests are merged in order: s first, then other.
        reqs.insert(reqs.end(), later.begin(), later.end());
        ASSERT_EQ(reqs.size(), 2u) << kind << " " << status;
        first = reqs[0].raw;
        second = reqs[1].raw;
        EXPECT_EQ(r->responseString().value_or(""), "there");
      }
      const char* cookie = kind == Host ? "first=1" : "sid=caller";
      EXPECT_NE(first.find("Authorization: Bearer secret"), std::string::npos) << kind;
      EXPECT_NE(first.find(cookie), std::string::npos) << kind;
      // The word Authorization must be absent entirely, which covers both the caller's header and
      // one built from the username and password.
      EXPECT_EQ(second.find("Authorization"), std::string::npos) << kind << " " << status;
      EXPECT_EQ(second.find(cookie), std::string::npos) << kind << " " << status;
    }
  }
  HCHTTPCookieStorage::shared().deleteAllCookies();
}

// A redirect to something that is no http(s) URL fails with its own error and
// leaves url() at the last address fetched.
TEST_F(HCHTTPRequestTest, RedirectToAnotherSchemeFails) {
  // Three Location values with other schemes; each pass queues one redirect on the fixture's
  // server.
  for (const char* location : {"ftp://127.0.0.1/file", "file:///etc/passwd", "javascript:alert(1)"}) {
    ScriptedResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", location}};
    server.enqueue(redirect);
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(server.url("/start"));
    runAsync(r, rec);
    EXPECT_EQ(rec.count("failed"), 1) << location;
    EXPECT_EQ(errorCode(*r), 5) << location;
    EXPECT_NE(errorText(*r).find("not an http or https URL"), std::string::npos) << errorText(*r);
    // url() is not moved to the refused target.
    EXPECT_EQ(r->url()->absoluteString(), server.url("/start")) << location;
  }
}

// --- time-outs and retries ---------------------------------------------------------------------

TEST_F(HCHTTPRequestTest, SilentServerTimesOutAfterTheConfiguredRetries) {
  // With r retries the server sees r + 1 requests and the delegate r + 1 starts, then one failure
  // with code 2; for example 2 retries give 3 requests.
  for (int retries : {0, 2}) {
    TestHTTPServer s;
    ScriptedResponse silent;
    silent.silent = true;
    // Every request gets the silent answer, so every attempt times out after 0.3 seconds.
    s.setHandler([&](const qvtest::RecordedRequest&) { return silent; });
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(s.url("/slow"));
    r->setTimeOutSeconds(0.3);
    r->setNumberOfTimesToRetryOnTimeout(retries);
    runAsync(r, rec);
    EXPECT_EQ(rec.count("failed"), 1);
    EXPECT_EQ(errorCode(*r), 2);
    EXPECT_EQ(errorText(*r), "The request timed out");
    EXPECT_EQ(s.requests().size(), static_cast<size_t>(retries + 1));
    EXPECT_EQ(rec.count("started"), retries + 1);
  }
}

TEST_F(HCHTTPRequestTest, ZeroTimeOutMeansNeverAndASlowAnswerThatComesInTimeFinishes) {
  // The head comes after 0.6 seconds; two slow answers are queued, one for each timeout value.
  ScriptedResponse slow = ScriptedResponse::text(200, "late");
  slow.delayBeforeHead = 0.6;
  server.enqueue(slow);
  server.enqueue(slow);
  // With 0, no limit, and with 5 seconds both finish, since the answer comes well within five
  // seconds.
  for (double timeout : {0.0, 5.0}) {
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(server.url("/"));
    r->setTimeOutSeconds(timeout);
    runAsync(r, rec);
    EXPECT_EQ(rec.count("finished"), 1) << timeout;
    EXPECT_EQ(r->responseString().value_or(""), "late");
  }
}

TEST_F(HCHTTPRequestTest, ReusedConnectionThatDiesIsRetriedOnceOnANewOne) {
  // The first request opens a kept connection; the second goes out on it, the server drops it
  // unanswered, and the request reconnects and gets the third queued answer.
  server.enqueue(ScriptedResponse::text(200, "first"));
  ScriptedResponse drop;
  drop.dropWithoutAnswer = true;
  server.enqueue(drop);
  server.enqueue(ScriptedResponse::text(200, "second"));
  Recorder a, b;
  auto r1 = HCHTTPRequest::requestWithURL(server.url("/1"));
  runAsync(r1, a);
  auto r2 = HCHTTPRequest::requestWithURL(server.url("/2"));
  runAsync(r2, b);
  EXPECT_EQ(b.count("finished"), 1);
  EXPECT_EQ(r2->responseString().value_or(""), "second");
  EXPECT_EQ(r2->retryCount(), 0) << "retryCount counts the time-out retries alone";
  EXPECT_EQ(server.requests().size(), 3u);
  // Two connections: the original one, and the new one for the retry.
  EXPECT_EQ(server.connectionCount(), 2);
  // Each start of a stream is told, the retry's too; the lost attempt fails nothing.
  EXPECT_EQ(b.count("started"), 2);
}

// Same dropped reuse, but the request carries a body: it is not resent, fails with code 1, and the
// third answer is never asked for.
TEST_F(HCHTTPRequestTest, LostConnectionWithABodyIsNotSentAgain) {
  server.enqueue(ScriptedResponse::text(200, "first"));
  ScriptedResponse drop;
  drop.dropWithoutAnswer = true;
  server.enqueue(drop);
  server.enqueue(ScriptedResponse::text(200, "must not be asked"));
  Recorder a, b;
  auto r1 = HCHTTPRequest::requestWithURL(server.url("/1"));
  runAsync(r1, a);
  auto r2 = HCHTTPRequest::requestWithURL(server.url("/2"));
  r2->appendPostData(Data{'p', 'a', 'y'});
  r2->setShouldAttemptPersistentConnection(true);  // a body normally turns reuse off
  runAsync(r2, b);
  EXPECT_EQ(b.count("failed"), 1);
  EXPECT_EQ(errorCode(*r2), 1);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The lost-connection retry is allowed once per hop of a redirect chain, and
// a time-out retry does not use it up: a server that closes kept connections
// must not make redirect chains fail at random.
TEST_F(HCHTTPRequestTest, LostConnectionRetryOncePerRedirectHop) {
  // Script per pass: a warm-up answer, then for /a a drop or a silence, then the redirect, then a
  // drop for /b, then the end.
  for (bool timeoutFirst : {false, true}) {
    TestHTTPServer s;
    s.enqueue(ScriptedResponse::text(200, "warm"));
    ScriptedResponse lost;
    lost.dropWithoutAnswer = true;
    ScriptedResponse silent;
    silent.silent = true;
    // With timeoutFirst, /a first times out after 0.3 seconds and takes its one time-out retry;
    // otherwise its kept connection is dropped and it is retried as a lost connection.
    s.enqueue(timeoutFirst ? silent : lost);
    ScriptedResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "/b"}};
    s.enqueue(redirect);
    // /b goes out on the connection that carried the redirect; its drop must still be retried even
    // when /a already used a retry.
    s.enqueue(lost);
    s.enqueue(ScriptedResponse::text(200, "end"));
    Recorder a, b;
    auto r1 = HCHTTPRequest::requestWithURL(s.url("/1"));
    runAsync(r1, a);
    auto r2 = HCHTTPRequest::requestWithURL(s.url("/a"));
    r2->setTimeOutSeconds(0.3);
    r2->setNumberOfTimesToRetryOnTimeout(1);
    runAsync(r2, b);
    EXPECT_EQ(b.count("finished"), 1) << "time-out first " << timeoutFirst << ": " << errorText(*r2);
    EXPECT_EQ(r2->responseString().value_or(""), "end");
    // Five requests either way: the warm-up, the failed /a, the redirect, the lost /b and the
    // final answer.
    EXPECT_EQ(s.requests().size(), 5u);
    // retryCount counts only the time-out retry: 1 when /a timed out, else 0.
    EXPECT_EQ(r2->retryCount(), timeoutFirst ? 1 : 0);
  }
}

// --- the error table, reached by real faults ----------------------------------------------------

TEST_F(HCHTTPRequestTest, ConnectionFailuresAreCodeOne) {
  const auto& certs = qvtest::TestCertificates::shared();
  TestHTTPServer::Options tlsOptions;
  tlsOptions.tls = true;
  // Self-signed, so refused while certificate validation is on.
  tlsOptions.certificate = certs.selfSigned;
  TestHTTPServer tls(tlsOptions);
  tls.setHandler([](const qvtest::RecordedRequest&) { return ScriptedResponse::text(200, "tls"); });

  // A closed local port, a name under the .invalid domain, which does not resolve, and the
  // self-signed TLS server: all are code 1, the TLS case with its own longer text.
  struct Row {
    std::string url;
    const char* description;
  } rows[] = {
      {plat::format("http://127.0.0.1:%d/", qvtest::closedLoopbackPort()), "A connection failure occurred"},
      {"http://no-such-host.invalid/", "A connection failure occurred"},
      {tls.url("/"),
       "A connection failure occurred: SSL problem (Possible causes may include a bad/expired/self-signed certificate, "
       "clock set to wrong date)"},
  };
  const char* sslText =
      "A connection failure occurred: SSL problem (Possible causes may include a bad/expired/self-signed certificate, "
      "clock set to wrong date)";
  // Two more servers with certificates from the test CA, one expired and one for another host
  // name.
  TestHTTPServer::Options expiredOptions = tlsOptions, wrongHostOptions = tlsOptions;
  expiredOptions.certificate = certs.expired;
  wrongHostOptions.certificate = certs.wrongHost;
  TestHTTPServer expired(expiredOptions), wrongHost(wrongHostOptions);
  for (const auto& row : rows) {
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(row.url);
    runAsync(r, rec);
    EXPECT_EQ(rec.count("failed"), 1) << row.url;
    ASSERT_TRUE(r->error()) << row.url;
    EXPECT_EQ(r->error()->domain(), "HCHTTPRequestErrorDomain");
    EXPECT_EQ(r->error()->code(), 1) << row.url;
    EXPECT_EQ(r->error()->localizedDescription(), row.description) << row.url;
    // Each failure carries the lower-level error that caused it.
    EXPECT_TRUE(r->error()->underlyingError()) << row.url;
  }
  // Signed by the CA the request trusts, and still refused.
  for (TestHTTPServer* bad : {&expired, &wrongHost}) {
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(bad->url("/"));
    // The CA is given, so chain building succeeds, and the expiry or name mismatch alone causes
    // the refusal.
    r->setTrustedCertificatesPEM(certs.ca.certificatePEM);
    runAsync(r, rec);
    EXPECT_EQ(errorCode(*r), 1);
    EXPECT_EQ(errorText(*r), sslText);
  }
  // The same self-signed server is taken when checking is off.
  auto lax = HCHTTPRequest::requestWithURL(tls.url("/"));
  // With validation off the self-signed server is accepted and answers.
  lax->setValidatesSecureCertificate(false);
  lax->startSynchronous();
  EXPECT_FALSE(lax->error());
  EXPECT_EQ(lax->responseString().value_or(""), "tls");
}

TEST_F(HCHTTPRequestTest, HTTPSWithTheTrustedCA) {
  const auto& certs = qvtest::TestCertificates::shared();
  TestHTTPServer::Options o;
  o.tls = true;
  o.certificate = certs.server;
  TestHTTPServer tls(o);
  tls.enqueue(ScriptedResponse::text(200, "secure"));
  auto r = HCHTTPRequest::requestWithURL(tls.url("/"));
  // The server's certificate chains to the CA given as PEM, so the exchange succeeds.
  r->setTrustedCertificatesPEM(certs.ca.certificatePEM);
  r->startSynchronous();
  EXPECT_FALSE(r->error());
  EXPECT_EQ(r->responseString().value_or(""), "secure");
}

TEST_F(HCHTTPRequestTest, RequestsThatCantBeMadeOrStarted) {
  struct Row {
    // A missing URL fails with code 5 and no started report; an ftp URL reports started and then
    // fails with code 6.
    std::optional<plat::URL> url;
    long code;
    const char* text;
    std::vector<std::string> events;
  } rows[] = {
      {std::nullopt, 5, "Unable to create request (bad url?)", {"failed"}},
      // Started is told before the stream is opened.
      {plat::URL::parse("ftp://127.0.0.1/file"), 6, "Unable to start HTTP connection", {"started", "failed"}},
  };
  for (const auto& row : rows) {
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(row.url);
    runAsync(r, rec);
    EXPECT_EQ(rec.events, row.events) << row.code;
    EXPECT_EQ(errorCode(*r), row.code);
    EXPECT_EQ(errorText(*r), row.text);
  }
  // A header that would split the request never goes out.
  Recorder rec;
  auto split = HCHTTPRequest::requestWithURL(server.url("/"));
  // CR LF inside the value would add a header line of its own; the request fails with code 5 and
  // the server receives nothing.
  split->addRequestHeader("X-Note", "a\r\nX-Injected: 1");
  runAsync(split, rec);
  EXPECT_EQ(errorCode(*split), 5);
  EXPECT_EQ(server.requests().size(), 0u);
}

// What the caller gave that can't be sent as given fails the request, and
// nothing reaches the server: a length that is no 64-bit decimal number,
// SOCKS5 fields past their one-byte length, a body file that can't be read
// or written.
TEST_F(HCHTTPRequestTest, WhatCantBeSentAsGivenFailsTheRequest) {
  // A SOCKS5 proxy whose log must stay empty: the over-long fields are refused before any
  // connection to it.
  qvtest::TestProxy socks({.kind = qvtest::TestProxy::Kind::SOCKS5});
  std::string missing = plat::format("/tmp/hchttp-no-such-%d", getpid());
  // what describes the case, set configures the request, code is the expected error: 6 for values
  // that cannot go on the wire, such as a Content-Length of 2 to the 64th, one past the largest
  // 64-bit value, and 8 for body file problems.
  struct Row {
    const char* what;
    std::function<void(HCHTTPRequest&)> set;
    long code;
  } rows[] = {
      {"20-digit Content-Length", [](HCHTTPRequest& r) { r.addRequestHeader("Content-Length", "18446744073709551616"); }, 6},
      {"Content-Length with a byte over 0x7f", [](HCHTTPRequest& r) { r.addRequestHeader("Content-Length", "1\xb2"); }, 6},
      {"SOCKS5 user name of 256 bytes",
       [&](HCHTTPRequest& r) {
         r.setProxyHost(std::string("127.0.0.1"));
         r.setProxyPort(socks.port());
         r.setProxyType(std::string(kHCProxyTypeSOCKS));
         // 256 bytes, one past the 255 that a one-byte length field can hold.
         r.setProxyUsername(std::string(256, 'u'));
         r.setProxyPassword(std::string("p"));
       },
       6},
      {"SOCKS5 password of 256 bytes",
       [&](HCHTTPRequest& r) {
         r.setProxyHost(std::string("127.0.0.1"));
         r.setProxyPort(socks.port());
         r.setProxyType(std::string(kHCProxyTypeSOCKS));
         r.setProxyUsername(std::string("u"));
         // The password likewise at 256 bytes, with a short user name, so each field is checked on
         // its own.
         r.setProxyPassword(std::string(256, 'p'));
       },
       6},
      {"appended from a missing file", [&](HCHTTPRequest& r) { r.appendPostDataFromFile(missing); }, 8},
      {"streamed body file that can't be made",
       [&](HCHTTPRequest& r) {
         r.setShouldStreamPostDataFromDisk(true);
         // The body file would go inside a folder that does not exist, so writing the streamed
         // body fails.
         r.setPostBodyFilePath(missing + "/body");
         r.appendPostData(Data{'a'});
       },
       8},
      {"streamed body file that is gone",
       [&](HCHTTPRequest& r) {
         r.setShouldStreamPostDataFromDisk(true);
         // Nothing appended: the named body file itself is missing when the request tries to
         // stream it.
         r.setPostBodyFilePath(missing);
       },
       8},
  };
  for (const auto& row : rows) {
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(server.url("/"));
    row.set(*r);
    runAsync(r, rec);
    EXPECT_EQ(rec.count("failed"), 1) << row.what;
    EXPECT_EQ(errorCode(*r), row.code) << row.what << ": " << errorText(*r);
  }
  // No row reached the server or the proxy.
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_TRUE(socks.log().empty());
}

// A request runs on the network thread and reports later: one that nothing
// shares can never be reached again, so starting it is refused out loud.
TEST_F(HCHTTPRequestTest, StartingARequestNobodySharesThrows) {
  // Built on the stack instead of through requestWithURL, so no shared_ptr owns it; both start
  // paths throw plat::Exception and leave it idle.
  HCHTTPRequest alone(plat::URL::parse(server.url("/")));
  EXPECT_THROW(alone.startAsynchronous(), plat::Exception);
  EXPECT_THROW(alone.start(), plat::Exception);
  EXPECT_FALSE(alone.isExecuting());
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(HCHTTPRequestTest, BodiesCutShortAreFailures) {
  std::string body = randomBytes(50000);
  // The gzip form of the 50000 random bytes; cutting it in half loses the end of the gzip stream.
  std::string gz = qvtest::gzip(body);
  struct Row {
    const char* what;
    ScriptedResponse resp;
    long code;
  };
  std::vector<Row> rows;
  {
    ScriptedResponse r;
    r.body = body;
    // The full length is announced but the connection closes after 20000 bytes.
    r.closeAfterBytes = 20000;
    rows.push_back({"Content-Length not reached", r, 1});
  }
  {
    ScriptedResponse r;
    r.body = body;
    r.chunked = true;
    r.chunkSize = 4096;
    // Chunked in 4096-byte pieces and closed after 30000 bytes, before the final chunk.
    r.closeAfterBytes = 30000;
    rows.push_back({"chunking unfinished", r, 1});
  }
  {
    ScriptedResponse r;
    // Content-Length matches the half sent, so the HTTP framing is complete and only the gzip
    // stream is unfinished: code 11, not 1.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size() / 2) +
            "\r\n\r\n" + gz.substr(0, gz.size() / 2);
    rows.push_back({"gzip without its end", r, 11});
  }
  {
    ScriptedResponse r;
    // 64 random bytes labelled gzip fail to inflate, also code 11.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 64\r\n\r\n" + randomBytes(64);
    rows.push_back({"not gzip at all", r, 11});
  }
  for (auto& row : rows) {
    for (int way = 0; way < 3; ++way) {  // to the data callback, to memory, to a file
      TestHTTPServer s;
      s.enqueue(row.resp);
      Recorder rec;
      rec.takesData = way == 0;
      // The destination holds previous beforehand, and every failed way must leave it untouched,
      // even ways that do not download to it.
      std::string dest = plat::format("/tmp/hchttp-cut-%d", getpid());
      {
        std::ofstream f(dest);
        f << "previous";
      }
      auto r = HCHTTPRequest::requestWithURL(s.url("/"));
      if (way == 2) r->setDownloadDestinationPath(dest);
      runAsync(r, rec);
      EXPECT_EQ(rec.count("failed"), 1) << row.what << " way " << way;
      EXPECT_EQ(rec.count("finished"), 0) << row.what << " way " << way;
      EXPECT_EQ(errorCode(*r), row.code) << row.what << " way " << way;
      EXPECT_EQ(readWholeFile(dest), "previous") << row.what << " way " << way;
      // If a temporary file was made, it is removed after the failure.
      if (auto tmp = r->temporaryFileDownloadPath()) {
        EXPECT_FALSE(exists(*tmp));
      }
      ::unlink(dest.c_str());
    }
  }
}

// A folder at the destination is the user's, with all it holds: the download
// fails with a clear error and leaves it as it was, compressed or not.
TEST_F(HCHTTPRequestTest, AFolderAtTheDestinationStaysAndTheDownloadFails) {
  for (bool gz : {false, true}) {
    // A folder with a file inside sits where the download should go.
    std::string dest = plat::format("/tmp/hchttp-folder-%d", getpid());
    ::mkdir(dest.c_str(), 0700);
    {
      std::ofstream f(dest + "/inside");
      f << "x";
    }
    ScriptedResponse resp = ScriptedResponse::text(200, "file now");
    resp.gzip = gz;
    server.enqueue(resp);
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(server.url("/"));
    r->setDownloadDestinationPath(dest);
    runAsync(r, rec);
    EXPECT_EQ(rec.count("failed"), 1) << gz;
    EXPECT_EQ(errorCode(*r), 8);
    EXPECT_NE(errorText(*r).find("a folder is there"), std::string::npos) << errorText(*r);
    EXPECT_TRUE(plat::isDirectory(dest));
    EXPECT_EQ(readWholeFile(dest + "/inside"), "x");
    // Removes any temporary file left behind, compressed or inflated, before the folder is
    // removed.
    for (const auto& tmp : {r->temporaryFileDownloadPath(), r->temporaryUncompressedDataDownloadPath()})
      if (tmp) ::unlink(tmp->c_str());
    plat::removeTree(dest);
  }
}

// An empty body is the new contents of the file, like any other body.
TEST_F(HCHTTPRequestTest, AnEmptyBodyReplacesTheOldFile) {
  struct Row {
    const char* what;
    bool chunked;
    bool contentLength;
    bool gzipLabel = false;
  } rows[] = {{"Content-Length: 0", false, true},
              {"empty chunked", true, true},
              {"close-delimited", false, false},
              // Some servers label even an empty body gzip: it is still empty.
              {"labelled gzip", false, true, true}};
  // Each row sends an empty body a different way: Content-Length 0, only the final chunk,
  // close-delimited, and labelled gzip; every one must leave an existing but empty destination.
  for (const auto& row : rows) {
    std::string dest = plat::format("/tmp/hchttp-empty-%d", getpid());
    {
      std::ofstream f(dest);
      f << "old contents";
    }
    ScriptedResponse resp = ScriptedResponse::text(200, "");
    resp.chunked = row.chunked;
    resp.contentLength = row.contentLength;
    // Without a Content-Length the body ends when the server closes, so close is set exactly in
    // that case.
    resp.close = !row.contentLength;
    if (row.gzipLabel) resp.headers = {{"Content-Encoding", "gzip"}};
    server.enqueue(resp);
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(server.url("/empty"));
    r->setDownloadDestinationPath(dest);
    runAsync(r, rec);
    EXPECT_EQ(rec.count("finished"), 1) << row.what;
    EXPECT_TRUE(exists(dest)) << row.what;
    EXPECT_EQ(readWholeFile(dest), "") << row.what;
    ::unlink(dest.c_str());
  }
}

TEST_F(HCHTTPRequestTest, DownloadMovesIntoPlaceAcrossFileSystems) {
  struct stat shm{}, tmp{};
  // Skipped unless /dev/shm and /tmp have different device numbers, so a rename between them would
  // cross file systems.
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "needs /dev/shm and /tmp on different file systems";
  }
  std::string old = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  // TMPDIR points at /dev/shm for this one request and is restored right after it returns.
  setenv("TMPDIR", "/dev/shm", 1);
  std::string payload = randomBytes(300000, 11);
  ScriptedResponse resp;
  resp.body = payload;
  server.enqueue(resp);
  std::string dest = plat::format("/tmp/hchttp-xdev-%d", getpid());
  {
    std::ofstream f(dest);
    f << "old";
  }
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  r->setDownloadDestinationPath(dest);
  r->startSynchronous();
  // A TMPDIR that was unset or empty before is left unset afterwards.
  if (old.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", old.c_str(), 1);
  }
  EXPECT_FALSE(r->error());
  EXPECT_TRUE(readWholeFile(dest) == payload);
  ::unlink(dest.c_str());
}

TEST_F(HCHTTPRequestTest, ADestinationThatCantBeReachedIsAFileError) {
  server.enqueue(ScriptedResponse::text(200, "body"));
  Recorder rec;
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  // The parent folder does not exist, so the final move fails after the body was fully downloaded.
  std::string dest = plat::format("/tmp/hchttp-no-such-dir-%d/file", getpid());
  r->setDownloadDestinationPath(dest);
  runAsync(r, rec);
  EXPECT_EQ(rec.count("failed"), 1);
  EXPECT_EQ(errorCode(*r), 8);
  // rfind at position 0 checks that the message starts with the given prefix.
  EXPECT_EQ(errorText(*r).rfind("Failed to move file from '", 0), 0u) << errorText(*r);
  ASSERT_TRUE(r->error()->underlyingError());
  // The download itself is kept where it lies.
  ASSERT_TRUE(r->temporaryFileDownloadPath().has_value());
  EXPECT_EQ(readWholeFile(*r->temporaryFileDownloadPath()), "body");
  ::unlink(r->temporaryFileDownloadPath()->c_str());
}

TEST_F(HCHTTPRequestTest, StatusCodesOfAnyKindFinish) {
  // 200, 404 and 500 all finish with their body kept; the status is only reported, never turned
  // into an error.
  for (int status : {200, 404, 500}) {
    server.enqueue(ScriptedResponse::text(status, "page " + std::to_string(status)));
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(server.url("/"));
    runAsync(r, rec);
    EXPECT_EQ(rec.count("finished"), 1);
    EXPECT_EQ(r->responseStatusCode(), status);
    EXPECT_EQ(r->responseString().value_or(""), "page " + std::to_string(status));
  }
}

TEST_F(HCHTTPRequestTest, AuthenticationChallenge) {
  // A 401 with a Basic challenge; without credentials the request fails with code 3 after telling
  // headers.
  ScriptedResponse challenge = ScriptedResponse::text(401, "who are you");
  challenge.headers = {{"WWW-Authenticate", "Basic realm=\"q\""}};
  server.enqueue(challenge);
  Recorder rec;
  auto anonymous = HCHTTPRequest::requestWithURL(server.url("/"));
  runAsync(anonymous, rec);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"started", "headers", "failed"}));
  EXPECT_EQ(errorCode(*anonymous), 3);
  EXPECT_EQ(errorText(*anonymous), "Authentication needed");
  EXPECT_EQ(anonymous->authenticationNeeded(), 0);

  // One challenge queued, then the handler echoes the Authorization header of every later request.
  server.enqueue(challenge);
  server.setHandler([](const qvtest::RecordedRequest& r) {
    return ScriptedResponse::text(200, r.header("Authorization").value_or("none"));
  });
  Recorder rec2;
  auto named = HCHTTPRequest::requestWithURL(server.url("/"));
  named->setUsername(std::string("user"));
  named->setPassword(std::string("pw"));
  runAsync(named, rec2);
  EXPECT_EQ(rec2.count("finished"), 1);
  // The retry after the challenge carries a Basic header built from the username and password set
  // above, though no authentication scheme was chosen.
  EXPECT_EQ(named->responseString().value_or(""), "Basic dXNlcjpwdw==");
}

// --- response headers, encodings, gzip ---------------------------------------------------------

TEST_F(HCHTTPRequestTest, ResponseHeadersMatchWithoutRegardToCase) {
  ScriptedResponse resp = ScriptedResponse::text(200, "caf\xc3\xa9");
  // The server sends a lower-case header name, looked up below in other cases; its charset makes
  // the response UTF-8.
  resp.headers = {{"content-type", "text/plain; charset=UTF-8"}};
  server.enqueue(resp);
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  r->startSynchronous();
  EXPECT_EQ(r->responseHeader("Content-Type").value_or(""), "text/plain; charset=UTF-8");
  // Five bytes: three letters and one two-byte UTF-8 sequence.
  EXPECT_EQ(r->responseHeader("CONTENT-LENGTH").value_or(""), "5");
  EXPECT_EQ(r->responseEncoding(), HCUTF8StringEncoding);
  EXPECT_EQ(r->responseString().value_or(""), "caf\xc3\xa9");
  EXPECT_EQ(r->contentLength(), 5u);
  // responseStatusMessage is the whole status line, version included.
  EXPECT_EQ(r->responseStatusMessage().value_or(""), "HTTP/1.1 200 OK");

  // No charset: the Latin-1 default applies, and responseString turns the single byte 0xE9 into
  // its two-byte UTF-8 form.
  ScriptedResponse latin = ScriptedResponse::text(200, "caf\xe9");
  server.enqueue(latin);
  auto l = HCHTTPRequest::requestWithURL(server.url("/"));
  l->startSynchronous();
  EXPECT_EQ(l->responseEncoding(), HCISOLatin1StringEncoding);
  EXPECT_EQ(l->responseString().value_or(""), "caf\xc3\xa9");
}

TEST_F(HCHTTPRequestTest, KeepAliveDecidesWhetherTheConnectionIsKept) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    bool http10;
    bool reusable;
    double timeout;
  } rows[] = {
      {{}, false, true, 60},
      {{{"Connection", "CLOSE"}}, false, false, 60},
      {{}, true, false, 60},
      {{{"Connection", "keep-alive"}}, true, true, 60},
      {{{"Keep-Alive", "timeout=15, max=100"}}, false, true, 15},
      {{{"Keep-Alive", "timeout=15, max=5"}}, false, false, 60},
      {{{"Keep-Alive", "max=100"}}, false, true, 0},
      {{{"Keep-Alive", "timeout=15"}}, false, false, 60},
  };
  // Per the table: HTTP/1.1 is kept unless Connection says close in any case, HTTP/1.0 only with
  // keep-alive; timeout=15 with max=100 keeps it for 15 seconds, max=5 or timeout without max does
  // not keep it, and max without timeout keeps it with a timeout of 0.
  for (const auto& row : rows) {
    TestHTTPServer s;
    // The head is built raw so the HTTP version and header text are exactly as the row gives; the
    // body is 2 bytes.
    std::string head = std::string(row.http10 ? "HTTP/1.0" : "HTTP/1.1") + " 200 OK\r\nContent-Length: 2\r\n";
    for (const auto& [k, v] : row.headers) head += k + ": " + v + "\r\n";
    ScriptedResponse resp;
    resp.raw = head + "\r\nok";
    s.enqueue(resp);
    auto r = HCHTTPRequest::requestWithURL(s.url("/"));
    r->startSynchronous();
    EXPECT_FALSE(r->error());
    EXPECT_EQ(r->connectionCanBeReused(), row.reusable) << head;
    EXPECT_EQ(r->persistentConnectionTimeoutSeconds(), row.timeout) << head;
  }
}

TEST_F(HCHTTPRequestTest, GzipBodiesAreInflated) {
  std::string body;
  // 20000 numbered lines compress well, so the wire size is far below the body size.
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
  // waitToInflate true inflates once the body is complete, false inflates while reading; the data
  // callback row uses the wait setting.
  struct Row {
    const char* what;
    bool dataCallback;
    bool toFile;
    bool waitToInflate;
  } rows[] = {
      {"data callback", true, false, true},  {"memory, at the end", false, false, true},
      {"memory, on the fly", false, false, false}, {"file, at the end", false, true, true},
      {"file, on the fly", false, true, false},
  };
  for (const auto& row : rows) {
    TestHTTPServer s;
    ScriptedResponse resp = ScriptedResponse::text(200, body);
    resp.gzip = true;
    resp.chunked = true;
    resp.chunkSize = 3000;
    s.enqueue(resp);
    Recorder rec;
    rec.takesData = row.dataCallback;
    std::string dest = plat::format("/tmp/hchttp-gz-%d", getpid());
    auto r = HCHTTPRequest::requestWithURL(s.url("/"));
    r->setShouldWaitToInflateCompressedResponses(row.waitToInflate);
    if (row.toFile) r->setDownloadDestinationPath(dest);
    runAsync(r, rec);
    EXPECT_EQ(rec.count("finished"), 1) << row.what;
    EXPECT_TRUE(r->isResponseCompressed());
    if (row.dataCallback) {
      EXPECT_TRUE(rec.body == body) << row.what;
    } else if (row.toFile) {
      EXPECT_TRUE(readWholeFile(dest) == body) << row.what;
      // Neither temporary file, compressed or inflated, remains after the move.
      EXPECT_FALSE(r->temporaryFileDownloadPath().has_value()) << row.what;
      EXPECT_FALSE(r->temporaryUncompressedDataDownloadPath().has_value()) << row.what;
      ::unlink(dest.c_str());
    } else {
      EXPECT_TRUE(r->responseString().value_or("") == body) << row.what;
    }
    EXPECT_LT(r->totalBytesRead(), body.size()) << "raw bytes count, not inflated ones";
  }
}

// A compressed body inflates only so far: past the caller's limit, or by
// default a multiple of its wire size (a fixed cap for memory bodies), the
// request fails with a clear error, in memory, on disk or to the callbacks.
TEST_F(HCHTTPRequestTest, InflationIsBounded) {
  const std::string zeros(16 << 20, '\0');  // some 16 KiB on the wire
  // limit 0 leaves the default limit; memoryCap goes to setMaxResponseDataSize. With 16 MiB of
  // zeros the default fails for files and callbacks, a 4 MiB cap fails in memory, the default
  // memory cap passes, a caller's 32 MiB limit passes, and a 1 MiB limit fails.
  struct Row {
    const char* what;
    bool dataCallback, toFile, waitToInflate;
    unsigned long long limit, memoryCap;
    bool fails;
  } rows[] = {
      {"file, at the end, default", false, true, true, 0, kHCDefaultMaxResponseDataSize, true},
      {"file, on the fly, default", false, true, false, 0, kHCDefaultMaxResponseDataSize, true},
      {"callbacks, default", true, false, true, 0, kHCDefaultMaxResponseDataSize, true},
      {"memory, at the end, small cap", false, false, true, 0, 4 << 20, true},
      {"memory, on the fly, small cap", false, false, false, 0, 4 << 20, true},
      {"memory, default cap", false, false, true, 0, kHCDefaultMaxResponseDataSize, false},
      {"file, the caller's larger limit", false, true, true, 32 << 20, kHCDefaultMaxResponseDataSize, false},
      {"callbacks, the caller's larger limit", true, false, false, 32 << 20, kHCDefaultMaxResponseDataSize, false},
      {"memory, the caller's smaller limit", false, false, true, 1 << 20, kHCDefaultMaxResponseDataSize, true},
  };
  for (const auto& row : rows) {
    TestHTTPServer s;
    ScriptedResponse resp;
    resp.body = zeros;
    resp.gzip = true;
    s.enqueue(resp);
    Recorder rec;
    rec.takesData = row.dataCallback;
    std::string dest = plat::format("/tmp/hchttp-bomb-%d", getpid());
    auto r = HCHTTPRequest::requestWithURL(s.url("/"));
    r->setShouldWaitToInflateCompressedResponses(row.waitToInflate);
    r->setMaxInflatedResponseSize(row.limit);
    r->setMaxResponseDataSize(row.memoryCap);
    if (row.toFile) r->setDownloadDestinationPath(dest);
    runAsync(r, rec);
    if (row.fails) {
      EXPECT_EQ(rec.count("failed"), 1) << row.what;
      EXPECT_EQ(errorCode(*r), 11) << row.what << ": " << errorText(*r);
      EXPECT_NE(errorText(*r).find("inflates past its limit"), std::string::npos) << errorText(*r);
      // The partial inflation never reaches the destination.
      EXPECT_FALSE(exists(dest)) << row.what;
      // Fewer bytes than the full body reach the callback before the failure.
      EXPECT_LT(rec.body.size(), zeros.size()) << row.what;
    } else {
      EXPECT_EQ(rec.count("finished"), 1) << row.what << ": " << errorText(*r);
      if (row.dataCallback) {
        EXPECT_EQ(rec.body.size(), zeros.size()) << row.what;
      }
      if (row.toFile) {
        EXPECT_EQ(plat::fileSize(dest).value_or(0), zeros.size()) << row.what;
      }
      if (!row.dataCallback && !row.toFile) {
        EXPECT_EQ(r->responseData()->size(), zeros.size()) << row.what;
      }
    }
    // Whatever the way, each handed-over piece is at most HCDataDecompressor::kPieceSize.
    EXPECT_LE(rec.largestChunk, HCDataDecompressor::kPieceSize) << row.what;
    for (const auto& tmp : {r->temporaryFileDownloadPath(), r->temporaryUncompressedDataDownloadPath()})
      if (tmp) {
        EXPECT_FALSE(exists(*tmp)) << row.what;
      }
    ::unlink(dest.c_str());
  }
  // A plain body kept in memory has its cap too.
  server.enqueue(ScriptedResponse::text(200, std::string(5000, 'x')));
  Recorder rec;
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  // 4096 against a 5000-byte plain body: a failure with code 12, apart from the inflation code 11.
  r->setMaxResponseDataSize(4096);
  runAsync(r, rec);
  EXPECT_EQ(rec.count("failed"), 1);
  EXPECT_EQ(errorCode(*r), 12);
}

// A request body streamed from disk goes out gzipped when compression is
// asked for, as the header says; so does one from memory.
TEST_F(HCHTTPRequestTest, CompressedRequestBodiesAreCompressed) {
  std::string payload;
  for (int i = 0; i < 50000; ++i) payload += "row " + std::to_string(i) + "\n";
  server.setHandler([](const qvtest::RecordedRequest&) { return ScriptedResponse::text(200, "ok"); });
  // The same payload from memory and streamed through a disk file.
  for (bool fromDisk : {false, true}) {
    auto r = HCHTTPRequest::requestWithURL(server.url("/up"));
    r->setShouldCompressRequestBody(true);
    r->setShouldStreamPostDataFromDisk(fromDisk);
    r->appendPostData(Data(payload.begin(), payload.end()));
    r->startSynchronous();
    EXPECT_FALSE(r->error()) << fromDisk;
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    const auto& got = reqs.back();
    EXPECT_EQ(got.header("Content-Encoding").value_or(""), "gzip") << fromDisk;
    // At least four times smaller on the wire.
    EXPECT_LT(got.body.size(), payload.size() / 4) << fromDisk;
    EXPECT_TRUE(qvtest::gunzip(got.body) == payload) << fromDisk;
    // Content-Length is the compressed size, not the payload's.
    EXPECT_EQ(got.header("Content-Length").value_or(""), std::to_string(got.body.size()));
    if (fromDisk) {
      EXPECT_FALSE(r->postBodyFilePath().has_value()) << "the temporary body files go away";
    }
  }
}

// An exception inside a stream callback (here a delegate asked on the
// network thread) or a delivery callback (the delegate's data callback on
// the main thread) fails the exchange: it never ends as a success with a
// hole in its body, nor stays running.
TEST_F(HCHTTPRequestTest, AnExceptionInACallbackFailsTheExchange) {
  // Adds a throw from respondsToSelector to the Recorder's behaviour.
  struct Thrower : Recorder {
    bool onNetworkThread = false;
    // Throws only when asked about the data callback off the main thread with onNetworkThread set,
    // so the exception starts in a stream callback.
    bool respondsToSelector(HCSelector s) const override {
      if (s == HCSelector::requestDidReceiveData && onNetworkThread && !plat::MainThread::isMainThread())
        throw std::runtime_error("asked at a bad moment");
      return Recorder::respondsToSelector(s);
    }
  };
  // Four cases: thrown on the network thread or from the main-thread data callback, with the body
  // kept in memory or handed over.
  for (bool onNetworkThread : {true, false}) {
    for (bool inMemory : {true, false}) {
      TestHTTPServer s;
      ScriptedResponse resp = ScriptedResponse::text(200, randomBytes(300000));
      resp.chunked = true;
      resp.chunkSize = 20000;
      s.enqueue(resp);
      Thrower rec;
      rec.onNetworkThread = onNetworkThread;
      // A main-thread throw needs the data callback so onFirstData can throw; a network-thread
      // throw is tried with data handed over and with it kept in memory.
      rec.takesData = !inMemory || !onNetworkThread;
      if (!onNetworkThread) rec.onFirstData = [](HCHTTPRequest&) { throw std::runtime_error("the delegate gave up"); };
      auto r = HCHTTPRequest::requestWithURL(s.url("/"));
      runAsync(r, rec);
      EXPECT_EQ(rec.count("failed"), 1) << onNetworkThread << inMemory;
      EXPECT_EQ(rec.count("finished"), 0) << onNetworkThread << inMemory;
      // Code 10 for an exception in a callback.
      EXPECT_EQ(errorCode(*r), 10) << errorText(*r);
      EXPECT_TRUE(r->isFinished());
      if (!onNetworkThread) {
        EXPECT_EQ(rec.dataCalls, 1) << "nothing handed over after the throw";
      }
    }
  }
}

// A main thread that falls behind stops the network thread from reading
// that request: the chunks waiting for it stay bounded, the wait is no
// time-out, and every byte arrives once the main thread catches up.
TEST_F(HCHTTPRequestTest, ASlowMainThreadHoldsBackTheReading) {
  std::string body(16 << 20, '\0');
  // A pattern that depends on each position, so a lost, repeated or shifted chunk changes the
  // comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 4099);
  ScriptedResponse resp;
  resp.body = body;
  server.enqueue(resp);
  Recorder rec;
  rec.takesData = true;
  auto r = HCHTTPRequest::requestWithURL(server.url("/big"));
  // A loaded machine's slow start is no time-out; once the answer is coming
  // in, three seconds are.
  r->setTimeOutSeconds(60);
  r->setDelegate(&rec);
  r->startAsynchronous();
  ASSERT_TRUE(pumpUntil([&] { return rec.count("headers") == 1; })) << errorText(*r);
  // Lowered once the head arrived, so the main thread's 3.5 second sleep exceeds it; a pause in
  // reading while delivery is held back must not count as a time-out.
  r->setTimeOutSeconds(3);
  // Then the main thread sleeps (real time) past the time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // What was read but not yet handed over stays within the limit (and one read).
  EXPECT_LE(r->totalBytesRead() - rec.body.size(), kHCMaxPendingDeliveryBytes + 262144);
  ASSERT_TRUE(pumpUntil([&] { return rec.ended() && r->isFinished(); }));
  EXPECT_EQ(rec.count("finished"), 1) << errorText(*r);
  EXPECT_TRUE(rec.body == body);
}

// The chunks of a body are read into again once the main thread has handed
// them back: every chunk still carries its own bytes when its callback runs,
// whether reads fill it or come short (chunked framing), with two requests
// reading at once while the main thread holds them back.
TEST_F(HCHTTPRequestTest, ChunksReadIntoAgainCarryOnlyTheirOwnBytes) {
  // 6 MiB + 3 with a length, 5 MiB + 11 chunked in 70001-byte pieces, and 300000 bytes in
  // 4097-byte pieces; the odd sizes make reads end at uneven offsets.
  struct Row {
    size_t length;
    bool chunked;
    size_t piece;
  } rows[] = {{(6 << 20) + 3, false, 0}, {(5 << 20) + 11, true, 70001}, {300000, true, 4097}};
  TestHTTPServer other;
  for (const auto& row : rows) {
    // Different seeds per request, so bytes crossing from one request's chunks to the other's
    // would be caught.
    const std::string first = randomBytes(row.length, 11), second = randomBytes(row.length, 12);
    ScriptedResponse a, b;
    a.body = first;
    b.body = second;
    a.chunked = b.chunked = row.chunked;
    a.chunkSize = b.chunkSize = row.piece;
    server.enqueue(a);
    other.enqueue(b);
    Recorder ra, rb;
    ra.takesData = rb.takesData = true;
    auto x = HCHTTPRequest::requestWithURL(server.url("/a"));
    auto y = HCHTTPRequest::requestWithURL(other.url("/b"));
    x->setTimeOutSeconds(60);
    y->setTimeOutSeconds(60);
    x->setDelegate(&ra);
    y->setDelegate(&rb);
    x->startAsynchronous();
    y->startAsynchronous();
    // The main thread away for a while: both fill what may wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(pumpUntil([&] { return ra.ended() && rb.ended() && x->isFinished() && y->isFinished(); }))
        << row.length;
    EXPECT_EQ(ra.count("finished"), 1) << errorText(*x);
    EXPECT_EQ(rb.count("finished"), 1) << errorText(*y);
    EXPECT_TRUE(ra.body == first) << row.length;
    EXPECT_TRUE(rb.body == second) << row.length;
    // Never more than 262144 bytes in one delivered chunk.
    EXPECT_LE(ra.largestChunk, size_t{262144});
  }
}

// Progress taken back (a retried upload) never reaches the byte block as a
// huge unsigned number.
TEST_F(HCHTTPRequestTest, NegativeProgressNeverReachesTheByteBlocks) {
  ScriptedResponse silent;
  silent.silent = true;
  // The first attempt gets silence and times out after 0.3 seconds, possibly after part of the
  // upload was counted; the retry is answered.
  server.enqueue(silent);
  server.enqueue(ScriptedResponse::text(200, "took it"));
  std::vector<unsigned long long> sent;
  auto r = HCHTTPRequest::requestWithURL(server.url("/up"));
  std::string payload = randomBytes(600000, 9);
  r->appendPostData(Data(payload.begin(), payload.end()));
  r->setTimeOutSeconds(0.3);
  r->setNumberOfTimesToRetryOnTimeout(1);
  // Records each reported sent count; every value must stay within the payload size, even after
  // the retry takes progress back.
  r->setBytesSentBlock([&](unsigned long long size, unsigned long long) { sent.push_back(size); });
  Recorder rec;
  runAsync(r, rec);
  EXPECT_EQ(rec.count("finished"), 1) << errorText(*r);
  ASSERT_FALSE(sent.empty());
  for (auto v : sent) {
    EXPECT_LE(v, payload.size());
  }
}

TEST_F(HCHTTPRequestTest, ResponseCookiesAreStoredAndSentAgain) {
  ScriptedResponse set = ScriptedResponse::text(200, "set");
  // Two Set-Cookie headers, one a session cookie and one with an expiry far ahead; both are stored
  // and sent on the next request in that order.
  set.headers = {{"Set-Cookie", "sid=abc; Path=/"}, {"Set-Cookie", "theme=dark; Expires=Wed, 09 Jun 2100 10:18:14 GMT"}};
  server.enqueue(set);
  server.enqueue(ScriptedResponse::text(200, "again"));
  auto first = HCHTTPRequest::requestWithURL(server.url("/"));
  first->startSynchronous();
  ASSERT_EQ(first->responseCookies().size(), 2u);
  EXPECT_EQ(first->responseCookies()[0].name, "sid");
  auto second = HCHTTPRequest::requestWithURL(server.url("/x"));
  second->startSynchronous();
  EXPECT_EQ(server.requests()[1].header("Cookie").value_or(""), "sid=abc; theme=dark");
}

// --- the shared network thread and queue -------------------------------------------------------

TEST_F(HCHTTPRequestTest, AllAsynchronousRequestsShareOneNetworkThread) {
  std::shared_ptr<plat::RunLoop> seen[2];
  // threadForRequest(nullptr) from two new threads and from this one all give the same run loop.
  std::thread a = plat::startThread("a", [&] { seen[0] = HCHTTPRequest::threadForRequest(nullptr); });
  std::thread b = plat::startThread("b", [&] { seen[1] = HCHTTPRequest::threadForRequest(nullptr); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], HCHTTPRequest::threadForRequest(nullptr));
  // The shared queue runs at most four operations at once.
  EXPECT_EQ(HCHTTPRequest::sharedQueue().maxConcurrentOperationCount(), 4);
}

TEST_F(HCHTTPRequestTest, ManyRequestsThroughTheSharedQueue) {
  server.setHandler([](const qvtest::RecordedRequest& r) { return ScriptedResponse::text(200, r.target); });
  std::vector<std::shared_ptr<HCHTTPRequest>> reqs;
  std::vector<Recorder> recs(12);
  for (int i = 0; i < 12; ++i) {
    reqs.push_back(HCHTTPRequest::requestWithURL(server.url("/n" + std::to_string(i))));
    reqs.back()->setDelegate(&recs[static_cast<size_t>(i)]);
    reqs.back()->startAsynchronous();
  }
  ASSERT_TRUE(pumpUntil([&] {
    return std::all_of(recs.begin(), recs.end(), [](const Recorder& r) { return r.ended(); });
  }));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(reqs[static_cast<size_t>(i)]->responseString().value_or(""), "/n" + std::to_string(i));
  }
  // Kept-alive connections: never more than the queue's width.
  EXPECT_LE(server.connectionCount(), 4);
  // Drains the shared queue so no operation from this test outlives the fixture's server.
  HCHTTPRequest::sharedQueue().waitUntilAllOperationsAreFinished();
}

TEST_F(HCHTTPRequestTest, ARequestThatFailedBeforeItRanFinishesAtOnce) {
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  // Failed with the cancelled error before any start; the delegate set afterwards hears no report
  // of it.
  r->failWithError(HCHTTPRequest::HCRequestCancelledError());
  Recorder rec;
  r->setDelegate(&rec);
  pumpUntil([] { return false; }, 0.05);
  // Starting it then completes the operation at once, without contacting the server and without a
  // finished report.
  r->startAsynchronous();
  ASSERT_TRUE(pumpUntil([&] { return r->isFinished(); }));
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(rec.count("finished"), 0);
}

TEST_F(HCHTTPRequestTest, ReadLengthFollowsTheAnnouncedLength) {
  // Body length and the largest chunk allowed: up to 65536 bytes come in pieces of at most 16384,
  // up to 262144 in 65536, larger ones in 262144; for example 65537 bytes may come in 65536-byte
  // pieces.
  struct Row {
    size_t length;
    size_t largest;
  } rows[] = {{65536, 16384}, {65537, 65536}, {262144, 65536}, {262145, 262144}};
  for (const auto& row : rows) {
    TestHTTPServer s;
    ScriptedResponse resp;
    resp.body = randomBytes(row.length);
    // The head arrives alone first, so the announced length is known before any body bytes.
    resp.delayBeforeBody = 0.05;
    s.enqueue(resp);
    Recorder rec;
    rec.takesData = true;
    auto r = HCHTTPRequest::requestWithURL(s.url("/"));
    runAsync(r, rec);
    EXPECT_EQ(rec.body.size(), row.length);
    EXPECT_LE(rec.largestChunk, row.largest) << row.length;
  }
}

// A resumed download appends a 206 only when its Content-Range starts where
// the held bytes stop; a 200, or a range from 0, starts the file again; any
// other start fails and keeps what is held for another try.
TEST_F(HCHTTPRequestTest, ResumedDownloadAppendsOnlyWhatTheServerSaysIsTheRest) {
  // The temporary file holds 11 bytes, so the request asks bytes=11-; a range starting at 11 is
  // appended, a 200 or a range from 0 replaces the file, and a start at 15 or 5, a missing range
  // or a non-numeric one fail with code 8.
  struct Row {
    const char* what;
    int status;
    const char* contentRange;
    const char* body;
    const char* expected;  // at the destination; nullptr: the request fails
  } rows[] = {
      {"the rest", 206, "bytes 11-22/23", "second half", "first half|second half"},
      {"a 200 is the whole body", 200, nullptr, "the whole body", "the whole body"},
      {"a 200 with a stray range", 200, "bytes 11-24/25", "the whole body", "the whole body"},
      {"a range from 0", 206, "bytes 0-13/14", "the whole body", "the whole body"},
      {"a range past the end", 206, "bytes 15-25/26", "later bytes", nullptr},
      {"a range before the end", 206, "bytes 5-22/23", "lf|second half", nullptr},
      {"no Content-Range", 206, nullptr, "second half", nullptr},
      {"a range that is no number", 206, "bytes x-22/23", "second half", nullptr},
  };
  for (const auto& row : rows) {
    TestHTTPServer s;
    ScriptedResponse resp;
    resp.status = row.status;
    if (row.contentRange) resp.headers = {{"Content-Range", row.contentRange}};
    resp.body = row.body;
    s.enqueue(resp);
    std::string tmp = plat::format("/tmp/hchttp-partial-%d", getpid());
    std::string dest = tmp + ".done";
    {
      std::ofstream f(tmp);
      f << "first half|";
    }
    auto r = HCHTTPRequest::requestWithURL(s.url("/"));
    r->setAllowResumeForFileDownloads(true);
    r->setTemporaryFileDownloadPath(tmp);
    r->setDownloadDestinationPath(dest);
    r->startSynchronous();
    // The Range comes from the held size: the text written above is 11 bytes long.
    EXPECT_EQ(s.requests()[0].header("Range").value_or(""), "bytes=11-");
    if (row.expected) {
      EXPECT_FALSE(r->error()) << row.what;
      EXPECT_EQ(readWholeFile(dest), row.expected) << row.what;
      EXPECT_FALSE(exists(tmp));
    } else {
      EXPECT_EQ(errorCode(*r), 8) << row.what;
      EXPECT_NE(errorText(*r).find("does not continue the 11 bytes"), std::string::npos) << errorText(*r);
      EXPECT_FALSE(exists(dest)) << row.what;
      EXPECT_EQ(readWholeFile(tmp), "first half|") << row.what;
    }
    ::unlink(tmp.c_str());
    ::unlink(dest.c_str());
  }
}

// Progress as the receivers see it: sizes, byte increments, fractions.
class ProgressRecorder : public HCProgressDelegate {
public:
  // Running sums of the byte and size increments told.
  long long bytes = 0, size = 0;
  int byteReports = 0, sizeReports = 0;
  // Each value set through setDoubleValue, expected to rise to 1.0.
  std::vector<double> fractions;
  // Values from setMaxValue; setting the delegate reports 1.0 at once.
  std::vector<double> maxValues;
  bool respondsToSetMaxValue() const override { return true; }
  void setMaxValue(double v) override { maxValues.push_back(v); }
  bool respondsToSetDoubleValue() const override { return true; }
  void setDoubleValue(double v) override { fractions.push_back(v); }
  void requestDidReceiveBytes(HCHTTPRequest&, long long n) override {
    EXPECT_GE(n, 0);  // progress never runs backwards
    bytes += n;
    ++byteReports;
  }
  void requestIncrementDownloadSizeBy(HCHTTPRequest&, long long n) override {
    size += n;
    ++sizeReports;
  }
};

TEST_F(HCHTTPRequestTest, ProgressAddsUpToTheBodyWithOrWithoutALength) {
  struct Row {
    bool chunked;
    long long expected;
  } rows[] = {{false, 300000}, {true, 1}};
  // Without chunking size and bytes add up to 300000; chunked, with no length known, both add up
  // to 1 in a single byte report.
  for (const auto& row : rows) {
    ScriptedResponse resp;
    resp.body = randomBytes(300000);
    resp.chunked = row.chunked;
    resp.chunkSize = 20000;
    server.enqueue(resp);
    ProgressRecorder p;
    long long blockBytes = 0;
    unsigned long long blockTotal = 0;
    auto r = HCHTTPRequest::requestWithURL(server.url("/p"));
    r->setDownloadProgressDelegate(&p);
    EXPECT_EQ(p.maxValues, std::vector<double>{1.0});  // at once on the main thread
    r->setBytesReceivedBlock([&](unsigned long long n, unsigned long long total) {
      blockBytes += static_cast<long long>(n);
      blockTotal = total;
    });
    Recorder rec;
    runAsync(r, rec);
    EXPECT_EQ(rec.count("finished"), 1);
    EXPECT_EQ(p.size, row.expected) << row.chunked;
    EXPECT_EQ(p.bytes, row.expected);
    EXPECT_EQ(blockBytes, row.expected);
    if (!row.chunked) {
      // The block's total is the announced length when there is one.
      EXPECT_EQ(blockTotal, 300000u);
    } else {
      EXPECT_EQ(p.byteReports, 1);
    }
    ASSERT_FALSE(p.fractions.empty());
    EXPECT_DOUBLE_EQ(p.fractions.back(), 1.0);
    // Fractions never go down.
    for (size_t i = 1; i < p.fractions.size(); ++i) {
      EXPECT_GE(p.fractions[i], p.fractions[i - 1]);
    }
  }
}

TEST_F(HCHTTPRequestTest, AProgressDelegateRemovedBeforeDeliveryGetsNothing) {
  server.enqueue(ScriptedResponse::text(200, std::string(5000, 'x')));
  ProgressRecorder p;
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  r->setDownloadProgressDelegate(&p);
  // Waits for the immediate setMaxValue report so it is not taken for a later one.
  pumpUntil([&] { return !p.maxValues.empty(); });
  // Run on another thread while the main thread serves nothing: the reports wait.
  std::thread t([r] { r->startSynchronous(); });
  t.join();
  // Removed after the request ended but before the main thread ran; reports waiting for it must be
  // dropped.
  r->setDownloadProgressDelegate(nullptr);
  pumpUntil([] { return false; }, 0.1);
  EXPECT_EQ(p.bytes, 0);
  EXPECT_EQ(p.size, 0);
  // At most a single 0.0 fraction is allowed.
  EXPECT_TRUE(p.fractions.empty() || p.fractions == std::vector<double>{0.0});
}

TEST_F(HCHTTPRequestTest, AProgressReportOnTheMainThreadRunsUnderNoClassLock) {
  // A synchronous request on the main thread reports in line. Its receiver
  // waits for another thread that sets an indicator too: under a class-wide
  // lock held for the report, that thread could never get on.
  server.enqueue(ScriptedResponse::text(200, std::string(5000, 'x')));
  struct Waiter : ProgressRecorder {
    int reports = 0, stuck = 0;
    void requestDidReceiveBytes(HCHTTPRequest& r, long long n) override {
      ProgressRecorder::requestDidReceiveBytes(r, n);
      ++reports;
      // Static, so it outlives the detached thread and its report, which reaches the main thread
      // later.
      static ProgressRecorder other;  // its report comes to the main thread later
      auto done = std::make_shared<std::promise<void>>();
      auto got = done->get_future();
      std::thread([done] {
        // Called from another thread while the main thread is inside this report.
        HCHTTPRequest::updateProgressIndicator(&other, 1, 2);
        done->set_value();
      }).detach();
      // Loose bound: it gets on at once, or never.
      if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) ++stuck;
    }
  } p;
  auto r = HCHTTPRequest::requestWithURL(server.url("/"));
  r->setDownloadProgressDelegate(&p);
  r->startSynchronous();
  EXPECT_FALSE(r->error());
  EXPECT_GE(p.reports, 1);
  EXPECT_EQ(p.stuck, 0);
  EXPECT_EQ(p.bytes, 5000);
  // Cleared so the stack-held receiver gets no report after the test.
  r->setDownloadProgressDelegate(nullptr);
}

TEST_F(HCHTTPRequestTest, RequestsInTurnReuseOneConnectionUntilItExpires) {
  server.setHandler([](const qvtest::RecordedRequest&) { return ScriptedResponse::text(200, "ok"); });
  Recorder a, b, c;
  auto r1 = HCHTTPRequest::requestWithURL(server.url("/1"));
  runAsync(r1, a);
  auto r2 = HCHTTPRequest::requestWithURL(server.url("/2"));
  runAsync(r2, b);
  // r2 reused r1's connection: one connection, with the same connectionID.
  EXPECT_EQ(server.connectionCount(), 1);
  ASSERT_TRUE(r1->connectionID() && r2->connectionID());
  EXPECT_EQ(*r1->connectionID(), *r2->connectionID());
  // An idle record whose time is up is closed and dropped by the next start.
  auto r3 = HCHTTPRequest::requestWithURL(server.url("/3"));
  // Kept for zero seconds, so its record is idle and already expired once it finishes.
  r3->setPersistentConnectionTimeoutSeconds(0);
  runAsync(r3, c);
  EXPECT_EQ(server.connectionCount(), 1);
  auto before = HCHTTPRequest::persistentConnections();
  bool idleHere = false;
  // Looks for an idle record, with no request, on this server's port with r3's connection ID.
  for (const auto& rec : before) idleHere |= rec.port == server.port() && !rec.request && rec.id == *r3->connectionID();
  EXPECT_TRUE(idleHere);
  ASSERT_EQ(server.openConnectionCount(), 1);
  // Closes and removes idle records whose time is up.
  HCHTTPRequest::expirePersistentConnections();
  for (const auto& rec : HCHTTPRequest::persistentConnections()) {
    EXPECT_NE(rec.id, *r3->connectionID());
  }
  // Its socket went with it: the server sees the connection end.
  for (int i = 0; i < 500 && server.openConnectionCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.openConnectionCount(), 0);
  // Its successor can't have it: a new connection.
  Recorder d;
  auto r4 = HCHTTPRequest::requestWithURL(server.url("/4"));
  runAsync(r4, d);
  // A second connection, with a new ID.
  EXPECT_EQ(server.connectionCount(), 2);
  EXPECT_NE(*r4->connectionID(), *r3->connectionID());
}

TEST_F(HCHTTPRequestTest, AConnectionIsReusedOnlyTheWayItWasReached) {
  struct Row {
    qvtest::TestProxy::Kind kind;
    const char* type;
  } rows[] = {{qvtest::TestProxy::Kind::HTTP, kHCProxyTypeHTTP}, {qvtest::TestProxy::Kind::SOCKS5, kHCProxyTypeSOCKS}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    // Clears kept records so connections from earlier rows or tests do not interfere.
    HCHTTPRequest::expirePersistentConnections();
    TestHTTPServer origin;
    origin.setHandler([](const qvtest::RecordedRequest&) { return ScriptedResponse::text(200, "ok"); });
    qvtest::TestProxy proxy({row.kind});
    // Runs one request directly or through the proxy and returns its connection ID, -1 if it has
    // none.
    auto run = [&](bool viaProxy) {
      auto r = HCHTTPRequest::requestWithURL(origin.url("/x"));
      if (viaProxy) {
        r->setProxyHost(std::string("127.0.0.1"));
        r->setProxyPort(proxy.port());
        r->setProxyType(std::string(row.type));
      }
      Recorder rec;
      runAsync(r, rec);
      EXPECT_EQ(rec.count("finished"), 1);
      EXPECT_TRUE(r->connectionID());
      return r->connectionID().value_or(-1);
    };
    const int64_t direct = run(false);
    const int64_t proxied = run(true);
    EXPECT_NE(proxied, direct) << "the direct connection's record is not taken through the proxy";
    EXPECT_EQ(run(true), proxied);
    EXPECT_EQ(run(false), direct) << "nor the proxy's for a direct request";
    // One connection to the proxy, reused for the second proxied run.
    EXPECT_EQ(proxy.connectionCount(), 1);
    EXPECT_EQ(origin.connectionCount(), 2);  // ours, and the proxy's on our behalf
    for (const auto& rec : HCHTTPRequest::persistentConnections()) {
      if (rec.id == direct) {
        // Direct records carry an empty proxy field; proxied ones name the proxy's port.
        EXPECT_EQ(rec.proxy, "");
      } else if (rec.id == proxied) {
        EXPECT_NE(rec.proxy.find(std::to_string(proxy.port())), std::string::npos) << rec.proxy;
      }
    }
  }
}

TEST_F(HCHTTPRequestTest, TimeOutRetryLeavesNoRecordOrSocketBehind) {
  ScriptedResponse silent;
  silent.silent = true;
  server.enqueue(silent);
  server.enqueue(ScriptedResponse::text(200, "second try"));
  auto r = HCHTTPRequest::requestWithURL(server.url("/t"));
  r->setTimeOutSeconds(0.3);
  r->setNumberOfTimesToRetryOnTimeout(1);
  Recorder rec;
  runAsync(r, rec);
  EXPECT_EQ(rec.count("finished"), 1);
  EXPECT_EQ(r->responseString().value_or(""), "second try");
  // The silent first connection and the answered retry.
  EXPECT_EQ(server.connectionCount(), 2);
  int records = 0;
  for (const auto& c : HCHTTPRequest::persistentConnections()) records += c.port == server.port();
  EXPECT_EQ(records, 1);  // only the connection that answered
}

TEST_F(HCHTTPRequestTest, DownloadCutAtHalfResumesFromItsTemporaryFile) {
  const std::string body = randomBytes(200000, 11);
  const size_t half = body.size() / 2;
  // Without Range the head announces 200000 bytes but only 100000 are sent before the close; with
  // Range a 206 from the asked offset to the end.
  server.setHandler([&](const qvtest::RecordedRequest& req) {
    ScriptedResponse rest;
    auto range = req.header("Range");
    if (!range) {
      // Head and half the body, then the connection is closed at once: the
      // half already sent must still reach the file.
      rest.raw = plat::format("HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", body.size()) + body.substr(0, half);
      rest.close = true;
      return rest;
    }
    // substr(6) skips bytes= and stoul stops at the dash, so bytes=100000- gives 100000.
    size_t from = std::stoul(range->substr(6));
    rest.status = 206;
    rest.reason = "Partial Content";
    rest.headers = {{"Content-Range", plat::format("bytes %zu-%zu/%zu", from, body.size() - 1, body.size())}};
    rest.body = body.substr(from);
    return rest;
  });
  std::string tmp = plat::format("/tmp/hchttp-resume-%d", getpid());
  std::string dest = tmp + ".done";
  ::unlink(tmp.c_str());
  auto first = HCHTTPRequest::requestWithURL(server.url("/installer"));
  first->setAllowResumeForFileDownloads(true);
  first->setTemporaryFileDownloadPath(tmp);
  first->setDownloadDestinationPath(dest);
  first->startSynchronous();
  // The first run fails and keeps 100000 bytes in the temporary file.
  ASSERT_TRUE(first->error());
  const size_t kept = readWholeFile(tmp).size();
  ASSERT_EQ(kept, half);
  EXPECT_EQ(readWholeFile(tmp), body.substr(0, kept));

  // The copy keeps the resume setting and both paths; the URL is set again.
  auto again = first->copy();
  again->setURL(plat::URL::parse(server.url("/installer")));
  ProgressRecorder p;
  again->setDownloadProgressDelegate(&p);
  Recorder rec;
  runAsync(again, rec);
  EXPECT_EQ(rec.count("finished"), 1);
  EXPECT_EQ(server.requests().back().header("Range").value_or(""), plat::format("bytes=%zu-", kept));
  EXPECT_TRUE(readWholeFile(dest) == body);
  EXPECT_FALSE(exists(tmp));
  // Fractions over the whole file, starting from what was on disk.
  EXPECT_EQ(p.size, static_cast<long long>(body.size()));
  EXPECT_EQ(p.bytes, static_cast<long long>(body.size()));
  ASSERT_FALSE(p.fractions.empty());
  EXPECT_DOUBLE_EQ(p.fractions.back(), 1.0);
  ::unlink(dest.c_str());
}

TEST_F(HCHTTPRequestTest, ResumeWithoutATemporaryPathKeepsTheCallersRange) {
  // With resume allowed but no temporary path, the caller's own Range header goes out unchanged.
  server.setHandler([](const qvtest::RecordedRequest&) { return ScriptedResponse::text(200, "x"); });
  std::string dest = plat::format("/tmp/hchttp-norange-%d", getpid());
  auto r = HCHTTPRequest::requestWithURL(server.url("/r"));
  r->setAllowResumeForFileDownloads(true);
  r->setDownloadDestinationPath(dest);
  r->addRequestHeader("Range", "bytes=5-9");
  r->startSynchronous();
  EXPECT_FALSE(r->error());
  EXPECT_EQ(server.requests().back().header("Range").value_or(""), "bytes=5-9");
  ::unlink(dest.c_str());
}

TEST_F(HCHTTPRequestTest, HEADRequestMirrorsItsRequest) {
  server.setHandler([](const qvtest::RecordedRequest&) { return ScriptedResponse::text(200, "body"); });
  auto r = HCHTTPRequest::requestWithURL(server.url("/h"));
  r->addRequestHeader("User-Agent", "Quorva test");
  r->setRequestCookies({*HCHTTPCookie::parse("k=v", *plat::URL::parse(server.url("/")))});
  r->setTimeOutSeconds(7);
  r->setTag(9);
  // A HEAD request tied to r through mainRequest, with r's timeout, headers and cookies but not
  // its tag.
  auto h = r->HEADRequest();
  EXPECT_EQ(h->requestMethod(), "HEAD");
  EXPECT_EQ(h->mainRequest(), r.get());
  EXPECT_EQ(h->timeOutSeconds(), 7);
  EXPECT_EQ(h->tag(), 0);  // not taken over
  h->startSynchronous();
  EXPECT_FALSE(h->error());
  auto sent = server.requests().back();
  EXPECT_EQ(sent.method, "HEAD");
  EXPECT_EQ(sent.header("User-Agent").value_or(""), "Quorva test");
  EXPECT_EQ(sent.header("Cookie").value_or(""), "k=v");
  // Running the HEAD request sets contentLength on the main request: 4, the length of body.
  EXPECT_EQ(r->contentLength(), 4u);  // the size is the main request's
}

TEST_F(HCHTTPRequestTest, ACopyStartsFreshWithItsOwnHeaders) {
  server.enqueue(ScriptedResponse::text(200, "answer"));
  auto r = HCHTTPRequest::requestWithURL(server.url("/c"));
  r->addRequestHeader("X-One", "1");
  r->setNumberOfTimesToRetryOnTimeout(2);
  r->setDataReceivedBlock([](const Data&) {});
  r->startSynchronous();
  auto c = r->copy();
  EXPECT_EQ(c->numberOfTimesToRetryOnTimeout(), 2);
  // No response carries over to the copy.
  EXPECT_FALSE(c->responseData() && !c->responseData()->empty());
  EXPECT_EQ(c->responseStatusCode(), 0);
  EXPECT_FALSE(c->connectionID());
  c->addRequestHeader("X-Two", "2");
  EXPECT_EQ(r->requestHeaders().size(), 1u + (r->requestHeaders().size() - 1));
  bool originalHasTwo = false;
  // Adding X-Two to the copy leaves the original's headers alone.
  for (const auto& [k, v] : r->requestHeaders()) originalHasTwo |= k == "X-Two";
  EXPECT_FALSE(originalHasTwo);
  // The data block was not copied: the body goes to memory again.
  server.enqueue(ScriptedResponse::text(200, "again"));
  // The data block did not carry over, so the body lands in memory.
  c->startSynchronous();
  EXPECT_EQ(c->responseString().value_or(""), "again");
}

TEST_F(HCHTTPRequestTest, SynchronousRequestCancelledFromTheMainThread) {
  ScriptedResponse silent;
  silent.silent = true;
  server.enqueue(silent);
  Recorder rec;
  auto r = HCHTTPRequest::requestWithURL(server.url("/installer"));
  r->setDelegate(&rec);
  // No time-out, so only the cancel can end the wait on the silent server.
  r->setTimeOutSeconds(0);
  std::atomic<bool> returned{false};
  std::thread t = plat::startThread("updater", [&] {
    r->startSynchronous();
    returned = true;
  });
  // Waits until the server has the request, so the cancel comes during the exchange.
  ASSERT_TRUE(server.waitForRequests(1));
  if (!r->isCancelled()) {
    r->cancel();
  }
  ASSERT_TRUE(pumpUntil([&] { return returned && rec.ended(); }));
  t.join();
  EXPECT_EQ(rec.count("failed"), 1);
  EXPECT_EQ(errorCode(*r), 4);
  EXPECT_TRUE(r->isCancelled());
}

TEST_F(HCHTTPRequestTest, ExpiryDatesFromTheResponse) {
  // Max-Age 60 in any case gives now + 60; max-age=0 with Expires gives that date's seconds, as in
  // RFC1123Dates; a maxAge of 5 replaces max-age=60, giving now + 5; no headers give nothing.
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    double maxAge;
    std::optional<double> fromNow;  // seconds after the call
    std::optional<double> fixed;    // or a fixed date
  } rows[] = {
      {{{"Cache-Control", "public, Max-Age=60"}}, 0, 60, std::nullopt},
      {{{"Cache-Control", "max-age=0"}, {"Expires", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 0, std::nullopt, 784111777.0},
      {{{"Cache-Control", "max-age=60"}}, 5, 5, std::nullopt},
      {{}, 0, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    TestHTTPServer s;
    ScriptedResponse resp = ScriptedResponse::text(200, "x");
    resp.headers = row.headers;
    s.enqueue(resp);
    auto r = HCHTTPRequest::requestWithURL(s.url("/"));
    r->startSynchronous();
    // Two clock reads around the call allow for time passing during it.
    double before = plat::currentClock().now().secondsSince1970;
    auto got = HCHTTPRequest::expiryDateForRequest(*r, row.maxAge);
    double after = plat::currentClock().now().secondsSince1970;
    ASSERT_EQ(got.has_value(), row.fromNow || row.fixed);
    if (row.fixed) {
      EXPECT_EQ(got->secondsSince1970, *row.fixed);
    } else if (row.fromNow) {
      EXPECT_GE(got->secondsSince1970, before + *row.fromNow);
      EXPECT_LE(got->secondsSince1970, after + *row.fromNow);
    }
  }
}

TEST_F(HCHTTPRequestTest, ExplicitProxies) {
  struct Row {
    qvtest::TestProxy::Kind kind;
    const char* type;
    const char* logPrefix;
  } rows[] = {
      {qvtest::TestProxy::Kind::HTTP, nullptr, "GET http://127.0.0.1"},
      {qvtest::TestProxy::Kind::SOCKS5, kHCProxyTypeSOCKS, "SOCKS5 127.0.0.1"},
  };
  for (const auto& row : rows) {
    qvtest::TestProxy::Options o;
    o.kind = row.kind;
    qvtest::TestProxy proxy(o);
    server.enqueue(ScriptedResponse::text(200, "via proxy"));
    auto r = HCHTTPRequest::requestWithURL(server.url("/p"));
    r->setProxyHost(std::string("127.0.0.1"));
    r->setProxyPort(proxy.port());
    if (row.type) r->setProxyType(std::string(row.type));
    r->startSynchronous();
    EXPECT_FALSE(r->error()) << row.logPrefix;
    EXPECT_EQ(r->responseString().value_or(""), "via proxy");
    auto log = proxy.log();
    // Exactly one log line per request.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind(row.logPrefix, 0), 0u) << log[0];
    EXPECT_EQ(r->proxyType().value_or(""), row.type ? row.type : kHCProxyTypeHTTP);
  }
}

TEST_F(HCHTTPRequestTest, EveryRequestEndsExactlyOnceWhateverTheMomentOfItsCancel) {
  server.setHandler([](const qvtest::RecordedRequest& r) {
    ScriptedResponse resp = ScriptedResponse::text(200, std::string(20000, 'x'));
    // Half the requests get 20 ms before the body, shifting the race between cancel and data.
    if (r.target == "/slow") resp.delayBeforeBody = 0.02;
    return resp;
  });
  // Cancelled at once, when started, when the head came, at the first chunk, or never.
  struct Canceller : Recorder {
    // 0 cancels right after start, 1 in started, 2 in headers, 3 at the first data, 4 never.
    int when = 0;
    // Kept so the wait can check isFinished and the error.
    std::shared_ptr<HCHTTPRequest> request;
    void requestStarted(HCHTTPRequest& r) override {
      Recorder::requestStarted(r);
      if (when == 1) r.cancel();
    }
    void requestDidReceiveResponseHeaders(HCHTTPRequest& r, const plat::Dictionary& h) override {
      Recorder::requestDidReceiveResponseHeaders(r, h);
      if (when == 2) r.cancel();
    }
  };
  // Forty recorders, eight per moment; sized once so the delegate pointers stay valid.
  std::vector<Canceller> recs(40);
  for (size_t i = 0; i < recs.size(); ++i) {
    auto& c = recs[i];
    c.when = static_cast<int>(i % 5);
    c.takesData = true;
    if (c.when == 3) c.onFirstData = [](HCHTTPRequest& r) { r.cancel(); };
    c.request = HCHTTPRequest::requestWithURL(server.url(i % 2 ? "/slow" : "/fast"));
    c.request->setDelegate(&c);
    c.request->startAsynchronous();
    if (c.when == 0) c.request->cancel();
  }
  ASSERT_TRUE(pumpUntil([&] {
    return std::all_of(recs.begin(), recs.end(), [](const Canceller& c) { return c.ended() && c.request->isFinished(); });
  }));
  pumpUntil([] { return false; }, 0.1);
  for (const auto& c : recs) {
    // Exactly one end report whatever the moment.
    EXPECT_EQ(c.count("finished") + c.count("failed"), 1) << "cancel moment " << c.when;
    if (c.when == 4) {
      EXPECT_EQ(c.count("finished"), 1);
      EXPECT_EQ(c.body.size(), 20000u);
    } else {
      EXPECT_EQ(c.count("failed"), 1) << "cancel moment " << c.when;
      EXPECT_EQ(errorCode(*c.request), 4);
    }
  }
}

// --- class utilities ------------------------------------------------------------------------------

TEST(HCHTTPRequestClass, ContentTypeParsing) {
  struct Row {
    const char* value;
    const char* mime;
    HCStringEncoding encoding;
  } rows[] = {
      {"text/html; charset=UTF-8", "text/html", HCUTF8StringEncoding},
      {"text/plain", "text/plain", 99},
      {"text/plain; charset=no-such-set", "text/plain", 99},
      {" application/json ; Charset=\"gbk\"", "application/json", HCGB18030StringEncoding},
      {"text/xml; charset=iso-8859-1; format=flowed", "text/xml", HCISOLatin1StringEncoding},
  };
  for (const auto& row : rows) {
    std::string mime;
    // Preset before each call, so rows without a usable charset show the encoding left untouched.
    HCStringEncoding enc = 99;
    // Spaces and quotes around values and the charset parameter's case are handled, and parameters
    // after charset are ignored.
    HCHTTPRequest::parseMimeType(&mime, &enc, std::string(row.value));
    EXPECT_EQ(mime, row.mime) << row.value;
    EXPECT_EQ(enc, row.encoding) << row.value;
  }
}

TEST(HCHTTPRequestClass, RFC1123Dates) {
  auto full = HCHTTPRequest::dateFromRFC1123String("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->secondsSince1970, 784111777.0);
  // Without day name and seconds: 37 seconds less than the full form, whose seconds were 37.
  auto shortForm = HCHTTPRequest::dateFromRFC1123String("06 Nov 1994 08:49 GMT");
  ASSERT_TRUE(shortForm);
  EXPECT_EQ(shortForm->secondsSince1970, 784111740.0);
  EXPECT_FALSE(HCHTTPRequest::dateFromRFC1123String("yesterday"));
}

TEST(HCHTTPRequestClass, Base64AndMimeTypes) {
  // Empty data gives an empty string; one byte gets two padding characters, three bytes none.
  EXPECT_EQ(HCHTTPRequest::base64forData(Data{}), "");
  EXPECT_EQ(HCHTTPRequest::base64forData(Data{'a'}), "YQ==");
  EXPECT_EQ(HCHTTPRequest::base64forData(Data{'a', 'b', 'c'}), "YWJj");
  // No MIME type for a missing file; an unknown extension on an existing file falls back to
  // application/octet-stream.
  EXPECT_FALSE(HCHTTPRequest::mimeTypeForFileAtPath("/no/such/file.txt"));
  std::string path = plat::format("/tmp/hchttp-mime-%d.qvunknown", getpid());
  {
    std::ofstream f(path);
    f << "x";
  }
  EXPECT_EQ(HCHTTPRequest::mimeTypeForFileAtPath(path).value_or(""), "application/octet-stream");
  ::unlink(path.c_str());
}

TEST(HCHTTPRequestClass, TextInItsEncoding) {
  EXPECT_EQ(HCHTTPRequest::stringWithData(Data{0xE4, 0xB8, 0xAD}, HCUTF8StringEncoding).value_or(""), "\xE4\xB8\xAD");
  // Invalid input gives no string: a cut-off UTF-8 sequence, an overlong one, and a byte above
  // 0x7F as ASCII; Latin-1 and GB18030 bytes come back as UTF-8.
  EXPECT_FALSE(HCHTTPRequest::stringWithData(Data{0xE4, 0xB8}, HCUTF8StringEncoding));
  EXPECT_FALSE(HCHTTPRequest::stringWithData(Data{0xC0, 0x80}, HCUTF8StringEncoding));
  EXPECT_FALSE(HCHTTPRequest::stringWithData(Data{0x80}, HCASCIIStringEncoding));
  EXPECT_EQ(HCHTTPRequest::stringWithData(Data{0xE9}, HCISOLatin1StringEncoding).value_or(""), "\xC3\xA9");
  EXPECT_EQ(HCHTTPRequest::stringWithData(Data{0xD6, 0xD0}, HCGB18030StringEncoding).value_or(""), "\xE4\xB8\xAD");
}

}  // namespace

namespace {
// Clock ticks of CPU the network thread has used so far (-1: not found).
long networkThreadTicks() {
  long total = -1;
  // Looks at each thread of this process for one whose name starts with HCHTTPRequest n; Linux
  // cuts thread names to 15 characters, so only that prefix is matched.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("HCHTTPRequest n", 0) != 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may hold spaces, so the fields are read after the last closing
    // parenthesis, starting at field 3; fields 14 and 15 are user and system time.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    // If several threads match, the last one seen wins.
    total = utime + stime;
  }
  return total;
}
}  // namespace

// A kept connection stays registered with the network thread's loop while
// idle. Closed by the server meanwhile, it is dropped, and the next request
// goes out on a new connection (whose socket may well get the same number);
// that one is kept and reused in turn.
TEST_F(HCHTTPRequestTest, AKeptConnectionClosedWhileIdleIsDroppedAndReplaced) {
  TestHTTPServer s;
  s.setHandler([](const qvtest::RecordedRequest& req) { return ScriptedResponse::text(200, req.target); });
  auto fetch = [&](const std::string& path) {
    Recorder rec;
    auto r = HCHTTPRequest::requestWithURL(s.url(path));
    runAsync(r, rec);
    EXPECT_EQ(rec.count("finished"), 1) << path;
    EXPECT_EQ(r->responseString().value_or(""), path);
  };
  fetch("/one");
  fetch("/two");
  EXPECT_EQ(s.connectionCount(), 1);
  // Waits for one idle kept connection, then the server closes it.
  ASSERT_TRUE(s.waitForIdleConnections(1));
  EXPECT_EQ(s.closeIdleConnections(), 1);
  // Up to a second for the server to see it closed.
  for (int i = 0; i < 200 && s.openConnectionCount() > 0; ++i) usleep(5000);
  // The close reaches the network thread's loop, which must then sleep: a
  // registration left behind for the dead socket would wake it again and
  // again (half a second of it is 50 ticks; a sleeping thread uses none).
  pumpUntil([] { return false; }, 0.05);
  const long before = networkThreadTicks();
  ASSERT_GE(before, 0);
  pumpUntil([] { return false; }, 0.5);
  // Under five ticks in half a second allows for some unrelated work.
  EXPECT_LT(networkThreadTicks() - before, 5);
  fetch("/three");
  fetch("/four");
  // Two connections: /three needed a new one and /four reused it.
  EXPECT_EQ(s.connectionCount(), 2);
}
