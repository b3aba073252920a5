#include "platform/ipc/named_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/log.h"
#include "platform/foundation/thread.h"

namespace plat {

std::string NamedConnectionServer::socketPath(const std::string& name) {
  const std::string dir = userRuntimeDirectory("quorva");
  return dir.empty() ? std::string() : dir + "/" + name + ".sock";
}

std::unique_ptr<NamedConnectionServer> NamedConnectionServer::start(const std::string& name, Handler handler,
                                                                    Error* error) {
  const std::string path = socketPath(name);
  if (path.empty()) {
    if (error) *error = Error("NSPOSIXErrorDomain", ENOENT, {});
    return nullptr;
  }
  auto listener = LocalListener::listen(path, error);
  if (!listener) return nullptr;
  auto server = std::unique_ptr<NamedConnectionServer>(new NamedConnectionServer(std::move(listener), std::move(handler)));
  if (::pipe2(server->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = Error("NSPOSIXErrorDomain", errno, {});
    return nullptr;
  }
  NamedConnectionServer* self = server.get();
  server->thread_ = startThread("com.quorva.namedconnection", [self] { self->run(); });
  return server;
}

NamedConnectionServer::NamedConnectionServer(std::unique_ptr<LocalListener> l, Handler h)
    : listener_(std::move(l)), handler_(std::move(h)) {}

NamedConnectionServer::~NamedConnectionServer() {
  stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void NamedConnectionServer::stop() {
  if (!stopping_.exchange(true) && wake_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  // The callers' reads end at once; a handler running finishes its call.
  std::list<std::unique_ptr<Caller>> callers;
  {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto& c : callers_) {
      if (c->conn) ::shutdown(c->conn->fd(), SHUT_RDWR);
    }
    callers.swap(callers_);
  }
  for (auto& c : callers) {
    if (c->thread.joinable()) c->thread.join();
  }
}

size_t NamedConnectionServer::callers() const {
  std::lock_guard<std::mutex> l(mutex_);
  size_t n = 0;
  for (const auto& c : callers_) n += c->done.load() ? 0 : 1;
  return n;
}

void NamedConnectionServer::run() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listener_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log("named connection: poll failed (%d)", errno);
      return;
    }
    if (fds[1].revents) return;
    while (auto c = listener_->accept()) {
      admit(std::move(c));
      if (stopping_.load()) return;
    }
  }
}

void NamedConnectionServer::reapLocked() {
  for (auto it = callers_.begin(); it != callers_.end();) {
    if (!(*it)->done.load()) {
      ++it;
      continue;
    }
    if ((*it)->thread.joinable()) (*it)->thread.join();
    it = callers_.erase(it);
  }
}

void NamedConnectionServer::admit(std::unique_ptr<LocalConnection> c) {
  std::lock_guard<std::mutex> l(mutex_);
  reapLocked();
  // Past the bound the caller is closed unanswered: it may look up again.
  if (callers_.size() >= kMaxCallers) return;
  // An answer the caller does not take within the call's time ends it.
  timeval tv{static_cast<time_t>(kCallSeconds), static_cast<suseconds_t>((kCallSeconds - static_cast<time_t>(kCallSeconds)) * 1e6)};
  ::setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto caller = std::make_unique<Caller>();
  caller->conn = std::move(c);
  Caller* self = caller.get();
  caller->thread = startThread("com.quorva.namedconnection.caller", [this, self] {
    runGuarded("named connection call", [&] { serve(*self->conn); });
    // Closed as soon as it is done, not when the next caller comes.
    std::lock_guard<std::mutex> l(mutex_);
    self->conn.reset();
    self->done.store(true);
  });
  callers_.push_back(std::move(caller));
}

void NamedConnectionServer::serve(LocalConnection& c) {
  // One caller's calls, answered in order until it closes, is too slow to
  // send a call or take an answer, or sends something that is not a message.
  while (!stopping_.load()) {
    auto line = c.readLine(MessageLimits().maxBytes, kCallSeconds);
    if (!line) return;
    auto message = decodeMessage(*line);
    if (!message || message->empty() || !(*message)[0].isString()) return;
    const std::string method = (*message)[0].string();
    const Array args(message->begin() + 1, message->end());
    std::optional<Value> result = handler_(method, args);
    Array reply;
    if (result) reply.push_back(std::move(*result));
    auto text = encodeMessage(Value(std::move(reply)));
    if (!text) text = "[]";
    if (!c.sendLine(*text)) return;
  }
}

std::unique_ptr<RemoteProxy> RemoteProxy::lookup(const std::string& name) {
  const std::string path = NamedConnectionServer::socketPath(name);
  if (path.empty()) return nullptr;
  auto c = LocalConnection::connect(path);
  if (!c) return nullptr;
  return std::unique_ptr<RemoteProxy>(new RemoteProxy(std::move(c)));
}

std::optional<Value> RemoteProxy::call(const std::string& method, const Array& args, double timeoutSeconds) {
  if (dead_) return std::nullopt;
  Array message{Value(method)};
  message.insert(message.end(), args.begin(), args.end());
  auto text = encodeMessage(Value(std::move(message)));
  if (!text || !conn_->sendLine(*text)) {
    dead_ = true;
    return std::nullopt;
  }
  auto line = conn_->readLine(MessageLimits().maxBytes, timeoutSeconds);
  auto reply = line ? decodeMessage(*line) : std::nullopt;
  if (!reply || reply->size() > 1) {
    dead_ = true;
    return std::nullopt;
  }
  return reply->empty() ? Value() : (*reply)[0];
}

}  // namespace plat
