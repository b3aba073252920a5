/*
 * Starts programs detached from this process and opens addresses by handing them to an opener
 * program. spawnDetached resolves the program through PATH and forks a child. That child forks the
 * program and exits at once, and the parent learns over a close-on-exec pipe whether exec
 * succeeded. XdgLauncher routes both openURL and launch through spawnDetached. launcher() returns
 * the process-wide Launcher, which setLauncher replaces.
 */
#include "platform/system/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/foundation/file_util.h"
#include "platform/system/replaceable.h"

namespace plat {

namespace {

Replaceable<Launcher, XdgLauncher> gLauncher;

std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // This default list is used only when PATH is unset.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
    // An empty PATH component means the current directory, so "a::b" searches a, then ".", then b.
    if (dir.empty()) dir.assign(1, '.');
    std::string candidate = pathJoin(dir, program);
    // Directories are skipped, since access with X_OK succeeds for searchable ones too.
    if (access(candidate.c_str(), X_OK) == 0 && !isDirectory(candidate)) return candidate;
  }
  return {};
}

}  // namespace

bool Launcher::reveal(const std::string& path, Error* error) {
  std::string folder = pathDirname(path);
  // When pathDirname gives an empty string, the root folder is opened instead.
  return openURL(folder.empty() ? std::string("/") : folder, error);
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& args, Error* error,
                   const std::string& outputPath) {
  std::string resolved = resolveProgram(program);
  if (resolved.empty()) {
    setError(error, posixError(ENOENT, "launch", program));
    return false;
  }
  // Everything the children need is made before fork: after it, in a process
  // with other threads, only async-signal-safe calls are allowed.
  std::vector<std::string> argStore;
  // argv[0] is the program as the caller named it; only execv gets the resolved path.
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through the pipe; a successful exec
  // closes it (close-on-exec) without a word.
  int output = -1;
  if (!outputPath.empty()) {
    output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // An output file that cannot be opened falls back to /dev/null, not to our own output.
    if (output < 0) output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  int pipeFd[2];
  if (pipe2(pipeFd, O_CLOEXEC) != 0) {
    setError(error, posixError(errno, "pipe", program));
    if (output >= 0) close(output);
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(pipeFd[0]);
    close(pipeFd[1]);
    if (output >= 0) close(output);
    setError(error, posixError(e, "fork", program));
    return false;
  }
  if (child == 0) {
    close(pipeFd[0]);
    // setsid puts the program in its own session, detached from our terminal and process group.
    setsid();
    // The child only forks and exits, so the waitpid below returns promptly. The program is then
    // reparented and never becomes our zombie.
    pid_t grandchild = fork();
    if (grandchild < 0) {
      int e = errno;
      (void)!write(pipeFd[1], &e, sizeof e);
      _exit(1);
    }
    if (grandchild == 0) {
      sigset_t none;
      sigemptyset(&none);
      // exec keeps the blocked-signal mask, so the mask is cleared to start the program with no
      // signals blocked.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        // If open returned 0, that descriptor already is standard input and must stay open.
        if (devnull > 2) close(devnull);
      }
      // dup2 clears close-on-exec on the copies.
      if (output >= 0) {
        dup2(output, 1);
        dup2(output, 2);
      }
      execv(resolved.c_str(), argv.data());
      int e = errno;
      (void)!write(pipeFd[1], &e, sizeof e);
      _exit(127);
    }
    _exit(0);
  }
  // Our write end must be closed, or the read below would never see end-of-file.
  close(pipeFd[1]);
  if (output >= 0) close(output);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int childErrno = 0;
  ssize_t r;
  do {
    // The read ends once every write end has closed. Zero bytes means no report, so execv
    // succeeded. Any bytes are the errno of a failed grandchild fork or execv.
    r = read(pipeFd[0], &childErrno, sizeof childErrno);
  } while (r < 0 && errno == EINTR);
  close(pipeFd[0]);
  if (r > 0) {
    setError(error, posixError(childErrno, "launch", program));
    return false;
  }
  return true;
}

XdgLauncher::XdgLauncher(std::string opener) : opener_(std::move(opener)) {}

bool XdgLauncher::openURL(const std::string& url, Error* error) {
  if (url.empty()) {
    setError(error, posixError(EINVAL, "open", url));
    return false;
  }
  // An address that starts with "-" would be read as an option.
  if (url[0] == '-') {
    setError(error, posixError(EINVAL, "open", url));
    return false;
  }
  // The address is passed as a single argument with no shell involved, so spaces and "$" reach the
  // opener unchanged.
  return spawnDetached(opener_, {url}, error);
}

bool XdgLauncher::launch(const std::string& program, const std::vector<std::string>& args, Error* error) {
  return spawnDetached(program, args, error);
}

std::shared_ptr<Launcher> launcher() { return gLauncher.get(); }

void setLauncher(std::shared_ptr<Launcher> l) { gLauncher.set(std::move(l)); }

}  // namespace plat
