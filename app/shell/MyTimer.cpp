/*
 * Runs a background heartbeat thread that, once a second, refreshes the sync count and watches
 * network reachability, and on longer intervals polls messages, refreshes the account and checks
 * for updates. The constructor starts the thread on run(). stop() raises bOut_ and wakes the
 * sleeping condition variable; exit() does the same and also joins, unless it is called from the
 * timer thread itself, and the destructor relies on that. An injected clock replaces the process
 * clock for both reading time and sleeping, and counts() returns a snapshot of per-step tallies
 * kept under countsMutex_.
 */
#include "app/shell/MyTimer.h"

#include "app/shell/AppDelegate.h"
#include "app/shell/ManageStatusController.h"
#include "app/shell/NotificationCenter.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "app/sync/SyncManager.h"
#include "app/trans/TransManager.h"
#include "platform/foundation/error.h"
#include "platform/foundation/log.h"
#include "platform/foundation/thread.h"
#include "platform/net/url_connection.h"

namespace {
constexpr double kSince1970To2001 = 978307200.0;
}

// Seconds on the clock's scale shifted by kSince1970To2001; pass only ever uses differences
// between such values.
double MyTimer::absoluteTime(plat::Clock& clock) { return clock.now().secondsSince1970 - kSince1970To2001; }

MyTimer::MyTimer(AppDelegate& app, std::shared_ptr<plat::Clock> clock) : app_(app), clock_(std::move(clock)) {
  // The thread starts at the end of construction and reads app_ and clock_, which the initializer
  // list has already set.
  thread_ = plat::startThread("MyTimer", [this] { run(); });
}

MyTimer::~MyTimer() { exit(); }

void MyTimer::stop() {
  {
    std::lock_guard<std::mutex> l(sleepMutex_);
    bOut_ = true;
  }
  sleepCv_.notify_all();
}

void MyTimer::exit() {
  stop();
  // Joining from the timer's own thread would deadlock, so a call made from inside run only raises
  // the stop flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

MyTimer::Counts MyTimer::counts() const {
  std::lock_guard<std::mutex> l(countsMutex_);
  return counts_;
}

void MyTimer::pause(double seconds) {
  plat::Clock& clock = clock_ ? *clock_ : plat::currentClock();
  std::unique_lock<std::mutex> l(sleepMutex_);
  // Waits for the real time the clock maps seconds to and ends early once bOut_ is set. stop sets
  // the flag under sleepMutex_, so a wake cannot slip in between the predicate check and the wait.
  sleepCv_.wait_for(l, std::chrono::duration<double>(clock.realSecondsFor(seconds)), [this] { return bOut_.load(); });
  l.unlock();
  // Only a sleep that ran its full time tells the clock the span went by idle; an interrupted wait
  // skips this.
  if (!bOut_) clock.idle(seconds);
}

void MyTimer::run() {
  plat::Clock& clock = clock_ ? *clock_ : plat::currentClock();
  // All three stamps start at now, so the first messages poll comes after 30 seconds, the account
  // refresh after 300 and the update check after 1800.
  msgStamp_ = accountStamp_ = updateStamp_ = absoluteTime(clock);
  // The polls, the account refresh and the token renewal answer to the
  // stop: a service that stalls holds no quit.
  plat::CancelScope cancellable(app_.signInToken());
  while (!bOut_) {
    pass(absoluteTime(clock));
    pause(1.0);
  }
}

// One pass. Each step runs at most once, so a step long overdue (the
// machine slept) runs once and its stamp moves to now.
void MyTimer::pass(double now) {
  // Bumps the Counts member chosen by pointer-to-member under countsMutex_, so counts() never sees
  // a half-done update.
  auto count = [this](int64_t Counts::*field) {
    std::lock_guard<std::mutex> l(countsMutex_);
    ++(counts_.*field);
  };
  count(&Counts::passes);
  try {
    // The count and network steps both compare against msgStamp_, which only the messages step
    // moves. Once more than 2 seconds of a 30-second round have passed, both steps run on every
    // pass until the messages step resets the stamp.
    if (now - msgStamp_ > 1 && app_.bLogin()) {
      count(&Counts::syncCount);
      auto sync = app_.sync();
      app_.setSynccount(sync ? sync->syncdb()->getAllNeedSyncCount() : 0);
      if (auto trans = app_.trans()) trans->SpeedTimer();
    }
    if (now - msgStamp_ > 2) {
      count(&Counts::network);
      networkStep();
    }
    if (now - msgStamp_ > 30 && app_.bLogin()) {
      count(&Counts::messages);
      app_.handleTimerForMsg();
      msgStamp_ = now;
    }
    if (now - accountStamp_ > 300) {
      count(&Counts::account);
      app_.handleTimerUserInfo();
      accountStamp_ = now;
    }
    if (now - updateStamp_ > 1800) {
      count(&Counts::update);
      app_.handleTimerForUpdate();
      updateStamp_ = now;
    }
  } catch (const plat::Exception& e) {
    plat::log("MyTimer: pass ended by '%@': %@", e.name(), e.reason());
  } catch (const std::exception& e) {
    // Anything else ends the pass too: the heartbeat must not stop.
    plat::log("MyTimer: pass ended by %s", e.what());
  }
}

void MyTimer::networkStep() {
  if (auto status = app_.manageStatusController()) status->setSyncFileCount(app_.synccount());
  // The network step hands the count to the status controller first, then reacts only to a change
  // of reachability.
  const bool reachable = Util::islink();
  if (!reachable) {
    // One notice per outage: only a change of the flag is told.
    if (app_.bLink()) NotificationCenter::shareCenter().setGrowlNotificationDescripation("网络已断开连接，请检查网络！", std::nullopt);
    app_.setBLink(false);
    return;
  }
  // If the link is still up, nothing more happens: the renewal or login below runs only on the
  // pass that sees the link come back.
  if (app_.bLink()) return;
  app_.setBLink(true);
  NotificationCenter::shareCenter().setGrowlNotificationDescripation("网络已连接！", std::nullopt);
  auto user = app_.userdata();
  if (!user) return;
  if (app_.bLogin()) {
    {
      std::lock_guard<std::mutex> l(countsMutex_);
      ++counts_.renewals;
    }
    user->regettoken();
    return;
  }
  if (!app_.bAuto()) return;
  const std::string name = user->userName();
  const std::string password = user->userPassword();
  // Automatic login goes ahead for a name with '@' plus a password, or for a name without '@' and
  // no password (the keyed login); any other combination stops here.
  const bool hasAt = name.find('@') != std::string::npos;
  bool withKey;
  if (!name.empty() && hasAt && !password.empty()) {
    withKey = false;
  } else if (!name.empty() && !hasAt && password.empty()) {
    withKey = true;
  } else {
    return;
  }
  {
    std::lock_guard<std::mutex> l(countsMutex_);
    ++counts_.logins;
  }
  app_.startLogin(withKey);
}
