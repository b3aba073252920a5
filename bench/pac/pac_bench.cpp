// PAC evaluation of many distinct plain-http URLs, as a sync over http
// content URLs makes them, through a company-sized script (~200 KB, 3,000
// shExpMatch rules). The reference is the same URLs through the same
// evaluator as https, which the script sees cut to their origin: one run
// per origin, every other URL answered from the cache. The whole URL of
// plain http reaches the script, which asks of it only whether it matches a
// shell expression: URLs of a host that agree on that share an answer. A
// line after the figure shows what a script that reads its URL any other way
// costs (a run per distinct URL; the script is compiled once).
//
//   pac_bench [urls] [hosts] [rules]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/figure.h"
#include "platform/net/proxy_pac.h"

namespace {

std::string companyScript(int rules, bool readsURL = false) {
  std::string s = "// generated: one rule per department domain\nfunction FindProxyForURL(url, host) {\n"
                  "  if (isPlainHostName(host)) return \"DIRECT\";\n";
  char line[256];
  for (int i = 0; i < rules; ++i) {
    std::snprintf(line, sizeof line,
                  "  if (shExpMatch(host, \"*.dept%04d.corp.test\")) return \"PROXY 10.%d.%d.1:8080\";\n",
                  i, (i >> 8) & 255, i & 255);
    s += line;
  }
  s += readsURL ? "  if (url.indexOf(\"/private/\") >= 0) return \"PROXY 10.255.0.1:3128\";\n"
                : "  if (shExpMatch(url, \"http://*/private/*\")) return \"PROXY 10.255.0.1:3128\";\n";
  s += "  return \"PROXY 10.255.0.2:3128; DIRECT\";\n}\n";
  return s;
}

// Seconds to get answers for every URL, one after another as the sync asks.
double run(const std::shared_ptr<const plat::PACScript>& script, const std::vector<plat::URL>& urls, size_t* answered) {
  auto& ev = plat::PACEvaluator::shared();
  ev.clearCache();
  std::mutex m;
  std::condition_variable cv;
  size_t done = 0, ok = 0;
  auto start = std::chrono::steady_clock::now();
  for (const auto& url : urls) {
    ev.evaluate(script, url, [&](std::optional<std::vector<plat::ProxyEntry>> r) {
      std::lock_guard l(m);
      ++done;
      if (r && !r->empty()) ++ok;
      cv.notify_all();
    });
  }
  std::unique_lock l(m);
  cv.wait(l, [&] { return done == urls.size(); });
  *answered = ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int hosts = argc > 2 ? std::atoi(argv[2]) : 20;
  const int rules = argc > 3 ? std::atoi(argv[3]) : 3000;
  // Made once, as a request makes it once it has fetched the script.
  const auto script = plat::PACScript::make(companyScript(rules));
  std::vector<plat::URL> http, https;
  for (int i = 0; i < count; ++i) {
    std::string rest = "content" + std::to_string(i % hosts) + ".example.test/files/" + std::to_string(i) + "?v=1";
    http.push_back(*plat::URL::parse("http://" + rest));
    https.push_back(*plat::URL::parse("https://" + rest));
  }
  size_t okHTTP = 0, okOrigin = 0;
  // Interleaved pairs, so the load of the machine falls on both alike.
  std::vector<double> oursRuns, referenceRuns;
  for (size_t round = 0; round < qvbench::pairCount(); ++round) {
    oursRuns.push_back(run(script, http, &okHTTP));
    referenceRuns.push_back(run(script, https, &okOrigin));
    if (okHTTP != http.size() || okOrigin != https.size()) break;
  }
  const double ours = qvbench::median(oursRuns), reference = qvbench::median(referenceRuns);
  if (okHTTP != http.size() || okOrigin != https.size()) {
    std::fprintf(stderr, "answers: %zu of %zu http, %zu of %zu https\n", okHTTP, http.size(), okOrigin, https.size());
    return 1;
  }
  std::printf("%d distinct http URLs of %d hosts through a %zu-byte PAC script of %d rules: %.3f s; "
              "the same URLs cached by origin: %.3f s\n",
              count, hosts, script->text().size(), rules, ours, reference);
  size_t okRead = 0;
  const double perURL = run(plat::PACScript::make(companyScript(rules, true)), http, &okRead);
  std::printf("the same http URLs through the script reading its URL otherwise (one run per URL): %.3f s, %zu answered\n",
              perURL, okRead);
  const std::string what = std::to_string(count) + " distinct http URLs through a " +
                           std::to_string(script->text().size() / 1000) + " KB PAC script";
  return qvbench::reportPairs(what, "s", "same URLs, cached by origin", "<=2", oursRuns, referenceRuns) ? 0 : 1;
}
