/*
 * Tests for Syncdb, which answers emblem states, the context menu, the relative paths and the
 * folder history for files under the sync folder from the engine's sync database. A fixture builds
 * a temporary sync tree and a database of known rows; each test opens it with setpath, then
 * queries it through getstatus, getrightstatus, check_* and getrelativepath. The tests also pin
 * down the rules around those queries: only HISTORY is ever written, and a busy or locked file
 * yields no state instead of a wait. They also check that a state is cached for two seconds in at
 * most 201 entries and that a lookup never reopens the file after close.
 */
#include "finder-plugin/core/Syncdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "finder-plugin/core/fp_test_util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"

namespace finder {
namespace {

// Every test gets a fresh tree and database, so no state carries from one test to the next.
class PluginSyncdbTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = plat::makeTemporaryDirectory("fpsyncdb");
    root_ = dir_ + "/sync/";
    personal_ = root_ + "个人的文件/";
    team_ = root_ + "团队的文件/";
    link_ = dir_ + "/linked";
    // The excluded folder, the team root and the link target must exist on disk as well as in the
    // tables.
    for (const auto& d : {personal_ + "dir", personal_ + "busy", personal_ + "ex", team_ + "Team A", link_}) {
      plat::makeDirectories(d);
    }
    dbpath_ = dir_ + "/qvsyncdbex.db";
    fptest::Raw raw(dbpath_);
    raw.exec(fptest::kSchema);
    // As the cases below show, a row with status 4 reads back as state 2 and status 1 as state 1.
    // A fourth argument of 1 gives state 3 and a fourth argument of 2 gives state 5.
    raw.row("a.txt", 1, 4);
    raw.row("Wait.txt", 1, 1);
    raw.row("locked.txt", 1, 4, 1);
    raw.row("edit.txt", 1, 4, 2);
    raw.row("dir", 0, 4);
    raw.row("dir/x.txt", 1, 4);
    raw.row("busy", 0, 4);
    // This single waiting row is what turns its folder "busy" to state 1 although the folder's own
    // row has status 4.
    raw.row("busy/y.txt", 1, 3);
    raw.row("It's.txt", 1, 4);
    raw.row("Ünï.txt", 1, 4);
    raw.row("Team A/t.txt", 1, 4);
    raw.row("linked/l.txt", 1, 4);
    // The path 'ex' listed here makes everything beneath personal_ + "ex" read as state 6.
    raw.exec("insert into SYNCNODES values('ex',0);");
    raw.exec("insert into VERSION(path,synctype,local,org) values('/',0,0,0);");
    // local=1 on the team root is what makes getrightstatus return 4 for files under it.
    raw.exec("insert into VERSION(path,synctype,local,org) values('/Team A/',0,1,1);");
    // Maps the relative folder 'linked' to the outside folder link_, so files in link_ count as
    // synced.
    raw.exec("insert into LINKNODE values('linked','" + link_ + "');");
    raw.exec("insert into MENU values('共享',0x110);");
    raw.exec("insert into MENU values('锁定',0x230);");
  }
  void TearDown() override { plat::removeTree(dir_); }

  // dir_ holds everything; root_, personal_ and team_ end with a slash, while link_ does not.
  std::string dir_, root_, personal_, team_, link_, dbpath_;
};

TEST_F(PluginSyncdbTest, EachKindOfPathGetsItsState) {
  Syncdb db;
  // The root is passed without its trailing slash; the other tests pass it with one, and both must
  // give the same answers.
  ASSERT_TRUE(db.setpath(dbpath_, root_.substr(0, root_.size() - 1), "我的Quorva", 5)) << "the slash is added";
  struct Case {
    std::string path;
    bool showparent;
    int state;
  };
  const Case cases[] = {
      {personal_ + "a.txt", true, 2},
      {personal_ + "A.TXT", true, 2},          // letter case
      {personal_ + "ünï.txt", true, 2},        // beyond ASCII too
      {personal_ + "It's.txt", true, 2},       // a quote in the name
      {personal_ + "Wait.txt", true, 1},
      {personal_ + "locked.txt", true, 3},
      {personal_ + "edit.txt", true, 5},
      {personal_ + "dir", true, 2},            // a folder with everything synced
      {personal_ + "busy", true, 1},           // a folder holding a waiting file
      {personal_ + "ex/f.txt", true, 6},       // excluded
      {personal_ + "unknown.txt", true, 0},
      {personal_ + "linked/l.txt", true, 6},   // inside a link, not here
      {personal_ + "Team A", true, 6},         // a team root in the personal area
      {team_ + "Team A/t.txt", true, 2},
      {team_ + "Nope", true, 6},               // not a team root
      {link_ + "/l.txt", true, 2},             // in the linked folder
      {root_ + "回收站.webloc", true, 0},
      {root_ + "stray.txt", true, 6},
      {personal_.substr(0, personal_.size() - 1), false, 0},
      {personal_.substr(0, personal_.size() - 1), true, 1},  // Wait.txt is not in step
      {team_.substr(0, team_.size() - 1), true, 2},
      {dir_ + "/elsewhere.txt", true, 0},
      {root_.substr(0, root_.size() - 1), true, 0},  // the sync folder itself
  };
  for (const Case& c : cases) {
    // A separate instance per case keeps one case's cached answer from masking another's.
    Syncdb fresh;  // no cache between the cases
    ASSERT_TRUE(fresh.setpath(dbpath_, root_, "我的Quorva", 5));
    EXPECT_EQ(fresh.getstatus(c.path, c.showparent), c.state) << c.path << " showparent " << c.showparent;
  }
  EXPECT_EQ(db.getrightstatus(team_ + "Team A/t.txt"), 4) << "a synced file under a root kept locally";
  EXPECT_EQ(db.getrightstatus(personal_ + "a.txt"), 2);
  // After close, bStart is false and getstatus answers 0 without reading the file.
  db.close();
  EXPECT_FALSE(db.bStart());
  EXPECT_EQ(db.getstatus(personal_ + "a.txt", true), 0) << "closed: nothing to show";
}

TEST_F(PluginSyncdbTest, AMissingFileIsNeitherOpenedNorMade) {
  Syncdb db;
  // Opening a missing file fails without creating it, so a later open by the engine finds no empty
  // database.
  EXPECT_FALSE(db.setpath(dir_ + "/none.db", root_, "m", 0));
  EXPECT_FALSE(db.bStart());
  EXPECT_FALSE(plat::fileExists(dir_ + "/none.db"));
}

TEST_F(PluginSyncdbTest, ItWritesNothingButTheHistory) {
  fptest::Raw raw(dbpath_);
  // Flattens every row of every table but HISTORY into one string; equal strings before and after
  // prove nothing else was written.
  const std::string everything =
      "select group_concat(x, '|') from (select path||status||lock as x from SYNC union all select path||local from VERSION "
      "union all select name||status from MENU union all select srcpath||dstpath from LINKNODE union all select path from SYNCNODES)";
  const auto before = raw.column(everything);
  Syncdb db;
  ASSERT_TRUE(db.setpath(dbpath_, root_, "m", 5));
  for (const char* f : {"a.txt", "dir/x.txt", "busy/y.txt"}) db.getstatus(personal_ + f, true);
  db.addHistory(personal_ + "dir/x.txt");
  db.getrightstatus(personal_ + "dir");
  db.check_local(team_ + "Team A/t.txt");
  db.getMenu();
  db.close();
  EXPECT_EQ(raw.column(everything), before);
  // addHistory records the folder of the file it is given, so "dir/x.txt" becomes personal_ +
  // "dir".
  EXPECT_EQ(raw.column("select path from HISTORY"), std::vector<std::string>{personal_ + "dir"});
}

TEST_F(PluginSyncdbTest, AFileHeldByTheEngineDoesNotHoldTheLookup) {
  Syncdb db;
  ASSERT_TRUE(db.setpath(dbpath_, root_, "m", 5));
  fptest::Raw writer(dbpath_);
  // The exclusive transaction blocks readers on this file until the COMMIT below.
  writer.exec("BEGIN EXCLUSIVE;");  // the engine in the middle of a long write
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(db.getstatus(personal_ + "a.txt", true), 0) << "no state rather than a frozen window";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  writer.exec("COMMIT;");
  // A 0 caused by the lock is not cached; the next call reads the file again and gets 2.
  EXPECT_EQ(db.getstatus(personal_ + "a.txt", true), 2) << "the busy answer was not cached";
}

TEST_F(PluginSyncdbTest, TheCacheKeepsAStateTwoSecondsAndAtMost201Entries) {
  auto clock = std::make_shared<plat::ManualClock>();
  plat::ScopedClock scoped(clock);
  Syncdb db;
  ASSERT_TRUE(db.setpath(dbpath_, root_, "m", 5));
  EXPECT_EQ(db.getstatus(personal_ + "Wait.txt", true), 1);
  fptest::Raw(dbpath_).row("Wait.txt", 1, 4);
  // At exactly two seconds the cached 1 is still served even though the row now says 4; one more
  // second (three in all) forces a fresh read.
  clock->advance(2.0);
  EXPECT_EQ(db.getstatus(personal_ + "Wait.txt", true), 1) << "still within two seconds";
  clock->advance(1.0);
  EXPECT_EQ(db.getstatus(personal_ + "Wait.txt", true), 2) << "an old entry is dropped";

  // Wait.txt plus 250 new names is 251 entries; keeping 201 drops the 50 oldest, Wait.txt and n0
  // through n48, so n49 is the oldest left.
  for (int i = 0; i < 250; ++i) db.getstatus(personal_ + "n" + std::to_string(i), true);
  EXPECT_EQ(db.cacheSize(), 201u);
  int state = -1;
  EXPECT_FALSE(db.check_overtemp(personal_ + "n48", &state)) << "the oldest went first";
  EXPECT_TRUE(db.check_overtemp(personal_ + "n49", &state));
  EXPECT_TRUE(db.check_overtemp(personal_ + "n249", &state));
  // Unknown files are cached with state 0 rather than skipped.
  EXPECT_EQ(state, 0);
}

TEST_F(PluginSyncdbTest, TheHistoryKeepsTheLastFiveFoldersNewestFirst) {
  Syncdb db;
  ASSERT_TRUE(db.setpath(dbpath_, root_, "m", 5));
  // f1 through f6 give six folders; only five are kept, so f1 falls out.
  for (int i = 1; i <= 6; ++i) db.addHistory(personal_ + "f" + std::to_string(i) + "/file.txt");
  // A folder already in the list keeps its place instead of moving to the front.
  db.addHistory(personal_ + "f4/other.txt");  // already listed: no change of order
  // A path without a slash has no folder and adds nothing.
  db.addHistory("bare-name");                 // no folder
  std::vector<std::string> expected;
  for (int i = 6; i >= 2; --i) expected.push_back(personal_ + "f" + std::to_string(i));
  EXPECT_EQ(fptest::Raw(dbpath_).column("select path from HISTORY"), expected);
  EXPECT_EQ(db.gethistory(), expected);
}

TEST_F(PluginSyncdbTest, TheMenuEntriesAndTheSetsComeFromTheirTables) {
  Syncdb db;
  ASSERT_TRUE(db.setpath(dbpath_, root_, "我的Quorva", 5));
  const auto menu = db.getMenu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].title, "共享");
  EXPECT_EQ(menu[0].status, 0x110);
  EXPECT_EQ(db.mountName(), "我的Quorva");
  int type = -9;
  // A path in the linked folder maps back to its link name, with type 0, where the personal area
  // below gives type 1.
  EXPECT_EQ(db.getrelativepath(link_ + "/sub/l.txt", &type), "linked/sub/l.txt");
  EXPECT_EQ(type, 0);
  EXPECT_TRUE(db.check_mount(root_));
  // The mount matches with or without its trailing slash.
  EXPECT_TRUE(db.check_mount(root_.substr(0, root_.size() - 1)));
  EXPECT_TRUE(db.check_sync(link_ + "/x"));
  EXPECT_FALSE(db.check_sync(dir_ + "/elsewhere"));
}

// Inside means beginning with the sync folder, letter case folded in every
// script as the engine folds it; a path that merely holds the sync folder's
// path is outside.
TEST_F(PluginSyncdbTest, InsideTheSyncFolderMeansStartingWithItFoldedAsTheEngineFolds) {
  // Letters with diacritics in the root let the cases check folding beyond ASCII.
  const std::string root = dir_ + "/Über Ünï/";
  plat::makeDirectories(root + "个人的文件");
  Syncdb db;
  ASSERT_TRUE(db.setpath(dbpath_, root, "m", 5));
  struct Case {
    std::string path;
    bool inside;
    int type;
    std::string rest;
  };
  const Case cases[] = {
      {root + "个人的文件/a.txt", true, 1, "a.txt"},
      {dir_ + "/über ünï/个人的文件/a.txt", true, 1, "a.txt"},
      {dir_ + "/ÜBER ÜNÏ/个人的文件/Ünï.txt", true, 1, "Ünï.txt"},
      {"/elsewhere" + root + "个人的文件/a.txt", false, -1, ""},
      {dir_ + "/x" + root.substr(dir_.size()) + "个人的文件/a.txt", false, -1, ""},
      {dir_ + "/Über Ünï2/个人的文件/a.txt", false, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(db.check_sync(c.path), c.inside);
    int type = -9;
    EXPECT_EQ(db.getrelativepath(c.path, &type), c.rest);
    EXPECT_EQ(type, c.type);
    if (!c.inside) {
      EXPECT_EQ(db.getstatus(c.path, true), 0);
    }
  }
}

// Another process holding the file's lock is not waited for: the lookup
// stays closed (no emblem) and opens at a later try once the lock is gone.
TEST_F(PluginSyncdbTest, AFileLockedByAnotherConnectionIsNotWaitedFor) {
  fptest::Raw other(dbpath_);
  // The uncommitted insert keeps the exclusive lock held by another connection while setpath runs.
  other.exec("BEGIN EXCLUSIVE; insert into MENU values('x',0);");
  Syncdb db;
  std::mutex m;
  std::condition_variable cv;
  bool done = false, opened = true;
  std::thread t([&] {
    const bool ok = db.setpath(dbpath_, root_, "m", 5);
    std::lock_guard<std::mutex> l(m);
    opened = ok;
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    // setpath must return while the lock is still held; the thread lets the test stop after 30
    // seconds instead of hanging.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return done; })) << "the open waited for the lock";
  }
  other.exec("ROLLBACK;");
  t.join();
  EXPECT_FALSE(opened);
  EXPECT_FALSE(db.bStart());
  EXPECT_EQ(db.getstatus(personal_ + "a.txt", true), 0);
  // A failed open leaves the object reusable; a later setpath succeeds once the lock is released.
  ASSERT_TRUE(db.setpath(dbpath_, root_, "m", 5)) << "the next try, the lock gone";
  EXPECT_EQ(db.getstatus(personal_ + "a.txt", true), 2);
}

// A lookup under way when the lookup closes never opens the file again:
// a file removed after the close stays removed.
TEST_F(PluginSyncdbTest, ALookupRacingTheCloseNeverOpensTheFileAgain) {
  const auto original = plat::readFile(dbpath_);
  ASSERT_TRUE(original);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Each round restores the file that the previous round unlinked.
    ASSERT_TRUE(plat::atomicWrite(dbpath_, *original));
    Syncdb db;
    ASSERT_TRUE(db.setpath(dbpath_, root_, "m", 5));
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::thread lookups([&] {
      for (int i = 0; !stop.load(); ++i) {
        // A new name on each call misses the cache, so every lookup would need the file.
        db.getstatus(personal_ + "n" + std::to_string(round) + "_" + std::to_string(i) + ".txt", true);
        ++asked;
      }
    });
    while (asked.load() < 3) std::this_thread::yield();
    // The close and unlink come after at least three lookups; three more afterwards give any
    // racing lookup a chance to open the file again.
    db.close();
    ::unlink(dbpath_.c_str());
    const int after = asked.load();
    while (asked.load() < after + 3) std::this_thread::yield();
    stop = true;
    lookups.join();
    ASSERT_FALSE(plat::fileExists(dbpath_)) << "a lookup opened the file again after the close";
  }
}

}  // namespace
}  // namespace finder
