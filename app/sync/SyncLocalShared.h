// What the files of the local road share: path helpers and the texts the
// user is told. Internal to the sync engine.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/sync/SyncManager.h"
#include "app/sync/Syncdb.h"
#include "platform/foundation/case_fold.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"

namespace synclocal {

inline std::string withSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

inline std::string noSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// `path` is `top` or lies below it (local paths, letters as they are).
inline bool atOrUnder(const std::string& path, const std::string& top) {
  const std::string p = noSlash(path), t = noSlash(top);
  return p == t || (p.size() > t.size() && p.compare(0, t.size(), t) == 0 && p[t.size()] == '/');
}

inline bool exists(const std::string& path) { return plat::statNoFollow(path).has_value(); }

// Only "it is not there" is an absence. Any other failure to list or look
// at an item (no permission, too many open files, a failing disk, a network
// mount gone stale or away) says nothing about what is there: the item is
// unknown, and nothing is deleted, here or on the service, because of it.
inline bool isAbsence(int error) { return error == ENOENT || error == ENOTDIR; }

// Test seam: the error a listing or a look at a path gives instead of what
// the disk says (0: ask the disk).
enum class DiskLook { list, stat };
using DiskFault = std::function<int(DiskLook, const std::string& path)>;
struct DiskFaults {
  std::mutex mutex;
  DiskFault fault;
  std::atomic<bool> on{false};
};
inline DiskFaults& diskFaults() {
  static DiskFaults faults;
  return faults;
}
inline void setDiskFault(DiskFault fault) {
  auto& f = diskFaults();
  std::lock_guard<std::mutex> l(f.mutex);
  f.on = static_cast<bool>(fault);
  f.fault = std::move(fault);
}
inline int diskFault(DiskLook look, const std::string& path) {
  auto& f = diskFaults();
  if (!f.on) return 0;
  DiskFault fault;
  {
    std::lock_guard<std::mutex> l(f.mutex);
    fault = f.fault;
  }
  return fault ? fault(look, path) : 0;
}

// The entries of a folder, sorted so that every scan meets them alike, or
// the error that kept it from being read.
struct Listing {
  std::vector<std::string> names;
  int error = 0;
  // Read, or known not to be there (then it holds nothing).
  bool known() const { return error == 0 || isAbsence(error); }
};

// A folder left open after its listing, so that its entries are looked at
// by name from it instead of by walking their whole path again.
class OpenFolder {
public:
  OpenFolder() = default;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { reset(nullptr); }
  void reset(DIR* d) {
    if (dir_) ::closedir(dir_);
    dir_ = d;
  }
  // -1 when the folder is not held open.
  int fd() const { return dir_ ? ::dirfd(dir_) : -1; }

private:
  DIR* dir_ = nullptr;
};

inline Listing listFolder(const std::string& folder, OpenFolder* keep = nullptr) {
  Listing out;
  if (const int injected = diskFault(DiskLook::list, folder)) {
    out.error = injected;
    return out;
  }
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    out.error = errno;
    return out;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      out.error = errno;  // 0 at the end; a read that failed half way is no listing
      break;
    }
    std::string n = e->d_name;
    if (n != "." && n != "..") out.names.push_back(std::move(n));
  }
  if (keep && out.error == 0) {
    keep->reset(d);
  } else {
    ::closedir(d);
  }
  if (out.error != 0) out.names.clear();
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// What a look at a path (its own entry, links not followed) says.
enum class Presence { present, absent, unknown };
inline Presence presence(const std::string& path, int* error = nullptr) {
  int e = diskFault(DiskLook::stat, path);
  struct stat st {};
  if (e == 0 && ::lstat(path.c_str(), &st) != 0) e = errno;
  if (error) *error = e;
  if (e == 0) return Presence::present;
  return isAbsence(e) ? Presence::absent : Presence::unknown;
}
inline bool absent(const std::string& path) { return presence(path) == Presence::absent; }

// Why a folder could not be read, as the user is told.
inline std::string unreadableReason(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return "没有访问权限";
    case EMFILE:
    case ENFILE: return "打开的文件过多";
    case EIO: return "磁盘读写出错";
    case ESTALE: return "网络文件已失效";
    case ENOTCONN:
    case EHOSTDOWN:
    case ETIMEDOUT: return "网络磁盘已断开";
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM: return "磁盘未连接";
    case ELOOP: return "符号链接层数过多";
    case ENOMEM: return "内存不足";
    default: return plat::format("无法读取（错误 %d）", static_cast<long long>(error));
  }
}

inline std::string lastComponent(const std::string& webpath) {
  const size_t at = webpath.rfind('/');
  return at == std::string::npos ? webpath : webpath.substr(at + 1);
}

// The entries of a folder for a walk that decides no absence (read-only
// marks, the file cache): one that can't be read holds nothing here.
inline std::vector<std::string> entriesOf(const std::string& folder) { return listFolder(folder).names; }

inline std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The folder as the disk resolves it (links, "..", doubled slashes); for a
// path not made yet, its nearest existing parent resolved and the rest kept.
inline std::string resolvedPath(const std::string& path) {
  std::string head = noSlash(path), tail;
  while (!head.empty() && head != "/") {
    const std::string r = realPath(head);
    if (!r.empty()) return noSlash(r + tail);
    const size_t at = head.rfind('/');
    if (at == std::string::npos) break;
    tail = head.substr(at) + tail;
    head = at == 0 ? "/" : head.substr(0, at);
  }
  return noSlash(path);
}

// Two local folders overlap (one is the other or lies inside it), compared
// as they are, with letter case ignored (a disk may ignore it) and as the
// disk resolves them.
inline bool foldersOverlap(const std::string& a, const std::string& b) {
  const auto either = [](const std::string& x, const std::string& y) { return atOrUnder(x, y) || atOrUnder(y, x); };
  return either(a, b) || either(plat::foldCase(a), plat::foldCase(b)) || either(resolvedPath(a), resolvedPath(b));
}

// Every regular file below the folder whose path is not ignored, through
// folders but not through links to them.
inline void eachFileBelow(const std::string& folder, const std::function<void(const std::string&)>& onFile, int depth = 0) {
  const std::string f = withSlash(noSlash(folder));
  for (const auto& name : entriesOf(f)) {
    const std::string path = f + name;
    if (SyncManager::isigonore("/" + name)) continue;  // the folder itself is the caller's
    const auto st = plat::statNoFollow(path);
    if (!st) continue;
    if (st->isDirectory) {
      if (depth < 256) eachFileBelow(path, onFile, depth + 1);
    } else if (st->isRegular) {
      onFile(path);
    }
  }
}

inline uint64_t nowStamp() { return static_cast<uint64_t>(std::max<int64_t>(0, Syncdb::now())); }

inline constexpr const char* kLinkRefused = "符号链接指向已同步的文件夹或形成循环，未同步：";
inline constexpr const char* kCaseTwin = "文件名仅大小写不同，未同步：";
inline constexpr const char* kKept = "文件未上传或已修改，已保留在本地：";
inline constexpr const char* kLeftHere = "云端已删除此文件夹，其中不同步的文件保留在本地：";
inline constexpr const char* kUnavailable = "同步目录不存在（磁盘未连接？），其中的文件不会被删除：";
inline constexpr const char* kBack = "同步目录已恢复，重新检查：";
inline constexpr const char* kUnreadable = "无法读取文件夹，其中的文件暂不同步，也不会被删除：";
inline constexpr const char* kReadable = "文件夹已可以读取，重新同步：";
inline constexpr const char* kRenameBack = "只能查看此共享文件夹，已恢复原名：";
inline constexpr const char* kMoveBack = "目标文件夹已在云端移走或删除，已移回原处：";
inline constexpr const char* kFetchAgain = "只能查看此共享文件夹，将重新下载：";
inline constexpr const char* kUploadAgain = "云端文件已删除，本地文件已修改，将重新上传";

}  // namespace synclocal
