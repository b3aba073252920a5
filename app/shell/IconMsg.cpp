#include "app/shell/IconMsg.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "Framework/Staticclass/NSStringExpand.h"
#include "app/shell/AppDelegate.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "app/windows/WebWindows.h"
#include "app/sync/SyncManager.h"
#include "app/sync/Syncdb.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/serial_queue.h"
#include "platform/foundation/thread.h"
#include "platform/ipc/named_connection.h"
#include "platform/ui/toolkit.h"
#include "platform/ui/window.h"

namespace {
std::mutex gServiceMutex;
std::unique_ptr<plat::NamedConnectionServer> gServer;
IconMsg gIconMsg;

// The menu's actions (a favourite is a service request) run one at a time
// on a queue of their own, never on a caller's thread of the connection;
// past kMaxPendingActions waiting, a new one is dropped.
constexpr int kMaxPendingActions = 8;
std::atomic<int> gPendingActions{0};
plat::SerialQueue& actionQueue() {
  static plat::SerialQueue q("com.quorva.plugin.actions");
  return q;
}
bool enqueueAction(const char* what, std::function<void()> body) {
  if (gPendingActions.fetch_add(1) >= kMaxPendingActions) {
    --gPendingActions;
    plat::log("plug-in action dropped: %s (too many waiting)", what);
    return false;
  }
  actionQueue().async([what, body = std::move(body)] {
    plat::runGuarded(what, body);
    --gPendingActions;
  });
  return true;
}

// One resync question at a time: asked, or waiting for the main thread.
std::atomic<bool> gQuestionOpen{false};
// The one make-link window; a later call shows its page in it.
std::mutex gMkLinkMutex;
std::weak_ptr<BrowserWebWindowController> gMkLink;
}  // namespace

std::optional<std::string> IconMsg::normalizedPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  // A folder's trailing slash is kept: the engine reads a root with it.
  if (path.back() == '/' && out != "/") out += "/";
  return out;
}

std::optional<std::string> IconMsg::insideSync(const std::string& path, int64_t* type) {
  auto s = AppDelegate::shared().sync();
  auto norm = normalizedPath(path);
  if (!s || !norm) return std::nullopt;
  int64_t t = -1;
  s->getrelativepath(*norm, &t);
  // A linked folder (0), the personal (1) or team (2) area or the mount's
  // own folder (3); the recycle bin and every other place are refused.
  if (t < 0 || t > 3) return std::nullopt;
  if (type) *type = t;
  return norm;
}

bool IconMsg::getReset() {
  // Read and cleared in one step: each raise is seen by one poll only.
  return AppDelegate::shared().takeBRemove();
}

// Nobody signed in (a logout keeps the stopped engine's objects until the
// next login): no paths, so the plug-in closes its lookup and its emblems go.
std::string IconMsg::getDbPath() {
  if (!AppDelegate::shared().bLogin()) return {};
  auto ud = AppDelegate::shared().userdata();
  return ud ? ud->getsyncdb() : std::string();
}

std::string IconMsg::getMountname() { return UserData::getmountname(); }

std::optional<std::string> IconMsg::getSyncPath() {
  if (!AppDelegate::shared().bLogin()) return std::nullopt;
  auto s = AppDelegate::shared().sync();
  if (!s) return std::nullopt;
  return s->syncparent();
}

int64_t IconMsg::getOrgID() {
  auto ud = AppDelegate::shared().userdata();
  return ud ? ud->orgID() : 0;
}

void IconMsg::menuclick(int64_t index, const std::string& path) {
  auto ud = AppDelegate::shared().userdata();
  if (!ud) return;
  const auto menu = ud->menuArray();
  if (index < 0 || index >= static_cast<int64_t>(menu.size())) return;
  const auto checked = insideSync(path);
  if (!checked) {
    plat::log("plug-in action refused: %s is outside the sync folders", path.c_str());
    return;
  }
  const std::string action = menu[static_cast<size_t>(index)].action();
  const std::string p = *checked;
  if (action == "gMain") {
    enqueueAction("menuclick", [index, p] {
      plat::NotificationCenter::defaultCenter().post(
          "gMain", plat::Value(plat::Array{plat::Value(static_cast<long long>(index)), plat::Value(p)}));
    });
  } else if (action == "gFavorite") {
    enqueueAction("menuclick", [p] { AppDelegate::shared().onAddFavoritePath(p); });
  }
}

void IconMsg::menuhistory(int64_t index) {
  auto ud = AppDelegate::shared().userdata();
  if (!ud) return;
  const auto history = ud->historyArray();
  if (index < 0 || index >= static_cast<int64_t>(history.size())) return;
  Util::openFile(history[static_cast<size_t>(index)].string());
}

void IconMsg::menusyncnow(const std::string& path) {
  // Only a folder inside the sync folders; an empty path or one that climbs
  // out never reaches the engine (it would resync everything).
  const auto checked = insideSync(path);
  if (!checked) {
    plat::log("plug-in resync refused: %s is outside the sync folders", path.c_str());
    return;
  }
  // One question at a time; a request while one is asked is dropped.
  if (gQuestionOpen.exchange(true)) return;
  // The question of the resync is a modal window: it is asked on the main
  // thread, and the plug-in's call returns at once.
  plat::MainThread::perform([p = *checked] {
    plat::runGuarded("menusyncnow", [&] {
      auto s = AppDelegate::shared().sync();
      auto toolkit = plat::Toolkit::current();
      if (!s || !toolkit) return;
      // The engine asks before it resyncs; the question is ours to show.
      s->setConfirm([toolkit](const std::string& question) {
        plat::AlertSpec a;
        a.text = question;
        a.buttons = {"是", "否"};
        return toolkit->runAlert(a) == plat::kAlertFirstButtonReturn;
      });
      s->reset(p);
    });
    gQuestionOpen = false;
  });
}

void IconMsg::menumklink(const std::string& path) {
  auto norm = normalizedPath(path);
  if (!norm) return;
  plat::MainThread::perform([p = *norm] { plat::runGuarded("onMkLink", [&] { onMkLink(p); }); });
}

std::vector<std::string> IconMsg::getHistory() {
  std::vector<std::string> out;
  if (auto ud = AppDelegate::shared().userdata()) {
    for (const auto& v : ud->historyArray()) out.push_back(v.string());
  }
  return out;
}

std::vector<QuorvaMenuItem> IconMsg::getMenu() {
  std::vector<QuorvaMenuItem> out;
  if (auto ud = AppDelegate::shared().userdata()) {
    for (const auto& m : ud->menuArray()) out.push_back({m.title(), m.status()});
  }
  return out;
}

void IconMsg::addHistory(const std::string& path) {
  auto ud = AppDelegate::shared().userdata();
  if (!ud) return;
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (parent.empty()) return;
  plat::Array history = ud->historyArray();
  for (const auto& v : history) {
    if (v.string() == parent) return;
  }
  if (history.size() >= 5) history.erase(history.begin() + 4, history.end());
  history.insert(history.begin(), plat::Value(parent));
  ud->setHistoryArray(history);
  std::vector<std::string> entries;
  for (const auto& v : history) entries.push_back(v.string());
  if (auto s = AppDelegate::shared().sync()) {
    if (auto db = s->syncdb()) db->setHistory(entries);
  }
  // The history submenus show the new list (menus belong to the main thread).
  plat::MainThread::perform([] { AppDelegate::shared().resetBrowserFileHistoryMenu(); });
}

void IconMsg::finderselect(const std::string& path) {
  plat::MainThread::perform([path] { AppDelegate::shared().checkfinderselectpath(path); });
}

std::string IconMsg::mkLinkURL(const std::string& configPath, const std::string& path) {
  std::string url = NSStringExpand::stringByAddingPercentEscapes("file://" + configPath + "/UI/default/chs/add_link.html");
  if (!path.empty()) url += "#" + NSStringExpand::urlEncoded(path);
  return url;
}

void IconMsg::onMkLink(const std::string& path) {
  auto ud = AppDelegate::shared().userdata();
  if (!ud) return;
  // One window: while it is open a later request shows its page there.
  std::shared_ptr<BrowserWebWindowController> c;
  {
    std::lock_guard<std::mutex> l(gMkLinkMutex);
    c = gMkLink.lock();
    if (c && !(c->window() && c->window()->isVisible())) c.reset();
    if (!c) {
      c = BrowserWebWindowController::make();
      gMkLink = c;
    }
  }
  c->setStrUrl(mkLinkURL(ud->configPath(), path));
  c->setBClose(true);
  c->showWindow();
  if (auto w = c->window()) {
    const double bar = w->isFullScreen() ? 0 : w->titleBarHeight();
    w->setSize({710, 470 + bar});
  }
  c->setAlertFrame();
}

std::optional<plat::Value> IconMsg::dispatch(const std::string& method, const plat::Array& args) {
  const auto text = [&](size_t i) -> const std::string* {
    return i < args.size() && args[i].isString() ? &args[i].string() : nullptr;
  };
  const auto integer = [&](size_t i) -> std::optional<int64_t> {
    if (i < args.size() && args[i].isNumber()) return args[i].longLongValue();
    return std::nullopt;
  };
  if (method == "getReset") return plat::Value(getReset());
  if (method == "getDbPath") return plat::Value(getDbPath());
  if (method == "getMountname") return plat::Value(getMountname());
  if (method == "getSyncPath") {
    auto p = getSyncPath();
    return p ? plat::Value(*p) : plat::Value();
  }
  if (method == "getOrgID") return plat::Value(static_cast<long long>(getOrgID()));
  if (method == "menuclick") {
    if (auto i = integer(0); i && text(1)) menuclick(*i, *text(1));
    return std::nullopt;
  }
  if (method == "menuhistory") {
    if (auto i = integer(0)) menuhistory(*i);
    return std::nullopt;
  }
  if (method == "menusyncnow") {
    if (text(0)) menusyncnow(*text(0));
    return std::nullopt;
  }
  if (method == "menumklink") {
    if (text(0)) menumklink(*text(0));
    return std::nullopt;
  }
  if (method == "getHistory") {
    plat::Array out;
    for (auto& h : getHistory()) out.emplace_back(h);
    return plat::Value(std::move(out));
  }
  if (method == "getMenu") {
    plat::Array out;
    for (auto& m : getMenu()) out.emplace_back(plat::Array{plat::Value(m.title), plat::Value(static_cast<long long>(m.status))});
    return plat::Value(std::move(out));
  }
  if (method == "finderselect") {
    if (text(0)) finderselect(*text(0));
    return std::nullopt;
  }
  if (method == "addHistory") {
    if (text(0)) addHistory(*text(0));
    return std::nullopt;
  }
  return std::nullopt;
}

bool IconMsg::startService() {
  std::lock_guard<std::mutex> l(gServiceMutex);
  if (gServer) return true;
  plat::Error error;
  gServer = plat::NamedConnectionServer::start(
      kConnectionName, [](const std::string& m, const plat::Array& a) { return gIconMsg.dispatch(m, a); }, &error);
  if (!gServer) plat::log("the plug-in's connection %s is not registered (%ld)", kConnectionName, error.code());
  return gServer != nullptr;
}

void IconMsg::stopService() {
  std::unique_ptr<plat::NamedConnectionServer> s;
  {
    std::lock_guard<std::mutex> l(gServiceMutex);
    s = std::move(gServer);
  }
}

bool IconMsg::serving() {
  std::lock_guard<std::mutex> l(gServiceMutex);
  return gServer != nullptr;
}
