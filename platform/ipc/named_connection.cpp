/*
 * Serves a per-user Unix socket and acts as its client. A run thread polls the listener and a wake
 * pipe, queues each accepted connection with a deadline, and hands queued connections to caller
 * threads, up to kMaxCallers at once. Each caller thread reads newline-delimited messages and
 * answers them through the handler. Caller threads and stop() share callers_ under mutex_, while
 * waiting_ belongs to the run thread alone. A finishing caller writes a byte to the wake pipe, so
 * the run thread reaps it and admits the next waiting connection. RemoteProxy sends one call per
 * line, reads one reply, and reconnects before the service's per-connection share of calls or time
 * runs out.
 */
#include "platform/ipc/named_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/foundation/log.h"
#include "platform/foundation/thread.h"

namespace plat {

std::string NamedConnectionServer::socketPath(const std::string& name) {
  // An empty runtime directory gives an empty path, which start reports as ENOENT and lookup as
  // null.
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
  // LocalListener::listen fills error itself, so a failure here returns null without writing error
  // again.
  auto listener = LocalListener::listen(path, error);
  if (!listener) return nullptr;
  auto server = std::unique_ptr<NamedConnectionServer>(new NamedConnectionServer(std::move(listener), std::move(handler)));
  // Non-blocking ends let the run thread's drain loop stop once the pipe is empty and keep a
  // caller's wake write from blocking.
  if (::pipe2(server->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = Error("NSPOSIXErrorDomain", errno, {});
    return nullptr;
  }
  NamedConnectionServer* self = server.get();
  // The raw pointer stays valid because the destructor's stop() joins this thread before the
  // object is freed.
  server->thread_ = startThread("com.quorva.namedconnection", [self] { self->run(); });
  return server;
}

NamedConnectionServer::NamedConnectionServer(std::unique_ptr<LocalListener> l, Handler h)
    : listener_(std::move(l)), handler_(std::move(h)) {}

NamedConnectionServer::~NamedConnectionServer() {
  // stop() runs first, so no thread can still write to wake_ when its ends are closed.
  stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void NamedConnectionServer::stop() {
  // exchange lets only the first stop() write the wake byte; later calls go straight to the joins.
  if (!stopping_.exchange(true) && wake_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
  // The run thread is joined before callers_ is taken, so admitWaiting can no longer add a caller
  // behind the swap.
  if (thread_.joinable()) thread_.join();
  // The callers' reads end at once; a handler running finishes its call.
  std::list<std::unique_ptr<Caller>> callers;
  {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto& c : callers_) {
      if (c->conn) ::shutdown(c->conn->fd(), SHUT_RDWR);
    }
    // The list is moved out under the lock and joined outside it, because each caller thread takes
    // mutex_ on its way out and could not finish while the lock is held.
    callers.swap(callers_);
  }
  for (auto& c : callers) {
    if (c->thread.joinable()) c->thread.join();
  }
}

size_t NamedConnectionServer::callers() const {
  std::lock_guard<std::mutex> l(mutex_);
  size_t n = 0;
  // Finished callers that are not yet reaped stay in callers_ but are not counted, so the count
  // drops as soon as a caller sets done.
  for (const auto& c : callers_) n += c->done.load() ? 0 : 1;
  return n;
}

void NamedConnectionServer::run() {
  while (!stopping_.load()) {
    // With nobody waiting, poll blocks until a connection or a wake byte arrives; otherwise it
    // wakes at the oldest waiter's deadline so that waiter can be dropped.
    int timeout = -1;
    if (!waiting_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waiting_.front().second -
                                                                              std::chrono::steady_clock::now());
      // Negative time clamps to 0, and one millisecond is added so poll wakes after the deadline
      // rather than just before it; for example, 1499.6 ms left truncates to 1499 and becomes
      // 1500.
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
    }
    pollfd fds[2] = {{listener_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      log("named connection: poll failed (%d)", errno);
      return;
    }
    if (fds[1].revents) {
      // A caller done, or the stop.
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      // Only stopping returns here; a caller's wake byte falls through to admitWaiting, which
      // reaps that caller and fills its place.
      if (stopping_.load()) return;
    }
    while (auto c = listener_->accept()) {
      // Past the bound of waiting callers one is closed unanswered: it may
      // look up again.
      if (waiting_.size() >= kMaxWaiting) continue;
      // The deadline is now plus kCallSeconds (2.0 s), converted from double seconds into the
      // clock's own duration.
      waiting_.emplace_back(std::move(c), std::chrono::steady_clock::now() +
                                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(kCallSeconds)));
    }
    admitWaiting();
  }
}

void NamedConnectionServer::admitWaiting() {
  const auto now = std::chrono::steady_clock::now();
  while (!waiting_.empty() && waiting_.front().second <= now) waiting_.pop_front();
  std::lock_guard<std::mutex> l(mutex_);
  // Reaping first frees the places of finished callers before the count is compared with
  // kMaxCallers.
  reapLocked();
  // Checking stopping_ keeps a new caller thread from starting once stop() has begun.
  while (!waiting_.empty() && callers_.size() < kMaxCallers && !stopping_.load()) {
    auto c = std::move(waiting_.front().first);
    waiting_.pop_front();
    admit(std::move(c));
  }
}

void NamedConnectionServer::reapLocked() {
  for (auto it = callers_.begin(); it != callers_.end();) {
    if (!(*it)->done.load()) {
      ++it;
      continue;
    }
    // A done caller has only its wake write left, so this join waits briefly.
    if ((*it)->thread.joinable()) (*it)->thread.join();
    it = callers_.erase(it);
  }
}

// Under mutex_.
void NamedConnectionServer::admit(std::unique_ptr<LocalConnection> c) {
  // An answer the caller does not take within the call's time ends it.
  timeval tv{static_cast<time_t>(kCallSeconds), static_cast<suseconds_t>((kCallSeconds - static_cast<time_t>(kCallSeconds)) * 1e6)};
  ::setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto caller = std::make_unique<Caller>();
  caller->conn = std::move(c);
  Caller* self = caller.get();
  caller->thread = startThread("com.quorva.namedconnection.caller", [this, self] {
    // self stays valid while this thread runs, because its Caller is freed only after a join, in
    // reapLocked or stop.
    runGuarded("named connection call", [&] { serve(*self->conn); });
    // Closed as soon as it is done, not when the next caller comes.
    {
      std::lock_guard<std::mutex> l(mutex_);
      // conn is reset under mutex_ because stop() reads c->conn under the same lock to shut it
      // down.
      self->conn.reset();
      self->done.store(true);
    }
    // Its place goes to the next waiting caller now.
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  });
  // admit runs with mutex_ held, so the Caller is in callers_ before its thread can lock and mark
  // itself done.
  callers_.push_back(std::move(caller));
}

void NamedConnectionServer::serve(LocalConnection& c) {
  // One caller's calls, answered in order until it closes, is too slow to
  // send a call or take an answer, sends something that is not a message,
  // or has had its share of calls or time.
  const auto start = std::chrono::steady_clock::now();
  // Each pass reads one call and writes one answer; after kCallsPerConnection (16) answers, or
  // once stop begins, the connection ends.
  for (int calls = 0; !stopping_.load() && calls < kCallsPerConnection; ++calls) {
    const double left =
        kConnectionSeconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (left <= 0) return;
    // The read timeout is the smaller of kCallSeconds and what remains of kConnectionSeconds; for
    // example, 0.7 s into a connection it is min(2.0, 0.3) = 0.3 s.
    auto line = c.readLine(MessageLimits().maxBytes, std::min(kCallSeconds, left));
    if (!line) return;
    auto message = decodeMessage(*line);
    // An empty array or a non-string first element ends the connection without calling the
    // handler, just as an undecodable line does.
    if (!message || message->empty() || !(*message)[0].isString()) return;
    const std::string method = (*message)[0].string();
    const Array args(message->begin() + 1, message->end());
    std::optional<Value> result = handler_(method, args);
    Array reply;
    if (result) reply.push_back(std::move(*result));
    auto text = encodeMessage(Value(std::move(reply)));
    // A result that cannot be encoded, such as a float, still yields the reply [] rather than no
    // reply.
    if (!text) text = "[]";
    if (!c.sendLine(*text)) return;
  }
}

std::unique_ptr<RemoteProxy> RemoteProxy::lookup(const std::string& name) {
  const std::string path = NamedConnectionServer::socketPath(name);
  if (path.empty()) return nullptr;
  auto c = LocalConnection::connect(path);
  // The connection opens at lookup, so a name nobody serves fails here rather than at the first
  // call.
  if (!c) return nullptr;
  return std::unique_ptr<RemoteProxy>(new RemoteProxy(path, std::move(c)));
}

std::optional<Value> RemoteProxy::call(const std::string& method, const Array& args, double timeoutSeconds) {
  if (dead_) return std::nullopt;
  // The service closes a connection at its share without reading a further
  // call: a new one before that, with half the time to spare (our
  // connection is older than the service's count of it).
  const double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
  // Reconnecting at 16 calls or after 0.5 s keeps each call inside the server's own limits; for
  // example, a proxy 0.6 s into its connection reconnects before sending.
  if (calls_ >= NamedConnectionServer::kCallsPerConnection || age > NamedConnectionServer::kConnectionSeconds / 2) {
    conn_ = LocalConnection::connect(path_);
    since_ = std::chrono::steady_clock::now();
    calls_ = 0;
    // A failed reconnect kills the proxy, with calls_ and since_ already reset.
    if (!conn_) {
      dead_ = true;
      return std::nullopt;
    }
  }
  ++calls_;
  Array message{Value(method)};
  message.insert(message.end(), args.begin(), args.end());
  auto text = encodeMessage(Value(std::move(message)));
  // Arguments that cannot be encoded kill the proxy, as a failed send does.
  if (!text || !conn_->sendLine(*text)) {
    dead_ = true;
    return std::nullopt;
  }
  auto line = conn_->readLine(MessageLimits().maxBytes, timeoutSeconds);
  auto reply = line ? decodeMessage(*line) : std::nullopt;
  // serve never sends more than one element, so a longer reply is treated as a broken connection.
  if (!reply || reply->size() > 1) {
    dead_ = true;
    return std::nullopt;
  }
  return reply->empty() ? Value() : (*reply)[0];
}

}  // namespace plat
