/*
 * Tests the file helpers, each test in its own fresh temporary folder that the fixture makes and
 * removes, then the path text helpers and the notification center. The copy test hands copyData
 * substitute functions in place of copy_file_range, each acting like a kernel or file system that
 * copies short, lacks the call, changes device partway, answers 0 or fails, so every path through
 * the copy loop and its read fallback is taken. Checks of the folder's entries make sure no
 * temporary file is left behind.
 */
#include "platform/foundation/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/foundation/notification_center.h"

using namespace plat;

class FileUtil : public ::testing::Test {
protected:
  // Each test gets its own fresh folder, so names such as "from" and "to" never collide across
  // tests.
  void SetUp() override { dir_ = makeTemporaryDirectory("qv-fileutil"); ASSERT_FALSE(dir_.empty()); }
  void TearDown() override { removeTree(dir_); }
  std::string dir_;
};

TEST_F(FileUtil, MakeDirectoriesAndAtomicWrite) {
  std::string deep = pathJoin(dir_, "a/b/c");
  ASSERT_TRUE(makeDirectories(deep, 0700));
  EXPECT_TRUE(isDirectory(deep));
  EXPECT_TRUE(makeDirectories(deep));  // already there

  std::string f = pathJoin(deep, "settings.db");
  ASSERT_TRUE(atomicWrite(f, "first", 0600));
  ASSERT_TRUE(atomicWrite(f, "second"));
  EXPECT_EQ(readFile(f).value(), "second");
  auto st = statFollow(f);
  ASSERT_TRUE(st);
  // The second write uses the default 0644; each write renames a new file into place, so the
  // earlier 0600 is not kept.
  EXPECT_EQ(st->mode & 0777, 0644u);
  EXPECT_EQ(st->size, 6u);
  // No temporary left behind.
  EXPECT_EQ(system(("test $(ls -A " + deep + " | wc -l) -eq 1").c_str()), 0);

  Error err;
  // The missing parent folder makes the temporary's creation fail, so the error carries ENOENT.
  EXPECT_FALSE(atomicWrite(pathJoin(dir_, "missing/x"), "y", 0644, &err));
  EXPECT_EQ(err.domain(), kPOSIXErrorDomain);
  EXPECT_EQ(err.code(), ENOENT);
  // A file in the way of a folder.
  EXPECT_FALSE(makeDirectories(pathJoin(f, "sub"), 0755, &err));
}

TEST_F(FileUtil, ReplaceWholeSwapsTheFileInOneRename) {
  const std::string f = pathJoin(dir_, "hint");
  ASSERT_TRUE(replaceWhole(f, "https://up1.example", 0600));
  // A reader holding the old file keeps reading the old content.
  const int old = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(replaceWhole(f, "https://up2", 0600));
  char buf[64] = {};
  // 19 is the length of the first content: the old descriptor still reads the replaced file.
  EXPECT_EQ(pread(old, buf, sizeof buf, 0), 19);
  EXPECT_STREQ(buf, "https://up1.example");
  close(old);
  EXPECT_EQ(readFile(f).value_or(""), "https://up2");
  EXPECT_EQ(statFollow(f)->mode & 0777, 0600u);
  EXPECT_EQ(folderNames(dir_).value_or(std::vector<std::string>{}).size(), 1u);  // no temporary left
  Error err;
  EXPECT_FALSE(replaceWhole(pathJoin(dir_, "missing/x"), "y", 0644, &err));
  EXPECT_EQ(err.code(), ENOENT);
}

TEST_F(FileUtil, StatFollowsLinksAndSetsTime) {
  std::string f = pathJoin(dir_, "target");
  ASSERT_TRUE(atomicWrite(f, "12345"));
  std::string l = pathJoin(dir_, "link");
  ASSERT_EQ(symlink(f.c_str(), l.c_str()), 0);
  EXPECT_EQ(statFollow(l)->size, 5u);
  EXPECT_TRUE(statNoFollow(l)->isSymlink);
  ASSERT_TRUE(setModificationTime(f, Date{1704103200.5}));
  // 0.5 is exact in a double, so the time read back must equal it exactly.
  EXPECT_DOUBLE_EQ(statFollow(f)->modified.secondsSince1970, 1704103200.5);
  EXPECT_FALSE(statFollow(pathJoin(dir_, "nothing")));
  EXPECT_FALSE(setModificationTime(pathJoin(dir_, "nothing"), Date{0}));
}

// Stand-ins for copy_file_range: how kernels and file systems answer it.
namespace copyrange {
// Counts calls to whichever substitute is in use; reset before each case.
int calls = 0;
ssize_t shortCopies(int in, loff_t* a, int out, loff_t* b, size_t, unsigned int f) {
  ++calls;
  return ::copy_file_range(in, a, out, b, 1000, f);  // never more than 1000 bytes a call
}
ssize_t noSyscall(int, loff_t*, int, loff_t*, size_t, unsigned int) {
  ++calls;
  errno = ENOSYS;
  return -1;
}
ssize_t otherDeviceAfterSome(int in, loff_t* a, int out, loff_t* b, size_t, unsigned int f) {
  if (++calls == 1) return ::copy_file_range(in, a, out, b, 3000, f);
  errno = EXDEV;
  return -1;
}
ssize_t zeroForData(int, loff_t*, int, loff_t*, size_t, unsigned int) {
  ++calls;
  return 0;  // as some file systems answer for files they can't copy this way
}
ssize_t ioError(int, loff_t*, int, loff_t*, size_t, unsigned int) {
  ++calls;
  errno = EIO;
  return -1;
}
}  // namespace copyrange

TEST_F(FileUtil, CopyDataCopiesAllWhateverTheKernelCopyAnswers) {
  std::string data(200000, '\0');
  std::mt19937 rnd(7);
  for (auto& c : data) c = static_cast<char>(rnd());
  const std::string from = pathJoin(dir_, "from");
  ASSERT_TRUE(atomicWrite(from, data));
  // minCalls is the fewest calls each case needs: 200000 bytes at 1000 a call take at least 200
  // calls.
  struct Case { const char* name; CopyRangeCall call; bool ok; int minCalls; } cases[] = {
      {"real", nullptr, true, 0},
      {"short copies", copyrange::shortCopies, true, 200},
      {"no such call", copyrange::noSyscall, true, 1},
      {"other device after 3000 bytes", copyrange::otherDeviceAfterSome, true, 2},
      {"0 for data", copyrange::zeroForData, true, 1},
      {"io error", copyrange::ioError, false, 1},
  };
  for (const auto& c : cases) {
    copyrange::calls = 0;
    const std::string to = pathJoin(dir_, std::string("to ") + c.name);
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    // Each case must leave the full content at `to` when it succeeds, whether the kernel copy, the
    // read fallback or both did the work.
    EXPECT_EQ(copyData(in, out, c.call), c.ok) << c.name;
    close(in);
    close(out);
    EXPECT_GE(copyrange::calls, c.minCalls) << c.name;
    if (c.ok) {
      EXPECT_TRUE(readFile(to) == data) << c.name;
    }
  }
}

TEST_F(FileUtil, CopyFileKeepsModeAndTimesAndNeverReplaces) {
  const std::string from = pathJoin(dir_, "from"), to = pathJoin(dir_, "to");
  ASSERT_TRUE(atomicWrite(from, "content", 0640));
  ASSERT_TRUE(setModificationTime(from, Date{1704103200.25}));
  for (bool flush : {false, true}) {
    // Removed first, since copyFile refuses an existing target.
    removeTree(to);
    ASSERT_TRUE(copyFile(from, to, flush)) << flush;
    EXPECT_EQ(readFile(to).value_or(""), "content");
    EXPECT_EQ(statFollow(to)->mode & 07777, 0640u);
    EXPECT_DOUBLE_EQ(statFollow(to)->modified.secondsSince1970, 1704103200.25);
  }
  // A file there stays as it was.
  ASSERT_TRUE(atomicWrite(to, "other"));
  EXPECT_FALSE(copyFile(from, to, true));
  EXPECT_EQ(readFile(to).value_or(""), "other");
  // Only regular files; a failed copy leaves nothing behind.
  const std::string none = pathJoin(dir_, "none");
  // dir_ is a folder, which copyFile refuses before creating `none`.
  EXPECT_FALSE(copyFile(dir_, none, true));
  EXPECT_FALSE(copyFile(pathJoin(dir_, "missing"), none, true));
  EXPECT_FALSE(statNoFollow(none));
}

TEST(PathText, Table) {
  struct Row { const char* in; const char* dir; const char* base; } rows[] = {
      {"/a/b/c.txt", "/a/b", "c.txt"}, {"c.txt", "", "c.txt"}, {"/a/", "/", "a"}, {"/", "/", "/"}};
  for (auto& r : rows) {
    EXPECT_EQ(pathDirname(r.in), r.dir) << r.in;
    EXPECT_EQ(pathBasename(r.in), r.base) << r.in;
  }
  EXPECT_EQ(pathJoin("/a/", "/b"), "/a/b");
}

TEST(NotificationCenter, ObserversByNameAndRemoval) {
  NotificationCenter c;
  std::vector<std::string> seen;
  auto all = c.addObserver("", [&](const Notification& n) { seen.push_back("all:" + n.name); });
  NotificationCenter::Token peer = 0;
  peer = c.addObserver("UdpAddPeer", [&](const Notification& n) {
    seen.push_back("peer:" + n.object.string());
    // The observer removes itself during its own call, so the second post reaches only the
    // observer for every name.
    c.removeObserver(peer);  // removing itself while being called
  });
  c.post("UdpAddPeer", Value("10.0.0.1"));
  c.post("UdpAddPeer", Value("again"));
  c.removeObserver(all);
  c.post("FileListNotification");
  EXPECT_EQ(seen, (std::vector<std::string>{"all:UdpAddPeer", "peer:10.0.0.1", "all:UdpAddPeer"}));
  {
    ScopedObserver so("MoveFileNotification", [&](const Notification& n) { seen.push_back(n.userInfo["p"].string()); }, c);
    c.post("MoveFileNotification", {}, Dictionary{{"p", Value("100")}});
  }
  // The ScopedObserver went out of scope, so "-1" is not recorded and the last entry stays "100".
  c.post("MoveFileNotification", {}, Dictionary{{"p", Value("-1")}});
  EXPECT_EQ(seen.back(), "100");
}
