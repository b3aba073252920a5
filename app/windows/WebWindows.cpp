/*
 * Builds the launch pad, browser, side bar and about windows, each through a static make that
 * creates the window, attaches the page bridge where the window has a web view, and prepares the
 * page. Browser windows are kept alive by a file-wide set. Make inserts each one. The window's
 * close handler removes it and defers the final release to the main thread, and closeAll empties
 * the set. The launch pad reloads only after windowDidLoad has loaded it once, and it refreshes
 * its messages on each "ReloadOutlineView" post.
 */
#include "app/windows/WebWindows.h"

#include "app/shell/AppDelegate.h"
#include "app/core/ServiceHosts.h"
#include "app/core/Util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/run_loop.h"

namespace {

// The browser windows that keep themselves until they close.
std::set<std::shared_ptr<BrowserWebWindowController>>& openBrowsers() {
  // A function-local static, made on first use and shared by every browser window; its shared
  // pointers keep each controller alive after its maker lets go.
  static std::set<std::shared_ptr<BrowserWebWindowController>> s;
  return s;
}

}  // namespace

BridgedWindowController::BridgedWindowController(std::shared_ptr<plat::Window> window)
    : NSWindowController(std::move(window)) {}

void BridgedWindowController::attachBridge() {
  // Called from each make after make_shared, so the controller is already owned; with no web view
  // the bridge is made but attached to nothing.
  delegate_ = QVWebViewDelegate::initWithDelegateController(this);
  if (auto view = webView()) delegate_->attach(view);
}

// ---- Launch pad ----

std::shared_ptr<LaunchpadWindowController> LaunchpadWindowController::make(const std::string& configPath) {
  auto c = std::make_shared<LaunchpadWindowController>(makeWebWindow({"LaunchpadWindowController", "Quorva", {960, 640}}),
                                                       configPath);
  c->attachBridge();
  c->webView()->setDrawsBackground(false);
  // New messages reach the open window as they reach the panel.
  std::weak_ptr<LaunchpadWindowController> weak = c;
  c->messagesObserver_ = plat::ScopedObserver("ReloadOutlineView", [weak](const plat::Notification&) {
    if (auto self = weak.lock()) self->updatemessages();
  });
  return c;
}

LaunchpadWindowController::LaunchpadWindowController(std::shared_ptr<plat::Window> window, std::string configPath)
    : BridgedWindowController(std::move(window)), configPath_(std::move(configPath)) {}

std::string LaunchpadWindowController::address() const {
  const std::string page = fileURL(plat::format("%@/UI/default/chs/launchpad.html", configPath_));
  // With tab "sync" the result is the page's file URL plus "#sync"; with an empty tab it is the
  // page alone.
  return tab_.empty() ? page : plat::format("%@#%@", page, tab_);
}

void LaunchpadWindowController::windowDidLoad() {
  webView()->load(address());
  // Set only here; reloadhtml and updatemessages do nothing until the page has been loaded once.
  bReload_ = true;
}

void LaunchpadWindowController::reloadhtml() {
  if (bReload_) webView()->load(address());
}

void LaunchpadWindowController::updatejs() { webView()->callFunction("gUpdateLinkPaths", {}); }

void LaunchpadWindowController::updatemessages() {
  if (bReload_) webView()->callFunction("gUpdateMessages", {});
}

// ---- Browser ----

std::shared_ptr<BrowserWebWindowController> BrowserWebWindowController::make() {
  auto c = std::make_shared<BrowserWebWindowController>(makeWebWindow({"BrowserWebWindowController", "", {800, 500}}));
  c->attachBridge();
  // A raw pointer: the openBrowsers set, not this handler, is what keeps the controller alive
  // while its window is open.
  BrowserWebWindowController* raw = c.get();
  c->window()->setWillClose([raw] { raw->windowColsed(); });
  c->window()->setTitle("");
  openBrowsers().insert(c);
  return c;
}

BrowserWebWindowController::BrowserWebWindowController(std::shared_ptr<plat::Window> window)
    : BridgedWindowController(std::move(window)) {}

void BrowserWebWindowController::setStrUrl(const std::string& url) {
  strUrl_ = url;
  if (!url.empty()) webView()->load(url);
}

void BrowserWebWindowController::reloadurl() {
  if (!strUrl_.empty()) webView()->load(strUrl_);
}

void BrowserWebWindowController::setAlertFrame() {
  const plat::Size frame = window_->size();
  // Centres a 135 by 23 label: an 800 by 500 frame gives x 333, y 238.
  alertFrame_ = {frame.width / 2 - 67, frame.height / 2 - 12, 135, 23};
}

void BrowserWebWindowController::showLoading(bool shown) {
  loadingShown_ = shown;
  window_->setNotice(shown ? "正在加载..." : "");
}

void BrowserWebWindowController::showWindow() { window_->show(); }

size_t BrowserWebWindowController::openCount() { return openBrowsers().size(); }

void BrowserWebWindowController::closeAll() {
  auto open = openBrowsers();  // closing changes the set
  for (const auto& c : open) c->close();
  // Also drops windows marked bSoleMain, whose close handler left them in the set.
  openBrowsers().clear();
}

void BrowserWebWindowController::windowColsed() {
  // A sole-main window keeps its bridge state and its place in the set; its maker holds it.
  if (bSoleMain_) return;
  delegate_->set_bWindowsCloes(true);
  // Let go once the window's own handlers have returned.
  auto& open = openBrowsers();
  for (auto it = open.begin(); it != open.end(); ++it) {
    if (it->get() != this) continue;
    // The copy outlives the erase, and moving it into an empty main-thread task lets the
    // destructor run after this handler; the return follows at once because erase invalidates the
    // iterator.
    std::shared_ptr<BrowserWebWindowController> keep = *it;
    open.erase(it);
    plat::MainThread::perform([keep] {});
    return;
  }
}

// ---- Side bar ----

std::shared_ptr<RightSideWindowController> RightSideWindowController::make(const std::string& configPath) {
  auto c = std::make_shared<RightSideWindowController>(makeWebWindow({"RightSideWindowController", "Quorva", {300, 640}}));
  c->attachBridge();
  auto w = c->window();
  w->setFrameAutosaveName("com.quorva.RightSideWindow");
  w->setFloating(true);
  c->webView()->setDrawsBackground(false);
  // The side bar loads its page here in make, where the launch pad waits for windowDidLoad.
  c->webView()->load(fileURL(plat::format("%@/UI/default/chs/index.html", configPath)));
  return c;
}

void RightSideWindowController::setShellSelect(const std::string& json) {
  webView()->callFunction("gShellSelect", {plat::Value(json)});
}

// ---- About ----

std::shared_ptr<AboutWindowController> AboutWindowController::make() {
  auto toolkit = plat::Toolkit::current();
  // No web view here, so no bridge; make calls windowDidLoad itself to fill in the version line
  // and the button.
  auto c = std::make_shared<AboutWindowController>(toolkit->makeWindow({"AboutWindowController", "关于 Quorva", {360, 160}, true}));
  c->windowDidLoad();
  return c;
}

void AboutWindowController::windowDidLoad() {
  window_->setLines({plat::format("版本号：%@", AppDelegate::shared().appversion())});
  window_->addButton("访问 Quorva 网站", [this] { onOpenQuorvaWebClicked(); });
}

void AboutWindowController::onOpenQuorvaWebClicked() {
  Util::openWebUrl(Util::mixtureurl("", "http://" + ServiceHosts::webSite(), "", "0"));
}
