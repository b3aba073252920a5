// Three clients of one account against one devcloud, driven by a seeded
// random scenario: creates, edits saved by rename-over, renames, moves,
// deletes and new folders, spread over the three with short random pauses.
// Once it is quiet the three trees and the service agree, every file holds a
// whole version some user wrote, and the last version of every file that
// nobody touched afterwards survives, in a tree or in the Trash.
//
// The seed fixes every choice the scenario makes from what the acting
// client's disk holds at that moment; how far the others have got by then is
// up to the engines, so a seed explores the same plan under varying timing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "app/interface/EngineFixture.h"
#include "app/sync/converge_test_util.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/run_loop.h"
#include "tests/support/DevCloudProcess.h"

namespace {

using convergetest::Client;
using convergetest::Tree;

struct Scenario {
  unsigned seed;
  int ops;
};

std::string nameOf(const ::testing::TestParamInfo<Scenario>& info) {
  return "seed_" + std::to_string(info.param.seed);
}

bool atOrBelow(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

class SyncScenario : public ::testing::TestWithParam<Scenario> {
protected:
  static constexpr int kClients = 3;

  // The configuration folders of the second and third clients come from
  // HOME when their account data is made: made here, before any thread of
  // the tests runs. Each test signs them in as a new account.
  static void SetUpTestSuite() {
    plat::MainThread::setCurrentThreadAsMain();
    enginetest::TestHome::use();
    for (int i = 1; i < kClients; ++i) {
      homes()[i] = plat::makeTemporaryDirectory("qv-scenario-home");
      users()[i] = convergetest::userWithHome(homes()[i]);
    }
  }
  static void TearDownTestSuite() {
    for (int i = 1; i < kClients; ++i) {
      users()[i].reset();
      plat::removeTree(homes()[i]);
    }
    cloud().reset();
  }
  static std::unique_ptr<DevCloudProcess>& cloud() {
    static std::unique_ptr<DevCloudProcess> c;
    return c;
  }
  static std::array<std::string, kClients>& homes() {
    static std::array<std::string, kClients> h;
    return h;
  }
  static std::array<std::shared_ptr<UserData>, kClients>& users() {
    static std::array<std::shared_ptr<UserData>, kClients> u;
    return u;
  }

  void SetUp() override {
    if (!cloud()) cloud() = std::make_unique<DevCloudProcess>(false);
    ASSERT_TRUE(cloud()->started()) << "devcloud did not start";
    AppServices& app = AppServices::shared();
    app.setBHttps(false);
    app.setBLogin(true);
    APIHosts::setAll(cloud()->hostPort());
    keepAlive_ = plat::RunLoop::main()->addTimer(1e9, 1e9, true, [] {});
    static int counter = 0;
    account_.username = plat::format("scenario%d_%d@example.test", static_cast<int>(::getpid()), ++counter);
    account_.password = "pw " + std::to_string(counter);
    ASSERT_TRUE(cloud()->hook("POST", "user",
                              plat::Value(plat::Dictionary{{"username", plat::Value(account_.username)},
                                                           {"password", plat::Value(account_.password)}})));
    const RetToken t = HTTPEngine::login(account_.username, account_.password, info(), enginetest::kDevice);
    ASSERT_EQ(t.status, 200);
    account_.token = t.accessToken, account_.refresh = t.refreshToken;
    const RetUserInfo i = HTTPEngine::userinfo(account_.token);
    ASSERT_EQ(i.status, 200);
    account_.mount = i.mountid;
    clients_[0].user = std::make_shared<UserData>();
    for (int c = 1; c < kClients; ++c) clients_[c].user = users()[c];
    // Every test starts from its own state: the databases live under the
    // user id, so each test's account has an id of its own.
    for (auto& c : clients_) {
      convergetest::signIn(*c.user, account_);
      c.user->setUserID(700000 + 1000 * (::getpid() % 1000) + counter);
    }
    app.setBLink(true);
    app.setBSyncStart(true);
    app.setSynccount(1);
    app.setBRecyclebin(false);
    for (int c = 0; c < kClients; ++c) clients_[c].start(dir_.path() + "/" + std::string(1, static_cast<char>('A' + c)) + "/");
  }
  void TearDown() override {
    for (auto& c : clients_) c.stop();
    plat::RunLoop::main()->remove(keepAlive_);
    AppServices::shared().setBSyncStart(false);
    AppServices::shared().setUserdata(nullptr);
  }

  static std::string info() {
    return R"({"BRAND":"Quorva","VERSION":"Linux","DISPLAY":"tester","CLIENT_ID":")" +
           std::string(HTTPEngine::kClientId) + "\"}";
  }

  std::vector<Client*> all() {
    std::vector<Client*> out;
    for (auto& c : clients_) out.push_back(&c);
    return out;
  }
  Tree service() { return convergetest::serviceTree(*cloud(), account_.username); }

  // The three disks and the service hold one tree and no engine has
  // anything left to do.
  bool agree(double seconds) {
    return convergetest::pumpNudging(
        all(),
        [&] {
          for (auto& c : clients_) {
            if (!c.settled()) return false;
          }
          const Tree t = convergetest::treeOf(clients_[0].root());
          for (int c = 1; c < kClients; ++c) {
            if (convergetest::treeOf(clients_[c].root()) != t) return false;
          }
          return service() == convergetest::hashed(t);
        },
        seconds);
  }

  std::string describe() {
    std::string out;
    for (int c = 0; c < kClients; ++c) out += convergetest::describeClient(std::string(1, static_cast<char>('A' + c)), clients_[c]);
    out += convergetest::describeTree("service", service());
    return out + synctest::describeLog();
  }

  synctest::TempDir dir_;
  enginetest::Account account_;
  std::array<Client, kClients> clients_;
  plat::RunLoop::SourceId keepAlive_ = 0;
};

// One step the scenario took, as it was done on the disk.
struct Step {
  int client;
  std::string what;  // for the failure's message
  std::string path, to;  // paths below the root; `to` for renames and moves
  std::optional<std::string> wrote;  // the content written to `path`
};

TEST_P(SyncScenario, ThreeClientsAgreeOnceQuietAndKeepTheLastVersions) {
  const Scenario sc = GetParam();
  // The suite's clients share one Trash with the cases before this one.
  const size_t trashedBefore = convergetest::trashedContents().size();
  std::mt19937 rng(sc.seed);
  const auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::vector<Step> steps;
  std::set<std::string> written;
  for (int i = 0; i < sc.ops; ++i) {
    const int c = static_cast<int>(below(kClients));
    const std::string root = clients_[c].root();
    // What this client's disk holds now (the names it syncs: no hidden ones).
    std::vector<std::string> files, folders{""};
    for (const auto& [p, v] : convergetest::treeOf(root)) {
      if (p.find("/.") != std::string::npos || p.front() == '.') continue;
      (v ? files : folders).push_back(p);
    }
    const auto pick = [&](const std::vector<std::string>& from) { return from[below(static_cast<unsigned>(from.size()))]; };
    const auto in = [](const std::string& folder, const std::string& name) {
      return folder.empty() ? name : folder + "/" + name;
    };
    const std::string content =
        plat::format("seed %u step %d on %c: ", sc.seed, i, 'A' + c) + std::string(below(300), "abcdefgh"[below(8)]);
    Step s{c, "", "", "", std::nullopt};
    unsigned kind = below(100);
    // Nothing to edit, rename, move or delete yet: a new file.
    if (files.empty() && (kind < 60 || (kind < 84 && folders.size() == 1))) kind = 0;
    if (kind < 25) {
      s.what = "create", s.path = in(pick(folders), "f" + std::to_string(i) + ".txt");
      convergetest::writeInPlace(root + s.path, content);
      s.wrote = content;
    } else if (kind < 45) {
      // An editor's save: the whole new version beside the file, then
      // renamed over it.
      s.what = "edit", s.path = pick(files);
      const std::string temp = root + in(plat::pathDirname("/" + s.path).substr(1), ".save" + std::to_string(i));
      convergetest::writeInPlace(temp, content);
      if (::rename(temp.c_str(), (root + s.path).c_str()) != 0) {
        ::unlink(temp.c_str());
        continue;
      }
      s.wrote = content;
    } else if (kind < 60) {
      std::vector<std::string> items = files;
      items.insert(items.end(), folders.begin() + 1, folders.end());
      s.what = "rename", s.path = pick(items);
      const bool file = std::find(files.begin(), files.end(), s.path) != files.end();
      s.to = in(plat::pathDirname("/" + s.path).substr(1), "r" + std::to_string(i) + (file ? ".txt" : ""));
    } else if (kind < 72) {
      std::vector<std::string> items = files;
      items.insert(items.end(), folders.begin() + 1, folders.end());
      s.what = "move", s.path = pick(items);
      std::vector<std::string> into;
      for (const auto& f : folders) {
        if (!atOrBelow(f, s.path) && f != plat::pathDirname("/" + s.path).substr(1)) into.push_back(f);
      }
      if (into.empty()) continue;
      s.to = in(pick(into), plat::pathBasename(s.path));
    } else if (kind < 84) {
      std::vector<std::string> items = files;
      items.insert(items.end(), folders.begin() + 1, folders.end());
      s.what = "delete", s.path = pick(items);
      if (!plat::removeTree(root + s.path)) continue;
    } else {
      s.what = "folder", s.path = in(pick(folders), "d" + std::to_string(i));
      if (!plat::makeDirectories(root + s.path)) continue;
    }
    if (!s.to.empty()) {
      // Taken meanwhile (the other clients' work arrives as it likes).
      if (plat::statNoFollow(root + s.to) || ::rename((root + s.path).c_str(), (root + s.to).c_str()) != 0) continue;
    }
    if (s.wrote) written.insert(*s.wrote);
    steps.push_back(s);
    // A short pause, with the main loop running.
    const double pause = below(400) / 1000.0;
    plat::SystemClock real;
    const double until = real.monotonic() + pause;
    dltest::pumpUntil([&] { return real.monotonic() >= until; }, pause + 1);
  }
  std::string done;
  for (const auto& s : steps) {
    done += plat::format("  %c %@ %@%@\n", 'A' + s.client, s.what, s.path, s.to.empty() ? "" : " -> " + s.to);
  }

  ASSERT_TRUE(agree(180)) << "the clients did not agree:\n" << done << describe();
  // What the races of this run cost: the versions kept in the Trash (the
  // benchmark of edits taking turns a minute apart shows this beside its own).
  const std::vector<std::string> trashed = convergetest::trashedContents();
  const size_t kept = trashed.size() - trashedBefore;
  RecordProperty("trash_copies", static_cast<int>(kept));
  std::printf("seed %u: %zu Trash copies kept\n", sc.seed, kept);

  const Tree tree = convergetest::treeOf(clients_[0].root());
  std::set<std::string> held;
  for (const auto& [p, v] : tree) {
    if (!v) continue;
    held.insert(*v);
    EXPECT_TRUE(written.count(*v)) << p << " holds no version anybody wrote: " << v->substr(0, 60) << "\n" << done;
  }
  held.insert(trashed.begin(), trashed.end());
  // The last version of a file that no later step touched (the file, or a
  // folder above it, or the same path on another client).
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].wrote) continue;
    const std::string& p = steps[i].path;
    bool touched = false;
    for (size_t j = i + 1; j < steps.size() && !touched; ++j) {
      touched = atOrBelow(p, steps[j].path) || (!steps[j].to.empty() && atOrBelow(p, steps[j].to));
    }
    if (touched) continue;
    EXPECT_TRUE(held.count(*steps[i].wrote)) << "the last version of " << p << " (step " << i << " on "
                                             << static_cast<char>('A' + steps[i].client) << ") is lost\n"
                                             << done << describe();
  }
}

// A few in every run; many more in the large runs. A seed that finds a fault
// stays as a row of its own, a DISABLED_OpenFaults instantiation with the
// fault in its comment, until its mend has passed enough runs to be trusted.
// 108 (C kept d2 and d2/d27 with no rows: a folder fetched into d2 made d2
// again after C's user had moved it, before the watcher said so) and 133
// (an edit removed with the file the service deleted) came back from the
// open rows after the mends of those causes and about 30 runs each, eight
// at a time on a loaded machine, with no failure; 137 (a folder renamed and
// moved while another client deleted it) after about 45 runs with none
// since the mends of its causes, two or three at a time; 140 (a change of
// the service held while a move waited, lost when the file went back) and
// 103 (an empty folder made here just now, taken for nobody's under a
// folder the service deleted) after about 90 and 130 runs since their
// mends, four at a time.
// Sweeps of new seeds (one run each) found the next ones. 424 (a deletion
// of a folder whose parent was gone from the disk, dropped while the
// parent's row waited) after about 100 runs since its likely cause was
// mended; 439 (an item made where a folder had just moved from, carried
// along by the move; then a version sent here, met at its folder's new
// place) after about 95; 1090 (a change of the service carried through two
// of our own moves, taken for their echo; then a folder gone on the service
// before our rename of its parent, whose old path was made again) after 50
// with both mends; 2231 (a file saved into a folder while the service's
// deletion of the folder was applied here, removed with it) and 2594 (a
// folder left at its new place, as 1090's second) after about 30; 3151 (a
// folder kept at the new place of our second rename of its grandparent's
// name, after another client moved it away and its old path was made
// again: the look-up went by our first rename from that name only) after
// 80 runs since its mend.
INSTANTIATE_TEST_SUITE_P(Seeds, SyncScenario,
                         ::testing::Values(Scenario{2, 24}, Scenario{109, 40}),
                         nameOf);
INSTANTIATE_TEST_SUITE_P(Large, SyncScenario,
                         ::testing::Values(Scenario{105, 40}, Scenario{102, 40}, Scenario{112, 40},
                                           Scenario{113, 40}, Scenario{114, 40}, Scenario{107, 40},
                                           Scenario{111, 40}, Scenario{3, 24}, Scenario{110, 40}, Scenario{101, 40},
                                           Scenario{137, 40}, Scenario{104, 40}, Scenario{117, 40},
                                           Scenario{120, 40}, Scenario{121, 40},
                                           Scenario{122, 40}, Scenario{124, 40}, Scenario{154, 40},
                                           Scenario{202, 40}, Scenario{128, 40},
                                           Scenario{132, 40}, Scenario{134, 40}, Scenario{135, 40},
                                           Scenario{136, 40}, Scenario{138, 40},
                                           Scenario{139, 40}, Scenario{141, 40}, Scenario{106, 40},
                                           Scenario{142, 40}, Scenario{146, 40},
                                           Scenario{147, 40}, Scenario{148, 40}, Scenario{149, 40},
                                           Scenario{150, 40}, Scenario{151, 40}, Scenario{152, 40},
                                           Scenario{115, 40}, Scenario{108, 40}, Scenario{133, 40},
                                           Scenario{153, 40}, Scenario{116, 40}, Scenario{127, 40},
                                           Scenario{126, 40}, Scenario{118, 40}, Scenario{143, 40},
                                           Scenario{125, 40}, Scenario{1, 24}, Scenario{173, 40},
                                           Scenario{193, 40}, Scenario{140, 40}, Scenario{103, 40},
                                           Scenario{424, 40}, Scenario{439, 40}, Scenario{1090, 40},
                                           Scenario{2231, 40}, Scenario{2594, 40}, Scenario{3151, 40}),
                         nameOf);

}  // namespace
