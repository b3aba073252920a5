// The named connection: a service object registered under a name on this
// machine for this user, and the proxies that call it. The name is a
// user-only socket "<runtime folder>/<name>.sock"; a proxy connects anew
// each time it is looked up, sends calls ["method", args...] and reads the
// answers ([] or [result]), each call bounded in time, so a service that
// hangs or quits never holds its caller. The service serves its callers
// side by side, each on a thread of its own, up to kMaxCallers at once; a
// caller past them waits its turn, in the order of arrival, up to a call's
// time (past kMaxWaiting it is closed at once). A connection serves at most
// kCallsPerConnection calls and lives at most kConnectionSeconds, then it is
// closed (a caller looks up again), so callers that keep their connections
// cannot keep a newcomer out. A call must arrive whole within
// kCallSeconds and its answer be taken within the same time, so a caller
// that trickles or stops reading loses its connection, not the others
// theirs. A line that is not a message, or is too long, ends that caller's
// connection without an answer. The handler runs on the caller's thread:
// slow work belongs elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/ipc/local_socket.h"
#include "platform/ipc/remote_message.h"

namespace plat {

class NamedConnectionServer {
public:
  // What a call answers: nothing for a method without a result (or one the
  // service does not know), else the result.
  using Handler = std::function<std::optional<Value>(const std::string& method, const Array& args)>;

  static std::string socketPath(const std::string& name);
  // Registers the name and serves it on a thread of its own until stopped.
  // Null with EADDRINUSE when a live service already holds the name.
  static std::unique_ptr<NamedConnectionServer> start(const std::string& name, Handler handler,
                                                      Error* error = nullptr);
  ~NamedConnectionServer();  // stops, joins and unregisters
  NamedConnectionServer(const NamedConnectionServer&) = delete;
  NamedConnectionServer& operator=(const NamedConnectionServer&) = delete;

  void stop();
  const std::string& path() const { return listener_->path(); }
  // Seconds within which a caller's next call must have come whole (from
  // the answer before it, or from the connection), and within which it
  // must take its answer.
  static constexpr double kCallSeconds = 2.0;
  static constexpr size_t kMaxCallers = 8;
  static constexpr size_t kMaxWaiting = 32;
  // Short beside a call's time: a waiting caller is served before its own
  // call times out.
  static constexpr double kConnectionSeconds = 1.0;
  static constexpr int kCallsPerConnection = 16;
  // Callers being served now.
  size_t callers() const;

private:
  struct Caller {
    std::unique_ptr<LocalConnection> conn;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  NamedConnectionServer(std::unique_ptr<LocalListener> l, Handler h);
  void run();
  // Admits waiting callers into the free places, oldest first; drops those
  // whose wait is over.
  void admitWaiting();
  void admit(std::unique_ptr<LocalConnection> c);
  void reapLocked();
  void serve(LocalConnection& c);

  std::unique_ptr<LocalListener> listener_;
  Handler handler_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;  // guards callers_
  std::list<std::unique_ptr<Caller>> callers_;
  // Run thread only: callers past the bound, with the end of their wait.
  std::deque<std::pair<std::unique_ptr<LocalConnection>, std::chrono::steady_clock::time_point>> waiting_;
};

class RemoteProxy {
public:
  // The root proxy of the service registered under `name`; null when none
  // serves it now.
  static std::unique_ptr<RemoteProxy> lookup(const std::string& name);
  // One call; nothing when the service did not answer in `timeoutSeconds`,
  // closed the connection or answered with something that is not a message.
  // An answer [] gives a null value; [x] gives x. After a failed call the
  // proxy is dead and every later call fails at once. A connection that has
  // had its share of the service's calls or time is replaced by a new one
  // before the call, so a long-lived proxy outlives its connections.
  std::optional<Value> call(const std::string& method, const Array& args = {}, double timeoutSeconds = 2.0);
  bool dead() const { return dead_; }

private:
  RemoteProxy(std::string path, std::unique_ptr<LocalConnection> c)
      : path_(std::move(path)), conn_(std::move(c)), since_(std::chrono::steady_clock::now()) {}
  std::string path_;
  std::unique_ptr<LocalConnection> conn_;
  std::chrono::steady_clock::time_point since_;  // of this connection
  int calls_ = 0;                                // on this connection
  bool dead_ = false;
};

}  // namespace plat
