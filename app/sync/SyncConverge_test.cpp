// Two clients of one account in one process, each with its own configuration
// folder, sync parent, sync engine (watching its roots over inotify) and
// transfer engine, against one devcloud: what the user does on either side
// reaches the other, and both end with the same tree as the service.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <functional>
#include <optional>

#include "Framework/Staticclass/NSDataExpand.h"
#include "app/core/QVLog.h"
#include "app/core/Util.h"
#include "app/interface/EngineFixture.h"
#include "app/sync/GetMoveFileTask.h"
#include "app/sync/SyncLocalShared.h"
#include "app/sync/SyncManager.h"
#include "app/sync/converge_test_util.h"
#include "app/sync/sync_test_util.h"
#include "app/trans/TransManager.h"
#include "app/trans/download_test_util.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/operation_queue.h"
#include "platform/fs/file_ops.h"
#include "platform/system/system_test_util.h"
#include "platform/system/trash.h"
#include "platform/ui/headless/headless_toolkit.h"

namespace {

using convergetest::Client;
using convergetest::Tree;
using enginetest::Account;
using enginetest::sha1;
using plat::Value;

class SyncConverge : public enginetest::ServiceTest {
protected:
  // A writes `text` at `path` while B fetches nothing (its transfers
  // stopped); true once B's row of it waits to fetch that version.
  bool waitsOnB(const std::string& path, const std::string& text) {
    writeInPlace(a_.root() + path, text);
    return convergetest::pumpNudging(
        {&a_, &b_},
        [&] {
          const SyncFileItem r = b_.sync->syncdb()->get_single_file(path);
          return r.status == syncstatus::toDownload && r.filehash == sha1(text);
        },
        60);
  }
  // Waits for `done` while asking both clients for a pass every second, so
  // the 30 s compare timer is not what the test waits for.
  bool nudgedUntil(const std::function<bool()>& done, double seconds) {
    plat::SystemClock real;
    double nudged = 0;
    return dltest::pumpUntil(
        [&] {
          if (real.monotonic() - nudged > 1) {
            a_.sync->setBSyncnow(true);
            b_.sync->setBSyncnow(true);
            nudged = real.monotonic();
          }
          return done();
        },
        seconds);
  }

  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    keepAlive_ = plat::RunLoop::main()->addTimer(1e9, 1e9, true, [] {});
    account_ = newUser();
    a_.user = userData(account_);
    // The second client's configuration folder is fixed from HOME when its
    // account data is made: a fresh one each test, so a mount id that a
    // devcloud started again hands out again never meets an earlier
    // round's database (also under --gtest_repeat).
    secondHome_ = plat::makeTemporaryDirectory("qv-second-home");
    b_.user = convergetest::userWithHome(secondHome_);
    for (auto* u : {a_.user.get(), b_.user.get()}) convergetest::signIn(*u, account_);
    ASSERT_NE(a_.user->getsyncdb(), b_.user->getsyncdb());
    AppServices& app = AppServices::shared();
    app.setBLink(true);
    app.setBSyncStart(true);
    app.setSynccount(1);
    app.setBRecyclebin(false);
    a_.start(dir_.path() + "/A/");
    b_.start(dir_.path() + "/B/");
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
    plat::RunLoop::main()->remove(keepAlive_);
    AppServices::shared().setBSyncStart(false);
    AppServices::shared().setUserdata(nullptr);
    b_.user.reset();
    if (!secondHome_.empty()) plat::removeTree(secondHome_);
    ServiceTest::TearDown();
  }

  static void writeInPlace(const std::string& path, const std::string& text) {
    convergetest::writeInPlace(path, text);
  }
  static Tree treeOf(const std::string& root) { return convergetest::treeOf(root); }
  Tree service() { return convergetest::serviceTree(*cloud, account_.username); }
  static Tree hashed(const Tree& t) { return convergetest::hashed(t); }
  static bool settled(const Client& c) { return c.settled(); }
  // The client writes `text` to `path`; its upload asks and sends the
  // content, and its commit waits at the gate (upload_finish).
  bool commitHeld(Client& c, const std::string& path, const std::string& text, const Value& gate) {
    if (!cloud->hook("POST", "hold", gate)) return false;
    writeInPlace(c.root() + path, text);
    return convergetest::pumpNudging({&c}, [&] { return commitHeld(); }, 60);
  }
  // A's folder `top` with x.txt and an empty `top`/d17, and A's item at the
  // top: a file (a name with a dot), or a folder holding `inside` (a name
  // ending in "/" is a folder).
  void itemBesideAFolderOnA(int n, const std::string& top, const std::string& item,
                            const std::vector<const char*>& inside) {
    writeInPlace(a_.root() + top + "/x.txt", "deleted on B " + std::to_string(n));
    ASSERT_TRUE(plat::makeDirectories(a_.root() + top + "/d17"));
    if (item.find('.') != std::string::npos) {
      writeInPlace(a_.root() + item, "moved on A " + std::to_string(n));
      return;
    }
    ASSERT_TRUE(plat::makeDirectories(a_.root() + item));
    for (const std::string f : inside) {
      if (f.back() == '/') {
        ASSERT_TRUE(plat::makeDirectories(a_.root() + item + "/" + f));
      } else {
        writeInPlace(a_.root() + item + "/" + f, "in the moved folder");
      }
    }
  }
  // The tree once the item at `from`, with all it holds, is at `to`.
  static void moveIn(Tree& t, const std::string& from, const std::string& to) {
    Tree after;
    for (auto it = t.begin(); it != t.end();) {
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        after[to + it->first.substr(from.size())] = it->second;
        it = t.erase(it);
      } else {
        ++it;
      }
    }
    t.insert(after.begin(), after.end());
  }

  // Waits until both disks and the service hold one of the trees and
  // neither engine has anything left to do.
  bool converge(const std::vector<Tree>& anyOf) {
    return convergetest::pumpNudging(
        {&a_, &b_},
        [&] {
          if (!settled(a_) || !settled(b_)) return false;
          const Tree ta = treeOf(a_.root()), tb = treeOf(b_.root()), ts = service();
          for (const Tree& t : anyOf) {
            if (ta == t && tb == t && ts == hashed(t)) return true;
          }
          return false;
        },
        240);
  }
  bool converge(const Tree& expected) { return converge(std::vector<Tree>{expected}); }

  // What each side, the service, the Trash and the log hold, for a
  // failure's message.
  std::string describe() {
    std::string out = convergetest::describeClient("A", a_) + convergetest::describeClient("B", b_);
    out += convergetest::describeTree("service", service());
    for (const auto& t : synctest::trashed()) out += "  trash: " + t.substr(0, 40) + "\n";
    return out + synctest::describeLog();
  }

  // A request of `method` since `since` whose target starts with `target`
  // has been answered (`answered`), or waits at the service without an
  // answer yet. The clients named are nudged meanwhile.
  bool requestAt(bool answered, const std::string& method, int64_t since, const std::string& target = "",
                 std::vector<Client*> nudged = {}) {
    return convergetest::pumpNudging(
        nudged,
        [&] {
          for (const Value& e : cloud->requests(since)) {
            if (e["method"].string() == method && e["target"].string().rfind(target, 0) == 0 &&
                e["status"].isNull() != answered) {
              return true;
            }
          }
          return false;
        },
        60);
  }
  bool answered(const std::string& method, const std::string& target, int64_t since,
                std::vector<Client*> nudged = {}) {
    return requestAt(true, method, since, target, std::move(nudged));
  }
  bool heldAtService(const std::string& method, int64_t since, std::vector<Client*> nudged = {}) {
    return requestAt(false, method, since, "", std::move(nudged));
  }
  // The next request of `method` (to `path`, when given) waits at the
  // service's gate until the test lets it go (a Gate made for `gate`).
  bool stallAtGate(const std::string& method, const Value& gate, const std::string& path = "") {
    plat::Dictionary rule{{"kind", Value("stall")},      {"method", Value(method)}, {"gate", gate["point"]},
                          {"seconds", Value(int64_t{300})}, {"count", Value(int64_t{1})}};
    if (!path.empty()) rule.set("path", Value(path));
    return cloud->hook("POST", "fault", Value(rule)).has_value();
  }
  // Every request of `method` is refused as busy (503) until the faults are cleared.
  bool refuseAll(const std::string& method) {
    return cloud
        ->hook("POST", "fault",
               Value(plat::Dictionary{{"kind", Value("error")}, {"method", Value(method)},
                                      {"count", Value(1000000)}, {"status", Value(503)},
                                      {"error_code", Value(503)}, {"error_msg", Value("busy")}}))
        .has_value();
  }
  // A move asked of the service since `since` has been answered.
  bool moveAnswered(int64_t since) { return answered("MOVE", "", since); }

  // An upload's commit waits at the service's gate.
  bool commitHeld() { return cloud->hook("GET", "hold?point=upload_finish").value_or(Value())["held"].boolValue(); }

  // A request held at the service's gate goes on once: when the test lets
  // it go, or when a failed case leaves. Meanwhile requests made get a long
  // time-out: the held one must outlast what the other side does (bounded
  // by the test's own waits), not the fixture's short one.
  class Gate {
  public:
    Gate(DevCloudProcess& cloud, Value point)
        : cloud_(cloud), point_(std::move(point)), usualTimeout_(QVHTTPRequest::timeoutInterval()) {
      QVHTTPRequest::setTimeoutInterval(300);
    }
    ~Gate() { release(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    bool release() {
      if (!released_) released_ = cloud_.hook("POST", "release", point_).has_value();
      QVHTTPRequest::setTimeoutInterval(usualTimeout_);
      return released_;
    }

  private:
    DevCloudProcess& cloud_;
    Value point_;
    double usualTimeout_;
    bool released_ = false;
  };

  // The gate a rename request waits at (watcherHeldInRename).
  static Value renameGate() { return Value(plat::Dictionary{{"point", Value("rename_held")}}); }
  // A's user renames `from` to `to`, and A's watcher waits in that rename's
  // service call at renameGate(), which the caller's Gate holds (made before,
  // so the request's time-out outlasts the wait). False when the request did
  // not come.
  bool watcherHeldInRename(const std::string& from, const std::string& to) {
    const int64_t since = cloud->lastSeq();
    if (!cloud->hook("POST", "fault",
                     Value(plat::Dictionary{{"kind", Value("stall")}, {"method", Value("RENAME")},
                                            {"gate", renameGate()["point"]}, {"seconds", Value(int64_t{300})},
                                            {"count", Value(int64_t{1})}}))) {
      return false;
    }
    if (::rename((a_.root() + from).c_str(), (a_.root() + to).c_str()) != 0) return false;
    return dltest::pumpUntil(
        [&] {
          for (const Value& e : cloud->requests(since)) {
            if (e["method"].string() == "RENAME") return e["status"].isNull();
          }
          return false;
        },
        60);
  }

  // Unseen by A (neither reads the service's changes from here on), B
  // renames k/s to k/r; A's user renames k to e, the service carrying k/r
  // along; then B makes a new k/s. The service's feed keeps only the latest
  // change of a path: the new k/s replaced the word that the old one went.
  void renamedUnderOursAndMadeAgain() {
    ASSERT_TRUE(refuseAll("COMPARE"));
    ASSERT_EQ(::rename((b_.root() + "k/s").c_str(), (b_.root() + "k/r").c_str()), 0);
    ASSERT_TRUE(nudgedUntil([&] { return service().count("k/r/f.txt") && !service().count("k/s"); }, 60))
        << describe();
    const int64_t since = cloud->lastSeq();
    ASSERT_EQ(::rename((a_.root() + "k").c_str(), (a_.root() + "e").c_str()), 0);
    ASSERT_TRUE(answered("RENAME", "", since, {&a_})) << describe();
    ASSERT_TRUE(nudgedUntil([&] { return service().count("e/r/f.txt") > 0; }, 60)) << describe();
    ASSERT_TRUE(plat::makeDirectories(b_.root() + "k/s"));
    ASSERT_TRUE(nudgedUntil([&] { return service().count("k/s") > 0; }, 60)) << describe();
    ASSERT_TRUE(cloud->hook("DELETE", "faults"));
  }

  // A client's passes wait from here to the end of the scope, or until the
  // test lets them go; its watcher goes on.
  struct HeldPasses {
    Client& c;
    explicit HeldPasses(Client& held) : c(held) { c.sync->hold(true); }
    ~HeldPasses() {
      if (c.sync) c.sync->hold(false);
    }
    HeldPasses(const HeldPasses&) = delete;
    HeldPasses& operator=(const HeldPasses&) = delete;
  };

  synctest::TempDir dir_;
  Account account_;
  Client a_, b_;
  std::string secondHome_;
  plat::RunLoop::SourceId keepAlive_ = 0;
};

// A table of what the user does, step by step, on one side or the other;
// after each step both sides and the service hold the same tree.
TEST_P(SyncConverge, WhatEitherSideDoesReachesTheOther) {
  enum Side { kA, kB };
  enum Kind { kWrite, kFolder, kRemove, kRename };
  const std::string big = dltest::randomBytes(2 * 1048576 + 3, 9);
  const struct Step {
    Side side;
    Kind kind;
    const char* path;
    std::string content;  // kWrite: the file's text; kRename: the new path
  } steps[] = {
      {kA, kWrite, "a.txt", "written on A"},
      {kB, kFolder, "dir", ""},
      {kB, kWrite, "dir/b.txt", "written on B"},
      {kA, kWrite, "dir/b.txt", "A changed the file B wrote"},
      {kB, kWrite, "a.txt", "B changed A's"},
      {kA, kWrite, "sub/deep/c.bin", big},
      {kB, kWrite, "sub/deep/c.bin", big + "tail"},
      {kA, kWrite, "empty.txt", ""},
      {kB, kRename, "empty.txt", "renamed.txt"},
      {kA, kRename, "dir/b.txt", "sub/b.txt"},
      {kB, kRemove, "a.txt", ""},
      {kA, kRename, "sub/deep", "deep"},
      {kB, kRename, "deep", "deeper"},
      {kA, kRename, "deeper", "sub/deepest"},
      {kB, kRename, "sub/b.txt", "b moved.txt"},
      {kB, kRemove, "dir", ""},
  };
  Tree expected;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.side == kA ? "A: " : "B: ") + s.path);
    Client& c = s.side == kA ? a_ : b_;
    const std::string path = c.root() + s.path;
    // Below a path, in the tree as it stands.
    const auto below = [&](const std::string& p) {
      std::vector<std::string> out;
      for (const auto& [q, v] : expected) {
        if (q == p || q.rfind(p + "/", 0) == 0) out.push_back(q);
      }
      return out;
    };
    switch (s.kind) {
      case kWrite:
        writeInPlace(path, s.content);
        break;
      case kFolder:
        ASSERT_TRUE(plat::makeDirectories(path));
        break;
      case kRemove:
        ASSERT_TRUE(plat::removeTree(path));
        for (const auto& q : below(s.path)) expected.erase(q);
        break;
      case kRename: {
        ASSERT_EQ(::rename(path.c_str(), (c.root() + s.content).c_str()), 0);
        Tree moved;
        for (const auto& q : below(s.path)) {
          moved[s.content + q.substr(std::string(s.path).size())] = expected[q];
          expected.erase(q);
        }
        expected.insert(moved.begin(), moved.end());
        break;
      }
    }
    if (s.kind == kWrite || s.kind == kFolder) {
      // Folders above a path are part of the tree too.
      for (std::string p = s.path; p.find('/') != std::string::npos;) {
        p = p.substr(0, p.rfind('/'));
        expected[p] = std::nullopt;
      }
      expected[s.path] = s.kind == kWrite ? std::optional<std::string>(s.content) : std::nullopt;
    }
    ASSERT_TRUE(converge(expected)) << "A and B did not converge:\n" << describe();
  }
}

// Symbolic links in one client's personal root that close a cycle through
// siblings, two of them to one folder: the service and the other client hold
// the real tree only, made while the engine runs and again after a start.
TEST_P(SyncConverge, SymbolicLinkCyclesReachNeitherTheServiceNorTheOtherSide) {
  const std::string r = a_.root();
  ASSERT_TRUE(plat::makeDirectories(r + "a"));
  ASSERT_TRUE(plat::makeDirectories(r + "b"));
  writeInPlace(r + "a/f1", "one");
  writeInPlace(r + "b/f2", "two");
  for (const auto& [at, to] : {std::pair{"a/l1", "../b"}, std::pair{"a/l2", "../b"}, std::pair{"b/l3", "../a"}}) {
    ASSERT_EQ(::symlink(to, (r + at).c_str()), 0) << at;
  }
  const Tree real{{"a", std::nullopt}, {"a/f1", "one"}, {"b", std::nullopt}, {"b/f2", "two"}};
  Tree onA = real;  // the links stay on A's disk, not followed
  for (const char* l : {"a/l1", "a/l2", "b/l3"}) onA[l] = std::nullopt;
  auto agreed = [&] {
    return settled(a_) && settled(b_) && service() == hashed(real) && treeOf(b_.root()) == real &&
           treeOf(a_.root()) == onA;
  };
  ASSERT_TRUE(convergetest::pumpNudging({&a_, &b_}, agreed, 240)) << describe();
  // A's engine made again scans the whole root, links and all.
  a_.stop();
  a_.start(dir_.path() + "/A/");
  ASSERT_TRUE(convergetest::pumpNudging({&a_, &b_}, [&] { return a_.sync->bScaned() && agreed(); }, 240))
      << describe();
  EXPECT_EQ(service(), hashed(real));
}

// The error a listing of the folder gives, 0 when it reads.
int listingError(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return errno;
  ::closedir(d);
  return 0;
}

// A folder the user makes unenterable on one computer (as an ordinary user,
// between two runs of its client) is no empty folder: nothing in it is
// deleted on the service or on the other computer, the user is told once
// which folder and why, the other computer's edit waits for it, and once it
// opens while the client runs its changes go both ways.
TEST_P(SyncConverge, AFolderTheUserCannotEnterIsKeptEverywhereAndSyncsOnceItOpens) {
  auto ui = plat::HeadlessToolkit::make();
  plat::Toolkit::setCurrent(ui);
  struct Reset {
    ~Reset() { plat::Toolkit::setCurrent(nullptr); }
  } reset;
  Tree t{{"closed", std::nullopt},     {"closed/x.txt", "x"},           {"closed/sub", std::nullopt},
         {"closed/sub/y.txt", "y"},    {"open.txt", "open"}};
  for (const auto& [p, c] : t) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(converge(t)) << describe();

  const std::string closed = a_.root() + "closed";
  plat::testing::WithoutModeOverride asUser;
  ASSERT_TRUE(asUser.ok());
  struct Open {
    std::string folder;
    ~Open() { ::chmod(folder.c_str(), 0755); }
  } openAtEnd{closed};
  a_.stop();
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  ASSERT_EQ(listingError(closed), EACCES);  // the user can't enter it, here and on threads made now
  int onThread = 0;
  std::thread([&] { onThread = listingError(closed); }).join();
  ASSERT_EQ(onThread, EACCES);
  a_.start(dir_.path() + "/A/");
  // B changes a file in it meanwhile: A learns of it, and its fetch waits.
  writeInPlace(b_.root() + "closed/x.txt", "x from B");
  Tree edited = t;
  edited["closed/x.txt"] = "x from B";
  const int64_t passes = a_.sync->passes();
  ASSERT_TRUE(convergetest::pumpNudging(
      {&a_, &b_},
      [&] {
        return a_.sync->bScaned() && a_.sync->passes() > passes + 3 && settled(b_) && service() == hashed(edited) &&
               a_.sync->syncdb()->get_single_file("closed/x.txt").filehash == sha1("x from B");
      },
      120))
      << describe();
  EXPECT_EQ(service(), hashed(edited)) << describe();
  EXPECT_EQ(treeOf(b_.root()), edited) << describe();
  EXPECT_TRUE(synctest::trashed().empty()) << describe();
  for (const char* w : {"closed", "closed/x.txt", "closed/sub", "closed/sub/y.txt"}) {
    const int64_t status = a_.sync->syncdb()->get_single_file(w).status;
    EXPECT_NE(status, syncstatus::toDelete) << w;
    EXPECT_NE(status, syncstatus::none) << w;
  }
  const auto unreadable = a_.sync->unreadableFolders();
  ASSERT_EQ(unreadable.count(closed), 1u) << describe();
  EXPECT_EQ(unreadable.at(closed), EACCES);
  EXPECT_EQ(ui->count("notice", "无法读取文件夹[" + closed + "]：没有访问权限"), 1u);

  // Opened again while A runs: B's edit comes down, and what A does there goes up.
  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  writeInPlace(a_.root() + "closed/sub/new.txt", "made on A");
  edited["closed/sub/new.txt"] = "made on A";
  ASSERT_TRUE(converge(edited)) << describe();
  EXPECT_TRUE(a_.sync->unreadableFolders().empty());
  EXPECT_TRUE(synctest::trashed().empty()) << describe();
}

// A folder whose listing fails for another reason than its absence (too many
// open files, a failing disk) at a client's start: kept everywhere, told
// with its reason, and taken up once it reads, a deletion made meanwhile
// going through then.
TEST_P(SyncConverge, AFolderWhoseListingFailsIsKeptEverywhereUntilItReads) {
  auto ui = plat::HeadlessToolkit::make();
  plat::Toolkit::setCurrent(ui);
  struct Reset {
    ~Reset() {
      synclocal::setDiskFault(nullptr);
      plat::Toolkit::setCurrent(nullptr);
    }
  } reset;
  const struct {
    int error;
    const char* reason;
  } cases[] = {{EMFILE, "打开的文件过多"}, {EIO, "磁盘读写出错"}};
  Tree t{{"open.txt", "open"}};
  writeInPlace(a_.root() + "open.txt", "open");
  for (const auto& c : cases) {
    const std::string top = plat::format("f%lld", static_cast<long long>(c.error));
    for (const std::string& f : std::vector<std::string>{top + "/a.txt", top + "/b.txt", top + "/in/c.txt"}) {
      writeInPlace(a_.root() + f, f);
      t[f] = f;
    }
    t[top] = t[top + "/in"] = std::nullopt;
  }
  ASSERT_TRUE(converge(t)) << describe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string top = plat::format("f%lld", static_cast<long long>(c.error));
    const std::string folder = a_.root() + top;
    a_.stop();
    synclocal::setDiskFault([&](synclocal::DiskLook look, const std::string& path) {
      return look == synclocal::DiskLook::list && synclocal::atOrUnder(path, folder) ? c.error : 0;
    });
    a_.start(dir_.path() + "/A/");
    // Deleted by the user while the folder can't be listed: not seen yet.
    ASSERT_EQ(::unlink((folder + "/b.txt").c_str()), 0);
    const int64_t passes = a_.sync->passes();
    ASSERT_TRUE(convergetest::pumpNudging(
        {&a_, &b_}, [&] { return a_.sync->bScaned() && a_.sync->passes() > passes + 3 && settled(b_); }, 120))
        << describe();
    EXPECT_EQ(service(), hashed(t)) << describe();
    EXPECT_EQ(treeOf(b_.root()), t) << describe();
    const auto unreadable = a_.sync->unreadableFolders();
    ASSERT_EQ(unreadable.count(folder), 1u) << describe();
    EXPECT_EQ(unreadable.at(folder), c.error);
    EXPECT_EQ(ui->count("notice", "无法读取文件夹[" + folder + "]：" + c.reason), 1u);
    // It reads again: the deletion goes through, everywhere.
    synclocal::setDiskFault(nullptr);
    t.erase(top + "/b.txt");
    ASSERT_TRUE(converge(t)) << describe();
    EXPECT_TRUE(a_.sync->unreadableFolders().empty());
  }
  EXPECT_TRUE(synctest::trashed().empty()) << describe();
}

// A change that the watcher judges only after the user renamed or moved the
// item (its batch waited for the engine's lock, as it does under load): the
// change names a path that is gone, yet the rename or move that follows
// reaches the service, and an edit made before it too. A late batch judges
// the gone path as changed (it looked before it waited) or as deleted (it
// looked after); the second is the batch of a folder the engine placed, as
// the test's own call makes it.
TEST_P(SyncConverge, AChangeJudgedAfterTheItemMovedOnLosesNeitherTheMoveNorTheChange) {
  enum Late { kChanged, kDeleted };
  const struct {
    const char* file;  // written on A, then edited on B when `edit`
    const char* from;  // the item B moves on
    const char* to;
    bool edit;
    Late late;
  } cases[] = {
      {"note.txt", "note.txt", "renamed note.txt", true, kChanged},
      {"box/moved.txt", "box/moved.txt", "moved.txt", true, kChanged},
      {"deep/c.txt", "deep", "deeper", false, kDeleted},
      {"plain.txt", "plain.txt", "plainer.txt", false, kDeleted},
  };
  Tree expected{{"box", std::nullopt}};
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "box"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    writeInPlace(a_.root() + c.file, "first");
    if (std::string(c.file) != c.from) expected[c.from] = std::nullopt;
    expected[c.file] = "first";
    ASSERT_TRUE(converge(expected)) << describe();
    const std::string text = std::string("edited on B, then moved on: ") + c.to;
    const std::string from = b_.root() + c.from;
    const int64_t tasks = b_.sync->watcherTasks();
    b_.sync->lock();
    bool waiting = true;
    if (c.edit) {
      writeInPlace(b_.root() + c.file, text);
      // The edit's task has started and waits for the lock; the main loop is
      // not run meanwhile (what it runs may want the lock too).
      plat::SystemClock real;
      const double until = real.monotonic() + 60;
      while (b_.sync->watcherTasks() == tasks && real.monotonic() < until) ::usleep(10000);
      waiting = b_.sync->watcherTasks() > tasks;
    }
    const int moved = ::rename(from.c_str(), (b_.root() + c.to).c_str());
    if (c.late == kDeleted) b_.sync->eventdel(from);
    b_.sync->unlock();
    ASSERT_TRUE(waiting);
    ASSERT_EQ(moved, 0);
    moveIn(expected, c.from, c.to);
    if (c.edit) expected[std::string(c.to)] = text;
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// Both sides edit the same file at once: each uploads its own version, the
// later one stands on the service, and the other side takes it.
TEST_P(SyncConverge, AnEditOnBothSidesAtOnceEndsTheSameOnBoth) {
  writeInPlace(a_.root() + "shared.txt", "first");
  ASSERT_TRUE(converge(Tree{{"shared.txt", "first"}})) << describe();
  writeInPlace(a_.root() + "shared.txt", "A's edit");
  writeInPlace(b_.root() + "shared.txt", "B's longer edit");
  EXPECT_TRUE(converge(std::vector<Tree>{{{"shared.txt", "A's edit"}}, {{"shared.txt", "B's longer edit"}}}))
      << describe();
}

// A edits first, B later, but B's edit reaches the service first: A's edit
// still wins (the local edit wins over the service's), yet B's version,
// which A's disk never held, is kept in the Trash before A's upload replaces
// it. A's edit waits because A was not running (judged at the first compare
// after the start), or because its transfers were stopped (the watcher had
// judged it before B's version came); or A's compares are refused, so only
// its upload, asking the service first, can find B's version.
TEST_P(SyncConverge, AnEditThatReachesTheServiceLastKeepsTheOtherInTheTrash) {
  enum Held { kEngineStopped, kTransfersStopped, kComparesRefused };
  const struct {
    const char* name;
    Held held;
  } cases[] = {{"A not running", kEngineStopped},
               {"A's transfers stopped", kTransfersStopped},
               {"A's compares refused", kComparesRefused}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string w = "shared" + std::to_string(++n) + ".txt";
    const std::string mine = "A's earlier edit " + std::to_string(n);
    const std::string theirs = "B's later edit, longer " + std::to_string(n);
    writeInPlace(a_.root() + w, "base");
    ASSERT_TRUE(nudgedUntil([&] { return treeOf(b_.root())[w] == "base" && settled(a_) && settled(b_); }, 240))
        << describe();

    AppServices::shared().setUserdata(a_.user);
    switch (c.held) {
      case kEngineStopped:
        a_.sync->stop();
        break;
      case kTransfersStopped:
        a_.trans.reset();
        break;
      case kComparesRefused:
        ASSERT_TRUE(refuseAll("COMPARE"));
        break;
    }
    if (c.held != kComparesRefused) writeInPlace(a_.root() + w, mine);
    if (c.held == kTransfersStopped) {
      ASSERT_TRUE(dltest::pumpUntil([&] { return a_.sync->syncdb()->get_single_file(w).status == syncstatus::toUpload; },
                                    60))
          << describe();
    }
    writeInPlace(b_.root() + w, theirs);
    ASSERT_TRUE(nudgedUntil([&] { return service()[w] == sha1(theirs); }, 240)) << describe();
    const auto keptUp = [&] {
      const auto r = a_.sync->syncdb()->get_single_file(w);
      return r.filehash == sha1(theirs) && r.last == 0;
    };
    switch (c.held) {
      case kEngineStopped:
        a_.sync->start();
        break;
      case kTransfersStopped:
        // A meets B's version while its own waits for the upload: B's is
        // taken up to be kept first.
        ASSERT_TRUE(nudgedUntil(keptUp, 60)) << "A never took up B's version to keep it\n" << describe();
        AppServices::shared().setUserdata(a_.user);
        a_.trans = TransManager::init(a_.sync);
        break;
      case kComparesRefused:
        writeInPlace(a_.root() + w, mine);
        ASSERT_TRUE(nudgedUntil(
            [&] {
              const auto trash = synctest::trashed();
              return std::count(trash.begin(), trash.end(), theirs) == 1;
            },
            60))
            << "A's upload went over B's version\n"
            << describe();
        ASSERT_TRUE(cloud->hook("DELETE", "faults"));
        break;
    }

    Tree expected = treeOf(a_.root());
    expected[w] = mine;
    ASSERT_TRUE(converge(expected)) << describe();
    const auto trash = synctest::trashed();
    // Kept by A; B, whose version A's commit replaced moments after its
    // own, can't tell that from a race and may keep it too.
    const auto kept = std::count(trash.begin(), trash.end(), theirs);
    EXPECT_GE(kept, 1) << describe();
    EXPECT_LE(kept, 2) << describe();
    EXPECT_EQ(std::count(trash.begin(), trash.end(), mine), 0) << describe();
    EXPECT_TRUE(synctest::logged(w, "云端版本已移到废纸篓，由本地文件替换:"));
  }
}

// A folder outside the sync folder linked on both sides to one cloud folder:
// an edit on one side reaches the other; unlinked, its rows go, its files
// stay and its watcher falls silent; linked again, the same watcher goes on.
TEST_P(SyncConverge, ALinkedFolderSyncsUnlinksAndLinksAgain) {
  ASSERT_TRUE(cloud->hook("POST", "files",
                          Value(plat::Dictionary{{"username", Value(account_.username)}, {"files", Value(plat::Array{})},
                                           {"folders", Value(plat::Array{Value("Linked")})}})));
  const std::string la = dir_.path() + "/elsewhere A", lb = dir_.path() + "/elsewhere B";
  ASSERT_TRUE(plat::makeDirectories(la));
  ASSERT_TRUE(plat::makeDirectories(lb));
  for (auto* c : {&a_, &b_}) {
    // As the launch pad does it: the engine stopped around the link.
    AppServices::shared().setUserdata(c->user);
    c->sync->stop();
    ASSERT_TRUE(c->sync->add_link("Linked", c == &a_ ? la : lb));
    c->sync->start();
  }
  const auto until = [&](const std::function<bool()>& done, double seconds = 60) { return nudgedUntil(done, seconds); };
  const auto holds = [](const std::string& path, const std::string& text) {
    return plat::readFile(path).value_or("<none>") == text;
  };
  writeInPlace(la + "/one.txt", "from A");
  ASSERT_TRUE(until([&] { return holds(lb + "/one.txt", "from A"); })) << describe();
  writeInPlace(lb + "/one.txt", "B's edit, longer");
  ASSERT_TRUE(until([&] { return holds(la + "/one.txt", "B's edit, longer"); })) << describe();
  ASSERT_TRUE(until([&] { return settled(a_) && settled(b_); })) << describe();
  // The personal roots never saw the linked files.
  EXPECT_FALSE(plat::statNoFollow(a_.root() + "Linked/one.txt"));
  EXPECT_FALSE(plat::statNoFollow(b_.root() + "Linked/one.txt"));

  std::shared_ptr<Directoryhandler> watcher;
  for (auto& h : b_.sync->handlers()) {
    if (h->srcPath() == lb + "/") watcher = h;
  }
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(b_.sync->remove_link("Linked"));
  EXPECT_TRUE(b_.sync->syncdb()->get_links().empty());
  // Its rows went; a pass already under way may write the service's entry
  // again, as it does for any folder not synced: excluded, never to sync.
  EXPECT_THAT(b_.sync->syncdb()->get_single_file("Linked/one.txt").status,
              ::testing::AnyOf(syncstatus::none, syncstatus::excluded));
  EXPECT_TRUE(holds(lb + "/one.txt", "B's edit, longer"));
  EXPECT_FALSE(watcher->isWatchingPaths());
  const int64_t tasks = watcher->tasks();
  writeInPlace(lb + "/two.txt", "while unlinked");
  // Two passes of both engines later, nothing of it went anywhere.
  const int64_t passes = b_.sync->passes();
  ASSERT_TRUE(until([&] { return b_.sync->passes() >= passes + 2; })) << describe();
  watcher->drain();
  EXPECT_EQ(watcher->tasks(), tasks);
  EXPECT_EQ(b_.sync->syncdb()->get_single_file("Linked/two.txt").status, -1);
  EXPECT_EQ(service().count("Linked/two.txt"), 0u);
  EXPECT_TRUE(holds(la + "/one.txt", "B's edit, longer"));  // A keeps its link and files

  ASSERT_TRUE(b_.sync->add_link("Linked", lb));
  std::shared_ptr<Directoryhandler> again;
  for (auto& h : b_.sync->handlers()) {
    if (h->srcPath() == lb + "/") again = h;
  }
  EXPECT_EQ(again, watcher);
  EXPECT_TRUE(watcher->isWatchingPaths());
  ASSERT_TRUE(until([&] { return holds(la + "/two.txt", "while unlinked"); })) << describe();
  writeInPlace(lb + "/three.txt", "watched again");
  ASSERT_TRUE(until([&] { return holds(la + "/three.txt", "watched again"); })) << describe();
}

// The sync folder of A moves, first on its own disk (one step), then onto
// another file system (a checked copy), each time while files wait for their
// upload: after "100" the engine works from the new place and every file
// reaches B.
TEST_P(SyncConverge, TheSyncFolderMovesWhileFilesWaitToUpload) {
  writeInPlace(a_.root() + "before.txt", "synced before");
  Tree expected{{"before.txt", "synced before"}};
  ASSERT_TRUE(converge(expected)) << describe();
  std::string shm = "/dev/shm/qvconverge.XXXXXX";
  const bool haveShm = ::mkdtemp(shm.data()) != nullptr;
  std::vector<std::string> targets{dir_.path() + "/moved/Quorva"};
  if (haveShm) targets.push_back(shm + "/Quorva");
  std::mutex m;
  std::vector<std::string> posted;
  plat::ScopedObserver watch(GetMoveFileTask::kNotification, [&](const plat::Notification& n) {
    std::lock_guard<std::mutex> l(m);
    posted.push_back(n.object.string());
  });
  int step = 0;
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    ++step;
    // Uploads held back: the new files wait in their rows.
    a_.trans.reset();
    const std::string old = a_.sync->syncparent();
    const std::string name = "waiting " + std::to_string(step) + ".txt";
    writeInPlace(a_.root() + name, "written before move " + std::to_string(step));
    expected[name] = "written before move " + std::to_string(step);
    ASSERT_TRUE(dltest::pumpUntil([&] { return a_.sync->syncdb()->get_single_file(name).status == 3; }, 30));
    AppServices::shared().setUserdata(a_.user);
    AppServices::shared().setSync(a_.sync);
    {
      std::lock_guard<std::mutex> l(m);
      posted.clear();
    }
    auto task = std::make_shared<GetMoveFileTask>(target);
    plat::OperationQueue queue("move");
    queue.addOperation(task);
    task->waitUntilFinished();
    AppServices::shared().setSync(nullptr);
    {
      std::lock_guard<std::mutex> l(m);
      ASSERT_FALSE(posted.empty());
      EXPECT_EQ(posted.back(), "100");
    }
    EXPECT_EQ(a_.sync->syncparent(), target + "/");
    EXPECT_FALSE(plat::statNoFollow(old));
    a_.trans = TransManager::init(a_.sync);
    ASSERT_TRUE(converge(expected)) << describe();
  }
  if (haveShm) {
    a_.stop();
    plat::removeTree(shm);
  }
}

// A folder swapped for a file of the same name, and back, on either side,
// online and while the client is not running: the old kind goes on the
// service (with what was in it) and the new one reaches the other side.
TEST_P(SyncConverge, AChangeOfKindReachesTheServiceAndTheOtherSide) {
  enum Side { kA, kB };
  const struct Step {
    Side side;
    bool offline;        // swapped while the client is stopped, found by the scan at start
    bool toFile;         // folder to file, else file to folder
    const char* content;  // the file's, or of "k/inner.txt" in the new folder
  } steps[] = {
      {kA, false, true, "A: a file now"},
      {kB, false, false, "B: a folder again"},
      {kA, true, true, "A offline: a file"},
      {kB, true, false, "B offline: a folder"},
  };
  writeInPlace(a_.root() + "k/inner.txt", "first");
  writeInPlace(a_.root() + "k/sub/deep.txt", "deep");
  ASSERT_TRUE(converge(Tree{{"k", std::nullopt},
                            {"k/inner.txt", "first"},
                            {"k/sub", std::nullopt},
                            {"k/sub/deep.txt", "deep"}}))
      << describe();
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.side == kA ? "A" : "B") + (s.offline ? " offline " : " ") + s.content);
    Client& c = s.side == kA ? a_ : b_;
    const std::string parent = c.sync->syncparent();
    const std::string k = c.root() + "k";
    if (s.offline) c.stop();
    ASSERT_TRUE(plat::removeTree(k));
    Tree expected;
    if (s.toFile) {
      writeInPlace(k, s.content);
      expected = {{"k", s.content}};
    } else {
      writeInPlace(k + "/inner.txt", s.content);
      expected = {{"k", std::nullopt}, {"k/inner.txt", s.content}};
    }
    if (s.offline) c.start(parent);
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// A folder renamed, then moved, on A reaches B as one rename of B's folder
// each time: B's files keep their inodes (nothing fetched or copied again), a
// file of an ignored name that only B has goes along, and B's rows follow.
TEST_P(SyncConverge, AFolderMovedOnOneSideIsRenamedWholeOnTheOther) {
  Tree expected{{"proj/a.txt", "alpha"},         {"proj/src/b.c", "int b;"},
                {"proj/src/deep/c.h", "#define C"}, {"proj/src/deep/d.txt", "delta"},
                {"proj/src", std::nullopt},       {"proj/src/deep", std::nullopt},
                {"proj", std::nullopt},           {"proj/empty", std::nullopt}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "proj/empty"));
  ASSERT_TRUE(converge(expected)) << describe();
  // Never synced: a name the engine ignores, on B alone.
  writeInPlace(b_.root() + "proj/src/.notes", "B's own notes");
  const auto until = [&](const std::function<bool()>& done) { return nudgedUntil(done, 240); };
  const auto inode = [](const std::string& path) -> uint64_t {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const struct Move {
    const char* from;
    const char* to;
  } moves[] = {{"proj", "project"}, {"project/src", "src"}};
  std::string notes = "proj/src/.notes";
  int64_t placed = b_.sync->placedMoves();
  for (const auto& mv : moves) {
    SCOPED_TRACE(std::string(mv.from) + " -> " + mv.to);
    const std::string from = mv.from, to = mv.to;
    std::map<std::string, uint64_t> inodes;  // B's file at its new path -> its inode before
    Tree moved;
    for (const auto& [p, c] : expected) {
      if (p != from && p.rfind(from + "/", 0) != 0) {
        moved[p] = c;
        continue;
      }
      const std::string q = to + p.substr(from.size());
      moved[q] = c;
      if (c) inodes[q] = inode(b_.root() + p);
    }
    const std::string notesThen = to + notes.substr(from.size());
    ASSERT_EQ(::rename((a_.root() + from).c_str(), (a_.root() + to).c_str()), 0);
    expected = moved;
    Tree onB = expected;
    onB[notesThen] = "B's own notes";
    ASSERT_TRUE(until([&] {
      return settled(a_) && settled(b_) && treeOf(a_.root()) == expected && treeOf(b_.root()) == onB &&
             service() == hashed(expected);
    })) << describe();
    notes = notesThen;
    // The count follows the rows' switch, which the tree and rows above may
    // show a moment before it.
    ++placed;
    EXPECT_TRUE(nudgedUntil([&] { return b_.sync->placedMoves() >= placed; }, 10)) << b_.sync->placedMoves();
    EXPECT_EQ(b_.sync->placedMoves(), placed);
    for (const auto& [q, ino] : inodes) {
      EXPECT_NE(ino, 0u) << q;
      EXPECT_EQ(inode(b_.root() + q), ino) << q << " was written again";
      EXPECT_EQ(b_.sync->syncdb()->get_single_file(q).status, 4) << q;
    }
    EXPECT_EQ(b_.sync->syncdb()->get_single_file(to).status, 4);
    EXPECT_EQ(b_.sync->syncdb()->get_single_file(from).status, -1);
    EXPECT_TRUE(b_.sync->syncdb()->get_below(from).empty());
    EXPECT_FALSE(plat::statNoFollow(b_.root() + from));
  }
}

// A renames or moves an item while B changes or deletes something of it:
// B's change reaches the service while A's request waits there, and A reads
// it while its own request is still in flight. The service applies A's
// rename or move to what B left, and A carries B's change through its
// rename: the change lands at the new place, the old name never comes back.
TEST_P(SyncConverge, AServiceChangeMeetingARenameInFlightFollowsTheRename) {
  enum BDoes { kEdit, kDelete };
  const struct {
    const char* verb;  // A's request, held at the service
    const char* from;
    const char* to;
    BDoes b;
    const char* bpath;
  } cases[] = {
      {"RENAME", "x.txt", "y.txt", kEdit, "x.txt"},
      {"RENAME", "d", "d2", kEdit, "d/f.txt"},
      {"RENAME", "d2", "d3", kDelete, "d2/g.txt"},
      {"MOVE", "d3", "e/d3", kDelete, "d3/f.txt"},
      {"MOVE", "e/d3/h.txt", "h.txt", kEdit, "e/d3/h.txt"},
  };
  Tree expected{{"x.txt", "x first"}, {"d", std::nullopt}, {"d/f.txt", "f first"}, {"d/g.txt", "g first"},
                {"d/h.txt", "h first"}, {"e", std::nullopt}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "e"));
  ASSERT_TRUE(converge(expected)) << describe();
  const Value gate(plat::Dictionary{{"point", Value("rename_in_flight")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.from + " -> " + c.to);
    const int64_t since = cloud->lastSeq();
    // A's request waits at the service until the test lets it go, however
    // long B and A take meanwhile.
    ASSERT_TRUE(cloud->hook("POST", "fault",
                            Value(plat::Dictionary{{"kind", Value("stall")}, {"method", Value(c.verb)},
                                                   {"gate", gate["point"]}, {"seconds", Value(int64_t{300})},
                                                   {"count", Value(int64_t{1})}})));
    Gate held(*cloud, gate);
    ASSERT_EQ(::rename((a_.root() + c.from).c_str(), (a_.root() + c.to).c_str()), 0);
    // A's request arrived and waits.
    const auto heldRequest = [&] {
      for (const Value& e : cloud->requests(since)) {
        if (e["method"].string() == c.verb) return e["status"].isNull() ? 1 : 2;
      }
      return 0;
    };
    ASSERT_TRUE(dltest::pumpUntil([&] { return heldRequest() != 0; }, 60)) << describe();
    // B's change reaches the service meanwhile; only B is asked for passes.
    const int64_t waits = a_.sync->flightWaits();
    const std::string text = std::string("B's edit while A's ") + c.verb + " waits";
    if (c.b == kEdit) {
      writeInPlace(b_.root() + c.bpath, text);
    } else {
      ASSERT_TRUE(plat::removeTree(b_.root() + c.bpath));
    }
    ASSERT_TRUE(convergetest::pumpNudging(
        {&b_},
        [&] {
          const Tree s = service();
          const auto at = s.find(c.bpath);
          return c.b == kEdit ? at != s.end() && at->second == sha1(text) : at == s.end();
        },
        45))
        << describe();
    // A reads B's change while its request is still held: the change waits
    // for the request's answer.
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return a_.sync->flightWaits() > waits; }, 45)) << describe();
    ASSERT_EQ(heldRequest(), 1) << "A's request ended before A read B's change";
    ASSERT_TRUE(held.release());
    if (c.b == kEdit) {
      expected[c.bpath] = text;
    } else {
      expected.erase(c.bpath);
    }
    moveIn(expected, c.from, c.to);
    ASSERT_TRUE(converge(expected)) << describe();
    EXPECT_EQ(heldRequest(), 2);
  }
}

// B deletes a file or folder while A moves or renames a folder above it.
// When A's move reaches the service and B reads it before B's deletion went
// up (B's passes held meanwhile, its deletion a row waiting to go), the
// deletion follows the item to its new place; when B's deletion reaches the
// service first and A's move follows before A read it (A's passes held), the
// move never brings the item back. Either way it is gone from both disks and
// the service, and the rest moved.
TEST_P(SyncConverge, ADeletionMeetingAMoveOfItsFolderFollowsTheMove) {
  enum First { kMove, kDeletion };
  const struct {
    First first;
    const char* from;  // A's folder
    const char* to;
    const char* gone;  // B's deletion, below `from`
  } cases[] = {
      {kMove, "M/sub", "Dest/sub", "M/sub/gone.txt"},
      {kMove, "Dest/sub", "Dest/renamed", "Dest/sub/deep/also gone.txt"},
      {kMove, "Dest/renamed", "M/renamed", "Dest/renamed/old"},
      {kDeletion, "M/renamed", "Dest/renamed", "M/renamed/deep/third.txt"},
      {kDeletion, "Dest/renamed", "M/renamed", "Dest/renamed/fourth.txt"},
  };
  Tree expected{{"M", std::nullopt},
                {"M/sub", std::nullopt},
                {"M/sub/deep", std::nullopt},
                {"M/sub/old", std::nullopt},
                {"M/sub/kept.txt", "kept everywhere"},
                {"M/sub/gone.txt", "deleted on B"},
                {"M/sub/deep/also gone.txt", "deleted on B too"},
                {"M/sub/old/x.txt", "a folder deleted on B"},
                {"M/sub/old/y.txt", "the same folder"},
                {"M/sub/deep/third.txt", "deleted on B, sent first"},
                {"M/sub/fourth.txt", "deleted on B, sent first too"},
                {"Dest", std::nullopt}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "Dest"));
  ASSERT_TRUE(converge(expected)) << describe();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first == kMove ? "move first: " : "deletion first: ") + c.from + " -> " + c.to +
                 ", " + c.gone + " deleted");
    const std::string from = c.from, to = c.to, gone = c.gone;
    const std::string goneThen = to + gone.substr(from.size());
    // The side that must not act yet: its passes wait, its watcher goes on.
    Client& waits = c.first == kMove ? b_ : a_;
    HeldPasses unhold(waits);
    ASSERT_TRUE(plat::removeTree(b_.root() + gone));
    for (auto it = expected.begin(); it != expected.end();) {
      it = it->first == gone || it->first.rfind(gone + "/", 0) == 0 ? expected.erase(it) : std::next(it);
    }
    if (c.first == kMove) {
      // B's deletion waits as a row marked to go.
      ASSERT_TRUE(dltest::pumpUntil(
          [&] { return b_.sync->syncdb()->get_single_file(gone).status == syncstatus::toDelete; }, 60))
          << describe();
    } else {
      // B's deletion reaches the service; only B is asked for passes.
      ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return !service().count(gone); }, 60)) << describe();
    }
    // A's watcher sends the move at once; in the second order A's passes
    // wait, so A has not read B's deletion when its move reaches the service.
    ASSERT_EQ(::rename((a_.root() + from).c_str(), (a_.root() + to).c_str()), 0);
    moveIn(expected, from, to);
    ASSERT_TRUE(convergetest::pumpNudging(
        {&a_},
        [&] {
          const Tree s = service();
          return s.count(to) && !s.count(from) && s.count(goneThen) == (c.first == kMove ? 1u : 0u);
        },
        60))
        << describe();
    waits.sync->hold(false);
    ASSERT_TRUE(converge(expected)) << describe();
    EXPECT_EQ(b_.sync->syncdb()->get_single_file(goneThen).status, syncstatus::none);
    EXPECT_EQ(a_.sync->syncdb()->get_single_file(goneThen).status, syncstatus::none);
  }
}

// B deletes a folder while A deletes it too and makes a new folder, or moves
// it away keeping its name. B reads the service's deletion and the new place
// in one round, its own deletion not sent yet. A folder has no content to
// compare: only a folder of its name at a new place is taken for it. A new
// folder beside it under another name is A's own and stays everywhere.
TEST_P(SyncConverge, AFolderDeletedHereFollowsOnlyAFolderOfItsNameElsewhere) {
  const struct {
    const char* gone;   // deleted on B
    const char* moved;  // A moves `gone` here; none: A deletes it
    const char* made;   // A's new folder; none: A makes none
  } cases[] = {
      {"N/a", nullptr, "N/fresh"},
      {"N/b", "M/b", nullptr},
  };
  Tree expected{{"N", std::nullopt},      {"M", std::nullopt},
                {"N/a", std::nullopt},    {"N/a/a.txt", "deleted on both"},
                {"N/b", std::nullopt},    {"N/b/b.txt", "deleted on B, moved on A"}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "M"));
  ASSERT_TRUE(converge(expected)) << describe();
  for (const auto& c : cases) {
    const std::string gone = c.gone;
    SCOPED_TRACE(gone + (c.moved ? std::string(" moved to ") + c.moved : std::string(" deleted, ") + c.made + " made"));
    HeldPasses unhold(b_);
    ASSERT_TRUE(plat::removeTree(b_.root() + gone));
    for (auto it = expected.begin(); it != expected.end();) {
      it = it->first == gone || it->first.rfind(gone + "/", 0) == 0 ? expected.erase(it) : std::next(it);
    }
    ASSERT_TRUE(dltest::pumpUntil(
        [&] { return b_.sync->syncdb()->get_single_file(gone).status == syncstatus::toDelete; }, 60))
        << describe();
    if (c.moved) {
      ASSERT_EQ(::rename((a_.root() + gone).c_str(), (a_.root() + c.moved).c_str()), 0);
    } else {
      ASSERT_TRUE(plat::removeTree(a_.root() + gone));
    }
    ASSERT_TRUE(convergetest::pumpNudging(
        {&a_}, [&] { return !service().count(gone) && (!c.moved || service().count(c.moved)); }, 60))
        << describe();
    if (c.made) {
      // Made after the deletion reached the service: later in B's round.
      ASSERT_TRUE(plat::makeDirectories(a_.root() + c.made));
      expected[c.made] = std::nullopt;
      ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return service().count(c.made) == 1; }, 60)) << describe();
    }
    b_.sync->hold(false);
    ASSERT_TRUE(converge(expected)) << describe();
    if (c.moved) {
      EXPECT_EQ(b_.sync->syncdb()->get_single_file(c.moved).status, syncstatus::none);
      EXPECT_EQ(a_.sync->syncdb()->get_single_file(c.moved).status, syncstatus::none);
    }
  }
}

// A makes a file in a folder while B moves, renames or deletes the folder.
// A's upload takes its number when it is announced, before B's change, and
// its commit, held at the service, lands after it: the service makes the
// folder at its old place again for the file, and every side ends with it
// there beside what B's change left. B's own move of the folder must not
// carry the file (older by number than the move) to the folder's new place.
TEST_P(SyncConverge, AFileMadeInAFolderAnotherComputerMovesAwayStaysAtTheOldPlace) {
  enum BDoes { kMove, kRename, kDelete };
  const struct {
    BDoes b;
    const char* to;  // B's new place of the folder
  } cases[] = {{kMove, "e/d"}, {kRename, "d2"}, {kDelete, ""}};
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "e"));
  Tree expected{{"e", std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b == kDelete ? std::string("B deletes d")
                                : std::string(c.b == kMove ? "B moves d to " : "B renames d to ") + c.to);
    const std::string made = "d/new" + std::to_string(++n) + ".txt";
    const std::string mine = "A's file made while B's change went up " + std::to_string(n);
    writeInPlace(a_.root() + "d/old.txt", "in d before " + std::to_string(n));
    expected["d"] = std::nullopt;
    expected["d/old.txt"] = "in d before " + std::to_string(n);
    ASSERT_TRUE(converge(expected)) << describe();
    const Value gate(plat::Dictionary{{"point", Value("upload_finish")}});
    Gate held(*cloud, gate);
    // A's upload has been announced and sent its content; its commit waits.
    ASSERT_TRUE(cloud->hook("POST", "hold", gate));
    writeInPlace(a_.root() + made, mine);
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return commitHeld(); }, 60)) << describe();
    // B's change reaches the service meanwhile. Read off B's request or the
    // folder's new place, never off the old place's absence: A, meeting the
    // change, makes `d` again for its file at once.
    const std::string to = c.to;
    const int64_t since = cloud->lastSeq();
    if (c.b == kDelete) {
      ASSERT_TRUE(plat::removeTree(b_.root() + "d"));
      ASSERT_TRUE(answered("DELETE", HTTPEngine::getPath("d/"), since, {&b_})) << describe();
    } else {
      ASSERT_EQ(::rename((b_.root() + "d").c_str(), (b_.root() + to).c_str()), 0);
      ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return service().count(to + "/old.txt") == 1; }, 60))
          << describe();
    }
    ASSERT_TRUE(held.release());
    const std::optional<std::string> old = expected["d/old.txt"];
    expected.erase("d/old.txt");
    if (c.b != kDelete) {
      expected[to] = std::nullopt;
      expected[to + "/old.txt"] = old;
    }
    expected[made] = mine;
    ASSERT_TRUE(converge(expected)) << describe();
    // The next round starts from a new folder at the old place.
    ASSERT_TRUE(plat::removeTree(a_.root() + "d"));
    expected.erase(made);
    expected.erase("d");
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// B edits a file; A's download of B's version waits at the service while the
// user renames or moves the file on A, so A's rename waits for the download.
// The download lands at the new name and the rename takes it up: B's version
// stands under the new name everywhere, and the old name never comes back.
TEST_P(SyncConverge, ADownloadMeetingARenameNotYetSentLandsAtTheNewName) {
  const struct {
    const char* from;
    const char* to;
  } cases[] = {{"x.txt", "y.txt"}, {"y.txt", "d/y.txt"}};
  Tree expected{{"x.txt", "first"}, {"d", std::nullopt}};
  writeInPlace(a_.root() + "x.txt", "first");
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "d"));
  ASSERT_TRUE(converge(expected)) << describe();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const std::string text = std::string("B's edit before A's move to ") + c.to;
    writeInPlace(b_.root() + c.from, text);
    ASSERT_TRUE(convergetest::pumpNudging(
        {&b_}, [&] { return service().count(c.from) && service()[c.from] == sha1(text); }, 60))
        << describe();
    const int64_t since = cloud->lastSeq();
    ASSERT_TRUE(cloud->hook("POST", "fault",
                            Value(plat::Dictionary{{"kind", Value("stall")}, {"method", Value("GET")},
                                                   {"path", Value("/content/")}, {"seconds", Value(int64_t{6})},
                                                   {"count", Value(int64_t{1})}})));
    const auto held = [&] {
      for (const Value& e : cloud->requests(since)) {
        if (e["method"].string() == "GET" && e["target"].string().rfind("/content/", 0) == 0) {
          return e["status"].isNull();
        }
      }
      return false;
    };
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, held, 5)) << describe();
    ASSERT_EQ(::rename((a_.root() + c.from).c_str(), (a_.root() + c.to).c_str()), 0);
    expected.erase(c.from);
    expected[c.to] = text;
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// The same for a folder whose rename or move is with the service while a
// file in it is fetched (a file being fetched waits for its own rename):
// the fetched version waits for the answer and lands at the new place; the
// old folder is not made again meanwhile. B's versions all have one size,
// so only their content tells the fetched one from the one on A's disk.
TEST_P(SyncConverge, ADownloadEndingWhileARenameIsWithTheServiceLandsAtTheNewPlace) {
  const struct {
    const char* verb;
    const char* from;  // what A renames or moves
    const char* to;
    const char* edited;  // what B edits, at or below `from`
  } cases[] = {{"RENAME", "d", "d2", "d/f.txt"}, {"MOVE", "d2", "e/d2", "d2/f.txt"}};
  Tree expected{{"d", std::nullopt}, {"d/f.txt", "f first"}, {"e", std::nullopt}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "e"));
  ASSERT_TRUE(converge(expected)) << describe();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.from + " -> " + c.to);
    const int64_t since = cloud->lastSeq();
    const auto pending = [&](const char* verb, const char* path) {
      for (const Value& e : cloud->requests(since)) {
        if (e["method"].string() == verb && e["target"].string().find(path) != std::string::npos) {
          return e["status"].isNull() ? 1 : 2;
        }
      }
      return 0;
    };
    // A's fetch of B's version waits at the service first.
    const Value fetchGate(plat::Dictionary{{"point", Value("fetch_held")}});
    ASSERT_TRUE(cloud->hook("POST", "fault",
                            Value(plat::Dictionary{{"kind", Value("stall")}, {"method", Value("GET")},
                                                   {"path", Value("/content/")}, {"gate", fetchGate["point"]},
                                                   {"seconds", Value(int64_t{300})}, {"count", Value(int64_t{1})}})));
    Gate fetch(*cloud, fetchGate);
    const std::string text = std::string("B's edit while A's ") + c.verb + " waits: " + c.to;
    writeInPlace(b_.root() + c.edited, text);
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return pending("GET", "/content/") == 1; }, 60)) << describe();
    // Then A's rename or move, held at the service too.
    const Value moveGate(plat::Dictionary{{"point", Value("move_held")}});
    ASSERT_TRUE(cloud->hook("POST", "fault",
                            Value(plat::Dictionary{{"kind", Value("stall")}, {"method", Value(c.verb)},
                                                   {"gate", moveGate["point"]}, {"seconds", Value(int64_t{300})},
                                                   {"count", Value(int64_t{1})}})));
    Gate move(*cloud, moveGate);
    ASSERT_EQ(::rename((a_.root() + c.from).c_str(), (a_.root() + c.to).c_str()), 0);
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return pending(c.verb, "") == 1; }, 60)) << describe();
    // The fetch ends and its result is there to be placed while the move
    // still waits; two rounds of the check thread look at it.
    ASSERT_TRUE(fetch.release());
    const std::string result = a_.sync->transcache()->cachepath() + "/down_" + sha1(text) + "_ok";
    ASSERT_TRUE(convergetest::pumpNudging(
        {&a_}, [&] { return plat::fileExists(result) || plat::fileExists(a_.root() + c.from); }, 60))
        << describe();
    const int64_t checks = a_.sync->checks();
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return a_.sync->checks() >= checks + 2; }, 60)) << describe();
    EXPECT_FALSE(plat::fileExists(a_.root() + c.from)) << "the old place was made again\n" << describe();
    ASSERT_EQ(pending(c.verb, ""), 1) << "A's " << c.verb << " ended before the fetch's result was looked at";
    ASSERT_TRUE(move.release());
    expected[c.edited] = text;
    moveIn(expected, c.from, c.to);
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// B has A's new version of d/f.txt still to fetch when B's user moves d
// into e; until B's feed brings the moved file's numbers, both of its row's
// numbers are 0. A copy of the version before that B's user puts back in
// that time, of the same size and time (saved by a rename over it, as a
// tool that keeps times does), is not the version on its way: the row
// stays to fetch, and B ends with A's version like everyone else.
TEST_P(SyncConverge, AFileStillToFetchWhoseFolderMovedIsNotTakenAsFetchedByItsSizeAndTime) {
  Tree expected{{"d", std::nullopt}, {"d/f.txt", "f as first written"}, {"e", std::nullopt}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "e"));
  ASSERT_TRUE(converge(expected)) << describe();
  const auto drain = [&] {
    for (const auto& h : b_.sync->handlers()) h->drain();
  };

  // B fetches nothing meanwhile: A's version waits in B's rows.
  b_.trans.reset();
  const std::string text = "f as A wrote it!!!";
  ASSERT_EQ(text.size(), expected["d/f.txt"]->size());
  ASSERT_TRUE(waitsOnB("d/f.txt", text)) << describe();
  {
    HeldPasses held(b_);
    const int64_t since = cloud->lastSeq();
    ASSERT_EQ(::rename((b_.root() + "d").c_str(), (b_.root() + "e/d").c_str()), 0);
    ASSERT_TRUE(moveAnswered(since)) << describe();
    drain();  // the move's answer taken in
    const SyncFileItem moved = b_.sync->syncdb()->get_single_file("e/d/f.txt");
    ASSERT_EQ(moved.status, syncstatus::toDownload) << describe();
    ASSERT_EQ(moved.version, 0) << describe();
    ASSERT_EQ(moved.diskversion, 0) << describe();

    const std::string local = b_.root() + "e/d/f.txt", saved = b_.root() + "e/d/.f.txt.swp";
    const auto st = plat::statNoFollow(local);
    ASSERT_TRUE(st);
    writeInPlace(saved, plat::readFile(local).value_or(""));
    ASSERT_TRUE(plat::setModificationTime(saved, st->modified));
    ASSERT_EQ(::rename(saved.c_str(), local.c_str()), 0);
    // A new file after it: once its row is there, the save was judged.
    writeInPlace(b_.root() + "e/marker.txt", "after the save");
    ASSERT_TRUE(dltest::pumpUntil(
        [&] { return b_.sync->syncdb()->get_single_file("e/marker.txt").status != syncstatus::none; }, 30))
        << describe();
    drain();
    const SyncFileItem after = b_.sync->syncdb()->get_single_file("e/d/f.txt");
    ASSERT_EQ(after.status, syncstatus::toDownload) << "taken as fetched\n" << describe();
    EXPECT_EQ(after.filehash, sha1(text));
  }
  AppServices::shared().setUserdata(b_.user);
  b_.trans = TransManager::init(b_.sync);
  expected["d/f.txt"] = text;
  expected["e/marker.txt"] = "after the save";
  moveIn(expected, "d", "e/d");
  ASSERT_TRUE(converge(expected)) << describe();
}

// A file that B's engine placed (downloaded, or moved whole with its folder)
// keeps its inode, size and time when B's user moves it away and, seconds
// later, back: the place it returns to is in the state the engine left
// there. Both moves are the user's and reach the service and A.
TEST_P(SyncConverge, AFilePlacedHereThatTheUserMovesAwayAndBackFollowsBothMoves) {
  const struct {
    const char* written;  // on A
    const char* renamed;  // A renames the folder of the file, when given
    const char* to;
    const char* away;  // where B moves the file, then back
  } cases[] = {
      {"new.txt", nullptr, nullptr, "box/new.txt"},
      {"named.txt", nullptr, nullptr, "renamed.txt"},
      {"d/f.txt", "d", "r", "f.txt"},
  };
  Tree expected{{"box", std::nullopt}};
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "box"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string text = std::string("written on A: ") + c.written;
    writeInPlace(a_.root() + c.written, text);
    std::string placed = c.written;
    if (placed.find('/') != std::string::npos) expected[plat::pathDirname(placed)] = std::nullopt;
    expected[placed] = text;
    ASSERT_TRUE(converge(expected)) << describe();
    if (c.renamed) {
      ASSERT_EQ(::rename((a_.root() + c.renamed).c_str(), (a_.root() + c.to).c_str()), 0);
      placed = c.to + placed.substr(std::string(c.renamed).size());
      expected.erase(c.renamed);
      expected.erase(c.written);
      expected[c.to] = std::nullopt;
      expected[placed] = text;
      ASSERT_TRUE(converge(expected)) << describe();
    }
    // What the test is about: B's disk holds the file as B's engine left it.
    ASSERT_TRUE(plat::FileOps::shared().isOwn(b_.root() + placed)) << describe();
    for (const auto& [from, to] : {std::pair{placed, std::string(c.away)}, std::pair{std::string(c.away), placed}}) {
      SCOPED_TRACE(from + " -> " + to);
      ASSERT_EQ(::rename((b_.root() + from).c_str(), (b_.root() + to).c_str()), 0);
      expected.erase(from);
      expected[to] = text;
      ASSERT_TRUE(converge(expected)) << describe();
    }
  }
}

// A's user renames f.txt to r.txt, saves an edit over r.txt and renames it
// again to r2.txt, while A's watcher is still busy with an earlier rename
// (of x.txt, held at the service). The feed then brings r.txt as A's own
// first rename left it, a version A's disk held: A's edit waiting to go up
// stands, the old content does not come back at r.txt, and the edit ends at
// r2.txt everywhere.
TEST_P(SyncConverge, AnEditRenamedAwayBeforeTheWatcherSaysSoIsNotFetchedBackAtTheOldName) {
  Tree expected{{"f.txt", "f as first written"}, {"x.txt", "x, renamed while f moves"}};
  for (const auto& [p, c] : expected) writeInPlace(a_.root() + p, *c);
  ASSERT_TRUE(converge(expected)) << describe();
  // A reads the feed past its own uploads before its passes are held: a page
  // still holding x.txt would wait there for x.txt's rename, held below.
  expected["seen.txt"] = "B's, after A's uploads in the feed";
  writeInPlace(b_.root() + "seen.txt", *expected["seen.txt"]);
  ASSERT_TRUE(converge(expected)) << describe();
  const auto row = [&](const std::string& w) { return a_.sync->syncdb()->get_single_file(w); };
  const std::string edit = "f as A edited it, then renamed it to r2.txt";

  // A places nothing and sends nothing up meanwhile: its rows say what it
  // would do.
  a_.trans.reset();
  {
    HeldPasses held(a_);
    ASSERT_EQ(::rename((a_.root() + "f.txt").c_str(), (a_.root() + "r.txt").c_str()), 0);
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return service().count("r.txt") == 1; }, 60)) << describe();
    // An editor's save over r.txt, judged: a change to go up.
    const std::string temp = a_.root() + ".save1";
    writeInPlace(temp, edit);
    ASSERT_EQ(::rename(temp.c_str(), (a_.root() + "r.txt").c_str()), 0);
    ASSERT_TRUE(dltest::pumpUntil([&] { return row("r.txt").status == syncstatus::toUpload; }, 30)) << describe();

    // A's watcher waits in the service call of x.txt's rename...
    Gate renaming(*cloud, renameGate());
    ASSERT_TRUE(watcherHeldInRename("x.txt", "x2.txt")) << describe();
    // ...when its user renames r.txt to r2.txt.
    ASSERT_EQ(::rename((a_.root() + "r.txt").c_str(), (a_.root() + "r2.txt").c_str()), 0);
    // B's new file comes after r.txt in the feed: once A has its row, A has
    // judged r.txt.
    writeInPlace(b_.root() + "marker.txt", "after r.txt in the feed");
    ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return service().count("marker.txt") == 1; }, 60))
        << describe();
    a_.sync->hold(false);  // A's passes go on and read the feed
    ASSERT_TRUE(convergetest::pumpNudging(
        {&a_}, [&] { return row("marker.txt").status != syncstatus::none; }, 60))
        << describe();
    EXPECT_EQ(row("r.txt").status, syncstatus::toUpload) << "the old content is fetched for r.txt\n" << describe();
    ASSERT_TRUE(renaming.release());
  }
  AppServices::shared().setUserdata(a_.user);
  a_.trans = TransManager::init(a_.sync);
  expected = {{"x2.txt", "x, renamed while f moves"},
              {"r2.txt", edit},
              {"marker.txt", "after r.txt in the feed"},
              {"seen.txt", "B's, after A's uploads in the feed"}};
  ASSERT_TRUE(converge(expected)) << describe();
}

// A's edit reaches the service, and right after it another change of B's
// that never saw A's edit: B's edit, whose upload asked the service before
// A's and commits after it, or B's deletion of the version before. The
// service keeps only B's change, and A's edit is nowhere but on A's disk:
// A keeps it in the Trash before B's change replaces or removes it. B's
// request waits at the service until A's commit is there, so the two are
// committed a moment apart, however slow the machine.
TEST_P(SyncConverge, AVersionSentHereThatAnotherChangeReplacesAtOnceIsKeptInTheTrash) {
  enum BDoes { kEdit, kDelete };
  const struct {
    const char* name;
    BDoes b;
  } cases[] = {{"B's edit commits just after A's", kEdit}, {"B's deletion reaches the service just after A's edit", kDelete}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string w = "raced" + std::to_string(++n) + ".txt";
    const std::string mine = "A's edit that met B's change " + std::to_string(n);
    const std::string theirs = "B's edit, of the version before A's " + std::to_string(n);
    writeInPlace(a_.root() + w, "base");
    ASSERT_TRUE(nudgedUntil([&] { return treeOf(b_.root())[w] == "base" && settled(a_) && settled(b_); }, 240))
        << describe();
    const int64_t since = cloud->lastSeq();
    const Value gate(plat::Dictionary{{"point", Value(c.b == kEdit ? "upload_finish" : "delete_in_flight")}});
    Gate held(*cloud, gate);
    if (c.b == kEdit) {
      // B's upload has asked and sent its content; its commit waits.
      ASSERT_TRUE(cloud->hook("POST", "hold", gate));
      writeInPlace(b_.root() + w, theirs);
      ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return commitHeld(); }, 60)) << describe();
    } else {
      ASSERT_TRUE(cloud->hook("POST", "fault",
                              Value(plat::Dictionary{{"kind", Value("stall")}, {"method", Value("DELETE")},
                                                     {"gate", gate["point"]}, {"seconds", Value(int64_t{300})},
                                                     {"count", Value(int64_t{1})}})));
      ASSERT_TRUE(plat::removeTree(b_.root() + w));
      ASSERT_TRUE(convergetest::pumpNudging(
          {&b_},
          [&] {
            for (const Value& e : cloud->requests(since)) {
              if (e["method"].string() == "DELETE") return e["status"].isNull();
            }
            return false;
          },
          60))
          << describe();
    }
    // A's edit goes up and is committed while B's request waits.
    writeInPlace(a_.root() + w, mine);
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return service()[w] == sha1(mine) && settled(a_); }, 60))
        << describe();
    ASSERT_TRUE(held.release());
    Tree expected = treeOf(b_.root());
    if (c.b == kEdit) {
      expected[w] = theirs;
    } else {
      expected.erase(w);
    }
    ASSERT_TRUE(converge(expected)) << describe();
    const auto trash = synctest::trashed();
    // The two computers share one Trash here. When B's compare meets A's
    // commit before its own commit lands, B stops its upload and keeps the
    // service's version (A's) in its Trash before sending its own again:
    // a second copy, on the other computer.
    const bool keptByB = synctest::logged(w, "云端版本已移到废纸篓，由本地文件替换:");
    EXPECT_EQ(std::count(trash.begin(), trash.end(), mine), keptByB ? 2 : 1) << describe();
    EXPECT_EQ(std::count(trash.begin(), trash.end(), theirs), 0) << describe();
    EXPECT_TRUE(synctest::logged(w, "本地文件已移到废纸篓，由云端版本替换:"));
  }
}

// Two computers move two folders into each other at once: one moves P
// into Q while the other, whose passes wait meanwhile, moves Q into P. The
// service takes the move that came first; the second finds its folder or
// its target no longer where it was. Both end with the service's tree,
// every file in it, and no row or folder left of the refused move.
TEST_P(SyncConverge, CrossingFolderMovesEndWithTheMoveTheServiceTook) {
  enum Side { kA, kB };
  const struct {
    Side first;     // its move reaches the service
    const char* p;  // moved by the first into `q`
    const char* q;  // moved by the second into `into` (below `p`)
    const char* into;
  } cases[] = {
      {kA, "P1", "Q1", "P1"},
      {kB, "P2", "Q2", "P2"},
      {kA, "P3", "Q3", "P3/sub"},
  };
  Tree expected;
  for (const auto& c : cases) {
    const std::string p = c.p, q = c.q;
    for (const auto& [path, text] : {std::pair{p + "/p.txt", "in " + p}, std::pair{p + "/sub/s.txt", "below " + p},
                                     std::pair{q + "/q.txt", "in " + q}}) {
      writeInPlace(a_.root() + path, text);
      expected[path] = text;
    }
    for (const auto& d : {p, p + "/sub", q}) expected[d] = std::nullopt;
  }
  ASSERT_TRUE(converge(expected)) << describe();
  for (const auto& c : cases) {
    const std::string p = c.p, q = c.q, into = c.into;
    SCOPED_TRACE(std::string(c.first == kA ? "A" : "B") + " moves " + p + " into " + q + " first, the other " + q +
                 " into " + into);
    Client& first = c.first == kA ? a_ : b_;
    Client& second = c.first == kA ? b_ : a_;
    // The second has not read the first's move when it sends its own.
    HeldPasses unhold(second);
    ASSERT_EQ(::rename((first.root() + p).c_str(), (first.root() + q + "/" + p).c_str()), 0);
    ASSERT_TRUE(convergetest::pumpNudging({&first}, [&] { return service().count(q + "/" + p) && !service().count(p); },
                                          60))
        << describe();
    const int64_t since = cloud->lastSeq();
    ASSERT_EQ(::rename((second.root() + q).c_str(), (second.root() + into + "/" + q).c_str()), 0);
    // The second's move was asked and answered.
    ASSERT_TRUE(moveAnswered(since)) << describe();
    EXPECT_TRUE(service().count(q + "/" + p)) << describe();
    second.sync->hold(false);
    Tree after;
    for (auto it = expected.begin(); it != expected.end();) {
      if (it->first == p || it->first.rfind(p + "/", 0) == 0) {
        after[q + "/" + it->first] = it->second;
        it = expected.erase(it);
      } else {
        ++it;
      }
    }
    expected.insert(after.begin(), after.end());
    ASSERT_TRUE(converge(expected)) << describe();
    for (auto* side : {&a_, &b_}) {
      for (const auto& gone : {p, p + "/p.txt", into + "/" + q, into + "/" + q + "/q.txt"}) {
        EXPECT_EQ(side->sync->syncdb()->get_single_file(gone).status, syncstatus::none) << gone << describe();
      }
      EXPECT_TRUE(side->sync->removelist().empty()) << describe();
    }
    EXPECT_TRUE(synctest::trashed().empty()) << describe();
  }
}

// B deletes a folder while A moves an item into a folder below it. B's
// deletion reaches the service first (A's passes wait), so the service
// refuses A's move: the target folder is gone there. The item goes back to
// its old place, where the service still holds it, and B's deletion stands
// for what it deleted; nothing waits to be tried again.
TEST_P(SyncConverge, AMoveIntoAFolderDeletedOnTheServiceMeanwhileGoesBack) {
  const struct {
    const char* name;
    const char* item;                 // A's item at the top, moved into <top>/d17
    std::vector<const char*> inside;  // files below a moved folder
  } cases[] = {
      {"an empty folder", "d20", {}},
      {"a folder with a file", "d21", {"f.txt"}},
      {"a file", "moved.txt", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("A moves ") + c.name);
    const std::string top = "d" + std::to_string(++n), into = top + "/d17", item = c.item;
    ASSERT_NO_FATAL_FAILURE(itemBesideAFolderOnA(n, top, item, c.inside));
    Tree expected = treeOf(a_.root());
    ASSERT_TRUE(converge(expected)) << describe();
    {
      HeldPasses held(a_);
      ASSERT_TRUE(plat::removeTree(b_.root() + top));
      ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return !service().count(top); }, 60)) << describe();
      // A's watcher sends the move at once; A has not read B's deletion.
      const int64_t since = cloud->lastSeq();
      ASSERT_EQ(::rename((a_.root() + item).c_str(), (a_.root() + into + "/" + item).c_str()), 0);
      ASSERT_TRUE(moveAnswered(since)) << describe();
    }
    for (auto it = expected.begin(); it != expected.end();) {
      it = it->first == top || it->first.rfind(top + "/", 0) == 0 ? expected.erase(it) : std::next(it);
    }
    ASSERT_TRUE(converge(expected)) << describe();
    for (auto* side : {&a_, &b_}) {
      EXPECT_EQ(side->sync->syncdb()->get_single_file(into + "/" + item).status, syncstatus::none) << describe();
      EXPECT_TRUE(side->sync->removelist().empty()) << describe();
    }
  }
}

// A's move of a file into a folder waits (the service is busy), and A
// meanwhile reads B's edit of the file at its old place: the change waits
// for the move. Then B deletes the folder, so that the move, tried again,
// finds it gone and the file goes back; or A's user moves the file back
// first. Either way B's edit reaches the file at its old place instead of
// being lost with the move.
TEST_P(SyncConverge, AChangeMetWhileAMoveWaitedReachesTheFileMovedBack) {
  const struct {
    const char* name;
    bool userMovesBack;
  } cases[] = {{"the folder deleted on the service", false}, {"the user moves it back", true}};
  Tree expected;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = "m" + std::to_string(++n) + ".txt", t = "t" + std::to_string(n);
    writeInPlace(a_.root() + f, "first");
    ASSERT_TRUE(plat::makeDirectories(a_.root() + t));
    expected[f] = "first";
    expected[t] = std::nullopt;
    ASSERT_TRUE(converge(expected)) << describe();

    ASSERT_TRUE(refuseAll("MOVE"));
    ASSERT_EQ(::rename((a_.root() + f).c_str(), (a_.root() + t + "/" + f).c_str()), 0);
    ASSERT_TRUE(dltest::pumpUntil([&] { return !a_.sync->removelist().empty(); }, 60)) << describe();
    writeInPlace(b_.root() + f, "B's edit");
    ASSERT_TRUE(nudgedUntil([&] { return service()[f] == sha1("B's edit"); }, 60)) << describe();
    std::optional<HeldPasses> heldB(std::in_place, b_);
    // A read the service's changes since B's commit (B's passes wait).
    ASSERT_TRUE(answered("COMPARE", "", cloud->lastSeq(), {&a_})) << describe();
    EXPECT_FALSE(a_.sync->removelist().empty()) << describe();
    EXPECT_EQ(a_.sync->syncdb()->get_single_file(f).filehash, sha1("first")) << describe();

    expected[f] = "B's edit";
    {
      HeldPasses heldA(a_);
      heldB.reset();
      if (c.userMovesBack) {
        ASSERT_EQ(::rename((a_.root() + t + "/" + f).c_str(), (a_.root() + f).c_str()), 0);
      } else {
        ASSERT_TRUE(plat::removeTree(b_.root() + t));
        ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return !service().count(t); }, 60)) << describe();
        expected.erase(t);
      }
      ASSERT_TRUE(cloud->hook("DELETE", "faults"));
    }
    ASSERT_TRUE(converge(expected)) << describe();
    for (auto* side : {&a_, &b_}) EXPECT_TRUE(side->sync->removelist().empty()) << describe();
    EXPECT_EQ(synctest::logged(a_.root() + f, "目标文件夹已在云端移走或删除，已移回原处："), !c.userMovesBack);
  }
}

// A's user renames or moves folder d while the service refuses that call
// (busy), then makes a new d with a file and a folder in it. The new d must
// not go up before the move does: the service would carry it along to the
// new place, and A would hold d/sub in step with a version the service
// keeps elsewhere. Once the service takes the move, both sides end with the
// old folder at its new place and the new one at the old place.
TEST_P(SyncConverge, AnItemMadeWhereAFolderMovedFromWaitsForTheMove) {
  const struct {
    const char* verb;
    const char* to;  // below "", relative to the case's folder
  } cases[] = {{"RENAME", "e"}, {"MOVE", "t/d"}};
  Tree expected;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    const std::string top = "c" + std::to_string(++n), d = top + "/d", to = top + "/" + c.to;
    writeInPlace(a_.root() + d + "/old.txt", "old");
    ASSERT_TRUE(plat::makeDirectories(a_.root() + top + "/t"));
    expected[top] = expected[d] = expected[top + "/t"] = std::nullopt;
    expected[d + "/old.txt"] = "old";
    ASSERT_TRUE(converge(expected)) << describe();

    ASSERT_TRUE(refuseAll(c.verb));
    ASSERT_EQ(::rename((a_.root() + d).c_str(), (a_.root() + to).c_str()), 0);
    ASSERT_TRUE(dltest::pumpUntil(
        [&] { return !a_.sync->renamelist().empty() || !a_.sync->removelist().empty(); }, 60))
        << describe();
    writeInPlace(a_.root() + d + "/new.txt", "made at the old place");
    ASSERT_TRUE(plat::makeDirectories(a_.root() + d + "/sub"));
    ASSERT_TRUE(dltest::pumpUntil(
        [&] {
          return a_.sync->syncdb()->get_single_file(d + "/new.txt").status != syncstatus::none &&
                 a_.sync->syncdb()->get_single_file(d + "/sub").status != syncstatus::none;
        },
        60))
        << describe();
    // Two more refusals of the move: the upload, free to go, would have gone.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(answered(c.verb, "", cloud->lastSeq(), {&a_})) << describe();
    }
    EXPECT_FALSE(service().count(d + "/new.txt") || service().count(d + "/sub")) << describe();
    ASSERT_TRUE(cloud->hook("DELETE", "faults"));

    expected.erase(d + "/old.txt");
    expected[to] = std::nullopt;
    expected[to + "/old.txt"] = "old";
    expected[d + "/new.txt"] = "made at the old place";
    expected[d + "/sub"] = std::nullopt;
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// B renames k/s/f.txt; before A reads that, A's user renames k/s to k/r
// and then moves k/r to the top, both taken by the service (which carries
// g.txt along). The service's older word on k/s (f.txt gone, g.txt made) is
// carried through both of A's moves: A must end with r/g.txt alone, not
// keep f.txt beside it in step with a version the service never had there.
TEST_P(SyncConverge, AChangeCarriedThroughTwoOfOurMovesReachesTheLastPlace) {
  Tree expected{{"k", std::nullopt}, {"k/s", std::nullopt}, {"k/s/f.txt", "x"}};
  writeInPlace(a_.root() + "k/s/f.txt", "x");
  ASSERT_TRUE(converge(expected)) << describe();

  // Neither side reads the service's changes meanwhile.
  ASSERT_TRUE(refuseAll("COMPARE"));
  ASSERT_EQ(::rename((b_.root() + "k/s/f.txt").c_str(), (b_.root() + "k/s/g.txt").c_str()), 0);
  ASSERT_TRUE(nudgedUntil([&] { return service().count("k/s/g.txt") && !service().count("k/s/f.txt"); }, 60))
      << describe();
  int64_t since = cloud->lastSeq();
  ASSERT_EQ(::rename((a_.root() + "k/s").c_str(), (a_.root() + "k/r").c_str()), 0);
  ASSERT_TRUE(answered("RENAME", "", since, {&a_})) << describe();
  ASSERT_TRUE(nudgedUntil([&] { return service().count("k/r/g.txt") > 0; }, 60)) << describe();
  since = cloud->lastSeq();
  ASSERT_EQ(::rename((a_.root() + "k/r").c_str(), (a_.root() + "r").c_str()), 0);
  ASSERT_TRUE(moveAnswered(since)) << describe();
  ASSERT_TRUE(nudgedUntil([&] { return service().count("r/g.txt") > 0; }, 60)) << describe();
  ASSERT_TRUE(cloud->hook("DELETE", "faults"));

  expected = {{"k", std::nullopt}, {"r", std::nullopt}, {"r/g.txt", "x"}};
  ASSERT_TRUE(converge(expected)) << describe();
}

// B renames k/s to k/r; before A reads that, A's user renames k to e, and
// then B makes a new k/s. A must not keep e/s (the word that the old k/s
// went, carried through A's rename), in step with a folder the service no
// longer has.
TEST_P(SyncConverge, AnItemGoneBeforeOurRenameGoesWhenItsOldPathIsMadeAgain) {
  Tree expected{{"k", std::nullopt}, {"k/s", std::nullopt}, {"k/s/f.txt", "x"}};
  writeInPlace(a_.root() + "k/s/f.txt", "x");
  ASSERT_TRUE(converge(expected)) << describe();

  ASSERT_NO_FATAL_FAILURE(renamedUnderOursAndMadeAgain());

  expected = {{"e", std::nullopt}, {"e/r", std::nullopt}, {"e/r/f.txt", "x"}, {"k", std::nullopt},
              {"k/s", std::nullopt}};
  ASSERT_TRUE(converge(expected)) << describe();
}

// The same after an earlier rename of A's from the same place: A renamed
// an older k to z before k was made again. Each of A's renames carried an
// item of its own, and the one to look up is the one the later rename took.
TEST_P(SyncConverge, AnItemGoneBeforeOurSecondRenameFromOnePlaceGoes) {
  Tree expected{{"k", std::nullopt}, {"k/x.txt", "old"}};
  writeInPlace(a_.root() + "k/x.txt", "old");
  ASSERT_TRUE(converge(expected)) << describe();
  ASSERT_EQ(::rename((a_.root() + "k").c_str(), (a_.root() + "z").c_str()), 0);
  writeInPlace(a_.root() + "k/s/f.txt", "x");
  expected = {{"z", std::nullopt}, {"z/x.txt", "old"}, {"k", std::nullopt}, {"k/s", std::nullopt},
              {"k/s/f.txt", "x"}};
  ASSERT_TRUE(converge(expected)) << describe();

  ASSERT_NO_FATAL_FAILURE(renamedUnderOursAndMadeAgain());

  expected = {{"z", std::nullopt}, {"z/x.txt", "old"}, {"e", std::nullopt}, {"e/r", std::nullopt},
              {"e/r/f.txt", "x"},   {"k", std::nullopt},     {"k/s", std::nullopt}};
  ASSERT_TRUE(converge(expected)) << describe();
}

// B deletes a folder in which A keeps a name never synced: A follows the
// deletion for what is in step and keeps the folder for that name alone,
// with no row. Then A's user moves an item into it. The service refuses the
// move (the folder is gone there), and no row of A's says the folder was in
// step: it is the user's folder now, made on the service again, and the
// move goes through after it; nothing waits to be tried again.
TEST_P(SyncConverge, AMoveIntoAFolderKeptAfterItsDeletionMakesItAgain) {
  const struct {
    const char* name;
    const char* item;                 // A's item at the top, moved into <top>
    std::vector<const char*> inside;  // what a moved folder holds
  } cases[] = {
      {"a file", "moved.txt", {}},
      {"a folder with a file", "d21", {"f.txt"}},
      {"an empty folder", "d22", {}},
  };
  const auto inTop = [](const std::string& top, const std::string& p) {
    return p == top || p.rfind(top + "/", 0) == 0;
  };
  // The names never synced stay on A alone.
  std::vector<std::string> keptOnA;
  const auto ofA = [&] {
    Tree t = treeOf(a_.root());
    for (const auto& k : keptOnA) {
      if (t.erase(k) != 1) t[k + " (gone)"] = std::nullopt;
    }
    return t;
  };
  const auto agree = [&](const Tree& expected) {
    return convergetest::pumpNudging(
        {&a_, &b_},
        [&] {
          return settled(a_) && settled(b_) && ofA() == expected && treeOf(b_.root()) == expected &&
                 service() == hashed(expected);
        },
        240);
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("A moves ") + c.name);
    const std::string top = "k" + std::to_string(++n), item = c.item;
    const std::string kept = top + "/.kept";  // a name never synced
    ASSERT_NO_FATAL_FAILURE(itemBesideAFolderOnA(n, top, item, c.inside));
    Tree expected = ofA();
    ASSERT_TRUE(agree(expected)) << describe();
    writeInPlace(a_.root() + kept, "A's own");
    keptOnA.push_back(kept);

    ASSERT_TRUE(plat::removeTree(b_.root() + top));
    // A follows: its rows of the folder go, the folder stays for the name.
    ASSERT_TRUE(nudgedUntil(
        [&] {
          return !plat::statNoFollow(a_.root() + top + "/x.txt") && !plat::statNoFollow(a_.root() + top + "/d17") &&
                 a_.sync->syncdb()->get_single_file(top).status == syncstatus::none && !service().count(top);
        },
        60))
        << describe();
    ASSERT_TRUE(plat::statNoFollow(a_.root() + kept)) << describe();
    const int64_t since = cloud->lastSeq();
    ASSERT_EQ(::rename((a_.root() + item).c_str(), (a_.root() + top + "/" + item).c_str()), 0);
    ASSERT_TRUE(moveAnswered(since)) << describe();

    for (auto it = expected.begin(); it != expected.end();) {
      it = inTop(top, it->first) ? expected.erase(it) : std::next(it);
    }
    moveIn(expected, item, top + "/" + item);
    expected[top] = std::nullopt;
    ASSERT_TRUE(agree(expected)) << describe();
    // Refused first, then taken once the folder was there again.
    std::vector<int> answers;
    for (const Value& e : cloud->requests(since)) {
      if (e["method"].string() == "MOVE" && !e["status"].isNull()) answers.push_back(e["status"].intValue());
    }
    ASSERT_GE(answers.size(), 2u) << describe();
    EXPECT_EQ(answers.front(), 404) << describe();
    EXPECT_EQ(answers.back(), 200) << describe();
    for (auto* side : {&a_, &b_}) {
      EXPECT_EQ(side->sync->syncdb()->get_single_file(item).status, syncstatus::none) << describe();
      EXPECT_EQ(side->sync->syncdb()->get_single_file(top + "/" + item).status, syncstatus::synced) << describe();
    }
    for (auto* side : {&a_, &b_}) EXPECT_TRUE(side->sync->removelist().empty()) << describe();
  }
}

// The other order: B's deletion of the folders reaches A while A's move into
// them still waits for the service (it could not be reached). What A moved
// in is the user's, not in step with anything: the folders stay and are made
// again, and the move goes through. A moved folder holding only empty
// folders is the user's like any other.
TEST_P(SyncConverge, AMoveIntoAFolderWhoseDeletionArrivesFirstKeepsTheFolder) {
  const struct {
    const char* name;
    const char* item;                 // A's item at the top, moved into <top>/d17
    std::vector<const char*> inside;  // what a moved folder holds
  } cases[] = {
      {"an empty folder", "d20", {}},
      {"a folder of empty folders", "d21", {"d25/", "d26/d27/"}},
      {"a folder with a file", "d22", {"f.txt"}},
      {"a file", "moved.txt", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("A moves ") + c.name);
    const std::string top = "d" + std::to_string(++n), into = top + "/d17", item = c.item;
    ASSERT_NO_FATAL_FAILURE(itemBesideAFolderOnA(n, top, item, c.inside));
    ASSERT_TRUE(converge(treeOf(a_.root()))) << describe();

    ASSERT_TRUE(refuseAll("MOVE"));
    const int64_t since = cloud->lastSeq();
    ASSERT_EQ(::rename((a_.root() + item).c_str(), (a_.root() + into + "/" + item).c_str()), 0);
    ASSERT_TRUE(moveAnswered(since)) << describe();
    ASSERT_TRUE(plat::removeTree(b_.root() + top));
    // B's deletion reached the service. (Not read off the service's tree: A
    // may make the folder again a moment later.)
    ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return synctest::logged(top, "删除云端文件夹成功："); }, 60))
        << describe();
    // A follows the deletion (its file in step goes) while its move still waits.
    ASSERT_TRUE(nudgedUntil([&] { return !plat::statNoFollow(a_.root() + top + "/x.txt"); }, 60)) << describe();
    EXPECT_FALSE(a_.sync->removelist().empty()) << describe();
    ASSERT_TRUE(cloud->hook("DELETE", "faults"));

    Tree expected = treeOf(a_.root());
    expected.erase(top + "/x.txt");
    EXPECT_TRUE(expected.count(into + "/" + item)) << describe();
    ASSERT_TRUE(converge(expected)) << describe();
    for (auto* side : {&a_, &b_}) {
      EXPECT_EQ(side->sync->syncdb()->get_single_file(item).status, syncstatus::none) << describe();
      EXPECT_TRUE(side->sync->removelist().empty()) << describe();
    }
  }
}

// A's edit of a file has been announced to the service (which numbers the
// version then) when B renames or moves the file, and is committed only
// after B's request landed: the service makes the file again at its old
// place, with a number lower than B's rename, beside the renamed or moved
// one. B fetches it there like A and the service hold it, and the renamed
// or moved file keeps the version before.
TEST_P(SyncConverge, AnEditCommittedAfterARenameOfItsFileStandsAtTheOldNameEverywhere) {
  const struct {
    const char* from;  // edited on A
    const char* to;    // where the file is after B's rename or move
    const char* moved;  // what B renames or moves: the file or a folder above it
  } cases[] = {
      {"a.txt", "b.txt", "a.txt"},
      {"c.txt", "d/c.txt", "c.txt"},
      {"e.txt", "d/renamed e.txt", "e.txt"},
      {"f/g.txt", "d/f/g.txt", "f"},
  };
  Tree expected{{"d", std::nullopt}, {"f", std::nullopt}};
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "d"));
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "f"));
  const auto versionOf = [&](const std::string& path) -> int64_t {
    const auto tree = cloud->hook("GET", "tree?username=" + NSStringExpand::urlEncoded(account_.username));
    if (!tree) return -1;
    for (const Value& n : (*tree)["nodes"].array()) {
      if (n["path"].string() == "/" + path || n["path"].string() == path) return n["version"].longLongValue();
    }
    return -1;
  };
  for (const auto& c : cases) {
    const std::string from = c.from, to = c.to, moved = c.moved;
    const std::string movedTo = moved == from ? to : to.substr(0, to.size() - (from.size() - moved.size()));
    SCOPED_TRACE(moved + " -> " + movedTo + " while A's edit of " + from + " goes up");
    const std::string first = "before the rename: " + to, edit = "A's edit, committed after B's rename to " + to;
    writeInPlace(a_.root() + from, first);
    expected[from] = first;
    ASSERT_TRUE(converge(expected)) << describe();

    // A's upload has asked and sent its content; its commit waits.
    const Value gate(plat::Dictionary{{"point", Value("upload_finish")}});
    Gate held(*cloud, gate);
    ASSERT_TRUE(commitHeld(a_, from, edit, gate)) << describe();
    // Neither reads the feed until both changes are on the service.
    HeldPasses heldA(a_), heldB(b_);
    ASSERT_EQ(::rename((b_.root() + moved).c_str(), (b_.root() + movedTo).c_str()), 0);
    ASSERT_TRUE(dltest::pumpUntil(
        [&] {
          const Tree s = service();
          return s.count(to) && !s.count(from);
        },
        60))
        << describe();
    ASSERT_TRUE(held.release());
    ASSERT_TRUE(dltest::pumpUntil([&] { return service()[from] == sha1(edit); }, 60)) << describe();
    // The case at hand: the edit's number was taken before the rename's.
    ASSERT_LT(versionOf(from), versionOf(movedTo)) << describe();
    a_.sync->hold(false);
    b_.sync->hold(false);

    moveIn(expected, moved, movedTo);
    expected[from] = edit;
    for (std::string p = from; p.find('/') != std::string::npos;) {
      p = p.substr(0, p.rfind('/'));
      expected[p] = std::nullopt;
    }
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// B deleted a folder while A put a file in it, so B's commit keeps it: the
// folder comes back to B with A's file. The file is placed first, which makes
// the folder on B's disk while the folder's own row still waits for the
// hand-off. B's user then renames the folder (the rename waits for that row)
// or moves it (the move is with the service), and A deletes it or not. The
// hand-off of the folder's row must not make it again at the old place: it
// would stay there with no row once the service answers that the folder is
// gone, or come back everywhere as a new folder once the rename or move went
// through. The test takes the place of B's transfer fillers to hand the rows
// out in that order.
TEST_P(SyncConverge, AFolderMovedAwayBeforeItsHandOffIsNotMadeAgainAtTheOldPlace) {
  enum BDoes { kRename, kMove };
  const struct {
    BDoes b;
    bool deletedOnA;  // before B's request reaches the service
  } cases[] = {{kRename, false}, {kRename, true}, {kMove, false}, {kMove, true}};
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "e"));
  Tree expected{{"e", std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string d = "d" + std::to_string(++n);
    const std::string to = c.b == kRename ? "r" + std::to_string(n) : "e/" + d;
    SCOPED_TRACE(std::string(c.b == kRename ? "B renames " : "B moves ") + d + " to " + to +
                 (c.deletedOnA ? ", A deletes it" : ""));
    writeInPlace(a_.root() + d + "/old.txt", "in " + d);
    expected[d] = std::nullopt;
    expected[d + "/old.txt"] = "in " + d;
    ASSERT_TRUE(converge(expected)) << describe();

    b_.trans.reset();
    {
      // B deletes the folder before it reads A's new file there.
      HeldPasses held(b_);
      ASSERT_TRUE(plat::removeTree(b_.root() + d));
      ASSERT_TRUE(dltest::pumpUntil(
          [&] { return b_.sync->syncdb()->get_single_file(d).status == syncstatus::toDelete; }, 60))
          << describe();
      writeInPlace(a_.root() + d + "/new.txt", "");
      ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return service().count(d + "/new.txt") == 1; }, 60))
          << describe();
    }
    ASSERT_TRUE(convergetest::pumpNudging(
        {&b_},
        [&] {
          return b_.sync->syncdb()->get_single_file(d).status == syncstatus::toDownload &&
                 b_.sync->syncdb()->get_single_file(d + "/new.txt").status == syncstatus::toDownload &&
                 !service().count(d + "/old.txt");
        },
        60))
        << describe();
    // The file's row is older than the folder's: it goes first, and its
    // placement makes the folder.
    ASSERT_TRUE(dltest::pumpUntil([&] { return b_.sync->get_download().itemid != 0; }, 30)) << describe();
    ASSERT_TRUE(plat::statNoFollow(b_.root() + d + "/new.txt")) << describe();
    ASSERT_EQ(b_.sync->syncdb()->get_single_file(d).status, syncstatus::toDownload) << describe();

    const int64_t since = cloud->lastSeq();
    const Value gate(plat::Dictionary{{"point", Value("move_in_flight")}});
    std::optional<Gate> moveHeld;
    if (c.b == kMove) {
      ASSERT_TRUE(cloud->hook("POST", "fault",
                              Value(plat::Dictionary{{"kind", Value("stall")}, {"method", Value("MOVE")},
                                                     {"gate", gate["point"]}, {"seconds", Value(int64_t{300})},
                                                     {"count", Value(int64_t{1})}})));
      moveHeld.emplace(*cloud, gate);
    }
    ASSERT_EQ(::rename((b_.root() + d).c_str(), (b_.root() + to).c_str()), 0);
    if (c.b == kRename) {
      // The rename waits for the folder's row.
      ASSERT_TRUE(dltest::pumpUntil([&] { return !b_.sync->renamelist().empty(); }, 60)) << describe();
    } else {
      ASSERT_TRUE(dltest::pumpUntil(
          [&] {
            for (const Value& e : cloud->requests(since)) {
              if (e["method"].string() == "MOVE") return e["status"].isNull();
            }
            return false;
          },
          60))
          << describe();
    }
    // B reads nothing of A's deletion before its hand-off of the folder.
    if (c.deletedOnA) {
      ASSERT_TRUE(refuseAll("COMPARE"));
      ASSERT_TRUE(plat::removeTree(a_.root() + d));
      ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return !service().count(d); }, 60)) << describe();
    }
    // The folder's row is handed out while the user's rename or move waits.
    ASSERT_TRUE(dltest::pumpUntil([&] { return b_.sync->get_download().itemid != 0; }, 30)) << describe();
    EXPECT_FALSE(plat::statNoFollow(b_.root() + d)) << describe();

    if (c.deletedOnA) {
      ASSERT_TRUE(cloud->hook("DELETE", "faults"));
    }
    if (moveHeld) {
      ASSERT_TRUE(moveHeld->release());
    }
    AppServices::shared().setUserdata(b_.user);
    b_.trans = TransManager::init(b_.sync);
    // What the user renamed or moved is theirs, also where A deleted it.
    expected.erase(d + "/old.txt");
    expected[d + "/new.txt"] = "";
    moveIn(expected, d, to);
    ASSERT_TRUE(converge(expected)) << describe();
    for (auto* side : {&a_, &b_}) {
      EXPECT_EQ(side->sync->syncdb()->get_single_file(d).status, syncstatus::none) << describe();
      EXPECT_TRUE(side->sync->renamelist().empty() && side->sync->removelist().empty()) << describe();
    }
  }
}

// B's user makes a file in a subfolder of a folder that A moves away, while
// B's passes wait: the file's row is still to go up, handed to no upload,
// when B takes in the move. Another computer may make the subfolder again at
// the old place meanwhile. The file is the user's new work: as a file made in
// a folder moved away, it stays at the old place and reaches the service and A.
TEST_P(SyncConverge, AFileMadeBelowAFolderAnotherComputerMovesAwayStaysAtTheOldPlace) {
  const struct {
    bool remade;  // A makes a folder in the subfolder's old place after the move
  } cases[] = {{false}, {true}};
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "e"));
  Tree expected{{"e", std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string d = "d" + std::to_string(++n);
    SCOPED_TRACE(d + (c.remade ? ", its subfolder made again on A" : ""));
    writeInPlace(a_.root() + d + "/sub/old.txt", "in " + d);
    expected[d] = std::nullopt;
    expected[d + "/sub"] = std::nullopt;
    expected[d + "/sub/old.txt"] = "in " + d;
    ASSERT_TRUE(converge(expected)) << describe();
    const std::string made = d + "/sub/new.txt", mine = "B's file made while A moved " + d;
    {
      HeldPasses held(b_);
      ASSERT_EQ(::rename((a_.root() + d).c_str(), (a_.root() + "e/" + d).c_str()), 0);
      ASSERT_TRUE(convergetest::pumpNudging(
          {&a_}, [&] { return !service().count(d) && service().count("e/" + d + "/sub/old.txt"); }, 60))
          << describe();
      moveIn(expected, d, "e/" + d);
      if (c.remade) {
        ASSERT_TRUE(plat::makeDirectories(a_.root() + d + "/sub/again"));
        ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return service().count(d + "/sub/again"); }, 60))
            << describe();
        expected[d + "/sub/again"] = std::nullopt;
      }
      writeInPlace(b_.root() + made, mine);
      ASSERT_TRUE(dltest::pumpUntil(
          [&] { return b_.sync->syncdb()->get_single_file(made).status == syncstatus::toUpload; }, 60))
          << describe();
    }
    expected[d] = std::nullopt;
    expected[d + "/sub"] = std::nullopt;
    expected[made] = mine;
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// A writes a file into a folder that B has not fetched yet when B's user
// deletes the folder (and, in one case, makes it again before B's pass).
// B's deletion covers only what B's disk held: A's file was never there,
// so it stays on the service and ends on both sides, in the folder.
TEST_P(SyncConverge, ADeletedFolderKeepsOnTheServiceAFileStillToFetchHere) {
  const struct {
    const char* name;
    bool madeAgain;  // B's user makes the folder again before B's pass
  } cases[] = {
      {"deleted", false},
      {"deleted and made again", true},
  };
  Tree expected;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("B's folder ") + c.name);
    const std::string d = "d" + std::to_string(++n);
    expected[d] = std::nullopt;
    expected[d + "/x.txt"] = "held on both " + d;
    writeInPlace(a_.root() + d + "/x.txt", *expected[d + "/x.txt"]);
    ASSERT_TRUE(converge(expected)) << describe();

    // B fetches nothing meanwhile: A's new file waits in B's rows.
    b_.trans.reset();
    const std::string text = "written on A into " + d;
    ASSERT_TRUE(waitsOnB(d + "/new.txt", text)) << describe();
    {
      HeldPasses held(b_);
      ASSERT_TRUE(plat::removeTree(b_.root() + d));
      ASSERT_TRUE(dltest::pumpUntil(
          [&] { return b_.sync->syncdb()->get_single_file(d).status == syncstatus::toDelete; }, 30))
          << describe();
      if (c.madeAgain) {
        ASSERT_TRUE(plat::makeDirectories(b_.root() + d));
        ASSERT_TRUE(dltest::pumpUntil(
            [&] { return b_.sync->syncdb()->get_single_file(d).status == syncstatus::toUpload; }, 30))
            << describe();
      }
    }
    // B's pass sends its deletion: x.txt, which B held, goes.
    ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return !service().count(d + "/x.txt"); }, 60)) << describe();
    ASSERT_EQ(service()[d + "/new.txt"], sha1(text)) << "A's file was deleted on the service\n" << describe();
    AppServices::shared().setUserdata(b_.user);
    b_.trans = TransManager::init(b_.sync);
    expected.erase(d + "/x.txt");
    expected[d + "/new.txt"] = text;
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// B's user deletes a file while A's newer version of it waits in B's rows:
// the deletion covers the version B's disk held, not A's, which stays on
// the service and comes down to B again.
TEST_P(SyncConverge, AFileDeletedHereWhileAnotherComputersEditWaitsComesBackWithTheEdit) {
  Tree expected{{"e.txt", "first, held on both"}};
  writeInPlace(a_.root() + "e.txt", *expected["e.txt"]);
  ASSERT_TRUE(converge(expected)) << describe();

  b_.trans.reset();  // B fetches nothing meanwhile
  const std::string edit = "A's edit, never on B";
  ASSERT_TRUE(waitsOnB("e.txt", edit)) << describe();
  {
    HeldPasses held(b_);
    ASSERT_EQ(::unlink((b_.root() + "e.txt").c_str()), 0);
    // A file made after it: once its row is there, the deletion was judged.
    writeInPlace(b_.root() + "marker.txt", "after the deletion");
    ASSERT_TRUE(dltest::pumpUntil(
        [&] { return b_.sync->syncdb()->get_single_file("marker.txt").status != syncstatus::none; }, 30))
        << describe();
  }
  // Two passes of B: its deletions were committed by then.
  const int64_t passes = b_.sync->passes();
  ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return b_.sync->passes() >= passes + 2; }, 90)) << describe();
  ASSERT_EQ(service()["e.txt"], sha1(edit)) << "A's edit was deleted on the service\n" << describe();
  AppServices::shared().setUserdata(b_.user);
  b_.trans = TransManager::init(b_.sync);
  expected["e.txt"] = edit;
  expected["marker.txt"] = "after the deletion";
  ASSERT_TRUE(converge(expected)) << describe();
}

// A's user renames folder d while A's watcher is busy in another service
// call, and B makes a folder and a file in d meanwhile: A places them in the
// renamed folder once the watcher has taken the rename, never in a d made
// again (A's own write, so no event: it would stay there with no rows, and
// the rows would say the items are in the renamed folder).
TEST_P(SyncConverge, ItemsFetchedIntoAFolderRenamedBeforeTheWatcherSaysSoGoWithIt) {
  Tree expected{{"d", std::nullopt}, {"d/keep.txt", "in d on both"}, {"x.txt", "renamed while d is"}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(converge(expected)) << describe();
  // A reads the feed past its own uploads first: a page still holding x.txt
  // would wait for x.txt's rename, held below.
  expected["seen.txt"] = "B's, after A's uploads in the feed";
  writeInPlace(b_.root() + "seen.txt", *expected["seen.txt"]);
  ASSERT_TRUE(converge(expected)) << describe();
  const auto row = [&](const std::string& w) { return a_.sync->syncdb()->get_single_file(w); };

  // A's watcher waits in the service call of x.txt's rename...
  Gate renaming(*cloud, renameGate());
  ASSERT_TRUE(watcherHeldInRename("x.txt", "x2.txt")) << describe();
  // ...when its user renames d, and B makes a folder and a file in d.
  ASSERT_EQ(::rename((a_.root() + "d").c_str(), (a_.root() + "r").c_str()), 0);
  ASSERT_TRUE(plat::makeDirectories(b_.root() + "d/sub"));
  writeInPlace(b_.root() + "d/new.txt", "B's, into d");
  ASSERT_TRUE(convergetest::pumpNudging(
      {&a_, &b_}, [&] { return row("d/sub").status != syncstatus::none && row("d/new.txt").status != syncstatus::none; },
      60))
      << describe();
  // A's passes and the fetch of new.txt go on meanwhile.
  const int64_t passes = a_.sync->passes();
  ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return a_.sync->passes() >= passes + 3; }, 60)) << describe();
  EXPECT_FALSE(plat::statNoFollow(a_.root() + "d")) << "d was made again on A\n" << describe();
  ASSERT_TRUE(renaming.release());

  expected = {{"r", std::nullopt},           {"r/keep.txt", "in d on both"}, {"r/sub", std::nullopt},
              {"r/new.txt", "B's, into d"}, {"x2.txt", "renamed while d is"}, {"seen.txt", *expected["seen.txt"]}};
  ASSERT_TRUE(converge(expected)) << describe();
}

// B's user saves a file in X/Y, which B sends (its request held at the
// service) while A deletes X; the service then makes X and X/Y again for
// B's file. B's user deletes X before B has read any of it. The folders the
// service made for B's own file are no one else's work: X goes everywhere.
TEST_P(SyncConverge, AFolderMadeAgainForOurOwnFileFollowsOurDeletion) {
  Tree expected{{"keep.txt", "on both"}, {"X", std::nullopt}, {"X/Y", std::nullopt}, {"X/Y/old.txt", "old"}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(converge(expected)) << describe();
  const auto held = [&](const std::string& method, int64_t since) { return heldAtService(method, since, {&b_}); };
  // B's file, of a content the service holds already: its add-file call
  // commits it, and waits at the gate first.
  const Value putGate(plat::Dictionary{{"point", Value("put_held")}});
  Gate adding(*cloud, putGate);
  ASSERT_TRUE(stallAtGate("PUT", putGate, HTTPEngine::getPath("X/Y/new.txt")));
  int64_t since = cloud->lastSeq();
  writeInPlace(b_.root() + "X/Y/new.txt", "old");
  ASSERT_TRUE(held("PUT", since)) << describe();
  std::optional<HeldPasses> heldB(std::in_place, b_);
  ASSERT_TRUE(plat::removeTree(a_.root() + "X"));
  ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return !service().count("X"); }, 60)) << describe();
  // B's next read of the service's changes waits at a gate too (A reads none).
  HeldPasses heldA(a_);
  const Value compareGate(plat::Dictionary{{"point", Value("compare_held")}});
  Gate reading(*cloud, compareGate);
  ASSERT_TRUE(stallAtGate("COMPARE", compareGate));
  since = cloud->lastSeq();
  heldB.reset();
  ASSERT_TRUE(held("COMPARE", since)) << describe();
  ASSERT_TRUE(adding.release());
  ASSERT_TRUE(dltest::pumpUntil([&] { return service().count("X/Y/new.txt") == 1; }, 60)) << describe();
  ASSERT_TRUE(plat::removeTree(b_.root() + "X"));
  ASSERT_TRUE(dltest::pumpUntil(
      [&] { return b_.sync->syncdb()->get_single_file("X").status == syncstatus::toDelete; }, 60))
      << describe();
  ASSERT_TRUE(reading.release());
  ASSERT_TRUE(converge(Tree{{"keep.txt", "on both"}})) << describe();
}

// B's user deletes X/f.txt, then X, while B's listing of X fails, so X's
// deletion waits; A makes X/new.txt and X/sub meanwhile, B fetches them and
// X is back on B's disk. The files B deleted must not be forgotten on the
// way (the service would keep them, held by A and known to no one on B):
// their deletions go up once X is back, and every side ends with A's work.
TEST_P(SyncConverge, AFileDeletedBeforeItsFolderIsDeletedWhenTheFolderComesBack) {
  Tree expected{{"keep.txt", "on both"}, {"X", std::nullopt}, {"X/f.txt", "f"}, {"X/g.txt", "g"}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(converge(expected)) << describe();
  const std::string listed = HTTPEngine::getPath("X");
  ASSERT_TRUE(cloud->hook("POST", "fault",
                          Value(plat::Dictionary{{"kind", Value("error")}, {"method", Value("LIST")},
                                                 {"path", Value(listed)}, {"count", Value(1000000)},
                                                 {"status", Value(503)}, {"error_code", Value(503)},
                                                 {"error_msg", Value("busy")}})));
  const int64_t since = cloud->lastSeq();
  {
    HeldPasses heldB(b_);
    ASSERT_EQ(::unlink((b_.root() + "X/f.txt").c_str()), 0);
    ASSERT_TRUE(dltest::pumpUntil(
        [&] { return b_.sync->syncdb()->get_single_file("X/f.txt").status == syncstatus::toDelete; }, 60))
        << describe();
    ASSERT_TRUE(plat::removeTree(b_.root() + "X"));
    ASSERT_TRUE(dltest::pumpUntil(
        [&] { return b_.sync->syncdb()->get_single_file("X").status == syncstatus::toDelete; }, 60))
        << describe();
  }
  // Two of B's commits have met the deletions: X's waits for its listing.
  const auto listingsRefused = [&] {
    int n = 0;
    for (const Value& e : cloud->requests(since)) {
      if (e["method"].string() == "LIST" && e["target"].string().rfind(listed, 0) == 0 && !e["status"].isNull()) ++n;
    }
    return n;
  };
  ASSERT_TRUE(convergetest::pumpNudging({&b_}, [&] { return listingsRefused() >= 2; }, 60)) << describe();
  // A's work in X reaches B, and X is on B's disk again.
  writeInPlace(a_.root() + "X/new.txt", "A's new file");
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "X/sub"));
  ASSERT_TRUE(convergetest::pumpNudging(
      {&a_, &b_},
      [&] {
        return treeOf(b_.root()).count("X/new.txt") == 1 &&
               b_.sync->syncdb()->get_single_file("X").status != syncstatus::toDelete;
      },
      60))
      << describe();
  ASSERT_TRUE(cloud->hook("DELETE", "faults"));
  ASSERT_TRUE(converge(Tree{{"keep.txt", "on both"},
                            {"X", std::nullopt},
                            {"X/new.txt", "A's new file"},
                            {"X/sub", std::nullopt}}))
      << describe();
}

// B's read of the service's changes waits at the service while B's user
// renames f.txt to g.txt (the rename goes up), saves h.txt and deletes
// g.txt. The echo of B's own rename, g.txt in a content B held, then meets
// a name deleted here: the deletion stands and goes up, and g.txt does not
// come back on any side.
TEST_P(SyncConverge, TheEchoOfOurOwnRenameDoesNotBringBackANameDeletedSince) {
  Tree expected{{"keep.txt", "on both"}, {"f.txt", "f"}};
  for (const auto& [p, c] : expected) {
    if (c) writeInPlace(a_.root() + p, *c);
  }
  ASSERT_TRUE(converge(expected)) << describe();
  // Only B reads the service's changes meanwhile.
  std::optional<HeldPasses> heldA(std::in_place, a_);
  const Value compareGate(plat::Dictionary{{"point", Value("compare_held")}});
  Gate reading(*cloud, compareGate);
  ASSERT_TRUE(stallAtGate("COMPARE", compareGate));
  int64_t since = cloud->lastSeq();
  ASSERT_TRUE(heldAtService("COMPARE", since, {&b_})) << describe();
  since = cloud->lastSeq();
  ASSERT_EQ(::rename((b_.root() + "f.txt").c_str(), (b_.root() + "g.txt").c_str()), 0);
  ASSERT_TRUE(answered("RENAME", "", since)) << describe();
  writeInPlace(b_.root() + "h.txt", "B's save");
  ASSERT_EQ(::unlink((b_.root() + "g.txt").c_str()), 0);
  ASSERT_TRUE(dltest::pumpUntil(
      [&] { return b_.sync->syncdb()->get_single_file("g.txt").status == syncstatus::toDelete; }, 60))
      << describe();
  ASSERT_TRUE(reading.release());
  heldA.reset();
  ASSERT_TRUE(converge(Tree{{"keep.txt", "on both"}, {"h.txt", "B's save"}})) << describe();
  // B fetched nothing back, so it had nothing to keep. (A, whose passes
  // waited, keeps its copy of f.txt, which the service no longer holds.)
  QVLog::sharedQVLog().flush();
  for (const QVLogLine& l : QVLog::sharedQVLog().arrLogData()) {
    EXPECT_FALSE(l.tag == "B" && l.text.find("废纸篓") != std::string::npos) << describe();
  }
}

// The other way round: B deletes X, its deletion not sent yet, while A
// deletes X too and makes it again with a new file. The folder's newer
// version does not undo B's deletion, and A's file, which B never held, is
// kept by it: X and A's file end everywhere.
TEST_P(SyncConverge, AFolderDeletedHereKeepsWhatAnotherComputerPutInItAgain) {
  Tree expected{{"X", std::nullopt}, {"X/old.txt", "old"}};
  writeInPlace(a_.root() + "X/old.txt", "old");
  ASSERT_TRUE(converge(expected)) << describe();
  {
    HeldPasses heldB(b_);
    ASSERT_TRUE(plat::removeTree(b_.root() + "X"));
    ASSERT_TRUE(dltest::pumpUntil(
        [&] { return b_.sync->syncdb()->get_single_file("X").status == syncstatus::toDelete; }, 60))
        << describe();
    ASSERT_TRUE(plat::removeTree(a_.root() + "X"));
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return !service().count("X"); }, 60)) << describe();
    writeInPlace(a_.root() + "X/new.txt", "A's new file");
    ASSERT_TRUE(convergetest::pumpNudging({&a_}, [&] { return service().count("X/new.txt") == 1; }, 60))
        << describe();
  }
  ASSERT_TRUE(converge(Tree{{"X", std::nullopt}, {"X/new.txt", "A's new file"}})) << describe();
}

// B's user makes a folder and removes it while the service makes it (B's
// request waits at the service until then): the service ends without it,
// as B's disk does, and A never keeps it.
TEST_P(SyncConverge, AFolderRemovedWhileTheServiceMakesItGoesThereToo) {
  Tree expected{{"keep.txt", "on both"}};
  writeInPlace(a_.root() + "keep.txt", *expected["keep.txt"]);
  ASSERT_TRUE(converge(expected)) << describe();

  const Value gate(plat::Dictionary{{"point", Value("add_held")}});
  Gate adding(*cloud, gate);
  const std::string target = HTTPEngine::getPath("gone/");
  ASSERT_TRUE(cloud->hook("POST", "fault",
                          Value(plat::Dictionary{{"kind", Value("stall")}, {"method", Value("PUT")},
                                                 {"path", Value(target)}, {"gate", gate["point"]},
                                                 {"seconds", Value(int64_t{300})}, {"count", Value(int64_t{1})}})));
  const int64_t since = cloud->lastSeq();
  ASSERT_TRUE(plat::makeDirectories(b_.root() + "gone"));
  ASSERT_TRUE(convergetest::pumpNudging(
      {&b_},
      [&] {
        for (const Value& e : cloud->requests(since)) {
          if (e["method"].string() == "PUT" && e["target"].string().rfind(target, 0) == 0) return e["status"].isNull();
        }
        return false;
      },
      60))
      << describe();
  ASSERT_TRUE(plat::removeTree(b_.root() + "gone"));
  // A file made after it: once its row is there, B's watcher has judged
  // the removal.
  expected["marker.txt"] = "after the removal";
  writeInPlace(b_.root() + "marker.txt", *expected["marker.txt"]);
  ASSERT_TRUE(dltest::pumpUntil(
      [&] { return b_.sync->syncdb()->get_single_file("marker.txt").status != syncstatus::none; }, 30))
      << describe();
  ASSERT_TRUE(adding.release());
  ASSERT_TRUE(converge(expected)) << describe();
}

// A rename that changes only the letter case of a file or a folder, made on
// either computer, is a rename on the service and on the other computer:
// no side keeps the old name, and what is inside the folder follows.
TEST_P(SyncConverge, ARenameOfLetterCaseOnlyReachesTheOtherSide) {
  Tree expected{{"a.txt", "small a"}, {"Dir", std::nullopt}, {"Dir/in.txt", "inside"}};
  writeInPlace(a_.root() + "a.txt", *expected["a.txt"]);
  ASSERT_TRUE(plat::makeDirectories(a_.root() + "Dir"));
  writeInPlace(a_.root() + "Dir/in.txt", *expected["Dir/in.txt"]);
  ASSERT_TRUE(converge(expected)) << describe();
  const struct {
    Client* side;
    const char* from;
    const char* to;
  } renames[] = {
      {&a_, "a.txt", "A.txt"}, {&a_, "Dir", "dir"}, {&b_, "A.txt", "a.TXT"}, {&b_, "dir", "DIR"},
  };
  for (const auto& r : renames) {
    SCOPED_TRACE(std::string(r.side == &a_ ? "A: " : "B: ") + r.from + " -> " + r.to);
    ASSERT_EQ(::rename((r.side->root() + r.from).c_str(), (r.side->root() + r.to).c_str()), 0);
    Tree moved;
    for (auto it = expected.begin(); it != expected.end();) {
      const std::string& q = it->first;
      if (q == r.from || q.rfind(std::string(r.from) + "/", 0) == 0) {
        moved[r.to + q.substr(std::string(r.from).size())] = it->second;
        it = expected.erase(it);
      } else {
        ++it;
      }
    }
    expected.insert(moved.begin(), moved.end());
    ASSERT_TRUE(converge(expected)) << describe();
  }
}

// Two names on A that differ only in letter case: the service and B hold
// the first, A keeps both as they are and names the other in a notice;
// neither file is merged into the other or overwritten.
TEST_P(SyncConverge, NamesDifferingOnlyInCaseStayApartHere) {
  auto ui = plat::HeadlessToolkit::make();
  plat::Toolkit::setCurrent(ui);
  writeInPlace(a_.root() + "twin.txt", "the first");
  const Tree first{{"twin.txt", "the first"}};
  ASSERT_TRUE(converge(first)) << describe();
  writeInPlace(a_.root() + "Twin.txt", "the second");
  writeInPlace(a_.root() + "after.txt", "written after");
  Tree shared = first;
  shared["after.txt"] = "written after";
  Tree onA = shared;
  onA["Twin.txt"] = "the second";
  // Both settled: the service and B hold what they share, A that and its twin.
  const auto agreed = [&] {
    return settled(a_) && settled(b_) && service() == hashed(shared) && treeOf(b_.root()) == shared &&
           treeOf(a_.root()) == onA;
  };
  ASSERT_TRUE(convergetest::pumpNudging({&a_, &b_}, agreed, 240)) << describe();
  EXPECT_EQ(ui->count("notice", "[Twin.txt] 与同一文件夹中的 [twin.txt] 名称仅大小写不同"), 1u);
  // The file the service holds still syncs, the other stays as it is.
  writeInPlace(b_.root() + "twin.txt", "edited on B");
  shared["twin.txt"] = onA["twin.txt"] = "edited on B";
  ASSERT_TRUE(convergetest::pumpNudging({&a_, &b_}, agreed, 240)) << describe();
  plat::Toolkit::setCurrent(nullptr);
}

// A file on A that the user replaced by a symbolic link to a file outside
// the root: neither the link nor what it leads to goes up, the user is told;
// when B then edits the file, B's version lands on A and the link is kept
// in the Trash, the file it led to untouched.
TEST_P(SyncConverge, ALinkPutInPlaceOfAFileIsKeptWhenTheFileComesDown) {
  auto ui = plat::HeadlessToolkit::make();
  plat::Toolkit::setCurrent(ui);
  Tree expected{{"f.txt", "synced"}};
  writeInPlace(a_.root() + "f.txt", "synced");
  ASSERT_TRUE(converge(expected)) << describe();
  const std::string outside = dir_.path() + "/outside.txt";
  writeInPlace(outside, "kept outside");
  ASSERT_EQ(::unlink((a_.root() + "f.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (a_.root() + "f.txt").c_str()), 0);
  ASSERT_TRUE(convergetest::pumpNudging(
      {&a_, &b_},
      [&] {
        return ui->count("notice", "[f.txt] 是指向文件的符号链接，不同步") == 1 && settled(a_) && settled(b_) &&
               service() == hashed(expected) && treeOf(b_.root()) == expected;
      },
      120))
      << describe();
  expected["f.txt"] = "edited on B";
  writeInPlace(b_.root() + "f.txt", "edited on B");
  ASSERT_TRUE(converge(expected)) << describe();
  EXPECT_EQ(plat::readFile(outside), "kept outside");
  const std::string trash = plat::FreedesktopTrash::homeTrashDirectory() + "/files";
  size_t links = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink() && plat::readFile(it->path().string()) == "kept outside") ++links;
  }
  EXPECT_EQ(links, 1u) << describe();
  EXPECT_EQ(ui->count("notice", "本地的符号链接[f.txt]已被云端版本替换，原链接已移到废纸篓"), 1u);
  EXPECT_FALSE(synctest::describeLog().find("本地文件已修改，先保存云端版本再上传") != std::string::npos) << describe();
  plat::Toolkit::setCurrent(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Http, SyncConverge, ::testing::Values(false));

}  // namespace
