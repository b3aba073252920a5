/*
 * Runs Operation objects on a queue whose width limits how many are started and unfinished at
 * once. An Operation moves from ready through executing to finished under its own mutex, and each
 * change goes through stateDidChange, which wakes waiters, runs the completion block once and
 * calls the observer. OperationQueue installs that observer so every change re-enters
 * Core::stateChanged. That call drops finished entries, starts asynchronous operations on the
 * calling thread and wakes or creates a worker thread for plain ones. Workers and observers reach
 * Core only through weak_ptr.
 */
#include "platform/foundation/operation_queue.h"

#include <algorithm>
#include <deque>

#include "platform/foundation/thread.h"

namespace plat {

// --- Operation -----------------------------------------------------------------

void Operation::start() {
  {
    std::lock_guard l(stateMutex_);
    if (executing_ || finished_) return;
    // A cancelled operation is never marked executing, so main() is skipped, but it still falls
    // through to finished below and so frees its queue slot and fires its completion.
    if (!cancelled_) executing_ = true;
  }
  // Called outside the lock because it calls the observer, which takes the queue's mutex.
  stateDidChange();
  bool run;
  {
    std::lock_guard l(stateMutex_);
    // A cancel arriving during the observer call does not stop main(), since it leaves executing_
    // set.
    run = executing_;
  }
  if (run) runGuarded("operation", [this] { main(); });
  {
    std::lock_guard l(stateMutex_);
    executing_ = false;
    finished_ = true;
  }
  stateDidChange();
}

void Operation::cancel() {
  {
    std::lock_guard l(stateMutex_);
    // A cancel after the end changes nothing; during execution it only sets the flag and does not
    // interrupt main().
    if (cancelled_ || finished_) return;
    cancelled_ = true;
  }
  stateDidChange();
}

bool Operation::isExecuting() const {
  std::lock_guard l(stateMutex_);
  return executing_;
}

bool Operation::isFinished() const {
  std::lock_guard l(stateMutex_);
  return finished_;
}

bool Operation::isCancelled() const {
  std::lock_guard l(stateMutex_);
  return cancelled_;
}

void Operation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard l(stateMutex_);
  completion_ = std::move(block);
}

void Operation::setObserver(std::function<void()> observer) {
  std::lock_guard l(stateMutex_);
  observer_ = std::move(observer);
}

void Operation::stateDidChange() {
  std::function<void()> observer;
  {
    std::lock_guard l(stateMutex_);
    observer = observer_;
  }
  stateChanged_.notify_all();
  // The completion runs before the observer, on whichever thread reported the change, so a waiter
  // woken by the notify above may return before it has run.
  runCompletionIfFinished();
  if (observer) observer();
}

void Operation::runCompletionIfFinished() {
  // Asks the virtual isFinished, so a subclass that keeps its own state still gets its completion.
  if (!isFinished()) return;
  std::function<void()> block;
  {
    std::lock_guard l(stateMutex_);
    // completionRan_ keeps the block to one run even when two state changes both pass the
    // isFinished check.
    if (completionRan_) return;
    completionRan_ = true;
    block = std::move(completion_);
    completion_ = nullptr;
  }
  if (block) runGuarded("operation completion", block);
}

void Operation::waitUntilFinished() {
  std::unique_lock l(stateMutex_);
  // isFinished() may be overridden; ask it without our lock held.
  for (;;) {
    l.unlock();
    bool done = isFinished();
    l.lock();
    if (done) return;
    // A timed wait bounds the delay to about 50 ms when a finish is reported without a notify.
    stateChanged_.wait_for(l, std::chrono::milliseconds(50));
  }
}

namespace {
// Wraps a closure given to addOperation; an empty function finishes having done nothing.
class BlockOperation : public Operation {
public:
  explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
  void main() override {
    if (block_) block_();
  }

private:
  std::function<void()> block_;
};
}  // namespace

// --- OperationQueue -----------------------------------------------------------

struct OperationQueue::Core : std::enable_shared_from_this<OperationQueue::Core> {
  struct Entry {
    std::shared_ptr<Operation> op;
    // Only started entries count toward the width, and only started ones are ever reaped.
    bool started = false;
  };

  std::string name;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<Entry> entries;
  int maxCount = kDefaultMaxConcurrentOperationCount;
  bool suspended = false;
  bool stopping = false;
  std::vector<std::thread> workers;
  // Workers blocked on work; while any exists, no new thread is created.
  size_t idleWorkers = 0;

  // A positive count is the width, 0 lets nothing start, and any negative count uses the hardware
  // thread count with a floor of 2; one reported core gives width 2.
  size_t widthLocked() const {
    if (maxCount > 0) return static_cast<size_t>(maxCount);
    if (maxCount == 0) return 0;
    return std::max(2u, std::thread::hardware_concurrency());
  }
  size_t runningLocked() const {
    size_t n = 0;
    // Finished entries not yet reaped still count, so a slot frees only after reapLocked.
    for (const auto& e : entries) n += e.started ? 1 : 0;
    return n;
  }
  // Finished operations leave the queue.
  void reapLocked() {
    // An unstarted entry that was cancelled is not reaped here; it must be started, which marks it
    // finished.
    std::erase_if(entries, [](const Entry& e) { return e.started && e.op->isFinished(); });
    if (entries.empty()) idle.notify_all();
  }
  Entry* nextLocked() {
    if (suspended || stopping || runningLocked() >= widthLocked()) return nullptr;
    for (auto& e : entries) {
      // Takes the oldest unstarted entry that is ready, or cancelled even if not ready, so that it
      // can finish and leave.
      if (!e.started && (e.op->isReady() || e.op->isCancelled())) return &e;
    }
    return nullptr;
  }
  void ensureWorkerLocked() {
    // One worker per slot at most; an idle one is woken instead of a new one made.
    if (idleWorkers > 0 || workers.size() >= widthLocked() || stopping) return;
    std::weak_ptr<Core> weak = weak_from_this();
    workers.push_back(startThread(name, [weak] {
      setThreadTag("");  // shared by whoever queues: it lends no tag of its starter
      if (auto self = weak.lock()) self->workerLoop();
    }));
  }
  // Asynchronous operations only hand their work on: they are started on
  // the thread that found their slot free, which saves a hop to a worker.
  // Plain ones go to the workers.
  std::vector<std::shared_ptr<Operation>> takeAsynchronousLocked() {
    std::vector<std::shared_ptr<Operation>> out;
    while (Entry* e = nextLocked()) {
      // Stops at the first plain operation to keep queue order; that one is left for a worker.
      if (!e->op->isAsynchronous()) break;
      e->started = true;
      out.push_back(e->op);
    }
    return out;
  }
  void startAll(const std::vector<std::shared_ptr<Operation>>& ops) {
    // Runs without the mutex, since start() calls the observer, which locks it again.
    for (const auto& op : ops) op->start();
  }
  void stateChanged() {
    std::vector<std::shared_ptr<Operation>> inline_;
    {
      std::lock_guard l(mutex);
      reapLocked();
      inline_ = takeAsynchronousLocked();
      // A worker is needed only if something is still startable after the asynchronous ones were
      // taken.
      if (nextLocked()) ensureWorkerLocked();
      work.notify_all();
    }
    startAll(inline_);
  }
  void workerLoop() {
    std::unique_lock l(mutex);
    for (;;) {
      Entry* e = nextLocked();
      if (!e) {
        if (stopping) return;
        ++idleWorkers;
        work.wait(l);
        --idleWorkers;
        continue;
      }
      // Marked before unlocking so no other worker takes the same entry.
      e->started = true;
      std::shared_ptr<Operation> op = e->op;
      l.unlock();
      // The mutex must be free here: the operation's state changes call stateChanged, which takes
      // it.
      op->start();
      l.lock();
      reapLocked();
    }
  }
};

// name_ is copied before name is moved into Core, which names the worker threads.
OperationQueue::OperationQueue(std::string name) : name_(name), core_(std::make_shared<Core>()) {
  core_->name = std::move(name);
}

OperationQueue::~OperationQueue() {
  std::vector<std::thread> workers;
  {
    std::lock_guard l(core_->mutex);
    core_->stopping = true;
    // Cleared so an operation that changes state later no longer calls into this queue.
    for (auto& e : core_->entries) e.op->setObserver(nullptr);
    // Threads are joined after the lock is released, since each worker needs the mutex to see
    // stopping; joining waits for an operation being run, and entries not yet started are never
    // started.
    workers.swap(core_->workers);
  }
  core_->work.notify_all();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) return;
  std::weak_ptr<Core> weak = core_;
  // Held weakly: a strong reference would form a cycle through the entry that owns this operation.
  operation->setObserver([weak] {
    if (auto core = weak.lock()) core->stateChanged();
  });
  std::vector<std::shared_ptr<Operation>> inline_;
  {
    std::lock_guard l(core_->mutex);
    core_->entries.push_back({std::move(operation), false});
    // An asynchronous operation with a free slot is started on this thread before addOperation
    // returns.
    inline_ = core_->takeAsynchronousLocked();
    if (core_->nextLocked()) core_->ensureWorkerLocked();
    core_->work.notify_all();
  }
  core_->startAll(inline_);
}

void OperationQueue::addOperation(std::function<void()> block) {
  // carryingTag gives the block its caller's thread tag wherever it runs.
  addOperation(std::make_shared<BlockOperation>(carryingTag(std::move(block))));
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  {
    std::lock_guard l(core_->mutex);
    core_->maxCount = count;
  }
  // Raising the width starts waiting entries at once; lowering it stops nothing that is running.
  core_->stateChanged();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard l(core_->mutex);
  return core_->maxCount;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard l(core_->mutex);
    core_->suspended = suspended;
  }
  core_->stateChanged();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard l(core_->mutex);
  return core_->suspended;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard l(core_->mutex);
  std::vector<std::shared_ptr<Operation>> out;
  for (const auto& e : core_->entries) out.push_back(e.op);
  return out;
}

size_t OperationQueue::operationCount() const {
  std::lock_guard l(core_->mutex);
  return core_->entries.size();
}

void OperationQueue::cancelAllOperations() {
  // Cancels a snapshot outside the lock, since cancel calls the observer, which takes the mutex.
  for (auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock l(core_->mutex);
  for (;;) {
    // Finished entries leave only through reapLocked, so each pass reaps before it checks.
    core_->reapLocked();
    if (core_->entries.empty()) return;
    // Asynchronous operations may finish without telling us; look again now and then.
    core_->idle.wait_for(l, std::chrono::milliseconds(50));
  }
}

}  // namespace plat
