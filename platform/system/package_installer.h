// Installing a downloaded package through the system's own package tools.
// By default `pkexec apt-get install -y FILE`: polkit asks for the rights,
// apt checks the package's dependencies and installs what it needs. The
// call blocks until the tool ends, so it runs off the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace plat {

struct InstallResult {
  enum class Outcome {
    Installed,    // the tool ended with status 0
    Failed,       // the tool ran and ended otherwise
    Unavailable,  // the tool could not be started, or the rights were not granted
  };
  Outcome outcome = Outcome::Unavailable;
  int status = -1;     // the tool's exit status; -1 when it did not exit
  std::string output;  // the end of what it wrote (bounded)
};

class PackageInstaller {
public:
  // `command` is run with the package's path appended; a name without "/"
  // is looked up in PATH.
  explicit PackageInstaller(std::vector<std::string> command = defaultCommand());
  static std::vector<std::string> defaultCommand();
  // The installation command as a person would type it in a terminal.
  static std::string manualCommand(const std::string& packagePath);

  InstallResult install(const std::string& packagePath) const;

  // What is kept of the tool's output.
  static constexpr size_t kMaxOutput = 4096;

private:
  std::vector<std::string> command_;
};

std::shared_ptr<PackageInstaller> packageInstaller();
void setPackageInstaller(std::shared_ptr<PackageInstaller> installer);

}  // namespace plat
