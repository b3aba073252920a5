#include "platform/ipc/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/foundation/file_util.h"
#include "platform/system/system_test_util.h"

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { plat::MainThread::setCurrentThreadAsMain(); }
  void SetUp() override {
    dir_ = plat::makeTemporaryDirectory("qv-inst");
    ::chmod(dir_.c_str(), 0700);
    env_ = std::make_unique<plat::testing::ScopedEnv>("XDG_RUNTIME_DIR", dir_.c_str());
  }
  void TearDown() override {
    env_.reset();
    plat::removeTree(dir_);
  }
  std::string dir_;
  std::unique_ptr<plat::testing::ScopedEnv> env_;
};

TEST_F(SingleInstanceTest, ALaterLaunchGetsTheRunningInstancesAnswer) {
  EXPECT_EQ(plat::SingleInstance::send("qvtest", "open x"), std::nullopt) << "nobody runs yet";
  std::vector<std::string> lines;
  auto instance = plat::SingleInstance::listen("qvtest", [&](const std::string& line) {
    lines.push_back(line);
    return line == "open qvp://MQ==" ? std::string("ok") : std::string("refused unknown message");
  });
  ASSERT_TRUE(instance);
  EXPECT_EQ(plat::SingleInstance::socketPath("qvtest"), dir_ + "/qvtest.sock");
  plat::Error e;
  EXPECT_FALSE(plat::SingleInstance::listen("qvtest", [](const std::string&) { return std::string(); }, &e))
      << "one instance per user";

  // The later launches run beside the instance's main loop.
  std::atomic<int> done{0};
  std::optional<std::string> first, second;
  std::thread launcher([&] {
    first = plat::SingleInstance::send("qvtest", "open qvp://MQ==");
    second = plat::SingleInstance::send("qvtest", "quit please");
    done = 1;
  });
  auto loop = plat::MainThread::runLoop();
  for (int i = 0; i < 3000 && !done; ++i) loop->runInMode(plat::kDefaultRunLoopMode, 0.01, true);
  launcher.join();
  EXPECT_EQ(first, std::optional<std::string>("ok"));
  EXPECT_EQ(second, std::optional<std::string>("refused unknown message"));
  EXPECT_EQ(lines, (std::vector<std::string>{"open qvp://MQ==", "quit please"}));

  instance.reset();
  EXPECT_FALSE(plat::fileExists(dir_ + "/qvtest.sock"));
  EXPECT_EQ(plat::SingleInstance::send("qvtest", "open x"), std::nullopt);
}

// A line too long is answered, not dropped: a launcher that got no answer
// could take itself for the only instance. Two claims at once agree on one.
TEST_F(SingleInstanceTest, ALineTooLongIsRefusedWithAnAnswerAndOneClaimWins) {
  int handled = 0;
  auto instance = plat::SingleInstance::listen("qvtest", [&](const std::string&) {
    ++handled;
    return std::string("ok");
  });
  ASSERT_TRUE(instance);
  std::atomic<int> done{0};
  plat::SingleInstance::HandOver longer, exact;
  std::thread launcher([&] {
    longer = plat::SingleInstance::handOver("qvtest", "open qvp://" + std::string(40000, 'A'));
    exact = plat::SingleInstance::handOver("qvtest", std::string(plat::SingleInstance::kMaxLine, 'B'));
    done = 1;
  });
  auto loop = plat::MainThread::runLoop();
  for (int i = 0; i < 3000 && !done; ++i) loop->runInMode(plat::kDefaultRunLoopMode, 0.01, true);
  launcher.join();
  EXPECT_TRUE(longer.reached);
  EXPECT_EQ(longer.answer, std::optional<std::string>(plat::SingleInstance::kTooLong));
  EXPECT_EQ(exact.answer, std::optional<std::string>("ok"));
  EXPECT_EQ(handled, 1);

  // The socket removed behind the instance's back: the lock still holds.
  ::unlink(plat::SingleInstance::socketPath("qvtest").c_str());
  EXPECT_FALSE(plat::SingleInstance::handOver("qvtest", "x").reached);
  plat::Error e;
  EXPECT_FALSE(plat::SingleInstance::listen("qvtest", [](const std::string&) { return std::string(); }, &e));
  instance.reset();
  EXPECT_TRUE(plat::SingleInstance::listen("qvtest", [](const std::string&) { return std::string(); }));
}

// The lock lives with the data, not in the session: launches on one place
// from sessions with other runtime folders meet it and start nothing of
// their own, however long they wait.
TEST_F(SingleInstanceTest, OneInstancePerPlaceWhateverTheRuntimeFolder) {
  const std::string data = dir_ + "/data";
  plat::makeDirectories(data, 0700);
  plat::SingleInstance::ClaimRules rules;
  rules.lockFolder = data;
  rules.startSeconds = 0.3;
  auto first = plat::SingleInstance::claim("qvtest", "reopen", [](const std::string&) { return std::string("ok"); }, rules);
  ASSERT_EQ(first.claim, plat::SingleInstance::Claim::kOwn);
  ASSERT_TRUE(first.instance && first.instance->listening());
  EXPECT_TRUE(plat::fileExists(data + "/qvtest.lock"));

  for (const char* session : {"other-a", "other-b"}) {
    SCOPED_TRACE(session);
    const std::string runtime = dir_ + "/" + session;
    plat::makeDirectories(runtime, 0700);
    plat::testing::ScopedEnv other("XDG_RUNTIME_DIR", runtime.c_str());
    auto later = plat::SingleInstance::claim("qvtest", "reopen", [](const std::string&) { return std::string("ok"); }, rules);
    EXPECT_EQ(later.claim, plat::SingleInstance::Claim::kRefused);
    EXPECT_FALSE(later.instance) << "a second instance of one place";
    EXPECT_FALSE(later.sent.reached);
    EXPECT_EQ(later.error.code(), 0);
    EXPECT_FALSE(plat::fileExists(runtime + "/qvtest.sock"));
  }
}

// The holder ends between the later launch's failed lock and its hand-over:
// the later launch tries the lock again and becomes the instance, with its
// socket, so the launch after it hands over rather than run beside it.
TEST_F(SingleInstanceTest, AnInstanceEndingDuringALaunchLeavesThatLaunchTheInstance) {
  const std::string data = dir_ + "/data";
  plat::makeDirectories(data, 0700);
  plat::SingleInstance::ClaimRules rules;
  rules.lockFolder = data;
  auto ok = [](const std::string&) { return std::string("ok"); };
  auto old = plat::SingleInstance::listen("qvtest", data, ok);
  ASSERT_TRUE(old);
  int held = 0;
  plat::SingleInstance::ClaimRules racing = rules;
  racing.lockHeld = [&] {
    ++held;
    old.reset();  // the old instance is gone before the hand-over
  };
  auto next = plat::SingleInstance::claim("qvtest", "reopen", ok, racing);
  EXPECT_EQ(held, 1);
  ASSERT_EQ(next.claim, plat::SingleInstance::Claim::kOwn);
  ASSERT_TRUE(next.instance);
  EXPECT_TRUE(next.instance->listening());

  std::atomic<int> done{0};
  plat::SingleInstance::ClaimResult third;
  std::thread launcher([&] {
    third = plat::SingleInstance::claim("qvtest", "reopen", ok, rules);
    done = 1;
  });
  auto loop = plat::MainThread::runLoop();
  for (int i = 0; i < 3000 && !done; ++i) loop->runInMode(plat::kDefaultRunLoopMode, 0.01, true);
  launcher.join();
  EXPECT_EQ(third.claim, plat::SingleInstance::Claim::kHandedOver);
  EXPECT_FALSE(third.instance);
}

// Connections that say nothing hold neither the main loop nor a launcher:
// the launcher is answered while they are still connected, and they are
// put out at their deadline.
TEST_F(SingleInstanceTest, SilentConnectionsHoldNoHandOver) {
  int handled = 0;
  auto instance = plat::SingleInstance::listen("qvtest", [&](const std::string&) {
    ++handled;
    return std::string("ok");
  });
  ASSERT_TRUE(instance);
  std::vector<std::unique_ptr<plat::LocalConnection>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(plat::LocalConnection::connect(plat::SingleInstance::socketPath("qvtest")));
    ASSERT_TRUE(silent.back());
  }
  auto stillOpen = [](plat::LocalConnection& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  std::atomic<int> done{0};
  std::optional<std::string> answer;
  bool openWhenAnswered = false;
  std::thread launcher([&] {
    answer = plat::SingleInstance::send("qvtest", "open x");
    openWhenAnswered = stillOpen(*silent.front());
    done = 1;
  });
  auto loop = plat::MainThread::runLoop();
  for (int i = 0; i < 3000 && !done; ++i) loop->runInMode(plat::kDefaultRunLoopMode, 0.01, true);
  launcher.join();
  EXPECT_EQ(answer, std::optional<std::string>("ok"));
  EXPECT_TRUE(openWhenAnswered) << "the launcher waited for the silent connections to be put out";
  EXPECT_EQ(handled, 1);

  // Past their deadline they are closed; a flood beyond the bound puts the
  // oldest out at once.
  for (int i = 0; i < 3000 && stillOpen(*silent.back()); ++i) loop->runInMode(plat::kDefaultRunLoopMode, 0.01, true);
  for (auto& c : silent) EXPECT_FALSE(stillOpen(*c));
  silent.clear();
  for (size_t i = 0; i < plat::SingleInstance::kMaxPending + 1; ++i) {
    silent.push_back(plat::LocalConnection::connect(plat::SingleInstance::socketPath("qvtest")));
    ASSERT_TRUE(silent.back());
  }
  for (int i = 0; i < 3000 && stillOpen(*silent.front()); ++i) loop->runInMode(plat::kDefaultRunLoopMode, 0.01, true);
  EXPECT_FALSE(stillOpen(*silent.front()));
  EXPECT_TRUE(stillOpen(*silent.back()));
}

}  // namespace
