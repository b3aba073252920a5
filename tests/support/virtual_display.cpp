#include "tests/support/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvtest {

namespace {

// A child that ends with this process, however this process ends.
pid_t forkTied() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
  }
  return pid;
}

// Xvfb on a display number it chose; the number, or -1.
int startXvfb(pid_t* server) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const char* scale = std::getenv("GDK_SCALE");
  // A laptop's screen at scale 1, a full-HD one at scale 2 (960x540 logical):
  // what the windows must fit.
  const std::string screen = scale && std::string(scale) == "2" ? "1920x1080x24" : "1366x768x24";
  *server = forkTied();
  if (*server < 0) return -1;
  if (*server == 0) {
    // The write end without close-on-exec, for Xvfb to write the number to.
    const int fd = ::dup(fds[1]);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
    }
    const std::string number = std::to_string(fd);
    ::execlp("Xvfb", "Xvfb", "-displayfd", number.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The number comes once the server takes clients; a loaded machine is slow.
  std::string text;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  if (text.empty() || text.find('\n') == std::string::npos) return -1;
  return std::atoi(text.c_str());
}

// A case that hangs shows where before ctest's time-out kills it without a
// word: the stacks of every thread (gdb, when there is one), then it ends.
constexpr int kHangSeconds = 270;

bool waitOrShowStacks(pid_t cases, int* status) {
  for (int waited_ms = 0;; waited_ms += 50) {
    const pid_t got = ::waitpid(cases, status, WNOHANG);
    if (got == cases) return true;
    if (got < 0 && errno != EINTR) return false;
    if (waited_ms >= kHangSeconds * 1000) break;
    ::usleep(50000);
  }
  std::fprintf(stderr, "\n*** no end after %d s: the stacks of pid %d\n", kHangSeconds, static_cast<int>(cases));
  std::fflush(stderr);
  const pid_t gdb = ::fork();
  if (gdb == 0) {
    ::dup2(2, 1);
    const std::string pid = std::to_string(cases);
    ::execlp("gdb", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (gdb > 0) ::waitpid(gdb, nullptr, 0);
  ::kill(cases, SIGKILL);
  ::waitpid(cases, status, 0);
  return false;
}

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

std::optional<int> runOnDisplay(int argc, char** argv) {
  // ctest lists the cases without a display.
  const bool listing = argc > 1 && std::string(argv[1]).rfind("--gtest_list_tests", 0) == 0;
  if (listing || std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) return std::nullopt;
  pid_t server = -1;
  const int display = startXvfb(&server);
  if (display < 0) {
    std::fprintf(stderr, "Xvfb did not start (package xvfb)\n");
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    return 127;
  }
  const std::string name = ":" + std::to_string(display);
  ::setenv("DISPLAY", name.c_str(), 1);
  // The cases run in a program of their own, not in a fork of this one: the
  // toolkit's libraries start threads of their own when they are loaded (the
  // JavaScript engine's heap scavenger among them), and a fork taken while
  // one holds its heap lock leaves the child spinning on that lock for good.
  const pid_t cases = forkTied();
  if (cases == 0) {
    ::execv("/proc/self/exe", argv);
    std::perror("exec of the test cases");
    ::_exit(127);
  }
  int status = 0;
  if (cases < 0) {
    status = 127 << 8;
  } else if (!waitOrShowStacks(cases, &status)) {
    status = 124 << 8;
  }
  // The server goes after every client has.
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return exitStatus(status);
}

}  // namespace qvtest
