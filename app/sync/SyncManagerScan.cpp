// The scans of the local road, the deletion scan and commit: a file is
// deleted from the disk only when its size, time and content are those its
// row says the service holds, and nothing below a root whose top is missing.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "Framework/Staticclass/NSStringExpand.h"
#include "app/core/AppServices.h"
#include "app/core/QVLog.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "app/interface/HTTPEngine.h"
#include "app/sync/SyncManager.h"
#include "app/sync/SyncLocalShared.h"
#include "app/sync/SyncPath.h"
#include "platform/foundation/case_fold.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/text_codec.h"
#include "platform/fs/file_ops.h"


using namespace synclocal;

namespace {

// The service holds a newer content than the row knows: one this disk never
// held, which a deletion made here did not cover.
bool newerThanHeld(const FileListItem& e, const SyncFileItem& row) {
  return e.filehash != row.filehash && e.version > row.version;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scans

// A full scan walks the tree folder by folder (depth first, in listing
// order), with the writes of many folders in one transaction unless it
// paces itself.
void SyncManager::scandir(const std::string& given, bool stepLocked) {
  // A link itself (a new one, or one renamed) is entered only where a scan
  // of its folder would enter it.
  if (const auto l = plat::statNoFollow(noSlash(given)); l && l->isSymlink && linkRefused(given)) return;
  ScanFolder top;
  top.local = withSlash(given);
  top.webpath = getrelativepath(noSlash(top.local), &top.type);
  std::vector<ScanFolder> stack{top};
  std::optional<Syncdb::Batch> batch;
  size_t written = 0;
  bool first = true;
  auto& clock = plat::currentClock();
  while (!stack.empty() && !bOut_) {
    ScanFolder f = std::move(stack.back());
    stack.pop_back();
    if (!first && bPacing_) {
      batch.reset();  // no transaction held across a pause,
      syncdb_->pauseBatch();  // nor one of a page that this scan is part of
      written = 0;
      clock.sleepFor(0.01);
    }
    first = false;
    std::unique_lock<std::mutex> step;
    if (stepLocked) step = std::unique_lock<std::mutex>(controllock_);
    if (!batch) batch.emplace(*syncdb_);
    std::vector<ScanFolder> subfolders;
    written += scanFolder(f, subfolders);
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
    if (written >= kScanBatch || stepLocked) {
      // No transaction outlives the step that holds the lock.
      batch.reset();
      written = 0;
    }
  }
  // A scan stopped short still writes the rows of the folders it found.
  std::vector<SyncFileItem> found;
  for (auto& s : stack) {
    if (s.fresh) found.push_back(std::move(*s.fresh));
  }
  if (found.empty()) return;
  std::unique_lock<std::mutex> step;
  if (stepLocked) step = std::unique_lock<std::mutex>(controllock_);
  syncdb_->add_new_files(found);
}

size_t SyncManager::scanFolder(const ScanFolder& f, std::vector<ScanFolder>& subfolders) {
  const std::string& folder = f.local;
  const std::string& wfolder = f.webpath;
  OpenFolder opened;
  Listing listing = listFolder(folder, &opened);
  if (!listing.known()) {
    // Not read is not empty: its rows and all below stay as they are. A
    // folder new to the table still gets its own row.
    unreadable(folder, listing.error);
    if (f.fresh) syncdb_->add_new_files({*f.fresh});
    return f.fresh ? 1 : 0;
  }
  const std::vector<std::string> names = std::move(listing.names);
  // The rows of the folder in one read, by folded name; of rows that differ
  // only in letter case a folder's stands, else the first.
  std::unordered_map<std::string, Syncdb::ChildState> rows;
  for (auto& r : syncdb_->get_children_state(wfolder)) {
    auto [at, added] = rows.try_emplace(plat::foldCase(lastComponent(r.webpath)), std::move(r));
    if (!added && at->second.file && !r.file) at->second = std::move(r);
  }
  // Whole rows only for a folder where a file's row is to be acted on: read
  // once, at the first; what the scan wrote before then was other entries'
  // rows, so each is as the folder's read found it.
  std::optional<std::unordered_map<std::string, SyncFileItem>> whole;
  auto wholeRow = [&](const Syncdb::ChildState& r) -> SyncFileItem {
    if (r.status == syncstatus::none) return {};
    if (!whole) {
      whole.emplace();
      for (auto& w : syncdb_->get_children(wfolder)) {
        std::string key = w.webpath;
        whole->try_emplace(std::move(key), std::move(w));
      }
    }
    const auto it = whole->find(r.webpath);
    return it == whole->end() ? SyncFileItem{} : it->second;
  };
  std::vector<std::string> folded;
  folded.reserve(names.size());
  for (const auto& name : names) folded.push_back(plat::foldCase(name));
  // Names that differ only in letter case: the one the table knows (else the
  // first) is synced, the others are left out and the user told.
  // Found by sorting the folded names (listing order kept among equals): no
  // map of every name for the rare twin.
  std::vector<size_t> chosen(names.size()), byFold(names.size());
  for (size_t i = 0; i < names.size(); ++i) chosen[i] = byFold[i] = i;
  std::stable_sort(byFold.begin(), byFold.end(), [&](size_t a, size_t b) { return folded[a] < folded[b]; });
  for (size_t g = 0; g < byFold.size();) {
    size_t end = g + 1;
    while (end < byFold.size() && folded[byFold[end]] == folded[byFold[g]]) ++end;
    if (end - g > 1) {
      size_t pick = byFold[g];
      const auto row = rows.find(folded[pick]);
      for (size_t k = g; k < end && row != rows.end(); ++k) {
        if (lastComponent(row->second.webpath) == names[byFold[k]]) pick = byFold[k];
      }
      for (size_t k = g; k < end; ++k) chosen[byFold[k]] = pick;
    }
    g = end;
  }
  auto& clock = plat::currentClock();
  // No pattern but "/." and "/~" spans the "/" before a name, so the folder
  // is judged once (below its root) and each entry by "/" and its name.
  const bool folderIgnored = ignoredBelowRoot(folder);
  std::vector<SyncFileItem> fresh;
  if (f.fresh) fresh.push_back(*f.fresh);
  std::string slashed;
  size_t written = 0;
  const int dirFd = opened.fd();
  for (size_t i = 0; i < names.size() && !bOut_; ++i) {
    if (i > 0 && i % 20 == 0 && bPacing_) {
      syncdb_->pauseBatch();  // no write lock held across the pause
      clock.sleepFor(0.01);
    }
    slashed.clear();
    slashed += '/';
    slashed += names[i];
    if (folderIgnored) continue;
    if (isigonore(slashed)) {
      // A placement cut short by a kill leaves its private copy beside the
      // target, where nothing else would ever remove it.
      plat::FileOps::shared().removeLeftover(folder + names[i]);
      tellIgnoredName(folder + names[i]);
      continue;
    }
    std::string path = folder + names[i];
    if (chosen[i] != i) {
      tellLeftHere(LeftHere::caseTwin, path, folder + names[chosen[i]]);
      continue;
    }
    if (pendingTarget(path)) continue;
    const bool blank = names[i].front() == ' ' || names[i].back() == ' ';
    if (blank) path = trimmed(path);
    const std::string name = path.substr(folder.size());
    const std::string w = wfolder.empty() ? name : wfolder + "/" + name;
    const auto lst = dirFd >= 0 && !blank ? plat::statNoFollowAt(dirFd, name) : plat::statNoFollow(path);
    if (!lst || checkfilepath(f.type, w, path, false) != 0) continue;
    const auto st = lst->isSymlink ? plat::statFollow(path) : lst;
    if (!st) continue;
    const bool dir = st->isDirectory;
    if (!unsyncnode_.need_sync(w, dir)) continue;
    const uint64_t m = static_cast<uint64_t>(std::max<double>(0, lst->modified.secondsSince1970));
    auto found = rows.find(blank ? plat::foldCase(name) : folded[i]);
    static const Syncdb::ChildState kNone;
    const Syncdb::ChildState& known = found == rows.end() ? kNone : found->second;
    if (!dir && !lst->isSymlink && st->isRegular && known.status == syncstatus::synced && known.size == st->size &&
        known.last == m && known.hashed && known.version == known.diskversion) {
      continue;  // in step as the row says: what compare_file would answer, without writing
    }
    // What a folder on disk is judged by (and writes) is all in the narrow
    // row: its kind, status, time and versions.
    SyncFileItem row = dir ? SyncFileItem{} : wholeRow(known);
    if (dir && known.status != syncstatus::none) {
      row.webpath = known.webpath, row.file = known.file, row.size = known.size;
      row.last = known.last, row.status = known.status, row.version = known.version;
      row.diskversion = known.diskversion;
    }
    if (!lst->isSymlink || dir) {
      const KindChange kind = localKindChange(row, path, dir);
      if (kind == KindChange::waiting) {
        ++written;
        continue;  // sent once the old kind is deleted on the service
      }
      if (kind == KindChange::addNew) row = SyncFileItem{}, ++written;
    }
    SyncFileItem n;
    n.webpath = w, n.parent = wfolder, n.last = m, n.status = syncstatus::toUpload;
    if (dir) {
      if (lst->isSymlink) {
        // Each real folder is entered by one path: a cycle of links, or two
        // links to one folder, would multiply the tree on the service.
        if (linkRefused(path)) continue;
        if (bFristScan_) addlink(path);
      }
      std::optional<SyncFileItem> newFolder;
      if (row.status == syncstatus::none && leftHere(w, path)) continue;
      if (row.status == syncstatus::none) {
        n.file = false;
        newFolder = std::move(n);
      } else if (row.last == m && row.status == syncstatus::toRemove) {
        continue;  // deleted on the service and unchanged here: not entered
      } else if (row.status == syncstatus::toDelete) {
        // Deleted, then back before the deletion reached the service: kept,
        // and what is in it is judged entry by entry.
        syncdb_->update_lasttime(w, m);
        restored(row, path);
        ++written;
      } else if (row.last != m) {
        syncdb_->update_lasttime(w, m);
        ++written;
        if (row.status == syncstatus::toRemove) {
          // Changed here after the service deleted it: made again with
          // everything in it.
          syncdb_->del_dir(w);
          n.file = false;
          syncdb_->add_new_file(n);
        }
      }
      subfolders.push_back({withSlash(path), w, f.type, std::move(newFolder)});
      continue;
    }
    if (lst->isSymlink || !st->isRegular) {
      if (lst->isSymlink) tellLeftHere(LeftHere::fileLink, path);
      continue;
    }
    n.file = true, n.size = st->size;
    if (row.status == syncstatus::none) {
      fresh.push_back(std::move(n));
      continue;
    }
    ++written;
    if (row.status == syncstatus::synced) {
      compare_file(path, row, false);
    } else if (row.status == syncstatus::toRemove) {
      if (row.size != st->size || row.last != m) {
        row.size = st->size, row.last = m, row.filehash = "", row.status = syncstatus::toUpload;
        syncdb_->update_file(row);
      }
    } else if (row.status == syncstatus::toDelete) {
      restored(row, path);
    } else if (row.last == 0 && (row.status == syncstatus::toDownload || row.status == syncstatus::downloading)) {
      // Changed here while the service's version is fetched to be kept: the
      // completion takes the file as it is then and uploads it.
      continue;
    } else if (row.last != m) {
      const bool same = Util::getfilehash(path).value_or("") == row.filehash && !row.filehash.empty();
      row.size = st->size, row.last = m;
      if (same) {
        row.status = unsyncnode_.need_sync(w, false) ? syncstatus::synced : syncstatus::excluded;
      } else {
        row.filehash = "", row.status = syncstatus::toUpload;
      }
      syncdb_->update_file(row);
    }
  }
  // New rows of the folder in one write.
  if (!fresh.empty()) syncdb_->add_new_files(fresh);
  written += fresh.size();
  // Rows of this folder whose item is not in it: what the deletion scan
  // would find here, found while the rows are at hand.
  const std::string here = noSlash(folder);
  for (const auto& [key, r] : rows) {
    if (bOut_) break;
    if (r.webpath.empty() || r.status == syncstatus::excluded) continue;
    if (std::binary_search(names.begin(), names.end(), lastComponent(r.webpath))) continue;
    const std::string local = getnormalpath(r.webpath);
    if (plat::pathDirname(local) != here) continue;  // a root or link of its own elsewhere
    const SyncFileItem gone = wholeRow(r);
    if (gone.status != syncstatus::none && markMissing(gone, local)) ++written;
  }
  return written;
}

void SyncManager::scanlink(int64_t kind) {
  for (const auto& n : linkfolder_.getlinknodes()) {
    if (bOut_) return;
    const bool org = syncshare_.isorg(n.webpath);
    if (kind == 3 || (kind == 1 && !org) || (kind == 2 && org)) scandir(n.fullpath);
  }
}

bool SyncManager::markMissing(const SyncFileItem& r, const std::string& local) {
  // Unavailable (an unmounted disk) is not deleted; a pending rename or move
  // still has the old name on the service.
  if (!missingTop(local).empty() || pendingInvolves(local)) return false;
  // Only an item that is not there is missing: one a look can't reach (a
  // folder above that can't be read) is unknown, and one there after all
  // (made since the folder was read) stays.
  if (unknownAt(local) || !absent(local)) return false;
  // A change waiting to go up of an item the service has (a version of its
  // own) is still that item there: dropped, its rename or move that the
  // watcher reports next would find no row and send the new name as a new
  // item, and the old one would stay on the service and come back to the
  // other computers. Marked deleted, the rename takes it up or the commit
  // deletes it.
  const bool onService = r.version > 0;
  if (!r.file) {
    if (r.status == syncstatus::synced || (r.status == syncstatus::toUpload && onService)) {
      syncdb_->update_status(r.webpath, syncstatus::toDelete);
    } else if (r.status == syncstatus::toUpload) {
      syncdb_->del_dir(r.webpath);
    } else {
      return false;
    }
    return true;
  }
  if (r.status == syncstatus::uploading) cancel_trans(r.webpath);
  if (r.status == syncstatus::synced) {
    syncdb_->update_status(r.webpath, r.last == 0 ? syncstatus::toDownload : syncstatus::toDelete);
  } else if ((r.status == syncstatus::toUpload || r.status == syncstatus::uploading) && onService) {
    // The hash an upload wrote is of content the service never took: should
    // the file come back, it is no proof of being in step.
    SyncFileItem gone = r;
    gone.filehash.clear();
    gone.status = syncstatus::toDelete;
    syncdb_->update_file(gone);
  } else if (r.status == syncstatus::toUpload || r.status == syncstatus::uploading) {
    syncdb_->del_file(r.webpath);
  } else {
    return false;
  }
  return true;
}

void SyncManager::mark_file_delete(const std::string& webpath) {
  // One read of the folder's rows (folders first) and one listing per local
  // folder instead of a look at every file.
  const auto rows = syncdb_->get_all_upload_by_path(webpath);
  std::map<std::string, std::optional<std::set<std::string>>> listings;
  auto present = [&](const std::string& local) {
    const std::string parent = plat::pathDirname(local);
    auto it = listings.find(parent);
    if (it == listings.end()) {
      const Listing listing = listFolder(parent);
      std::optional<std::set<std::string>> names;
      if (listing.known()) {
        names.emplace(listing.names.begin(), listing.names.end());
      } else {
        unreadable(parent, listing.error);
      }
      it = listings.emplace(parent, std::move(names)).first;
    }
    // A folder that can't be read holds what its rows say.
    return !it->second || it->second->count(plat::pathBasename(local)) > 0;
  };
  for (const auto& d : rows) {
    if (d.file || d.webpath.empty() || d.status == syncstatus::excluded) continue;
    if (bOut_) return;
    const std::string local = getnormalpath(d.webpath);
    if (unknownAt(local)) continue;
    if (plat::statFollow(local)) {
      mark_file_delete(d.webpath);
    } else {
      markMissing(d, local);
    }
  }
  for (const auto& f : rows) {
    if (!f.file || f.status == syncstatus::excluded) continue;
    if (bOut_) return;
    const std::string local = getnormalpath(f.webpath);
    if (!present(local)) markMissing(f, local);
  }
}

// ---------------------------------------------------------------------------
// The pass's local part and commit

void SyncManager::localPass(bool fullScan) {
  checkRoots();
  checkUnreadable("", false);
  if (fullScan) {
    // The scans mark what is missing folder by folder as they go, which is
    // all the deletion scan would find after them.
    scandir(syncpath());
    const std::string org = syncorg();
    if (!org.empty()) scandir(org);
    scanlink(3);
    if (bOut_) return;
  }
  // Folders included again: once their sync-now request is served, what
  // only this disk holds is found.
  std::vector<std::string> scans;
  {
    std::lock_guard<std::mutex> l(scansMutex_);
    scans.swap(pendingScans_);
  }
  const auto waiting = syncdb_->get_sync_now();
  for (const auto& w : scans) {
    bool served = true;
    for (const auto& r : waiting) served = served && !syncpath::same(r.webpath, w);
    if (!served) {
      std::lock_guard<std::mutex> l(scansMutex_);
      pendingScans_.push_back(w);
      continue;
    }
    const std::string local = getnormalpath(w);
    if (plat::isDirectory(local)) scandir(local);
  }
  if (!bOut_) commit();
}

void SyncManager::commit() {
  bOverwrite_ = false;
  std::lock_guard<std::mutex> l(controllock_);
  check_syncdb_delete();
  check_and_clear_copylist();
}

void SyncManager::check_syncdb_delete() {
  std::vector<SyncFileItem> rows = syncdb_->get_all_deleted_dir();
  for (auto& f : syncdb_->get_all_deleted_file()) rows.push_back(std::move(f));
  const auto u = Util::getAppDelegate().userdata();
  Listings listings;
  for (const auto& listed : rows) {
    if (bOut_) return;
    // A name that is not UTF-8 was never on the service: only the row goes.
    if (!plat::isValidUTF8(listed.webpath)) {
      listed.file ? syncdb_->del_file(listed.webpath) : syncdb_->del_dir(listed.webpath);
      continue;
    }
    const std::string local = getnormalpath(listed.webpath);
    // A move or rename the service has not taken yet still involves it.
    if (pendingInvolves(local)) continue;
    const SyncFileItem r = syncdb_->get_single_file(listed.webpath);
    if (r.status != syncstatus::toRemove && r.status != syncstatus::toDelete) continue;
    // A folder deleted on the service may be a move whose new place is still
    // ahead in the feed: what it held stays until the round is read.
    if (r.status == syncstatus::toRemove && deletionsWait_) continue;
    if (!missingTop(local).empty()) continue;
    // Not known to be there or not (a folder above can't be read): nothing
    // is deleted, here or on the service, until it is.
    if (unknownAt(local)) continue;
    // Deleted here as the old kind of what is there now: deleted on the
    // service all the same, and the new kind follows.
    const bool swapped = r.status == syncstatus::toDelete && exists(local) && Util::isdir(local) == r.file;
    if (exists(local) && !swapped) {
      if (r.status == syncstatus::toDelete) {
        restored(r, local);  // deleted here, then back: kept
      } else if (r.file) {
        apply_del(r);
      } else {
        apply_deldisk(r);
      }
      continue;
    }
    if (!unsyncnode_.need_sync(r.webpath, !r.file)) {
      r.file ? syncdb_->del_file(r.webpath) : syncdb_->del_dir(r.webpath);
      continue;
    }
    if (!r.parent.empty() && absent(getnormalpath(r.parent))) {
      // A deletion that followed a move here whose new folder is still
      // ahead in the round waits for it.
      if (r.status == syncstatus::toDelete && deletionsWait_) continue;
      // The folder's own deletion carries the item only once it reaches the
      // service; until then the folder may come back (another computer's
      // work fetched into it), and a row dropped here would leave the
      // service's copy behind, known to no one here.
      if (r.status == syncstatus::toDelete && syncdb_->get_single_file(r.parent).status != syncstatus::none) continue;
      syncdb_->del_dir(r.webpath);  // the parent's own deletion reaches the service
      continue;
    }
    if (!u) return;
    if (!r.file && keepUnseen(r, *u)) continue;
    if (r.file && r.status == syncstatus::toDelete && keepNewer(r, *u, listings)) continue;
    const RetDelFile ret = HTTPEngine::delfile(u->userToken(), r.file ? r.webpath : r.webpath + "/", u->mountID());
    // Already gone on the service is as good as deleted.
    if (ret.status == 200 || ret.error == 40402) {
      QVLog::sharedQVLog().addLogNormalFile(r.webpath, r.file ? "删除云端文件成功：" : "删除云端文件夹成功：");
      r.file ? syncdb_->del_file(r.webpath) : syncdb_->del_dir(r.webpath);
      if (swapped) addLocalItem(r.webpath, local);
      continue;
    }
    const std::string msg = ret.errormsg.value_or("");
    QVLog::sharedQVLog().addLogErrorFile(
        r.webpath, std::string(r.file ? "删除云端文件失败,返回 " : "删除云端文件夹失败,返回 ") + msg + " :");
    if (ret.error == 40101 || ret.error == 40102) {
      u->regettoken();
    } else if (ret.error == 40322) {
      r.file ? syncdb_->del_file(r.webpath) : syncdb_->del_dir(r.webpath);
    }
    // The service can't be reached: the rest waits for the next commit.
    if (ret.status == 0) return;
  }
}

bool SyncManager::keepUnseen(const SyncFileItem& folder, UserData& u) {
  // The service's tree below the folder, parents before children.
  std::vector<FileListItem> entries;
  std::vector<std::string> folders{folder.webpath};
  for (size_t i = 0; i < folders.size(); ++i) {
    RetFileList ret = HTTPEngine::getfilelist(u.userToken(), folders[i], u.mountID(), false);
    if (ret.status != 200) {
      if (ret.error == 40402) {
        if (i == 0) return false;  // gone already
        continue;
      }
      if (ret.error == 40101 || ret.error == 40102) u.regettoken();
      return true;
    }
    for (auto& e : ret.itemlist) {
      e.webpath = folders[i] + "/" + e.filename;
      if (e.dir) folders.push_back(e.webpath);
      entries.push_back(std::move(e));
    }
  }
  // Never held here: no row, another kind, a version still to fetch, or a
  // newer content than the row knows.
  std::set<std::string> keep;
  for (const auto& e : entries) {
    const SyncFileItem row = syncdb_->get_single_file(e.webpath);
    bool unseen = row.status == syncstatus::none || row.file == (e.dir != 0);
    if (!unseen && !e.dir) {
      unseen = row.status == syncstatus::toDownload || row.status == syncstatus::downloading ||
               newerThanHeld(e, row);
    }
    if (!unseen) continue;
    for (std::string p = e.webpath; p.size() > folder.webpath.size(); p = syncpath::parentOf(p)) {
      if (!keep.insert(plat::foldCase(p)).second) break;
    }
  }
  if (keep.empty()) return false;
  const auto kept = [&](const std::string& p) { return keep.count(plat::foldCase(p)) > 0; };
  QVLog::sharedQVLog().addLogNormalFile(folder.webpath, "云端文件夹中有本地未曾同步的内容，只删除已同步的部分：");
  for (const auto& e : entries) {
    const std::string parent = syncpath::parentOf(e.webpath);
    if (kept(e.webpath)) {
      // Fetched again, with the folders above it.
      SyncFileItem row = syncdb_->get_single_file(e.webpath);
      const SyncFileItem fresh = newRow(e, keptStatus(e.webpath, e.dir != 0, syncstatus::toDownload));
      if (row.status == syncstatus::none) {
        syncdb_->add_new_file(fresh);
      } else if (row.status != syncstatus::downloading) {
        if (!e.dir) row.filehash = fresh.filehash, row.size = fresh.size, row.version = fresh.version;
        row.status = fresh.status;
        syncdb_->update_file(row);
      }
      continue;
    }
    // The top of a part that was held here: deleted whole.
    if (!syncpath::same(parent, folder.webpath) && !kept(parent)) continue;
    const RetDelFile ret = HTTPEngine::delfile(u.userToken(), e.dir ? e.webpath + "/" : e.webpath, u.mountID());
    if (ret.status != 200 && ret.error != 40402) continue;  // its row stays; tried again once it is back
    QVLog::sharedQVLog().addLogNormalFile(e.webpath, e.dir ? "删除云端文件夹成功：" : "删除云端文件成功：");
    e.dir ? syncdb_->del_dir(e.webpath) : syncdb_->del_file(e.webpath);
  }
  // Rows below of what the service no longer holds go; the folder comes back.
  std::set<std::string> onService;
  for (const auto& e : entries) onService.insert(plat::foldCase(e.webpath));
  for (const auto& row : syncdb_->get_below(folder.webpath)) {
    if (!onService.count(plat::foldCase(row.webpath))) syncdb_->del_file(row.webpath);
  }
  syncdb_->update_status(folder.webpath, keptStatus(folder.webpath, true, syncstatus::toDownload));
  return true;
}

const std::optional<std::vector<FileListItem>>& SyncManager::listedOnService(const std::string& folder, UserData& u,
                                                                            Listings& listings) {
  auto at = listings.find(plat::foldCase(folder));
  if (at != listings.end()) return at->second;
  RetFileList ret = HTTPEngine::getfilelist(u.userToken(), folder, u.mountID(), false);
  std::optional<std::vector<FileListItem>> entries;
  if (ret.status == 200) {
    entries = std::move(ret.itemlist);
  } else if (ret.error == 40402) {
    entries.emplace();  // the folder itself is gone, and what was in it
  } else if (ret.error == 40101 || ret.error == 40102) {
    u.regettoken();
  }
  return listings.emplace(plat::foldCase(folder), std::move(entries)).first->second;
}

// A file deleted here that another client changed since this one last held
// it: that version was never seen here, and deleting it would lose it. It
// is fetched again instead (the user's deletion only ever covered what this
// disk had).
bool SyncManager::keepNewer(const SyncFileItem& file, UserData& u, Listings& listings) {
  const auto& listed = listedOnService(file.parent, u, listings);
  // Not known: the deletion waits for the next commit.
  if (!listed) return true;
  const std::string name = plat::foldCase(lastComponent(file.webpath));
  for (const auto& e : *listed) {
    if (e.dir || plat::foldCase(e.filename) != name) continue;
    if (!newerThanHeld(e, file)) return false;
    QVLog::sharedQVLog().addLogNormalFile(file.webpath, "云端文件已被修改，不删除，重新下载：");
    CompareItem c = e;
    c.webpath = file.webpath;
    SyncFileItem row = newRow(c, keptStatus(file.webpath, false, syncstatus::toDownload));
    row.last = 0;
    syncdb_->update_file(row);
    return true;
  }
  return false;
}

void SyncManager::apply_del(const SyncFileItem& r) {
  const std::string local = getnormalpath(r.webpath);
  cancel_trans(r.webpath);
  if (!unsyncnode_.need_sync(r.webpath, !r.file)) {
    syncdb_->del_dir(r.webpath);
    return;
  }
  if (!r.file) {
    apply_deldisk(r);
    return;
  }
  if (unknownAt(local)) return;  // its row waits until it can be judged
  if (exists(local)) {
    plat::DiskState judged;
    if (!unchangedSynced(r, local, &judged) || !removeSynced(r, local, judged)) {
      // Changed here since the service deleted it: the local version wins.
      restored(r, local);
      tell(local, kUploadAgain);
      return;
    }
  }
  if (!exists(local)) syncdb_->del_file(r.webpath);
}

// A folder the service deleted: only what is in step with the service goes;
// a folder that keeps anything stays and is made on the service again. A
// folder the user moved in, whose move waits for the service, is theirs even
// when it holds nothing.
bool SyncManager::onlyIgnoredBelow(const std::string& local) {
  const std::string folder = withSlash(local);
  const Listing listing = listFolder(folder);
  if (!listing.known()) return false;  // it may hold anything
  for (const auto& name : listing.names) {
    if (isigonore("/" + name)) continue;
    const std::string path = folder + name;
    const auto st = plat::statNoFollow(path);
    if (!st || !st->isDirectory || st->isSymlink || pendingTarget(path) || !onlyIgnoredBelow(path)) return false;
    // An empty folder the user made here is theirs too: still to go up, or
    // with no row yet (made just now, its event not judged yet). A folder
    // with no row is only nobody's when it was left here itself, or is one
    // the user chose not to sync.
    int64_t type = -1;
    const std::string w = getrelativepath(path, &type);
    if (type < 0) continue;
    const int64_t status = syncdb_->get_single_file(w).status;
    if (status == syncstatus::toUpload) return false;
    if (status == syncstatus::none && unsyncnode_.need_sync(w, true) && !wasLeftHere(w)) return false;
  }
  return true;
}

bool SyncManager::wasLeftHere(const std::string& webpath) {
  std::lock_guard<std::mutex> l(leftMutex_);
  return leftHere_.count(plat::foldCase(webpath)) != 0;
}

bool SyncManager::leftHere(const std::string& webpath, const std::string& local) {
  if (!wasLeftHere(webpath)) return false;
  if (onlyIgnoredBelow(local)) return true;
  std::lock_guard<std::mutex> l(leftMutex_);
  leftHere_.erase(plat::foldCase(webpath));  // the user put something in it: a folder of its own now
  return false;
}

void SyncManager::apply_deldisk(const SyncFileItem& r, bool nested) {
  if (!unsyncnode_.need_sync(r.webpath, !r.file)) return;
  const std::string local = getnormalpath(r.webpath);
  if (r.file) {
    apply_del(r);
    return;
  }
  if (unknownAt(local)) return;  // its rows wait until it can be read
  if (exists(local)) {
    const std::string folder = withSlash(local);
    const Listing listing = listFolder(folder);
    if (!listing.known()) {
      unreadable(folder, listing.error);
      return;
    }
    QVLog::sharedQVLog().addLogNormalFile(r.webpath, "正在删除本地文件夹：");
    bool keeps = false;
    for (const auto& name : listing.names) {
      const std::string path = folder + name;
      const std::string w = r.webpath + "/" + name;
      SyncFileItem child = syncdb_->get_single_file(w);
      const auto st = plat::statNoFollow(path);
      if (st && st->isDirectory) {
        // Never synced, or made here and not sent yet: the user's.
        if (child.status == syncstatus::none || child.status == syncstatus::toUpload || child.file) {
          keeps = true;
          continue;
        }
        if (child.status != syncstatus::toRemove) syncdb_->update_status(w, syncstatus::toRemove);
        child.status = syncstatus::toRemove;
        apply_deldisk(child, true);
        keeps = keeps || exists(path);
        continue;
      }
      plat::DiskState judged;
      if (child.status == syncstatus::uploading || child.status == syncstatus::toUpload ||
          child.status == syncstatus::toReupload || !unchangedSynced(child, path, &judged)) {
        if (child.status == syncstatus::uploading) {
          // Its transfer stopped with the folder's deletion: the row says
          // what the disk holds, not what the service has, so it goes again.
          cancel_trans(w);
          syncdb_->update_status(w, keptStatus(w, false, syncstatus::toUpload));
        } else if (child.status != syncstatus::none && child.status != syncstatus::toUpload &&
                   child.status != syncstatus::toReupload) {
          SyncFileItem up = child;
          restored(up, path);
        }
        keeps = true;
        continue;
      }
      QVLog::sharedQVLog().addLogNormalFile(w, "正在删除本地文件：");
      if (!removeSynced(child, path, judged)) {
        SyncFileItem up = child;
        restored(up, path);  // saved over while it was judged: the user's
        keeps = true;
        continue;
      }
      if (!exists(path)) {
        QVLog::sharedQVLog().addLogNormalFile(w, "删除本地文件成功：");
        syncdb_->del_file(w);
      } else {
        keeps = true;  // to be kept and could not be: the folder stays for now
      }
    }
    if (keeps && onlyIgnoredBelow(local)) {
      // Only names the engine never syncs are left: they stay here, but the
      // folder is not made on the service again (the old name of a folder
      // renamed elsewhere would come back everywhere).
      syncshare_.remove(r.webpath, false);
      syncdb_->del_dir(r.webpath);
      {
        std::lock_guard<std::mutex> l(leftMutex_);
        leftHere_.insert(plat::foldCase(r.webpath));
      }
      if (!nested) tell(local, kLeftHere);
      return;
    }
    // Everything it held went, each judged on its own; what the user put in
    // it since (a save just now) keeps it, so only an empty folder goes.
    const auto holdsAny = [&] {
      const Listing now = listFolder(withSlash(local));
      return !now.known() || !now.names.empty();
    };
    if (keeps || (!plat::FileOps::shared().removeEmptyFolder(local) && holdsAny())) {
      syncdb_->update_status(r.webpath, syncstatus::toUpload);
      tell(local, kKept);
      return;
    }
  }
  if (!exists(local)) {
    QVLog::sharedQVLog().addLogNormalFile(r.webpath, "删除本地文件夹成功：");
    syncshare_.remove(r.webpath, false);
    syncdb_->del_dir(r.webpath);
  }
}

void SyncManager::setConfirm(std::function<bool(const std::string&)> confirm) {
  std::lock_guard<std::mutex> l(hooksMutex_);
  confirm_ = std::move(confirm);
}

void SyncManager::reset(const std::string& path) {
  // An empty path, or one outside every root, resyncs nothing and asks
  // nothing.
  std::string w;
  int64_t type = -1;
  if (!path.empty()) w = getrelativepath(noSlash(path), &type);
  if (type < 0 || type > 3) return;
  const auto confirm = hookOf(confirm_);
  const std::string name = NSStringExpand::getFilename(noSlash(path));
  // A file is named as a file: the plug-in offers the resync for both.
  const bool folder = path.back() == '/' || Util::isdir(noSlash(path));
  if (!confirm || !confirm("是否确定立即重新同步[" + name + (folder ? "]文件夹？" : "]文件？"))) return;
  switch (type) {
    case 0: syncdb_->inset_sync_now(w, 0); break;
    case 1:
      if (w.empty()) {
        syncdb_->inset_sync_now(w, 1);
      } else if (syncdb_->get_single_file(w).status != syncstatus::none) {
        syncdb_->inset_sync_now(w, 0);
      }
      break;
    case 2:
      if (w.empty()) {
        for (const auto& s : syncshare_.getallorg()) {
          if (!linkfolder_.islinkforwebpath(s.webpath)) syncdb_->inset_sync_now(s.webpath, 0);
        }
      } else if (syncdb_->get_single_file(w).status != syncstatus::none) {
        syncdb_->inset_sync_now(w, 0);
      }
      break;
    case 3: syncdb_->inset_sync_now(w, 3); break;
    default: return;
  }
  bSyncnow_ = true;
}
