#include "platform/ipc/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/file_util.h"

namespace plat {

namespace {
constexpr double kAnswerSeconds = 10;
// The launcher writes its line at once; a silent client is dropped.
constexpr double kLineSeconds = 2;

std::string lockPath(const std::string& name) {
  std::string dir = userRuntimeDirectory(name);
  return dir.empty() ? dir : dir + "/" + name + ".lock";
}

// The lock's descriptor when we took it; -1 with errno (EWOULDBLOCK when
// another process holds it).
int takeLock(const std::string& name) {
  const std::string path = lockPath(name);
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

bool SingleInstance::held(const std::string& name) {
  int fd = takeLock(name);
  if (fd < 0) return errno == EWOULDBLOCK;
  ::close(fd);
  return false;
}

std::unique_ptr<SingleInstance> SingleInstance::listen(const std::string& name, Handler handler, Error* error) {
  std::string path = socketPath(name);
  if (path.empty()) {
    setError(error, Error::withDescription(name, 1, "no private runtime folder"));
    return nullptr;
  }
  // Under the lock the socket left by an instance that is gone is ours to
  // replace; without it two launches at once could each replace the other's.
  int lock = takeLock(name);
  if (lock < 0) {
    setError(error, posixError(errno == EWOULDBLOCK ? EADDRINUSE : errno, "listen", path));
    return nullptr;
  }
  auto l = LocalListener::listen(path, error);
  if (!l) {
    ::close(lock);
    return nullptr;
  }
  std::unique_ptr<SingleInstance> s(new SingleInstance(lock, std::move(l), std::move(handler)));
  SingleInstance* self = s.get();
  s->source_ = RunLoop::main()->addFd(s->listener_->fd(), RunLoop::kReadable, [self](uint32_t) { self->acceptPending(); });
  return s;
}

SingleInstance::~SingleInstance() {
  if (source_) RunLoop::main()->remove(source_);
  listener_.reset();  // the socket goes before the lock is given up
  if (lock_ >= 0) ::close(lock_);
}

void SingleInstance::acceptPending() {
  while (auto c = listener_->accept()) {
    auto line = c->readLine(kMaxLine, kLineSeconds);
    if (!line) {
      // Too long is answered, so the launcher knows it was refused.
      if (c->bufferedBytes() > kMaxLine) c->sendLine(kTooLong);
      continue;
    }
    c->sendLine(handler_(*line));
  }
}

}  // namespace plat
