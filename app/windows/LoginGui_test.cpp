// The shipped login page in real GTK and WebKitGTK windows (under Xvfb),
// against devcloud: a person types into the page, answers the folder
// chooser and starts; a wrong password shows the service's message; the
// page's proxy link opens the settings on their proxy page; a page that
// can't be reached shows our error page. Screenshots of the login page, its
// error and the error page go to the build folder.
//
// Run without a display, the program runs on an Xvfb of its own.
#include <fcntl.h>
#include <gtk/gtk.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "Framework/Staticclass/NSStringExpand.h"
#include "app/shell/MyTimer.h"
#include "app/sync/Syncdb.h"
#include "app/windows/QVWebViewDelegate.h"
#include "app/windows/SettingWindowController.h"
#include "app/windows/WebWindows.h"
#include "app/windows/gtk_test_util.h"
#include "app/windows/window_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/page_script.h"
#include "tests/support/screenshots.h"
#include "tests/support/virtual_display.h"
#include "tests/support/x_pointer.h"
#include "platform/foundation/log.h"
#include "platform/ui/gtk/gtk_toolkit.h"

extern char** environ;

namespace shelltest {
namespace {

constexpr double kDeadline = 120;  // seconds of real time for anything to show

// What a person does in the windows that GTK opens in nested loops (the
// folder chooser, alerts): a timer of the main loop answers them.
class Person {
public:
  Person() { timer_ = g_timeout_add(50, &Person::tick, this); }
  ~Person() { g_source_remove(timer_); }
  void chooseFolder(std::string folder) { folders_.push_back(std::move(folder)); }
  int answered() const { return answered_; }
  // The titles of the chooser's columns, as it showed them.
  const std::vector<std::string>& columns() const { return columns_; }

private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<Person*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
      if (self->folders_.empty()) continue;
      if (self->columns_.empty()) collectColumns(GTK_WIDGET(w->data), self->columns_);
      // The chooser shows the folder once it has read it: then OK.
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(w->data);
      gchar* current = gtk_file_chooser_get_current_folder(chooser);
      const bool there = current && self->folders_.front() == current;
      g_free(current);
      if (!there) {
        gtk_file_chooser_set_current_folder(chooser, self->folders_.front().c_str());
        continue;
      }
      self->folders_.pop_front();
      ++self->answered_;
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_ACCEPT);
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
  static void collectColumns(GtkWidget* root, std::vector<std::string>& out) {
    if (GTK_IS_TREE_VIEW(root) && gtk_widget_get_visible(root)) {
      for (guint i = 0; i < gtk_tree_view_get_n_columns(GTK_TREE_VIEW(root)); ++i) {
        GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(root), static_cast<int>(i));
        const gchar* title = gtk_tree_view_column_get_title(column);
        if (gtk_tree_view_column_get_visible(column) && title && *title) out.push_back(title);
      }
    }
    if (GTK_IS_CONTAINER(root)) {
      gtk_container_forall(GTK_CONTAINER(root), +[](GtkWidget* child, gpointer data) {
        collectColumns(child, *static_cast<std::vector<std::string>*>(data));
      }, &out);
    }
  }
  guint timer_ = 0;
  std::deque<std::string> folders_;
  int answered_ = 0;
  std::vector<std::string> columns_;
};

// The labels of every button inside `root`.
std::vector<std::string> buttonLabels(GtkWidget* root) {
  std::vector<std::string> out;
  if (GTK_IS_BUTTON(root) && gtk_widget_get_visible(root)) {
    if (const gchar* l = gtk_button_get_label(GTK_BUTTON(root))) out.push_back(l);
  }
  if (GTK_IS_CONTAINER(root)) {
    gtk_container_forall(GTK_CONTAINER(root), +[](GtkWidget* child, gpointer data) {
      auto* o = static_cast<std::vector<std::string>*>(data);
      for (auto& l : buttonLabels(child)) o->push_back(std::move(l));
    }, &out);
  }
  return out;
}

// A text of English words (three letters in a row), as GTK's own texts are
// when they don't follow the program's language.
bool latinWord(const std::string& text) {
  int run = 0;
  for (unsigned char c : text) {
    run = std::isalpha(c) ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

class LoginGuiTest : public WindowTest {
protected:
  void SetUp() override {
    WindowTest::SetUp();
    desktop = plat::GtkToolkit::make(home() + "/.local/share/Quorva/WebKit", limits);
    ASSERT_TRUE(desktop) << "no display";
    plat::Toolkit::setCurrent(desktop);
  }
  void TearDown() override {
    WindowTest::TearDown();
    desktop.reset();
  }
  plat::WebLimits limits;

  static bool until(const std::function<bool()>& done) { return plat::GtkToolkit::runUntil(done, kDeadline); }

  std::optional<std::string> eval(const std::shared_ptr<plat::WebView>& view, const std::string& script) {
    return qvtest::evalInPage(view, script, kDeadline);
  }
  // Until the page's `expression` is true.
  bool pageShows(const std::shared_ptr<plat::WebView>& view, const std::string& expression) {
    return until([&] { return eval(view, "String(Boolean(" + expression + "))") == std::optional<std::string>("true"); });
  }
  bool loaded(const std::shared_ptr<plat::WebView>& view, const std::string& page) {
    return until([&] {
      WebKitWebView* v = plat::GtkToolkit::webKitView(view);
      const std::string uri = view->currentURL();
      return !webkit_web_view_is_loading(v) && uri.size() >= page.size() &&
             uri.compare(uri.size() - page.size(), page.size(), page) == 0;
    });
  }
  // A picture of the page as shown, at the run's scale; its window lies
  // whole on the screen.
  void screenshot(const std::shared_ptr<plat::WebView>& view, const std::string& name) {
    const std::string path = qvtest::screenshotPath(name);
    EXPECT_TRUE(qvtest::pictureSaved(plat::GtkToolkit::snapshot(view, path, kDeadline), path));
    GtkWidget* web = GTK_WIDGET(plat::GtkToolkit::webKitView(view));
    EXPECT_TRUE(qvtest::pictureAtScale(path, gtk_widget_get_allocated_width(web), gtk_widget_get_allocated_height(web)));
    EXPECT_TRUE(windowFitsScreen(gtk_widget_get_toplevel(web)));
  }
  static std::string js(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  void type(const std::shared_ptr<plat::WebView>& view, const std::string& user, const std::string& password) {
    ASSERT_TRUE(eval(view, "document.getElementById('username').value = " + js(user) +
                               "; document.getElementById('password').value = " + js(password) +
                               "; document.getElementById('login').click(); 'typed'"));
  }

  // Signs in as the login window would, the person choosing the folder.
  void signInHere(const Account& a) {
    launch();
    auto login = app().loginWebWindowController();
    ASSERT_TRUE(login->onBtnLoginUserNameAndPW(jsonLogin(a.username, a.password)));
    Person person;
    plat::makeDirectories(home() + "/sync");
    person.chooseFolder(home() + "/sync");
    ASSERT_TRUE(login->onBtnSelectPathClicked());
    login->setInitInfo(R"({"path":2,"syncnode":false,"overwrite":false})");
    ASSERT_TRUE(until([&] { return signedIn(); }));
  }

  // The proxy link is in the window, under the step shown (`step`) with
  // room to spare, and centred on the page's column.
  ::testing::AssertionResult proxyLinkPlaced(const std::shared_ptr<plat::WebView>& view, const std::string& step) {
    const std::string placed = R"((() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const a = box('agent'), shown = box(')" + step + R"('), message = box('message');
      return a.width > 0 && a.height > 0 && a.top >= message.bottom + 12 && a.bottom <= innerHeight - 12 &&
             Math.abs((a.left + a.right) / 2 - (shown.left + shown.right) / 2) <= 1;
    })())";
    if (pageShows(view, placed)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << eval(view, "JSON.stringify([document.getElementById('agent').getBoundingClientRect(), innerHeight])")
                  .value_or("?");
  }

  // The place of the `index`th element matching `selector` in the page's
  // picture (in its pixels: the page's times the device's scale).
  std::optional<qvtest::Area> elementArea(const std::shared_ptr<plat::WebView>& view, const std::string& selector,
                                          int index = 0) {
    const auto box = eval(view, "(() => { const e = document.querySelectorAll(" + js(selector) + ")[" +
                                    std::to_string(index) + "]; if (!e) return ''; const r = e.getBoundingClientRect(); "
                                    "const s = devicePixelRatio; return [r.left, r.top, r.width, r.height].map(v => "
                                    "Math.round(v * s)).join(' '); })()");
    qvtest::Area a;
    if (!box || std::sscanf(box->c_str(), "%d %d %d %d", &a.x, &a.y, &a.width, &a.height) != 4) return std::nullopt;
    return a;
  }
  // A person's click in the middle of that element: through the X server,
  // at its place on the screen.
  ::testing::AssertionResult clickOnScreen(const std::shared_ptr<plat::WebView>& view, const std::string& selector,
                                           int index = 0) {
    const auto middle = eval(view, "(() => { const e = document.querySelectorAll(" + js(selector) + ")[" +
                                       std::to_string(index) + "]; if (!e) return ''; const r = "
                                       "e.getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ' ' + "
                                       "Math.round(r.top + r.height / 2); })()");
    int px = 0, py = 0;
    if (!middle || std::sscanf(middle->c_str(), "%d %d", &px, &py) != 2) {
      return ::testing::AssertionFailure() << selector << "[" << index << "] is not in the page";
    }
    GtkWidget* web = GTK_WIDGET(plat::GtkToolkit::webKitView(view));
    GtkWidget* top = gtk_widget_get_toplevel(web);
    if (!until([&] { return gtk_widget_get_mapped(web); })) return ::testing::AssertionFailure() << "not shown";
    int wx = 0, wy = 0, ox = 0, oy = 0;
    if (!gtk_widget_translate_coordinates(web, top, px, py, &wx, &wy)) return ::testing::AssertionFailure();
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    const int scale = gtk_widget_get_scale_factor(web);
    if (!qvtest::clickScreenAt((ox + wx) * scale, (oy + wy) * scale)) {
      return ::testing::AssertionFailure() << "no click on the display";
    }
    return ::testing::AssertionSuccess();
  }
  // The page's heading, text and buttons read on their own background in
  // the picture at `path`.
  void textsReadable(const std::shared_ptr<plat::WebView>& view, const std::string& path) {
    for (const char* selector : {"h1", "p", "button"}) {
      const int count = std::atoi(eval(view, "String(document.querySelectorAll('" + std::string(selector) + "').length)")
                                      .value_or("0")
                                      .c_str());
      for (int i = 0; i < count; ++i) {
        const auto area = elementArea(view, selector, i);
        ASSERT_TRUE(area) << selector;
        // Only what the picture shows, with text in it.
        const bool shown = eval(view, "(() => { const e = document.querySelectorAll('" + std::string(selector) + "')[" +
                                          std::to_string(i) + "]; const r = e.getBoundingClientRect(); return String("
                                          "r.width > 0 && r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && "
                                          "e.textContent.trim().length > 0); })()") == std::optional<std::string>("true");
        if (!shown) continue;
        EXPECT_TRUE(qvtest::textReadable(path, *area)) << selector << "[" << i << "]";
      }
    }
  }

  std::shared_ptr<plat::GtkToolkit> desktop;
};

TEST_F(LoginGuiTest, PasswordThenFolderThenStartRunsTheEngines) {
  const Account a = newUser();
  launch();
  auto login = app().loginWebWindowController();
  ASSERT_TRUE(login);
  auto view = login->webView();
  ASSERT_TRUE(loaded(view, "/UI/start/chs/login.html"));
  EXPECT_TRUE(login->window()->isVisible());
  ASSERT_TRUE(pageShows(view, "window.qvClient && document.getElementById('login')"));
  EXPECT_TRUE(until([&] { return login->window()->title() == "Quorva 登录"; })) << "the page's title";
  screenshot(view, "login.png");

  type(view, a.username, a.password);
  ASSERT_TRUE(pageShows(view, "!document.getElementById('folder').classList.contains('hidden')"));
  EXPECT_TRUE(pageShows(view, "document.getElementById('path').textContent === " + js(home() + "/我的Quorva/")))
      << eval(view, "document.getElementById('path').textContent").value_or("?");

  Person person;
  const std::string chosen = home() + "/chosen";
  plat::makeDirectories(chosen);
  person.chooseFolder(chosen);
  ASSERT_TRUE(eval(view, "document.getElementById('change').click(); 'clicked'"));
  ASSERT_TRUE(pageShows(view, "document.getElementById('path').textContent === " + js(chosen + "/我的Quorva/")))
      << eval(view, "document.getElementById('path').textContent").value_or("?") << " answered " << person.answered();
  EXPECT_EQ(person.answered(), 1);
  // The chooser is GTK's; its columns speak the program's language.
  EXPECT_FALSE(person.columns().empty());
  for (const auto& title : person.columns()) EXPECT_FALSE(latinWord(title)) << "\"" << title << "\"";
  EXPECT_TRUE(proxyLinkPlaced(view, "folder"));
  screenshot(view, "login-folder.png");

  ASSERT_TRUE(eval(view, "document.getElementById('start').click(); 'started'"));
  ASSERT_TRUE(until([&] { return signedIn(); })) << "the engines did not start";
  EXPECT_EQ(app().sync()->syncparent(), chosen + "/我的Quorva/");
  EXPECT_TRUE(plat::isDirectory(chosen + "/我的Quorva/个人的文件"));
  EXPECT_FALSE(login->window()->isVisible()) << "the login window goes once the sync starts";
}

TEST_F(LoginGuiTest, AWrongPasswordShowsTheServicesMessage) {
  const Account a = newUser();
  launch();
  auto login = app().loginWebWindowController();
  auto view = login->webView();
  ASSERT_TRUE(loaded(view, "/UI/start/chs/login.html"));
  ASSERT_TRUE(pageShows(view, "window.qvClient && document.getElementById('login')"));
  type(view, a.username, "not the password");
  ASSERT_TRUE(pageShows(view, "document.getElementById('message').textContent === " + js("您输入帐号或密码错误 请重新输入")));
  EXPECT_TRUE(pageShows(view, "!document.getElementById('signin').classList.contains('hidden')"));
  EXPECT_FALSE(app().bLogin());
  screenshot(view, "login-error.png");
}

// Before any sign-in, the login page's link to the proxy settings, clicked
// on the screen as a person clicks it: the settings window shows its proxy
// page, and the login window waits behind it.
TEST_F(LoginGuiTest, TheProxyLinkOpensTheSettingsOnTheirProxyPage) {
  launch();
  auto login = app().loginWebWindowController();
  ASSERT_TRUE(login);
  auto view = login->webView();
  ASSERT_TRUE(loaded(view, "/UI/start/chs/login.html"));
  ASSERT_TRUE(pageShows(view, "window.qvClient && document.getElementById('agent')"));
  EXPECT_EQ(eval(view, "document.getElementById('agent').textContent"), std::optional<std::string>("代理设置"));
  EXPECT_TRUE(proxyLinkPlaced(view, "signin"));
  screenshot(view, "login-proxy-entry.png");
  ASSERT_FALSE(app().settingWindowController());

  // The link's middle on the screen: the page's place, the view's place in
  // the window and the window's on the screen, in the display's pixels.
  const auto middle = eval(view, "(() => { const r = document.getElementById('agent').getBoundingClientRect(); "
                                 "return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2); })()");
  ASSERT_TRUE(middle);
  int px = 0, py = 0;
  ASSERT_EQ(std::sscanf(middle->c_str(), "%d %d", &px, &py), 2) << *middle;
  GtkWidget* web = GTK_WIDGET(plat::GtkToolkit::webKitView(view));
  GtkWidget* top = gtk_widget_get_toplevel(web);
  ASSERT_TRUE(until([&] { return gtk_widget_get_mapped(web); }));
  int wx = 0, wy = 0, ox = 0, oy = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(web, top, px, py, &wx, &wy));
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  const int scale = gtk_widget_get_scale_factor(web);
  ASSERT_TRUE(qvtest::clickScreenAt((ox + wx) * scale, (oy + wy) * scale));

  ASSERT_TRUE(until([&] {
    auto c = app().settingWindowController();
    return c && c->window()->isVisible();
  })) << "no settings window";
  auto settings = app().settingWindowController();
  EXPECT_EQ(settings->form()->currentPage(), SettingWindowController::kAgentView);
  GtkWidget* window = GTK_WIDGET(plat::GtkToolkit::gtkWindow(settings->window()));
  // What GTK shows: the proxy page in the stack, its cell pressed alone.
  GtkWidget* type = findNamed(window, "comSetAgentType");
  ASSERT_TRUE(type);
  EXPECT_TRUE(until([&] { return gtk_widget_get_mapped(type); })) << "the proxy page is not the one shown";
  GtkWidget* stack = gtk_widget_get_ancestor(type, GTK_TYPE_STACK);
  ASSERT_TRUE(stack);
  EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(stack)), SettingWindowController::kAgentView);
  for (int cell = 0; cell < 3; ++cell) {
    GtkWidget* button = findNamed(window, "matSettingType." + std::to_string(cell));
    ASSERT_TRUE(button && GTK_IS_TOGGLE_BUTTON(button)) << cell;
    EXPECT_EQ(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)), cell == 2) << cell;
  }
  EXPECT_TRUE(login->window()->isVisible()) << "the login window waits";
  const std::string path = qvtest::screenshotPath("login-proxy-settings.png");
  EXPECT_TRUE(qvtest::pictureSaved(plat::GtkToolkit::snapshotWindow(settings->window(), path), path));
  EXPECT_TRUE(windowFitsScreen(window));
  EXPECT_FALSE(offersMaximise(window)) << "the settings keep their size";
  settings->close();
}

// An address on a loopback port nobody listens on: a load there is refused.
std::string refusedUrl(const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path : std::string();
}

TEST_F(LoginGuiTest, APageThatCannotBeReachedShowsOurErrorPage) {
  launch();
  const std::string refused = refusedUrl("/storage");
  ASSERT_FALSE(refused.empty());
  auto browser = BrowserWebWindowController::make();
  browser->showWindow();
  browser->setStrUrl(refused);
  ASSERT_TRUE(loaded(browser->webView(), "/UI/default/chs/error_dw.html"));
  // The window takes the page's title once the bridge hears the load end.
  EXPECT_TRUE(until([&] { return browser->window()->title() == "无法连接"; })) << browser->window()->title();

  screenshot(browser->webView(), "error-page.png");
  textsReadable(browser->webView(), qvtest::screenshotPath("error-page.png"));

  // A page the service does not have: our page telling so, not the
  // service's bare answer nor "try again later".
  browser->setStrUrl(cloud().url() + "/no/such/page");
  ASSERT_TRUE(loaded(browser->webView(), "/UI/default/chs/error.html#http=404"));
  EXPECT_TRUE(until([&] { return browser->window()->title() == "页面不存在"; })) << browser->window()->title();
  const std::string said = eval(browser->webView(), "document.querySelector('main').textContent").value_or("");
  EXPECT_EQ(said.find("页面加载失败，请稍后再试。"), std::string::npos) << said;
  EXPECT_NE(said.find("404"), std::string::npos) << said;
  screenshot(browser->webView(), "error-page-404.png");
  browser->close();
}

// 返回 on an error page acts, clicked on the screen as a person clicks it:
// with a page before the failed one it goes back there, past the failed
// page; in a window that opened on the error (nothing to go back to) it
// closes the window. Each button of the page acts.
TEST_F(LoginGuiTest, TheErrorPagesBackButtonActsAlsoInAWindowOpenedOnTheError) {
  launch();
  const std::string refused = refusedUrl("/storage");
  ASSERT_FALSE(refused.empty());
  struct Case {
    std::string url, page;
  } cases[] = {
      {refused, "/UI/default/chs/error_dw.html"},
      {cloud().url() + "/no/such/page", "/UI/default/chs/error.html#http=404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Opened on the error: 返回 closes the window.
    auto browser = BrowserWebWindowController::make();
    browser->showWindow();
    browser->setStrUrl(c.url);
    ASSERT_TRUE(loaded(browser->webView(), c.page));
    ASSERT_TRUE(pageShows(browser->webView(), "document.querySelectorAll('button, a[href]').length === 1"))
        << "返回 is the page's one button";
    plat::GtkToolkit::runUntil([] { return false; }, 0.5);  // laid out and drawn
    ASSERT_TRUE(clickOnScreen(browser->webView(), "button.main"));
    EXPECT_TRUE(until([&] { return browser->window()->isClosed(); })) << "返回 did nothing";

    // With a page before it: 返回 goes back to that page.
    auto again = BrowserWebWindowController::make();
    again->showWindow();
    again->setStrUrl(cloud().url() + "/");
    ASSERT_TRUE(loaded(again->webView(), "/"));
    again->setStrUrl(c.url);
    ASSERT_TRUE(loaded(again->webView(), c.page));
    ASSERT_TRUE(clickOnScreen(again->webView(), "button.main"));
    EXPECT_TRUE(until([&] {
      return again->webView()->currentURL() == cloud().url() + "/" && !webkit_web_view_is_loading(plat::GtkToolkit::webKitView(again->webView()));
    })) << again->webView()->currentURL();
    EXPECT_FALSE(again->window()->isClosed());
    again->close();
  }
}

// A loopback server of pages too large for us: "/endless" streams HTML in
// chunks with no length until the client lets go or `cap` bytes are sent;
// "/declared" declares `declared` bytes, sends the first 64 KiB and holds.
// It counts what each sent before its connection ended.
class LargePages {
public:
  LargePages(size_t cap, size_t declared) : cap_(cap), declared_(declared) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0) return;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        open_.insert(fd);
        serving_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~LargePages() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      // A send the client no longer reads must not hold the end.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    for (auto& t : serving_) t.join();
    ::close(listen_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Bytes of the body sent on connections that ended, by path.
  std::optional<size_t> sent(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ended_.find(path);
    if (it == ended_.end()) return std::nullopt;
    return it->second;
  }

private:
  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const size_t sp = head.find(' ');
    const std::string path = sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    size_t sent = 0;
    const auto write = [&](const std::string& bytes) {
      return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    const auto stopping = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return stopping_;
    };
    if (path == "/endless") {
      bool ok = write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n");
      const std::string para = "<p>" + std::string(4000, 'q') + "</p>\n";
      std::string block;
      while (block.size() < 256 * 1024) block += para;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", block.size());
      const std::string chunk = size + block + "\r\n";
      const std::string first = "<!doctype html><title>endless</title>\n";
      std::snprintf(size, sizeof size, "%zx\r\n", first.size());
      ok = ok && write(size + first + "\r\n");
      while (ok && sent < cap_ && !stopping()) {
        ok = write(chunk);
        if (ok) sent += block.size();
      }
      if (ok) write("0\r\n\r\n");
    } else if (path == "/declared") {
      bool ok = write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(declared_) +
                      "\r\n\r\n");
      if (ok && write(std::string(64 * 1024, ' '))) sent = 64 * 1024;
      // Held until the client lets go (or the test ends).
      while (ok && !stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
    } else {
      write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(fd);
    ::close(fd);
    ended_[path] = sent;
  }

  const size_t cap_, declared_;
  int listen_ = -1;
  int port_ = 0;
  std::thread accepting_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::thread> serving_;
  std::set<int> open_;
  std::map<std::string, size_t> ended_;
};

class BoundedPagesGuiTest : public LoginGuiTest {
protected:
  // Small bounds, so the case stays modest on a shared machine.
  BoundedPagesGuiTest() { limits = plat::WebLimits{.processMiB = 200, .pageBytes = 1u << 20}; }
};

// A page that streams without end is stopped once its web process passes
// the memory a page may take; one that declares more than a page may be is
// refused before its body (the server sees the client let go first). Each
// shows our error page in a web process that starts again.
TEST_F(BoundedPagesGuiTest, APageTooLargeIsStoppedAndShowsOurErrorPage) {
  constexpr size_t kCap = 300u << 20;  // the unbounded case ends here, not in the machine's memory
  constexpr size_t kDeclared = 256u << 20;
  launch();
  LargePages pages(kCap, kDeclared);
  struct Case {
    const char* path;
    bool outgrowsMemory;  // else refused for its declared length
  };
  for (const Case& c : {Case{"/declared", false}, Case{"/endless", true}}) {
    SCOPED_TRACE(c.path);
    plat::LogCapture log(true);
    auto browser = BrowserWebWindowController::make();
    browser->showWindow();
    browser->setStrUrl(pages.url(c.path));
    // Until the load settles on a page: ours, or (unbounded) the server's.
    EXPECT_TRUE(until([&] {
      const std::string uri = browser->webView()->currentURL();
      return uri.find("/UI/default/chs/error.html") != std::string::npos || pages.sent(c.path).has_value();
    }));
    EXPECT_TRUE(loaded(browser->webView(), "/UI/default/chs/error.html")) << browser->webView()->currentURL();
    EXPECT_TRUE(until([&] { return browser->window()->title() == "页面无法打开"; })) << browser->window()->title();
    EXPECT_EQ(log.contains("a page outgrew the memory a page may take and was stopped: " + pages.url(c.path)),
              c.outgrowsMemory);
    if (!c.outgrowsMemory) {
      ASSERT_TRUE(until([&] { return pages.sent(c.path).has_value(); }));
      EXPECT_LT(*pages.sent(c.path), kDeclared);
    }
    browser->close();
  }
}

// The launch pad shows the account and its space; the about window is the
// desktop's own, with the application's name, icon and version.
TEST_F(LoginGuiTest, TheLaunchPadShowsTheAccountAndTheAboutWindowTheVersion) {
  const Account a = newUser();
  signInHere(a);
  auto pad = app().onMenuOpenQuorvaClicked();
  ASSERT_TRUE(pad);
  auto view = pad->webView();
  ASSERT_TRUE(pageShows(view, "location.pathname.endsWith('/launchpad.html')"));
  ASSERT_TRUE(pageShows(view, "document.getElementById('who').textContent === " + js(a.username)));
  ASSERT_TRUE(pageShows(view, "document.getElementById('space').textContent.includes('可用, 总')"));
  EXPECT_TRUE(pageShows(view, "document.getElementById('avatar').textContent === " +
                                  js(std::string(1, static_cast<char>(std::toupper(a.username[0]))))));
  EXPECT_TRUE(pageShows(view, "!document.getElementById('notices').classList.contains('hidden')"))
      << "the messages show on the home tab";
  screenshot(view, "launchpad.png");

  // The tabs with nothing to list: an empty state each (a symbol, a title,
  // a line, the button that fills it) in the page's middle, whose button
  // acts when a person clicks it.
  auto shownWindows = [] {
    size_t n = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) n += gtk_widget_get_visible(GTK_WIDGET(w->data)) ? 1 : 0;
    g_list_free(windows);
    return n;
  };
  const size_t opened = ui->count("open");
  struct Tab {
    const char* name;
    const char* state;  // the empty state shown
    const char* button;
    std::function<bool()> acted;
  } tabs[] = {
      {"links", "#linknone", "#addlinkfirst", [&, before = shownWindows()] { return shownWindows() > before; }},
      {"recyclebin", "#recyclebin", "#openbin", [&] { return ui->count("open") > opened; }},
  };
  for (const auto& t : tabs) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(eval(view, std::string("location.hash = '#") + t.name + "'; 'shown'"));
    const std::string state = std::string("document.querySelector('") + t.state + "')";
    ASSERT_TRUE(pageShows(view, state + ".getBoundingClientRect().height > 0"));
    EXPECT_TRUE(pageShows(view, state + ".classList.contains('empty-state') && " + state +
                                    ".querySelector('svg.symbol') && " + state + ".querySelector('h1') && " + state +
                                    ".querySelector('p') && " + state + ".querySelector('button')"));
    // In the middle of the page, not a line at its top.
    EXPECT_TRUE(pageShows(view, "(() => { const r = " + state + ".querySelector('h1').getBoundingClientRect(); "
                                "return r.top > innerHeight / 4; })()"));
    plat::GtkToolkit::runUntil([] { return false; }, 0.3);
    const std::string picture = std::string("launchpad-") + t.name + ".png";
    screenshot(view, picture);
    textsReadable(view, qvtest::screenshotPath(picture));
    ASSERT_TRUE(clickOnScreen(view, t.button));
    EXPECT_TRUE(until(t.acted)) << t.button << " did nothing";
  }

  auto about = app().onOpenAboutWindow();
  ASSERT_TRUE(about);
  GtkWidget* top = GTK_WIDGET(plat::GtkToolkit::gtkWindow(about->window()));
  ASSERT_TRUE(GTK_IS_ABOUT_DIALOG(top));
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(top);
  EXPECT_STREQ(gtk_about_dialog_get_program_name(dialog), "Quorva");
  EXPECT_EQ(std::string(gtk_about_dialog_get_version(dialog)), "版本号：" + app().appversion());
  EXPECT_TRUE(gtk_about_dialog_get_logo(dialog)) << "the application's icon";
  EXPECT_STREQ(gtk_about_dialog_get_website_label(dialog), "访问 Quorva 网站");
  EXPECT_TRUE(gtk_about_dialog_get_copyright(dialog));
  EXPECT_TRUE(gtk_about_dialog_get_license(dialog));
  EXPECT_TRUE(gtk_window_get_icon(GTK_WINDOW(top)) || gtk_window_get_default_icon_list())
      << "the windows carry the application's icon";
  // GTK's own texts in the program's language, whatever the locale: the
  // title and the buttons.
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(top)), "关于 Quorva");
  const auto buttons = buttonLabels(top);
  EXPECT_GE(buttons.size(), 2u);
  for (const auto& label : buttons) EXPECT_FALSE(latinWord(label)) << "\"" << label << "\"";
  const std::string path = qvtest::screenshotPath("about.png");
  EXPECT_TRUE(qvtest::pictureSaved(plat::GtkToolkit::snapshotWindow(about->window(), path), path));
  EXPECT_TRUE(qvtest::pictureAtScale(path, gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top)));
  EXPECT_TRUE(windowFitsScreen(top));
  EXPECT_FALSE(offersMaximise(top)) << "a dialog";
  about->close();
  pad->close();
}

// The launch pad's recent files: the files the engine synced, newest change
// first, names shown as they are (never as markup), each opening or
// showing its file; an empty list says so.
TEST_F(LoginGuiTest, TheLaunchPadListsTheRecentFilesNewestFirst) {
  const Account a = newUser();
  signInHere(a);
  auto pad = app().onMenuOpenQuorvaClicked();
  ASSERT_TRUE(pad);
  auto view = pad->webView();
  ASSERT_TRUE(pageShows(view, "location.pathname.endsWith('/launchpad.html')"));
  ASSERT_TRUE(pageShows(view, "document.getElementById('recent').textContent === " + js("还没有已同步的文件")));

  // Files the engine uploads, each changed an hour after the one before.
  auto sync = app().sync();
  const std::string personal = sync->syncpath();
  const time_t now = ::time(nullptr);
  struct Made {
    std::string webpath, content;
    time_t changed;
  } made[] = {
      {"周报.docx", "每周", now - 3 * 3600},
      {"R&D's notes.txt", "notes", now - 2 * 3600},
      {"照片/海边.jpg", std::string(3000, 'j'), now - 3600},
  };
  // Each is made outside and moved in whole, its time already set.
  const std::string staging = home() + "/staging/";
  plat::makeDirectories(staging);
  plat::makeDirectories(personal + "照片");
  for (const auto& m : made) {
    const std::string from = staging + std::to_string(&m - made);
    ASSERT_TRUE(plat::atomicWrite(from, m.content));
    const timespec times[2] = {{m.changed, 0}, {m.changed, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(from.c_str(), (personal + m.webpath).c_str()), 0);
  }
  for (const auto& m : made) {
    EXPECT_TRUE(until([&] {
      const SyncFileItem row = sync->syncdb()->get_single_file(m.webpath);
      return row.status == syncstatus::synced && row.last == static_cast<uint64_t>(m.changed);
    })) << m.webpath << " was not synced";
  }
  // A name the service may hold that is markup in a page, newer than all.
  SyncFileItem marked;
  marked.webpath = "照片/季度 <b>&\"'.txt";
  marked.parent = "照片";
  marked.file = true;
  marked.status = syncstatus::synced;
  marked.last = static_cast<uint64_t>(now - 60);
  marked.size = 1234;
  ASSERT_TRUE(sync->syncdb()->add_new_file(marked));

  // Back in the window, the list is read again.
  ASSERT_TRUE(eval(view, "window.dispatchEvent(new Event('focus')); 'focused'"));
  const std::string names = "Array.from(document.querySelectorAll('#recent li .name')).map(e => e.textContent).join('|')";
  const std::string expected = "季度 <b>&\"'.txt|海边.jpg|R&D's notes.txt|周报.docx";
  EXPECT_TRUE(pageShows(view, names + " === " + js(expected))) << eval(view, names).value_or("?");
  EXPECT_TRUE(pageShows(view, "document.querySelector('#recent b') === null")) << "a name is never markup";
  EXPECT_EQ(eval(view, "document.querySelector('#recent li .name').innerHTML").value_or(""),
            "季度 &lt;b&gt;&amp;\"'.txt");
  const std::string metas = "Array.from(document.querySelectorAll('#recent li .meta')).map(e => e.textContent).join('|')";
  const std::string meta = eval(view, metas).value_or("");
  // Sizes as the desktop writes them (GLib's own formatting, in the
  // program's language).
  auto glibSize = [](uint64_t bytes) {
    gchar* text = g_format_size(bytes);
    std::string out = text;
    g_free(text);
    return out;
  };
  EXPECT_EQ(glibSize(1234), "1.2\u00a0kB");
  EXPECT_EQ(glibSize(69), "69 字节") << "GLib's texts follow the program's language";
  for (const std::string& part : {std::string("个人的文件/照片 · "), " · " + glibSize(1234), " · " + glibSize(3000),
                                  " · " + glibSize(5), std::string("个人的文件 · ")}) {
    EXPECT_NE(meta.find(part), std::string::npos) << part << " in " << meta;
  }
  screenshot(view, "launchpad-recent.png");

  // A click opens the file; its button shows it in its folder.
  ASSERT_TRUE(eval(view, "document.querySelectorAll('#recent li')[1].click(); 'opened'"));
  EXPECT_TRUE(until([&] { return ui->count("open", personal + "照片/海边.jpg") == 1; }));
  ASSERT_TRUE(eval(view, "document.querySelectorAll('#recent li .reveal')[3].click(); 'shown'"));
  EXPECT_TRUE(until([&] { return ui->count("reveal", personal + "周报.docx") == 1; }));
  EXPECT_EQ(ui->count("open", personal + "周报.docx"), 0u) << "the button only shows it";
  pad->close();
}

TEST_F(LoginGuiTest, TheBridgeAnswersTheTopFrameOfOurPagesAndCallsPageFunctionsWithValues) {
  const Account a = newUser();
  signInHere(a);
  // A page of our packages with a frame from elsewhere that tries the bridge.
  const std::string page = config() + "/UI/default/chs/bridge-test.html";
  plat::atomicWrite(page, R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>t</title></head><body>
<script>
window.echo = (a, b) => { document.title = JSON.stringify([a, b]); };
window.framesDone = 0;
window.addEventListener("message", () => { window.framesDone += 1; });
</script>
<iframe src="data:text/html,<script>const h = window.webkit.messageHandlers.qvbridge; h.postMessage({token: 'guess', name: 'gGetToken', args: []}).then(() => parent.postMessage('done', '*'), () => parent.postMessage('done', '*'));</script>"></iframe>
</body></html>)");
  auto browser = BrowserWebWindowController::make();
  browser->showWindow();
  auto view = browser->webView();
  std::vector<std::string> calls;
  auto bridge = browser->delegate();
  view->setScriptHandler([&, bridge](const std::string& name, const plat::Array& args) {
    calls.push_back(name);
    return bridge->call(name, args);
  });
  browser->setStrUrl(fileURL(page));
  ASSERT_TRUE(loaded(view, "/bridge-test.html"));
  ASSERT_TRUE(pageShows(view, "window.framesDone === 1"));
  EXPECT_TRUE(calls.empty()) << "the frame's message had no token: the bridge never heard of it";
  EXPECT_EQ(eval(view, "typeof window.qvClient"), std::optional<std::string>("object"));

  // The top frame's call is answered: the page awaits the token.
  ASSERT_TRUE(eval(view, "qvClient.gGetToken().then(t => { window.token = t; }); 'asked'"));
  ASSERT_TRUE(pageShows(view, "window.token === " + js(app().userdata()->userToken())));
  EXPECT_EQ(calls, (std::vector<std::string>{"gGetToken"}));

  // A page function gets its arguments as values, whatever they hold.
  const std::string tricky = R"(he said "hi"</script><script>alert(1)</script>\)";
  view->callFunction("echo", {plat::Value(tricky), plat::Value(42)});
  EXPECT_TRUE(until([&] { return view->title() == "[" + std::string(R"("he said \"hi\"</script><script>alert(1)</script>\\")") + ",42]"; }))
      << view->title();
  browser->close();
}

// A page's file input opens the desktop's chooser of our own: one file for
// a plain input, several for one that asks ("multiple"); the page gets the
// files chosen; cancelled, the input keeps what it held.
TEST_F(LoginGuiTest, AFileInputOpensOurChooserForOneFileOrSeveral) {
  const Account a = newUser();
  signInHere(a);
  const std::string page = config() + "/UI/default/chs/input-test.html";
  plat::atomicWrite(page, R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>t</title></head><body>
<input id="one" type="file" style="display:block;width:300px;height:40px">
<input id="many" type="file" multiple style="display:block;width:300px;height:40px;margin-top:20px">
</body></html>)");
  const std::string folder = home() + "/files";
  plat::makeDirectories(folder);
  for (const char* name : {"甲.txt", "b.txt", "c.txt"}) ASSERT_TRUE(plat::atomicWrite(folder + "/" + name, name));
  plat::makeDirectories(folder + "/子文件夹");
  ASSERT_TRUE(plat::atomicWrite(folder + "/子文件夹/内.txt", "in"));
  auto browser = BrowserWebWindowController::make();
  browser->showWindow();
  auto view = browser->webView();
  browser->setStrUrl(fileURL(page));
  ASSERT_TRUE(loaded(view, "/input-test.html"));
  plat::GtkToolkit::runUntil([] { return false; }, 0.5);

  // The chooser shown now, when it is ours.
  auto chooser = [] {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    }
    g_list_free(windows);
    return found;
  };
  // Picks `names` in the folder and answers.
  auto pick = [&](GtkWidget* dialog, const std::vector<std::string>& names, int answer) {
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_current_folder(fc, folder.c_str());
    EXPECT_TRUE(until([&] {
      gchar* current = gtk_file_chooser_get_current_folder(fc);
      const bool there = current && folder == current;
      g_free(current);
      return there;
    }));
    // Selected once the folder's listing holds the files.
    plat::GtkToolkit::runUntil([] { return false; }, 0.5);
    gtk_file_chooser_unselect_all(fc);
    if (names.size() == 1) {
      gtk_file_chooser_select_filename(fc, (folder + "/" + names[0]).c_str());
    } else {
      // Several: all the folder holds, as Ctrl+A picks them.
      gtk_file_chooser_select_all(fc);
    }
    guint count = 0;
    EXPECT_TRUE(plat::GtkToolkit::runUntil([&] {
      GSList* chosen = gtk_file_chooser_get_filenames(fc);
      count = g_slist_length(chosen);
      g_slist_free_full(chosen, g_free);
      return count == names.size();
    }, 10)) << count << " chosen";
    gtk_dialog_response(GTK_DIALOG(dialog), answer);
  };
  struct Case {
    const char* input;
    bool several;
    std::vector<std::string> names;
    int answer;
    const char* files;  // the names the page then holds
  } cases[] = {
      {"#one", false, {"甲.txt"}, GTK_RESPONSE_ACCEPT, "甲.txt"},
      // All the folder holds: its files, not the folder in it.
      {"#many", true, {"b.txt", "c.txt", "甲.txt"}, GTK_RESPONSE_ACCEPT, "b.txt|c.txt|甲.txt"},
      {"#many", true, {"甲.txt"}, GTK_RESPONSE_CANCEL, "b.txt|c.txt|甲.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_TRUE(clickOnScreen(view, c.input));
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(until([&] { return (dialog = chooser()) != nullptr; })) << "no chooser";
    EXPECT_EQ(static_cast<bool>(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog))), c.several);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN) << "files only";
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
              GTK_WINDOW(plat::GtkToolkit::gtkWindow(browser->window())));
    if (c.several) {
      const std::string path = qvtest::screenshotPath("file-input-chooser.png");
      plat::GtkToolkit::runUntil([] { return false; }, 0.5);
      GdkWindow* gdk = gtk_widget_get_window(dialog);
      if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk))) {
        EXPECT_TRUE(qvtest::pictureSaved(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr), path));
        g_object_unref(pb);
      }
      EXPECT_TRUE(windowFitsScreen(dialog));
    }
    pick(dialog, c.names, c.answer);
    const std::string names = std::string("Array.from(document.querySelector('") + c.input +
                              "').files).map(f => f.name).sort().join('|')";
    EXPECT_TRUE(pageShows(view, names + " === " + js(c.files))) << eval(view, names).value_or("?");
    EXPECT_TRUE(until([&] { return chooser() == nullptr; })) << "the chooser goes";
  }
  browser->close();
}

TEST_F(LoginGuiTest, CookiesOutliveTheProgram) {
  launch();
  const std::string data = home() + "/.local/share/Quorva/WebKit";
  auto page = [&] {
    auto b = BrowserWebWindowController::make();
    b->showWindow();
    b->setStrUrl(cloud().url() + "/");
    return b;
  };
  auto first = page();
  ASSERT_TRUE(loaded(first->webView(), "/"));
  ASSERT_TRUE(eval(first->webView(), "document.cookie = 'qvtest=kept; max-age=3600; path=/'; 'set'"));
  // Written by WebKit's network process into the store on disk.
  ASSERT_TRUE(until([&] {
    return plat::readFile(data + "/cookies.sqlite").value_or("").find("qvtest") != std::string::npos ||
           plat::readFile(data + "/cookies.sqlite-wal").value_or("").find("qvtest") != std::string::npos;
  }));
  first->close();
  stopApp();
  // A new run: a toolkit of its own on the same folder.
  plat::Toolkit::setCurrent(nullptr);
  desktop.reset();
  desktop = plat::GtkToolkit::make(data);
  plat::Toolkit::setCurrent(desktop);
  launch();
  auto again = page();
  ASSERT_TRUE(loaded(again->webView(), "/"));
  EXPECT_TRUE(pageShows(again->webView(), "document.cookie.indexOf('qvtest=kept') >= 0"))
      << eval(again->webView(), "document.cookie").value_or("?");
  again->close();
}

// The program on the desktop: a second launch hands its qvp:// address to
// the one running, which runs the command; SIGTERM ends it cleanly.
TEST(QuorvaDesktop, ASecondLaunchHandsItsAddressToTheRunningOne) {
  plat::testing::TempHome home;
  const std::string dir = home.path();
  for (const char* d : {"/run", "/data"}) plat::makeDirectories(dir + d, 0700);
  const auto env = testsupport::childEnvironment(
      {"HOME=" + dir, "QUORVA_NAUTILUS_EXTENSIONS=" + dir + "/nautilus-extensions", "XDG_RUNTIME_DIR=" + dir + "/run", "XDG_DATA_HOME=" + dir + "/data", "LANG=C.UTF-8"},
      {"PATH", "DISPLAY", "XAUTHORITY", "TMPDIR"});
  auto spawn = [&](const std::vector<std::string>& args, const std::string& log) {
    return testsupport::spawnChild(QUORVA_BINARY, args, env, log);
  };
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  auto exitCode = [](pid_t pid) { return testsupport::waitExit(pid, 120); };
  const std::string log = dir + "/instance.log";
  // Nothing to sign in to: the login window waits.
  pid_t instance = spawn({"--server", "http://127.0.0.1:1"}, log);
  ASSERT_GT(instance, 0);
  // The instance of this home listens on "quorva-<home's hash>.sock".
  auto listening = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir + "/run")) {
      const std::string n = e.path().filename().string();
      if (n.rfind("quorva-", 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor(listening))
      << plat::readFile(log).value_or("");

  // A desktop link with a name that is no plain name: refused, and said.
  const std::string url = "qvp://" + NSStringExpand::base64Encoded("6|..%2Fescape|A").value_or("");
  pid_t second = spawn({url}, dir + "/second.log");
  EXPECT_EQ(exitCode(second), 0) << plat::readFile(dir + "/second.log").value_or("");
  EXPECT_TRUE(waitFor([&] { return plat::readFile(log).value_or("").find("桌面链接的名字不能用：../escape") != std::string::npos; }))
      << plat::readFile(log).value_or("");
  EXPECT_FALSE(plat::fileExists(dir + "/escape.webloc"));

  ::kill(instance, SIGTERM);
  EXPECT_EQ(exitCode(instance), 0);
  EXPECT_NE(plat::readFile(log).value_or("").find("Quorva: stopped"), std::string::npos);
}

}  // namespace
}  // namespace shelltest

// Without a display: on a virtual one.
int main(int argc, char** argv) {
  if (auto waited = qvtest::runOnDisplay(argc, argv)) return *waited;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
