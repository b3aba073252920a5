// 100,000 SYNC rows: inserted in one transaction, 1,000 download and 1,000
// upload picks with every row waiting, the count of items still to sync, and
// the rename of a folder with 50,000 descendants. Each through Syncdb and
// beside it the same SQL (same schema, indexes, qvfold() and journal mode)
// through the raw SQLite C API, preparing each statement where the engine
// would. Fresh files in a temporary folder per round; the rounds are
// interleaved pairs (BENCH_PAIRS, at least five), the medians printed with
// the ratio.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/sync/Syncdb.h"
#include "bench/common/figure.h"
#include "platform/foundation/case_fold.h"
#include "platform/foundation/file_util.h"

namespace {

// Row indexes below kBig get paths under "big" (see pathOf), so the folder rename in both benches
// moves exactly kBig rows; the remaining rows lie under "other".
constexpr int kRows = 100000;
constexpr int kBig = 50000;  // descendants of the renamed folder
constexpr int kPicks = 1000;
constexpr int kCounts = 20;

// Spreads rows over 100 subfolders by i % 100, with the index kept in the file name so every path
// is unique: i = 7 gives big/sub7/file7, and i = 50007 gives other/dir7/file50007.
std::string pathOf(int i) {
  return i < kBig ? "big/sub" + std::to_string(i % 100) + "/file" + std::to_string(i)
                  : "other/dir" + std::to_string(i % 100) + "/file" + std::to_string(i);
}

std::vector<SyncFileItem> rows() {
  std::vector<SyncFileItem> out;
  out.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    SyncFileItem it;
    it.webpath = pathOf(i);
    // The parent is the path up to its last slash, e.g. big/sub7 for big/sub7/file7.
    it.parent = it.webpath.substr(0, it.webpath.rfind('/'));
    it.file = true;
    // Odd rows get status 5 and even rows status 3. The raw download pick asks for {5, 2} and the
    // upload pick for {8, 3, 1}, so both directions find a row waiting.
    it.status = i % 2 ? 5 : 3;
    it.size = static_cast<uint64_t>(i) * 17;
    it.last = 1700000000u + static_cast<uint64_t>(i);
    // The hash is never empty, so every row enters the partial index SYNC_hashed.
    it.filehash = std::string(40, static_cast<char>('a' + i % 6));
    it.membername = "member";
    out.push_back(std::move(it));
  }
  return out;
}

// Measures wall time in milliseconds on the steady clock, which does not jump when the system
// clock is set.
double ms(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

using Figures = std::map<std::string, double>;

// ---- Syncdb ----
Figures ours(const std::string& file, const std::vector<SyncFileItem>& items) {
  Figures f;
  Syncdb db(file);
  size_t stored = 0;
  f["insert"] = ms([&] { stored = db.add_new_files(items); });
  // A short insert is only printed; its time is still kept as a figure.
  if (stored != items.size()) std::printf("insert stored %zu\n", stored);
  f["picks"] = ms([&] {
    for (int i = 0; i < kPicks; ++i) {
      // Each picked path is stamped at once, so the next pick moves on to another row.
      db.update_acttime(db.get_download().webpath);
      db.update_acttime(db.get_upload().webpath);
    }
  });
  int64_t count = 0;
  f["count"] = ms([&] {
    for (int i = 0; i < kCounts; ++i) count += db.getAllNeedSyncCount();
  });
  // Expects every row to count on each call: 100,000 × 20 = 2,000,000. rows() makes only statuses
  // 3 and 5, and the raw count excludes only 4 and 7.
  if (count != int64_t{kRows} * kCounts) std::printf("count %lld\n", static_cast<long long>(count));
  bool ok = false;
  f["rename"] = ms([&] { ok = db.rename("big", "huge"); });
  // Row 7 was big/sub7/file7 before the rename, so it must now be found under huge.
  if (!ok || db.get_single_file("huge/sub7/file7").webpath.empty()) std::printf("rename failed\n");
  db.close();
  return f;
}

// ---- the raw C API, the same statements ----
class Raw {
public:
  // Return codes are not checked, and exec passes no error pointer, so a failing step here is
  // silent.
  explicit Raw(const std::string& file) {
    sqlite3_open(file.c_str(), &db_);
    // qvfold must be registered before the CREATE INDEX lines below, whose expressions call it.
    Syncdb::registerFunctions(db_);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // A negative cache_size is in KiB: -32768 asks for a 32 MiB page cache.
    exec("PRAGMA cache_size=-32768");
    exec("CREATE TABLE IF NOT EXISTS SYNC(path varchar[1000],parent varchar[1000],type int, filehash char[40],"
         "filesize bigint,last bigint,status int,version int,memberid int,membername varchar[50],diskversion int,"
         "lock int,actlast bigint,PRIMARY KEY (path));");
    exec("CREATE INDEX IF NOT EXISTS SYNC_fold ON SYNC(qvfold(path));");
    exec("CREATE INDEX IF NOT EXISTS SYNC_foldparent ON SYNC(qvfold(parent));");
    // Serves the pick queries: equality on status, a range on actlast, and the order by actlast,
    // path.
    exec("CREATE INDEX IF NOT EXISTS SYNC_handoff ON SYNC(status,actlast,path);");
    exec("CREATE INDEX IF NOT EXISTS SYNC_hashed ON SYNC(filehash) WHERE filehash<>'';");
  }
  ~Raw() { sqlite3_close(db_); }
  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3* db() const { return db_; }

  // Prepare, bind, step to the end, finalize: what one engine call does.
  // `text` columns of the first row are copied out.
  template <class Bind>
  std::string run(const char* sql, Bind&& bind) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    bind(st);
    std::string first;
    bool seen = false;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Later rows are still stepped, so an update runs to SQLITE_DONE and a query runs to its
      // end, as the engine's call does.
      if (seen) continue;
      seen = true;
      // A whole row is read, as the engine reads it into its record.
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* t = sqlite3_column_text(st, c);
        // With select * column 0 is path, the table's first column. A count query returns its
        // count here. The result stays empty when there is no row or the value is NULL.
        if (c == 0 && t) first = reinterpret_cast<const char*>(t);
      }
    }
    sqlite3_finalize(st);
    return first;
  }

private:
  sqlite3* db_ = nullptr;
};

void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as folded + "/" may die
  // before the step.
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Tries each status in order. For each it looks first at rows with actlast below now, then at rows
// stamped more than 600 s after now, and returns the first path found. It returns empty when no
// status matches.
std::string rawPick(Raw& raw, std::initializer_list<int64_t> statuses, int64_t now) {
  for (int64_t s : statuses) {
    for (int half = 0; half < 2; ++half) {
      const std::string p =
          raw.run(half == 0 ? "select * from SYNC where status=? and actlast<? order by actlast asc, path asc limit 1"
                            : "select * from SYNC where status=? and actlast>? order by actlast asc, path asc limit 1",
                  [&](sqlite3_stmt* st) {
                    sqlite3_bind_int64(st, 1, s);
                    sqlite3_bind_int64(st, 2, half == 0 ? now : now + 600);
                  });
      if (!p.empty()) return p;
    }
  }
  return {};
}

void rawStamp(Raw& raw, const std::string& path) {
  // The left side is the indexed expression qvfold(path), so the lookup can use SYNC_fold.
  raw.run("update SYNC set actlast=? where qvfold(path)=?", [&](sqlite3_stmt* st) {
    sqlite3_bind_int64(st, 1, Syncdb::now());
    bindText(st, 2, plat::foldCase(path));
  });
}

Figures reference(const std::string& file, const std::vector<SyncFileItem>& items) {
  Figures f;
  Raw raw(file);
  f["insert"] = ms([&] {
    // All 100,000 inserts share one exclusive transaction and one prepared statement, rebound and
    // reset for each row.
    raw.exec("begin exclusive transaction");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw.db(),
                       "insert into SYNC (path,parent,type,filehash,filesize,last,status,version,diskversion,lock,"
                       "memberid,membername,actlast) values(?,?,?,?,?,?,?,?,?,?,?,?,0);",
                       -1, &st, nullptr);
    for (const auto& it : items) {
      bindText(st, 1, it.webpath);
      bindText(st, 2, it.parent);
      sqlite3_bind_int64(st, 3, it.file ? 1 : 0);
      bindText(st, 4, it.filehash);
      sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(it.size));
      sqlite3_bind_int64(st, 6, static_cast<sqlite3_int64>(it.last));
      sqlite3_bind_int64(st, 7, it.status);
      sqlite3_bind_int64(st, 8, it.version);
      sqlite3_bind_int64(st, 9, it.diskversion);
      sqlite3_bind_int64(st, 10, it.lock);
      sqlite3_bind_int64(st, 11, it.memberid);
      bindText(st, 12, it.membername);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    raw.exec("commit");
  });
  f["picks"] = ms([&] {
    // now is read once. A stamp sets actlast to Syncdb::now(), so while that clock does not go
    // back, a stamped row no longer matches actlast<now and drops out of later picks.
    const int64_t now = Syncdb::now();
    for (int i = 0; i < kPicks; ++i) {
      rawStamp(raw, rawPick(raw, {5, 2}, now));
      rawStamp(raw, rawPick(raw, {8, 3, 1}, now));
    }
  });
  f["count"] = ms([&] {
    for (int i = 0; i < kCounts; ++i) {
      raw.run("select count(*) as 'synccount' from SYNC where status!=? and status!=?;", [](sqlite3_stmt* st) {
        sqlite3_bind_int64(st, 1, 4);
        sqlite3_bind_int64(st, 2, 7);
      });
    }
  });
  f["rename"] = ms([&] {
    const std::string oldp = "big", newp = "huge", folded = plat::foldCase(oldp);
    raw.exec("begin exclusive transaction");
    // Renames the folder's own row. rows() makes only files, so this matches no row here.
    raw.run("update SYNC set path=? where qvfold(path)=?", [&](sqlite3_stmt* st) {
      bindText(st, 1, newp);
      bindText(st, 2, folded);
    });
    // Because '0' follows '/' in byte order, the half-open range [big/, big0) holds exactly the
    // folded paths that begin with "big/". substr keeps the tail after the old prefix:
    // big/sub7/file7 becomes huge/sub7/file7.
    raw.run("update SYNC set path=?||substr(path,length(?)+1),parent=?||substr(parent,length(?)+1) where "
            "(qvfold(path)>=? and qvfold(path)<?)",
            [&](sqlite3_stmt* st) {
              bindText(st, 1, newp);
              bindText(st, 2, oldp);
              bindText(st, 3, newp);
              bindText(st, 4, oldp);
              bindText(st, 5, folded + "/");
              bindText(st, 6, folded + "0");
            });
    raw.exec("commit");
  });
  return f;
}

}  // namespace

int main() {
  const std::string dir = plat::makeTemporaryDirectory("syncbench");
  const auto items = rows();
  // Interleaved pairs: each round measures both sides on fresh files.
  std::map<std::string, std::vector<double>> oursRuns, rawRuns;
  const auto keep = [](std::map<std::string, std::vector<double>>& runs, const Figures& f) {
    for (const auto& [k, v] : f) runs[k].push_back(v);
  };
  // pairCount comes from figure.h (BENCH_PAIRS).
  const size_t rounds = qvbench::pairCount();
  for (size_t r = 0; r < rounds; ++r) {
    // Alternate which side runs first, so neither always finds a warm cache.
    const std::string a = dir + "/ours" + std::to_string(r) + ".db", b = dir + "/raw" + std::to_string(r) + ".db";
    if (r % 2) {
      // On odd rounds the raw side runs first. Its figures are held back until ours are kept, so
      // both vectors stay in round order for pairing.
      const Figures raw = reference(b, items);
      keep(oursRuns, ours(a, items));
      keep(rawRuns, raw);
    } else {
      keep(oursRuns, ours(a, items));
      keep(rawRuns, reference(b, items));
    }
    // Both databases are removed after each round, so the next round starts from empty files.
    plat::removeTree(a), plat::removeTree(b);
  }
  std::printf("\nSyncdb against the raw SQLite C API (%s), 100,000 rows, medians of %zu pairs:\n",
              sqlite3_libversion(), rounds);
  const struct {
    const char* key;
    const char* what;
  } lines[] = {{"insert", "insert 100,000 rows, one transaction"},
               {"picks", "1,000 download + 1,000 upload picks"},
               {"count", "20 counts of items still to sync"},
               {"rename", "rename a folder of 50,000 rows"}};
  int status = 0;
  for (const auto& l : lines) {
    // The ratio a / b is above 1 when Syncdb is slower than the raw C API.
    const double a = qvbench::median(oursRuns[l.key]), b = qvbench::median(rawRuns[l.key]);
    std::printf("%-40s Syncdb %9.2f ms   raw C API %9.2f ms   ratio %.2fx (goal <= 1.30x)\n", l.what, a, b, a / b);
  }
  std::printf("\n");
  for (const auto& l : lines) {
    // Any false from reportPairs makes the exit status 1. The other figures are still reported.
    if (!qvbench::reportPairs(std::string("Syncdb: ") + l.what, "ms", "raw SQLite C API", "<=1.3", oursRuns[l.key],
                              rawRuns[l.key]))
      status = 1;
  }
  plat::removeTree(dir);
  return status;
}
