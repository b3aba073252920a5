/*
 * Wraps POSIX file calls in small helpers that answer with a bool or an optional and, when given
 * an Error pointer, fill it through posixError with errno, the operation and the path. Every stat
 * variant goes through fromStat, so each yields the same FileStat. Whole-file writes go to a
 * hidden temporary beside the target, get their mode, are optionally fsynced, and are renamed over
 * the target, with the folder synced afterwards when flushing. Copies try the kernel's
 * copy_file_range and fall back to read and writeAll from where it stopped. makeDirectories and
 * removeTree recurse with pathDirname and pathJoin, which only work on text.
 */
#include "platform/foundation/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plat {

// The description is the operation, the quoted path, then strerror's text for the code, so
// "mkdir", "/x" and ENOENT read as mkdir "/x": followed by the system's message for ENOENT.
Error posixError(int code, const std::string& what, const std::string& path) {
  return Error::withDescription(kPOSIXErrorDomain, code, what + " \"" + path + "\": " + std::strerror(code));
}

namespace {
FileStat fromStat(const struct stat& st) {
  FileStat f;
  f.isDirectory = S_ISDIR(st.st_mode);
  f.isRegular = S_ISREG(st.st_mode);
  f.isSymlink = S_ISLNK(st.st_mode);
  f.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds are folded into one double: tv_sec 10 with tv_nsec 500000000 gives
  // 10.5.
  f.modified = Date{static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
  f.mode = st.st_mode;
  f.inode = st.st_ino;
  f.device = st.st_dev;
  return f;
}

bool fsyncDir(const std::string& dir) {
  // An empty folder name means the current folder, since pathDirname answers "" for a bare name
  // such as "c.txt".
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}
}  // namespace

std::optional<FileStat> statFollow(const std::string& path) {
  struct stat st{};
  // Any stat failure, not only a missing path, gives nullopt; errno is left as stat set it.
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return fromStat(st);
}

std::optional<FileStat> statNoFollow(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fromStat(st);
}

std::optional<FileStat> statNoFollowAt(int dirFd, const std::string& name) {
  struct stat st{};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return fromStat(st);
}

// The link is followed, so a link whose target is gone counts as absent.
bool fileExists(const std::string& path) { return statFollow(path).has_value(); }

std::optional<uint64_t> fileSize(const std::string& path) {
  auto s = statFollow(path);
  if (!s) return std::nullopt;
  return s->size;
}

bool isDirectory(const std::string& path) {
  auto s = statFollow(path);
  return s && s->isDirectory;
}

bool copyData(int in, int out, CopyRangeCall copyRange) {
  // The parameter lets a caller substitute the kernel call; nullptr means the real
  // copy_file_range.
  if (!copyRange) copyRange = ::copy_file_range;
  // The kernel's copy first; it may copy less than asked, and answers 0 at
  // the end (and, on some file systems, for data it can't copy this way).
  for (;;) {
    // Null offsets make the kernel use and advance each descriptor's own offset, so the read loop
    // below resumes exactly where the kernel copy stopped; each call asks for up to 1 GiB.
    const ssize_t n = copyRange(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Not for this kernel, these file systems or these files: the rest by
    // reads and writes, from where the kernel stopped.
    if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
        errno == ETXTBSY) {
      break;
    }
    // Any other errno, such as EIO, ends the copy as a failure with errno still set by the call.
    return false;
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t r = read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // A read of 0 is end of input, the only way this loop succeeds.
    if (r == 0) return true;
    if (!writeAll(out, buf.data(), static_cast<size_t>(r))) return false;
  }
}

bool copyFile(const std::string& from, const std::string& to, bool flush) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st{};
  // Only regular files are copied; a folder or device is refused before anything is created at
  // `to`.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  // O_EXCL refuses an existing `to`, so nothing is ever overwritten; 0600 holds only until the
  // source's mode is applied below.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = copyData(in, out);
  close(in);
  // The copy keeps the source's permissions and times, as the platform's copy does.
  if (ok) ok = fchmod(out, st.st_mode & 07777) == 0;
  if (ok) {
    // futimens takes access time then modification time, in that order.
    timespec times[2] = {st.st_atim, st.st_mtim};
    ok = futimens(out, times) == 0;
  }
  if (ok && flush) ok = fsync(out) == 0;
  // A failing close also fails the copy, and the file is then removed like any other failed copy.
  if (close(out) != 0) ok = false;
  // Reached only after this call created `to` with O_EXCL, so the unlink removes only a file this
  // call made.
  if (!ok) unlink(to.c_str());
  return ok;
}

bool makeDirectories(const std::string& path, mode_t mode, Error* error) {
  if (path.empty()) {
    setError(error, posixError(ENOENT, "mkdir", path));
    return false;
  }
  if (isDirectory(path)) return true;
  std::string parent = pathDirname(path);
  // Example: "/a/b/c" with only "/a" present recurses to make "/a/b", then makes "/a/b/c". The
  // parent != path test stops the recursion at "/", whose dirname is itself.
  if (!parent.empty() && parent != path && !isDirectory(parent)) {
    if (!makeDirectories(parent, mode, error)) return false;
  }
  // EEXIST is accepted only if a folder is now there, as when another process made it first; a
  // file in the way is an error.
  if (mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && isDirectory(path))) {
    setError(error, posixError(errno, "mkdir", path));
    return false;
  }
  return true;
}

namespace {
// The temporary lives in the target's own folder, so the rename stays on one file system;
// "/d/settings.db" gets a template like "/d/.settings.db.XXXXXX", hidden by the leading dot.
bool writeAndRename(const std::string& path, std::string_view data, mode_t mode, bool flush, Error* error) {
  std::string dir = pathDirname(path);
  std::string leaf = ".";
  leaf.append(pathBasename(path));
  leaf.append(".XXXXXX");
  std::string tmpl = pathJoin(dir.empty() ? "." : dir, leaf);
  // mkostemp rewrites the X's in place, so it needs a writable NUL-terminated copy of the
  // template.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    setError(error, posixError(errno, "create", tmpl));
    return false;
  }
  // errno is saved first because close and unlink may change it before the error is built.
  auto fail = [&](const char* what) {
    int e = errno;
    close(fd);
    unlink(name.data());
    setError(error, posixError(e, what, path));
    return false;
  };
  if (!writeAll(fd, data.data(), data.size())) return fail("write");
  // The mode is set on the descriptor explicitly, so the result does not depend on the creation
  // mode or the umask.
  if (fchmod(fd, mode) != 0) return fail("chmod");
  if (flush && fsync(fd) != 0) return fail("fsync");
  // Handled apart from fail, because fail would close the descriptor a second time.
  if (close(fd) != 0) {
    int e = errno;
    unlink(name.data());
    setError(error, posixError(e, "close", path));
    return false;
  }
  // rename swaps the target in one step; a reader that already opened the old file keeps seeing
  // the old content.
  if (rename(name.data(), path.c_str()) != 0) {
    int e = errno;
    unlink(name.data());
    setError(error, posixError(e, "rename", path));
    return false;
  }
  // The folder sync makes the rename itself durable; its result is not checked.
  if (flush) fsyncDir(dir);
  return true;
}
}  // namespace

bool atomicWrite(const std::string& path, std::string_view data, mode_t mode, Error* error) {
  return writeAndRename(path, data, mode, true, error);
}

bool replaceWhole(const std::string& path, std::string_view data, mode_t mode, Error* error) {
  return writeAndRename(path, data, mode, false, error);
}

bool makeOwnerOnly(const std::string& path, Error* error) {
  // O_PATH would not allow fchmod; O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    setError(error, posixError(errno, "open", path));
    return false;
  }
  auto fail = [&](int code) {
    close(fd);
    setError(error, posixError(code, "chmod", path));
    return false;
  };
  struct stat st{};
  if (fstat(fd, &st) != 0) return fail(errno);
  // Anything but a regular file, such as a FIFO or a folder, is refused with EINVAL.
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // The 07700 mask keeps the owner and special bits and drops group and other: 0644 becomes 0600.
  // A mode already owner-only is left untouched.
  if ((st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 07700) != 0) return fail(errno);
  // The mode is read again, so success means the file was checked to be owner-only, not only that
  // fchmod returned 0.
  if (fstat(fd, &st) != 0) return fail(errno);
  if ((st.st_mode & 077) != 0) return fail(EPERM);
  close(fd);
  return true;
}

bool writeAll(int fd, const void* bytes, size_t n) {
  const auto* p = static_cast<const char*>(bytes);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so a descriptor that takes nothing cannot loop
    // forever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::optional<std::string> readFile(const std::string& path, Error* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setError(error, posixError(errno, "open", path));
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      setError(error, posixError(e, "read", path));
      return std::nullopt;
    }
    if (r == 0) break;
    // The whole file is gathered in memory in chunks of up to 64 KiB until read answers 0.
    out.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return out;
}

bool setModificationTime(const std::string& path, Date when, Error* error) {
  timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is; tv_sec is then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  double s = std::floor(when.secondsSince1970);
  times[1].tv_sec = static_cast<time_t>(s);
  // Floor, not truncation, keeps the nanoseconds non-negative: 1704103200.5 gives 1704103200 and
  // 500000000, and -0.5 gives -1 and 500000000.
  times[1].tv_nsec = static_cast<long>((when.secondsSince1970 - s) * 1e9);
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    setError(error, posixError(errno, "utimensat", path));
    return false;
  }
  return true;
}

std::optional<std::vector<std::string>> folderNames(const std::string& path, Error* error) {
  DIR* d = opendir(path.c_str());
  if (!d) {
    setError(error, posixError(errno, "opendir", path));
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

bool removeTree(const std::string& path, Error* error) {
  // lstat, so a link is removed itself and never followed into its target; a path that is already
  // gone counts as success.
  auto st = statNoFollow(path);
  if (!st) return true;
  if (st->isDirectory) {
    const auto names = folderNames(path, error);
    if (!names) return false;
    for (const auto& n : *names) {
      // The first failure stops the walk and leaves whatever was not yet removed.
      if (!removeTree(pathJoin(path, n), error)) return false;
    }
    if (rmdir(path.c_str()) != 0) {
      setError(error, posixError(errno, "rmdir", path));
      return false;
    }
    return true;
  }
  // ENOENT is accepted, as the entry may have gone between the stat and the unlink.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    setError(error, posixError(errno, "unlink", path));
    return false;
  }
  return true;
}

std::string temporaryDirectory() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string homeDirectory() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "/";
  return "/";
}

std::string makeTemporaryDirectory(const std::string& prefix) {
  std::string tmpl = pathJoin(temporaryDirectory(), prefix + ".XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // An empty string means mkdtemp failed; on success the X's are replaced by the new folder's
  // unique name.
  if (!mkdtemp(name.data())) return {};
  return name.data();
}

std::string pathJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // Exactly one slash joins the parts: "/a/" and "/b" give "/a/b". Either part empty returns the
  // other unchanged.
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string pathDirname(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // A name without a slash has no folder part: "c.txt" gives "".
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string pathBasename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are ignored, so "/a/" gives "a", while "/" stays "/".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace plat
