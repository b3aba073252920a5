/*
 * Wraps AF_UNIX stream sockets so that processes of one user can exchange newline-terminated
 * messages. listen takes an flock on a sibling ".lock" file while it probes the path, clears a
 * stale socket and binds under a tight umask. It records the bound inode, so the destructor later
 * unlinks the path only if that same socket is still there. accept returns only connections whose
 * peer uid equals this process's uid. Each connection keeps received bytes in buffer_, which
 * readLine and pollLine share, so either may return a line the other began reading.
 */
#include "platform/ipc/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"

namespace plat {

namespace {

bool fillAddress(const std::string& path, sockaddr_un* addr, Error* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // sun_path must keep room for the trailing zero left by the memset, so a path of exactly sizeof
  // sun_path bytes is refused; an empty path is refused under the same ENAMETOOLONG code.
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    setError(error, posixError(ENAMETOOLONG, "socket", path));
    return false;
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// A folder of our own that nobody else can enter.
bool privateFolder(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // lstat does not follow links, so a symlink to a private folder fails S_ISDIR; the 077 mask
  // demands no group or other bits at all.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string userRuntimeDirectory(const std::string& prefix) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && privateFolder(xdg)) return xdg;
  std::string dir = plat::format("/tmp/%@-%u", prefix, static_cast<unsigned>(::getuid()));
  // An existing folder is accepted here but must still pass privateFolder, so a name another user
  // made first, or one with looser bits, yields an empty string instead of being reused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return privateFolder(dir) ? dir : std::string();
}

// ---- connection ----

LocalConnection::~LocalConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<LocalConnection> LocalConnection::connect(const std::string& path, Error* error) {
  sockaddr_un addr;
  if (!fillAddress(path, &addr, error)) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    setError(error, posixError(errno, "socket", path));
    return nullptr;
  }
  // The error takes errno before close runs.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    setError(error, posixError(errno, "connect", path));
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LocalConnection>(fd);
}

bool LocalConnection::sendLine(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return false;
  std::string out(line);
  out.push_back('\n');
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE;
    // partial sends loop until the whole line, feed included, has gone.
    ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> LocalConnection::readLine(size_t maxBytes, double timeoutSeconds) {
  // One deadline fixed on entry bounds the whole call, and each poll waits only for what is left,
  // so a timeout of 0.05 allows 50 ms in total however the bytes arrive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (true) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      // nl is the line length without its feed, so a line of exactly maxBytes is accepted; a
      // longer one stays in buffer_ and every later call refuses it too.
      if (nl > maxBytes) return std::nullopt;
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // No feed yet and more than maxBytes held: no line within the limit can still complete.
    if (buffer_.size() > maxBytes) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // duration_cast truncates, so less than a millisecond left counts as expired.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero from recv is end of stream.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Framing is the same as readLine, but recv uses MSG_DONTWAIT: EAGAIN returns nothing and leaves
// ended false, while an over-long line, end of stream or any other error sets it.
std::optional<std::string> LocalConnection::pollLine(size_t maxBytes, bool* ended) {
  *ended = false;
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      if (nl > maxBytes) break;
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (buffer_.size() > maxBytes) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  *ended = true;
  return std::nullopt;
}

uid_t LocalConnection::peerUid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the credentials the peer had when it connected.
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uid_t>(-1);
  return cred.uid;
}

// ---- listener ----

namespace {
// Held while one listener looks at the path, removes a stale socket and
// binds: two starting at once would otherwise each remove what the other
// just bound, and both listen, one at a path nobody reaches.
class PathLock {
public:
  explicit PathLock(const std::string& path) {
    // The lock file sits beside the socket path and is never removed; flock is retried only when a
    // signal interrupts it.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~PathLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  bool held() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};
}  // namespace

LocalListener::~LocalListener() {
  if (fd_ >= 0) ::close(fd_);
  // Only our own socket: a later instance may have replaced it.
  PathLock lock(path_);
  struct stat st;
  // The lock keeps a starting listen from unlinking and rebinding between this check and the
  // unlink; a path that now holds another inode belongs to a later listener and stays.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) ::unlink(path_.c_str());
}


std::unique_ptr<LocalListener> LocalListener::listen(const std::string& path, Error* error) {
  sockaddr_un addr;
  if (!fillAddress(path, &addr, error)) return nullptr;
  PathLock lock(path);
  if (!lock.held()) {
    setError(error, posixError(errno, "listen", path + ".lock"));
    return nullptr;
  }
  struct stat st;
  // An existing socket is probed by connecting: an answer means a live listener (EADDRINUSE), a
  // refusal means its owner is gone, and it is unlinked.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      setError(error, posixError(EEXIST, "listen", path));
      return nullptr;
    }
    if (LocalConnection::connect(path)) {
      setError(error, posixError(EADDRINUSE, "listen", path));
      return nullptr;
    }
    ::unlink(path.c_str());  // left by a process that is gone
  }
  // SOCK_NONBLOCK lets accept return null at once when nobody waits.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    setError(error, posixError(errno, "socket", path));
    return nullptr;
  }
  // The socket is made with the user's bits only, never open for a moment.
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    setError(error, posixError(rc != 0 ? bindErr : errno, "listen", path));
    ::close(fd);
    return nullptr;
  }
  ::chmod(path.c_str(), 0600);
  // The inode is kept for the destructor's check; 0 when lstat fails.
  uint64_t inode = ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  return std::unique_ptr<LocalListener>(new LocalListener(fd, path, inode));
}

std::unique_ptr<LocalConnection> LocalListener::accept() {
  while (true) {
    // Clients of another uid are closed when their LocalConnection goes out of scope at the loop's
    // end, and the next waiting client is tried; EAGAIN ends the loop with null.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    auto c = std::make_unique<LocalConnection>(fd);
    if (c->peerUid() == ::getuid()) return c;
  }
}

}  // namespace plat
