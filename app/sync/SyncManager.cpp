#include "app/sync/SyncManager.h"
#include "platform/fs/file_ops.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <cmath>

#include "Framework/Staticclass/NSStringExpand.h"
#include "app/core/AppServices.h"
#include "app/core/QVLog.h"
#include "app/core/ServiceHosts.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "app/interface/HTTPEngine.h"
#include "app/sync/SyncLocalShared.h"
#include "app/sync/SyncPath.h"
#include "platform/foundation/case_fold.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/foundation/thread.h"

namespace {

std::shared_ptr<UserData> user() {
  auto u = Util::getAppDelegate().userdata();
  return u ? u : std::make_shared<UserData>();
}

std::string withSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

bool isFolderChange(const CompareItem& c) { return c.filehash.empty() && c.filesize == 0; }

// Seconds since 2001, whole, as the engine's own stamps are.
uint64_t nowStamp() { return static_cast<uint64_t>(std::max<int64_t>(0, Syncdb::now())); }

// The next page of a root's feed, asked for on a thread of its own while the
// road applies the page before: a reply says where the next page starts, so
// the call is the one the road would make next, only made earlier. One page
// ahead at most. The call answers to the engine's stop, and the thread is
// joined before the answer is used or dropped.
class PageAhead {
public:
  PageAhead(const std::shared_ptr<plat::CancelToken>& requests, std::string token, const SyncVersion& at,
            int64_t mountid)
      : thread_(plat::startThread("sync.page", [this, requests, token = std::move(token), at, mountid] {
          plat::CancelScope cancellable(requests);
          ret_ = HTTPEngine::compare(token, at.webpath, at.changekey, mountid, at.version, at.dateline);
        })) {}
  ~PageAhead() {
    if (thread_.joinable()) thread_.join();
  }
  PageAhead(const PageAhead&) = delete;
  PageAhead& operator=(const PageAhead&) = delete;

  RetCompare take() {
    thread_.join();
    return std::move(ret_);
  }

private:
  RetCompare ret_;  // written by the thread, read after the join
  std::thread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Timetable

SyncTimetable::Due SyncTimetable::tick(double now, bool syncnow, bool idle) {
  Due d;
  if (now - rename_ > kRename) {
    rename_ = now;
    d.rename = true;
  }
  if (now - cache_ > kCache) {
    cache_ = now;
    d.cacheClean = idle;
  }
  if (now - compare_ > kCompare || syncnow) {
    compare_ = now;
    d.compare = true;
  }
  return d;
}

// ---------------------------------------------------------------------------
// Construction and life

SyncManager::SyncManager(const std::string& path, bool bReset, bool resetorg) {
  const auto u = user();
  synccache_ = std::make_shared<SyncCache>(u->getcache());
  syncdb_ = std::make_shared<Syncdb>(u->getsyncdb());
  if (bReset) {
    syncdb_->clear_total_version();
    syncdb_->clear_all_files();
    syncdb_->del_unsync_nodes();
  }
  setRoots(path);
  writeRecycleBinLink();
  bStart_ = false, bScaned_ = false, bSyncnow_ = true, bOut_ = false, bFristScan_ = true;
  syncdb_->insert_total_version("/", 0, 0, 0);
  auto nodes = syncdb_->get_unsync_nodes();
  removefileunsync(nodes);
  unsyncnode_.setnode(nodes);
  if (resetorg) resetorgshare();
  initsharefolder();
  for (const auto& l : syncdb_->get_links()) linkfolder_.add(l.webpath, l.fullpath);
  watchLinks();
  transcache_ = std::make_shared<SyncTransCache>(u->gettranscache(), this);
  lastrename_ = {};
  thread_ = plat::startThread("sync.run", [this] {
    plat::CancelScope cancellable(requests_);
    run();
  });
  threadcheck_ = plat::startThread("sync.runcheck", [this] {
    plat::CancelScope cancellable(requests_);
    runcheck();
  });
  watchRoots();
}

SyncManager::~SyncManager() {
  exit();
  exitlink();  // the watchers call into the engine: they end before it
}

std::shared_ptr<SyncManager> SyncManager::initwithpath(const std::string& path, bool bReset, bool resetorg) {
  return std::make_shared<SyncManager>(path, bReset, resetorg);
}

void SyncManager::setRoots(const std::string& parent) {
  const std::string p = withSlash(parent);
  Util::createfolder(p);
  const std::string personal = p + kPersonal + "/";
  const std::string team = user()->orgID() > 0 ? p + kTeam + "/" : std::string();
  {
    std::lock_guard<std::mutex> l(pathsMutex_);
    syncparent_ = p, syncpath_ = personal, syncorg_ = team;
  }
  // A root that went missing is fetched again whole.
  if (!Util::existfile(personal)) {
    syncdb_->resetsync(1);
    Util::createfolder(personal);
  }
  if (!team.empty() && !Util::existfile(team)) {
    syncdb_->resetsync(2);
    Util::createfolder(team);
  }
}

void SyncManager::writeRecycleBinLink() {
  const std::string link = syncparent() + kRecycleBin;
  if (!Util::existfile(link)) {
    const std::string url = Util::getDealWithHttpsOrHttpUrl(ServiceHosts::webSite() + "/recyclebin");
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>URL</key>\n\t<string>" +
        url + "</string>\n</dict>\n</plist>\n";
    if (plat::atomicWrite(link, plist)) Util::setfileexthide(link);
  }
  // Set every time: a copy of the folder, or its move, leaves it behind.
  if (Util::existfile(link)) Util::getAppDelegate().setRecycleBinIcon(link);
}

void SyncManager::initsharefolder() {
  for (const auto& v : syncdb_->get_all_version()) {
    if (v.webpath == "/" || v.webpath.empty()) continue;
    // A team row of an older form (no slashes round it) is dropped.
    if (v.webpath.front() != '/' && v.webpath.back() != '/' && v.org > 0) {
      syncdb_->del_total_version_check(v.webpath);
      continue;
    }
    std::string p = v.webpath;
    if (p.front() == '/') p.erase(0, 1);
    if (!p.empty() && p.back() == '/') p.pop_back();
    syncshare_.add(p, v.synctype, v.local, v.org);
  }
}

void SyncManager::setUnsyncnode(const std::optional<std::vector<UnSyncNodeItem>>& nodes, bool overwrite) {
  if (nodes) {
    std::vector<UnSyncNodeItem> leaving;
    for (const auto& n : *nodes) {
      if (unsyncnode_.need_sync(n.path, true)) leaving.push_back(n);
    }
    for (const auto& n : leaving) cancel_trans(n.path);
    // Judged while the rows are there; the watchers see the removals once
    // the folders are excluded.
    std::lock_guard<std::mutex> l(controllock_);
    for (const auto& n : leaving) removeExcluded(getnormalpath(n.path), n.type == 2);
    unsyncnode_.setnode(*nodes);
    const auto list = unsyncnode_.getlist();
    syncdb_->insert_unsync_nodes(list);
    syncdb_->update_unsync_nodes(list);
  }
  bOverwrite_ = overwrite;
}

void SyncManager::start() {
  bStart_ = true, bScaned_ = false, bSyncnow_ = true, bFristScan_ = true;
  // After a stop (a pause) the roots and linked folders are watched again;
  // the full scan of this start finds what changed meanwhile.
  watchLinks();
  watchRoots();
  for (auto& h : handlers()) h->setWatchingPaths(true);
}

void SyncManager::stop() {
  bStart_ = false;
  exitlink();
}

SyncManager::Work::Work(SyncManager& owner) : m(owner) {
  std::lock_guard<std::mutex> l(m.workMutex_);
  in = !m.held_;
  if (in) ++m.working_;
}

SyncManager::Work::~Work() {
  if (!in) return;
  std::lock_guard<std::mutex> l(m.workMutex_);
  if (--m.working_ == 0) m.workCv_.notify_all();
}

void SyncManager::hold(bool on) {
  std::unique_lock<std::mutex> l(workMutex_);
  held_ = on;
  if (on) workCv_.wait(l, [&] { return working_ == 0; });
}

bool SyncManager::held() {
  std::lock_guard<std::mutex> l(workMutex_);
  return held_;
}

void SyncManager::cancelRequests() {
  {
    std::lock_guard<std::mutex> l(sleepMutex_);
    bOut_ = true;
  }
  sleepCv_.notify_all();
  // A change feed the service holds would keep the join below for the
  // whole request time-out.
  requests_->cancel();
}

void SyncManager::exit() {
  cancelRequests();
  exitlink();
  for (auto* t : {&thread_, &threadcheck_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

void SyncManager::movedir(const std::string& parent) {
  setRoots(parent);
  writeRecycleBinLink();
  watchRoots();
}

std::string SyncManager::syncpath() const {
  std::lock_guard<std::mutex> l(pathsMutex_);
  return syncpath_;
}
std::string SyncManager::syncorg() const {
  std::lock_guard<std::mutex> l(pathsMutex_);
  return syncorg_;
}
std::string SyncManager::syncparent() const {
  std::lock_guard<std::mutex> l(pathsMutex_);
  return syncparent_;
}
renamefile_stx SyncManager::lastrename() const {
  std::lock_guard<std::mutex> l(pathsMutex_);
  return lastrename_;
}
void SyncManager::setLastrename(renamefile_stx r) {
  std::lock_guard<std::mutex> l(pathsMutex_);
  lastrename_ = std::move(r);
}

void SyncManager::passThrough(const std::string& webpath, int64_t version) {
  passedThrough(webpath, version);  // drops what is over
  if (passedThrough_.size() >= kPassedThroughMax) passedThrough_.erase(passedThrough_.begin());
  passedThrough_.push_back({webpath, version, nowStamp()});
}

bool SyncManager::passedThrough(const std::string& webpath, int64_t version) {
  const uint64_t now = nowStamp();
  std::erase_if(passedThrough_, [&](const renamefile_stx& p) { return now - p.lasttime > 60; });
  const std::string w = plat::foldCase(webpath);
  for (const auto& p : passedThrough_) {
    const std::string at = plat::foldCase(p.webpath);
    if (version <= p.version && (w == at || w.rfind(at + "/", 0) == 0)) return true;
  }
  return false;
}

void SyncManager::dropLanded() {
  // A page read before the rename ended comes within a pass or two; a few
  // minutes leave room for a slow feed.
  const uint64_t now = nowStamp();
  std::erase_if(landed_, [&](const Landed& m) { return now - m.from.lasttime > 300; });
}

void SyncManager::landed(const std::string& from, const std::string& to, int64_t version) {
  // Listings read before it show the old place as it was: the page reading
  // the feed asks the service again.
  listedForPage_.clear();
  dropLanded();
  if (landed_.size() >= kPassedThroughMax) landed_.erase(landed_.begin());
  landed_.push_back({{from, version, nowStamp()}, to});
  // The service moved the item with its latest content: the feed says so at the new place.
  heldForMove_.erase(plat::foldCase(from));
  askAgain_.erase(plat::foldCase(from));
}

void SyncManager::holdForMove(const CompareItem& change) {
  const std::string key = plat::foldCase(change.webpath);
  askAgain_.erase(key);
  if (!heldForMove_.count(key) && heldForMove_.size() >= heldMax_) {
    // Only the oldest goes, and the service is asked for its path again
    // when it is needed: the change it held is never simply forgotten.
    const auto oldest = std::min_element(heldForMove_.begin(), heldForMove_.end(),
                                         [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    if (askAgain_.size() >= kAskAgainMax) {
      askAgain_.erase(std::min_element(askAgain_.begin(), askAgain_.end(), [](const auto& a, const auto& b) {
        return a.second.second < b.second.second;
      }));
    }
    askAgain_[oldest->first] = {oldest->second.change.webpath, oldest->second.seq};
    heldForMove_.erase(oldest);
  }
  heldForMove_[key] = {change, ++heldSeq_};
}

void SyncManager::replayHeldChange(const std::string& local) {
  int64_t type = -1;
  const std::string webpath = getrelativepath(local, &type);
  const std::string key = plat::foldCase(webpath);
  CompareItem c;
  if (const auto at = heldForMove_.find(key); at != heldForMove_.end()) {
    c = at->second.change;
    heldForMove_.erase(at);
  } else if (const auto again = askAgain_.find(key); again != askAgain_.end()) {
    // Dropped past the bound: what the service holds there now stands for it.
    const auto u = Util::getAppDelegate().userdata();
    if (!u) return;
    Listings fresh;
    const auto& listed = listedOnService(syncpath::parentOf(again->second.first), *u, fresh);
    if (!listed) return;  // no answer: asked again next time
    const std::string name = plat::foldCase(synclocal::lastComponent(again->second.first));
    askAgain_.erase(again);
    const auto entry = std::find_if(listed->begin(), listed->end(),
                                    [&](const FileListItem& e) { return plat::foldCase(e.filename) == name; });
    if (entry == listed->end()) return;  // gone there: its deletion comes through the feed
    c = *entry;
    c.webpath = webpath;
    c.cmd = 1;
  } else {
    return;
  }
  const SyncFileItem row = syncdb_->get_single_file(webpath);
  // Only a newer version of the same kind: anything else came through since.
  if (row.status == syncstatus::none || row.version >= c.version || row.file == isFolderChange(c)) return;
  compare_data(row, c);
}

bool SyncManager::meetsFlight(const std::string& webpath) const {
  for (const auto& from : inFlight_) {
    if (syncpath::within(webpath, from)) return true;
  }
  return false;
}

std::optional<CompareItem> SyncManager::carriedThrough(CompareItem item, bool& carried) {
  carried = false;
  dropLanded();
  // In the order they landed: a rename after a move takes the item on from
  // where the move left it. A change at least as new as the rename is of
  // what the service has at the old place since.
  const std::string said = item.webpath;
  for (size_t i = 0; i < landed_.size(); ++i) {
    const Landed& m = landed_[i];
    if (item.version >= m.from.version || !syncpath::within(item.webpath, m.from.webpath)) continue;
    // What the service said of a place our own earlier rename or move made,
    // which a later one left: nothing new. Judged by where the service said
    // it: an older change carried there by the earlier move goes on.
    for (size_t j = 0; j < i; ++j) {
      if (item.version <= landed_[j].from.version && syncpath::within(said, landed_[j].to)) return std::nullopt;
    }
    item.webpath = m.to + syncpath::restAfter(item.webpath, m.from.webpath);
    carried = true;
  }
  return item;
}

std::optional<const FileListItem*> SyncManager::listingEntry(const std::string& webpath) {
  const auto u = Util::getAppDelegate().userdata();
  if (!u) return std::nullopt;
  const auto& listed = listedOnService(syncpath::parentOf(webpath), *u, listedForPage_);
  if (!listed) return std::nullopt;
  const size_t slash = webpath.rfind('/');
  const std::string name = plat::foldCase(slash == std::string::npos ? webpath : webpath.substr(slash + 1));
  const auto at = std::find_if(listed->begin(), listed->end(),
                               [&](const FileListItem& e) { return plat::foldCase(e.filename) == name; });
  return at == listed->end() ? nullptr : &*at;
}

void SyncManager::carriedAndReplaced(const CompareItem& item) {
  dropLanded();
  // Each of our moves from that place it is newer than carried an item of
  // its own (a name moved from twice: the later one carried what was made
  // there after the first).
  std::vector<int64_t> moves;
  for (const Landed& m : landed_) {
    if (item.version >= m.from.version && syncpath::within(item.webpath, m.from.webpath)) {
      moves.push_back(m.from.version);
    }
  }
  std::vector<std::string> looked;
  for (const int64_t version : moves) {
    // Where a change just older than that move would have been carried.
    CompareItem older = item;
    older.version = version - 1;
    bool carried = false;
    const std::optional<CompareItem> there = carriedThrough(older, carried);
    if (!there || !carried) continue;
    const std::string at = plat::foldCase(there->webpath);
    if (std::find(looked.begin(), looked.end(), at) != looked.end()) continue;
    looked.push_back(at);
    const SyncFileItem row = syncdb_->get_single_file(there->webpath);
    if (row.status != syncstatus::synced || (row.file && row.filehash.empty())) continue;
    if (!goneOnService(there->webpath)) continue;
    CompareItem gone = *there;
    gone.cmd = 0;
    gone.filehash = row.file ? row.filehash : "";
    gone.filesize = row.file ? static_cast<int64_t>(row.size) : 0;
    receive_del(gone);
  }
}

bool SyncManager::goneOnService(const std::string& webpath) {
  // Not known (no answer): the entry stays rather than go on a guess.
  const auto entry = listingEntry(webpath);
  return entry && !*entry;
}

bool SyncManager::standsOnService(const CompareItem& item) {
  const auto entry = listingEntry(item.webpath);
  if (!entry || !*entry) return false;
  return isFolderChange(item) ? (*entry)->dir : !(*entry)->dir && (*entry)->version == item.version;
}

bool SyncManager::maybeOnDisk(const std::string& local) {
  // A stat of a name that is not there costs a new negative entry in the
  // kernel's cache each time: for a page of new files in a few folders one
  // read of each folder is far cheaper.
  constexpr size_t kMostNames = 4096;
  const size_t slash = local.rfind('/');
  if (slash == std::string::npos || slash + 1 == local.size()) return true;
  const std::string folder = local.substr(0, slash + 1);
  auto at = namesOnDisk_.find(folder);
  if (at == namesOnDisk_.end()) {
    std::optional<std::unordered_set<std::string>> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      names.emplace();
      while (const dirent* e = ::readdir(d)) {
        if (names->size() >= kMostNames) {
          names.reset();
          break;
        }
        names->insert(e->d_name);
      }
      ::closedir(d);
    } else if (errno == ENOENT || errno == ENOTDIR) {
      names.emplace();  // no folder there: it holds nothing
    }
    at = namesOnDisk_.emplace(folder, std::move(names)).first;
  }
  return !at->second || at->second->count(local.substr(slash + 1)) != 0;
}

void SyncManager::setLocalPass(std::function<void(bool)> pass) {
  std::lock_guard<std::mutex> l(hooksMutex_);
  localPass_ = std::move(pass);
}

void SyncManager::setUploadCopyHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> l(hooksMutex_);
  uploadCopy_ = std::move(hook);
}

void SyncManager::setRemoveJudgedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> l(hooksMutex_);
  removeJudged_ = std::move(hook);
}

void SyncManager::setPlaceJudgedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> l(hooksMutex_);
  placeJudged_ = std::move(hook);
}

void SyncManager::setFreeSpaceHook(std::function<std::optional<uint64_t>(const std::string&)> hook) {
  std::lock_guard<std::mutex> l(hooksMutex_);
  freeSpace_ = std::move(hook);
}

std::string SyncManager::getnormalpath(const std::string& webpath) const {
  const std::string linked = linkfolder_.getnormalpath(webpath);
  if (!linked.empty()) return linked;
  const std::string team = syncorg();
  if (!team.empty() && syncshare_.isorg(webpath)) return team + webpath;
  return syncpath() + webpath;
}

std::string SyncManager::getrelativepath(const std::string& local, int64_t* type) const {
  int64_t t = -1;
  std::string out = linkfolder_.getrelativepath(local);
  // Letter case is folded by the one rule the linked set and the database
  // use; the rest keeps the path's own letters.
  const std::string l = plat::foldCase(local);
  const auto startsWith = [&](const std::string& root) {
    return !root.empty() && l.rfind(plat::foldCase(root), 0) == 0;
  };
  const std::string org = syncorg(), personal = syncpath(), parent = syncparent();
  if (!out.empty()) {
    t = 0;
  } else if (startsWith(org)) {
    t = 2, out = syncpath::restAfter(local, org);
  } else if (startsWith(personal)) {
    t = 1, out = syncpath::restAfter(local, personal);
  } else if (startsWith(parent)) {
    std::string rest = syncpath::restAfter(local, parent);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    const auto user = Util::getAppDelegate().userdata();
    if (rest == kPersonal) {
      t = 1;
    } else if (rest == kTeam && user && user->orgID() >= 1) {
      t = 2;
    } else if (rest == kRecycleBin) {
      t = 4;
    } else {
      t = 3;
    }
    out.clear();
  }
  if (type) *type = t;
  return out;
}

bool SyncManager::ignoredBelowRoot(const std::string& full) const {
  std::string local = full;
  while (local.size() > 1 && local.back() == '/') local.pop_back();
  const std::string below = getrelativepath(local, nullptr);
  // A root itself, or what lies outside every root: only its own name.
  if (!below.empty()) return isigonore("/" + below);
  const size_t slash = local.rfind('/');
  return isigonore(std::string_view(local).substr(slash == std::string::npos ? 0 : slash));
}

// One pass over the path, without a lower-cased copy: the scans ask it of
// every entry.
bool SyncManager::isigonore(std::string_view local) {
  static constexpr std::string_view kAfterDot[] = {"tmp", "qvreset", "qvdif", "qvtmp", "qvcopy"};
  const size_t n = local.size();
  if (n > 0 && local.back() == '.') return true;
  for (size_t i = 0; i < n; ++i) {
    switch (local[i]) {
      case '<': case '>': case '|': case '?': case ':': case '\\': case '"': case '\n': case '\r': case '\t':
        return true;
      case '/':
        if (i + 1 < n && (local[i + 1] == '.' || local[i + 1] == '~')) return true;
        break;
      case '.':
        for (const auto tail : kAfterDot) {
          if (n - i - 1 < tail.size()) continue;
          size_t k = 0;
          while (k < tail.size() && std::tolower(static_cast<unsigned char>(local[i + 1 + k])) == tail[k]) ++k;
          if (k == tail.size()) return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

bool SyncManager::compare_modify(const std::string& path, SyncFileItem& row) {
  if (!row.file) return true;
  const uint64_t size = Util::filesize(path), m = Util::filemodifytime(path);
  const bool kept = unsyncnode_.need_sync(row.webpath, false);
  // Last 0 while the service's version is fetched to be kept: the completion
  // takes the file as it is then and uploads it.
  if (row.last == 0 && (row.status == syncstatus::toDownload || row.status == syncstatus::downloading)) return true;
  // Same size and second is not proof: an edit within the same second at
  // the same size is told apart by the content.
  if (row.size == size && !row.filehash.empty() && row.last == m &&
      Util::getfilehash(path).value_or("") == row.filehash) {
    if (row.status == syncstatus::toDownload) {
      syncdb_->update_status(row.webpath, kept ? syncstatus::synced : syncstatus::excluded);
    }
    return true;
  }
  row.size = size, row.last = m, row.filehash = "", row.status = kept ? syncstatus::toUpload : syncstatus::excluded;
  syncdb_->update_file(row);
  return false;
}


void SyncManager::removeLocal(const std::string& local) {
  if (!Util::existfile(local) && !plat::statNoFollow(local)) return;
  if (Util::getAppDelegate().bRecyclebin()) {
    Util::deletefile2recyclebin(local);
  } else {
    plat::FileOps::shared().remove(local);  // no echo for the watcher
  }
}

bool SyncManager::placeFolder(const SyncFileItem& row, const std::string& local) {
  if (row.file || row.status != syncstatus::toDownload) return false;
  if (unknownAt(local)) return false;  // nothing is made in a folder that can't be read
  // Made as our own: a deletion of ours there before would otherwise still
  // be remembered, and the user's deletion of this folder taken for its echo.
  if (!Util::existfile(local) &&
      ((local == getnormalpath(row.webpath) && parentGone(row.webpath)) || !plat::FileOps::shared().makeFolder(local))) {
    return false;
  }
  syncdb_->update_finish(row.webpath, Util::filemodifytime(local), syncstatus::synced, row.version);
  return true;
}

void SyncManager::setAllFiles(const std::string& folder, bool readonly) {
  readonly ? setallfileread(folder) : setallfilewrite(folder);
}

void SyncManager::tell(const std::string& file, const std::string& info) {
  QVLog::sharedQVLog().addLogErrorFile(file, info);
}

void SyncManager::notice(const std::string& text) { Util::getAppDelegate().notice(text); }

// ---------------------------------------------------------------------------
// Threads

void SyncManager::pause(double seconds, bool* kick) {
  auto& clock = plat::currentClock();
  std::unique_lock<std::mutex> l(sleepMutex_);
  const bool early = sleepCv_.wait_for(l, std::chrono::duration<double>(clock.realSecondsFor(seconds)),
                                       [&] { return bOut_.load() || (kick && *kick); });
  if (kick) *kick = false;
  l.unlock();
  if (!bOut_ && !early) clock.idle(seconds);
}

void SyncManager::wakecheck() {
  {
    std::lock_guard<std::mutex> l(sleepMutex_);
    checkKicked_ = true;
  }
  sleepCv_.notify_all();
}

void SyncManager::run() {
  SyncTimetable table(plat::currentClock().monotonic());
  while (!bOut_) {
    if (!bStart_ || held()) {
      ++idles_;
      pause(2);
      continue;
    }
    try {
      Work work(*this);
      if (work.in) {
        const auto due = table.tick(plat::currentClock().monotonic(), bSyncnow_.load(),
                                    Util::getAppDelegate().synccount() == 0);
        if (due.rename) {
          std::lock_guard<std::mutex> l(controllock_);
          check_rename_and_remove();
        }
        if (due.cacheClean) transcache_->timeremovefile();
        if (due.compare) comparePass();
      }
    } catch (const std::exception& e) {
      // The pass is dropped, not the thread; the pause below keeps a fault
      // that repeats from turning the loop into a spin.
      ++faults_;
      plat::log("sync run: %@", std::string(e.what()));
    }
    pause(1);
  }
}

void SyncManager::comparePass() {
  ++passes_;
  // The team may have gained shares while the engine was off.
  if (bFristScan_) resetorgshare();
  bSyncnow_ = false;
  receive_from_server();
  // What the service's changes made to fetch starts now, not after the
  // transfer fillers' sleep; the same once the local pass has run.
  wakeTransfers();
  const bool fullScan = !bScaned_;
  const auto hook = hookOf(localPass_);
  if (hook && !bOut_) hook(fullScan);
  if (!bOut_) localPass(fullScan);
  if (fullScan && !bOut_) {
    bScaned_ = true;
    bFristScan_ = false;
  }
  wakeTransfers();
}

void SyncManager::wakeTransfers() {
  auto t = trans();
  if (!t) return;
  // The fillers start nothing while the count of items to sync reads 0, and
  // the periodic job brings it up to date only once a second.
  Util::getAppDelegate().setSynccount(syncdb_->getAllNeedSyncCount());
  t->wakeup();
}

void SyncManager::runcheck() {
  double stamp = plat::currentClock().monotonic();
  while (!bOut_) {
    if (!bStart_ || held()) {
      pause(2);
      continue;
    }
    try {
      Work work(*this);
      if (work.in) {
        transcache_->checkfinish();
        ++checks_;
        const double now = plat::currentClock().monotonic();
        if (now - stamp > 1800) {
          synccache_->clean(SyncCache::kTrimLimit);
          stamp = now;
        }
      }
    } catch (const std::exception& e) {
      ++faults_;
      plat::log("sync runcheck: %@", std::string(e.what()));
    }
    // A finished download ends the wait: its file is placed at once, not up
    // to a second later; the second stays the longest wait.
    pause(1, &checkKicked_);
  }
}

// ---------------------------------------------------------------------------
// The remote road

void SyncManager::receive_from_server() {
  if (!Util::getAppDelegate().bLink()) return;
  struct Release {
    SyncManager& m;
    ~Release() {
      const bool keep = m.holdDownloads_ && m.feedBehind_;
      m.holdDownloads_ = keep;
      m.deletionsWait_ = keep;
    }
  } release{*this};
  {
    // A move's deletions and its new entries come in one round, which may
    // take more than one pass to read.
    std::lock_guard<std::mutex> l(controllock_);
    if (!deletionsWait_) {
      goneHere_.clear();
      foldersGone_.clear();
    }
  }
  feedBehind_ = false;
  const auto rows = syncdb_->get_all_version();
  receive_server_version(rows, true);
  // Roots added by this pass (new shares) are listed in the same pass.
  std::vector<SyncVersion> added;
  for (const auto& v : syncdb_->get_all_version()) {
    if (bOut_) return;
    bool known = false;
    for (const auto& r : rows) known = known || r.webpath == v.webpath;
    if (!known) added.push_back(v);
  }
  if (!added.empty()) receive_server_version(added, true);

  for (const auto& req : syncdb_->get_sync_now()) {
    if (bOut_) return;
    if (req.webpath.empty()) {
      syncdb_->reset_dir_type(req.version);
      if (auto t = trans()) t->removeall();
      SyncVersion root;
      root.webpath = "/";
      receive_server_version({root}, false);
      // A type that names no root forces no scan.
      if (req.version == 3) {
        scandir(syncpath());
        const std::string org = syncorg();
        if (!org.empty()) scandir(org);
        scanlink(3);
        scandel();
      } else if (req.version == 1) {
        scandir(syncpath());
        scanlink(1);
        scandel();
      }
    } else {
      syncdb_->reset_dir(req.webpath);
      if (syncdb_->get_single_file(req.webpath).status == syncstatus::none) {
        SyncFileItem it;
        it.webpath = req.webpath;
        it.parent = syncpath::parentOf(req.webpath);
        it.membername = user()->userName();
        it.memberid = user()->userID();
        it.status = syncstatus::toDownload;
        syncdb_->add_new_file(it);
      } else {
        syncdb_->update_status(req.webpath, syncstatus::toDownload);
      }
      cancel_trans(req.webpath);
      SyncVersion root;
      root.webpath = "/" + req.webpath + "/";
      receive_server_version({root}, false);
      if (bOut_) return;
      // What only this disk holds below the folder goes up in this pass.
      const std::string local = getnormalpath(req.webpath);
      if (plat::isDirectory(local)) scandir(local);
      mark_file_delete(req.webpath);
    }
    syncdb_->del_sync_now(req.webpath, req.version);
  }
}

void SyncManager::receive_server_version(std::vector<SyncVersion> rows, bool bChange) {
  const auto u = user();
  for (auto& row : rows) {
    if (bChange) {
      const SyncVersion stored = syncdb_->get_total_version(row.webpath);
      if (stored.webpath.empty()) continue;
      row.version = stored.version, row.dateline = stored.dateline, row.changekey = stored.changekey;
    }
    std::optional<PageAhead> ahead;
    for (int call = 0; call < kCallsPerRoot; ++call) {
      if (bOut_) return;
      const RetCompare ret =
          ahead ? ahead->take()
                : HTTPEngine::compare(u->userToken(), row.webpath, row.changekey, u->mountID(), row.version,
                                      row.dateline);
      ahead.reset();
      if (ret.status == 200) {
        const SyncVersion before = row;
        row.dateline = ret.dateline, row.version = ret.version, row.changekey = ret.changekey;
        // A full page with a call left for the root: the next call goes out
        // while this page is applied.
        if (static_cast<int>(ret.itemlist.size()) >= kPageSize && call + 1 < kCallsPerRoot) {
          ahead.emplace(requests_, u->userToken(), row, u->mountID());
        }
        const bool whole = receive_datas(ret.itemlist, row.synctype);
        // Stopped inside the page, or its write failed: the cursor stays,
        // the page comes again. A next page asked for already is dropped,
        // its call counted: no more calls per root than the road makes.
        if (bOut_) return;
        if (!whole) {
          row.dateline = before.dateline, row.version = before.version, row.changekey = before.changekey;
          if (ahead) {
            ahead.reset();
            ++call;
          }
          continue;
        }
        syncdb_->update_total_version(row);
        // The page's files are fetched while the next page is read.
        wakeTransfers();
        if (static_cast<int>(ret.itemlist.size()) < kPageSize) break;
        if (call + 1 == kCallsPerRoot) feedBehind_ = true;
        continue;
      }
      if (ret.error == 40101 || ret.error == 40102) {
        u->regettoken();
      } else if (ret.status == 400 && ret.error == 40008) {
        // The service refuses where the client stands in the feed: read it
        // again from its start rather than skip what lies between.
        row.version = 0, row.dateline = 0, row.changekey.clear();
        syncdb_->update_total_version(row);
      }
    }
  }
}

bool SyncManager::receive_datas(const std::vector<CompareItem>& items, int64_t synctype) {
  Syncdb::Batch batch(*syncdb_);
  {
    std::lock_guard<std::mutex> l(controllock_);
    listedForPage_.clear();
  }
  namesOnDisk_.clear();
  struct Forget {
    decltype(namesOnDisk_)& names;
    ~Forget() { names.clear(); }
  } forget{namesOnDisk_};
  for (const auto& item : items) {
    if (bOut_) return batch.finish();
    // Anything but a new file may make or move entries on disk.
    if (item.cmd != 1 || isFolderChange(item)) namesOnDisk_.clear();
    if (item.cmd == 0 && isFolderChange(item)) holdDownloads_ = true;
    {
      std::unique_lock<std::mutex> l(controllock_);
      // A rename or move of ours of this item is with the service: its answer
      // says where the item is, and the change is carried there.
      if (meetsFlight(item.webpath)) {
        ++flightWaits_;
        syncdb_->pauseBatch();
        while (!bOut_ && meetsFlight(item.webpath)) flightEnded_.wait_for(l, std::chrono::milliseconds(100));
        if (bOut_) break;
      }
      carriedAndReplaced(item);
      bool carried = false;
      std::optional<CompareItem> through = carriedThrough(item, carried);
      // Our move took everything at the old place away, so a new entry there
      // that the service holds now was committed after it: an upload takes
      // its number when it is announced, so another computer's file (or the
      // folder it made again) can carry a lower number than our move. It
      // stands where it is, whether it would be carried on or dropped as the
      // echo of a place we left. (A change of letter case alone lists the new
      // place under the old name too.)
      if (item.cmd == 1 && (!through || (carried && !syncpath::same(through->webpath, item.webpath))) &&
          standsOnService(item)) {
        through = item;
        carried = false;
      }
      if (through) {
        const CompareItem& c = *through;
        if (c.cmd == 0 || c.cmd == 1) judgeSent(c);
        switch (c.cmd) {
          case -1: receive_reset(c); break;
          case 0:
            if (!carried || goneOnService(c.webpath)) receive_del(c);
            break;
          case 1: receive_add(c, synctype); break;
          case 1000:
          case 1001:
          case 1003: receive_add_sharefolder(c); break;
          default: break;
        }
      }
    }
    if (item.cmd == 0) endretired();
  }
  return batch.finish();
}

int64_t SyncManager::keptStatus(const std::string& webpath, bool dir, int64_t status) const {
  return unsyncnode_.need_sync(webpath, dir) ? status : syncstatus::excluded;
}

SyncFileItem SyncManager::newRow(const CompareItem& item, int64_t status) const {
  SyncFileItem it;
  it.webpath = item.webpath;
  it.parent = syncpath::parentOf(item.webpath);
  it.filehash = item.filehash;
  it.membername = item.lastmembername;
  it.size = static_cast<uint64_t>(std::max<int64_t>(0, item.filesize));
  it.status = status;
  it.file = !isFolderChange(item);
  it.version = item.version;
  it.memberid = item.lastmemberid;
  it.lock = item.lock;
  return it;
}

// The service's names differ from ours only in letter case (the table finds
// rows without regard to it): the first name that differs was renamed there,
// and the item here, with what it holds, takes the service's name.
bool SyncManager::followNameCase(const std::string& ours, const std::string& theirs) {
  if (ours.size() != theirs.size() || !syncpath::same(ours, theirs)) return false;
  size_t at = 0;
  while (at < ours.size() && ours[at] == theirs[at]) ++at;
  if (at == ours.size()) return false;
  const size_t end = ours.find('/', at);
  const std::string from = ours.substr(0, end), to = theirs.substr(0, end);
  // A root of its own (a share, a linked folder) keeps the name it has here.
  if (linkfolder_.islink(from) || syncshare_.isshare(from, true)) return false;
  const std::string oldLocal = getnormalpath(from), newLocal = getnormalpath(to);
  // Only the item under the row's own name moves, never over another one
  // (names that differ only in case are two items here).
  if (!plat::statNoFollow(oldLocal) || plat::statNoFollow(newLocal)) return false;
  if (!plat::FileOps::shared().move(oldLocal, newLocal)) return false;
  const bool folder = Util::isdir(newLocal);
  syncdb_->rename(from, to);
  if (folder) renamelink(oldLocal, newLocal);
  QVLog::sharedQVLog().addLogNormalFile(to, "云端已改名（仅大小写不同），本地已同样改名：");
  return true;
}

void SyncManager::receive_add(const CompareItem& item, int64_t synctype) {
  const bool dir = isFolderChange(item);
  if (item.local == 1) {
    syncdb_->insert_total_version(dir ? "/" + item.webpath + "/" : item.webpath, 0, item.local, item.org);
  }
  SyncFileItem row = syncdb_->get_single_file(item.webpath);
  const std::string local = getnormalpath(item.webpath);
  if (row.status == syncstatus::none) {
    if (passedThrough(item.webpath, item.version)) return;
    if (followDeletion(item, dir)) return;
    if (dir && placeMovedFolder(item, local)) return;
    const int64_t status = keptStatus(item.webpath, dir, syncstatus::toDownload);
    row = newRow(item, status);
    syncdb_->add_new_file(row);
    // A folder whose parent is not on disk yet belongs to a tree whose top
    // comes later (a move): it is made by the hand-off, or moved here whole
    // with its top.
    if (dir && holdDownloads_ && !plat::statNoFollow(plat::pathDirname(local))) return;
    if (placeFolder(row, local)) {
      // Not a move after all: the folders below that waited for it are made now.
      if (holdDownloads_) {
        for (const auto& below : syncdb_->get_below(item.webpath)) {
          if (!below.file) placeFolder(below, getnormalpath(below.webpath));
        }
      }
      return;
    }
    // A symbolic link to a file here is not a local version to send: the
    // service's comes down and the placement keeps the link.
    // A name its folder does not hold needs no look of its own.
    const bool listed = maybeOnDisk(local);
    const auto here = listed ? plat::statNoFollow(local) : std::nullopt;
    const bool link = here && here->isSymlink && !dir && !Util::isdir(local);
    if (!link && listed && Util::existfile(local) && !compare_file(local, row, true)) {
      // A local copy that the service never had: it is never replaced by a
      // download. Its row says "changed since in step" (last 0), so the
      // completion keeps it and uploads it instead.
      const bool serviceWins = bOverwrite_ || synctype == 1;
      row = syncdb_->get_single_file(item.webpath);
      // The service's version, which this disk never held, is fetched and
      // kept in the Trash before the local file replaces it.
      if (!serviceWins && !dir && row.status != syncstatus::excluded && unheldVersion(row, item, local)) {
        fetchToKeep(row, item);
        return;
      }
      row.status = serviceWins ? status : keptStatus(item.webpath, dir, syncstatus::toUpload);
      row.last = 0;
      if (synctype == 1) {
        row.filehash = item.filehash;
        row.size = static_cast<uint64_t>(std::max<int64_t>(0, item.filesize));
        row.version = item.version;
      }
      syncdb_->update_file(row);
      if (serviceWins && !dir) tell(local, "本地文件与云端不同，已保留本地文件");
    }
    return;
  }
  namesOnDisk_.clear();
  if (row.webpath != item.webpath && followNameCase(row.webpath, item.webpath)) row = syncdb_->get_single_file(item.webpath);
  syncdb_->update_membername(item.webpath, item.lastmembername, item.lastmemberid);
  if (row.lock != item.lock) {
    syncdb_->update_lock(item.webpath, item.lock);
    if (item.lock == 1) {
      Util::setfilereadonly(local);
    } else {
      Util::setfilereadwirte(local);
    }
  }
  // An upload takes its number when it is announced, so another client's
  // commit that the service took after this upload asked may carry a lower
  // one: a version this disk never held, judged like any change met during
  // an upload (kept before this upload replaces it).
  if (row.version > item.version) {
    const bool uploading = row.status == syncstatus::uploading || row.status == syncstatus::toUpload ||
                           row.status == syncstatus::toReupload;
    if (!uploading || dir || !unheldVersion(row, item, local)) return;
  }
  if (row.status == syncstatus::toDelete && row.version == item.version) return;
  // A folder deleted here that the service holds in a newer version: a
  // folder has no content of its own, and the service makes one again for
  // any file put below it (this disk's own upload too). The deletion stands;
  // what the service holds below that this disk never held is another
  // computer's work, which the deletion keeps and fetches back, with its
  // folders.
  if (row.status == syncstatus::toDelete && !row.file && dir && !plat::statNoFollow(local)) {
    syncdb_->update_version(item.webpath, item.version);
    return;
  }
  if (row.file == dir) {
    remoteKindChange(row, item, synctype);
    return;
  }
  if (row.file) check_readonly_path(item.webpath);
  const renamefile_stx last = lastrename();
  if (syncpath::same(last.webpath, item.webpath) && last.version == item.version) {
    if (nowStamp() - last.lasttime <= 60) return;
    setLastrename({});
  }
  compare_data(syncdb_->get_single_file(item.webpath), item);
}

bool SyncManager::remoteKindChange(const SyncFileItem& row, const CompareItem& item, int64_t synctype) {
  // Only a row that stands for the service's old kind; local work waiting
  // to be sent settles the kind on its own road.
  if (row.status != syncstatus::synced && row.status != syncstatus::toRemove &&
      row.status != syncstatus::toDownload && row.status != syncstatus::downloading) {
    return false;
  }
  const std::string local = getnormalpath(row.webpath);
  cancel_trans(row.webpath);
  if (const auto st = plat::statNoFollow(local)) {
    if (row.file) {
      // Only a file in step with the service goes; the user's edit stays and wins.
      plat::DiskState judged;
      if (!st->isRegular || !unchangedSynced(row, local, &judged) || !removeSynced(row, local, judged)) return false;
    } else {
      if (!st->isDirectory) return false;
      SyncFileItem old = row;
      old.status = syncstatus::toRemove;
      syncdb_->update_status(row.webpath, syncstatus::toRemove);
      apply_deldisk(old);  // what is in step goes; anything else keeps the folder
    }
    if (plat::statNoFollow(local)) return false;
  }
  if (!row.file) {
    syncdb_->del_total_version(row.webpath);
    syncshare_.remove(row.webpath, false);
  }
  syncdb_->del_dir(row.webpath);
  QVLog::sharedQVLog().addLogNormalFile(row.webpath, row.file ? "云端文件已换成同名文件夹：" : "云端文件夹已换成同名文件：");
  receive_add(item, synctype);  // no row now: the new kind as any new item
  return true;
}

void SyncManager::receive_del(const CompareItem& item) {
  const bool dir = isFolderChange(item);
  if (dir) {
    syncdb_->del_total_version(item.webpath);
    // A linked folder deleted on the service is unlinked and no longer watched.
    const std::string linked = linkfolder_.islink(item.webpath) ? linkfolder_.getnormalpath(item.webpath) : "";
    if (unlink(item.webpath)) retirelinkwatch(linked);
    if (item.org > 0 && syncshare_.isorg(item.webpath)) syncdb_->del_by_org(item.webpath);
    foldersGone_.insert(plat::foldCase(item.webpath));
  }
  SyncFileItem row = syncdb_->get_single_file(item.webpath);
  const std::string local = getnormalpath(item.webpath);
  // Deleted here, its deletion not sent yet: should the service's deletion
  // be a move, the new place's entry takes the deletion along.
  if (row.status == syncstatus::toDelete && !plat::statNoFollow(local)) goneHere_.push_back(row);
  if (row.status == syncstatus::downloading) {
    cancel_trans(item.webpath);
    const auto st = plat::statNoFollow(local);
    // A local file changed since it was last in step is the user's work: it
    // is uploaded again instead of being removed.
    if (row.file && st && st->isRegular &&
        (st->size != row.size || Util::filemodifytime(local) != row.last || row.last == 0)) {
      syncdb_->update_status(item.webpath, syncstatus::toUpload);
      tell(local, "云端文件已删除，本地文件已修改，将重新上传");
    } else {
      syncdb_->update_status(item.webpath, syncstatus::toRemove);
      if (row.file && st && keepLocalVersion(row, local, "")) removeLocal(local);
    }
  } else if (row.status == syncstatus::toDownload) {
    const auto st = plat::statNoFollow(local);
    if (row.file && st && st->isRegular && row.last != 0 && Util::filemodifytime(local) == row.last) {
      // The version before, in step here: it goes as the service's deletion says.
      syncdb_->update_status(item.webpath, syncstatus::toRemove);
      if (keepLocalVersion(row, local, "")) removeLocal(local);
    } else if (row.file && st && st->isRegular) {
      // The user's version, kept to go up once the service's was fetched
      // (last 0) or changed since it was last in step: it goes up again;
      // with the row gone it would stay here, synced nowhere.
      row.status = keptStatus(item.webpath, false, syncstatus::toUpload);
      row.filehash.clear();
      syncdb_->update_file(row);
      tell(local, "云端文件已删除，本地文件已修改，将重新上传");
    } else if (!row.file && st && st->isDirectory) {
      // A folder still to fetch that is on disk already (a placement below
      // made it, or the user did): the rows below describe what it holds,
      // so it is removed as a synced one is, keeping what is not in step.
      syncdb_->update_status(item.webpath, syncstatus::toRemove);
    } else {
      syncdb_->del_dir(item.webpath);
    }
  } else if (row.status != syncstatus::none) {
    if (Util::existfile(local)) compare_file(local, row, false);
    row = syncdb_->get_single_file(item.webpath);
    if (row.status == syncstatus::synced) {
      if (!row.file) syncdb_->del_total_version(item.webpath);
      syncdb_->update_status(item.webpath, syncstatus::toRemove);
      cancel_trans(item.webpath);
    } else if (row.status == syncstatus::excluded) {
      syncdb_->del_dir(item.webpath);
    } else if (row.status == syncstatus::toUpload) {
      tell(local, "云端文件已删除，本地文件已修改，将重新上传");
    }
  }
  // The exclusion of a path that is gone goes with it.
  if (unsyncnode_.remove(item.webpath)) syncdb_->insert_unsync_nodes(unsyncnode_.getlist());
}

void SyncManager::receive_reset(const CompareItem& item) {
  const SyncFileItem row = syncdb_->get_single_file(item.webpath);
  if (row.status == syncstatus::none || row.status == syncstatus::uploading || row.status == syncstatus::toUpload ||
      row.status == syncstatus::toReupload) {
    return;
  }
  cancel_trans(item.webpath);
  syncdb_->update_status(item.webpath, syncstatus::toReupload);
}

void SyncManager::receive_add_sharefolder(const CompareItem& item) {
  SyncFileItem row = syncdb_->get_single_file(item.webpath);
  if (row.status == syncstatus::none) {
    row = newRow(item, keptStatus(item.webpath, isFolderChange(item), syncstatus::toDownload));
    syncdb_->add_new_file(row);
  }
  if (row.file) return;
  // The share is a root of its own before its local place is asked for: a
  // team share lives under the team root, and only the set says it is one.
  // Asked before, the folder would be made in the personal root, and the
  // scan of the team root would take the share for deleted there.
  const int64_t synctype = item.cmd == 1000 ? 1 : 0;
  const std::string root = "/" + item.webpath + "/";
  syncdb_->insert_total_version(root, synctype, item.local, item.org);
  syncshare_.add(item.webpath, synctype, item.local, item.org);
  syncdb_->update_total_version(root, 0, 0);
  if (item.org != 0) createorgpath();
  const std::string local = getnormalpath(item.webpath);
  placeFolder(row, local);
  if (row.status == syncstatus::toRemove || row.status == syncstatus::toDelete) {
    syncdb_->update_status(item.webpath,
                           keptStatus(item.webpath, true, Util::existfile(local) ? syncstatus::synced : syncstatus::toDownload));
  }
  setAllFiles(local, synctype == 1);
  if (item.org != 0) {
    if (plat::isDirectory(local)) scandir(local);
    Util::getAppDelegate().setBRemove(true);
  }
}

void SyncManager::createorgpath() {
  {
    std::lock_guard<std::mutex> l(pathsMutex_);
    if (!syncorg_.empty()) return;
    syncorg_ = syncparent_ + kTeam + "/";
  }
  const std::string team = syncorg();
  Util::createfolder(team);
  if (plat::isDirectory(team)) watchRoots();
}

// ---------------------------------------------------------------------------
// Comparison rules

bool SyncManager::check_readonly_path(const std::string& webpath) {
  if (!syncshare_.isreadonly(webpath)) return false;
  Util::setfilereadonly(getnormalpath(webpath));
  return true;
}

bool SyncManager::compare_file(const std::string& local, SyncFileItem& row, bool bCheck, bool reported) {
  const auto st = plat::statNoFollow(local);
  if (!st) return false;
  const bool isFile = st->isRegular;
  const uint64_t size = isFile ? st->size : 0;
  const uint64_t m = Util::filemodifytime(local);
  const bool kept = unsyncnode_.need_sync(row.webpath, !row.file);
  const int64_t s4 = kept ? syncstatus::synced : syncstatus::excluded;
  const int64_t s3 = kept ? syncstatus::toUpload : syncstatus::excluded;
  // Read once: several of the checks below may need it, and files are large.
  std::optional<std::string> hash;
  const auto hashOf = [&] {
    if (!hash) hash = isFile ? Util::getfilehash(local).value_or("") : std::string();
    return *hash;
  };
  const auto inStep = [&](const std::string& hash, bool keepLast) {
    row.file = isFile, row.size = size, row.filehash = hash, row.diskversion = row.version, row.status = s4;
    if (!keepLast) row.last = m;
    syncdb_->update_file(row);
    return true;
  };
  if (row.size == size && !row.filehash.empty()) {
    if (row.last == m) {
      // A row being fetched names the version on its way, and a move of its
      // folder clears both numbers until the feed brings them: equal numbers
      // then say nothing of the disk, only the content does.
      if (row.version == row.diskversion) {
        if (row.status != syncstatus::toDownload) {
          if (!reported || hashOf() == row.filehash) return true;
        } else if (hashOf() == row.filehash) {
          syncdb_->update_status(row.webpath, s4);
          return true;
        }
      }
      if (row.version > row.diskversion && row.status == syncstatus::synced) {
        const std::string h = hashOf();
        if (h != row.filehash) {
          syncdb_->update_status(row.webpath, s3);
          return false;
        }
        return inStep(h, false);
      }
    }
    if (bCheck) {
      const std::string h = hashOf();
      if (h == row.filehash && row.status == syncstatus::toDownload) return inStep(h, true);
    }
  }
  if (isFile && bOverwrite_) {
    const std::string h = hashOf();
    if (h != row.filehash) {
      syncdb_->update_lasttime(row.webpath, m);
    } else if (row.status == syncstatus::toDownload) {
      return inStep(h, true);
    }
  }
  if (!isFile && row.filehash.empty()) {
    if (row.status != syncstatus::toDownload) return false;
    row.file = false, row.size = 0, row.last = m, row.diskversion = row.version, row.status = s4;
    return true;
  }
  // Last 0: the local file is kept and uploaded once the service's version
  // is fetched (and kept in the Trash when this disk never held it).
  if (isFile && row.last == 0 && (row.status == syncstatus::toDownload || row.status == syncstatus::downloading)) {
    return false;
  }
  if (row.status != syncstatus::toDownload) {
    // The old hash goes with the old content: kept beside the new size and
    // time, a later look would find the row "in step" and the edit would
    // never go up (as when an edit meets the upload of the version before).
    row.file = isFile, row.size = size, row.last = m, row.status = s3;
    if (isFile) row.filehash.clear();
    syncdb_->update_file(row);
    return false;
  }
  // The download will replace the local file. Changed since the engine last
  // saw it, the disk holds a version the service never had (disk version 0):
  // it goes to the Trash before it is replaced.
  if (isFile && m != row.last) {
    row.diskversion = 0;
    syncdb_->update_diskvesion(row.webpath, 0);
  }
  syncdb_->update_lasttime(row.webpath, m);
  row.last = m;
  return false;
}

bool SyncManager::compare_data(SyncFileItem row, const CompareItem& c) {
  const std::string local = getnormalpath(c.webpath);
  const bool kept = unsyncnode_.need_sync(row.webpath, !row.file);
  const int64_t s4 = kept ? syncstatus::synced : syncstatus::excluded;
  const int64_t s5 = kept ? syncstatus::toDownload : syncstatus::excluded;
  const uint64_t csize = static_cast<uint64_t>(std::max<int64_t>(0, c.filesize));
  const auto take = [&] {
    row.size = csize, row.filehash = c.filehash, row.version = c.version, row.memberid = c.lastmemberid;
    row.status = s5;
  };
  const auto inStep = [&] {
    row.status = s4;
    row.version = c.version, row.diskversion = c.version;
  };
  const auto st = plat::statNoFollow(local);
  if (!st && unknownAt(local)) {
    // In a folder that can't be read: judged as unchanged since the row,
    // which is all that is known of it. A version to fetch waits there until
    // the folder can be read, and then meets the file as it is.
    const bool uploading = row.status == syncstatus::uploading || row.status == syncstatus::toUpload ||
                           row.status == syncstatus::toReupload;
    if (!row.file || isFolderChange(c) || row.filehash == c.filehash) {
      inStep();
      syncdb_->update_file(row);
      return true;
    }
    if (uploading) return seenDuringUpload(row, c), false;
    take();
    syncdb_->update_file(row);
    return false;
  }
  if (!st) {
    // The old name of a rename or move not yet made on the service: the
    // change waits for it rather than bringing the old name back.
    if (check_movelist(local)) {
      holdForMove(c);
      return false;
    }
    // In step until now, and the service's content is the same (a version
    // the echo of a rename or move gave): the user removed or moved it here,
    // and the local road, which has still to read that, settles it. Fetched
    // again, the folder or file would come back beside its new place. Not
    // so below a folder that is itself on its way down: nothing of it is
    // here, and the folder would come back empty, its rows in step.
    const SyncFileItem above = row.parent.empty() ? SyncFileItem{} : syncdb_->get_single_file(row.parent);
    const bool parentFetched = above.status == syncstatus::toDownload || above.status == syncstatus::downloading;
    if (row.status == syncstatus::synced && !parentFetched &&
        (!row.file || (!c.filehash.empty() && row.filehash == c.filehash))) {
      row.version = c.version;
      syncdb_->update_file(row);
      return false;
    }
    // Likewise a change of the user's still to go up whose file then went
    // (an edit, then a rename): a version this disk held already, fetched
    // now, is the old content back at the old name, kept there as a new item
    // once the local road moves the row on (or with no row at all when the
    // service no longer has the old name).
    const bool localChange = row.status == syncstatus::toUpload || row.status == syncstatus::uploading;
    if (localChange && row.file && !parentFetched && !c.filehash.empty() &&
        (c.version <= row.diskversion || !synccache_->getcache(c.filehash).empty())) {
      return false;
    }
    // Deleted here, and the service holds a content this disk held (the
    // echo of our own rename or save, read after the user deleted the
    // file): the deletion stands and covers that version. Fetched, the
    // file would come back with nothing left to delete it.
    if (row.status == syncstatus::toDelete && row.file && !parentFetched && !c.filehash.empty() &&
        (row.filehash == c.filehash || !synccache_->getcache(c.filehash).empty())) {
      row.size = csize, row.filehash = c.filehash, row.version = c.version;
      syncdb_->update_file(row);
      return false;
    }
    take();
    syncdb_->update_file(row);
    return true;
  }
  // A symbolic link in the file's place is never sent: the service's
  // version comes down, and the placement keeps the link in the Trash.
  if (row.file && st->isSymlink && !Util::isdir(local)) {
    take();
    syncdb_->update_file(row);
    return true;
  }
  const uint64_t m = Util::filemodifytime(local);
  if (!st->isRegular) {
    inStep();
    row.last = m;
    syncdb_->update_file(row);
    return true;
  }
  const bool normal = !bOverwrite_ && !syncshare_.isreadonly(c.webpath);
  const bool uploading = row.status == syncstatus::uploading || row.status == syncstatus::toUpload ||
                         row.status == syncstatus::toReupload;
  // Outside normal mode the service's content wins unless both are equal. A
  // local file changed since the row is a version the service never had:
  // disk version 0 sends it to the Trash before the download replaces it.
  const auto byHash = [&](bool changed) {
    if (Util::getfilehash(local).value_or("") != c.filehash) {
      take();
      row.last = m;
      if (changed) row.diskversion = 0;
      syncdb_->update_file(row);
      return false;
    }
    row.size = csize, row.last = m;
    inStep();
    syncdb_->update_file(row);
    return true;
  };
  // The local edit wins over a version of the service that this disk never
  // held, but that version is fetched first and kept in the Trash: row last
  // 0 says "changed since in step", so the completion keeps the local file
  // and uploads it. An upload already on its way stops for it: the service
  // may number its commit after this version, which would then be gone.
  const auto keepsUnheld = [&] { return kept && unheldVersion(row, c, local); };
  const auto fetchThenUpload = [&] {
    fetchToKeep(row, c);
    if (row.status == syncstatus::uploading) cancel_trans(c.webpath);
    return false;
  };
  const bool fetching = row.status == syncstatus::downloading || row.status == syncstatus::toDownload;
  const bool unchanged = row.size == st->size && row.last == m;
  if (unchanged) {
    if (row.filehash == c.filehash) {
      // A row being fetched names the version on its way, not the one on
      // disk (an edit of the same size looks unchanged): only the content
      // says the disk holds it already.
      if (fetching && Util::getfilehash(local).value_or("") != c.filehash) {
        take();
        row.last = m;
        syncdb_->update_file(row);
        return false;
      }
      inStep();
      syncdb_->update_file(row);
      return true;
    }
    if (!normal) return byHash(false);
    if (uploading && keepsUnheld()) return fetchThenUpload();
    if (uploading) return seenDuringUpload(row, c), false;
    take();
    row.last = m;
    syncdb_->update_file(row);
    return false;
  }
  if (!normal) return byHash(true);
  if (fetching && m == row.last && row.size == csize && row.version == c.version && row.filehash == c.filehash) {
    return false;
  }
  if (uploading && keepsUnheld()) return fetchThenUpload();
  if (uploading) return seenDuringUpload(row, c), false;
  if (fetching && m == row.last && c.version > row.version) {
    take();
    row.last = m;
    syncdb_->update_file(row);
    return false;
  }
  // The local change wins: it is uploaded over the service's version.
  if (keepsUnheld()) return fetchThenUpload();
  row.size = st->size, row.last = m, row.filehash.clear();
  row.status = kept ? syncstatus::toUpload : syncstatus::excluded;
  if (kept) syncdb_->update_file(row);
  return false;
}

bool SyncManager::unheldVersion(const SyncFileItem& row, const CompareItem& c, const std::string& local) {
  // Content in the local file cache was on this disk (an own upload the
  // service numbered anew, say): nothing to keep.
  return row.file && row.status != syncstatus::toReupload && !c.filehash.empty() && c.version > row.diskversion &&
         synccache_->getcache(c.filehash).empty() && Util::getfilehash(local).value_or("") != c.filehash;
}

void SyncManager::fetchToKeep(SyncFileItem row, const CompareItem& c) {
  row.size = static_cast<uint64_t>(std::max<int64_t>(0, c.filesize)), row.filehash = c.filehash;
  row.version = c.version, row.memberid = c.lastmemberid;
  row.status = syncstatus::toDownload;
  row.last = 0;
  syncdb_->update_file(row);
  QVLog::sharedQVLog().addLogNormalFile(c.webpath, "本地文件已修改，先保存云端版本再上传:");
}
