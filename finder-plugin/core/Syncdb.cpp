/*
 * Answers badge and menu queries from the main application's SQLite sync database. setpath opens
 * the file through a serial queue, registers `qvfold` and an authorizer, and stores the paths. It
 * then rebuilds the link, unsync and share sets from LINKNODE, SYNCNODES and VERSION. getstatus
 * maps a disk path to an area and cloud path with getrelativepath, then tries a short-lived cache,
 * then those sets, and finally the SYNC rows. Every statement runs through use(), which holds
 * `useMutex_` shared; close takes it exclusively before it drops the queue.
 */
#include "finder-plugin/core/Syncdb.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "Framework/Sqlite/SQDatabase.h"
#include "Framework/Sqlite/SQDatabaseQueue.h"
#include "Framework/Sqlite/SQResultSet.h"
#include "platform/foundation/case_fold.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/log.h"

namespace finder {
namespace {

constexpr const char* kPersonal = "个人的文件";
constexpr const char* kTeam = "团队的文件";
constexpr const char* kRecycle = "回收站.webloc";
// The gap between the 1970 and 2001 epochs, so the cache's times count whole seconds from 2001.
constexpr double kSince1970To2001 = 978307200.0;

int64_t absoluteSeconds() {
  // Truncated to whole seconds, so cache ages are compared in whole-second steps.
  return static_cast<int64_t>(std::trunc(plat::currentClock().now().secondsSince1970 - kSince1970To2001));
}

// The path begins with the folder, letter case folded in every script as
// the engine folds it. The folder's own bytes' length is kept, so what
// follows it is cut at the same place in the path.
bool startsWith(const std::string& path, const std::string& folder) {
  // An empty folder matches nothing, so a closed lookup (empty root) puts no path inside it.
  if (folder.empty() || path.size() < folder.size()) return false;
  return path.compare(0, folder.size(), folder) == 0 ||
         plat::foldCase(path.substr(0, folder.size())) == plat::foldCase(folder);
}

// The same matching as the main application's statements: letter case
// folded in every script by qvfold(), the entries below a folder as the
// range of folded texts that begin with it and "/".
void qvfoldFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* t = sqlite3_value_text(argv[0]);
  if (!t) {
    sqlite3_result_null(ctx);
    return;
  }
  // A NULL argument yields NULL, which compares equal to nothing in the statements below.
  const std::string folded = plat::foldCase(reinterpret_cast<const char*>(t));
  // SQLITE_TRANSIENT makes SQLite copy the text, since `folded` is destroyed on return.
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}
// kOne matches one entry, kBelow its strict descendants, and kTree both; addBelow and addTree push
// their parameters in the same order as the placeholders.
constexpr const char* kOne = "qvfold(path)=?";
constexpr const char* kBelow = "(qvfold(path)>=? and qvfold(path)<?)";
constexpr const char* kTree = "(qvfold(path)=? or (qvfold(path)>=? and qvfold(path)<?))";
void addBelow(plat::Array& a, const std::string& path) {
  const std::string f = plat::foldCase(path);
  a.emplace_back(f + "/");
  // For "A/b", the range ["a/b/", "a/b0") holds "a/b/c" but not "a/bc", since 'c' sorts after '0'.
  a.emplace_back(f + "0");  // "0" is the byte after "/"
}
void addTree(plat::Array& a, const std::string& path) {
  a.emplace_back(plat::foldCase(path));
  addBelow(a, path);
}

// Reading is all the plug-in may do, but for its history.
int authorize(void*, int action, const char* table, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_DELETE:
      // Matches sethistory's "delete from" and "insert into HISTORY"; any other table's change
      // fails when the statement is prepared.
      return table && strcasecmp(table, "HISTORY") == 0 ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
      // Only the reading of the change count (here `table` is the pragma's name).
      return table && strcasecmp(table, "data_version") == 0 ? SQLITE_OK : SQLITE_DENY;
    default:
      // Updates, schema changes, ATTACH and every other action are refused.
      return SQLITE_DENY;
  }
}

std::string trimSlashes(std::string p) {
  // Removes at most one slash at each end: "/a/b/" gives "a/b", and "/" gives "".
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

bool hasRow(SQDatabase* db, const std::string& sql, const plat::Array& args, bool* failed = nullptr) {
  auto rs = db->executeQuery(sql, args);
  const bool row = rs && rs->next();
  // `failed` is only ever set, never cleared, so one flag collects failures across several calls;
  // an empty result alone does not set it.
  if (!row && failed && (!rs || db->hadError())) *failed = true;
  return row;
}

}  // namespace

// The cache starts with room for 100 entries and grows up to kCacheLimit.
Syncdb::Syncdb() { overlaylist_.reserve(100); }
Syncdb::~Syncdb() { close(); }

std::string Syncdb::emblemFor(int state) {
  switch (state) {
    case 2: return "quorva-synced";
    case 3: return "quorva-lock";
    case 5: return "quorva-edit";
    case 6: return "quorva-unsync";
    // States 1 and 4, and any other positive state, share one emblem; 0 and negative states get
    // none.
    default: return state > 0 ? "quorva-normally" : std::string();
  }
}

std::shared_ptr<SQDatabaseQueue> Syncdb::queue() const {
  std::lock_guard<std::mutex> l(mutex_);
  // Returns a copy, so the caller's queue stays alive even if a close swaps it out meanwhile.
  return dbQueue_;
}

std::string Syncdb::syncpath() const {
  std::lock_guard<std::mutex> l(mutex_);
  return syncpath_;
}

std::string Syncdb::mountName() const {
  std::lock_guard<std::mutex> l(mutex_);
  return mountName_;
}

bool Syncdb::setpath(const std::string& dbpath, const std::string& syncpath, const std::string& mountname,
                     int64_t orgid) {
  // Closed first, so every early `false` below leaves the lookup closed.
  close();
  // The queue would create a missing file: the plug-in makes none.
  struct stat st;
  // A missing file or a directory at dbpath fails here.
  if (::stat(dbpath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto q = SQDatabaseQueue::databaseQueueWithPath(dbpath);
  if (!q) return false;
  bool ready = false;
  q->inDatabase([&](SQDatabase* db) {
    // The short wait before the first statement too: a file another
    // process holds leaves the lookup closed (no emblem) until a later poll.
    db->setBusyRetryTimeout(kBusyRetries);
    // A bad connection leaves `ready` false, and the queue is closed below.
    if (!db->goodConnection()) return;
    sqlite3_create_function_v2(db->sqliteHandle(), "qvfold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                               nullptr, &qvfoldFunction, nullptr, nullptr, nullptr);
    // The authorizer applies to every statement prepared later on this connection, including those
    // run by the set rebuilds below.
    sqlite3_set_authorizer(db->sqliteHandle(), &authorize, nullptr);
    ready = true;
  });
  if (!ready) {
    q->close();
    return false;
  }
  std::string root = syncpath;
  // The root always ends in '/', so "/S" becomes "/S/" and getrelativepath can cut right after it.
  if (!root.empty() && root.back() != '/') root += '/';
  {
    std::lock_guard<std::mutex> l(mutex_);
    syncpath_ = root;
    mountName_ = mountname;
    dbQueue_ = q;
  }
  // Set after the paths and queue are published; the set rebuilds below go through use() and need
  // the queue already stored.
  bStart_ = true;
  orgid_ = orgid;
  linkfolders_.set(getlinknodes());
  unsyncnodes_.setnode(getunsyncnodes());
  syncshares_.removeall();
  for (const auto& v : getallversion()) {
    // The "/" row is skipped; the rest are stored without edge slashes, so "/t/a/" is stored as
    // "t/a".
    if (v.webpath == "/") continue;
    syncshares_.add(trimSlashes(v.webpath), v.type, v.local, v.org);
  }
  return true;
}

void Syncdb::close() {
  // Waits for the lookups under way: none of them may reach the queue once
  // it is closed (the queue would open the file again, without the guards).
  std::unique_lock<std::shared_mutex> using_(useMutex_);
  bStart_ = false;
  std::shared_ptr<SQDatabaseQueue> q;
  {
    std::lock_guard<std::mutex> l(mutex_);
    syncpath_.clear();
    // Moved out, so queue() returns null from here on and use() runs no further blocks.
    q = std::move(dbQueue_);
  }
  if (q) q->close();
}

int64_t Syncdb::dataVersion() {
  if (!bStart_) return -1;
  int64_t v = -1;
  use([&](SQDatabase* db) {
    if (auto rs = db->executeQuery("PRAGMA data_version")) {
      if (rs->next()) v = rs->longLongIntForColumnIndex(0);
      rs->close();
    }
  });
  return v;
}

bool Syncdb::use(const std::function<void(SQDatabase*)>& block) {
  // Shared, so lookups can run together; only close needs it exclusively.
  std::shared_lock<std::shared_mutex> using_(useMutex_);
  auto q = queue();
  if (!q) return false;
  q->inDatabase(block);
  return true;
}


// Sets type 0 for a link folder, 1 for kPersonal, 2 for kTeam (only when orgid > 0), 4 for
// kRecycle, 3 for anything else under the root, and -1 outside. For example, with root "/S/",
// "/S/<kPersonal>/a/b" gives type 1 and "a/b", while "/S/<kPersonal>" itself gives type 1 and "".
std::string Syncdb::getrelativepath(const std::string& path, int* type) const {
  *type = -1;
  const std::string root = syncpath();
  std::string rel = linkfolders_.getrelativepath(path);
  if (!rel.empty()) {
    *type = 0;
    return rel;
  }
  if (root.empty()) return {};
  const std::string team = root + kTeam + "/", personal = root + kPersonal + "/";
  // With orgid 0, "/S/<kTeam>/x" falls to the root branch and gets type 3 with an empty webpath.
  if (orgid() > 0 && startsWith(path, team)) {
    *type = 2;
    return path.substr(team.size());
  }
  if (startsWith(path, personal)) {
    *type = 1;
    return path.substr(personal.size());
  }
  if (startsWith(path, root)) {
    std::string rest = path.substr(root.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    *type = rest == kPersonal ? 1 : rest == kTeam ? 2 : rest == kRecycle ? 4 : 3;
    return {};
  }
  return {};
}

// A nonzero result makes lookup show state 6. In the team area, a top-level name that is not an
// org share gives 3.
int Syncdb::checkfilepath(int type, const std::string& webpath) const {
  if (type == 1) {
    if (linkfolders_.islinkforwebpath(webpath)) return 1;
    if (syncshares_.isorg(webpath)) return 2;
  } else if (type == 2) {
    if (linkfolders_.islinkforwebpath(webpath)) return 1;
    if (webpath.find('/') == std::string::npos && !syncshares_.isorg(webpath)) return 3;
  }
  return 0;
}

bool Syncdb::isdir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Syncdb::teamRoots(SQDatabase* db) {
  std::vector<std::string> roots;
  if (auto rs = db->executeQuery("select path from VERSION where org=1")) {
    while (rs->next()) {
      // The "/" row trims to "" and is dropped.
      std::string p = trimSlashes(rs->stringForColumnIndex(0).value_or(""));
      if (!p.empty()) roots.push_back(p);
    }
  }
  return roots;
}

int Syncdb::getstatus(const std::string& path, bool showparent) {
  int state = 0;
  bool cacheIt = false;
  try {
    // An exception gives state 0 and keeps it out of the cache.
    state = lookup(path, showparent, &cacheIt);
  } catch (const std::exception& e) {
    plat::log("plug-in lookup of %s failed: %s", path.c_str(), e.what());
    cacheIt = false;
  }
  if (cacheIt) add_overtemp(path, state);
  return state;
}

int Syncdb::lookup(const std::string& path, bool showparent, bool* cacheIt) {
  auto q = queue();
  if (!bStart_ || !q || syncpath().empty()) return 0;
  int type = -1;
  const std::string webpath = getrelativepath(path, &type);
  if (type == -1) return 0;
  int cached = 0;
  // The cache is checked only for paths inside an area, so outside paths are never cached.
  if (check_overtemp(path, &cached)) return cached;
  *cacheIt = true;
  // isdir reads the disk on every lookup that the cache does not answer.
  if (!unsyncnodes_.need_sync(webpath, isdir(path))) return 6;
  // Loose entries directly under the root are shown as not synced.
  if (webpath.empty() && type == 3) return 6;
  if (type == 4) {
    *cacheIt = false;
    return 0;
  }
  if (!webpath.empty() && checkfilepath(type, webpath) >= 1) return 6;
  // Without showparent, an area root gets no badge and nothing is cached.
  if (!showparent && (type == 1 || type == 2) && webpath.empty()) {
    *cacheIt = false;
    return 0;
  }
  int state = 0;
  // A statement that failed (the file busy past the bounded wait) gives no
  // row, and its answer is not kept: the next drawing asks again.
  bool failed = false;
  use([&](SQDatabase* db) {
    if (webpath.empty() && (type == 1 || type == 2)) {
      // An area root: anything still to sync in it (the team roots are the
      // team area's, everything else the personal area's).
      const auto roots = teamRoots(db);
      plat::Array args;
      std::string cond;
      for (const auto& r : roots) {
        if (!cond.empty()) cond += " or ";
        cond += kTree;
        addTree(args, r);
      }
      // A team area with no team roots shows as synced without any query.
      if (type == 2 && roots.empty()) {
        state = 2;
        return;
      }
      // Rows with status 4 or 7 count as done; any other row makes the area pending (1), otherwise
      // it is synced (2).
      std::string sql = "select path from SYNC where status!=4 and status!=7";
      // The personal area excludes the team trees and the team area keeps only them; roots {"t"}
      // give the arguments ["t", "t/", "t0"].
      if (!roots.empty()) sql += type == 1 ? " and not (" + cond + ")" : " and (" + cond + ")";
      state = hasRow(db, sql + " limit 1", args, &failed) ? 1 : 2;
      return;
    }
    auto rs = db->executeQuery(std::string("SELECT status,lock,type FROM SYNC WHERE ") + kOne + " limit 1",
                               plat::Array{plat::Value(plat::foldCase(webpath))});
    const bool row = rs && rs->next();
    // Applies the same failure rule as hasRow to this single-row query.
    if (!row && (!rs || db->hadError())) failed = true;
    if (!row) {
      state = 0;
      return;
    }
    const int64_t status = rs->longLongIntForColumnIndex(0), lock = rs->longLongIntForColumnIndex(1),
                  kind = rs->longLongIntForColumnIndex(2);
    rs->close();
    if (kind == 1) {
      // A kind-1 row that is not in status 4 is pending; otherwise lock 1 gives 3, lock 2 gives 5,
      // and anything else gives 2.
      state = status != 4 ? 1 : lock == 1 ? 3 : lock == 2 ? 5 : 2;
      return;
    }
    plat::Array args;
    // Any other kind is pending when some row below it is not in status 4 or 7.
    addBelow(args, webpath);
    state = hasRow(db, std::string("select 1 from SYNC where ") + kBelow + " and status!=4 and status!=7 limit 1", args,
                   &failed)
                ? 1
                : 2;
  });
  // A failure overrides any state found so far and is not cached.
  if (failed) {
    *cacheIt = false;
    return 0;
  }
  return state;
}

int Syncdb::getrightstatus(const std::string& path) {
  const int state = getstatus(path, false);
  // Only synced, locked or edited paths under a locally kept VERSION root become 4.
  if ((state == 2 || state == 3 || state == 5) && check_local(path)) return 4;
  return state;
}

bool Syncdb::check_local(const std::string& path) {
  const std::string root = syncpath();
  auto q = queue();
  // An empty root fails startsWith, so a closed lookup answers false.
  if (!bStart_ || !q || !startsWith(path, root)) return false;
  // VERSION holds cloud paths: the path is compared as the cloud path of
  // its area, not with the area's folder name left in front.
  int type = -1;
  const std::string rest = getrelativepath(path, &type);
  if (type < 0) return false;
  bool found = false;
  try {
    use([&](SQDatabase* db) {
      // Each VERSION path has its \, % and _ escaped and a % appended, so a row matches when
      // "/"+rest begins with it. "/a_b" matches "/a_b/c" but not "/aXb/c".
      found = hasRow(db, "SELECT 1 FROM VERSION WHERE ? like replace(replace(replace(path,'\\','\\\\'),'%','\\%'),'_','\\_')||'%' escape '\\' and path!='/' and local=1 limit 1",
                     plat::Array{plat::Value("/" + rest)});
    });
  } catch (const std::exception& e) {
    plat::log("plug-in check_local failed: %s", e.what());
  }
  return found;
}

bool Syncdb::check_mount(const std::string& path) const {
  const std::string root = syncpath();
  // Matches the root with or without its trailing slash.
  return bStart_ && !root.empty() && (path == root || path + "/" == root);
}

bool Syncdb::check_sync(const std::string& path) const {
  const std::string root = syncpath();
  // Inside the sync folder, not a folder whose path merely holds its path.
  return bStart_ && (startsWith(path, root) || linkfolders_.islinkforfullpath(path));
}

bool Syncdb::check_overtemp(const std::string& path, int* status) {
  // Only the first entry for a path is looked at; an expired one is erased and reported as a miss.
  for (auto it = overlaylist_.begin(); it != overlaylist_.end(); ++it) {
    if (it->path != path) continue;
    // The entry expires once the truncated difference reaches 3 seconds.
    if (absoluteSeconds() - it->time > 2) {
      overlaylist_.erase(it);
      return false;
    }
    *status = it->status;
    return true;
  }
  return false;
}

void Syncdb::add_overtemp(const std::string& path, int status) {
  // The oldest entry goes only when the size exceeds kCacheLimit, so the list peaks at kCacheLimit
  // + 1 entries.
  if (overlaylist_.size() > static_cast<size_t>(kCacheLimit)) overlaylist_.erase(overlaylist_.begin());
  overlaylist_.push_back({path, status, absoluteSeconds()});
}

void Syncdb::addHistory(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a" and "a" both give an empty folder and are skipped.
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (folder.empty()) return;
  // A folder already listed keeps its place; it is not moved to the front.
  if (std::find(historylist_.begin(), historylist_.end(), folder) != historylist_.end()) return;
  // Trimmed to kHistoryLimit - 1 before the insert, so at most kHistoryLimit folders are kept,
  // newest first.
  if (historylist_.size() > static_cast<size_t>(kHistoryLimit - 1)) historylist_.erase(historylist_.begin() + (kHistoryLimit - 1), historylist_.end());
  historylist_.insert(historylist_.begin(), folder);
  // The whole list is rewritten on each new folder.
  sethistory(historylist_);
}

void Syncdb::sethistory(const std::vector<std::string>& list) {
  auto q = queue();
  if (!bStart_ || !q || syncpath().empty()) return;
  try {
    use([&](SQDatabase* db) {
      // Stops at the first failed statement, leaving whatever rows were inserted up to that point.
      if (!db->executeUpdate("delete from HISTORY;")) return;
      for (const auto& p : list) {
        if (!db->executeUpdate("insert into HISTORY(path) values(?);", plat::Array{plat::Value(p)})) return;
      }
    });
  } catch (const std::exception& e) {
    plat::log("plug-in history write failed: %s", e.what());
  }
}

std::vector<std::string> Syncdb::gethistory() {
  // The in-memory list is replaced by the table's rows, and it is left empty when nothing is open.
  historylist_.clear();
  if (auto q = queue()) {
    use([&](SQDatabase* db) {
      if (auto rs = db->executeQuery("select path from HISTORY")) {
        while (rs->next()) historylist_.push_back(rs->stringForColumnIndex(0).value_or(""));
      }
    });
  }
  return historylist_;
}

std::vector<QuorvaMenuItem> Syncdb::getMenu() {
  std::vector<QuorvaMenuItem> out;
  if (auto q = queue()) {
    use([&](SQDatabase* db) {
      if (auto rs = db->executeQuery("select name,status from MENU")) {
        while (rs->next()) out.push_back({rs->stringForColumnIndex(0).value_or(""), rs->longLongIntForColumnIndex(1)});
      }
    });
  }
  return out;
}

std::vector<LinkFolderNode> Syncdb::getlinknodes() {
  std::vector<LinkFolderNode> out;
  if (auto q = queue()) {
    use([&](SQDatabase* db) {
      if (auto rs = db->executeQuery("select srcpath,dstpath from LINKNODE")) {
        while (rs->next()) {
          std::string full = rs->stringForColumnIndex(1).value_or("");
          while (full.size() > 1 && full.back() == '/') full.pop_back();
          out.push_back({rs->stringForColumnIndex(0).value_or(""), full});
        }
      }
    });
  }
  return out;
}

std::vector<UnSyncNodeItem> Syncdb::getunsyncnodes() {
  std::vector<UnSyncNodeItem> out;
  if (auto q = queue()) {
    use([&](SQDatabase* db) {
      if (auto rs = db->executeQuery("select path,type from SYNCNODES")) {
        while (rs->next()) out.push_back({rs->stringForColumnIndex(0).value_or(""), rs->longLongIntForColumnIndex(1)});
      }
    });
  }
  return out;
}

std::vector<ShareNode> Syncdb::getallversion() {
  std::vector<ShareNode> out;
  if (auto q = queue()) {
    use([&](SQDatabase* db) {
      // Read in full for setpath's share rebuild, which skips the "/" row itself.
      if (auto rs = db->executeQuery("select path,synctype,local,org from VERSION")) {
        while (rs->next()) {
          out.push_back({rs->stringForColumnIndex(0).value_or(""), rs->longLongIntForColumnIndex(1),
                         rs->longLongIntForColumnIndex(2), rs->longLongIntForColumnIndex(3)});
        }
      }
    });
  }
  return out;
}

}  // namespace finder
