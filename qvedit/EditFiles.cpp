/*
 * Lays out and manages each job's files under a cache root. A job's folder is named from the mount
 * id and the hex SHA-1 digest of the cloud path, and holds edit and parts subfolders. Each folder
 * passes through privateFolder, which makes it when missing and then requires a real directory
 * owned by the current user with no group or other permission bits. The remaining helpers stamp
 * files for change detection, format modification times, and create or delete single files.
 */
#include "qvedit/EditFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "Framework/Staticclass/NSStringExpand.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"

namespace EditFiles {

namespace {

// A folder of ours, closed to others, made when missing; never a link.
bool privateFolder(const std::string& path) {
  // EEXIST is accepted so an existing path goes on to the checks below, which reject it unless it
  // is a fitting folder.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat keeps a symlink to a directory from passing S_ISDIR, and the uid test refuses a folder
  // made by another user.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // For example, mode 0755 gives 0755 & 077 = 055, so it is tightened to 0700; a folder already at
  // 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string cacheRoot() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only an absolute value is used; an empty or relative XDG_CACHE_HOME falls back to the home
  // cache.
  std::string base = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : plat::homeDirectory() + "/.cache";
  return base + "/qvedit";
}

std::string helperLog() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  std::string base = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : plat::homeDirectory() + "/.local/state";
  if (!plat::makeDirectories(base, 0700) || !privateFolder(base + "/qvedit")) return {};
  std::string log = base + "/qvedit/qvedit.log";
  // A missing log counts as size 0; past 1 MiB the log is renamed to .old, replacing any earlier
  // one.
  if (plat::fileSize(log).value_or(0) > kMaxLogBytes) ::rename(log.c_str(), (log + ".old").c_str());
  return log;
}

std::string makeJobFolder(const std::string& root, int64_t mountId, const std::string& webpath) {
  if (!plat::makeDirectories(plat::pathDirname(root), 0700) || !privateFolder(root)) return {};
  // For mount 42 the folder is "root/42-" plus 20 hex digits, so the same mount and path always
  // reach the same folder.
  std::string job = plat::format("%@/%ld-%@", root, static_cast<long>(mountId),
                                 NSStringExpand::sha1HexDigest(webpath).substr(0, 20));
  if (!privateFolder(job) || !privateFolder(editFolder(job)) || !privateFolder(job + "/parts")) return {};
  return job;
}

std::string editFolder(const std::string& jobFolder) { return jobFolder + "/edit"; }
std::string partialDownload(const std::string& jobFolder) { return jobFolder + "/parts/download"; }
std::string uploadSnapshot(const std::string& jobFolder) { return jobFolder + "/parts/upload"; }

std::string stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Device and inode change when a file is replaced by a new one, and nanoseconds separate two
  // saves within the same second.
  return plat::format("%lu:%lu:%lld:%lld.%09ld", static_cast<unsigned long>(st.st_dev),
                      static_cast<unsigned long>(st.st_ino), static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
}

std::string modifyTimeText(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  struct tm tm{};
  localtime_r(&st.st_mtim.tv_sec, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so January prints as 01.
  return plat::format("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
}

bool existfile(const std::string& path) {
  struct stat st;
  // lstat makes a dangling link count as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool createfile(const std::string& path) {
  if (existfile(path)) return true;
  // O_EXCL fails instead of opening anything that appeared after the check above; a new file gets
  // mode 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool deletefile(const std::string& path) {
  struct stat st;
  // lstat makes a link itself get removed, not its target; a directory returns false untouched.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace EditFiles
