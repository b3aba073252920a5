#include "platform/system/package_installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/replaceable.h"

extern char** environ;

namespace plat {

namespace {

Replaceable<PackageInstaller, PackageInstaller> gInstaller;

// apt takes a file only as a path (with a "/"), never as a bare name.
std::string asPath(const std::string& path) { return path.find('/') == std::string::npos ? "./" + path : path; }

}  // namespace

PackageInstaller::PackageInstaller(std::vector<std::string> command) : command_(std::move(command)) {}

std::vector<std::string> PackageInstaller::defaultCommand() { return {"pkexec", "apt-get", "install", "-y"}; }

std::string PackageInstaller::manualCommand(const std::string& packagePath) {
  std::string quoted = "'";
  for (char c : asPath(packagePath)) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return "sudo apt install " + quoted + "'";
}

InstallResult PackageInstaller::install(const std::string& packagePath) const {
  InstallResult result;
  if (command_.empty()) return result;
  std::vector<std::string> argv = command_;
  argv.push_back(asPath(packagePath));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    result.output = argv[0] + ": cannot be started";
    return result;
  }
  // Only the end is kept: that is where the tools say what went wrong.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
    if (result.output.size() > kMaxOutput) result.output.erase(0, result.output.size() - kMaxOutput);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (!WIFEXITED(status)) {
    result.outcome = InstallResult::Outcome::Failed;
    return result;
  }
  result.status = WEXITSTATUS(status);
  // pkexec says 126 when the person dismissed its request and 127 when no
  // rights could be had (or apt-get is not there): in each case nothing was
  // installed or begun.
  if (result.status == 0) {
    result.outcome = InstallResult::Outcome::Installed;
  } else if (result.status == 126 || result.status == 127) {
    result.outcome = InstallResult::Outcome::Unavailable;
  } else {
    result.outcome = InstallResult::Outcome::Failed;
  }
  return result;
}

std::shared_ptr<PackageInstaller> packageInstaller() { return gInstaller.get(); }

void setPackageInstaller(std::shared_ptr<PackageInstaller> installer) { gInstaller.set(std::move(installer)); }

}  // namespace plat
