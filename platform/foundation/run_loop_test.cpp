#include "platform/foundation/run_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread.h"

using namespace plat;

namespace {
struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    if (fd[0] >= 0) close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
};
}  // namespace

TEST(RunLoop, FdSourceFiresOnlyInItsMode) {
  auto loop = RunLoop::current();
  SocketPair sp;
  std::string got;
  auto id = loop->addFd(sp.fd[0], RunLoop::kReadable, [&](uint32_t ev) {
    ASSERT_TRUE(ev & RunLoop::kReadable);
    char buf[16];
    ssize_t n = read(sp.fd[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }, {"HCHTTPRequestRunLoopMode"});
  ASSERT_EQ(write(sp.fd[1], "hi", 2), 2);

  // The default mode has no sources at all.
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 0.05), RunLoop::RunResult::Finished);
  EXPECT_EQ(got, "");
  EXPECT_EQ(loop->runInMode("HCHTTPRequestRunLoopMode", 1.0, true), RunLoop::RunResult::HandledSource);
  EXPECT_EQ(got, "hi");
  loop->remove(id);
  EXPECT_EQ(loop->runInMode("HCHTTPRequestRunLoopMode", 0.01), RunLoop::RunResult::Finished);
}

TEST(RunLoop, HangupReportedAndSourceCanRemoveItself) {
  auto loop = RunLoop::current();
  SocketPair sp;
  int calls = 0;
  RunLoop::SourceId id = 0;
  id = loop->addFd(sp.fd[0], RunLoop::kReadable, [&](uint32_t ev) {
    ++calls;
    EXPECT_TRUE(ev & (RunLoop::kHangup | RunLoop::kReadable));
    loop->remove(id);
  });
  close(sp.fd[1]);
  sp.fd[1] = -1;
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 1.0), RunLoop::RunResult::Finished);
  EXPECT_EQ(calls, 1);
}

TEST(RunLoop, TimersRepeatAndStopOnManualClock) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock sc(manual);
  auto loop = RunLoop::current();
  std::vector<double> fired;
  const double t0 = currentClock().monotonic();
  auto tick = loop->addTimer(1.0, 1.0, true, [&] { fired.push_back(currentClock().monotonic() - t0); });
  int once = 0;
  loop->addTimer(2.5, 0, false, [&] { ++once; });
  // Ten seconds of timetable with no real waiting.
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 10.0), RunLoop::RunResult::TimedOut);
  ASSERT_EQ(fired.size(), 10u);
  for (size_t i = 0; i < fired.size(); ++i) EXPECT_DOUBLE_EQ(fired[i], static_cast<double>(i + 1));
  EXPECT_EQ(once, 1);
  loop->remove(tick);
}

TEST(RunLoop, PerformsFromOtherThreadsAndStop) {
  auto loop = RunLoop::current();
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.push_back(startThread("poster", [loop, &n] {
      for (int j = 0; j < 100; ++j) loop->perform([&n] { n.fetch_add(1); });
    }));
  }
  for (auto& t : ts) t.join();
  loop->perform([loop] { loop->stop(); });
  loop->run();
  EXPECT_EQ(n.load(), 400);
}

TEST(RunLoop, PerformWaitsForItsMode) {
  auto loop = RunLoop::current();
  bool ran = false;
  loop->perform([&] { ran = true; }, {"private"});
  loop->runInMode(kDefaultRunLoopMode, 0);
  EXPECT_FALSE(ran);
  loop->runInMode("private", 0);
  EXPECT_TRUE(ran);
  // Common-mode performs run in modes added to the common set.
  bool common = false;
  loop->addCommonMode("modal");
  loop->perform([&] { common = true; });
  loop->runInMode("modal", 0);
  EXPECT_TRUE(common);
  // ...and in no other.
  bool commonOnly = false;
  loop->perform([&] { commonOnly = true; });
  loop->runInMode("private", 0);
  EXPECT_FALSE(commonOnly);
  loop->runInMode(kDefaultRunLoopMode, 0);
  EXPECT_TRUE(commonOnly);
}

TEST(RunLoop, NestedRunKeepsOuterSources) {
  auto loop = RunLoop::current();
  SocketPair sp;
  int outer = 0;
  auto id = loop->addFd(sp.fd[0], RunLoop::kReadable, [&](uint32_t) {
    char c;
    if (read(sp.fd[0], &c, 1) == 1) ++outer;
    if (outer == 1) {
      // A synchronous job runs its own mode inside a default-mode callback.
      bool inner = false;
      EXPECT_EQ(loop->currentMode(), kDefaultRunLoopMode);
      loop->perform(
          [&] {
            inner = true;
            EXPECT_EQ(loop->currentMode(), "inner");
          },
          {"inner"});
      loop->runInMode(std::string("inner"), 0.5, true);
      EXPECT_TRUE(inner);
      EXPECT_EQ(loop->currentMode(), kDefaultRunLoopMode);
      EXPECT_EQ(write(sp.fd[1], "b", 1), 1);
    } else {
      loop->stop();
    }
  });
  ASSERT_EQ(write(sp.fd[1], "a", 1), 1);
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 5.0), RunLoop::RunResult::Stopped);
  EXPECT_EQ(outer, 2);
  loop->remove(id);
}

TEST(MainThread, PerformAndWaitInLineOnMainQueuedElsewhere) {
  MainThread::setCurrentThreadAsMain();
  EXPECT_TRUE(MainThread::isMainThread());
  int inLine = 0;
  MainThread::performAndWait([&] { inLine = 1; });
  EXPECT_EQ(inLine, 1);  // ran at once, no loop needed

  std::atomic<bool> done{false};
  std::atomic<bool> ranOnMain{false};
  std::thread worker = startThread("worker", [&] {
    EXPECT_FALSE(MainThread::isMainThread());
    MainThread::performAndWait([&] { ranOnMain = MainThread::isMainThread(); });
    done = true;
    MainThread::perform([] { RunLoop::main()->stop(); });
  });
  RunLoop::main()->run();
  worker.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(ranOnMain.load());
}

TEST(RunLoop, RunFromAnotherThreadIsRefused) {
  auto loop = RunLoop::current();
  std::atomic<bool> threw{false};
  std::thread t([&] {
    try {
      loop->runInMode(kDefaultRunLoopMode, 0);
    } catch (const Exception&) {
      threw = true;
    }
  });
  t.join();
  EXPECT_TRUE(threw.load());
}

// Posters that each wait for their last burst to run before sending the
// next one catch a wake-up lost while the loop was falling asleep: that
// poster's burst would sit in the queue until the loop woke for something
// else, and here nothing else comes.
TEST(RunLoop, PerformsFromManyThreadsRunOnceInOrderNoneLostWhileTheLoopSleeps) {
  auto loop = RunLoop::current();
  constexpr int kPosters = 6, kBursts = 150;
  struct Poster {
    std::vector<int> ran;  // the loop's thread only
    std::atomic<int> lastRan{-1};
    int sent = 0;
    bool stalled = false;
  };
  std::vector<Poster> posters(kPosters);
  std::atomic<int> finishedPosters{0};
  auto keep = loop->addTimer(1e9, 1e9, true, [] {});
  std::vector<std::thread> ts;
  for (int p = 0; p < kPosters; ++p) {
    ts.push_back(startThread("poster", [&, p] {
      Poster& me = posters[static_cast<size_t>(p)];
      for (int b = 0; b < kBursts && !me.stalled; ++b) {
        const int burst = 1 + (b * 7 + p) % 4;
        for (int i = 0; i < burst; ++i) {
          const int seq = me.sent++;
          loop->perform([&me, seq] {
            me.ran.push_back(seq);
            me.lastRan.store(seq);
          });
        }
        // Half the time the loop has gone back to sleep before the next burst.
        if (b % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * (p + 1)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (me.lastRan.load() != me.sent - 1) {
          if (std::chrono::steady_clock::now() > deadline) {
            me.stalled = true;
            break;
          }
          std::this_thread::yield();
        }
      }
      if (finishedPosters.fetch_add(1) + 1 == kPosters) loop->perform([loop] { loop->stop(); });
    }));
  }
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 60.0), RunLoop::RunResult::Stopped);
  for (auto& t : ts) t.join();
  loop->remove(keep);
  for (int p = 0; p < kPosters; ++p) {
    const Poster& me = posters[static_cast<size_t>(p)];
    EXPECT_FALSE(me.stalled) << "poster " << p << ": a perform waited 10 s for a loop that slept";
    std::vector<int> expected(static_cast<size_t>(me.sent));
    for (int i = 0; i < me.sent; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(me.ran, expected) << "poster " << p << ": each perform once, in the order sent";
  }
}

// The observer is asked before every wait and its limit shortens the wait:
// a loop with nothing to do for a second wakes to ask it again and again.
TEST(RunLoop, BeforeWaitingObserverBoundsEachWait) {
  auto loop = RunLoop::current();
  auto keep = loop->addTimer(1e9, 1e9, true, [] {});
  std::atomic<int> asked{0};
  loop->setBeforeWaitingObserver([&] {
    ++asked;
    return 5;
  });
  loop->runInMode(kDefaultRunLoopMode, 0.3);
  const int limited = asked.exchange(0);
  loop->setBeforeWaitingObserver([&] {
    ++asked;
    return -1;
  });
  loop->runInMode(kDefaultRunLoopMode, 0.3);
  const int unlimited = asked.load();
  loop->setBeforeWaitingObserver(nullptr);
  loop->remove(keep);
  EXPECT_GE(limited, 10) << "waits of at most 5 ms over 0.3 s";
  EXPECT_GE(unlimited, 1);
  EXPECT_LE(unlimited, 3) << "without a limit the loop sleeps the whole time";
  bool refused = false;
  std::thread([&] {
    try {
      loop->setBeforeWaitingObserver([] { return -1; });
    } catch (const Exception&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused) << "set from another thread";
}

// A wake-up that comes in the same batch as a descriptor, behind it, while
// the run returns after one source: later performs from elsewhere must still
// wake the loop.
TEST(RunLoop, WakeUpBehindAHandledSourceIsNotLost) {
  auto loop = RunLoop::current();
  SocketPair sp;
  int reads = 0;
  auto id = loop->addFd(sp.fd[0], RunLoop::kReadable, [&](uint32_t) {
    char c;
    if (read(sp.fd[0], &c, 1) == 1) ++reads;
  });
  loop->runInMode(kDefaultRunLoopMode, 0);  // registers the descriptor
  auto postFromElsewhere = [&](std::atomic<int>& ran) {
    startThread("poster", [&] { loop->perform([&] { ++ran; }); }).join();
  };
  ASSERT_EQ(write(sp.fd[1], "a", 1), 1);
  std::atomic<int> first{0}, second{0};
  postFromElsewhere(first);
  // The perform first, then the descriptor with the wake-up behind it.
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 5, true), RunLoop::RunResult::HandledSource);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 5, true), RunLoop::RunResult::HandledSource);
  EXPECT_EQ(reads, 1);
  for (int i = 0; i < 3; ++i) {
    // Posted once the loop is asleep.
    std::thread t = startThread("poster", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      loop->perform([&] { ++second; });
    });
    EXPECT_EQ(loop->runInMode(kDefaultRunLoopMode, 10, true), RunLoop::RunResult::HandledSource) << i;
    t.join();
    EXPECT_EQ(second.load(), i + 1);
  }
  loop->remove(id);
}

// The lists of modes made once (the default mode alone, the common modes
// alone) and the lists a caller makes must name the same modes, and a list
// must outlive the names it was made from.
TEST(RunLoop, ModesListsNameTheirModesWhicheverWayTheyWereMade) {
  struct Case {
    RunLoop::Modes modes;
    std::vector<std::string> names;
  };
  const std::string customName = "HCHTTPRequestRunLoopMode";
  std::vector<Case> cases;
  cases.push_back({RunLoop::Modes{}, {}});
  cases.push_back({RunLoop::Modes{kDefaultRunLoopMode}, {kDefaultRunLoopMode}});
  cases.push_back({RunLoop::Modes{std::string(kDefaultRunLoopMode)}, {kDefaultRunLoopMode}});
  cases.push_back({RunLoop::Modes{kCommonRunLoopModes}, {kCommonRunLoopModes}});
  cases.push_back({RunLoop::Modes{customName}, {customName}});
  cases.push_back({RunLoop::Modes{customName, kDefaultRunLoopMode}, {customName, kDefaultRunLoopMode}});
  {
    std::vector<std::string> gone{customName};
    cases.push_back({RunLoop::Modes(gone), {customName}});
    std::vector<std::string> goneDefault{kDefaultRunLoopMode};
    cases.push_back({RunLoop::Modes(goneDefault), {kDefaultRunLoopMode}});
    gone.assign(1, "overwritten");
    goneDefault.clear();
  }
  cases.push_back({RunLoop::Modes(std::vector<std::string>{}), {}});
  for (size_t i = 0; i < cases.size(); ++i) {
    const RunLoop::Modes copy = cases[i].modes;  // a copy names the same modes
    for (const RunLoop::Modes* m : std::vector<const RunLoop::Modes*>{&cases[i].modes, &copy}) {
      EXPECT_EQ(std::vector<std::string>(m->begin(), m->end()), cases[i].names) << "case " << i;
      EXPECT_EQ(m->size(), cases[i].names.size()) << "case " << i;
      EXPECT_EQ(m->empty(), cases[i].names.empty()) << "case " << i;
    }
  }

  // And the loop serves each perform in exactly its modes.
  auto loop = RunLoop::current();
  std::vector<std::string> ran;
  loop->perform([&] { ran.push_back("default"); }, RunLoop::Modes{kDefaultRunLoopMode});
  loop->perform([&] { ran.push_back("custom"); }, RunLoop::Modes{customName});
  loop->perform([&] { ran.push_back("both"); }, RunLoop::Modes(std::vector<std::string>{customName, kDefaultRunLoopMode}));
  loop->perform([&] { ran.push_back("common"); }, RunLoop::Modes{kCommonRunLoopModes});
  loop->runInMode(customName, 0, false);
  EXPECT_EQ(ran, (std::vector<std::string>{"custom", "both"}));
  ran.clear();
  loop->runInMode(kDefaultRunLoopMode, 0, false);
  EXPECT_EQ(ran, (std::vector<std::string>{"default", "common"}));
}
