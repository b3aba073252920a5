/*
 * Tests Directoryhandler and DirectoryhandlerTask against a Recorder that logs each LocalEvents
 * call as text, prefixed "L " when made between lock and unlock. The Watched fixture runs a real
 * handler over a temporary folder and collects calls once the watcher falls quiet. The other tests
 * build HandlerItem batches by hand and run a task's main directly, so their expectations follow
 * only from which paths exist on disk and from the items' flags and ids. Together they pin down
 * which calls go under the owner's lock (additions, updates, deletions) and which do not (renames,
 * moves, rescans).
 */
#include "app/sync/Directoryhandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "platform/foundation/file_util.h"

namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Records the calls a handler makes, and whether the lock was held.
struct Recorder : LocalEvents {
  std::mutex m;
  std::vector<std::string> calls;
  // Set by lock and cleared by unlock; each event method reads it to mark the call it records.
  bool locked = false;
  void note(std::string s) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(std::move(s));
  }
  bool eventadd(const std::string& p) override { note(std::string(locked ? "L " : "") + "add " + p); return true; }
  bool eventupdate(const std::string& p) override { note(std::string(locked ? "L " : "") + "update " + p); return true; }
  bool eventdel(const std::string& p) override { note(std::string(locked ? "L " : "") + "del " + p); return true; }
  bool eventrename(const std::string& o, const std::string& n, bool push) override {
    note(std::string(locked ? "L " : "") + "rename " + o + " " + n + (push ? " push" : ""));
    return true;
  }
  bool eventremove(const std::string& o, const std::string& n, bool push) override {
    note(std::string(locked ? "L " : "") + "move " + o + " " + n + (push ? " push" : ""));
    return true;
  }
  void rescanroot(const std::string& r) override { note("rescan " + r); }
  // Every root counts as still watched, so tasks and rescans are never cut short by the owner.
  bool watching(const std::string&) override { return true; }
  void lock() override { locked = true; }
  void unlock() override { locked = false; }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    auto out = calls;
    calls.clear();
    return out;
  }
};

struct Watched : ::testing::Test {
  std::string dir = plat::makeTemporaryDirectory("qv-handler");
  Recorder rec;
  std::unique_ptr<Directoryhandler> h;
  void SetUp() override {
    h = std::make_unique<Directoryhandler>(dir, &rec);
    h->startMonitoringThread();
  }
  void TearDown() override {
    // The handler goes before the folder: its destructor stops the watcher and runs what is
    // queued, so removing the tree reports nothing into rec.
    h.reset();
    plat::removeTree(dir);
  }
  std::string p(const std::string& rel) const { return dir + "/" + rel; }
  // The calls of everything done so far: waits for the watcher to be quiet.
  std::vector<std::string> calls() {
    std::vector<std::string> all;
    // Four rounds in a row with nothing new, about 0.4 s of quiet, end the wait; any call resets
    // the count.
    for (int quiet = 0; quiet < 4;) {
      ::usleep(100000);
      // Lets every batch queued so far run before take, so a call from a task already queued is
      // not missed.
      h->drain();
      auto got = rec.take();
      quiet = got.empty() ? quiet + 1 : 0;
      all.insert(all.end(), got.begin(), got.end());
    }
    return all;
  }
};

TEST_F(Watched, ScenarioTable) {
  struct Case {
    const char* name;
    std::function<void(Watched&)> prepare, act;
    std::vector<std::string> want;  // with {} for the folder
  };
  // Renames and moves carry no "L ": a task calls eventrename and eventremove outside the owner's
  // lock. A mode change alone reaches only eventmode, which Recorder does not record, and items
  // drops .DS_Store, so those two cases expect no call.
  std::vector<Case> cases = {
      {"create empty", nullptr, [](Watched& w) { ::close(::creat(w.p("new").c_str(), 0644)); }, {"L add {}/new"}},
      {"write", [](Watched& w) { write(w.p("f"), "1"); }, [](Watched& w) { write(w.p("f"), "22"); },
       {"L update {}/f"}},
      {"rename in place", [](Watched& w) { write(w.p("a"), "1"); },
       [](Watched& w) { ::rename(w.p("a").c_str(), w.p("b").c_str()); }, {"rename {}/a {}/b push"}},
      {"case only", [](Watched& w) { write(w.p("c"), "1"); },
       [](Watched& w) { ::rename(w.p("c").c_str(), w.p("C").c_str()); }, {"rename {}/c {}/C push"}},
      {"move same depth",
       [](Watched& w) {
         ::mkdir(w.p("x").c_str(), 0755);
         ::mkdir(w.p("y").c_str(), 0755);
         write(w.p("x/f"), "1");
       },
       [](Watched& w) { ::rename(w.p("x/f").c_str(), w.p("y/f").c_str()); }, {"move {}/x/f {}/y/f push"}},
      {"move up a level", [](Watched& w) { ::mkdir(w.p("u").c_str(), 0755); write(w.p("u/g"), "1"); },
       [](Watched& w) { ::rename(w.p("u/g").c_str(), w.p("g").c_str()); }, {"move {}/u/g {}/g push"}},
      {"two files at once", [](Watched& w) { write(w.p("s1"), "1"); write(w.p("s2"), "2"); },
       [](Watched& w) {
         plat::FileOps other;  // a copy by another program is no echo
         std::ofstream(w.p("c1")) << plat::readFile(w.p("s1")).value_or("");
         std::ofstream(w.p("c2")) << plat::readFile(w.p("s2")).value_or("");
       },
       {"L update {}/c1", "L update {}/c2"}},
      {"editor save", [](Watched& w) { write(w.p("doc"), "old"); },
       [](Watched& w) {
         // Only the rename is expected. That holds when the temporary file's creation and write
         // are judged after it is gone: such an item is neither a removal nor a rename half, so
         // judge reports nothing for it.
         write(w.p("doc.tmp1"), "new");
         ::rename(w.p("doc.tmp1").c_str(), w.p("doc").c_str());
       },
       {"rename {}/doc.tmp1 {}/doc push"}},
      {"create then delete in one batch", nullptr,
       [](Watched& w) {
         // Gone before its batch runs, with a removal among its events, so judge calls eventdel
         // under the lock.
         write(w.p("brief"), "1");
         ::unlink(w.p("brief").c_str());
       },
       {"L del {}/brief"}},
      {"chmod only", [](Watched& w) { write(w.p("m"), "1"); }, [](Watched& w) { ::chmod(w.p("m").c_str(), 0600); },
       {}},
      {".DS_Store", nullptr, [](Watched& w) { write(w.p(".DS_Store"), "1"); }, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(*this);
    // Flushes what prepare caused, so the comparison sees only what act did.
    calls();
    c.act(*this);
    std::vector<std::string> want;
    for (std::string s : c.want) {
      for (size_t at; (at = s.find("{}")) != std::string::npos;) s.replace(at, 2, dir);
      want.push_back(s);
    }
    EXPECT_EQ(calls(), want);
  }
}

TEST_F(Watched, RmRfOfATreeReportsEachDeletionUnderTheLock) {
  ::mkdir(p("t").c_str(), 0755);
  ::mkdir(p("t/u").c_str(), 0755);
  write(p("t/u/f"), "1");
  write(p("t/g"), "1");
  calls();
  // Each item is gone when judged and its event is a removal, so every call must be a deletion
  // under the lock, in whatever order.
  plat::removeTree(p("t"));
  auto got = calls();
  for (auto& want : {"L del " + p("t/u/f"), "L del " + p("t/g"), "L del " + p("t")}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
  for (auto& c : got) EXPECT_EQ(c.rfind("L del ", 0), 0u) << c;
}

TEST_F(Watched, ALinkedFolderReportsUnderItsLinkPathAndAClearedFlagDropsAll) {
  std::string link = "/somewhere/Docs";
  // From here on a path under dir is reported with dir replaced by the link path.
  h->setPath(dir, link);
  write(p("a.txt"), "1");
  EXPECT_EQ(calls(), std::vector<std::string>{"L update " + link + "/a.txt"});
  // callback returns at once while the flag is clear, so b.txt reaches no task.
  h->setWatchingPaths(false);
  write(p("b.txt"), "1");
  EXPECT_TRUE(calls().empty());
}

TEST(Directoryhandler, OnlyTheHeadOfAPathIsReplaced) {
  Recorder rec;
  Directoryhandler h("/data/W", &rec);
  // The source's trailing slash is dropped before matching, so "/data/W" is the head compared.
  h.setPath("/data/W/", "/home/u/Docs");
  EXPECT_EQ(h.reported("/data/W/x/data/W/y"), "/home/u/Docs/x/data/W/y");
  EXPECT_EQ(h.reported("/data/W"), "/home/u/Docs");
  // Matching stops at a component boundary: the character after the head here is 'o', not '/'.
  EXPECT_EQ(h.reported("/data/Work/a"), "/data/Work/a");  // another folder sharing the prefix
  // reported turns the source "/data/W/" into "/home/u/Docs/"; reportedRoot then drops the final
  // slash.
  EXPECT_EQ(h.reportedRoot(), "/home/u/Docs");
}

// The task queue waits (the owner's lock is held): what piles up beyond the
// bound is dropped and one rescan of the root takes its place.
TEST_F(Watched, AFullBacklogBecomesOneRescan) {
  struct Gate : Recorder {
    std::mutex gate;
    // Blocks until the test frees gate, so a task that takes the lock holds up the serial queue.
    void lock() override {
      gate.lock();
      gate.unlock();
      Recorder::lock();
    }
  };
  // Declared before g, so g is destroyed first and its queued tasks still find gated.
  Gate gated;
  Directoryhandler g(dir, &gated);
  g.setBacklogLimit(5);
  g.startMonitoringThread();
  // Held before the first write, so that batch's task waits inside lock; tasks() turns nonzero
  // when the task starts, before it reaches the lock.
  gated.gate.lock();
  write(p("first"), "1");
  // The first batch waits in the lock; then many more events than the bound.
  for (int i = 0; i < 40 && g.tasks() == 0; ++i) ::usleep(50000);
  // With the first task stuck, these events push the waiting count past 5; callback then queues
  // one rescan and drops later events until it runs.
  for (int i = 0; i < 30; ++i) write(p("f" + std::to_string(i)), "x");
  for (int i = 0; i < 100 && g.rescans() == 0; ++i) {
    ::usleep(50000);
    // Freed after about half a second, letting the stuck task and then the rescan run.
    if (i == 10) gated.gate.unlock();
  }
  g.drain();
  EXPECT_GE(g.rescans(), 1);
  auto got = gated.take();
  EXPECT_NE(std::find(got.begin(), got.end(), "rescan " + dir), got.end());
  g.stopMonitoring();
}

// An item gone by the time its batch runs is deleted only when its event
// says it went; a creation or change judged late is followed by the event
// that took the item away, which is handled as what it is.
TEST(DirectoryhandlerTask, OnlyARemovalOrARenameHalfOfAnItemGoneIsADeletion) {
  std::string dir = plat::makeTemporaryDirectory("qv-handler");
  // Only r1 exists on disk; d never does, so every item named d is judged as gone.
  write(dir + "/r1", "");
  Recorder rec;
  // Never started: isWatchingPaths starts true, so main runs on hand-made batches without a
  // watcher.
  Directoryhandler h(dir, &rec);
  // Type 1 is a folder; bUse is false and bMode keeps its default.
  const auto item = [&](const std::string& name, int64_t id, bool create, bool remove, bool rename, bool modify) {
    return HandlerItem{dir + "/" + name, 1, id, create, remove, rename, modify, false};
  };
  // In the first case d (id 10) and r1 (id 11) are consecutive rename halves differing in the last
  // component, so they make one rename and r1 is marked used; d's creation, judged with d gone and
  // no removal, adds nothing.
  const struct {
    const char* name;
    std::vector<HandlerItem> batch;
    std::vector<std::string> want;  // with {} for the folder
  } cases[] = {
      // The folder made here, renamed by the user before its creation was judged.
      {"made, then renamed", {item("d", 4, true, false, false, false), item("d", 10, false, false, true, false),
                              item("r1", 11, false, false, true, false)},
       {"rename {}/d {}/r1 push"}},
      {"made and gone, alone", {item("d", 4, true, false, false, false)}, {}},
      {"changed and gone, alone", {item("d", 4, false, false, false, true)}, {}},
      {"made and removed", {item("d", 4, true, true, false, false)}, {"L del {}/d"}},
      {"removed, among others", {item("d", 4, false, true, false, false), item("r1", 8, false, false, false, true)},
       {"L del {}/d", "L update {}/r1"}},
      // Judged as when alone: the addition reads what a new folder holds.
      {"made, among others", {item("d", 4, false, true, false, false), item("r1", 8, true, false, false, false)},
       {"L del {}/d", "L add {}/r1"}},
      {"moved out of the tree", {item("d", 10, false, false, true, false)}, {"L del {}/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryhandlerTask(&h, c.batch).main();
    std::vector<std::string> want;
    for (std::string s : c.want) {
      for (size_t at; (at = s.find("{}")) != std::string::npos;) s.replace(at, 2, dir);
      want.push_back(s);
    }
    EXPECT_EQ(rec.take(), want);
  }
  plat::removeTree(dir);
}

TEST(DirectoryhandlerTask, HalvesInDifferentBatchesAreADeleteAndAnUpdate) {
  std::string dir = plat::makeTemporaryDirectory("qv-handler");
  write(dir + "/new", "1");
  Recorder rec;
  Directoryhandler h(dir, &rec);
  // Consecutive ids 10 and 11, but handed to different tasks: pairing looks only within one batch.
  HandlerItem from{dir + "/old", 0, 10, false, false, true, false, false};
  HandlerItem to{dir + "/new", 0, 11, false, false, true, false, false};
  HandlerItem other{dir + "/other", 0, 20, false, true, false, false, false};
  // old is gone and a rename half, so it is deleted; other is deleted as a removal.
  DirectoryhandlerTask(&h, {from, other}).main();
  // new finds no id 12 to pair with and exists without a creation, so it is an update.
  DirectoryhandlerTask(&h, {to, other}).main();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"L del " + dir + "/old", "L del " + dir + "/other",
                                                  "L update " + dir + "/new", "L del " + dir + "/other"}));
  plat::removeTree(dir);
}

}  // namespace
