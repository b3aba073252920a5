// Plain upload throughput to devcloud on loopback: one Upload of a 256 MiB
// file (hash, add-file, session, pieces, finish) beside `curl -T` sending a
// file of the same size to the same server in the same pieces of a session
// opened the same way, followed by the same finish. Prints MB/s of both and the ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "Framework/Staticclass/NSDataExpand.h"
#include "Framework/Staticclass/NSStringExpand.h"
#include "app/core/AppServices.h"
#include "app/core/UserData.h"
#include "app/interface/APIHosts.h"
#include "tests/support/DevCloudProcess.h"
#include "app/interface/HTTPEngine.h"
#include "app/trans/TransManager.h"
#include "app/trans/Upload.h"
#include "app/trans/trans_test_util.h"
#include "bench/common/figure.h"
#include "tests/support/test_noise.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/run_loop.h"

namespace {
using plat::Dictionary;
using plat::Value;
// 256 MiB is 268,435,456 bytes. With the 512 KiB pieces below, that makes exactly 512 pieces, so
// no piece is ever short.
constexpr size_t kSize = 256u << 20;

using testsupport::noise;

// Returns the seconds elapsed since t0 as a double, measured on the steady clock so that
// wall-clock changes cannot skew a round.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main() {
  plat::MainThread::setCurrentThreadAsMain();
  const std::string home = plat::makeTemporaryDirectory("upload-bench");
  ::setenv("HOME", home.c_str(), 1);
  DevCloudProcess cloud(false);
  if (!cloud.started()) {
    std::printf("devcloud did not start\n");
    return 1;
  }
  APIHosts::setAll(cloud.hostPort());
  AppServices& app = AppServices::shared();
  app.setBHttps(false);
  app.setBLogin(true);
  const std::string name = "bench@example.test", password = "pw";
  cloud.hook("POST", "user", Value(Dictionary{{"username", Value(name)}, {"password", Value(password)}}));
  const std::string info = R"({"BRAND":"Quorva","VERSION":"Linux","DISPLAY":"bench","CLIENT_ID":")" +
                           std::string(HTTPEngine::kClientId) + "\"}";
  RetToken tok = HTTPEngine::login(name, password, info, "BENCH");
  RetUserInfo ui = HTTPEngine::userinfo(tok.accessToken);
  auto ud = std::make_shared<UserData>();
  ud->setUserName(name);
  ud->setTokens(tok.accessToken, tok.refreshToken, 3600);
  ud->setMountID(ui.mountid);
  app.setUserdata(ud);

  // The scripted handoff keeps the list of finished uploads. A round of ours counts as done only
  // if that list grew during it.
  auto sync = std::make_shared<transtest::ScriptedHandoff>(home + "/sync.db");
  TransManager manager(sync);
  const size_t piece = 524288;
  // Decimal megabytes: 268.435456. Each runner returns this divided by its seconds, so both rates
  // are in MB/s of 10^6 bytes.
  const double mb = static_cast<double>(kSize) / 1e6;

  // Ours: the whole upload as the transfer engine runs it. Each round a file
  // of its own content, so nothing the server already holds shortens it.
  auto runOurs = [&](int round) -> double {
    const std::string ours = plat::format("%@/ours%d.bin", home, round);
    // The seeds are 2*round+1 here and 2*round+2 for curl. Every file of every round and of either
    // runner gets its own content, so no upload can be shortened by data the server already holds.
    plat::atomicWrite(ours, noise(kSize, static_cast<uint32_t>(2 * round + 1)));
    // This is taken before the job is added, so a finish left over from an earlier round cannot
    // count for this one.
    const size_t before = sync->finished().size();
    TransItem job;
    job.itemid = round + 1;
    job.type = 1;
    job.path = ours;
    job.webpath = plat::format("bench/ours%d.bin", round);
    job.cachepath = home;
    // The clock starts before addupload. Hashing, add-file, the session, the pieces and the finish
    // all fall inside the time, up to the moment the manager holds no upload.
    auto t0 = std::chrono::steady_clock::now();
    auto up = std::static_pointer_cast<Upload>(manager.addupload(job));
    transtest::waitFor([&] { return manager.uploadCount() == 0; }, 600);
    const double t = since(t0);
    // Reaping and removing the file happen after the time is taken, so they do not count against
    // ours.
    manager.reap();
    plat::removeTree(ours);
    // A failed round returns 0. The loop in main then stops and the program exits with 1 before
    // any report.
    if (up->errorcode() != 0 || sync->finished().size() <= before) {
      std::printf("our upload failed: %lld %s\n", static_cast<long long>(up->errorcode()), up->strError().c_str());
      return 0;
    }
    return mb / t;
  };

  // Reference: curl -T of the same size into a session opened the same way:
  // the same 512 KiB pieces (the server takes bodies of limited size), one
  // curl process over one kept-alive connection, a config entry per piece.
  auto runCurl = [&](int round) -> double {
    const std::string b = noise(kSize, static_cast<uint32_t>(2 * round + 2));
    // The SHA-1 of the whole content goes to both add-file and the session init, as ours sends for
    // its file.
    const std::string refHash = NSDataExpand::sha1HexDigest(b);
    const std::string webpath = plat::format("bench/ref%d.bin", round);
    RetAddFile added = HTTPEngine::addfile(tok.accessToken, webpath, ui.mountid, refHash, kSize, 0);
    RetUploadInit init =
        HTTPEngine::sendinit(added.server, tok.accessToken, plat::format("ref%d.bin", round), added.pathhash, refHash, kSize);
    // Only the session init is checked here. A failed add-file shows up as a failed init or as
    // pieces not taken.
    if (init.status != 200) {
      std::printf("reference session failed\n");
      return 0;
    }
    const std::string config = home + "/curl.cfg";
    std::string cfg;
    // Every piece is written to its own file, and the whole config is built, before the clock
    // starts. Only curl's transfer and the finish are timed.
    for (size_t at = 0, i = 0; at < kSize; at += piece, ++i) {
      const std::string part = plat::format("%@/p%ld", home, static_cast<long>(i));
      plat::atomicWrite(part, std::string_view(b).substr(at, piece));
      // The range is inclusive: piece 0 is 0-524287 and piece 1 is 524288-1048575. The CRC covers
      // just that piece. "%%" leaves a literal % so that curl prints each status code on its own
      // line. Every entry but the last ends in "next", which starts curl's next transfer.
      cfg += plat::format(
          "url = \"%@/upload_part\"\nupload-file = \"%@\"\noutput = \"/dev/null\"\n"
          "header = \"x-qv-upload-session: %@\"\nheader = \"x-qv-upload-range: %ld-%ld\"\n"
          "header = \"x-qv-upload-crc: %u\"\nwrite-out = \"%%{http_code}\\n\"\n%@",
          added.server, part, init.session, static_cast<long>(at), static_cast<long>(at + piece - 1),
          NSDataExpand::crc32(std::string_view(b).substr(at, piece)), at + piece < kSize ? "next\n" : "");
    }
    plat::atomicWrite(config, cfg);
    const auto t0 = std::chrono::steady_clock::now();
    FILE* p = ::popen(("curl -s -K '" + config + "'").c_str(), "r");
    char line[32];
    size_t ok = 0;
    // A piece counts only if its output line starts with "200". rfind(...,0)==0 tests for that
    // prefix, and 32 bytes hold a code and its newline.
    if (p) {
      while (std::fgets(line, sizeof line, p) != nullptr) ok += std::string(line).rfind("200", 0) == 0;
      ::pclose(p);
    }
    // All 512 pieces must be taken. Otherwise the finish is never sent, because of the
    // short-circuit, and the round fails.
    const bool finished = ok == kSize / piece && HTTPEngine::sendfinish(added.server, init.session, kSize).status == 200;
    const double t = since(t0);
    if (!finished) {
      std::printf("curl -T failed: %zu of %zu pieces taken\n", ok, kSize / piece);
      return 0;
    }
    return mb / t;
  };

  std::vector<double> oursRuns, curlRuns;
  // The pairs are interleaved, ours then curl in each round, so the load of the machine falls on
  // both alike.
  for (size_t round = 0; round < qvbench::pairCount(); ++round) {
    oursRuns.push_back(runOurs(static_cast<int>(round)));
    curlRuns.push_back(runCurl(static_cast<int>(round)));
    if (oursRuns.back() == 0 || curlRuns.back() == 0) return 1;
  }
  const double o = qvbench::median(oursRuns), c = qvbench::median(curlRuns);
  std::printf("plain upload of 256 MiB to devcloud on loopback (medians of %zu interleaved pairs)\n", oursRuns.size());
  std::printf("  %-44s %8.1f MB/s\n", "curl -T (512 KiB pieces, one connection)", c);
  std::printf("  %-44s %8.1f MB/s   ratio %.3f   goal: at least 0.9x\n", "Upload (hash, add-file, 512 KiB pieces)", o,
              o / c);
  // The exit status follows the report against the ">=0.9" goal.
  const bool reported = qvbench::reportPairs("plain upload of 256 MiB to devcloud", "MB/s",
                                             "curl -T, 512 KiB pieces, one connection", ">=0.9", oursRuns, curlRuns);
  plat::removeTree(home);
  return reported ? 0 : 1;
}
