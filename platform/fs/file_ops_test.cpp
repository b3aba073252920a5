// The private copies of FileOps: one left behind by a writer that died
// before its rename is found and removed; anything else stays.
#include "platform/fs/file_ops.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/foundation/file_util.h"
#include "platform/system/system_test_util.h"

extern char** environ;

namespace {

// The number of a process that has ended (and been reaped).
pid_t endedPid() {
  pid_t pid = -1;
  const char* argv[] = {"/bin/true", nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(FileOpsLeftovers, OnlyACopyWhoseWriterIsGoneIsRemoved) {
  const std::string dir = plat::makeTemporaryDirectory("qvleftover");
  const pid_t gone = endedPid();
  ASSERT_GT(gone, 0);
  const std::string me = std::to_string(::getpid()), dead = std::to_string(gone);
  const std::string alive = std::to_string(::getppid());
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {".report.pdf.qvtmp" + dead + "-0", true},
      {".名字 with blanks.txt.qvtmp" + dead + "-17", true},
      {".a.qvtmp" + me + "-3", true},  // this process is writing no such copy
      {".a.qvtmp" + alive + "-3", false},  // its writer may still be at it
      {"report.pdf.qvtmp" + dead + "-0", false},  // not a private name
      {".report.pdf.qvtmp" + dead, false},
      {".report.pdf.qvtmp" + dead + "-", false},
      {".report.pdf.qvtmp-" + dead + "-1", false},
      {".report.pdf.qvtmp" + dead + "-1x", false},
      {"..qvtmp" + dead + "-1", false},  // no target name
      {".report.pdf", false},
      {".report.pdf.qvtmp0-1", false},
  };
  plat::FileOps ops;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    ASSERT_TRUE(plat::atomicWrite(path, "part of a copy"));
    EXPECT_EQ(ops.isLeftover(path), c.removed);
    EXPECT_EQ(ops.removeLeftover(path), c.removed);
    EXPECT_EQ(plat::fileExists(path), !c.removed);
    if (c.removed) {
      EXPECT_TRUE(ops.isOwn(path));  // the removal is no change of the user's
    }
  }
  // A folder of that name is nobody's copy.
  const std::string folder = dir + "/.x.qvtmp" + dead + "-2";
  ASSERT_TRUE(plat::makeDirectories(folder));
  EXPECT_FALSE(ops.removeLeftover(folder));
  EXPECT_TRUE(plat::isDirectory(folder));
  plat::removeTree(dir);
}

}  // namespace

namespace {

// A target whose name is near the limit of a name still gets its copy: the
// private name is cut to fit, at a character's start, and nothing of it is
// left beside the target.
TEST(FileOpsPlace, ATargetWithALongNameIsPlaced) {
  const std::string dir = plat::makeTemporaryDirectory("qvlongname");
  std::string utf8;
  while (utf8.size() + 3 <= 250) utf8 += "\xe6\x96\x87";  // 文
  const std::string names[] = {std::string(255, 'n'), std::string(241, 'a') + ".txt", utf8, "short.txt"};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    const std::string target = dir + "/" + name;
    ASSERT_TRUE(plat::FileOps::shared().writeFile(target, "first"));
    const std::string src = dir + "/src";
    ASSERT_TRUE(plat::atomicWrite(src, "second copy"));
    ASSERT_TRUE(plat::FileOps::shared().copyFile(src, target));
    EXPECT_EQ(plat::readFile(target).value_or(""), "second copy");
    ::unlink(src.c_str());
  }
  size_t entries = 0;
  DIR* d = ::opendir(dir.c_str());
  ASSERT_TRUE(d);
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    EXPECT_EQ(n.find(".qvtmp"), std::string::npos) << n;
    ++entries;
  }
  ::closedir(d);
  EXPECT_EQ(entries, 4u);
  plat::removeTree(dir);
}

// A placement over a judged file takes the place of that file only: a save
// that landed after the judgement (or a file made where none was) stays,
// and the placement fails with EAGAIN, leaving nothing beside it.
TEST(FileOpsPlace, OnlyTheFileJudgedIsReplaced) {
  const std::string dir = plat::makeTemporaryDirectory("qvplacejudged");
  const std::string path = dir + "/f.txt";
  const std::string src = dir + "/src";
  ASSERT_TRUE(plat::atomicWrite(src, "service"));
  if (!plat::testing::exchangeWorksIn(dir)) GTEST_SKIP() << "no RENAME_EXCHANGE on " << dir;
  plat::FileOps ops;
  enum class After { nothing, saved, deleted };
  struct Case {
    const char* name;
    bool judgedThere;
    After after;
    bool placed;
    const char* left;  // what stands at the path afterwards, "" for nothing
  };
  const Case cases[] = {
      {"as judged", true, After::nothing, true, "service"},
      {"saved after the judgement", true, After::saved, false, "saved after"},
      {"made where none was", false, After::saved, false, "saved after"},
      {"nothing there, as judged", false, After::nothing, true, "service"},
      {"deleted after the judgement", true, After::deleted, true, "service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    if (c.judgedThere) { ASSERT_TRUE(plat::atomicWrite(path, "judged")); }
    const plat::DiskState judged = plat::DiskState::of(path);
    if (c.after == After::saved) { ASSERT_TRUE(plat::atomicWrite(path, "saved after")); }
    if (c.after == After::deleted) { ASSERT_EQ(::unlink(path.c_str()), 0); }
    const plat::DiskState before = plat::DiskState::of(path);
    plat::Error error;
    plat::DiskState placed;
    EXPECT_EQ(ops.copyFile(src, path, &error, &placed, &judged), c.placed);
    EXPECT_EQ(plat::readFile(path).value_or(""), c.left);
    if (c.placed) {
      EXPECT_TRUE(plat::DiskState::of(path) == placed);
      EXPECT_TRUE(ops.isOwn(path));
    } else {
      EXPECT_EQ(error.code(), EAGAIN);
      // The save is back as it was (same file, same time) and is not ours.
      EXPECT_TRUE(plat::DiskState::of(path) == before);
      EXPECT_FALSE(ops.isOwn(path));
    }
    auto names = plat::folderNames(dir).value_or(std::vector<std::string>{"?"});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "src"}));
  }
  plat::removeTree(dir);
}

}  // namespace

namespace {

// A removal of a file in the state judged takes only that file: a save that
// landed after the judgement goes back as it was. What is removed is handed
// over first, and each step is our own change.
TEST(FileOpsRemoveIf, OnlyTheFileJudgedIsRemoved) {
  const std::string dir = plat::makeTemporaryDirectory("qvremoveif");
  const std::string path = dir + "/f.txt";
  plat::FileOps ops;
  for (const bool savedAfter : {false, true}) {
    SCOPED_TRACE(savedAfter ? "saved after the judgement" : "as judged");
    ASSERT_TRUE(plat::atomicWrite(path, "judged"));
    const plat::DiskState judged = plat::DiskState::of(path);
    if (savedAfter) {
      ASSERT_TRUE(plat::atomicWrite(path, "saved after"));
    }
    const plat::DiskState before = plat::DiskState::of(path);
    std::string handed, aside;
    const bool removed = ops.removeIf(
        path, judged,
        [&](const std::string& taken) {
          handed = plat::readFile(taken).value_or("");
          EXPECT_FALSE(plat::fileExists(path));
        },
        &aside);
    EXPECT_EQ(removed, !savedAfter);
    EXPECT_EQ(handed, savedAfter ? "" : "judged");
    // The save is back as it was: same file, same time.
    EXPECT_TRUE(plat::DiskState::of(path) == (savedAfter ? before : plat::DiskState{}));
    EXPECT_TRUE(aside.empty());
    EXPECT_TRUE(ops.isOwn(path));
    EXPECT_EQ(plat::folderNames(dir).value_or(std::vector<std::string>{"?"}).size(), savedAfter ? 1u : 0u);
    ::unlink(path.c_str());
  }
  // Nothing there any more: nothing removed, nothing left beside it.
  ASSERT_TRUE(plat::atomicWrite(path, "judged"));
  const plat::DiskState judged = plat::DiskState::of(path);
  ::unlink(path.c_str());
  EXPECT_FALSE(ops.removeIf(path, judged));
  EXPECT_EQ(plat::folderNames(dir).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  plat::removeTree(dir);
}

}  // namespace
