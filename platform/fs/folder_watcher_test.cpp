#include "platform/fs/folder_watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <mutex>

#include "platform/foundation/file_util.h"
#include "platform/system/system_test_util.h"

namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A watcher over a temporary tree, pumped on the test's thread.
struct Tree {
  std::string dir = plat::makeTemporaryDirectory("qv-watch");
  std::vector<std::vector<plat::FsEvent>> batches;
  int rescans = 0;
  plat::FileOps ops;
  std::unique_ptr<plat::FolderWatcher> w;
  Tree() {
    w = std::make_unique<plat::FolderWatcher>(
        dir, [this](std::vector<plat::FsEvent> b) { batches.push_back(std::move(b)); },
        [this](const std::string&) { ++rescans; }, nullptr, &ops);
    EXPECT_TRUE(w->open());
  }
  ~Tree() { plat::removeTree(dir); }
  std::string p(const std::string& rel) const { return dir + "/" + rel; }
  // A folder made by the user and watched; its watch (-1 when it is not).
  int folder(const std::string& rel) {
    ::mkdir(p(rel).c_str(), 0755);
    settle();
    return w->watchOf(p(rel));
  }
  // Pumps until no batch came for a quiet 0.3 s; returns all events seen.
  std::vector<plat::FsEvent> settle() {
    size_t seen = batches.size();
    for (int quiet = 0; quiet < 3;) {
      w->pump(0.1);
      if (batches.size() != seen) {
        seen = batches.size();
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    w->flush();
    std::vector<plat::FsEvent> all;
    for (auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    batches.clear();
    return all;
  }
};

// One event as a read of the descriptor gives it, for a rename's half.
plat::InotifyWatch::Event half(int watch, uint32_t mask, uint32_t cookie, const std::string& name) {
  plat::InotifyWatch::Event e;
  e.watch = watch;
  e.mask = mask;
  e.cookie = cookie;
  e.name = name;
  return e;
}

const plat::FsEvent* find(const std::vector<plat::FsEvent>& ev, const std::string& path) {
  for (auto& e : ev) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

TEST(FolderWatcher, FlagsAndKindsOfCreateWriteDeleteAndChmod) {
  Tree t;
  write(t.p("a.txt"), "x");
  ::mkdir(t.p("d").c_str(), 0755);
  auto ev = t.settle();
  auto a = find(ev, t.p("a.txt"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->created);
  EXPECT_TRUE(a->modified);  // created and written within one batch: one coalesced event
  EXPECT_EQ(a->kind, plat::FsEvent::kFile);
  auto d = find(ev, t.p("d"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->created);
  EXPECT_EQ(d->kind, plat::FsEvent::kFolder);

  ::chmod(t.p("a.txt").c_str(), 0600);  // permission only: nothing
  EXPECT_TRUE(t.settle().empty());

  ::unlink(t.p("a.txt").c_str());
  ev = t.settle();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].removed);
  EXPECT_FALSE(ev[0].created);
}

// A folder's mode change is reported (a file's is not), the root's too; a
// folder that could not be watched, as the user could not read it, is
// watched once it is made readable, with the folders in it.
TEST(FolderWatcher, AFoldersModeChangeIsReportedAndAFolderMadeReadableIsWatched) {
  Tree t;
  // Moved in closed (a move the user could not make of a closed folder):
  // its watch is refused.
  const std::string outside = plat::makeTemporaryDirectory("qv-watch-closed");
  ::mkdir((outside + "/closed").c_str(), 0755);
  ::mkdir((outside + "/closed/sub").c_str(), 0755);
  ::chmod((outside + "/closed").c_str(), 0);
  ASSERT_EQ(::rename((outside + "/closed").c_str(), t.p("closed").c_str()), 0);
  plat::removeTree(outside);
  plat::testing::WithoutModeOverride asUser;
  ASSERT_TRUE(asUser.ok());
  t.settle();
  struct Open {
    std::string folder;
    ~Open() { ::chmod(folder.c_str(), 0755); }
  } openAtEnd{t.p("closed")};
  EXPECT_LT(t.w->watchOf(t.p("closed")), 0);
  ::chmod(t.p("closed").c_str(), 0755);
  auto ev = t.settle();
  auto c = find(ev, t.p("closed"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->attrib);
  EXPECT_FALSE(c->created || c->removed || c->renamed || c->modified);
  EXPECT_EQ(c->kind, plat::FsEvent::kFolder);
  EXPECT_GE(t.w->watchOf(t.p("closed")), 0);
  EXPECT_GE(t.w->watchOf(t.p("closed/sub")), 0);
  write(t.p("closed/sub/new.txt"), "n");
  EXPECT_TRUE(find(t.settle(), t.p("closed/sub/new.txt")));

  write(t.p("f.txt"), "f");
  t.settle();
  ::chmod(t.p("f.txt").c_str(), 0600);
  EXPECT_TRUE(t.settle().empty());
  ::chmod(t.dir.c_str(), 0700);
  ev = t.settle();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].path, t.dir);
  EXPECT_TRUE(ev[0].attrib);
}

TEST(FolderWatcher, NewFoldersAreWatchedAndRemovedOnesDropped) {
  Tree t;
  size_t base = t.w->watchCount();
  ::mkdir(t.p("a").c_str(), 0755);
  t.settle();
  ::mkdir(t.p("a/b").c_str(), 0755);
  t.settle();
  EXPECT_EQ(t.w->watchCount(), base + 2);
  write(t.p("a/b/deep.txt"), "1");
  EXPECT_TRUE(find(t.settle(), t.p("a/b/deep.txt")));

  // A folder renamed keeps reporting under its new name.
  ::rename(t.p("a").c_str(), t.p("z").c_str());
  t.settle();
  write(t.p("z/b/later.txt"), "2");
  EXPECT_TRUE(find(t.settle(), t.p("z/b/later.txt")));

  plat::removeTree(t.p("z"));
  auto ev = t.settle();
  EXPECT_TRUE(find(ev, t.p("z/b/deep.txt")));
  EXPECT_TRUE(find(ev, t.p("z")));
  EXPECT_EQ(t.w->watchCount(), base);
}

TEST(FolderWatcher, RenameHalvesAreConsecutiveAndUnrelatedEventsNever) {
  Tree t;
  write(t.p("old.txt"), "x");
  ::mkdir(t.p("sub").c_str(), 0755);
  t.settle();
  ::rename(t.p("old.txt").c_str(), t.p("sub/new.txt").c_str());
  auto ev = t.settle();
  auto from = find(ev, t.p("old.txt"));
  auto to = find(ev, t.p("sub/new.txt"));
  ASSERT_TRUE(from && to);
  EXPECT_TRUE(from->renamed && to->renamed);
  EXPECT_EQ(to->id, from->id + 1);

  // Two files created together (cp a b into the tree) are never one id apart.
  write(t.p("one"), "1");
  write(t.p("two"), "2");
  ev = t.settle();
  auto one = find(ev, t.p("one"));
  auto two = find(ev, t.p("two"));
  ASSERT_TRUE(one && two);
  EXPECT_GE(two->id - one->id, 3);
}

// The kernel queues the two halves of a rename between folders one after
// the other; a read can fall between them. Halves in two reads of one batch
// are still one rename, and one of ours still drops both.
TEST(FolderWatcher, RenameHalvesReadApartInOneBatchAreStillOnePair) {
  Tree t;
  const int x = t.folder("x"), y = t.folder("y");
  ASSERT_TRUE(x >= 0 && y >= 0);
  t.w->takeRead({half(x, IN_MOVED_FROM, 77, "f")});
  t.w->takeRead({half(y, IN_MOVED_TO, 77, "f")});
  auto ev = t.settle();
  auto from = find(ev, t.p("x/f"));
  auto to = find(ev, t.p("y/f"));
  ASSERT_TRUE(from && to);
  EXPECT_TRUE(from->renamed && to->renamed);
  EXPECT_EQ(to->id, from->id + 1);

  write(t.p("x/g"), "1");
  t.settle();
  ASSERT_TRUE(t.ops.move(t.p("x/g"), t.p("y/g")));
  for (auto& e : t.settle()) ADD_FAILURE() << "echo of " << e.path;
  t.w->takeRead({half(x, IN_MOVED_FROM, 78, "g")});
  t.w->takeRead({half(y, IN_MOVED_TO, 78, "g")});
  for (auto& e : t.settle()) ADD_FAILURE() << "echo of " << e.path;
}

// A file we placed keeps its inode, size and time when the user moves it
// away and back: the place it returns to is in the state we left there, but
// the place it left is not, and the move back is the user's. Either way the
// kernel's halves are read: the move back seconds later, or both moves at
// once with a read falling before the last half.
TEST(FolderWatcher, AFileOfOursThatTheUserMovesAwayAndBackIsTheirMove) {
  Tree t;
  const int x = t.folder("x"), y = t.folder("y");
  ASSERT_TRUE(x >= 0 && y >= 0);
  auto expectMove = [&](const std::vector<plat::FsEvent>& ev, const std::string& from, const std::string& to) {
    auto f = find(ev, t.p(from));
    ASSERT_TRUE(f) << "no event of " << from;
    auto n = find(ev, t.p(to));
    ASSERT_TRUE(n) << "no event of " << to;
    EXPECT_TRUE(f->renamed && n->renamed);
    EXPECT_EQ(n->id, f->id + 1);
  };
  const struct {
    const char* name;
    bool atOnce;
  } cases[] = {{"later.txt", false}, {"at-once.txt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = c.name, there = "x/" + n, away = "y/" + n;
    ASSERT_TRUE(t.ops.writeFile(t.p(there), "placed by us"));
    for (auto& e : t.settle()) ADD_FAILURE() << "echo of " << e.path;
    ASSERT_EQ(::rename(t.p(there).c_str(), t.p(away).c_str()), 0);
    if (!c.atOnce) {
      expectMove(t.settle(), there, away);
      ASSERT_EQ(::rename(t.p(away).c_str(), t.p(there).c_str()), 0);
      expectMove(t.settle(), away, there);
      continue;
    }
    ASSERT_EQ(::rename(t.p(away).c_str(), t.p(there).c_str()), 0);
    // The kernel's own reads of the two moves go unseen (a rescan instead);
    // the same halves come as two reads, the second holding the last half.
    const int rescans = t.rescans;
    t.w->injectOverflow();
    t.settle();
    ASSERT_EQ(t.rescans, rescans + 1);
    t.w->takeRead({half(x, IN_MOVED_FROM, 91, n), half(y, IN_MOVED_TO, 91, n), half(y, IN_MOVED_FROM, 92, n)});
    t.w->takeRead({half(x, IN_MOVED_TO, 92, n)});
    const auto ev = t.settle();
    ASSERT_EQ(ev.size(), 4u);
    // Each path twice: the first is the move away, the second the move back.
    EXPECT_EQ(ev[0].path, t.p(there));
    EXPECT_EQ(ev[1].path, t.p(away));
    EXPECT_EQ(ev[1].id, ev[0].id + 1);
    EXPECT_EQ(ev[2].path, t.p(away));
    EXPECT_EQ(ev[3].path, t.p(there));
    EXPECT_EQ(ev[3].id, ev[2].id + 1);
  }
}

TEST(FolderWatcher, OwnWritesAreDroppedButALaterUserChangePasses) {
  Tree t;
  ASSERT_TRUE(t.ops.writeFile(t.p("placed.txt"), "abc"));
  ASSERT_TRUE(t.ops.makeFolder(t.p("made")));
  ASSERT_TRUE(t.ops.move(t.p("placed.txt"), t.p("made/moved.txt")));
  for (auto& e : t.settle()) ADD_FAILURE() << "echo of " << e.path;

  // The user's write within the same second, same size: a different state.
  { std::ofstream(t.p("made/moved.txt"), std::ios::binary | std::ios::in | std::ios::out) << "xyz"; }
  auto ev = t.settle();
  EXPECT_TRUE(find(ev, t.p("made/moved.txt")));

  ASSERT_TRUE(t.ops.remove(t.p("made")));
  for (auto& e : t.settle()) ADD_FAILURE() << "echo of " << e.path;
}

// The engine makes a folder, and the user puts things in it before the
// watcher has read the folder's creation (so before its watch is on): the
// folder's event is dropped as ours, and what the user put there is still
// reported, down through folders of ours; what we put there is not.
TEST(FolderWatcher, WhatTheUserPutsInAFolderOfOursBeforeItsWatchIsReported) {
  Tree t;
  ASSERT_TRUE(t.ops.makeFolder(t.p("made/inner")));
  ASSERT_TRUE(t.ops.writeFile(t.p("made/ours.txt"), "ours"));
  write(t.p("made/mine.txt"), "the user's");
  write(t.p("made/inner/deep.txt"), "the user's too");
  ASSERT_EQ(::mkdir(t.p("made/theirs").c_str(), 0755), 0);
  const auto ev = t.settle();
  const struct {
    const char* path;
    int kind;  // -1: not reported
  } cases[] = {{"made", -1},
               {"made/inner", -1},
               {"made/ours.txt", -1},
               {"made/mine.txt", plat::FsEvent::kFile},
               {"made/inner/deep.txt", plat::FsEvent::kFile},
               {"made/theirs", plat::FsEvent::kFolder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const plat::FsEvent* e = find(ev, t.p(c.path));
    if (c.kind < 0) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->created);
    EXPECT_EQ(e->kind, c.kind);
  }
  // The folders are watched: a later write is reported as any other.
  write(t.p("made/inner/later.txt"), "1");
  EXPECT_TRUE(find(t.settle(), t.p("made/inner/later.txt")));
}

// A path we removed (or wrote) and someone else then changed is theirs from
// then on: their change taking it back to the state we left (removing the
// folder or file they made there) is reported, never taken for our echo.
TEST(FolderWatcher, AStateOfOursThatAnotherWriterReturnsToIsTheirs) {
  Tree t;
  const struct {
    const char* name;
    bool folder;
  } cases[] = {{"folder", true}, {"file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = t.p(c.name);
    ASSERT_TRUE(c.folder ? t.ops.makeFolder(path) : t.ops.writeFile(path, "ours"));
    ASSERT_TRUE(t.ops.remove(path));
    for (auto& e : t.settle()) ADD_FAILURE() << "echo of " << e.path;

    if (c.folder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      write(path, "theirs");
    }
    auto made = t.settle();
    ASSERT_TRUE(find(made, path));
    EXPECT_TRUE(find(made, path)->created);

    ASSERT_EQ(c.folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str()), 0);
    auto gone = t.settle();
    ASSERT_TRUE(find(gone, path)) << "the removal was taken for our own";
    EXPECT_TRUE(find(gone, path)->removed);
  }
}

// The watcher reads on its own thread while the writes happen, so it may
// judge an event before the write has returned: the write must already count
// as ours by then.
TEST(FolderWatcher, OwnWritesAreDroppedWhileTheWatcherReadsAlongside) {
  std::string dir = plat::makeTemporaryDirectory("qv-watch");
  plat::FileOps ops;
  std::mutex m;
  std::vector<std::string> got;
  plat::FolderWatcher w(
      dir,
      [&](std::vector<plat::FsEvent> b) {
        std::lock_guard<std::mutex> g(m);
        for (auto& e : b) got.push_back(e.path);
      },
      nullptr, nullptr, &ops);
  ASSERT_TRUE(w.open());
  w.start();
  write(dir + "/src", "source");
  const std::string end = dir + "/zz-end";
  auto seen = [&](const std::string& path) {
    std::lock_guard<std::mutex> g(m);
    return std::find(got.begin(), got.end(), path) != got.end();
  };
  for (int i = 0; i < 100 && !seen(dir + "/src"); ++i) ::usleep(20000);
  {
    std::lock_guard<std::mutex> g(m);
    got.clear();
  }
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(ops.writeFile(dir + "/w" + n, "data " + n));
    ASSERT_TRUE(ops.makeFolder(dir + "/d" + n + "/inner"));
    ASSERT_TRUE(ops.move(dir + "/w" + n, dir + "/d" + n + "/inner/moved"));
    ASSERT_TRUE(ops.copyFile(dir + "/src", dir + "/c" + n));
    ASSERT_TRUE(ops.remove(dir + "/c" + n));
    ASSERT_TRUE(ops.remove(dir + "/d" + n));
  }
  // A user's file after all of them: once it is reported, every event before
  // it has been judged.
  write(end, "1");
  for (int i = 0; i < 500 && !seen(end); ++i) ::usleep(20000);
  w.stop();
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(got, std::vector<std::string>{end});
  plat::removeTree(dir);
}

TEST(FolderWatcher, CopiesKeepTheModificationTime) {
  Tree t;
  write(t.p("src"), "data");
  plat::setModificationTime(t.p("src"), plat::Date{1600000000});
  ASSERT_TRUE(t.ops.copyFile(t.p("src"), t.p("dst")));
  auto st = plat::statFollow(t.p("dst"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->modified.secondsSince1970, 1600000000);
  EXPECT_EQ(*plat::readFile(t.p("dst")), "data");
}

TEST(FolderWatcher, QueueOverflowAsksForARescan) {
  Tree t;
  // Nothing reads while far more events than the kernel queue holds are made.
  long max = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &max) != 1) max = 16384;
    std::fclose(f);
  }
  if (max > 200000) GTEST_SKIP() << "inotify queue too large to overflow quickly";
  // Each file: created, closed after writing, deleted.
  for (long i = 0; i < max / 2 + 100; ++i) {
    std::string n = t.p("n" + std::to_string(i));
    write(n, "");
    ::unlink(n.c_str());
  }
  t.settle();
  EXPECT_EQ(t.rescans, 1);
}

// Folders made while events were lost have their watches again before the
// rescan runs, so what is made in them later is reported.
TEST(FolderWatcher, FoldersMadeWhileEventsWereLostAreWatchedAgain) {
  Tree t;
  const size_t base = t.w->watchCount();
  ::mkdir(t.p("gone").c_str(), 0755);
  t.settle();
  ::mkdir(t.p("lost").c_str(), 0755);
  ::mkdir(t.p("lost/deeper").c_str(), 0755);
  ::rmdir(t.p("gone").c_str());
  t.w->injectOverflow();  // the events above are read away unseen
  t.settle();
  EXPECT_EQ(t.rescans, 1);
  EXPECT_EQ(t.w->watchCount(), base + 2);  // lost, lost/deeper; gone dropped
  write(t.p("lost/deeper/after.txt"), "x");
  EXPECT_TRUE(find(t.settle(), t.p("lost/deeper/after.txt")));
}

// A full watch limit is told once, asks for a rescan, and the rescan's own
// walk into the full limit asks for no further one.
TEST(FolderWatcher, AFullWatchLimitIsToldOnceAndRescansOnce) {
  Tree t;
  std::vector<std::string> told;
  t.w->setOnLimit([&](const std::string& f) { told.push_back(f); });
  const size_t base = t.w->watchCount();
  t.w->setWatchLimit(base + 1);
  ::mkdir(t.p("a").c_str(), 0755);
  t.settle();
  EXPECT_EQ(t.rescans, 0);
  ::mkdir(t.p("b").c_str(), 0755);
  ::mkdir(t.p("c").c_str(), 0755);
  t.settle();
  EXPECT_EQ(t.rescans, 1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(t.w->watchCount(), base + 1);
  // Room again: the next rescan's walk watches what was left out.
  ::rmdir(t.p("a").c_str());
  t.settle();
  t.w->injectOverflow();
  t.settle();
  EXPECT_EQ(t.w->watchCount(), base + 1);
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(t.rescans, 2);
}

TEST(FolderWatcher, ARemovedRootAsksForARescan) {
  Tree t;
  ::rmdir(t.dir.c_str());
  t.settle();
  EXPECT_GE(t.rescans, 1);
  ::mkdir(t.dir.c_str(), 0755);
}

// A watcher without its inotify instance (none was left to create) leaves
// an idle thread, not a spinning one: the process uses next to no CPU while
// the test sleeps.
TEST(FolderWatcher, AWatcherWithoutItsInstanceWaitsIdle) {
  std::string dir = plat::makeTemporaryDirectory("qv-watch");
  plat::FolderWatcher w(dir, [](std::vector<plat::FsEvent>) {}, nullptr);  // never opened
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  };
  const double before = cpu();
  w.start();
  ::usleep(1000000);
  const double used = cpu() - before;
  w.stop();
  EXPECT_LT(used, 0.3);  // a spinning thread takes about all of that second
  plat::removeTree(dir);
}

TEST(FolderWatcher, RunsOnItsOwnThreadAndStops) {
  std::string dir = plat::makeTemporaryDirectory("qv-watch");
  std::mutex m;
  std::vector<plat::FsEvent> got;
  plat::FolderWatcher w(dir, [&](std::vector<plat::FsEvent> b) {
    std::lock_guard<std::mutex> g(m);
    got.insert(got.end(), b.begin(), b.end());
  }, nullptr);
  ASSERT_TRUE(w.open());
  w.start();
  write(dir + "/x", "1");
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> g(m);
      if (!got.empty()) break;
    }
    ::usleep(20000);
  }
  w.stop();
  std::lock_guard<std::mutex> g(m);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].path, dir + "/x");
  plat::removeTree(dir);
}

}  // namespace
