// A launcher that records what it was asked to open or start instead of
// opening windows or starting programs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/system/launcher.h"

namespace testsupport {

class RecordingLauncher : public plat::Launcher {
public:
  // `launches`: what launch() answers, as if the program did or did not start.
  explicit RecordingLauncher(bool launches = true) : launches_(launches) {}

  // Records the address; true.
  bool openURL(const std::string& url, plat::Error* error = nullptr) override;
  // Records "program arg1 arg2 ...".
  bool launch(const std::string& program, const std::vector<std::string>& args, plat::Error* error = nullptr) override;

  std::vector<std::string> opened() const;
  std::vector<std::string> launched() const;
  // What was started since the last take().
  std::vector<std::string> take();
  // Forgets what was opened and started.
  void clear();

private:
  const bool launches_;
  mutable std::mutex m_;
  std::vector<std::string> opened_;
  std::vector<std::string> launched_;
};

}  // namespace testsupport
