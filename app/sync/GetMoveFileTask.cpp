#include "app/sync/GetMoveFileTask.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "app/core/AccountSecrets.h"
#include "app/core/AppServices.h"
#include "app/core/QVLog.h"
#include "app/core/SettingsDb.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "app/sync/LastSyncdb.h"
#include "app/sync/SyncLocalShared.h"
#include "app/sync/SyncManager.h"
#include "platform/foundation/case_fold.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"

using namespace synclocal;

GetMoveFileTask::GetMoveFileTask(std::string rootPath) : rootPath_(std::move(rootPath)) {}

std::string GetMoveFileTask::rootPath() const {
  std::lock_guard<std::mutex> l(mutex_);
  return rootPath_;
}

void GetMoveFileTask::setRootPath(std::string path) {
  std::lock_guard<std::mutex> l(mutex_);
  rootPath_ = std::move(path);
}

void GetMoveFileTask::post(const std::string& progress) {
  plat::NotificationCenter::defaultCenter().post(kNotification, plat::Value(progress));
}

std::string GetMoveFileTask::refusal(const std::string& oldParent, const std::string& target) {
  const std::string o = noSlash(oldParent), t = noSlash(target);
  if (t.empty() || o.empty()) return "移动目录失败，请重试！";
  if (foldersOverlap(o, t)) {
    return "不能移动到同步目录内，也不能移动到包含同步目录的目录";
  }
  // Never merged into: same-named files there would be overwritten.
  const auto holdsAny = [&] {
    const synclocal::Listing l = synclocal::listFolder(t);
    return !l.known() || !l.names.empty();  // one that can't be read may hold anything
  };
  if (plat::statNoFollow(t) && (!plat::isDirectory(t) || holdsAny())) {
    return plat::format("目录[%@]已经存在", t);
  }
  return "";
}

bool GetMoveFileTask::copyHoldsAll(const std::string& old, const std::string& fresh) {
  const std::string o = noSlash(old) + "/", f = noSlash(fresh) + "/";
  const auto top = plat::statNoFollow(noSlash(fresh));
  const auto subs = Util::subpathsAtPath(o);
  if (!top || !top->isDirectory || !subs) return false;
  for (const std::string& p : *subs) {
    const auto a = plat::statNoFollow(o + p), b = plat::statNoFollow(f + p);
    if (!a || !b || a->isDirectory != b->isDirectory || a->isRegular != b->isRegular ||
        (a->isRegular && a->size != b->size)) {
      return false;
    }
  }
  return true;
}

namespace {

// The path lies below a re-created link: it begins with the link's path
// and a "/", letters folded as the engine folds them. A name that merely
// holds the link's name ("ab/c" beside a link "b") is no such path.
bool below(const std::vector<std::string>& links, const std::string& p) {
  const std::string path = plat::foldCase(p);
  for (const auto& l : links) {
    const std::string link = plat::foldCase(l);
    if (path.size() > link.size() && path.compare(0, link.size(), link) == 0 && path[link.size()] == '/') return true;
  }
  return false;
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameContent(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> x(1 << 16), y(1 << 16);
  while (same) {
    const ssize_t n = ::read(fa, x.data(), x.size());
    ssize_t m = 0;
    while (n > 0 && m < n) {
      const ssize_t r = ::read(fb, y.data() + m, static_cast<size_t>(n - m));
      if (r <= 0) break;
      m += r;
    }
    if (n < 0 || m != std::max<ssize_t>(n, 0) || std::memcmp(x.data(), y.data(), static_cast<size_t>(m)) != 0) {
      same = false;
    } else if (n == 0) {
      same = ::read(fb, y.data(), 1) == 0;
      break;
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

}  // namespace

// A file is stat'ed before its copy: a write during or after the copy shows
// in its change time, which no program can set back.
bool GetMoveFileTask::copyOne(const std::string& old, const std::string& fresh, const std::string& p) {
  struct stat st {};
  if (::lstat((old + p).c_str(), &st) != 0) return false;
  Copied c;
  c.size = static_cast<uint64_t>(st.st_size), c.inode = st.st_ino, c.mtime = st.st_mtim, c.ctime = st.st_ctim;
  c.at = plat::currentClock().now().secondsSince1970;
  if (!Util::copyfile(old + p, fresh + p)) return false;
  // Checked before the old tree may go: the copy holds every byte.
  const auto copied = plat::statNoFollow(fresh + p);
  if (!copied || copied->size != c.size) return false;
  copied_[p] = c;
  return true;
}

bool GetMoveFileTask::unchanged(const std::string& source, const std::string& copy, const Copied& was) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) != was.size || st.st_ino != was.inode || !sameTime(st.st_mtim, was.mtime)) {
    return false;
  }
  // A change within the clock's last tick before the copy began leaves the
  // times as they were: only the content can tell.
  if (sameTime(st.st_ctim, was.ctime) && seconds(was.ctime) < was.at - 2) return true;
  return sameTime(st.st_ctim, was.ctime) && sameContent(source, copy);
}

bool GetMoveFileTask::copyTree(const std::string& old, const std::string& fresh) {
  if (!Util::createfolder(noSlash(fresh))) return false;
  const auto subs = Util::subpathsAtPath(old);
  if (!subs) return false;
  const size_t total = subs->size();
  size_t remaining = total;
  for (const std::string& p : *subs) {
    const std::string source = old + p, target = fresh + p;
    if (Util::checklinkdir(source)) {
      const auto dest = Util::getlinksrcpath(source);
      if (dest && Util::createlink(target, *dest)) {
        --remaining;
        links_.push_back(p);
        continue;
      }
    }
    if (below(links_, p)) {
      --remaining;
      continue;
    }
    const auto st = plat::statNoFollow(source);
    if (!st) return false;
    if (st->isDirectory) {
      if (!Util::createfolder(target)) return false;
    } else if (!copyOne(old, fresh, p)) {
      return false;
    }
    --remaining;
    const size_t percent = 100 - remaining * 100 / total;
    if (percent != 100) post(plat::format("%ld", static_cast<long>(percent)));
  }
  // The user may have gone on working in the old folder: compared again
  // until one look finds the copy alike.
  for (int round = 1; round <= kRechecks + 1; ++round) {
    if (recheckHook_) recheckHook_(round);
    const long changed = recheck(old, fresh);
    if (changed < 0) return false;
    if (changed == 0) return true;
  }
  keptChanging_ = true;
  return false;
}

long GetMoveFileTask::recheck(const std::string& old, const std::string& fresh) {
  const auto subs = Util::subpathsAtPath(old);
  const auto copies = Util::subpathsAtPath(fresh);
  if (!subs || !copies) return -1;
  long changed = 0;
  std::set<std::string> there;
  std::vector<std::string> folders;
  for (const std::string& p : *subs) {
    if (below(links_, p)) continue;
    there.insert(p);
    const std::string source = old + p, target = fresh + p;
    const auto a = plat::statNoFollow(source);
    if (!a) continue;  // gone since the listing: the next look sees it
    const auto b = plat::statNoFollow(target);
    if (a->isSymlink) {
      const auto dest = Util::getlinksrcpath(source);
      const auto now = Util::getlinksrcpath(target);
      if (b && b->isSymlink && dest == now) continue;
      ++changed;
      if (b) plat::removeTree(target);
      if (dest && Util::createlink(target, *dest)) {
        if (std::find(links_.begin(), links_.end(), p) == links_.end()) links_.push_back(p);
        continue;
      }
      if (!Util::copyfile(source, target)) return -1;
      continue;
    }
    if (a->isDirectory) {
      folders.push_back(p);
      if (b && b->isDirectory && !b->isSymlink) continue;
      ++changed;
      if (b) plat::removeTree(target);
      if (!Util::createfolder(target)) return -1;
      continue;
    }
    const auto was = copied_.find(p);
    if (b && was != copied_.end() && unchanged(source, target, was->second)) continue;
    ++changed;
    if (b && b->isDirectory) plat::removeTree(target);
    if (!copyOne(old, fresh, p)) return -1;
  }
  // What went from the old tree goes from the copy.
  for (auto it = copies->rbegin(); it != copies->rend(); ++it) {
    if (there.count(*it) || below(links_, *it)) continue;
    if (!plat::statNoFollow(fresh + *it)) continue;
    ++changed;
    plat::removeTree(fresh + *it);
    copied_.erase(*it);
  }
  // Folders keep their times, as the files do: the engine takes a changed
  // time for a change.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    struct stat st {};
    if (::lstat((old + *it).c_str(), &st) != 0) continue;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, (fresh + *it).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return changed;
}

bool GetMoveFileTask::removeOld(const std::string& old, const std::string& fresh) {
  const auto subs = Util::subpathsAtPath(old);
  if (!subs) return Util::deletefile(old);
  bool whole = true;
  // Deepest first: a folder goes once it is empty.
  for (auto it = subs->rbegin(); it != subs->rend(); ++it) {
    const std::string path = old + *it;
    const auto st = plat::statNoFollow(path);
    if (!st) continue;
    if (st->isSymlink) {
      ::unlink(path.c_str());
    } else if (st->isDirectory) {
      if (::rmdir(path.c_str()) != 0) whole = false;
    } else {
      const auto was = copied_.find(*it);
      if (was != copied_.end() && unchanged(path, fresh + *it, was->second)) {
        ::unlink(path.c_str());
      } else {
        whole = false;
        QVLog::sharedQVLog().addLogErrorFile(path, "移动后又修改的文件，已保留在原位置：");
      }
    }
  }
  if (whole) ::rmdir(noSlash(old).c_str());
  return whole;
}

void GetMoveFileTask::main() {
  AppServices& app = Util::getAppDelegate();
  const auto sync = app.sync();
  if (!sync) {
    post("-1");
    return;
  }
  sync->stop();
  // Nothing of either engine writes into the old tree or the new one until
  // the move is over: a placement there now would be lost with the old
  // folder, or counted as deleted by the next scan.
  sync->hold(true);
  const std::string old = withSlash(sync->syncparent());
  const std::string fresh = withSlash(noSlash(rootPath()));
  bool ok = false, copied = false;
  const std::string refused = refusal(old, fresh);
  if (!refused.empty()) {
    app.notice(refused);
  } else {
    // An empty folder of that name is taken over; the one-step move never
    // replaces anything else.
    if (plat::isDirectory(fresh)) ::rmdir(noSlash(fresh).c_str());
    if (::renameat2(AT_FDCWD, noSlash(old).c_str(), AT_FDCWD, noSlash(fresh).c_str(), RENAME_NOREPLACE) == 0) {
      ok = true;
      post("100");
    } else {
      copied = true;
      ok = copyTree(old, fresh);
      if (keptChanging_) {
        QVLog::sharedQVLog().addLogErrorFile(old, "同步目录在移动时一直在变化，移动已取消：");
        app.notice(plat::format("同步目录[%@]在移动时一直有文件在变化，移动已取消，仍使用原来的位置", noSlash(old)));
      }
    }
  }
  if (!ok) {
    // The old place stays in force; a partial copy stays where it is.
    post("-1");
    sync->hold(false);
    sync->start();
    return;
  }
  app.setTempsyncpath(fresh);
  Util::deletefolderfavorite(old);
  Util::addfoldertofavorite(fresh);
  QVLog::sharedQVLog().addLogNormalFile("", "move:" + fresh);
  app.setBRemove(true);
  if (const auto u = app.userdata()) {
    if (auto db = app.lastsyncdb()) db->setsyncpath(u->userID(), fresh);
    if (auto settings = app.settingsdb()) {
      AccountSecrets::store(*settings, u->userName(), u->userPassword(), settings->getdateline(), fresh);
    }
    u->setHistoryArray({});
  }
  sync->movedir(fresh);
  sync->syncdb()->setHistory({});
  app.resetBrowserFileHistoryMenu();
  // The icon stays with the old path's metadata: the new personal root gets it anew.
  app.setSyncDirectoryIcon(sync->syncpath());
  succeeded_ = true;
  post("100");
  // What changed in the old tree after its last look is never deleted.
  if (copied && !removeOld(old, fresh)) {
    app.notice(plat::format("原同步目录[%@]中有文件在复制后又被修改，已保留在原位置，未移到新位置", noSlash(old)));
  }
  sync->hold(false);
  sync->start();
}
