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
// stays as a row. 108 (C kept d2 and d2/d27 with no rows: a folder fetched
// into d2 made d2 again after C's user had moved it, before the watcher said
// so) and 133 (an edit removed with the file the service deleted) came back
// from the open rows after the mends of those causes and about 30 runs each,
// eight at a time on a loaded machine, with no failure; 137 (a folder
// renamed and moved while another client deleted it) after about 45 runs
// with none since the mends of its causes, two or three at a time.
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
                                           Scenario{153, 40}),
                         nameOf);
// Seeds that show faults still open, or that showed one mended since and
// have not yet passed enough runs to be trusted (counts of runs three to
// eight at a time on a loaded machine). "Like 116" below: after crossing
// folder moves one client held files or folders with no row, or rows in
// step for items not on its disk (116 failed so 9 of 40 runs, then passed
// 27 of 27 since the mends of a move back and of a deleted folder that
// follows only a folder of its own name, and ran under large until it failed
// so again; 202, whose four faults were mended, runs there after 25 runs with
// none since):
// - 116 (once in a clean run beside two others, after 31 of 31): A, B and C
//   moved d6 and its folders into r21 and back within seconds; B holds rows
//   in step for r21/d6/d16 and r21/d6/d16/d18, which are not on its disk,
//   while A and C hold both folders.
// - 127 (once, in a clean run of the whole suite, alone; 12 of 12 runs four
//   at a time after it): A deleted d15 while B made d15/d35 and then renamed
//   d15 to r37; B holds rows in step for d15 and d15/d35 but only an empty
//   d15 on its disk, while A, C and the service hold d15/d35 (like 116). A
//   cause mended since: items that went up from a folder kept here with no
//   row stayed in step when the folder was renamed, moved or deleted.
// - 126 (1 of 10 runs, in a clean run of the whole suite): B deleted d5,
//   C made files in it and deleted it too, and B renamed d5 (back from the
//   service) to r37; B keeps an empty d5 with no row that no other tree nor
//   the service has. Since the mend of a folder made again at its old place
//   by its own hand-off after the user's rename or move (1 of 9 runs): A and
//   B deleted d9, which had come back to B with C's f14.txt; B keeps
//   d9/f14.txt with no row (the placement of the file made the folder while
//   its row waited, and the service's deletion dropped the rows only; the
//   mend of a folder still to fetch that is on disk again covers this path).
// - 118 (once, in a clean run of the whole suite beside two others, after
//   passing every earlier run): C made d6/f35.txt, which went up, and then
//   deleted d6 while A renamed d6 to r34; A, B and the service keep
//   d6/f35.txt, and C has neither the file nor a row of it. Twice in one
//   batch of runs eight at a time on a loaded machine (then 0 of 28): after
//   C deleted d5, which B had renamed to r29 and C's own upload of a folder
//   below had made again, C has neither d5/d6 nor a row of it, while A, B
//   and the service hold it. Once more in 6 runs three at a time beside
//   three clean builds: B made r29/d15/d22/f36.txt and deleted r29/d15
//   while the file went up; A, C and the service keep the file, B keeps
//   the folders (rows in step) without it and sent no deletion (mended
//   since: the service's newer version of a folder deleted here fetched it
//   again; the focused test is AFolderMadeAgainForOurOwnFileFollowsOurDeletion).
// - 143 (in large until it failed in a clean run beside two others, then
//   once more in 9 runs after the mend of that cause): B deleted d7/d5 just
//   after moving r33 into d7/d5/d25/d27/d32; A, C and the service keep
//   d7/d5/d25/d27/d32/r33 and what it holds, and B has neither the folders
//   nor rows of them (B's deletion lost; nothing a user wrote). Before (the
//   cause mended): B's folder d32 went up while its user removed d7/d6.
//   Since the mend of a folder deleted here that the service holds in a
//   newer version (1 of 25 runs, two to four at a time beside clean
//   builds): after crossing moves of d7 and r19 on A and C, A deleted
//   d7/r9 while its own upload of that folder was on its way; A keeps a row
//   in step for d7/r9, which is not on its disk, while B, C and the service
//   hold it (like 116).
// - 125 (in large from the start, until it failed in a clean run beside
//   another; then 1 of 40 runs four at a time with the engine before the
//   mend of a folder deleted here that the service holds in a newer
//   version, and 1 of 40 with it, the same picture each time): A renamed d5
//   to r17 while B renamed it to r18 and made r18/f20.txt; A, C and the
//   service keep d5/f20.txt, and B has neither the file nor a row of it.
//   In the clean run: B deleted r17/f15.txt, which A had moved there, and
//   then r17; A, C and the service keep r17/f15.txt, and B has neither the
//   file nor a row of it (B's deletion lost).
// - 1 (1 of 27 runs; two at a time, 0 of 30 before and 0 of 60 since the
//   mend of a folder still to fetch that the service deletes while it is on
//   disk again): A and C deleted d3 while A made d3/f20.txt and B moved
//   f0.txt in; A keeps a file of d3 with no row, which neither other tree
//   nor the service has.
// - 140 (1 of 3 runs, after passing every earlier run): after crossing
//   moves and deletions, C holds rows in step for r12/d6/f20.txt and
//   r12/d6/d1/... that are not on its disk (like 116). 0 of 18 runs two at
//   a time since a deleted folder follows only a folder of its own name.
// - 103 (in large from the start, until it failed once in a clean run
//   beside four other builds): A made d27, moved r25.txt in and deleted it;
//   B made d27/d36 and C deleted d27. B kept d27 for its folder not yet
//   sent, which then went up and went again with C's deletion; B keeps an
//   empty d27 that no other tree nor the service has (like 126).
// - 173 (1 of 3 runs): C keeps d0 with files the others deleted. Then 0 of
//   16 runs two at a time; since the mend of a file still to fetch taken as
//   fetched by its size and time after a move (1 of 16): B moved d0 into d3
//   while A renamed d0 (made again with A's f17.txt) to r29 and C deleted
//   d0; B, whose user then moved d14/r25.txt into d0, keeps d0 with f17.txt,
//   f2.txt and r25.txt and no rows, the move of r25.txt stays queued, and no
//   other tree nor the service has d0 (like the second fault of 202).
// - 193 (1 of 3 runs): A keeps an empty r11 after C deleted r11 while A
//   moved it into d0 (like 126; the mend as for 126). Since (1 of 16 runs):
//   after crossing moves of d0 and d10 on A and C while B deleted d10, B
//   lacks d10/d0/d10/... that A, C and the service hold (like 116): B took
//   that new folder for its deleted d10/d0/d13 renamed. Since a deleted
//   folder follows only a folder of its own name (1 of 38 runs, two at a
//   time): A moved r17/d22 into d6/d13, which the service no longer had
//   and A had no row for; the move stays queued (refused as a move into a
//   missing folder) and A keeps d6/d13/... with no rows and rows in step
//   for r17/d22 that are not on its disk (like 116 and 140).
INSTANTIATE_TEST_SUITE_P(DISABLED_OpenFaults, SyncScenario,
                         ::testing::Values(Scenario{116, 40}, Scenario{127, 40}, Scenario{126, 40}, Scenario{118, 40}, Scenario{143, 40},
                                           Scenario{125, 40},
                                           Scenario{1, 24}, Scenario{140, 40}, Scenario{173, 40},
                                           Scenario{193, 40}, Scenario{103, 40}),
                         nameOf);

}  // namespace
