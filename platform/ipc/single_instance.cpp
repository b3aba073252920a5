#include "platform/ipc/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/foundation/file_util.h"

namespace plat {

namespace {
constexpr double kAnswerSeconds = 10;

std::string lockPath(const std::string& name, const std::string& folder) {
  std::string dir = folder.empty() ? userRuntimeDirectory(name) : folder;
  return dir.empty() ? dir : dir + "/" + name + ".lock";
}

// The lock's descriptor when we took it; -1 with errno (EWOULDBLOCK when
// another process holds it).
int takeLock(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}
}  // namespace

std::string SingleInstance::socketPath(const std::string& name) {
  std::string dir = userRuntimeDirectory(name);
  return dir.empty() ? dir : dir + "/" + name + ".sock";
}

std::optional<std::string> SingleInstance::send(const std::string& name, const std::string& line) {
  return handOver(name, line).answer;
}

SingleInstance::HandOver SingleInstance::handOver(const std::string& name, const std::string& line) {
  HandOver out;
  std::string path = socketPath(name);
  if (path.empty()) return out;
  auto c = LocalConnection::connect(path);
  if (!c) return out;
  out.reached = true;
  out.delivered = c->sendLine(line);
  // The instance answers a line too long without reading it all: its
  // answer may be waiting although our writing stopped.
  out.answer = c->readLine(kMaxLine, kAnswerSeconds);
  return out;
}

std::unique_ptr<SingleInstance> SingleInstance::listen(const std::string& name, Handler handler, Error* error) {
  return listen(name, std::string(), std::move(handler), error);
}

std::unique_ptr<SingleInstance> SingleInstance::listen(const std::string& name, const std::string& lockFolder,
                                                       Handler handler, Error* error) {
  const std::string path = socketPath(name);
  const std::string lockAt = lockPath(name, lockFolder);
  if (lockAt.empty()) {
    setError(error, Error::withDescription(name, 1, "no private runtime folder"));
    return nullptr;
  }
  // Under the lock the socket left by an instance that is gone is ours to
  // replace; without it two launches at once could each replace the other's.
  int lock = takeLock(lockAt);
  if (lock < 0) {
    setError(error, posixError(errno == EWOULDBLOCK ? EADDRINUSE : errno, "listen", lockAt));
    return nullptr;
  }
  std::unique_ptr<LocalListener> l;
  if (!path.empty()) {
    l = LocalListener::listen(path, error);
    if (!l) {
      ::close(lock);
      return nullptr;
    }
  }
  std::unique_ptr<SingleInstance> s(new SingleInstance(lock, std::move(l), std::move(handler)));
  SingleInstance* self = s.get();
  if (s->listener_) {
    s->source_ =
        RunLoop::main()->addFd(s->listener_->fd(), RunLoop::kReadable, [self](uint32_t) { self->acceptPending(); });
  }
  return s;
}

SingleInstance::ClaimResult SingleInstance::claim(const std::string& name, const std::string& request, Handler handler,
                                                  const ClaimRules& rules) {
  ClaimResult out;
  const auto start = std::chrono::steady_clock::now();
  auto waited = [&start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  for (;;) {
    Error error;
    out.instance = listen(name, rules.lockFolder, handler, &error);
    if (out.instance) {
      out.claim = Claim::kOwn;
      return out;
    }
    if (error.code() != EADDRINUSE) {
      out.error = error;
      return out;
    }
    if (rules.lockHeld) rules.lockHeld();
    out.sent = handOver(name, request);
    if (out.sent.reached && !rules.stopping.empty() && out.sent.answer == rules.stopping &&
        waited() < rules.stoppingSeconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (out.sent.reached) {
      const bool taken = out.sent.answer ? *out.sent.answer == "ok" : out.sent.delivered;
      out.claim = taken ? Claim::kHandedOver : Claim::kRefused;
      return out;
    }
    // Nobody answers: the holder may be starting, or ending (then the lock
    // is free at the next turn).
    if (waited() >= rules.startSeconds) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SingleInstance::~SingleInstance() {
  auto loop = RunLoop::main();
  if (source_) loop->remove(source_);
  for (auto& [id, p] : pending_) {
    loop->remove(p.readable);
    loop->remove(p.deadline);
  }
  pending_.clear();
  listener_.reset();  // the socket goes before the lock is given up
  if (lock_ >= 0) ::close(lock_);
}

void SingleInstance::acceptPending() {
  if (!listener_) return;
  auto loop = RunLoop::main();
  while (auto c = listener_->accept()) {
    if (pending_.size() >= kMaxPending) dropPending(pending_.begin()->first);
    const uint64_t id = nextPending_++;
    Pending& p = pending_[id];
    p.connection = std::move(c);
    p.readable = loop->addFd(p.connection->fd(), RunLoop::kReadable, [this, id](uint32_t) { readPending(id); });
    p.deadline = loop->addTimer(kLineSeconds, 0, false, [this, id] { dropPending(id); });
    // What came with the connection is read now.
    readPending(id);
  }
}

void SingleInstance::readPending(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  LocalConnection& c = *it->second.connection;
  bool ended = false;
  auto line = c.pollLine(kMaxLine, &ended);
  if (!line && !ended) return;
  if (line) {
    c.sendLine(handler_(*line));
  } else if (c.bufferedBytes() > kMaxLine) {
    // Too long is answered, so the launcher knows it was refused.
    c.sendLine(kTooLong);
  }
  dropPending(id);
}

void SingleInstance::dropPending(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto loop = RunLoop::main();
  loop->remove(it->second.readable);
  loop->remove(it->second.deadline);
  pending_.erase(it);
}

}  // namespace plat
