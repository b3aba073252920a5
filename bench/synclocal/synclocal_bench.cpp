// The local road on a generated tree of 100,000 files in 5,000 folders:
//   - the start-up scan (scandir of the root, which also marks what is
//     missing) into an empty database, and the restart scan of the same unchanged tree with
//     every row in step, each without and with the scan's pacing; beside
//     `find` printing size and time of every entry (a stat each) of the same
//     tree in the same run, the floor;
//   - a burst of 10,000 new files until every row is recorded by the
//     engine's own watcher (none lost to a rescan);
//   - an engine watching the 100,000 synced files, idle: CPU and memory;
//   - the transfer hand-off (get_upload, get_download) with 100,000 rows
//     waiting, beside the same calls with 1,000 waiting: a hand-out must not
//     grow with the queue.
// Each measurement runs in a child process of its own, so that its CPU time
// and peak memory are its own.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Framework/Sqlite/SQDatabaseQueue.h"
#include "app/core/AppServices.h"
#include "app/core/UserData.h"
#include "app/sync/SyncManager.h"
#include "bench/common/figure.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/run_loop.h"

namespace {

constexpr int kFolders = 5000, kPerFolder = 20, kBurst = 10000;
constexpr double kIdleSeconds = 20;
constexpr int kHandoffCalls = 1000;

double wallNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpuNow() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double rssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

struct Result {
  double wall = 0, cpu = 0, peakMiB = 0, extra = 0;
};

// Runs `body` in a child; its wall time, CPU time and peak RSS come back,
// with one number of its own (`extra`).
template <class F>
Result inChild(F&& body) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(nullptr);  // or the child prints the parent's pending output again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Result r = body();
    const std::string line =
        std::to_string(r.wall) + " " + std::to_string(r.cpu) + " " + std::to_string(r.extra) + "\n";
    ssize_t n = ::write(fds[1], line.data(), line.size());
    (void)n;
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[256] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  Result r;
  if (n > 0) std::sscanf(buf, "%lf %lf %lf", &r.wall, &r.cpu, &r.extra);
  r.peakMiB = u.ru_maxrss / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("a measurement failed\n");
  return r;
}

void useAccount(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  plat::MainThread::setCurrentThreadAsMain();
  AppServices& app = AppServices::shared();
  app.setBLink(false);
  auto ud = std::make_shared<UserData>();
  ud->setUserID(1);
  ud->setMountID(1);
  app.setUserdata(ud);
}

int64_t rowCount(const std::string& db) {
  sqlite3* h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "select count(*) from SYNC", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

// The start-up scan of the engine.
Result scan(const std::string& home, bool pacing, bool markSynced) {
  return inChild([&] {
    useAccount(home);
    Result r;
    {
      SyncManager m(home + "/Quorva/", false, false);
      m.setPacing(pacing);
      const double w0 = wallNow(), c0 = cpuNow();
      // What the first pass after a start does locally: the scan marks what
      // is missing as it goes.
      m.scandir(m.syncpath());
      r.wall = wallNow() - w0, r.cpu = cpuNow() - c0;
      r.extra = static_cast<double>(rowCount(m.syncdb()->dbQueue()->path()));
      if (markSynced) {
        // As if every file had been uploaded since: the restart finds them in step.
        sqlite3* h = nullptr;
        sqlite3_open(m.syncdb()->dbQueue()->path().c_str(), &h);
        Syncdb::registerFunctions(h);
        sqlite3_exec(h,
                     "update SYNC set status=4, diskversion=version, filehash=case when type=1 then "
                     "'0123456789abcdef0123456789abcdef01234567' else '' end",
                     nullptr, nullptr, nullptr);
        sqlite3_close(h);
      }
    }
    return r;
  });
}

// The rows the initial scan writes, written straight into a fresh table:
// what the table alone costs.
Result straight(const std::string& dir) {
  return inChild([&] {
    Result r;
    std::vector<SyncFileItem> items;
    for (int t = 0; t < kFolders / 100; ++t) {
      SyncFileItem top;
      top.webpath = "top" + std::to_string(t), top.status = syncstatus::toUpload;
      items.push_back(top);
    }
    for (int d = 0; d < kFolders; ++d) {
      const std::string parent = "top" + std::to_string(d / 100);
      SyncFileItem sub;
      sub.webpath = parent + "/sub" + std::to_string(d), sub.parent = parent, sub.status = syncstatus::toUpload;
      items.push_back(sub);
      for (int f = 0; f < kPerFolder; ++f) {
        SyncFileItem it;
        it.webpath = sub.webpath + "/file" + std::to_string(f) + ".txt", it.parent = sub.webpath;
        it.file = true, it.size = 20, it.last = 1700000000, it.status = syncstatus::toUpload;
        items.push_back(std::move(it));
      }
    }
    Syncdb db(dir + "/straight.db");
    const double w0 = wallNow(), c0 = cpuNow();
    r.extra = static_cast<double>(db.add_new_files(items));
    r.wall = wallNow() - w0, r.cpu = cpuNow() - c0;
    return r;
  });
}

// Runs SQL on the engine's database from outside, as the plug-in would.
void execSql(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    Syncdb::registerFunctions(h);
    char* err = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) std::printf("sql failed: %s\n", err);
    sqlite3_free(err);
  }
  sqlite3_close(h);
}

// kHandoffCalls hand-outs of one direction with `waiting` files waiting (the
// folders in step): the mean time of a call in ms; `extra` counts the jobs
// handed out, which must be every call.
Result handoff(const std::string& home, bool upload, int waiting) {
  return inChild([&] {
    useAccount(home);
    Result r;
    SyncManager m(home + "/Quorva/", false, false);
    const std::string db = m.syncdb()->dbQueue()->path();
    m.syncdb()->close();
    // Downloads need a content hash that neither cache holds.
    execSql(db, "update SYNC set status=4, actlast=0; update SYNC set status=" +
                    std::to_string(upload ? syncstatus::toUpload : syncstatus::toDownload) +
                    (upload ? "" : ", filehash=printf('%040x', rowid), filesize=20") +
                    " where rowid in (select rowid from SYNC where type=1 order by rowid limit " +
                    std::to_string(waiting) + ")");
    const double w0 = wallNow(), c0 = cpuNow();
    int jobs = 0;
    for (int i = 0; i < kHandoffCalls; ++i) {
      const TransItem item = upload ? m.get_upload() : m.get_download();
      jobs += item.itemid == 1 ? 1 : 0;
    }
    r.wall = wallNow() - w0, r.cpu = cpuNow() - c0;
    r.extra = jobs;
    return r;
  });
}

double floorScan(const std::string& root) {
  const std::string cmd = "find '" + root + "' -printf '%s %T@\\n' > /dev/null";
  const double w0 = wallNow();
  if (std::system(cmd.c_str()) != 0) std::printf("find failed\n");
  return wallNow() - w0;
}

void report(const std::string& figure, double ours, const std::string& unit, const std::string& reference, double value,
            const std::string& goal) {
  qvbench::reportFigure({figure, ours, unit, reference, value, goal});
}

void handoffFigures(const std::string& home) {
  for (const bool upload : {true, false}) {
    const char* call = upload ? "get_upload" : "get_download";
    // Alternating, best of three: a call of get_upload makes a file (the
    // upload copy), whose cost on a file system that has just lost 100,000
    // files varies from run to run more than the queue can make it vary.
    Result many, few;
    for (int rep = 0; rep < 3; ++rep) {
      const Result f = handoff(home, upload, kHandoffCalls), m = handoff(home, upload, kFolders * kPerFolder);
      if (rep == 0 || f.wall < few.wall) few = f;
      if (rep == 0 || m.wall < many.wall) many = m;
    }
    const double perMany = 1000 * many.wall / kHandoffCalls, perFew = 1000 * few.wall / kHandoffCalls;
    std::printf("hand-off %s: %.3f ms a call with %d waiting (%.0f jobs), %.3f ms with %d waiting (%.0f jobs)\n", call,
                perMany, kFolders * kPerFolder, many.extra, perFew, kHandoffCalls, few.extra);
    report(std::string("hand-off latency, ") + call + ", 100k rows waiting (ms a call)", perMany, "ms",
           std::string("the same calls with 1,000 rows waiting"), perFew, "<=1.5");
    report(std::string("hand-off, ") + call + ", jobs handed out of 1,000 calls", many.extra, "jobs", "every call",
           kHandoffCalls, ">=1");
  }
}

}  // namespace

// With --scans, only the scans without pacing (for profiling); with
// --handoff, the initial scan and the hand-off.
int main(int argc, char** argv) {
  const bool scansOnly = argc > 1 && std::string(argv[1]) == "--scans";
  const std::string base = plat::makeTemporaryDirectory("synclocal");
  const std::string home = base + "/home";
  const std::string root = home + "/Quorva/个人的文件";
  plat::makeDirectories(root);
  std::printf("generating %d files in %d folders\n", kFolders * kPerFolder, kFolders);
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/top" + std::to_string(d / 100) + "/sub" + std::to_string(d);
    plat::makeDirectories(folder);
    for (int f = 0; f < kPerFolder; ++f) {
      std::ofstream(folder + "/file" + std::to_string(f) + ".txt") << "content of " << d << "/" << f << "\n";
    }
  }
  floorScan(root);  // warm
  const std::string config = home + "/.quorvacfg";
  const Result table = straight(base);
  std::printf("the same rows written straight into a fresh table: %.3f s (%.0f rows)\n", table.wall, table.extra);
  if (argc > 1 && std::string(argv[1]) == "--handoff") {
    scan(home, false, true);
    handoffFigures(home);
    plat::removeTree(base);
    return 0;
  }
  // Interleaved pairs on a shared machine: each scan is followed by find +
  // stat of the same tree, and every initial scan starts from no database.
  std::vector<double> initialWall, initialCpu, initialFloor, restartWall, restartCpu, restartFloor;
  Result initial, restart;
  for (size_t i = 0; i < (scansOnly ? 1 : qvbench::pairCount()); ++i) {
    plat::removeTree(config);
    initial = scan(home, false, true);
    initialWall.push_back(initial.wall), initialCpu.push_back(initial.cpu);
    initialFloor.push_back(floorScan(root));
    restart = scan(home, false, false);
    restartWall.push_back(restart.wall), restartCpu.push_back(restart.cpu);
    restartFloor.push_back(floorScan(root));
  }
  const double floor = qvbench::median(initialFloor);
  std::printf("floor: find + stat of the tree %.3f s (median)\n", floor);
  if (scansOnly) {
    std::printf("initial %.3f s (cpu %.3f s), restart %.3f s (cpu %.3f s), floor %.3f s\n", initial.wall, initial.cpu,
                restart.wall, restart.cpu, floor);
    plat::removeTree(base);
    return 0;
  }
  plat::removeTree(config);
  const Result initialPaced = scan(home, true, true);
  const Result restartPaced = scan(home, true, false);
  std::printf(
      "initial scan %.3f s (cpu %.3f s, peak %.1f MiB, %.0f rows); restart %.3f s (cpu %.3f s, peak %.1f MiB) "
      "(medians of %zu pairs; peaks and rows of the last)\n",
      qvbench::median(initialWall), qvbench::median(initialCpu), initial.peakMiB, initial.extra,
      qvbench::median(restartWall), qvbench::median(restartCpu), restart.peakMiB, initialWall.size());
  std::printf("paced: initial %.1f s (cpu %.3f s), restart %.1f s (cpu %.3f s)\n", initialPaced.wall, initialPaced.cpu,
              restartPaced.wall, restartPaced.cpu);
  // The pacing sleeps 10 ms at the 20th, 40th... entry of a folder and
  // before each subfolder.
  const int tops = kFolders / 100;
  auto everyTwenty = [](int entries) { return entries > 0 ? (entries - 1) / 20 : 0; };
  const double sleeps =
      0.01 * (everyTwenty(tops) + tops + tops * (everyTwenty(100) + 100) + kFolders * everyTwenty(kPerFolder));
  qvbench::reportPairs("local scan, initial, 100k files into an empty database (s)", "s", "find + stat of the tree",
                       "<=2", initialWall, initialFloor);
  qvbench::reportPairs("local scan, restart, 100k files in step (s)", "s", "find + stat of the tree", "<=1.5",
                       restartWall, restartFloor);
  std::vector<double> floorAndTable;
  for (double f : initialFloor) floorAndTable.push_back(f + table.wall);
  qvbench::reportPairs("local scan, initial, beside its rows written straight (s)", "s",
                       "find + stat, then the rows written straight", "<=1.5", initialWall, floorAndTable);
  qvbench::reportPairs("local scan, initial, CPU (s)", "s", "find + stat of the tree (wall)", "<=3", initialCpu,
                       initialFloor);
  qvbench::reportPairs("local scan, restart, CPU (s)", "s", "find + stat of the tree (wall)", "<=2", restartCpu,
                       restartFloor);
  report("local scan, initial, peak RSS (MiB)", initial.peakMiB, "MiB", "the 200 MiB limit", 200, "<=1");
  report("local scan, restart, peak RSS (MiB)", restart.peakMiB, "MiB", "the 200 MiB limit", 200, "<=1");
  report("local scan, initial, paced (s)", initialPaced.wall, "s", "the pacing's own sleeps", sleeps, "<=1.5");
  report("local scan, restart, paced (s)", restartPaced.wall, "s", "the pacing's own sleeps", sleeps, "<=1.5");

  // A burst of new files through the engine's own watcher.
  const std::string burstHome = base + "/burst";
  const Result burst = inChild([&] {
    useAccount(burstHome);
    Result r;
    SyncManager m(burstHome + "/Quorva/", false, false);
    m.setPacing(false);
    m.start();
    while (!m.bScaned()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string dir = m.syncpath() + "burst";
    const std::string db = m.syncdb()->dbQueue()->path();
    const double w0 = wallNow(), c0 = cpuNow();
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < kBurst; ++i) std::ofstream(dir + "/b" + std::to_string(i)) << i;
    const double made = wallNow() - w0;
    while (rowCount(db) < kBurst + 1 && wallNow() - w0 < 600)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.wall = wallNow() - w0, r.cpu = cpuNow() - c0;
    r.extra = static_cast<double>(m.watcherRescans());
    std::printf("burst: files made in %.3f s, %lld rows, %.0f rescans\n", made, static_cast<long long>(rowCount(db)),
                r.extra);
    std::fflush(stdout);
    m.exit();
    return r;
  });
  // No tool does this; the reference is making the files alone, once more.
  const std::string plain = base + "/plain";
  plat::makeDirectories(plain);
  const double p0 = wallNow();
  for (int i = 0; i < kBurst; ++i) std::ofstream(plain + "/b" + std::to_string(i)) << i;
  const double makeOnly = wallNow() - p0;
  report("10k new files until every row is recorded (s)", burst.wall, "s", "making the 10k files alone", makeOnly,
         "<=20");
  report("10k new files: rescans needed (none lost)", burst.extra, "rescans", "no rescan", 1, "<=0");

  // An engine watching 100,000 synced files, idle.
  const Result idle = inChild([&] {
    useAccount(home);
    Result r;
    SyncManager m(home + "/Quorva/", false, false);
    m.setPacing(false);
    m.start();
    while (!m.bScaned()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double w0 = wallNow(), c0 = cpuNow();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    r.wall = wallNow() - w0, r.cpu = cpuNow() - c0;
    r.extra = rssMiB();
    m.exit();
    return r;
  });
  std::printf("idle: %.3f s CPU in %.1f s, RSS %.1f MiB (peak %.1f MiB)\n", idle.cpu, idle.wall, idle.extra,
              idle.peakMiB);
  report("idle engine watching 100k files, CPU (% of a core)", 100 * idle.cpu / idle.wall, "%", "one core", 100,
         "<=0.01");
  report("idle engine watching 100k files, RSS (MiB)", idle.extra, "MiB", "the 200 MiB limit", 200, "<=1");
  handoffFigures(home);
  plat::removeTree(base);
  return 0;
}
