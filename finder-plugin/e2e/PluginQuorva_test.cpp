// The plug-in and the main application together, in one process as a test
// can have them: Quorva signed in against devcloud with its engines running
// and its named connection registered, and the extension module loaded by
// the headless host as Nautilus loads it, asking its providers about the
// files the sync engine wrote into its database.
#include <glib.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/interface/APIHosts.h"
#include "app/shell/IconMsg.h"
#include "app/shell/MyTimer.h"
#include "app/core/Util.h"
#include "app/trans/TransManager.h"
#include "app/core/QVMenuItem.h"
#include "app/windows/WebWindows.h"
#include "app/shell/shell_test_util.h"
#include "app/sync/SyncFileItem.h"
#include "app/sync/Syncdb.h"
#include "finder-plugin/core/fp_test_util.h"
#include "finder-plugin/e2e/plugin_quorva_fixture.h"
#include "finder-plugin/host/nautilus_host.h"
#include "platform/foundation/notification_center.h"
#include "platform/ipc/named_connection.h"
#include "tests/support/child_process.h"

namespace {

using plat::Array;
using plat::Dictionary;
using plat::Value;

class PluginQuorvaTest : public fptest::QuorvaSignedInTest {
protected:
  void signIn(const shelltest::Account& a) {
    QuorvaSignedInTest::signIn(a, {"我的.txt", "编辑.txt", "锁定.txt", "文档/b.txt", "共同资料/计划.txt", "只读资料/规定.txt"});
  }
};

TEST_F(PluginQuorvaTest, IconMsgAnswersOverTheNamedConnection) {
  const shelltest::Account a = teamUser(std::to_string(::getpid()) + "a", true);
  signIn(a);
  auto proxy = plat::RemoteProxy::lookup(IconMsg::kConnectionName);
  ASSERT_TRUE(proxy) << "registered at the login completion";
  EXPECT_TRUE(proxy->call("getReset")->boolValue()) << "completion raised the reset flag";
  EXPECT_FALSE(proxy->call("getReset")->boolValue()) << "seen by one call only";
  EXPECT_EQ(proxy->call("getSyncPath")->string(), root_);
  EXPECT_EQ(proxy->call("getDbPath")->string(), app().userdata()->getsyncdb());
  EXPECT_EQ(proxy->call("getMountname")->string(), "我的Quorva");
  EXPECT_EQ(proxy->call("getOrgID")->longLongValue(), a.org);
  EXPECT_GT(a.org, 0);

  // The history: a folder first once, at most five.
  app().userdata()->setHistoryArray({});
  EXPECT_EQ(proxy->call("getHistory")->count(), 0u);
  struct Step {
    std::string path;
    std::vector<std::string> history;
  };
  const Step steps[] = {
      {"/a/b/c.txt", {"/a/b"}},
      {"/a/b/d.txt", {"/a/b"}},
      {"bare.txt", {"/a/b"}},
      {"/top.txt", {"/a/b"}},
      {"/f2/x", {"/f2", "/a/b"}},
      {"/f3/x", {"/f3", "/f2", "/a/b"}},
      {"/f4/x", {"/f4", "/f3", "/f2", "/a/b"}},
      {"/f5/x", {"/f5", "/f4", "/f3", "/f2", "/a/b"}},
      {"/f6/x", {"/f6", "/f5", "/f4", "/f3", "/f2"}},
  };
  for (const Step& s : steps) {
    proxy->call("addHistory", {Value(s.path)});
    Array expected;
    for (const auto& h : s.history) expected.emplace_back(h);
    EXPECT_EQ(*proxy->call("getHistory"), Value(expected)) << s.path;
  }
  fptest::Raw raw(app().userdata()->getsyncdb());
  EXPECT_EQ(raw.column("select path from HISTORY"), (std::vector<std::string>{"/f6", "/f5", "/f4", "/f3", "/f2"}));

  // The web menu: "gMain" posts its notification, an index past the end does nothing.
  const QVMenuItem share = menuItem("分享", 0x110, "gMain"), lock = menuItem("锁定", 0x210, "gLock");
  app().userdata()->setMenuArray({share, lock});
  EXPECT_EQ(*proxy->call("getMenu"), Value(Array{Value(Array{Value("分享"), Value(0x110)}), Value(Array{Value("锁定"), Value(0x210)})}));
  std::mutex m;
  std::vector<Value> posted;
  plat::ScopedObserver watch("gMain", [&](const plat::Notification& n) {
    std::lock_guard<std::mutex> l(m);
    posted.push_back(n.object);
  });
  proxy->call("menuclick", {Value(2), Value(personal_ + "我的.txt")});
  proxy->call("menuclick", {Value(1), Value(personal_ + "我的.txt")});
  proxy->call("menuclick", {Value(0), Value(personal_ + "我的.txt")});
  // The action runs off the connection's threads.
  ASSERT_TRUE(until([&] {
    std::lock_guard<std::mutex> l(m);
    return !posted.empty();
  }, 30));
  {
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], Value(Array{Value(0), Value(personal_ + "我的.txt")}));
  }
  EXPECT_FALSE(proxy->call("menuclick", {Value("not a number"), Value(1)})->count()) << "wrong kinds are ignored";

  // A logout as after a refused token: the connection stays, the stopped
  // engine's objects too, but the answers say nobody is signed in.
  app().onLogout();
  ASSERT_TRUE(until([&] { return !app().bLogin(); }));
  auto after = plat::RemoteProxy::lookup(IconMsg::kConnectionName);
  ASSERT_TRUE(after) << "still registered";
  EXPECT_TRUE(after->call("getSyncPath")->isNull());
  EXPECT_EQ(after->call("getDbPath")->string(), "");
}

TEST(IconMsgPaths, DotsAreResolvedAndPathsThatClimbOutOrAreNotAbsoluteRefused) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/b/c", "/a/b/c"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/", "/a/b/"},
      {"/a/我的Quorva/../../etc", "/etc"},
      {"/..", std::nullopt},
      {"/a/../../b", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"a/b", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(IconMsg::normalizedPath(in), out) << in;
}

// The plug-in's actions reach the engine only for paths inside the sync
// folders; however often they come, one question is asked at a time and
// one make-link window is open.
TEST_F(PluginQuorvaTest, ActionsOutsideTheSyncFoldersAreRefusedAndActionsAreBounded) {
  signIn(teamUser(std::to_string(::getpid()) + "p", true));
  auto db = stopEnginesWithRows({menuItem("分享", 0x110, "gMain")});
  app().userdata()->setMenuArray({menuItem("分享", 0x110, "gMain")});
  plat::makeDirectories(home() + "/sync/我的Quorva-x/个人的文件");
  std::mutex m;
  std::vector<Value> posted;
  plat::ScopedObserver watch("gMain", [&](const plat::Notification& n) {
    std::lock_guard<std::mutex> l(m);
    posted.push_back(n.object);
  });
  auto proxy = plat::RemoteProxy::lookup(IconMsg::kConnectionName);
  ASSERT_TRUE(proxy);
  const size_t browsers = BrowserWebWindowController::openCount();
  const std::string refused[] = {
      "",
      "..",
      personal_ + "../../../etc",
      personal_ + "../../..",
      "/etc",
      home() + "/sync/我的Quorva-x/个人的文件",  // holds the sync path's letters, outside it
      "/tmp" + personal_,                      // the sync path inside another path
      "relative/个人的文件",
  };
  for (const std::string& p : refused) {
    ASSERT_TRUE(proxy->call("menusyncnow", {Value(p)})) << p;
    ASSERT_TRUE(proxy->call("menuclick", {Value(0), Value(p)})) << p;
  }
  // Then one inside, reached through "..", and many more of it at once.
  for (int i = 0; i < 50; ++i) proxy->call("menusyncnow", {Value(personal_ + "x/../文档")});
  for (int i = 0; i < 20; ++i) proxy->call("menumklink", {Value(home() + "/elsewhere")});
  proxy->call("menuclick", {Value(0), Value(personal_ + "x/../我的.txt")});
  bool drained = false;
  plat::MainThread::perform([&] { drained = true; });
  ASSERT_TRUE(until([&] { return drained && !ui->alerts().empty(); }, 30));
  const auto alerts = ui->alerts();
  ASSERT_EQ(alerts.size(), 1u) << "one question at a time";
  EXPECT_EQ(alerts[0].text, "是否确定立即重新同步[文档]文件夹？");
  fptest::Raw raw(app().userdata()->getsyncdb());
  EXPECT_EQ(raw.column("select path||' '||type from SYNCEDNOW"), std::vector<std::string>{"文档 0"});
  // The make-link window, and the page of the one web-menu entry.
  EXPECT_LE(BrowserWebWindowController::openCount(), browsers + 2) << "one make-link window";
  ASSERT_TRUE(until([&] {
    std::lock_guard<std::mutex> l(m);
    return !posted.empty();
  }, 30));
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(posted, std::vector<Value>{Value(Array{Value(0), Value(personal_ + "我的.txt")})}) << "only the path inside";
}

// The web menu as the program ships it: the menu document of its package,
// unpacked at the start, stored at the login completion and read by the
// module from the sync database; its entries carry the states and kinds
// of item the submenu shows them for.
TEST_F(PluginQuorvaTest, TheShippedWebMenuShowsInTheSubmenuAndReachesTheService) {
  signIn(teamUser(std::to_string(::getpid()) + "w", true));
  std::vector<std::string> titles;
  for (const auto& m : app().userdata()->menuArray()) titles.push_back(m.title());
  ASSERT_EQ(titles, (std::vector<std::string>{"在网页上查看", "查看历史版本", "添加到收藏夹"})) << "the program's menu.xml";
  app().setBLockMsg(false);

  // The module in a host process of its own, as the file manager loads it,
  // once its link to Quorva opened the lookup.
  struct Case {
    std::string path;
    std::vector<std::string> web;  // the web menu's entries shown
  };
  const Case cases[] = {
      {personal_ + "我的.txt", {"在网页上查看", "查看历史版本", "添加到收藏夹"}},
      {personal_ + "文档", {"在网页上查看", "添加到收藏夹"}},
      {home() + "/elsewhere.txt", {}},
  };
  plat::atomicWrite(home() + "/elsewhere.txt", "e");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string out = home() + "/host.out";
    const pid_t host = testsupport::spawnChild(
        FP_HOST, {FP_MODULE, "--wait", "menu", c.path},
        testsupport::childEnvironment({}, {"PATH", "HOME", "XDG_RUNTIME_DIR"}), out);
    ASSERT_GT(host, 0);
    // The test's main thread serves Quorva while the host asks.
    int rc = -1;
    ASSERT_TRUE(until([&] {
      int status = 0;
      if (::waitpid(host, &status, WNOHANG) != host) return false;
      rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }, 90));
    const std::string text = plat::readFile(out).value_or("");
    plat::removeTree(out);
    ASSERT_EQ(rc, 0) << text;
    for (const char* title : {"在网页上查看", "查看历史版本", "添加到收藏夹"}) {
      const bool shown = text.find(std::string("\n  ") + title + "\n") != std::string::npos;
      EXPECT_EQ(shown, std::find(c.web.begin(), c.web.end(), title) != c.web.end()) << title << " in\n" << text;
    }
  }

  // The favourite entry reaches the service, off the connection's threads.
  auto proxy = plat::RemoteProxy::lookup(IconMsg::kConnectionName);
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(proxy->call("menuclick", {Value(2), Value(personal_ + "我的.txt")}));
  EXPECT_TRUE(until([&] { return ui->count("notice", "我的.txt 收藏成功！") == 1; }, 30));

  // A service that takes the request and never answers holds neither the
  // caller of the favourite nor the next caller.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  APIHosts::setAll("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto slow = plat::RemoteProxy::lookup(IconMsg::kConnectionName);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->call("menuclick", {Value(2), Value(personal_ + "我的.txt")}, 5.0)) << "the favourite held its caller";
  EXPECT_EQ(slow->call("getSyncPath", {}, 5.0).value_or(Value()).string(), root_) << "and the next call";
  // The request fails once the silent service goes; the notice says so.
  ::close(silent);
  EXPECT_TRUE(until([&] { return ui->count("notice", "我的.txt 收藏失败！") == 1; }, 60));
  APIHosts::setAll(cloud().hostPort());
}

TEST(IconMsgPage, TheMakeLinkPageCarriesThePathAsItsFragment) {
  EXPECT_EQ(IconMsg::mkLinkURL("/c f", ""), "file:///c%20f/UI/default/chs/add_link.html");
  EXPECT_EQ(IconMsg::mkLinkURL("/c", "/home/u/my dir"),
            "file:///c/UI/default/chs/add_link.html#%2Fhome%2Fu%2Fmy%20dir");
}

TEST_F(PluginQuorvaTest, TheModuleShowsTheEngineStatesAndItsSubmenuReachesQuorva) {
  const shelltest::Account a = teamUser(std::to_string(::getpid()) + "b", true);
  const std::string linked = home() + "/linked";
  plat::makeDirectories(linked + "/inner");
  plat::atomicWrite(linked + "/inner/l.txt", "l");
  signIn(a);
  const QVMenuItem share = menuItem("分享", 0x110, "gMain"), unlock = menuItem("解锁", 0x210, "gLock");
  auto db = stopEnginesWithRows({share, unlock});
  // A linked folder with a file in step.
  db->add_link("链接", linked);
  db->add_new_file([] {
    SyncFileItem row;
    row.webpath = "链接/inner/l.txt";
    row.parent = "链接/inner";
    row.file = true;
    row.status = syncstatus::synced;
    return row;
  }());
  app().setBRemove(true);

  g_set_prgname("nautilus");
  fphost::NautilusHost host;
  std::string error;
  ASSERT_TRUE(host.load(FP_MODULE, &error)) << error;
  ASSERT_EQ(host.typeCount(), 1);
  EXPECT_TRUE(host.hasInfoProvider());
  EXPECT_TRUE(host.hasMenuProvider());
  ASSERT_TRUE(until([&] {
    host.pump();
    return host.lookupOpen();
  }, 15)) << "the module's link found Quorva";

  struct Case {
    std::string path;
    std::string emblem;
  };
  const Case cases[] = {
      {personal_ + "我的.txt", "quorva-synced"},          // in step
      {personal_ + "文档", "quorva-normally"},            // holds a file waiting
      {personal_ + "文档/b.txt", "quorva-normally"},      // being uploaded
      {personal_ + "锁定.txt", "quorva-lock"},            // locked by another member
      {personal_ + "编辑.txt", "quorva-edit"},            // being edited here
      {personal_ + "不同步", "quorva-unsync"},            // excluded
      {personal_ + "共同资料", "quorva-unsync"},          // a team root's name: refused here
      {root_ + "stray.txt", "quorva-unsync"},             // beside the areas
      {linked + "/inner/l.txt", "quorva-synced"},         // in a linked folder
      {team_ + "共同资料/计划.txt", "quorva-synced"},     // a team share
      {team_ + "只读资料/规定.txt", "quorva-synced"},     // read-only: in step, nothing to edit
      {personal_ + "新.txt", ""},                         // no row yet
      {home() + "/elsewhere.txt", ""},                    // outside every sync folder
  };
  for (const Case& c : cases) {
    const auto emblems = host.emblemsFor(c.path);
    EXPECT_EQ(emblems, c.emblem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.emblem})
        << c.path;
  }

  // The submenu, per selection. Each menu reports its selection too: no
  // lock notice for these.
  app().setBLockMsg(false);
  auto labels = [](const std::vector<fphost::HostMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.label);
    return out;
  };
  auto top = host.menuFor({personal_ + "我的.txt"});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].label, "我的Quorva");
  EXPECT_EQ(labels(top[0].submenu), (std::vector<std::string>{"打开同步文件夹", "最近浏览的文件夹", "分享"}));
  EXPECT_EQ(labels(top[0].submenu[0].submenu), (std::vector<std::string>{root_, linked}));
  EXPECT_EQ(labels(host.menuFor({personal_ + "锁定.txt"})[0].submenu),
            (std::vector<std::string>{"打开同步文件夹", "最近浏览的文件夹", "解锁"}));
  EXPECT_EQ(labels(host.menuFor({personal_ + "文档"})[0].submenu),
            (std::vector<std::string>{"打开同步文件夹", "最近浏览的文件夹", "立即重新同步"}));
  EXPECT_EQ(labels(host.menuFor({home()})[0].submenu),
            (std::vector<std::string>{"打开同步文件夹", "同步到云端", "最近浏览的文件夹"}));
  EXPECT_TRUE(host.menuFor({home() + "/elsewhere.txt"})[0].submenu.size() == 2) << "a file outside: nothing to do with it";

  // The selection the file manager asks a menu for reaches Quorva's side
  // bar, and a file another member locked gets its notice once.
  app().setBRightBar(true);
  const std::string lockNotice = "[锁定.txt]已经被锁定，您只能以只读方式查看。如需修改，请点击独占修改";
  // The record's member is whoever the engine's row names.
  struct Selection {
    std::string path;
    bool background;  // the folder shown, nothing selected in it
    std::string head, tail;
  };
  const Selection selections[] = {
      {personal_ + "我的.txt", false, R"({"webpath":"我的.txt","status":2,)", R"("isshare":0,"local":0,"type":1})"},
      {personal_ + "锁定.txt", false, R"({"webpath":"锁定.txt","status":3,)", R"("isshare":0,"local":0,"type":1})"},
      {personal_ + "文档", true, R"({"webpath":"文档","status":1,)", R"("isshare":0,"local":0,"type":1})"},
  };
  // The menus above reported their selections too, and a slow main loop may
  // still hold them: the side bar showing a last one of its own means they
  // are all behind us before the lock notices are switched on.
  host.menuFor({personal_ + "编辑.txt"});
  ASSERT_TRUE(until([&] { return sideBar().find("编辑.txt") != std::string::npos; }, 10)) << sideBar();
  app().setBLockMsg(true);
  for (const Selection& sel : selections) {
    host.pump();  // each selection a turn of the file manager's main loop of its own
    host.menuFor({sel.path}, sel.background);
    ASSERT_TRUE(until([&] { return sideBar().rfind(sel.head, 0) == 0; }, 10)) << sel.path << ": " << sideBar();
    const std::string record = sideBar();
    EXPECT_EQ(record.substr(record.size() - std::min(record.size(), sel.tail.size())), sel.tail) << record;
  }
  EXPECT_TRUE(until([&] { return ui->count("notice", lockNotice) == 1; }, 10));
  // Several items, and items outside the sync folder, leave the side bar as it is.
  const std::string before = sideBar();
  const size_t calls = [&] {
    auto bar = ui->window("RightSideWindowController");
    return std::dynamic_pointer_cast<plat::HeadlessWebView>(bar->content())->calls().size();
  }();
  host.menuFor({personal_ + "我的.txt", personal_ + "编辑.txt"});
  host.menuFor({home() + "/elsewhere.txt"});
  host.menuFor({personal_ + "编辑.txt"});  // the last one, for the order
  ASSERT_TRUE(until([&] { return sideBar().find("编辑.txt") != std::string::npos; }, 10));
  {
    auto bar = ui->window("RightSideWindowController");
    EXPECT_EQ(std::dynamic_pointer_cast<plat::HeadlessWebView>(bar->content())->calls().size(), calls + 1) << before;
  }
  EXPECT_EQ(ui->count("notice", lockNotice), 1);

  // The actions reach Quorva and do their work there.
  app().userdata()->setMenuArray({share, unlock});
  std::mutex m;
  std::vector<Value> posted;
  plat::ScopedObserver watch("gMain", [&](const plat::Notification& n) {
    std::lock_guard<std::mutex> l(m);
    posted.push_back(n.object);
  });
  const size_t beforeShare = BrowserWebWindowController::openCount();
  host.menuFor({personal_ + "我的.txt"});
  ASSERT_TRUE(host.activate({"我的Quorva", "分享"}));
  ASSERT_TRUE(until([&] {
    std::lock_guard<std::mutex> l(m);
    return !posted.empty();
  }, 10));
  // Its web page opens on the main thread before the next action is taken.
  ASSERT_TRUE(until([&] { return BrowserWebWindowController::openCount() == beforeShare + 1; }, 10));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(posted[0], Value(Array{Value(0), Value(personal_ + "我的.txt")}));
  }

  const size_t browsers = BrowserWebWindowController::openCount();
  host.menuFor({home()});
  ASSERT_TRUE(host.activate({"我的Quorva", "同步到云端"}));
  ASSERT_TRUE(until([&] { return BrowserWebWindowController::openCount() == browsers + 1; }, 10)) << "the make-link page";
  auto page = ui->window("BrowserWebWindowController");
  ASSERT_TRUE(page);
  EXPECT_EQ(std::dynamic_pointer_cast<plat::HeadlessWebView>(page->content())->currentURL(), IconMsg::mkLinkURL(app().userdata()->configPath(), home()));

  ui->answerNextAlert(plat::kAlertFirstButtonReturn);  // "是"
  host.menuFor({personal_ + "文档"});
  ASSERT_TRUE(host.activate({"我的Quorva", "立即重新同步"}));
  ASSERT_TRUE(until([&] { return ui->count("alert", "是否确定立即重新同步[文档]文件夹？") == 1; }, 10));
  // Answered "是": the folder is queued for a resync (the engine takes the
  // request up on its next pass).
  bool queued = false;
  fptest::Raw syncdb(app().userdata()->getsyncdb());
  until([&] {
    queued = queued || !syncdb.column("select path from SYNCEDNOW where path='文档'").empty();
    return queued;
  }, 10);
  EXPECT_TRUE(queued);

  // Quorva ends: the module closes its lookup and shows nothing.
  stopApp();
  ASSERT_TRUE(until([&] {
    host.pump();
    return !host.lookupOpen();
  }, 15));
  EXPECT_TRUE(host.emblemsFor(personal_ + "我的.txt").empty());
}

TEST(PluginModule, ItRefusesToRunInAnyOtherProcess) {
  // A program that is not the file manager loads it: no provider starts.
  const std::string cmd = std::string(FP_HOST) + " " + FP_MODULE + " --prgname gedit emblems /tmp > /dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 3);
}

}  // namespace
