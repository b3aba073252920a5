// The transfer list, the settings window and the two progress dialogs on the
// headless toolkit, in a signed-in application against devcloud: what each
// shows follows the transfer engine, the settings database, the flags and
// the move's notifications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "Framework/HCHTTP/HCHTTPRequest.h"
#include "app/windows/LookTransWindowController.h"
#include "app/windows/ProgressDialogs.h"
#include "app/core/ProxySecrets.h"
#include "app/core/QVLog.h"
#include "app/core/Util.h"
#include "app/windows/SettingWindowController.h"
#include "app/trans/TransManager.h"
#include "app/windows/window_test_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/net/proxy_settings.h"
#include "platform/system/autostart.h"
#include "tests/support/test_proxy.h"

namespace shelltest {
namespace {

// ---- Texts of the transfer list ----

TEST(TransListTexts, SpeedsAndProgress) {
  // Each speed in bytes per second is shown in K/S with two decimals up to and including 1048576,
  // and in M/S only above it. For example, 1536 / 1024 = 1.50 K/S, 1048576 / 1024 = 1024.00 K/S,
  // and 5 * 1048576 + 524288 = 5767168, which shows as 5.50 M/S.
  struct Case {
    uint64_t speed;
    const char* text;
  } speeds[] = {{0, "0.00 K/S"},           {1536, "1.50 K/S"},         {1048575, "1024.00 K/S"},
                {1048576, "1024.00 K/S"},  {1048577, "1.00 M/S"},      {5 * 1048576 + 524288, "5.50 M/S"}};
  // The streamed speed names the failing case, because EXPECT_EQ alone would not show which input
  // was used.
  for (const auto& c : speeds) EXPECT_EQ(LookTransWindowController::GetSpeed(c.speed), c.text) << c.speed;
  // Progress is a fraction of 1 shown as a whole percent, cut down rather than rounded (0.999
  // gives 99%). NaN and negatives show 0%, and anything above 1, infinity included, shows 100%.
  struct P {
    double progress;
    const char* text;
  } progress[] = {{0, "0%"},
                  {0.5, "50%"},
                  {0.999, "99%"},
                  {1, "100%"},
                  {std::nan(""), "0%"},
                  {-3, "0%"},
                  {1e300, "100%"},
                  {std::numeric_limits<double>::infinity(), "100%"},
                  {1.5, "100%"}};
  for (const auto& c : progress) EXPECT_EQ(LookTransWindowController::progressText(c.progress), c.text);
}

class TransListTest : public WindowTest {
protected:
  // Returns the application's controller for the transfer list. While a window is open it is the
  // same one each time, as the ownership test below checks.
  std::shared_ptr<LookTransWindowController> open() {
    auto c = app().getLookTransWindowController();
    return c;
  }
  // Runs one refresh to its display step.
  bool refresh(LookTransWindowController& c) {
    // The reload counter is read before the reload starts, so the wait below can tell this
    // reload's display step from any earlier one.
    const int64_t before = c.reloads();
    c.reloadTableView();
    // The result is false if the counter has not grown within the 30 timeout, so callers can
    // ASSERT on it or poll it inside a longer until.
    return until([&] { return c.reloads() > before; }, 30);
  }
  // The header is the lblSyncCount label of the controller's form.
  static std::string header(const LookTransWindowController& c) { return c.form()->text("lblSyncCount"); }
};

TEST_F(TransListTest, TheHeaderFollowsTheNetworkThePauseAndTheCount) {
  const Account a = newUser();
  launch(true);
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  // The list is opened only once the transfer engine exists, because its first state before any
  // reload is what is checked next.
  ASSERT_TRUE(until([&] { return app().trans() != nullptr; }));
  auto c = open();
  auto& f = *c->form();
  EXPECT_TRUE(f.rotating("imageSync")) << "turns while it loads";
  EXPECT_EQ(header(*c), "加载中...");

  // Link up, sync started and a count of 0 is the finished state. In that state the alert label
  // shows and all four speed controls are hidden.
  app().setBLink(true);
  app().setBSyncStart(true);
  app().setSynccount(0);
  ASSERT_TRUE(refresh(*c));
  EXPECT_EQ(header(*c), "已同步完");
  EXPECT_EQ(f.image("imageSync"), "bgTranSyncFinish.tiff");
  EXPECT_FALSE(f.rotating("imageSync"));
  EXPECT_TRUE(f.visible("lblAlert"));
  for (const char* id : {"lblDownSpeed", "lblUpSpeed", "imageDownload", "imageUpload"}) EXPECT_FALSE(f.visible(id));

  // The periodic job writes another count (here 0) while the reload fetches
  // the rows: the header and the turning icon both show the count the
  // reload read.
  app().setSynccount(7);
  // The counter is read between writing 7 and starting the reload, so the wait below matches this
  // reload only.
  const int64_t reloaded = c->reloads();
  c->reloadTableView();
  // The 0 is written while the reload fetches its rows. Expecting 7 and a turning icon afterwards
  // shows that the header and the icon take the count the reload read, not a later one.
  app().setSynccount(0);
  ASSERT_TRUE(until([&] { return c->reloads() > reloaded; }, 30));
  // Writing 7 again here makes the application's count agree with what is displayed for the rest
  // of the test.
  app().setSynccount(7);
  EXPECT_EQ(header(*c), "正在同步7个文件");
  EXPECT_FALSE(f.visible("lblAlert"));
  EXPECT_TRUE(f.rotating("imageSync"));
  for (const char* id : {"lblDownSpeed", "lblUpSpeed", "imageDownload", "imageUpload"}) EXPECT_TRUE(f.visible(id));
  // rfind with position 0 checks for a prefix: the speed labels start with their caption and the
  // value follows.
  EXPECT_EQ(f.text("lblDownSpeed").rfind("下载速度:", 0), 0u);
  EXPECT_EQ(f.text("lblUpSpeed").rfind("上传速度:", 0), 0u);

  // Down or paused: the header says so at once and the table is left alone.
  struct Case {
    // Each case sets the link and start flags. The header text and icon are expected to change at
    // once, without waiting for any refresh.
    bool link, start;
    const char* text;
    const char* image;
  } cases[] = {{false, true, "网络已断开", "btnPopNotLink.tiff"}, {true, false, "暂停同步中", "bgTranSyncStop.tiff"}};
  for (const auto& k : cases) {
    app().setBLink(k.link);
    app().setBSyncStart(k.start);
    const int64_t before = c->reloads();
    c->reloadTableView();
    EXPECT_EQ(header(*c), k.text);
    EXPECT_EQ(f.image("imageSync"), k.image);
    EXPECT_FALSE(f.rotating("imageSync"));
    // The predicate never holds, so this call runs out its whole 0.3 timeout. That gives a reload
    // that was wrongly started time to count before reloads() is compared.
    until([] { return false; }, 0.3);
    EXPECT_EQ(c->reloads(), before) << k.text;
  }
  // Both flags are restored so that any later refresh of this application sees the normal
  // connected and started state.
  app().setBLink(true);
  app().setBSyncStart(true);
}

TEST_F(TransListTest, RowsFollowARealUploadAndDownload) {
  const Account a = newUser();
  // A file of the account whose download the service holds part-way.
  ASSERT_TRUE(cloud().hook("POST", "fault",
                           Value(Dictionary{{"kind", Value("stall")}, {"path", Value("/content/")},
                                            {"after", Value(int64_t(256 * 1024))}, {"seconds", Value(4)},
                                            {"count", Value(2)}})));
  // The file is put on the account before launch, so the first sync after sign-in has it to
  // download.
  ASSERT_TRUE(cloud().hook(
      "POST", "files",
      Value(Dictionary{{"username", Value(a.username)},
                       {"files", Value(plat::Array{Value(Dictionary{{"path", Value("下载的")},
                                                                    {"size", Value(int64_t(2 * 1024 * 1024))}})})}})));
  launch(true);
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  auto c = open();
  const std::string personal = syncRoot() + "个人的文件/";
  // The lambda finds a row by the text of its TransFileName cell, or returns nullopt when no row
  // has that name.
  auto rowOf = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t r = 0; r < c->numberOfRowsInTableView(); ++r) {
      if (c->viewForTableColumn("TransFileName", r)->text == name) return r;
    }
    return std::nullopt;
  };
  // With a count of 1 the header below reads as syncing one file.
  app().setSynccount(1);
  // refresh is retried inside the 120 wait because the row only appears once the engine has
  // started the download.
  ASSERT_TRUE(until([&] { return refresh(*c) && rowOf("下载的"); }, 120));
  size_t r = *rowOf("下载的");
  EXPECT_EQ(c->viewForTableColumn("TransType", r)->text, "下载");
  // The icon value follows the file name's extension: a name without one gives an empty fileIcon,
  // while the .bin upload below gives its own name.
  EXPECT_EQ(c->viewForTableColumn("TransFileName", r)->fileIcon, "") << "a name without extension has no icon";
  // The size cell uses the same unit conversion as Util, so the test does not depend on that
  // function's format.
  EXPECT_EQ(c->viewForTableColumn("TransFileSize", r)->text, Util::convertFileUnitSize(2 * 1024 * 1024));
  const std::string progress = c->viewForTableColumn("TransProgress", r)->text;
  EXPECT_EQ(progress.back(), '%');
  EXPECT_LT(std::stoi(progress), 100);
  EXPECT_EQ(header(*c), "正在同步1个文件");
  // Removing the faults lets the stalled download finish. The row must then leave the list once
  // the file on disk has its full 2 MiB.
  ASSERT_TRUE(cloud().hook("DELETE", "faults"));
  ASSERT_TRUE(until([&] { return plat::fileSize(personal + "下载的").value_or(0) == 2u * 1024 * 1024; }, 120));
  ASSERT_TRUE(until([&] { return refresh(*c) && !rowOf("下载的"); }, 120));

  // An upload whose finish the service holds.
  const Value finish(Dictionary{{"point", Value("upload_finish")}});
  // Holding the upload_finish point keeps the upload in the engine, so its row can be read before
  // it is released at the end of this part.
  ASSERT_TRUE(cloud().hook("POST", "hold", finish));
  // The size of 3 MiB plus 17 bytes is not a whole unit, so the size cell is compared against the
  // conversion of an uneven number.
  const std::string sent(3 * 1024 * 1024 + 17, 'u');
  ASSERT_TRUE(plat::atomicWrite(personal + "上传的.bin", sent));
  ASSERT_TRUE(until([&] { return refresh(*c) && rowOf("上传的.bin"); }, 120));
  r = *rowOf("上传的.bin");
  EXPECT_EQ(c->viewForTableColumn("TransType", r)->text, "上传");
  EXPECT_EQ(c->viewForTableColumn("TransFileName", r)->fileIcon, "上传的.bin");
  EXPECT_EQ(c->viewForTableColumn("TransFileSize", r)->text, Util::convertFileUnitSize(sent.size()));
  // Column 1 of the table's own rows holds the same name as the view's cell, which shows the form
  // draws what viewForTableColumn returns.
  EXPECT_EQ(c->form()->rows("transTableView")[r][1].text, "上传的.bin");
  ASSERT_TRUE(cloud().hook("POST", "release", finish));
  ASSERT_TRUE(until([&] { return refresh(*c) && !rowOf("上传的.bin"); }, 120));
  // A column id the controller does not know raises plat::Exception instead of returning a cell.
  EXPECT_THROW(c->viewForTableColumn("Other", 0), plat::Exception);
}

TEST_F(TransListTest, EachOpeningIsANewControllerAndOnlyItsOwnWindowStopsIt) {
  const Account a = newUser();
  launch(true);
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  auto first = open();
  // The weak pointer lets the test see when the last owner of the first controller releases it.
  std::weak_ptr<LookTransWindowController> gone = first;
  EXPECT_EQ(open(), first) << "open: the same window";
  // Another window's closing leaves the list refreshing.
  auto settings = app().getSettingWindowController();
  // Closing the settings window must not stop the list. The refresh that follows proves the list
  // still reloads.
  settings->close();
  EXPECT_TRUE(first->bShow());
  ASSERT_TRUE(refresh(*first));
  first->close();
  EXPECT_FALSE(first->bShow());
  first.reset();
  // Once the test drops its own pointer the weak pointer expires, so the application holds no
  // strong reference to a closed list.
  EXPECT_TRUE(until([&] { return gone.expired(); })) << "the application lets go of it";
  auto second = open();
  EXPECT_TRUE(second->bShow());
  // A reload count of 0 marks a fresh controller, and the registered window now shows this
  // controller's form.
  EXPECT_EQ(second->reloads(), 0) << "a new controller";
  EXPECT_EQ(ui->window("LookTransWindowController")->form(), second->form());
}

TEST_F(TransListTest, TheLogDrawerShowsTheBoundedLogAndCopiesIt) {
  const Account a = newUser();
  launch(true);
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  auto c = open();
  auto& f = *c->form();
  QVLog& log = QVLog::sharedQVLog();
  // The 3000 lines go past the bound. file2999 must show while file2499 must not, which holds only
  // if the view keeps no more than the newest 500 lines.
  for (int i = 0; i < 3000; ++i) log.addLogNormalFile("file" + std::to_string(i), "上传成功:");
  log.flush();
  // The log view stays hidden until btnLog opens the drawer. The button's title then changes and
  // the view is read-only.
  EXPECT_FALSE(f.visible("logTextView"));
  ASSERT_TRUE(f.click("btnLog"));
  EXPECT_TRUE(f.visible("logTextView"));
  EXPECT_EQ(f.text("btnLog"), "收起日志");
  EXPECT_FALSE(f.editable("logTextView"));
  EXPECT_EQ(f.lineCount("logTextView"), QVLog::kMaxLines);
  EXPECT_NE(f.logText("logTextView").find("上传成功:file2999\n"), std::string::npos);
  EXPECT_EQ(f.logText("logTextView").find("上传成功:file2499\n"), std::string::npos);

  // Newer lines come in at the next refresh; the view stays at the bound.
  for (int i = 0; i < 700; ++i) log.addLogErrorFile("late" + std::to_string(i), "失败:");
  log.flush();
  ASSERT_TRUE(refresh(*c));
  EXPECT_EQ(f.lineCount("logTextView"), QVLog::kMaxLines);
  EXPECT_NE(f.logText("logTextView").find("失败:late699\n"), std::string::npos);
  EXPECT_EQ(f.control("logTextView").lines.back().color, (plat::Color{1, 0, 0, 1}));

  ASSERT_TRUE(f.click("btnCopyLog"));
  // The copy reaches the clipboard asynchronously, so the test waits for it to be non-empty before
  // comparing it with the view's text.
  ASSERT_TRUE(until([&] { return !ui->clipboardText().empty(); }));
  EXPECT_EQ(ui->clipboardText(), f.logText("logTextView"));

  // Cleared, the next line still shows.
  ASSERT_TRUE(f.click("btnClearLog"));
  // Clearing empties both the view and the log's own array. A line added afterwards is the only
  // one shown after the next refresh.
  EXPECT_EQ(f.lineCount("logTextView"), 0u);
  EXPECT_TRUE(log.arrLogData().empty());
  log.addLogNormalFile("after", "下载成功:");
  log.flush();
  ASSERT_TRUE(refresh(*c));
  EXPECT_EQ(f.lineCount("logTextView"), 1u);
  EXPECT_NE(f.logText("logTextView").find("下载成功:after"), std::string::npos);

  ASSERT_TRUE(f.click("btnLog"));
  EXPECT_FALSE(f.visible("logTextView"));
  EXPECT_EQ(f.text("btnLog"), "详细日志");
  // The drawer accepts the proposed size unchanged and refuses to close by dragging, so only
  // btnLog opens and shuts it.
  EXPECT_EQ(c->drawerWillResizeContents({400, 0}, {400, 160}), (plat::Size{400, 160}));
  EXPECT_FALSE(c->drawerShouldClose()) << "dragged shut: refused";
  c->close();
  EXPECT_EQ(log.logCount(), 0) << "the next window shows the log from its first line";
}

// ---- The settings window ----

class SettingsWindowTest : public WindowTest {
protected:
  // Each call asks the application for the settings controller. The proxy cases below reopen it
  // after every close.
  std::shared_ptr<SettingWindowController> open() { return app().getSettingWindowController(); }
  std::shared_ptr<SettingsDb> db() { return app().settingsdb(); }
  // A new user signed in, the window open on its account page.
  std::shared_ptr<SettingWindowController> openAccountPage(const Account& a) {
    launch(true);
    signIn(a);
    // A fatal failure in signIn makes this return nullptr, and callers then stop at
    // ASSERT_TRUE(c).
    if (::testing::Test::HasFatalFailure()) return nullptr;
    auto c = open();
    // Cell 1 of matSettingType is the account page; the page test below checks this.
    EXPECT_TRUE(c->form()->click("matSettingType.1"));
    return c;
  }
};

// With the HTTPS switch on, the message poll's request goes over TLS from
// the message queue's thread, which then holds TLS state of its own until it
// ends. The application's end joins that thread: left running to the end
// of the process, its state outlived the TLS library's own clean-up and was
// reported as leaked (the ASan build checks that at exit).
TEST_F(SettingsWindowTest, AMessagePollOverHTTPSEndsItsThreadWithTheApplication) {
  const auto messageThreads = [] {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string comm = plat::readFile(it->path().string() + "/comm").value_or("");
      if (comm.rfind("com.quorva.msg", 0) == 0) ++n;
    }
    return n;
  };
  const Account a = newUser();
  launch(true);
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  // The log capture is started before the poll so that the failure line can be found below.
  plat::LogCapture log(true);
  app().setBHttps(true);
  app().pollMessagesSoon();
  // The service here speaks plain HTTP: the handshake fails.
  const auto pollFailed = [&] {
    for (const auto& line : log.lines()) {
      if (line.find("https://") != std::string::npos && line.find("/client_updates failed") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // The failed poll line shows the request went out over https from the message thread. One such
  // thread exists at that point.
  ASSERT_TRUE(until(pollFailed, 30));
  EXPECT_EQ(messageThreads(), 1);  // the poll's thread, started for it
  // HTTPS is switched off again before stopping, so the stored flag does not carry into later
  // tests. The count of 0 after stopApp shows the thread ended with the application.
  app().setBHttps(false);
  stopApp();
  EXPECT_EQ(messageThreads(), 0);
}

TEST_F(SettingsWindowTest, EverySwitchIsStoredAtOnceAndSetsItsFlag) {
  const Account a = newUser();
  launch(true);
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  auto c = open();
  auto& f = *c->form();
  struct Case {
    const char* id;
    std::function<bool()> stored;
    // The stored value is read through the window's database connection, and the flag through the
    // application's accessor.
    std::function<bool()> flag;  // null: the switch sets none
  } cases[] = {
      {"btnBasePrompt", [&] { return db()->getprompt(); }, nullptr},
      {"btnBaseAutoRun", [&] { return db()->getautorun(); }, nullptr},
      {"btnBaseBlack", [&] { return db()->getblacktray(); }, [] { return app().bBlacktray(); }},
      {"btnBaseLocal", [&] { return db()->getlocal(); }, [] { return app().bLocal(); }},
      {"btnBaseHttps", [&] { return db()->gethttps(); }, [] { return app().bHttps(); }},
      {"btnBaseRecycbin", [&] { return db()->getdelete2recyclebin(); }, [] { return app().bRecyclebin(); }},
      {"btnBaseMenu", [&] { return db()->getrightbar(); }, [] { return app().bLockMsg(); }},
  };
  // The LAN switch says what it shares, to whom.
  EXPECT_NE(f.text("lblBaseLocal").find("同一网络"), std::string::npos);
  EXPECT_NE(f.text("lblBaseLocal").find("内容哈希"), std::string::npos);
  // ... as the switch's own second line, not a row of its own.
  EXPECT_TRUE(f.control("lblBaseLocal").subtitle);
  // The lambda returns the layout row of a control id from the form's order, or -1 if the id is
  // not in the form.
  auto rowOf = [&](const std::string& id) {
    for (const auto& [name, row] : f.order()) {
      if (name == id) return row;
    }
    return -1;
  };
  // The LAN label shares the row of its switch, while the HTTPS switch sits on a row of its own.
  EXPECT_EQ(rowOf("lblBaseLocal"), rowOf("btnBaseLocal"));
  EXPECT_NE(rowOf("btnBaseLocal"), rowOf("btnBaseHttps"));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(f.checked(k.id), k.stored()) << "filled from the database";
    // Each switch is clicked twice, so it is checked both turning on and turning off from whatever
    // state the database gave it.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(f.click(k.id));
      const bool now = f.checked(k.id);
      // Read back from a second connection to the file.
      auto fresh = SettingsDb::initpath(app().userdata()->getsetting());
      EXPECT_EQ(k.stored(), now);
      if (k.flag) {
        EXPECT_EQ(k.flag(), now);
      }
      // Autorun is the one switch with an effect outside the database, so it is also checked
      // through the fresh connection and the system's login items.
      if (std::string(k.id) == "btnBaseAutoRun") {
        EXPECT_EQ(fresh->getautorun(), now);
        EXPECT_EQ(Util::findAppAsLoginItem(), now) << "the login item";
      }
    }
  }
  // HTTPS is switched off again so that later requests in this application go over plain HTTP.
  app().setBHttps(false);
}

TEST_F(SettingsWindowTest, BeforeLoginTheAccountButtonsAreOffAndThePagesSwitch) {
  launch(true);  // no stored account: nobody signed in
  auto c = open();
  auto& f = *c->form();
  // With nobody signed in the user name is empty and the three account buttons are disabled. The
  // computer name still comes from UserData.
  EXPECT_EQ(f.text("txtSetUserName"), "");
  EXPECT_FALSE(f.enabled("btnSetUserLogout"));
  EXPECT_FALSE(f.enabled("btnSetUserMove"));
  EXPECT_FALSE(f.enabled("btnSetUserSelect"));
  EXPECT_EQ(f.text("txtSetUserComputer"), UserData::getcomputer());
  EXPECT_EQ(f.currentPage(), SettingWindowController::kBaseView);
  ASSERT_TRUE(f.click("matSettingType.1"));
  EXPECT_EQ(f.currentPage(), SettingWindowController::kUserView);
  EXPECT_FALSE(f.click("btnSetUserMove")) << "disabled";
  // This call turns the open window to the proxy page, the same page that cell 2 of the matrix
  // selects.
  c->onLoginJumpSettingAgentView();
  EXPECT_EQ(f.currentPage(), SettingWindowController::kAgentView);
  EXPECT_NE(f.textColor("matSettingType.2"), f.textColor("matSettingType.0")) << "the chosen cell stands out";
  // The application's own way there: the settings on their proxy page.
  ASSERT_TRUE(f.click("matSettingType.0"));
  // The window is first moved to the base page, so reaching kAgentView proves the application's
  // handler turned it.
  app().onBtnJumpSettingAgentViewClicked();
  EXPECT_EQ(f.currentPage(), SettingWindowController::kAgentView);
  // Nothing set: host, port, the box, user and password all off.
  for (const char* id : {"txtSetAgentIp", "txtSetAgentPort", "btnSetAgentNeedUser", "txtSetAgentUserName",
                         "txtSetAgentPassword"}) {
    EXPECT_FALSE(f.enabled(id)) << id;
  }
  // Type 2 enables the host field, while the user fields stay off until the need-user box is
  // checked.
  ASSERT_TRUE(f.choose("comSetAgentType", 2));
  EXPECT_TRUE(f.enabled("txtSetAgentIp"));
  EXPECT_FALSE(f.enabled("txtSetAgentUserName"));
  ASSERT_TRUE(f.click("btnSetAgentNeedUser"));
  EXPECT_TRUE(f.enabled("txtSetAgentUserName"));
  EXPECT_TRUE(f.enabled("txtSetAgentPassword"));
}

TEST_F(SettingsWindowTest, TheProxyPageStoresWhatItShouldAndRefusesWhatCannotWork) {
  const Account a = newUser();
  launch(true);
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  struct Case {
    const char* name;
    int type;
    std::string host, port;
    bool needuser;
    std::string user, password;
    const char* refusal;  // null: stored
    int64_t storedType;
    std::string storedHost;
    int64_t storedPort;
    std::string storedUser, storedPassword;
  } cases[] = {
      {"http with user", 1, "127.0.0.1", "3128", true, "bob", "s3cret pw", nullptr, 1, "127.0.0.1", 3128, "bob",
       "s3cret pw"},
      {"http, box off", 1, "proxy.example.test", "8080", false, "ignored", "ignored", nullptr, 1,
       "proxy.example.test", 8080, "", ""},
      {"none clears", 0, "left.example.test", "99", true, "x", "y", nullptr, 0, "", 0, "", ""},
      {"empty host", 1, "", "8080", false, "", "", "请输入正确的代理服务器地址！", 0, "", 0, "", ""},
      {"port zero", 2, "h.example.test", "0", false, "", "", "代理端口必须是1到65535之间的数字！", 0, "", 0, "", ""},
      {"port too big", 2, "h.example.test", "65536", false, "", "", "代理端口必须是1到65535之间的数字！", 0, "", 0, "", ""},
      {"port text", 1, "h.example.test", "80x", false, "", "", "代理端口必须是1到65535之间的数字！", 0, "", 0, "", ""},
  };
  // The cases run in order and share one database. The refused cases expect type 0 and empty
  // values because the "none clears" case just before them stored that state and a refusal stores
  // nothing.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = open();
    auto& f = *c->form();
    c->onLoginJumpSettingAgentView();
    ASSERT_TRUE(f.choose("comSetAgentType", k.type));
    if (k.type != 0) {
      f.type("txtSetAgentIp", k.host);
      f.type("txtSetAgentPort", k.port);
      // The box is clicked only when its state differs from the case, since it keeps its value
      // from the last stored settings when the window reopens.
      if (f.checked("btnSetAgentNeedUser") != k.needuser) f.click("btnSetAgentNeedUser");
      if (k.needuser) {
        f.type("txtSetAgentUserName", k.user);
        f.type("txtSetAgentPassword", k.password);
      }
    }
    // The alert count is taken before the click, so exactly one new alert marks a refusal.
    const size_t alerts = ui->alerts().size();
    ASSERT_TRUE(f.click("btnAgentEnter"));
    if (k.refusal) {
      ASSERT_EQ(ui->alerts().size(), alerts + 1);
      EXPECT_EQ(ui->alerts().back().text, k.refusal);
      EXPECT_EQ(ui->alerts().back().parent, c->window()) << "a sheet of the settings window";
      EXPECT_FALSE(c->window()->isClosed()) << "the page stays for a correction";
      // A refused page stays open, so it is closed here for the next case to open it afresh.
      c->close();
    } else {
      EXPECT_TRUE(c->window()->isClosed());
    }
    auto fresh = SettingsDb::initpath(app().userdata()->getsetting());
    EXPECT_EQ(fresh->getagenttype(), k.storedType);
    EXPECT_EQ(fresh->getagentip(), k.storedHost);
    EXPECT_EQ(fresh->getagentport(), k.storedPort);
    EXPECT_EQ(fresh->getagentuser(), k.storedUser);
    // The password is kept out of the settings file and read back through ProxySecrets. The raw
    // file is also searched below to confirm it does not contain the password text.
    EXPECT_EQ(fresh->getagentpassword(), "") << "the password is never in the settings file";
    EXPECT_EQ(ProxySecrets::password(*fresh), k.storedPassword);
    if (!k.storedPassword.empty()) {
      std::string file;
      ASSERT_TRUE(plat::readFile(app().userdata()->getsetting()).has_value());
      file = *plat::readFile(app().userdata()->getsetting());
      EXPECT_EQ(file.find(k.storedPassword), std::string::npos);
      // The page shows it again when opened anew.
      auto again = open();
      EXPECT_EQ(again->form()->text("txtSetAgentPassword"), k.storedPassword);
      EXPECT_TRUE(again->form()->checked("btnSetAgentNeedUser"));
      again->close();
    }
  }
  // Resetting the application-wide proxy settings keeps this proxy from applying to requests in
  // later tests.
  plat::setApplicationProxySettings(std::nullopt);
}

TEST_F(SettingsWindowTest, ASavedProxyCarriesTheRequestsOfTheHTTPLayer) {
  const Account a = newUser();
  launch(true);
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  qvtest::TestProxy::Options o;
  // The test proxy requires these credentials, so requests can only pass through it if the saved
  // user and password are actually used.
  o.requireUser = "proxyuser";
  o.requirePassword = "proxy pw";
  qvtest::TestProxy proxy(o);
  auto c = open();
  auto& f = *c->form();
  c->onLoginJumpSettingAgentView();
  ASSERT_TRUE(f.choose("comSetAgentType", 1));
  f.type("txtSetAgentIp", "127.0.0.1");
  f.type("txtSetAgentPort", std::to_string(proxy.port()));
  f.click("btnSetAgentNeedUser");
  f.type("txtSetAgentUserName", "proxyuser");
  f.type("txtSetAgentPassword", "proxy pw");
  ASSERT_TRUE(f.click("btnAgentEnter"));

  // The HTTP library's request, and a service call.
  auto request = HCHTTPRequest::requestWithURL(*plat::URL::parse(cloud().url() + "/"));
  request->startSynchronous();
  EXPECT_GT(request->responseStatusCode(), 0);
  auto log = proxy.log();
  ASSERT_FALSE(log.empty());
  // The application's own calls (the update check) go through the proxy
  // too, and may come after this one.
  const std::string ours = "GET http://" + cloud().hostPort() + "/";
  // A request through a proxy starts with the absolute URL, so each log line is checked for that
  // prefix.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(ours, 0) == 0; }))
      << log.back();
  // The service's user-info call goes through HTTPEngine. Growth of the proxy log after it shows
  // that layer uses the proxy as well.
  RetUserInfo info = HTTPEngine::userinfo(app().userdata()->userToken());
  EXPECT_EQ(info.status, 200);
  EXPECT_GT(proxy.log().size(), log.size()) << "the service call went through the proxy too";

  // Back to no proxy: the requests go direct again.
  auto again = open();
  again->onLoginJumpSettingAgentView();
  ASSERT_TRUE(again->form()->choose("comSetAgentType", 0));
  ASSERT_TRUE(again->form()->click("btnAgentEnter"));
  // The log size is taken after type 0 is saved. An unchanged size after the next service call
  // means it went direct, and no application proxy settings remain.
  const size_t seen = proxy.log().size();
  EXPECT_EQ(HTTPEngine::userinfo(app().userdata()->userToken()).status, 200);
  EXPECT_EQ(proxy.log().size(), seen);
  EXPECT_FALSE(plat::applicationProxySettings());
}

// Posts the move's progress as the move task does, from the task queue's
// thread: the settings window's part of the move is what is tested here.
class MoveReport : public plat::Operation {
public:
  // The steps are the texts posted in order, one MoveFileNotification each, when the task queue
  // runs main.
  explicit MoveReport(std::vector<std::string> steps) : steps_(std::move(steps)) {}
  void main() override {
    for (const auto& s : steps_) plat::NotificationCenter::defaultCenter().post("MoveFileNotification", plat::Value(s));
  }

private:
  std::vector<std::string> steps_;
};

TEST_F(SettingsWindowTest, AMoveIsRefusedWhereItCannotWorkAndItsDialogFollowsTheTask) {
  const Account a = newUser();
  auto c = openAccountPage(a);
  ASSERT_TRUE(c);
  auto& f = *c->form();
  EXPECT_EQ(f.text("txtSetUserName"), app().settingsdb()->getname());
  // The path control starts on the sync folder's parent, both as a file URL and as displayed text.
  EXPECT_EQ(c->pathControlURL(), fileURL(app().sync()->syncparent()));
  EXPECT_EQ(f.text("selPathControl"), app().sync()->syncparent());
  std::string old = app().sync()->syncparent();
  // syncparent ends in a separator. Dropping it gives the form used in the confirmation text and
  // in the subfolder case below.
  old.pop_back();
  plat::makeDirectories(home() + "/elsewhere", 0755);
  struct Refusal {
    std::optional<std::string> chosen;
    const char* text;
  } refusals[] = {
      {std::nullopt, "请选择移动目录！"},
      {home() + "/sync", "请选择移动目录！"},
      {old + "/个人的文件", "不能选择当前目录的子目录进行移动！"},
      {home() + "/missing", "你选择目录不存在，请重新选择！"},
  };
  // Cases that have a path answer the folder dialog first. Every refusal is a single-button alert,
  // and the move does not start.
  for (const auto& r : refusals) {
    if (r.chosen) {
      ui->answerNextFolderChoice(*r.chosen);
      ASSERT_TRUE(f.click("btnSelPath"));
    }
    ASSERT_TRUE(f.click("btnSetUserMove"));
    ASSERT_FALSE(ui->alerts().empty());
    EXPECT_EQ(ui->alerts().back().text, r.text);
    EXPECT_EQ(ui->alerts().back().buttons, std::vector<std::string>{"我知道了"});
  }

  // Confirmed: the dialog follows the percent the task posts; one end only.
  std::vector<std::string> asked;
  // The maker receives the target root, which is the chosen folder with the sync folder's name
  // appended. It returns a task that posts 42.
  SettingWindowController::setMoveTaskMaker([&](const std::string& root) {
    asked.push_back(root);
    return std::make_shared<MoveReport>(std::vector<std::string>{"42"});
  });
  ui->answerNextFolderChoice(home() + "/elsewhere");
  ASSERT_TRUE(f.click("btnSelPath"));
  // Answering the first button confirms the move. The confirmation text names the old folder and
  // the chosen one.
  ui->answerNextAlert(plat::kAlertFirstButtonReturn);
  ASSERT_TRUE(f.click("btnSetUserMove"));
  EXPECT_EQ(ui->alerts().back().text,
            plat::format("你确定把文件从目录：%@ 移动到 %@ 目录下吗？", old, home() + "/elsewhere"));
  EXPECT_EQ(asked, std::vector<std::string>{home() + "/elsewhere/我的Quorva"});
  auto dialog = c->progressController();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->window()->isVisible());
  // The progress dialog is a child window of the settings window.
  EXPECT_EQ(std::dynamic_pointer_cast<plat::HeadlessWindow>(dialog->window())->parent(), c->window());
  ASSERT_TRUE(until([&] { return dialog->strProgress() == "42%"; }));
  EXPECT_EQ(dialog->moveProgressIndicator(), 42);
  // The dialog's button hides it; the move goes on.
  ASSERT_TRUE(dialog->form()->click("btnCancel"));
  EXPECT_FALSE(dialog->window()->isVisible());
  EXPECT_FALSE(c->isMoved());
  const size_t alerts = ui->alerts().size();
  // This post comes from the test's thread. The text shows -5% as posted, while the indicator
  // treats a negative percent as 0.
  plat::NotificationCenter::defaultCenter().post("MoveFileNotification", plat::Value("-5"));
  ASSERT_TRUE(until([&] { return dialog->strProgress() == "-5%"; }));
  EXPECT_EQ(dialog->moveProgressIndicator(), 0) << "a negative percent shows as none";
  // The two 100s are posted from another thread. They must lead to exactly one success alert, and
  // the dialog's controller is then dropped and reset to "0.0" and 0.
  std::thread([] {
    plat::NotificationCenter::defaultCenter().post("MoveFileNotification", plat::Value("100"));
    plat::NotificationCenter::defaultCenter().post("MoveFileNotification", plat::Value("100"));
  }).join();
  ASSERT_TRUE(until([&] { return c->isMoved(); }));
  // The wait runs out its whole 0.3 timeout, giving a second alert for the repeated 100 time to
  // appear before the count is checked.
  until([] { return false; }, 0.3);
  EXPECT_EQ(ui->alerts().size(), alerts + 1) << "a repeated 100 shows no second alert";
  EXPECT_EQ(ui->alerts().back().text, "恭喜你移动文件成功！");
  EXPECT_FALSE(c->progressController());
  EXPECT_EQ(dialog->strProgress(), "0.0");
  EXPECT_EQ(dialog->moveProgressIndicator(), 0);

  // A move that fails, and one with nothing to run it.
  struct Failure {
    std::vector<std::string> steps;
    bool maker;
  } failures[] = {{{"10", "-1"}, true}, {{}, false}};
  for (const auto& k : failures) {
    if (k.maker) {
      SettingWindowController::setMoveTaskMaker(
          [&](const std::string&) { return std::make_shared<MoveReport>(k.steps); });
    } else {
      SettingWindowController::setMoveTaskMaker(nullptr);
    }
    ui->answerNextAlert(plat::kAlertFirstButtonReturn);
    ASSERT_TRUE(f.click("btnSetUserMove"));
    ASSERT_TRUE(until([&] { return c->isMoved(); }));
    EXPECT_EQ(ui->alerts().back().text, "移动文件失败，请重试！");
  }

  // A window closed during a move stops listening with it.
  SettingWindowController::setMoveTaskMaker(
      [&](const std::string&) { return std::make_shared<MoveReport>(std::vector<std::string>{}); });
  // This move's task posts nothing, so the move is still open when the window is closed.
  ui->answerNextAlert(plat::kAlertFirstButtonReturn);
  ASSERT_TRUE(f.click("btnSetUserMove"));
  std::weak_ptr<SettingWindowController> weak = c;
  c->close();
  c.reset();
  // Once the controller is gone, a posted 100 raises no alert, so the window has stopped listening
  // for the move's notifications.
  EXPECT_TRUE(until([&] { return weak.expired(); }));
  const size_t before = ui->alerts().size();
  plat::NotificationCenter::defaultCenter().post("MoveFileNotification", plat::Value("100"));
  until([] { return false; }, 0.3);
  EXPECT_EQ(ui->alerts().size(), before);
  // The maker is reset so that later tests start without it.
  SettingWindowController::setMoveTaskMaker(nullptr);
}

TEST_F(SettingsWindowTest, LogoutCancelChangesNothingAndThePlugInRepairSaysWhenThereIsNone) {
  const Account a = newUser();
  auto c = openAccountPage(a);
  ASSERT_TRUE(c);
  auto& f = *c->form();
  EXPECT_TRUE(f.enabled("btnSetUserLogout"));
  // Adding 2 to the first-button return answers the third button. The button list that follows
  // shows that this is the cancel button.
  ui->answerNextAlert(plat::kAlertFirstButtonReturn + 2);
  ASSERT_TRUE(f.click("btnSetUserLogout"));
  EXPECT_EQ(ui->alerts().back().buttons, (std::vector<std::string>{"保留", "删除", "取消"}));
  EXPECT_EQ(ui->alerts().back().parent, c->window());
  EXPECT_FALSE(app().terminating());
  EXPECT_TRUE(app().bLogin());
  EXPECT_EQ(app().settingsdb()->getuser(), a.username);
  // After cancelling, the application is still signed in with the same user, is not terminating,
  // and has started no new launch.
  EXPECT_EQ(ui->count("launch"), 0u);

  // An empty repair setting makes the button report that the plug-in is not installed.
  SettingWindowController::setPluginRepair({});
  ASSERT_TRUE(f.click("btnResetPlugin"));
  EXPECT_EQ(ui->alerts().back().text, "文件管理器插件未安装，无法修复。");
  int repairs = 0;
  // The first function returns true. The second counts its calls through the comma operator and
  // returns false, so one click runs it once and a failed repair adds no alert.
  SettingWindowController::setPluginRepair({[] { return true; }, [&] { return ++repairs, false; }});
  const size_t alerts = ui->alerts().size();
  ASSERT_TRUE(f.click("btnResetPlugin"));
  EXPECT_EQ(repairs, 1);
  EXPECT_EQ(ui->alerts().size(), alerts) << "a failed repair shows nothing";
  EXPECT_FALSE(app().terminating());
  SettingWindowController::setPluginRepair({});
}

TEST_F(SettingsWindowTest, SelectiveSyncCancelledLeavesTheListAndConfirmedStoresIt) {
  const Account a = newUser();
  ASSERT_TRUE(cloud().hook("POST", "files",
                           Value(Dictionary{{"username", Value(a.username)},
                                            {"folders", Value(plat::Array{Value("甲"), Value("乙")})},
                                            {"files", Value(plat::Array{})}})));
  auto c = openAccountPage(a);
  ASSERT_TRUE(c);
  auto& f = *c->form();
  // The count of nodes stored as unsynced from the root measures what the selective-sync dialog
  // saved.
  auto stored = [&] { return app().sync()->syncdb()->get_unsync_nodes("").size(); };
  const size_t before = stored();
  // The same choice, cancelled and then confirmed (which also has the plug-in redraw).
  const struct {
    // For each answer the test gives the button clicked in the modal, the unsynced count expected
    // afterwards, and whether the plug-in redraw flag must be set.
    const char* button;
    size_t stored;
    bool redraw;
  } answers[] = {{"取消", before, false}, {"确定", before + 1, true}};
  for (const auto& answer : answers) {
    // The flag is cleared before each round, so a set flag proves this round set it.
    app().setBRemove(false);
    ui->onNextModal([&](const std::shared_ptr<plat::HeadlessWindow>& w) {
      auto list = w->checkList();
      // find returns a value of rows().size() or more until the folder is listed, so the handler
      // waits for the list to load before ticking the folder.
      ASSERT_TRUE(until([&] { return list->find("甲") < list->rows().size(); }));
      list->clickCheck(list->find("甲"));
      w->clickButton(answer.button);
    });
    ASSERT_TRUE(f.click("btnSetUserSelect"));
    EXPECT_EQ(stored(), answer.stored) << answer.button;
    if (answer.redraw) {
      EXPECT_TRUE(app().bRemove());
    }
  }
}

TEST_F(SettingsWindowTest, OurPagesOpenBothWindowsThroughTheBridge) {
  const Account a = newUser();
  launch(true);
  ASSERT_NO_FATAL_FAILURE(signIn(a));
  // The menu opens the pad, whose page calls the bridge functions that open the transfer list and
  // the settings.
  auto pad = app().onMenuOpenQuorvaClicked();
  auto view = viewOf(*pad);
  ASSERT_TRUE(view);
  view->script("gShowTrans", {});
  view->script("gShowSettings", {});
  auto trans = ui->window("LookTransWindowController");
  auto settings = ui->window("SettingWindowController");
  ASSERT_TRUE(trans && settings);
  EXPECT_TRUE(trans->isVisible());
  EXPECT_TRUE(settings->isVisible());
  ASSERT_TRUE(settings->form());
  EXPECT_EQ(settings->form()->text("txtSetUserName"), app().settingsdb()->getname()) << "filled when shown";
  // The transfer window is placed at the origin Util computes for its size.
  EXPECT_EQ(trans->topLeft(), Util::getWindowDisplayOriginPoint(trans->size()));
}

// Before any sign-in the login page leads to the proxy page: the window
// opens there, and one already open on another page turns to it.
TEST_F(SettingsWindowTest, TheLoginPageOpensTheSettingsOnTheirProxyPage) {
  launch(true);  // no stored account: the login window waits
  // With no stored account the login window is the one open, and it has no settings window yet.
  auto login = app().loginWebWindowController();
  ASSERT_TRUE(login);
  auto view = viewOf(*login);
  ASSERT_TRUE(view);
  ASSERT_FALSE(ui->window("SettingWindowController"));
  view->script("gShowAgentSettings", {});
  auto settings = ui->window("SettingWindowController");
  ASSERT_TRUE(settings && settings->form());
  EXPECT_TRUE(settings->isVisible());
  EXPECT_EQ(settings->form()->currentPage(), SettingWindowController::kAgentView);
  // The window is moved to the account page first, so the second script call has to turn it back
  // rather than find it already on the proxy page.
  ASSERT_TRUE(settings->form()->click("matSettingType.1"));
  ASSERT_EQ(settings->form()->currentPage(), SettingWindowController::kUserView);
  view->script("gShowAgentSettings", {});
  EXPECT_EQ(ui->window("SettingWindowController"), settings) << "the same window";
  EXPECT_EQ(settings->form()->currentPage(), SettingWindowController::kAgentView);
}

TEST(ProgressDialogs, TheUpdateDialogShowsWhatItsOwnerSets) {
  // The dialog is built on its own headless toolkit, made current for this test and cleared at the
  // end.
  auto ui = plat::HeadlessToolkit::make();
  plat::Toolkit::setCurrent(ui);
  auto d = AppUpdateWindowController::make();
  d->setAppVersion("1.0.3");
  d->setSerVersion("1.1.0");
  for (long percent : {0L, 42L, 100L}) {
    // The text is shown exactly as set. With the format "%ld%%", 42 gives "42%", and appProgress
    // reads back the number set.
    d->setDownloadProgress(plat::format("%ld%%", percent));
    d->setAppProgress(static_cast<double>(percent));
    EXPECT_EQ(d->form()->text("downloadProgress"), std::to_string(percent) + "%");
    EXPECT_EQ(d->appProgress(), percent);
  }
  // The version labels put a caption in front of the versions that were set.
  EXPECT_EQ(d->form()->text("lblAppVersion"), "当前版本:1.0.3");
  EXPECT_EQ(d->form()->text("lblSerVersion"), "最新版本:1.1.0");
  plat::Toolkit::setCurrent(nullptr);
}

}  // namespace
}  // namespace shelltest
