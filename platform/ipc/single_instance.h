// One running instance of a program per user and place. The instance holds
// a lock "<lock folder>/<name>.lock" for its life (the folder of the data
// it guards, so every session that reaches the data meets the lock) and
// listens on a user-only socket "<runtime folder>/<name>.sock"; a later
// launch hands its request over as one line and exits with the instance's
// one-line answer, so what it carries (an address with a token) lives in no
// long-running process's command line. The lock makes two launches at once
// agree on one instance.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/run_loop.h"
#include "platform/ipc/local_socket.h"

namespace plat {

class SingleInstance {
public:
  static constexpr size_t kMaxLine = 32768;
  // Connections read at once; a further one puts the oldest out.
  static constexpr size_t kMaxPending = 16;
  // The launcher writes its line at once; a silent client is dropped.
  static constexpr double kLineSeconds = 2;

  // "<runtime folder>/<name>.sock"; empty when the user has no private
  // runtime folder.
  static std::string socketPath(const std::string& name);
  // Sends one line to the running instance and returns its answer;
  // nothing when no instance answers.
  static std::optional<std::string> send(const std::string& name, const std::string& line);

  // What a later launch learnt: `reached` when an instance listens (then
  // the launcher must not become one, whatever came back), `delivered`
  // when the whole line went over, `answer` when one came in time.
  struct HandOver {
    bool reached = false;
    bool delivered = false;
    std::optional<std::string> answer;
  };
  static HandOver handOver(const std::string& name, const std::string& line);

  // The answer to a line over kMaxLine.
  static constexpr const char* kTooLong = "refused too long";

  // The instance's end: each line is answered with what `handler` returns
  // (on the main run loop), so a handler that has work to do answers first
  // and does it afterwards. Null, with EADDRINUSE, when another instance
  // holds the lock or answers on the socket. The lock lives in
  // `lockFolder` (the runtime folder when empty); without a runtime folder
  // the instance holds the lock and takes no hand-overs.
  using Handler = std::function<std::string(const std::string& line)>;
  static std::unique_ptr<SingleInstance> listen(const std::string& name, Handler handler, Error* error = nullptr);
  static std::unique_ptr<SingleInstance> listen(const std::string& name, const std::string& lockFolder,
                                                Handler handler, Error* error = nullptr);

  // A launch: becomes the instance or hands `request` to the one that runs.
  //   kOwn        `instance` is ours
  //   kHandedOver the running instance took the request (or has it and has
  //               not answered yet: `sent`)
  //   kRefused    the running one refused (`sent.answer`), or one holds the
  //               lock and answers nowhere we reach (`sent.reached` false),
  //               or the lock could not be taken (`error`)
  // A launcher that reached a running instance never becomes one itself. A
  // lock that is free again (its holder ended meanwhile) is tried again,
  // never given up for running without it.
  enum class Claim { kOwn, kHandedOver, kRefused };
  struct ClaimRules {
    std::string lockFolder;
    // The holder of the lock may not listen yet while it starts.
    double startSeconds = 5;
    // An instance on its way out answers `stopping`; the launch waits for
    // its end that long.
    std::string stopping;
    double stoppingSeconds = 60;
    // Called each time the lock was found held, before the hand-over.
    std::function<void()> lockHeld;
  };
  struct ClaimResult {
    Claim claim = Claim::kRefused;
    std::unique_ptr<SingleInstance> instance;
    HandOver sent;
    Error error;
  };
  static ClaimResult claim(const std::string& name, const std::string& request, Handler handler,
                           const ClaimRules& rules);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Whether it takes hand-overs (a runtime folder was there).
  bool listening() const { return listener_ != nullptr; }
  void acceptPending();

private:
  SingleInstance(int lock, std::unique_ptr<LocalListener> l, Handler h)
      : lock_(lock), listener_(std::move(l)), handler_(std::move(h)) {}
  // A connection whose line is still coming, read as it comes on the run
  // loop, and dropped at its deadline.
  struct Pending {
    std::unique_ptr<LocalConnection> connection;
    RunLoop::SourceId readable = 0, deadline = 0;
  };
  void readPending(uint64_t id);
  void dropPending(uint64_t id);
  int lock_ = -1;
  std::unique_ptr<LocalListener> listener_;
  Handler handler_;
  RunLoop::SourceId source_ = 0;
  std::map<uint64_t, Pending> pending_;
  uint64_t nextPending_ = 1;
};

}  // namespace plat
