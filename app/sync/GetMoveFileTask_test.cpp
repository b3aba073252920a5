// The sync-folder move on real trees: a move in one step on one disk, a
// checked copy onto another file system (/dev/shm), the refused places and
// a copy that fails, each with what is posted and what stays on disk.
#include "app/sync/GetMoveFileTask.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Framework/Sqlite/SQDatabaseQueue.h"
#include "app/core/AppServices.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "app/sync/SyncManager.h"
#include "app/sync/sync_test_util.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/notification_center.h"
#include "platform/system/system_test_util.h"
#include "platform/ui/headless/headless_toolkit.h"

extern char** environ;

namespace {

// A new private folder on /dev/shm; "" when there is none.
std::string shmFolder() {
  std::string tmpl = "/dev/shm/qvmove.XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Whether /dev/shm is another file system than the one holding `home`.
bool secondFileSystem(const std::string& home) {
  struct statfs here {}, shm {};
  return ::statfs("/dev/shm", &shm) == 0 && ::statfs(home.c_str(), &here) == 0 &&
         std::memcmp(&here.f_fsid, &shm.f_fsid, sizeof here.f_fsid) != 0;
}

// A tree by path: the file's content, or no value for a folder.
using Tree = std::map<std::string, std::optional<std::string>>;

Tree treeOf(const std::string& root) {
  Tree t;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().string().substr(root.size());
    if (it->is_symlink(ec)) {
      t[rel] = "-> " + std::filesystem::read_symlink(it->path(), ec).string();
    } else if (it->is_directory(ec)) {
      t[rel] = std::nullopt;
    } else if (!it->is_regular_file(ec)) {
      t[rel] = "<special>";
    } else {
      t[rel] = plat::readFile(it->path().string()).value_or("<unreadable>");
    }
  }
  return t;
}

// The application object of this program: it notes the calls the move makes
// upward, with the history list and how many notices had gone out then.
class RecordingApp : public AppServices {
public:
  struct Call {
    std::string what;
    size_t history = 0;
  };
  void resetBrowserFileHistoryMenu() override {
    note("history");
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> l(m);
      then = onHistory;
    }
    if (then) then();
  }
  // Run on the task's thread after the switch-over, before the old tree goes.
  std::function<void()> onHistory;  // under m
  void setSyncDirectoryIcon(const std::string& path) override { note("icon:" + path); }
  void setRecycleBinIcon(const std::string& path) override {
    std::lock_guard<std::mutex> l(m);
    bins_.push_back(path);
  }
  std::vector<std::string> bins() {
    std::lock_guard<std::mutex> l(m);
    return bins_;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(m);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m);
    calls_.clear();
    bins_.clear();
    onHistory = nullptr;
  }
  void setOnHistory(std::function<void()> f) {
    std::lock_guard<std::mutex> l(m);
    onHistory = std::move(f);
  }

private:
  void note(const std::string& what) {
    const auto u = userdata();
    std::lock_guard<std::mutex> l(m);
    calls_.push_back({what, u ? u->historyArray().size() : 0});
  }
  std::mutex m;
  std::vector<Call> calls_;
  std::vector<std::string> bins_;
};
RecordingApp recordingApp;
const bool recordingInstalled = (AppServices::install(recordingApp), true);

class MoveTask : public ::testing::Test {
protected:
  void SetUp() override {
    user_ = std::make_shared<UserData>();
    user_->setUserID(7);
    user_->setMountID(70);
    user_->setHistoryArray({plat::Value(std::string("/old/place/a.txt"))});
    recordingApp.clear();
    app().setUserdata(user_);
    app().setBLink(false);
    home_ = plat::homeDirectory();
    old_ = home_ + "/Quorva/";
    sync_ = std::make_shared<SyncManager>(old_, false, false);
    app().setSync(sync_);
    sync_->start();
    token_ = plat::NotificationCenter::defaultCenter().addObserver(
        GetMoveFileTask::kNotification, [this](const plat::Notification& n) {
          std::lock_guard<std::mutex> l(m_);
          posted_.push_back(n.object.string());
        });
    // What the user has: files, a folder, an empty folder, and a link to a
    // folder elsewhere whose content is never copied.
    ASSERT_TRUE(plat::makeDirectories(old_ + "个人的文件/docs/empty"));
    ASSERT_TRUE(plat::atomicWrite(old_ + "个人的文件/a.txt", "alpha"));
    ASSERT_TRUE(plat::atomicWrite(old_ + "个人的文件/docs/b.txt", std::string(300, 'b')));
    ASSERT_TRUE(plat::makeDirectories(home_ + "/outside"));
    ASSERT_TRUE(plat::atomicWrite(home_ + "/outside/big.txt", "not copied"));
    ASSERT_EQ(::symlink((home_ + "/outside").c_str(), (old_ + "个人的文件/docs/link").c_str()), 0);
    before_ = treeOf(old_);
  }
  void TearDown() override {
    if (ui_) plat::Toolkit::setCurrent(nullptr);
    plat::NotificationCenter::defaultCenter().removeObserver(token_);
    if (sync_) sync_->exit();
    app().setSync(nullptr);
    app().setUserdata(nullptr);
    for (const auto& d : cleanup_) plat::removeTree(d);
  }
  static AppServices& app() { return Util::getAppDelegate(); }
  std::vector<std::string> posted() {
    std::lock_guard<std::mutex> l(m_);
    return posted_;
  }
  void clearPosted() {
    std::lock_guard<std::mutex> l(m_);
    posted_.clear();
  }
  // Notices go to a headless toolkit, which counts them.
  plat::HeadlessToolkit& headlessUi() {
    ui_ = plat::HeadlessToolkit::make();
    plat::Toolkit::setCurrent(ui_);
    return *ui_;
  }
  void run(const std::string& target, const std::function<void(GetMoveFileTask&)>& setUp = {}) {
    auto task = std::make_shared<GetMoveFileTask>(target);
    if (setUp) setUp(*task);
    auto queue = std::make_shared<plat::OperationQueue>("move test");
    queue->addOperation(task);
    task->waitUntilFinished();
  }

  plat::testing::TempHome temp_;
  std::string home_, old_;
  std::shared_ptr<UserData> user_;
  std::shared_ptr<SyncManager> sync_;
  plat::NotificationCenter::Token token_ = 0;
  std::mutex m_;
  std::vector<std::string> posted_;
  Tree before_;
  std::vector<std::string> cleanup_;
  std::shared_ptr<plat::HeadlessToolkit> ui_;
};

// Moves onto another file system: into a new folder on /dev/shm, `base_`.
// Skipped where /dev/shm is on the home's own file system.
class MoveTaskOntoShm : public MoveTask {
protected:
  void SetUp() override {
    MoveTask::SetUp();
    if (HasFatalFailure()) return;
    if (!secondFileSystem(home_)) GTEST_SKIP() << "no second file system at /dev/shm";
    base_ = shmFolder();
    ASSERT_FALSE(base_.empty());
    cleanup_.push_back(base_);
  }
  std::string base_;
};

TEST_F(MoveTask, OnOneDiskTheFolderMovesInOneStep) {
  const std::string fresh = home_ + "/new place/Quorva/";
  ASSERT_TRUE(plat::makeDirectories(home_ + "/new place"));
  run(home_ + "/new place/Quorva");
  // No percentages: the move took one step, the switch-over repeats "100".
  EXPECT_EQ(posted(), (std::vector<std::string>{"100", "100"}));
  EXPECT_EQ(treeOf(fresh), before_);
  EXPECT_FALSE(plat::statNoFollow(old_));
  EXPECT_EQ(sync_->syncparent(), fresh);
  EXPECT_EQ(sync_->syncpath(), fresh + "个人的文件/");
  EXPECT_EQ(app().tempsyncpath(), fresh);
  EXPECT_TRUE(sync_->bStart());
  EXPECT_EQ(sync_->getnormalpath("a.txt"), fresh + "个人的文件/a.txt");
  // The history menu is made again from the emptied list, and the new
  // personal root gets the folder icon.
  const auto calls = recordingApp.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "history");
  EXPECT_EQ(calls[0].history, 0u);
  EXPECT_EQ(calls[1].what, "icon:" + fresh + "个人的文件/");
}

// The recycle-bin link gets its icon when the engine is made, and again at
// the new place of a move.
TEST_F(MoveTask, TheRecycleBinLinkGetsItsIconAtConstructionAndAfterAMove) {
  const std::string bin = "回收站.webloc";
  ASSERT_TRUE(plat::fileExists(old_ + bin));
  EXPECT_EQ(recordingApp.bins(), (std::vector<std::string>{old_ + bin}));
  const std::string fresh = home_ + "/new place/Quorva/";
  ASSERT_TRUE(plat::makeDirectories(home_ + "/new place"));
  run(home_ + "/new place/Quorva");
  ASSERT_TRUE(plat::fileExists(fresh + bin));
  EXPECT_EQ(recordingApp.bins(), (std::vector<std::string>{old_ + bin, fresh + bin}));
}

TEST_F(MoveTaskOntoShm, OntoAnotherFileSystemTheTreeIsCopiedCheckedAndOnlyThenRemoved) {
  const std::string fresh = base_ + "/Quorva/";
  const auto mtime = Util::filemodifytime(old_ + "个人的文件/docs/b.txt");
  run(base_ + "/Quorva");
  const auto p = posted();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), "100");
  // Percentages in order, each between 1 and 99, then "100" once.
  long last = 0;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    const long v = std::stol(p[i]);
    EXPECT_GT(v, last) << i;
    EXPECT_GE(v, 1);
    EXPECT_LE(v, 99);
    last = v;
  }
  EXPECT_GE(p.size(), 3u);
  EXPECT_EQ(treeOf(fresh), before_);
  // The link stays a link to the same place.
  EXPECT_TRUE(plat::statNoFollow(fresh + "个人的文件/docs/link")->isSymlink);
  EXPECT_EQ(Util::filemodifytime(fresh + "个人的文件/docs/b.txt"), mtime);
  EXPECT_FALSE(plat::statNoFollow(old_));
  EXPECT_EQ(plat::readFile(home_ + "/outside/big.txt").value_or(""), "not copied");
  EXPECT_EQ(sync_->syncparent(), fresh);
  EXPECT_TRUE(sync_->bStart());
}

// Only what lies below a re-created link is left to it: a folder elsewhere
// whose path holds the link's path (not at its head) is copied like any other.
TEST_F(MoveTaskOntoShm, APathThatOnlyHoldsALinksPathIsCopied) {
  ASSERT_TRUE(plat::makeDirectories(old_ + "团队的文件/个人的文件/docs/link"));
  ASSERT_TRUE(plat::atomicWrite(old_ + "团队的文件/个人的文件/docs/link/kept.txt", "kept"));
  before_ = treeOf(old_);
  run(base_ + "/Quorva");
  ASSERT_FALSE(posted().empty());
  EXPECT_EQ(posted().back(), "100");
  EXPECT_EQ(treeOf(base_ + "/Quorva/"), before_);
  EXPECT_EQ(plat::readFile(base_ + "/Quorva/团队的文件/个人的文件/docs/link/kept.txt").value_or(""), "kept");
}

TEST_F(MoveTask, RefusedPlacesTouchNothing) {
  ASSERT_TRUE(plat::makeDirectories(home_ + "/full"));
  ASSERT_TRUE(plat::atomicWrite(home_ + "/full/mine.txt", "someone's"));
  ASSERT_TRUE(plat::makeDirectories(home_ + "/dotted"));
  ASSERT_TRUE(plat::atomicWrite(home_ + "/dotted/.hidden", "kept"));
  const std::string refused[] = {
      old_,                          // the sync folder itself
      old_ + "个人的文件/inside",   // inside it
      home_,                         // holding it
      home_ + "/QUORVA/sub",         // inside it, in other letters
      home_ + "/full",               // a folder that holds files already
      home_ + "/dotted",             // even hidden ones
  };
  for (const auto& target : refused) {
    SCOPED_TRACE(target);
    clearPosted();
    run(target);
    EXPECT_EQ(posted(), (std::vector<std::string>{"-1"}));
    EXPECT_EQ(treeOf(old_), before_);
    EXPECT_EQ(sync_->syncparent(), old_);
    EXPECT_TRUE(sync_->bStart());
  }
  EXPECT_EQ(plat::readFile(home_ + "/full/mine.txt").value_or(""), "someone's");
  EXPECT_FALSE(plat::statNoFollow(old_ + "个人的文件/inside"));
}

TEST_F(MoveTaskOntoShm, ACopyThatFailsLeavesTheOldFolderInForceAndWhole) {
  // An entry that can't be copied (a pipe) half-way through the tree.
  ASSERT_EQ(::mkfifo((old_ + "个人的文件/docs/pipe").c_str(), 0600), 0);
  before_ = treeOf(old_);
  run(base_ + "/Quorva");
  const auto p = posted();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), "-1");
  for (const auto& v : p) EXPECT_NE(v, "100");
  EXPECT_EQ(treeOf(old_), before_);
  EXPECT_EQ(sync_->syncparent(), old_);
  EXPECT_EQ(sync_->syncpath(), old_ + "个人的文件/");
  EXPECT_TRUE(sync_->bStart());
  EXPECT_NE(app().tempsyncpath(), base_ + "/Quorva/");
  EXPECT_TRUE(recordingApp.calls().empty());
}

}  // namespace

namespace {

// Killed in the middle of the copy: the old folder is whole and in force, and
// a start there finds each file once; the partial copy is never merged into.
TEST_F(MoveTaskOntoShm, KilledDuringTheCopyTheOldFolderStaysWholeAndInForce) {
  // This process lets go of the folder; the runner moves it.
  sync_->exit();
  app().setSync(nullptr);
  sync_.reset();
  ASSERT_EQ(::unlink((old_ + "个人的文件/docs/link").c_str()), 0);  // the scan would follow it
  ASSERT_TRUE(plat::makeDirectories(old_ + "个人的文件/many"));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(plat::atomicWrite(old_ + "个人的文件/many/f" + std::to_string(i), std::string(65536, 'a' + i % 26)));
  }
  before_ = treeOf(old_);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string runner = MOVE_TASK_RUNNER, from = old_, to = base_ + "/Quorva";
  char* argv[] = {runner.data(), from.data(), to.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // Killed once a fifth of the tree is copied.
  std::string line;
  bool midCopy = false;
  char c = 0;
  while (!midCopy && ::read(out[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    midCopy = line != "100" && line != "-1" && std::stol(line) >= 20;
    line.clear();
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ASSERT_TRUE(midCopy);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the move ended before it could be killed";
  EXPECT_EQ(treeOf(old_), before_);
  EXPECT_TRUE(plat::isDirectory(base_ + "/Quorva"));  // the partial copy stays

  // The next start on the old folder: every file once, none of the copy.
  sync_ = std::make_shared<SyncManager>(old_, false, false);
  app().setSync(sync_);
  sync_->setPacing(false);
  sync_->start();
  for (int i = 0; i < 500 && (sync_->passes() < 1 || !sync_->bScaned()); ++i) ::usleep(20000);
  ASSERT_TRUE(sync_->bScaned());
  size_t files = 0;
  for (const auto& [p, v] : before_) files += v && p.rfind("个人的文件/", 0) == 0;
  synctest::Raw raw(sync_->syncdb()->dbQueue()->path());
  EXPECT_EQ(raw.rows("select count(*) from SYNC where type=1")[0][0], std::to_string(files));
  EXPECT_EQ(raw.rows("select count(*) from SYNC where type=1 and path like '%f29%'")[0][0], "11");
  // A second try at the same place is refused, never merged into.
  clearPosted();
  run(base_ + "/Quorva");
  EXPECT_EQ(posted(), (std::vector<std::string>{"-1"}));
  EXPECT_EQ(treeOf(old_), before_);
}

}  // namespace

namespace {

// The check a copy passes before its source may go: every entry there with
// its kind, every file with its size.
TEST(CopyCheck, ACopyHoldsAllOnlyWithEveryEntryOfItsKindAndSize) {
  const std::string dir = plat::makeTemporaryDirectory("qvcopycheck");
  const std::string old = dir + "/old", fresh = dir + "/fresh";
  auto tree = [](const std::string& root) {
    plat::makeDirectories(root + "/sub/empty");
    plat::atomicWrite(root + "/a.txt", "alpha");
    plat::atomicWrite(root + "/sub/b.bin", std::string(300, 'b'));
  };
  tree(old);
  struct Case {
    const char* what;
    std::function<void()> change;  // done to a whole copy
    bool holds;
  } cases[] = {
      {"a whole copy", [] {}, true},
      {"a file missing", [&] { plat::removeTree(fresh + "/sub/b.bin"); }, false},
      {"a file cut short", [&] { plat::atomicWrite(fresh + "/sub/b.bin", std::string(299, 'b')); }, false},
      {"an empty folder missing", [&] { plat::removeTree(fresh + "/sub/empty"); }, false},
      {"a folder where a file was",
       [&] {
         plat::removeTree(fresh + "/a.txt");
         plat::makeDirectories(fresh + "/a.txt");
       },
       false},
      {"no copy at all", [&] { plat::removeTree(fresh); }, false},
      {"more in the copy than the source", [&] { plat::atomicWrite(fresh + "/extra", "x"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::removeTree(fresh);
    tree(fresh);
    c.change();
    EXPECT_EQ(GetMoveFileTask::copyHoldsAll(old, fresh), c.holds);
    EXPECT_EQ(GetMoveFileTask::copyHoldsAll(old + "/", fresh + "/"), c.holds) << "with a slash";
  }
  plat::removeTree(dir);
}

std::string noSlashed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

void writeInPlace(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << text;
}

// During the copy the user makes a file, edits two copied files without
// changing their size (one keeping its modification time), deletes a copied
// one, and a download tries to place a folder: the new place ends up as the
// old tree was at the end, nothing was placed into either tree meanwhile,
// and the placement comes once the move is over, at the new place.
TEST_F(MoveTaskOntoShm, ChangesDuringTheCopyReachTheNewPlaceAndNothingIsPlacedMeanwhile) {
  const std::string personal = old_ + "个人的文件/";
  ASSERT_TRUE(plat::atomicWrite(personal + "gone.txt", "to delete"));
  ASSERT_TRUE(plat::makeDirectories(personal + "zz"));
  ASSERT_TRUE(plat::atomicWrite(personal + "zz/last.txt", "last"));
  before_ = treeOf(old_);
  const std::string fresh = base_ + "/Quorva/";
  SyncFileItem placed;
  placed.webpath = "placed";
  placed.file = false;
  placed.status = syncstatus::toDownload;
  placed.version = 1;
  std::atomic<bool> changed{false};
  TransItem during;
  during.itemid = 99;
  TransItem up;
  up.itemid = 99;
  auto token = plat::NotificationCenter::defaultCenter().addObserver(
      GetMoveFileTask::kNotification, [&](const plat::Notification&) {
        if (changed) return;
        // Once a.txt, b.txt and gone.txt are copied, zz not yet.
        if (plat::readFile(fresh + "个人的文件/docs/b.txt").value_or("") != std::string(300, 'b') ||
            !plat::statNoFollow(fresh + "个人的文件/gone.txt") || plat::statNoFollow(fresh + "个人的文件/zz/last.txt")) {
          return;
        }
        changed = true;
        ASSERT_TRUE(plat::atomicWrite(personal + "docs/new.txt", "made at 55 %"));
        writeInPlace(personal + "a.txt", "ALPHA");
        struct stat st {};
        ASSERT_EQ(::stat((personal + "docs/b.txt").c_str(), &st), 0);
        writeInPlace(personal + "docs/b.txt", std::string(300, 'c'));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (personal + "docs/b.txt").c_str(), times, 0), 0);
        ASSERT_EQ(::unlink((personal + "gone.txt").c_str()), 0);
        sync_->syncdb()->add_new_file(placed);
        during = sync_->get_download();
        up = sync_->get_upload();
      });
  run(base_ + "/Quorva");
  plat::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_TRUE(changed);
  EXPECT_NE(during.itemid, 1);
  EXPECT_EQ(up.itemid, -1);
  const auto p = posted();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), "100");
  Tree want = before_;
  want["个人的文件/docs/new.txt"] = "made at 55 %";
  want["个人的文件/a.txt"] = "ALPHA";
  want["个人的文件/docs/b.txt"] = std::string(300, 'c');
  want.erase("个人的文件/gone.txt");
  EXPECT_EQ(treeOf(fresh), want);
  EXPECT_FALSE(plat::statNoFollow(old_));
  EXPECT_EQ(sync_->syncparent(), fresh);
  // Held, not dropped: the folder is placed at the new place now.
  TransItem after;
  for (int i = 0; i < 500 && !plat::isDirectory(fresh + "个人的文件/placed"); ++i) {
    after = sync_->get_download();
    if (!plat::isDirectory(fresh + "个人的文件/placed")) ::usleep(10000);
  }
  EXPECT_TRUE(plat::isDirectory(fresh + "个人的文件/placed"));
  EXPECT_FALSE(plat::statNoFollow(old_));
}

// A tree that never holds still: the move gives up with the old folder whole
// and in force, and says so.
TEST_F(MoveTaskOntoShm, ATreeThatKeepsChangingFailsTheMoveAndSaysSo) {
  auto& ui = headlessUi();
  int rounds = 0;
  run(base_ + "/Quorva", [&](GetMoveFileTask& t) {
    t.setRecheckHook([&](int round) {
      rounds = round;
      writeInPlace(old_ + "个人的文件/a.txt", "edit" + std::to_string(round % 10));
    });
  });
  EXPECT_EQ(rounds, GetMoveFileTask::kRechecks + 1);
  EXPECT_EQ(posted().back(), "-1");
  Tree want = before_;
  want["个人的文件/a.txt"] = "edit" + std::to_string(rounds % 10);
  EXPECT_EQ(treeOf(old_), want);
  EXPECT_EQ(sync_->syncparent(), old_);
  EXPECT_TRUE(sync_->bStart());
  EXPECT_FALSE(sync_->held());
  EXPECT_EQ(ui.count("notice", "同步目录[" + noSlashed(old_) + "]在移动时一直有文件在变化，移动已取消，仍使用原来的位置"), 1u);
}

// A file changed after the last look, while the new place is switched in:
// it stays in the old folder, the rest of which goes, and the user is told.
TEST_F(MoveTaskOntoShm, AFileChangedAfterTheLastLookStaysInTheOldFolder) {
  auto& ui = headlessUi();
  recordingApp.setOnHistory([&] { writeInPlace(old_ + "个人的文件/docs/b.txt", std::string(300, 'x')); });
  run(base_ + "/Quorva");
  recordingApp.setOnHistory(nullptr);
  EXPECT_EQ(posted().back(), "100");
  EXPECT_EQ(treeOf(base_ + "/Quorva/"), before_);
  EXPECT_EQ(treeOf(old_), (Tree{{"个人的文件", std::nullopt},
                                {"个人的文件/docs", std::nullopt},
                                {"个人的文件/docs/b.txt", std::string(300, 'x')}}));
  EXPECT_EQ(ui.count("notice", "原同步目录[" + noSlashed(old_) + "]中有文件在复制后又被修改，已保留在原位置，未移到新位置"), 1u);
}

}  // namespace
