// Small GETs over keep-alive: HCHTTPRequest (asynchronous, through the
// shared queue, callbacks on the main thread) against a libcurl multi
// program at the same concurrency, both against one loopback server in the
// same run. Prints requests/s, p50/p99 latency and connections opened.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Framework/HCHTTP/HCHTTPRequest.h"
#include "bench/common/figure.h"
#include "pin.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "tests/support/test_http_server.h"

namespace {

struct Result {
  double seconds = 0;
  std::vector<double> latencies;  // seconds
  int connections = 0;
  int failures = 0;
  double perSecond() const { return static_cast<double>(latencies.size()) / seconds; }
  double percentile(double p) const {
    if (latencies.empty()) return 0;
    std::vector<double> v = latencies;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
  }
};

double now() { return plat::currentClock().monotonic(); }

class Driver : public HCHTTPRequestDelegate {
public:
  Driver(std::string url, int total) : url_(std::move(url)), left_(total) {}
  void startOne() {
    if (left_ == 0) return;
    --left_;
    ++inFlight_;
    auto r = HCHTTPRequest::requestWithURL(url_);
    r->setDelegate(this);
    r->setTag(static_cast<long>(started_.size()));
    started_.push_back(now());
    live_.push_back(r);
    r->startAsynchronous();
  }
  void requestFinished(HCHTTPRequest& r) override { done(r, r.responseStatusCode() != 200); }
  void requestFailed(HCHTTPRequest& r) override { done(r, true); }
  bool finished() const { return left_ == 0 && inFlight_ == 0; }
  Result result;

private:
  void done(HCHTTPRequest& r, bool failed) {
    result.latencies.push_back(now() - started_[static_cast<size_t>(r.tag())]);
    if (failed) ++result.failures;
    --inFlight_;
    std::erase_if(live_, [&](const std::shared_ptr<HCHTTPRequest>& p) { return p.get() == &r; });
    startOne();
  }
  std::string url_;
  int left_;
  int inFlight_ = 0;
  std::vector<double> started_;
  std::vector<std::shared_ptr<HCHTTPRequest>> live_;
};

// Each run starts without idle connections, so both open their own.
void forgetIdleConnections(qvtest::TestHTTPServer& server) {
  server.closeIdleConnections();
  plat::currentClock().sleepFor(0.05);
}

Result runOurs(qvtest::TestHTTPServer& server, int total, int concurrency) {
  forgetIdleConnections(server);
  int before = server.connectionCount();
  Driver d(server.url("/small"), total);
  double t0 = now();
  for (int i = 0; i < concurrency; ++i) d.startOne();
  while (!d.finished()) plat::RunLoop::main()->runInMode(plat::kDefaultRunLoopMode, 1.0, true);
  d.result.seconds = now() - t0;
  HCHTTPRequest::sharedQueue().waitUntilAllOperationsAreFinished();
  d.result.connections = server.connectionCount() - before;
  return d.result;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

Result runCurl(qvtest::TestHTTPServer& server, int total, int concurrency) {
  forgetIdleConnections(server);
  int before = server.connectionCount();
  Result res;
  std::string url = server.url("/small");
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(concurrency));
  std::vector<CURL*> easies;
  std::vector<double> started(static_cast<size_t>(concurrency));
  int left = total;
  double t0 = now();
  for (int i = 0; i < concurrency && left > 0; ++i, --left) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<intptr_t>(i)));
    easies.push_back(e);
    started[static_cast<size_t>(i)] = now();
    curl_multi_add_handle(multi, e);
  }
  int running = 1;
  while (running > 0 || left > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      char* priv = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
      size_t slot = static_cast<size_t>(reinterpret_cast<intptr_t>(priv));
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      res.latencies.push_back(now() - started[slot]);
      if (msg->data.result != CURLE_OK || status != 200) ++res.failures;
      curl_multi_remove_handle(multi, e);
      if (left > 0) {
        --left;
        started[slot] = now();
        curl_multi_add_handle(multi, e);
        running = 1;
      }
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  res.seconds = now() - t0;
  for (CURL* e : easies) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  res.connections = server.connectionCount() - before;
  return res;
}

void print(const char* who, const Result& r) {
  std::printf("  %-28s %9.0f req/s   p50 %7.3f ms   p99 %7.3f ms   connections %d%s\n", who, r.perSecond(),
              r.percentile(0.50) * 1e3, r.percentile(0.99) * 1e3, r.connections,
              r.failures ? ("   FAILURES " + std::to_string(r.failures)).c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  plat::MainThread::setCurrentThreadAsMain();
  auto keep = plat::RunLoop::main()->addTimer(1e9, 1e9, true, [] {});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Threads keep the CPUs of the thread that starts them: the server's from
  // here, the network thread's from its first request below.
  qvbench::pinFromEnv("HCHTTP_SERVER_CPUS");
  qvtest::TestHTTPServer server;
  server.setHandler([](const qvtest::RecordedRequest&) { return qvtest::ScriptedResponse::text(200, "small body\n"); });
  HCHTTPRequest::setDefaultUserAgentString(std::string("hchttp-bench"));
  if (qvbench::pinFromEnv("HCHTTP_NETWORK_CPUS")) HCHTTPRequest::threadForRequest(nullptr);
  qvbench::pinFromEnv("HCHTTP_MAIN_CPUS");

  // Warm both up (DNS-free loopback, first connections, code paths).
  runOurs(server, 50, 1);
  runCurl(server, 50, 1);

  // The machine is shared: one best-of-three swung the reference by half.
  // Many short rounds, each ours then curl's, and the medians of the pairs,
  // so that one busy moment moves neither.
  const int rounds = std::max(static_cast<int>(qvbench::kMinPairs), argc > 2 ? std::atoi(argv[2]) : 15);
  int status = 0;
  std::printf("%d small GETs over keep-alive, loopback (%d interleaved rounds each)\n", total, rounds);
  // For a profiler: HCHTTP_PROFILE_ONLY=ours|curl runs one side alone, at
  // HCHTTP_PROFILE_WIDTH (1 unless set), and prints each round.
  if (const char* only = std::getenv("HCHTTP_PROFILE_ONLY")) {
    const char* width = std::getenv("HCHTTP_PROFILE_WIDTH");
    const int concurrency = width ? std::max(1, std::atoi(width)) : 1;
    for (int round = 0; round < rounds; ++round) {
      Result r = std::string(only) == "curl" ? runCurl(server, total, concurrency) : runOurs(server, total, concurrency);
      print(only, r);
      if (r.failures) status = 1;
    }
    plat::RunLoop::main()->remove(keep);
    curl_global_cleanup();
    return status;
  }
  for (int concurrency : {1, 4}) {
    std::vector<Result> ours, curl;
    std::vector<double> oursRate, curlRate, oursP50, curlP50;
    for (int round = 0; round < rounds; ++round) {
      Result o = runOurs(server, total, concurrency);
      Result c = runCurl(server, total, concurrency);
      if (o.failures || c.failures) status = 1;
      oursRate.push_back(o.perSecond()), curlRate.push_back(c.perSecond());
      const double po = o.percentile(0.50), pc = c.percentile(0.50);
      oursP50.push_back(po > 0 ? 1 / po : 0), curlP50.push_back(pc > 0 ? 1 / pc : 0);
      ours.push_back(std::move(o));
      curl.push_back(std::move(c));
    }
    auto median = [](std::vector<Result>& v) -> const Result& {
      std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.perSecond() < b.perSecond(); });
      return v[v.size() / 2];
    };
    const Result& o = median(ours);
    const Result& c = median(curl);
    std::printf("concurrency %d (median rounds)\n", concurrency);
    print("HCHTTPRequest", o);
    print("libcurl multi", c);
    if (concurrency == 1) {
      // One at a time the rate is one over the latency, and the mean latency
      // carries every moment another process held the core; a round's median
      // latency is what a request costs in that round.
      if (!qvbench::reportPairs("small GETs over keep-alive, concurrency 1, one over the median latency", "req/s",
                                "libcurl multi", ">=0.8", oursP50, curlP50))
        status = 1;
    }
    if (!qvbench::reportPairs("small GETs over keep-alive, concurrency " + std::to_string(concurrency), "req/s",
                              "libcurl multi", ">=0.8", oursRate, curlRate))
      status = 1;
  }
  plat::RunLoop::main()->remove(keep);
  curl_global_cleanup();
  return status;
}
