/*
 * Reads a password as the first line of a file or, for "-", of standard input. A named file is
 * checked through its open descriptor before any byte is read. Each failure returns nullopt and,
 * when the caller asks for it, a reason in `why`.
 */
#include "platform/system/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

namespace {

// Stores the reason only when the caller passed somewhere to put it, and always yields nullopt, so
// each refusal below is one return statement.
std::optional<std::string> refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> readPasswordFile(const std::string& path, std::string* why) {
  const bool input = path == "-";
  // O_NONBLOCK keeps open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; blocking is switched back on once the file is known to be
  // regular.
  const int fd = input ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return refuse(why, path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{fd, !input};
  if (!input) {
    // What was opened is judged, not what the name leads to by then.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(why, path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(why, path + " is not a regular file");
    if (st.st_uid != ::geteuid()) return refuse(why, path + " belongs to another user");
    // 077 keeps only the group and other bits: 0640 leaves 040 and is refused, while 0400 leaves 0
    // and passes.
    if ((st.st_mode & 077) != 0) return refuse(why, path + " may be read or written by other users: make it mode 0600");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(why, path + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Reading stops at the first line end, and the size check follows it. With 4696 bytes and no
    // line end, eight reads give 4096, which is not over the limit; the ninth gives 4608, which is
    // refused.
    if (text.find('\n') != std::string::npos) break;
    if (text.size() > kMaxPasswordFile) return refuse(why, path + " is too long for a password");
  }
  text = text.substr(0, text.find('\n'));
  // A trailing CR is dropped, so a CRLF file gives the same password as an LF one.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return refuse(why, path + " holds no password");
  return text;
}

}  // namespace plat
