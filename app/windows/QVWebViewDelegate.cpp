/*
 * Bridges script calls, script dialogs and load events from a web view to the desktop app.
 * attach() registers handlers on the view that hold the bridge only weakly, so events reach
 * call(), scriptDialog() or the load callbacks only while the bridge lives. call() looks the name
 * up in a static table and works out the trust of the sending document by its URL: own pages under
 * the config's UI folder, the service's https site, or neither. It runs the entry only when that
 * trust reaches the entry's level. The handlers then reach the owning window controller, matched
 * by class name, or the shared AppDelegate and its sync engine.
 */
#include "app/windows/QVWebViewDelegate.h"

#include <climits>
#include <cstdlib>

#include "Framework/JSONDecoder/JSONDecoder.h"
#include "Framework/SJSON/SJSONSerializer.h"
#include "Framework/Staticclass/NSStringExpand.h"
#include "app/core/AccountSecrets.h"
#include "app/shell/AppDelegate.h"
#include "app/sync/GetMoveFileTask.h"
#include "app/sync/LastSyncdb.h"
#include "app/sync/Syncdb.h"
#include "app/windows/LoginWebWindowController.h"
#include "app/core/QVLog.h"
#include "app/windows/SelectFileSyncWindowController.h"
#include "app/core/ServiceHosts.h"
#include "app/core/SettingsDb.h"
#include "app/shell/SyncEngineCalls.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "app/windows/WebWindows.h"
#include "app/interface/APIHosts.h"
#include "app/interface/HTTPEngine.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/net/url.h"
#include "platform/system/launcher.h"
#include "platform/system/path_escape.h"

namespace {

using Trust = QVWebViewDelegate::Trust;
using plat::Value;

// Title text shared by most alerts below.
constexpr const char* kNotice = "温馨提示:";

// A page's argument as the text the methods take: texts as they are, other
// values as their JSON text; nothing for a missing or null argument.
std::optional<std::string> textArg(const plat::Array& args, size_t i = 0) {
  // An index past the end and a JSON null both give nullopt, so callers can tell "no argument"
  // from an empty text.
  if (i >= args.size() || args[i].isNull()) return std::nullopt;
  const Value& v = args[i];
  if (v.isString()) return v.string();
  if (v.kind() == Value::Kind::Dictionary || v.kind() == Value::Kind::Array) {
    // Dictionaries and arrays are serialized back to JSON; if serialization fails the result is an
    // empty text, not nullopt.
    auto data = SJSONSerializer::serializer()->serializeObject(v);
    return data ? std::string(data->begin(), data->end()) : std::string();
  }
  // Numbers and booleans fall back to their description text.
  return v.description();
}

// A JSON argument: a dictionary, or nothing when the text is not one.
std::optional<Value> jsonArg(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = JDDeserializing::objectFromJSONString(*text);
  // Arrays, numbers and unparsable text all give nullopt, so every caller sees either a dictionary
  // or nothing.
  if (!v || v->kind() != Value::Kind::Dictionary) return std::nullopt;
  return v;
}

// An absent optional becomes a null Value, so the page sees null rather than an empty text.
Value optionalText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }


AppDelegate& app() { return AppDelegate::shared(); }

std::string configPath() {
  auto ud = app().userdata();
  // Empty when no user data is loaded; isOwnPage then refuses every URL, so no page counts as own
  // without a config path.
  return ud ? ud->configPath() : std::string();
}

// What a call may do, and who may make it.
struct Entry {
  // The minimum trust of the calling document. call() compares it numerically: a page passes only
  // when its trust's value is at least this one.
  Trust trust;
  // Adapts the page's argument array to one delegate method and wraps the result as a Value; calls
  // without a result give a null Value.
  std::function<Value(QVWebViewDelegate&, const plat::Array&)> run;
};

// The name table: every call pages can make. The service's pages get the
// calls that only read and hand out nothing secret; everything that acts,
// touches local files or hands out the token is for our own pages.
const std::map<std::string, Entry>& table() {
  using D = QVWebViewDelegate;
  using A = const plat::Array&;
  // The first argument as text, with an empty text standing for a missing or null one. Entries
  // that must tell those apart call textArg directly.
  auto text = [](A a) { return textArg(a).value_or(""); };
  // Built once, on the first lookup, as a function-local static.
  static const std::map<std::string, Entry> t = {
      {"gCompare", {Trust::kOwn, [=](D& d, A a) { return Value(d.onCompareFilePath(text(a))); }}},
      {"gClearUpdateCount", {Trust::kService, [](D&, A) { return Value(); }}},
      {"gOpenPath", {Trust::kOwn, [=](D& d, A a) { d.onOpenPathFilePath(text(a)); return Value(); }}},
      {"gCheckEmpty", {Trust::kOwn, [=](D& d, A a) { return Value(d.onCheckEmpty(text(a))); }}},
      {"gOpenPathWithSelect", {Trust::kOwn, [=](D& d, A a) { d.onOpenPathWithSelect(text(a)); return Value(); }}},
      {"gOpenUrl", {Trust::kOwn, [=](D& d, A a) { d.onOpenWebUrlInfo(text(a)); return Value(); }}},
      {"gSiteDomain", {Trust::kService, [](D& d, A) { return Value(d.onSiteDomain()); }}},
      {"gClose", {Trust::kOwn, [](D& d, A) { d.onCloseWindow(); return Value(); }}},
      {"gSetClipboardData", {Trust::kOwn, [=](D& d, A a) { d.onSetClipboardData(text(a)); return Value(); }}},
      {"gMain", {Trust::kOwn, [=](D& d, A a) { return Value(d.onOpenMainWindowInfo(text(a))); }}},
      {"gUserInfo", {Trust::kService, [](D& d, A) { return Value(d.getUserInfo()); }}},
      {"gGetMessage", {Trust::kService, [](D& d, A) { return Value(d.getMessage()); }}},
      {"gGetRecentFiles", {Trust::kOwn, [](D& d, A) { return Value(d.getRecentFiles()); }}},
      {"gLaunchpad", {Trust::kOwn, [](D& d, A a) { d.onOpenLaunchpadWindow(textArg(a)); return Value(); }}},
      {"gFavorite", {Trust::kOwn, [=](D& d, A a) { d.onFavoriteFile(text(a)); return Value(); }}},
      {"gLock", {Trust::kOwn, [](D&, A) { return Value(); }}},
      {"gSetFileStatus", {Trust::kOwn, [=](D& d, A a) { d.onSetFileStatus(text(a)); return Value(); }}},
      {"gLogin", {Trust::kOwn, [=](D& d, A a) { return Value(d.onBtnLoginUserNameAndPW(text(a))); }}},
      {"gLoginByKey", {Trust::kOwn, [](D& d, A) { return Value(d.onBtnLoginByKey()); }}},
      {"gSettings", {Trust::kOwn, [](D& d, A) { d.onSetttingWindowClicked(); return Value(); }}},
      {"gCheckLastPath", {Trust::kOwn, [](D& d, A) { return optionalText(d.getCheckLastPath()); }}},
      {"gNormalPath", {Trust::kOwn, [](D& d, A) { return Value(d.getNormalPath()); }}},
      {"gBindPath", {Trust::kOwn, [](D& d, A) { return optionalText(d.getBindPath()); }}},
      {"gSelectSyncPath", {Trust::kOwn, [=](D& d, A a) { d.onBtnSelectSyncFileClicked(text(a)); return Value(); }}},
      {"gShowArrow", {Trust::kOwn, [](D&, A) { return Value(); }}},
      {"gStart", {Trust::kOwn, [=](D& d, A a) { d.setInitInfo(text(a)); return Value(); }}},
      {"gSoleMain", {Trust::kOwn, [=](D& d, A a) { d.onOpenSoleMainWindowInfo(text(a)); return Value(); }}},
      {"gOAuthKey", {Trust::kOwn, [](D& d, A) { return optionalText(d.getOauthKey()); }}},
      {"gLogoff", {Trust::kOwn, [](D& d, A) { d.onBtnLogoutClickedEvent(); return Value(); }}},
      {"gGetToken", {Trust::kOwn, [](D& d, A) { return Value(d.getToken()); }}},
      {"gGetUnsyncNodes", {Trust::kService, [](D&, A) { return Value(""); }}},
      {"gSetUnsyncNodes", {Trust::kOwn, [](D&, A) { return Value(); }}},
      {"gGetClientInfo", {Trust::kOwn, [](D& d, A) { return Value(d.getClientInfo()); }}},
      {"gSetClientInfo", {Trust::kOwn, [](D&, A) { return Value(); }}},
      {"gSetLinkPaths", {Trust::kOwn, [=](D& d, A a) { d.setLinkPath(text(a)); return Value(); }}},
      {"gGetLinkPaths", {Trust::kOwn, [](D& d, A) { return Value(d.getLinkPath()); }}},
      {"gRemoveLinkPaths", {Trust::kOwn, [=](D& d, A a) { d.removeLinkPath(text(a)); return Value(); }}},
      {"gGetAuthorization", {Trust::kOwn, [](D& d, A a) { return Value(d.getAuthorization(textArg(a))); }}},
      {"gOpenDiskPath", {Trust::kOwn, [=](D& d, A a) { d.openDiskPath(text(a)); return Value(); }}},
      {"gChildMain", {Trust::kOwn, [=](D& d, A a) { d.openChildMain(text(a)); return Value(); }}},
      {"gCheckLinkPath", {Trust::kOwn, [=](D& d, A a) { return Value(d.checkLinkPath(text(a))); }}},
      {"gMoveBindPath", {Trust::kOwn, [=](D& d, A a) { d.moveBindPath(text(a)); return Value(); }}},
      {"gMailTo", {Trust::kOwn, [](D& d, A a) { d.mailTo(textArg(a)); return Value(); }}},
      {"gSelectPath", {Trust::kOwn, [=](D& d, A a) { return Value(d.onOpenSelectSyncWindowPath(text(a))); }}},
      {"gRestHost", {Trust::kService, [](D& d, A) { return Value(d.GetResetHost()); }}},
      {"gApiHost", {Trust::kService, [](D& d, A) { return Value(d.GetApiHost()); }}},
      {"gOAuthHost", {Trust::kService, [](D& d, A) { return Value(d.GetOAuthHost()); }}},
      {"gShowSettings", {Trust::kOwn, [](D& d, A) { d.ShowSettings(); return Value(); }}},
      {"gShowTrans", {Trust::kOwn, [](D& d, A) { d.ShowTrans(); return Value(); }}},
      {"gShowAgentSettings", {Trust::kOwn, [](D& d, A) { d.ShowAgentSettings(); return Value(); }}},
      {"gOpenqvp", {Trust::kOwn, [=](D& d, A a) { d.Openqvp(text(a)); return Value(); }}},
  };
  // The lambdas capture only the text helper; the delegate arrives as the D& argument of each
  // call, so the static map holds no delegate.
  return t;
}

// The path of a file: address below "<config>/UI/", resolved on disk, so a
// link or ".." can't lead a page from elsewhere in.
bool isOwnPage(const plat::URL& url, const std::string& config) {
  // Only file URLs qualify, and only when a config folder is known.
  if (url.scheme() != "file" || config.empty()) return false;
  if (!url.host().empty() && url.host() != "localhost") return false;
  auto path = plat::percentDecode(url.path());
  // A failed decode, a relative path or a NUL after decoding is refused. The NUL test keeps
  // c_str() from cutting the path short before realpath sees it.
  if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos) return false;
  char root[PATH_MAX], page[PATH_MAX];
  // Both paths are resolved through links and "..". A page that does not exist fails realpath and
  // is refused, and so is every page when the UI folder is missing.
  if (!realpath((config + "/UI").c_str(), root) || !realpath(path->c_str(), page)) return false;
  const std::string prefix = std::string(root) + "/";
  // The trailing slash keeps a sibling such as <config>/UI2/x from matching. For example, root
  // /home/u/cfg/UI gives prefix /home/u/cfg/UI/: /home/u/cfg/UI/default/a.html starts with it, and
  // the UI folder itself does not.
  return std::string(page).rfind(prefix, 0) == 0;
}

// An https page of the service's web site (same host and port).
bool isServicePage(const plat::URL& url) {
  // Plain http on the same host is refused, so a page served without TLS never gets service trust.
  if (!url.isHTTPS()) return false;
  auto site = plat::URL::parse("https://" + ServiceHosts::webSite() + "/");
  // The origin check compares scheme, host and port, so another port or a subdomain of the site
  // fails.
  return site && plat::isSameOrigin(url, *site);
}

// Maps a load error code to a file name in the local error-page folder; nullptr leaves the failed
// load as it is.
const char* errorPageFor(int code) {
  switch (code) {
    case plat::kWebLoadTimedOut: return "error_cs.html";
    case plat::kWebLoadCannotFindHost:
    case plat::kWebLoadCannotConnectToHost:
    case plat::kWebLoadNotConnectedToInternet: return "error_dw.html";
    case plat::kWebLoadBadServerResponse: return "error_fm.html";
    case plat::kWebLoadHTTPErrorStatus:
    // A page too large for us, stopped.
    case plat::kWebLoadDataLengthExceedsMaximum:
    case plat::kWebLoadExceededMemoryLimit: return "error.html";
    // The service has no such page (or failed it): ours, telling the kind,
    // instead of the service's bare error answer.
    default: return plat::httpStatusOfLoadError(code) ? "error.html" : nullptr;
  }
}

}  // namespace

// ---- Trust ----

QVWebViewDelegate::Trust QVWebViewDelegate::trustOf(const std::string& url, const std::string& config) {
  auto u = plat::URL::parse(url);
  // An unparsable URL gets no trust.
  if (!u) return Trust::kNone;
  // Own pages are tested first, so a local UI file never falls through to the service test.
  if (isOwnPage(*u, config)) return Trust::kOwn;
  if (isServicePage(*u)) return Trust::kService;
  return Trust::kNone;
}

// Gives the level an entry needs; nullopt marks a name the table does not hold.
std::optional<QVWebViewDelegate::Trust> QVWebViewDelegate::trustNeeded(const std::string& name) {
  auto it = table().find(name);
  if (it == table().end()) return std::nullopt;
  return it->second.trust;
}

std::shared_ptr<QVWebViewDelegate> QVWebViewDelegate::initWithDelegateController(NSWindowController* controller) {
  // Made through make_shared, so weak_from_this() in attach() and moveBindPath() has an owner to
  // refer to. The controller itself is kept only as a raw pointer.
  return std::make_shared<QVWebViewDelegate>(controller);
}

void QVWebViewDelegate::attach(const std::shared_ptr<plat::WebView>& view) {
  // view_ is weak and is locked before each use, so the bridge does not keep its view alive.
  view_ = view;
  std::weak_ptr<QVWebViewDelegate> weak = weak_from_this();
  // Each handler keeps the bridge for the length of its call: a call may
  // close the window, whose controller owns the bridge.
  view->setScriptHandler([weak](const std::string& name, const plat::Array& args) {
    auto self = weak.lock();
    // Once the bridge is gone, a script call answers null and a dialog answers false.
    return self ? self->call(name, args) : Value();
  });
  view->setScriptDialogHandler([weak](plat::ScriptDialog kind, const std::string& text) {
    auto self = weak.lock();
    return self ? self->scriptDialog(kind, text) : false;
  });
  view->setLoadStarted([weak](const std::string& url) {
    if (auto self = weak.lock()) self->loadStarted(url);
  });
  view->setLoadFinished([weak](const std::string& url) {
    if (auto self = weak.lock()) self->loadFinished(url);
  });
  view->setLoadFailed([weak](const std::string& url, int code) {
    if (auto self = weak.lock()) self->loadFailed(url, code);
  });
  view->setTitleChanged([weak](const std::string& title) {
    if (auto self = weak.lock()) self->titleChanged(title);
  });
}

Value QVWebViewDelegate::call(const std::string& name, const plat::Array& args) {
  auto it = table().find(name);
  auto view = view_.lock();
  // Unknown names, and calls that arrive after the view is gone, answer null without running
  // anything.
  if (it == table().end() || !view) return Value();
  // Judged for the document that sent the call, not the one shown now.
  const Trust page = trustOf(view->callerURL(), configPath());
  // For example, a service page calling gGetToken (kOwn) gets null, while the same page's
  // gUserInfo (kService) runs.
  if (static_cast<int>(page) < static_cast<int>(it->second.trust)) return Value();
  return it->second.run(*this, args);
}

// ---- Helpers ----

LoginWebWindowController* QVWebViewDelegate::login() const {
  // The cast happens only after the class-name check, so the login calls below reach a login
  // controller or nothing.
  return isController("LoginWebWindowController") ? static_cast<LoginWebWindowController*>(delegateController_)
                                                   : nullptr;
}

bool QVWebViewDelegate::isController(const char* className) const {
  // Class identity is by exact name; a null controller matches no name.
  return delegateController_ != nullptr && delegateController_->className() == className;
}

std::shared_ptr<plat::Window> QVWebViewDelegate::sheetParent() const {
  // Null when there is no controller, and then alerts asked for as sheets run without a parent.
  return delegateController_ ? delegateController_->window() : nullptr;
}

int QVWebViewDelegate::alert(const std::string& text, const std::string& informative,
                             std::vector<std::string> buttons, bool sheet) {
  auto toolkit = plat::Toolkit::current();
  // Without a toolkit no alert shows. The answer is one past the last button, which matches no
  // button the callers test. For example, two buttons give first+2, so offerOnWeb opens nothing.
  if (!toolkit) return plat::kAlertFirstButtonReturn + static_cast<int>(buttons.size());
  plat::AlertSpec a{"", text, std::move(buttons)};
  a.informative = informative;
  // Only sheet alerts get a parent, and sheetParent() may still give null.
  if (sheet) a.parent = sheetParent();
  return toolkit->runAlert(a);
}

void QVWebViewDelegate::offerOnWeb(const std::string& webpath, const std::string& question) {
  // Only the first button goes on. The web path is URL-encoded into the query, and Util signs the
  // link before it opens.
  if (alert(kNotice, question, {"确定", "取消"}, true) != plat::kAlertFirstButtonReturn) return;
  Util::openWebUrl(Util::signedSiteLink("/storage/file?fullpath=" + NSStringExpand::urlEncoded(webpath)));
}

// ---- Owner calls and view answers ----

void QVWebViewDelegate::returnLoginResult(const plat::Array& result) {
  // Login results go only to a login controller; other windows drop them.
  if (auto l = login()) l->returnLoginResult(result);
}

bool QVWebViewDelegate::onCheckWebPageInfo() {
  auto l = login();
  return l ? l->onCheckWebPageInfo() : false;
}

bool QVWebViewDelegate::scriptDialog(plat::ScriptDialog kind, const std::string& text) {
  // Any page, of any origin, could otherwise hold the user in endless modal
  // alerts of our look.
  if (++dialogsThisPage_ > kMaxDialogsPerPage) {
    // The overflow is logged once, on the first dialog past the limit. Every refused dialog
    // answers false, the same as a declined confirm.
    if (dialogsThisPage_ == kMaxDialogsPerPage + 1) plat::log("page dialogs past %d on this page: not shown", kMaxDialogsPerPage);
    return false;
  }
  std::string shown = text;
  if (auto view = view_.lock()) {
    const std::string caller = view->callerURL();
    // Pages other than our own get their origin shown ahead of the text, so the user can tell who
    // is speaking.
    if (trustOf(caller, configPath()) != Trust::kOwn) {
      auto url = plat::URL::parse(caller);
      // A URL with a host shows as its scheme and host header. Otherwise the raw caller text is
      // cut to 200 characters, so a long address cannot fill the dialog.
      const std::string origin = url && !url->host().empty() ? url->scheme() + "://" + url->hostHeader() : caller.substr(0, 200);
      shown = plat::format("来自网页 %@ 的消息：\n%@", origin, text);
    }
  }
  // A plain alert has one button and always answers false.
  if (kind == plat::ScriptDialog::kAlert) {
    alert(kNotice, shown, {"我知道了"}, true);
    return false;
  }
  auto toolkit = plat::Toolkit::current();
  // Without a toolkit, a confirm counts as declined.
  if (!toolkit) return false;
  plat::AlertSpec a{"", kNotice, {"确定", "取消"}};
  a.informative = shown;
  a.warning = true;
  // True only for the first button; choosing the second gives false.
  return toolkit->runAlert(a) == plat::kAlertFirstButtonReturn;
}

void QVWebViewDelegate::loadStarted(const std::string&) {
  dialogsThisPage_ = 0;  // a new document
  if (isController("BrowserWebWindowController")) {
    static_cast<BrowserWebWindowController*>(delegateController_)->showLoading(true);
  }
}

void QVWebViewDelegate::loadFinished(const std::string&) {
  // Nothing is done for a window marked as closing, or when there is no controller.
  if (bWindowsCloes_ || !delegateController_) return;
  // The login controller runs its post-load step before the title is set.
  if (auto l = login()) l->onJudgeDealArray();
  auto view = view_.lock();
  // The launchpad window keeps its own title; every other window takes the loaded page's title.
  if (!isController("LaunchpadWindowController") && view) delegateController_->window()->setTitle(view->title());
  if (isController("BrowserWebWindowController")) {
    static_cast<BrowserWebWindowController*>(delegateController_)->showLoading(false);
  }
  if (isController("RightSideWindowController")) {
    // After each load, the side panel's selection is reset to an empty one.
    static_cast<RightSideWindowController*>(delegateController_)->setShellSelect(
        "{\"webpath\":\"\",\"status\":0,\"membername\":\"\",\"isshare\":0,\"local\":0,\"type\":3}");
  }
}

void QVWebViewDelegate::titleChanged(const std::string& title) {
  // WebKit may tell the title after the load's end: it reaches the window
  // whenever it comes.
  if (bWindowsCloes_ || !delegateController_ || isController("LaunchpadWindowController")) return;
  delegateController_->window()->setTitle(title);
}

void QVWebViewDelegate::loadFailed(const std::string& url, int code) {
  if (bWindowsCloes_) return;
  // nullptr means we have no page for this code, and the view keeps whatever it shows.
  const char* page = errorPageFor(code);
  auto view = view_.lock();
  if (!page || !view) return;
  // Error pages sit in a fixed folder below the config's UI folder, so isOwnPage treats them as
  // own pages.
  const std::string folder = configPath() + "/UI/default/chs/";
  // An error page that fails itself is not loaded again.
  if (url.rfind(fileURL(folder), 0) == 0) return;
  const int status = plat::httpStatusOfLoadError(code);
  // When the error carries an HTTP status, it rides in the fragment. For example, status 404 with
  // error.html picked loads <folder>error.html#http=404, so the page can tell the kind.
  view->load(fileURL(folder + page) + (status ? plat::format("#http=%d", status) : std::string()));
}

// ---- The page's calls ----

int64_t QVWebViewDelegate::onCompareFilePath(const std::string&) {
  // Always refuses: it shows a not-supported notice and answers -1.
  alert("Mac同步客户端，不支持此功能！", "", {"我知道了！"}, false);
  return -1;
}

void QVWebViewDelegate::onOpenPathFilePath(const std::string& webpath) {
  auto sync = app().sync();
  if (!sync) return;
  // A web path outside the sync folder and its links has no local path and is ignored.
  auto local = syncengine::localPathOf(*sync, webpath);
  if (!local) return;
  // A mapped file that is not on disk yet is offered in the browser instead.
  if (Util::existfile(*local)) {
    Util::openFile(*local);
  } else {
    offerOnWeb(webpath, "当前文件还未同步到本地,是否在网页上打开?");
  }
}

int64_t QVWebViewDelegate::onCheckEmpty(const std::string& path) { return Util::isemptydir(path) ? 1 : 0; }

void QVWebViewDelegate::onOpenPathWithSelect(const std::string& webpath) {
  // An empty web path opens the sync folder itself.
  if (webpath.empty()) {
    app().onMenuOpenSyncFolderClicked();
    return;
  }
  auto sync = app().sync();
  if (!sync) return;
  auto local = syncengine::localPathOf(*sync, webpath);
  if (!local) return;
  if (Util::existfile(*local)) {
    // Reveals the file instead of opening it, unlike onOpenPathFilePath.
    plat::launcher()->reveal(*local);
  } else {
    offerOnWeb(webpath, "你确定通过网页查看文件吗？");
  }
}

void QVWebViewDelegate::onOpenWebUrlInfo(const std::string& json) {
  // Anything but a JSON dictionary is dropped before the URL is taken out of it.
  if (!jsonArg(json)) return;
  const std::string url = Util::getOpenBrowserWebUrlInfo(json);
  // Only web addresses go to the browser: another scheme would start
  // whatever program the desktop has for it.
  auto u = plat::URL::parse(url);
  if (!u || (u->scheme() != "http" && u->scheme() != "https")) return;
  Util::openWebUrl(url);
}

// The site host goes through the same Util scheme helper as the three host getters at the end.
std::string QVWebViewDelegate::onSiteDomain() { return Util::getDealWithHttpsOrHttpUrl(ServiceHosts::webSite()); }

void QVWebViewDelegate::onCloseWindow() {
  if (delegateController_) delegateController_->close();
}

void QVWebViewDelegate::onSetClipboardData(const std::string& text) {
  // Does nothing when there is no toolkit.
  if (auto toolkit = plat::Toolkit::current()) toolkit->setClipboardText(text);
}

std::shared_ptr<BrowserWebWindowController> QVWebViewDelegate::openBrowser(const plat::Dictionary& info) {
  auto c = BrowserWebWindowController::make();
  c->setStrUrl(info["url"].string());
  c->showWindow();
  const int64_t width = info["width"].longLongValue(), height = info["height"].longLongValue();
  auto w = c->window();
  const double bar = w->isFullScreen() ? 0 : w->titleBarHeight();
  // A zero width or height falls back to 800 by 500. The title bar height is added so the page
  // area gets the asked height: height 600 with a 28-high bar makes the window 628 high. In full
  // screen no bar is added.
  w->setSize({width != 0 ? double(width) : 800.0, (height != 0 ? double(height) : 500.0) + bar});
  c->setAlertFrame();
  return c;
}

std::string QVWebViewDelegate::onOpenMainWindowInfo(const std::string& json) {
  if (auto l = login()) {
    // In the login window, the JSON goes whole to the login controller and the page gets an empty
    // answer.
    l->onOpenMainWindowInfo(json);
    return "";
  }
  if (!jsonArg(json)) return "";
  plat::Dictionary info = Util::getOpenWindowWebUrlInfo(json);
  // A positive type asks for the URL back instead of a window.
  if (info["type"].longLongValue() > 0) return info["url"].string();
  // A non-zero close closes the calling window first; the new window is still opened.
  if (info["close"].longLongValue() != 0) onCloseWindow();
  openBrowser(info);
  return "";
}

void QVWebViewDelegate::onOpenSoleMainWindowInfo(const std::string& json) {
  if (auto l = login()) {
    l->onOpenMainWindowInfo(json);
    return;
  }
  if (!jsonArg(json)) return;
  // Like onOpenMainWindowInfo but without the type and close keys: outside login, any dictionary
  // opens a browser window.
  openBrowser(Util::getOpenWindowWebUrlInfo(json));
}

std::string QVWebViewDelegate::getUserInfo() { return app().getJsonUserInfo(); }

std::string QVWebViewDelegate::getMessage() { return app().jsonMsg(); }

std::string QVWebViewDelegate::getRecentFiles() {
  plat::Array list;
  auto sync = app().sync();
  auto db = sync ? sync->syncdb() : nullptr;
  if (db) {
    // The folder as the person finds it: below the sync folder by its
    // path there, a linked folder by its own place.
    std::string parent = sync->syncparent();
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // A row that is no path of ours is passed over: a few more are read
    // while such rows keep the list short, within a bound.
    std::vector<SyncFileItem> rows;
    // Each round asks for four times as many rows: kRecentFiles, then 4x, 16x and 64x, so there
    // are at most four reads.
    for (size_t asked = kRecentFiles; asked <= 64 * kRecentFiles; asked *= 4) {
      rows = db->get_recent_files(asked);
      size_t ours = 0;
      for (const auto& f : rows) ours += syncengine::localPathOf(*sync, f.webpath) ? 1 : 0;
      // Stops once enough rows map to our paths, or once the database returned fewer rows than
      // asked, since then there are no more.
      if (ours >= kRecentFiles || rows.size() < asked) break;
    }
    for (const SyncFileItem& f : rows) {
      // The answer never holds more than kRecentFiles entries, however many rows are ours.
      if (list.size() == kRecentFiles) break;
      const auto local = syncengine::localPathOf(*sync, f.webpath);
      if (!local) continue;
      std::string folder = plat::pathDirname(*local);
      // folder is relative to the sync parent. It is empty for a file right in the parent and the
      // rest after "parent/" below it. A linked folder keeps its full path. For example, parent
      // /home/u/Sync and file /home/u/Sync/a/b.txt give folder a.
      if (folder == parent) {
        folder.clear();
      } else if (folder.size() > parent.size() && folder.compare(0, parent.size() + 1, parent + "/") == 0) {
        folder.erase(0, parent.size() + 1);
      }
      list.emplace_back(plat::Dictionary{{"webpath", Value(f.webpath)},
                                         {"name", Value(plat::pathBasename(*local))},
                                         {"folder", Value(folder)},
                                         {"time", Value(static_cast<unsigned long long>(f.last))},
                                         {"size", Value(static_cast<unsigned long long>(f.size))}});
    }
  }
  auto data = SJSONSerializer::serializer()->serializeObject(Value(plat::Dictionary{{"list", Value(std::move(list))}}));
  // If serialization fails, the page still gets an empty list.
  return data ? std::string(data->begin(), data->end()) : std::string("{\"list\":[]}");
}

void QVWebViewDelegate::onOpenLaunchpadWindow(const std::optional<std::string>& arg) {
  std::string tab;
  if (arg && !arg->empty()) {
    auto v = jsonArg(arg);
    // Only a dictionary with a text tab key picks a tab. A missing, empty or other argument opens
    // the launchpad with an empty tab name.
    tab = v && (*v)["tab"].isString() ? (*v)["tab"].string() : std::string();
  }
  app().OpenLaunchpadWindow(tab);
}

void QVWebViewDelegate::onFavoriteFile(const std::string& path) { app().onAddFavoritePath(path); }

void QVWebViewDelegate::onSetFileStatus(const std::string& json) {
  auto sync = app().sync();
  auto v = jsonArg(json);
  if (!sync || !v) return;
  const std::string webpath = (*v)["webpath"].string();
  // The engine changes the modes of files it is pointed at: only ours.
  if (!syncengine::localPathOf(*sync, webpath)) return;
  // dir and status are passed on as the numbers read from the dictionary.
  sync->setfilestatus(webpath, (*v)["dir"].longLongValue(), (*v)["status"].longLongValue());
}

bool QVWebViewDelegate::onBtnLoginUserNameAndPW(const std::string& json) {
  auto l = login();
  // Outside the login window the page gets false.
  return l ? l->onBtnLoginUserNameAndPW(json) : false;
}

bool QVWebViewDelegate::onBtnLoginByKey() {
  auto l = login();
  return l ? l->onBtnLoginByKey() : false;
}

void QVWebViewDelegate::onSetttingWindowClicked() {
  // The desktop's network settings, where the desktop has them.
  static constexpr const char* kSettings = "gnome-control-center";
  // findProgram gives an empty text when the program is not found, and then no launch is tried.
  const std::string program = Util::findProgram(kSettings);
  plat::Error error;
  if (!program.empty() && plat::launcher()->launch(program, {"network"}, &error)) return;
  // The alert tells "not found" apart from "failed to start", adding the launcher's error text in
  // the second case.
  const std::string why = program.empty() ? plat::format("没有找到网络设置程序 %@。", kSettings)
                                          : plat::format("网络设置程序 %@ 无法启动：%@", kSettings, error.localizedDescription());
  alert(kNotice, why + "请在桌面的系统设置中修改网络设置。", {"确定"}, true);
}

std::optional<std::string> QVWebViewDelegate::getCheckLastPath() {
  // Null unless the app's last-page check is true; then the answer is the temporary sync path.
  if (!app().onCheckLastPage()) return std::nullopt;
  return app().tempsyncpath();
}

std::string QVWebViewDelegate::getNormalPath() { return UserData::getnormalpath(); }

std::optional<std::string> QVWebViewDelegate::getBindPath() {
  auto l = login();
  // Only the login window can pick a bind path; elsewhere the page gets null.
  return l ? l->onBtnSelectPathClicked() : std::nullopt;
}

void QVWebViewDelegate::onBtnSelectSyncFileClicked(const std::string& json) {
  if (auto l = login()) {
    // In the login window the login controller makes the choice, and the JSON is not read.
    l->onBtnSelectSyncFileClicked();
    return;
  }
  auto sync = app().sync();
  if (!sync) return;
  auto v = jsonArg(json);
  // A missing or non-text webpath means the root of the sync folder.
  std::string webpath = v && (*v)["webpath"].isString() ? (*v)["webpath"].string() : std::string();
  std::vector<UnSyncNodeItem> nodes = sync->syncdb()->get_unsync_nodes(webpath);
  if (webpath.empty()) {
    for (auto& n : nodes) {
      // At the root, nodes that the share store reports through isorg get 16 added to their type
      // before the chooser shows them.
      if (sync->syncshare().isorg(n.path)) n.type += 16;
    }
    // The root is then shown as "/", and it is turned back into an empty text when the choice is
    // saved.
    webpath = "/";
  }
  auto c = SelectFileSyncWindowController::make();
  c->initFileDataDirPath(webpath, nodes);
  // Only a modal answer of 1 saves; any other leaves everything unchanged.
  if (c->runModal() != 1) return;
  bool all = true;
  const auto list = c->getunsynclist(all);
  sync->setUnsyncnodes(webpath == "/" ? std::string() : webpath, list);
  app().setBRemove(true);
}

void QVWebViewDelegate::setInitInfo(const std::string& json) {
  if (auto l = login()) l->setInitInfo(json);
}

std::optional<std::string> QVWebViewDelegate::getOauthKey() {
  auto l = login();
  if (!l) return std::nullopt;
  return l->getOauthKey();
}

void QVWebViewDelegate::onBtnLogoutClickedEvent() {
  const int answer =
      alert("注销帐号时,是否保留用户所有记录的文件(包括：同步文件夹信息，同步缓存文件和传输信息)?", "",
            {"是", "否", "取消"}, true);
  // The first button logs out with false and the second with true. The third button, or no
  // toolkit, does nothing.
  if (answer == plat::kAlertFirstButtonReturn) app().logoutAndRelaunch(false);
  else if (answer == plat::kAlertFirstButtonReturn + 1) app().logoutAndRelaunch(true);
}

std::string QVWebViewDelegate::getToken() {
  auto ud = app().userdata();
  // Empty when no user data is loaded. gGetToken is a kOwn entry, so only local UI pages reach
  // this.
  return ud ? ud->userToken() : std::string();
}

std::string QVWebViewDelegate::getClientInfo() {
  auto ud = app().userdata();
  auto settings = app().settingsdb();
  std::vector<std::pair<std::string, std::string>> pairs;
  // Text values go through Util::jsonText before they are quoted; the flags and the version go in
  // as they are.
  pairs.emplace_back("computername", Util::jsonText(UserData::getcomputer()));
  // The user name appears only while logged in.
  if (app().bLogin() && settings) pairs.emplace_back("username", Util::jsonText(settings->getname()));
  if (ud && ud->userID() != 0) {
    auto db = app().lastsyncdb();
    // The bind path comes from the last-sync database by user ID; an empty one is left out.
    const std::string bind = db ? db->getsyncpath(ud->userID()) : std::string();
    if (!bind.empty()) pairs.emplace_back("bindpath", Util::jsonText(bind));
  }
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  if (settings) {
    pairs.emplace_back("auto", flag(settings->getautorun()));
    pairs.emplace_back("rightmenu", flag(settings->getrightbar()));
    pairs.emplace_back("prompt", flag(settings->getprompt()));
    pairs.emplace_back("syncicon", flag(settings->getblacktray()));
    pairs.emplace_back("local", flag(settings->getlocal()));
    pairs.emplace_back("recycle", flag(settings->getdelete2recyclebin()));
    pairs.emplace_back("https", flag(settings->gethttps()));
  }
  pairs.emplace_back("configpath", Util::jsonText(configPath()));
  pairs.emplace_back("version", app().appversion());
  // Built by hand as "key":"value" pairs joined by commas. For example, two pairs give
  // {"computername":"pc","auto":"1"}, where flags are the strings 1 and 0, not numbers.
  std::string out = "{";
  for (size_t i = 0; i < pairs.size(); ++i) {
    out += "\"" + pairs[i].first + "\":\"" + pairs[i].second + "\"";
    if (i + 1 < pairs.size()) out += ",";
  }
  return out + "}";
}

void QVWebViewDelegate::setLinkPath(const std::string& json) {
  auto sync = app().sync();
  auto v = jsonArg(json);
  // Needs a sync engine and a dictionary whose list is an array; otherwise nothing happens.
  if (!sync || !v || !(*v)["list"].isArray()) return;
  for (const Value& item : (*v)["list"].array()) {
    const std::string webpath = item["webpath"].string();
    const std::string target = item["fullpath"].string();
    if (webpath.empty()) {
      QVLog::sharedQVLog().addLogErrorFile("", "webpath null");
      // An item without a webpath is logged and ends the whole call with no alert. Earlier items
      // stay done and later ones are untouched.
      return;
    }
    auto old = syncengine::localPathOf(*sync, webpath);
    // A web path with no local place, or an empty target, also ends the call.
    if (!old || target.empty()) return;
    // A place that overlaps a root or another link is never moved into.
    bool unBind = true;
    if (!sync->check_dir_legecy(target, unBind).empty()) {
      alert("移动目录失败，请重试！", "", {"确定"}, true);
      return;
    }
    // The engine is stopped before any file moves, and it is started again on both the failure
    // path and the success path.
    sync->stop();
    // Moved, or copied and checked as the move task checks its copy: the
    // source goes only when the copy holds all of it.
    const bool moved = Util::movefile(*old, target);
    if (!moved && !(Util::copyfolder(*old, target, false) && GetMoveFileTask::copyHoldsAll(*old, target))) {
      alert("移动目录失败，请重试！", "", {"确定"}, true);
      sync->start();
      return;
    }
    // After a copy, the source folder is deleted; after a rename there is nothing left to delete.
    if (!moved) Util::deletefolder(*old, false);
    // The link is recorded only once the files sit at the target.
    sync->add_link(webpath, target);
    sync->start();
    app().UpdateLaunchpadJS();
  }
  // Reached only when every item has moved.
  alert("移动目录成功", "", {"确定"}, false);
  // A browser window opened with bClose set, as openChildMain does, closes after the move.
  if (isController("BrowserWebWindowController") &&
      static_cast<BrowserWebWindowController*>(delegateController_)->bClose()) {
    onCloseWindow();
  }
}

std::string QVWebViewDelegate::getLinkPath() {
  auto sync = app().sync();
  if (!sync) return "";
  return sync->getlinkpathjson();
}

void QVWebViewDelegate::removeLinkPath(const std::string& json) {
  auto sync = app().sync();
  auto v = jsonArg(json);
  if (!sync || !v || !(*v)["list"].isArray()) return;
  for (const Value& item : (*v)["list"].array()) {
    const std::string webpath = item["webpath"].string();
    if (webpath.empty()) {
      QVLog::sharedQVLog().addLogErrorFile("", "webpath null");
      return;
    }
    sync->remove_link(webpath);
  }
}

std::string QVWebViewDelegate::getAuthorization(const std::optional<std::string>& json) {
  // No argument, a non-dictionary or no user data each give an empty text.
  if (!json) return "";
  auto v = jsonArg(json);
  auto ud = app().userdata();
  if (!v || !ud) return "";
  const std::string sig =
      HTTPEngine::getAuth((*v)["ver"].string(), (*v)["date"].string(), ud->mountID(), (*v)["webpath"].string());
  // The answer is token:signature. The signature is made from the page's ver, date and webpath
  // together with the mount ID.
  return plat::format("%@:%@", ud->userToken(), sig);
}

void QVWebViewDelegate::openDiskPath(const std::string& path) {
  // Opens only paths that exist; an empty or missing path does nothing.
  if (!path.empty() && Util::existfile(path)) Util::openFile(path);
}

void QVWebViewDelegate::openChildMain(const std::string& json) {
  auto v = jsonArg(json);
  if (!v) return;
  const std::string page = (*v)["url"].string();
  // A page of our packages only: no way out of the folder.
  if (page.empty() || page[0] == '/' || syncengine::hasDotSegment(page)) return;
  auto c = BrowserWebWindowController::make();
  // bClose marks the window to close itself after a successful setLinkPath.
  c->setBClose(true);
  // For example, url default/chs/x.html opens <config>/UI/default/chs/x.html as a file URL, which
  // isOwnPage accepts.
  c->setStrUrl(fileURL(plat::format("%@/UI/%@", configPath(), page)));
  auto w = c->window();
  // The window becomes a child of the calling window, or of none when there is no controller.
  w->setParent(sheetParent());
  const double bar = w->isFullScreen() ? 0 : w->titleBarHeight();
  // Width and height are used as given, with no fallback. Three title-bar heights are added to the
  // height, and none in full screen.
  w->setSize({double((*v)["width"].longLongValue()), double((*v)["height"].longLongValue()) + 3 * bar});
  // Shown only after the parent and size are set, whereas openBrowser shows the window first and
  // sizes it afterwards.
  c->showWindow();
}

std::string QVWebViewDelegate::checkLinkPath(const std::string& path) {
  if (path.empty()) return "";
  auto sync = app().sync();
  bool unBind = true;
  std::string other;
  // Without a sync engine, unBind stays true and the other path stays empty, so the path reads as
  // enabled.
  if (sync) other = sync->check_dir_legecy(path, unBind);
  // For example, an empty folder with no clash gives {"empty":1,"disabled":0,"path":""}.
  return plat::format("{\"empty\":%d,\"disabled\":%d,\"path\":\"%@\"}", Util::isemptydir(path) ? 1 : 0,
                      unBind ? 0 : 1, Util::jsonText(other));
}

void QVWebViewDelegate::moveBindPath(const std::string& folder) {
  auto sync = app().sync();
  if (!sync || folder.empty()) return;
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A folder that holds one already is never merged into: the next free name.
  std::string fresh = plat::format("%@/%@", base, UserData::getmountname());
  const auto taken = [](const std::string& p) {
    const auto inside = Util::subpathsAtPath(p);
    // A name is taken when something is there (links are not followed) and it either cannot be
    // listed or is not empty; an empty folder is reused.
    return plat::statNoFollow(p) && (!inside || !inside->empty());
  };
  // Tries "<name> 2" upward. The loop stops at n 100 holding "<name> 99" without testing it, and
  // refusal() judges that name.
  for (int n = 2; n < 100 && taken(fresh); ++n) {
    fresh = plat::format("%@/%@ %d", base, UserData::getmountname(), n);
  }
  // Refused before anything is touched.
  const std::string refused = GetMoveFileTask::refusal(sync->syncparent(), fresh);
  if (!refused.empty()) {
    alert(refused, "", {"确定"}, true);
    return;
  }
  auto task = std::make_shared<GetMoveFileTask>(fresh);
  std::weak_ptr<QVWebViewDelegate> weak = weak_from_this();
  // The completion block holds the task weakly, so the task does not own itself through its own
  // block.
  std::weak_ptr<GetMoveFileTask> done = task;
  task->setCompletionBlock([weak, done] {
    const auto t = done.lock();
    // A task that is already gone counts as a failure.
    const bool ok = t && t->succeeded();
    // The alert runs on the main thread, and only while the bridge still lives.
    plat::MainThread::perform([weak, ok] {
      auto self = weak.lock();
      if (!self) return;
      if (ok) {
        self->alert("移动目录成功", "", {"确定"}, false);
      } else {
        self->alert("移动目录失败，请重试！", "", {"确定"}, true);
      }
    });
  });
  if (auto queue = app().taskqueue()) {
    queue->addOperation(task);
  } else {
    // Without an app task queue, the task is started directly.
    task->start();
  }
}

void QVWebViewDelegate::mailTo(const std::optional<std::string>& json) {
  std::string subject, content;
  // A missing or non-dictionary argument sends an empty subject and body.
  if (auto v = jsonArg(json)) {
    subject = (*v)["subject"].string();
    content = (*v)["content"].string();
  }
  // Both parts are URL-encoded into a mailto link with no recipient.
  plat::launcher()->openURL(plat::format("mailto:?SUBJECT=%@&BODY=%@", NSStringExpand::urlEncoded(subject),
                                         NSStringExpand::urlEncoded(content)));
}

std::string QVWebViewDelegate::onOpenSelectSyncWindowPath(const std::string& json) {
  auto v = jsonArg(json);
  const std::string start = v && (*v)["path"].isString() ? (*v)["path"].string() : std::string();
  auto toolkit = plat::Toolkit::current();
  // With no toolkit, or when no folder is chosen, the page gets its starting path back.
  if (!toolkit) return start;
  auto chosen = toolkit->chooseFolder({start, "确定", sheetParent()});
  return chosen.value_or(start);
}

std::string QVWebViewDelegate::GetResetHost() { return Util::getDealWithHttpsOrHttpUrl(APIHosts::file()); }
std::string QVWebViewDelegate::GetApiHost() { return Util::getDealWithHttpsOrHttpUrl(APIHosts::account()); }
std::string QVWebViewDelegate::GetOAuthHost() { return Util::getDealWithHttpsOrHttpUrl(APIHosts::oauth()); }

void QVWebViewDelegate::ShowSettings() { app().getSettingWindowController(); }
void QVWebViewDelegate::ShowTrans() { app().getLookTransWindowController(); }
// The login page's way to the proxy settings, for a network that needs one
// before any sign-in can reach the service.
void QVWebViewDelegate::ShowAgentSettings() { app().onBtnJumpSettingAgentViewClicked(); }

void QVWebViewDelegate::Openqvp(const std::string& text) {
  // Empty text is ignored. Any other text is tagged as coming from an own page, and only kOwn
  // callers can reach this entry.
  if (!text.empty()) app().OpenQvpUrl(text, AppDelegate::QvpSource::kOwnPage);
}
