/*
 * Keeps the plug-in in step with the main application over a named connection and serves badge and
 * menu requests from that link. A background thread polls the connection every few seconds and,
 * based on the answers, opens, reopens or closes the Syncdb lookup. It calls the registered change
 * callback whenever the badges must be redrawn. sharedInstance creates and starts one process-wide
 * instance; badge queries read the Syncdb directly, while menu actions are forwarded as remote
 * calls. `mutex_` guards `stopping_` and the callback, and the poll itself runs with it released.
 */
#include "finder-plugin/core/QVIconOverlayUtils.h"

#include "platform/foundation/log.h"
#include "platform/foundation/thread.h"
#include "platform/ipc/named_connection.h"
#include "platform/system/launcher.h"

namespace finder {
namespace {
std::mutex gSharedMutex;
std::unique_ptr<QVIconOverlayUtils> gShared;
}  // namespace

QVIconOverlayUtils& QVIconOverlayUtils::sharedInstance() {
  std::lock_guard<std::mutex> l(gSharedMutex);
  if (!gShared) {
    gShared = std::make_unique<QVIconOverlayUtils>();
    // Started inside the lock, so every caller gets an instance whose polling thread is already
    // running.
    gShared->start();
  }
  return *gShared;
}

void QVIconOverlayUtils::shutdownShared() {
  std::lock_guard<std::mutex> l(gSharedMutex);
  // Only stops the thread and closes the database; `gShared` stays set, so a later sharedInstance
  // returns this stopped object and does not start it again.
  if (gShared) gShared->stop();
}

QVIconOverlayUtils::QVIconOverlayUtils() = default;
QVIconOverlayUtils::~QVIconOverlayUtils() { stop(); }

void QVIconOverlayUtils::start() {
  std::lock_guard<std::mutex> l(mutex_);
  // A running thread makes this a no-op; after stop has joined, the thread is no longer joinable
  // and start can run again.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = plat::startThread("com.quorva.finder.link", [this] { run(); });
}

void QVIconOverlayUtils::stop() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Set under the mutex so the wait predicate in run cannot miss it between its check and its
    // sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined before the database is closed, so a poll in flight finishes its load or close before
  // syncdb_.close() runs here.
  if (thread_.joinable()) thread_.join();
  syncdb_.close();
}

void QVIconOverlayUtils::setOnChange(std::function<void()> f) {
  std::lock_guard<std::mutex> l(mutex_);
  onChange_ = std::move(f);
}

void QVIconOverlayUtils::changed() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Copied under the lock and called after releasing it, so the callback may itself call
    // setOnChange without deadlocking.
    f = onChange_;
  }
  if (f) plat::runGuarded("plug-in change", f);
}

void QVIconOverlayUtils::run() {
  // The first poll comes about two seconds after the start, then every two
  // to three seconds; the sleep is real time: the other process's pace.
  auto t = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> l(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    // Checked only on the one-second wakeups, so a poll falls on the first wakeup after
    // kPollSeconds has passed.
    if (now - t > std::chrono::duration<double>(kPollSeconds)) {
      // Released during the remote calls so stop and setOnChange are not held up by a slow
      // application.
      l.unlock();
      plat::runGuarded("plug-in poll", [this] { linkclient(); });
      l.lock();
      // Taken after the poll, so the interval runs from the end of one poll to the start of the
      // next.
      t = std::chrono::steady_clock::now();
    }
    cv_.wait_for(l, std::chrono::seconds(1), [this] { return stopping_; });
  }
}

void QVIconOverlayUtils::linkclient() {
  auto proxy = plat::RemoteProxy::lookup(kConnectionName);
  // While open: no connection closes the lookup; a getReset of true reopens it from fresh paths;
  // false keeps it open unless the sync path has gone.
  if (syncdb_.bStart()) {
    if (!proxy) {
      syncdb_.close();
      changed();
      return;
    }
    auto reset = proxy->call("getReset", {}, kCallSeconds);
    if (!reset) {
      // The main application stopped answering in the middle: next poll.
      return;
    }
    if (!reset->boolValue()) {
      // Still serving, but nobody signed in any more (a logout): the
      // lookup closes and the emblems go.
      auto syncpath = proxy->call("getSyncPath", {}, kCallSeconds);
      // A failed call or a non-empty string keeps the lookup open; only an empty string or a
      // non-string answer closes it.
      if (!syncpath || (syncpath->isString() && !syncpath->string().empty())) return;
      syncdb_.close();
      changed();
      return;
    }
    // Closed first so the reopen starts from the new paths; if load fails, the lookup stays closed
    // and the redraw clears the badges.
    syncdb_.close();
    load(proxy.get());
    changed();
    return;
  }
  if (!proxy) return;
  load(proxy.get());
  // Redrawn only when the open succeeded; a failed open is simply tried again on the next poll.
  if (syncdb_.bStart()) changed();
}

void QVIconOverlayUtils::load(void* p) {
  auto* proxy = static_cast<plat::RemoteProxy*>(p);
  auto syncpath = proxy->call("getSyncPath", {}, kCallSeconds);
  auto dbpath = proxy->call("getDbPath", {}, kCallSeconds);
  auto mountname = proxy->call("getMountname", {}, kCallSeconds);
  auto orgid = proxy->call("getOrgID", {}, kCallSeconds);
  // All four calls are made before any answer is checked; a missing answer or an empty or
  // non-string path abandons the load, while a non-string mount name becomes empty.
  if (!syncpath || !dbpath || !mountname || !orgid) return;
  if (!syncpath->isString() || !dbpath->isString() || syncpath->string().empty() || dbpath->string().empty()) return;
  if (syncdb_.setpath(dbpath->string(), syncpath->string(), mountname->isString() ? mountname->string() : "",
                      orgid->longLongValue())) {
    // Counts only opens that setpath accepted.
    ++loads_;
  }
}

int QVIconOverlayUtils::getstatus(const std::string& path) {
  if (!syncdb_.bStart()) return 0;
  const int state = syncdb_.getstatus(path, true);
  // Only paths that get a badge add their parent folder to the history.
  if (state != 0) syncdb_.addHistory(path);
  return state;
}

void QVIconOverlayUtils::forward(const std::string& method, const plat::Array& args) {
  // Dropped without a message when the main application does not serve.
  if (auto proxy = plat::RemoteProxy::lookup(kConnectionName)) proxy->call(method, args, kCallSeconds);
}

void QVIconOverlayUtils::menuclick(int64_t index, const std::string& path) {
  forward("menuclick", {plat::Value(static_cast<long long>(index)), plat::Value(path)});
}

void QVIconOverlayUtils::menusyncnow(const std::string& path) { forward("menusyncnow", {plat::Value(path)}); }

void QVIconOverlayUtils::menumklink(const std::string& path) { forward("menumklink", {plat::Value(path)}); }

void QVIconOverlayUtils::finderselect(const std::string& path) { forward("finderselect", {plat::Value(path)}); }

void QVIconOverlayUtils::menuhistory(int64_t index) {
  const auto history = syncdb_.gethistory();
  // The history is read from the database on each click, and an index outside it is ignored.
  if (index < 0 || index >= static_cast<int64_t>(history.size())) return;
  plat::launcher()->openURL(history[static_cast<size_t>(index)]);
}

}  // namespace finder
