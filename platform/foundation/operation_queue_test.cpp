/*
 * Tests OperationQueue's width limit, suspension, cancellation, asynchronous operations, start
 * outside a queue, and how thread tags travel with queued blocks. Gate holds each operation in
 * pass() until released, so a test can count how many are running at once before letting them
 * finish.
 */
#include "platform/foundation/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/foundation/thread.h"

namespace plat {
namespace {

// Counts how many of its kind run at once; each waits for a gate.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // running counts callers inside pass now, peak the highest running seen, ran those that have
  // left.
  int running = 0, peak = 0, ran = 0;
  void pass() {
    std::unique_lock l(m);
    ++running;
    peak = std::max(peak, running);
    // Wakes waitRunning as well as other passers, since they share one condition variable.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --running;
    ++ran;
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  bool waitRunning(int n) {
    std::unique_lock l(m);
    // Gives up after ten seconds, so a queue that never reaches n fails the assertion instead of
    // hanging.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return running >= n; });
  }
};

TEST(OperationQueue, RunsAtMostItsWidthAtOnce) {
  for (int width : {1, 4}) {
    OperationQueue q;
    q.setMaxConcurrentOperationCount(width);
    Gate gate;
    for (int i = 0; i < 10; ++i) q.addOperation([&] { gate.pass(); });
    // With width 4, four of the ten block in pass, and operationCount still reads 10 because
    // running and waiting entries both stay queued.
    ASSERT_TRUE(gate.waitRunning(width));
    EXPECT_EQ(q.operationCount(), 10u);
    gate.release();
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(gate.ran, 10);
    // peak equal to width shows the slots filled and were never exceeded.
    EXPECT_EQ(gate.peak, width) << "width " << width;
    EXPECT_EQ(q.operationCount(), 0u);
  }
}

TEST(OperationQueue, SuspendedQueueHoldsItsOperationsUntilResumed) {
  OperationQueue q;
  q.setSuspended(true);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) q.addOperation([&] { ++ran; });
  // Gives a worker time to run something if suspension did not hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(q.operationCount(), 3u);
  q.setSuspended(false);
  q.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 3);
}

TEST(OperationQueue, CancelledOperationsFinishWithoutRunning) {
  OperationQueue q;
  q.setSuspended(true);
  std::atomic<int> ran{0};
  auto op = std::make_shared<Operation>();
  std::atomic<bool> completed{false};
  op->setCompletionBlock([&] { completed = true; });
  q.addOperation(op);
  q.addOperation([&] { ++ran; });
  // Both are cancelled while suspended, so neither body runs, yet each must still be started in
  // order to finish.
  q.cancelAllOperations();
  EXPECT_TRUE(op->isCancelled());
  q.setSuspended(false);
  q.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(op->isFinished());
  EXPECT_FALSE(op->isExecuting());
  // The completion block runs after the operation is finished, on the
  // thread that finished it: a waiter may wake before it has run.
  for (int i = 0; i < 500 && !completed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(completed.load());
}

// Finishes on a thread of its own, some time after start() returned.
class AsyncOperation : public Operation {
public:
  explicit AsyncOperation(Gate& g) : gate_(g) {}
  ~AsyncOperation() override {
    if (thread_.joinable()) thread_.join();
  }
  bool isAsynchronous() const override { return true; }
  // Atomics because the queue reads these from its threads while the operation's own thread writes
  // them.
  bool isExecuting() const override { return executing_; }
  bool isFinished() const override { return finished_; }
  // start() returns at once, yet the slot stays taken until isFinished turns true.
  void start() override {
    executing_ = true;
    stateDidChange();
    thread_ = startThread("async op", [this] {
      gate_.pass();
      executing_ = false;
      finished_ = true;
      // The observer this calls lets the queue reap this operation and start the next one on this
      // thread.
      stateDidChange();
    });
  }

private:
  Gate& gate_;
  std::atomic<bool> executing_{false}, finished_{false};
  std::thread thread_;
};

TEST(OperationQueue, AsynchronousOperationKeepsItsSlotUntilItSaysFinished) {
  OperationQueue q;
  q.setMaxConcurrentOperationCount(2);
  Gate gate;
  std::vector<std::shared_ptr<AsyncOperation>> ops;
  for (int i = 0; i < 5; ++i) {
    ops.push_back(std::make_shared<AsyncOperation>(gate));
    q.addOperation(ops.back());
  }
  ASSERT_TRUE(gate.waitRunning(2));
  // A third operation must not start while two are unfinished, even though their start() has
  // returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard l(gate.m);
    EXPECT_EQ(gate.running, 2);
  }
  EXPECT_EQ(q.operationCount(), 5u);
  gate.release();
  q.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(gate.ran, 5);
  EXPECT_EQ(gate.peak, 2);
  // The queue may drop an entry once finished_ is set, before that thread's stateDidChange has
  // returned.
  for (auto& op : ops) op->waitUntilFinished();
}

TEST(OperationQueue, StartOutsideAQueueRunsMainInLine) {
  auto op = std::make_shared<Operation>();
  op->start();
  EXPECT_TRUE(op->isFinished());
  op->cancel();  // after the end: nothing changes
  EXPECT_FALSE(op->isCancelled());
}

// The log tag of the thread that queues a block is the block's wherever it
// runs: a worker started under another tag, or none, does not lend it its own.
TEST(OperationQueue, AQueuedBlockAndAStartedThreadCarryTheTagOfTheirStarter) {
  OperationQueue q("tagged");
  // With width 1, one worker runs both blocks in turn, so the second shows the tag belongs to the
  // block, not the worker.
  q.setMaxConcurrentOperationCount(1);
  std::promise<std::string> first, second, started;
  setThreadTag("A");
  q.addOperation([&] { first.set_value(threadTag()); });
  setThreadTag("B");
  q.addOperation([&] { second.set_value(threadTag()); });
  // startThread carries the tag current at the call, B, not the empty one set just after.
  std::thread t = startThread("tagged", [&] { started.set_value(threadTag()); });
  setThreadTag("");
  EXPECT_EQ(first.get_future().get(), "A");
  EXPECT_EQ(second.get_future().get(), "B");
  EXPECT_EQ(started.get_future().get(), "B");
  t.join();
  std::promise<std::string> untagged;
  // Queued with no tag, onto the worker that ran the tagged blocks.
  q.addOperation([&] { untagged.set_value(threadTag()); });
  EXPECT_EQ(untagged.get_future().get(), "") << "the worker kept a block's tag";
}

}  // namespace
}  // namespace plat
