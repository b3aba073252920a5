// The local road on a generated tree of 100,000 files in 5,000 folders:
//   - the start-up scan (scandir of the root, which also marks what is
//     missing) into an empty database, and the restart scan of the same unchanged tree with
//     every row in step, beside `find` printing size and time of every
//     entry (a stat each) of the same tree in the same run, the floor; and
//     both with the scan's pacing on a tree of the same shape of 20,000
//     files, beside the pacing's own sleeps;
//   - a burst of 10,000 new files until every row is recorded by the
//     engine's own watcher (none lost to a rescan);
//   - an engine watching the 100,000 synced files, idle: CPU and memory;
//   - the transfer hand-off (get_upload, get_download) with 100,000 rows
//     waiting, beside the same calls with 1,000 waiting: a hand-out must not
//     grow with the queue.
// Each measurement runs in a child process of its own, so that its CPU time
// and peak memory are its own. Every figure is measured BENCH_PAIRS times
// (figure.h): times as interleaved pairs, limits and counts judged by their
// worst run; a run that fails writes a failing line.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Framework/Sqlite/SQDatabaseQueue.h"
#include "app/core/AppServices.h"
#include "app/core/UserData.h"
#include "app/sync/SyncManager.h"
#include "bench/common/figure.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/run_loop.h"

namespace {

constexpr int kFolders = 5000, kPerFolder = 20, kBurst = 10000;
// The paced scans' tree: the same shape, a fifth of the folders.
constexpr int kPacedFolders = 1000;
// Rows a scan records: every file, folder and top folder of the tree.
constexpr int64_t kTreeRows = kFolders * (kPerFolder + 1) + kFolders / 100;
constexpr int64_t kPacedRows = kPacedFolders * (kPerFolder + 1) + kPacedFolders / 100;
constexpr double kBurstTimeout = 600;
// One idle window: BENCH_PAIRS of them in a row cover more idle time than
// the single 20 s window they replace, and a short window shows a wake-up
// in it the more, not the less.
constexpr double kIdleSeconds = 10;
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
  std::vector<double> more;  // a series of its own (the idle windows)
  bool ok = true;            // the body clears it when its work went wrong
};

// Runs `body` in a child; its wall time, CPU time and peak RSS come back,
// with numbers of its own (`extra`, `more`). ok is false when the body said
// so, or the child crashed or sent nothing.
template <class F>
Result inChild(F&& body) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(nullptr);  // or the child prints the parent's pending output again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Result r = body();
    std::ostringstream out;
    out.precision(17);
    out << (r.ok ? 1 : 0) << ' ' << r.wall << ' ' << r.cpu << ' ' << r.extra;
    for (double v : r.more) out << ' ' << v;
    out << '\n';
    const std::string line = out.str();
    ssize_t n = ::write(fds[1], line.data(), line.size());
    (void)n;
    std::fflush(nullptr);
    ::_exit(r.ok ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  Result r;
  std::istringstream in(text);
  int ok = 0;
  r.ok = static_cast<bool>(in >> ok >> r.wall >> r.cpu >> r.extra) && ok == 1;
  for (double v; in >> v;) r.more.push_back(v);
  r.peakMiB = u.ru_maxrss / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.ok = false;
  if (!r.ok) std::printf("a measurement failed (status %d)\n", status);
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

// False when a measurement failed (its figures say so).
bool handoffFigures(const std::string& home) {
  bool allOk = true;
  for (const bool upload : {true, false}) {
    const char* call = upload ? "get_upload" : "get_download";
    // Interleaved pairs, 100,000 waiting then 1,000 waiting: a call of
    // get_upload makes a file (the upload copy), whose cost on a file system
    // that has just lost 100,000 files varies from run to run more than the
    // queue can make it vary.
    std::vector<double> perMany, perFew, jobs;
    std::string failure;
    for (size_t rep = 0; rep < qvbench::pairCount(); ++rep) {
      const Result m = handoff(home, upload, kFolders * kPerFolder), f = handoff(home, upload, kHandoffCalls);
      if (!m.ok || !f.ok) {
        failure = "a measurement in run " + std::to_string(rep + 1) + " failed";
        break;
      }
      // The calls beside ours must hand out a job each, or they measure something else.
      if (f.extra != kHandoffCalls) {
        failure = "the calls with 1,000 waiting handed out " + std::to_string(static_cast<int>(f.extra)) + " jobs";
        break;
      }
      perMany.push_back(1000 * m.wall / kHandoffCalls), perFew.push_back(1000 * f.wall / kHandoffCalls);
      jobs.push_back(m.extra);
      std::printf("hand-off %s: %.3f ms a call with %d waiting (%.0f jobs), %.3f ms with %d waiting (%.0f jobs)\n",
                  call, perMany.back(), kFolders * kPerFolder, m.extra, perFew.back(), kHandoffCalls, f.extra);
    }
    const std::string latency = std::string("hand-off latency, ") + call + ", 100k rows waiting (ms a call)";
    const std::string handed = std::string("hand-off, ") + call + ", jobs handed out of 1,000 calls";
    if (!failure.empty()) {
      qvbench::reportFailure(latency, "ms", "the same calls with 1,000 rows waiting", "<=1.5", failure);
      qvbench::reportFailure(handed, "jobs", "every call", ">=1", failure);
      allOk = false;
      continue;
    }
    qvbench::reportPairs(latency, "ms", "the same calls with 1,000 rows waiting", "<=1.5", perMany, perFew);
    qvbench::reportWorst(handed, "jobs", "every call", ">=1", jobs, kHandoffCalls);
  }
  return allOk;
}

// A tree of `folders` folders of kPerFolder files, 100 folders to a top folder.
void makeTree(const std::string& root, int folders) {
  plat::makeDirectories(root);
  for (int d = 0; d < folders; ++d) {
    const std::string folder = root + "/top" + std::to_string(d / 100) + "/sub" + std::to_string(d);
    plat::makeDirectories(folder);
    for (int f = 0; f < kPerFolder; ++f) {
      std::ofstream(folder + "/file" + std::to_string(f) + ".txt") << "content of " << d << "/" << f << "\n";
    }
  }
}

// The sleeps of the scan's pacing on such a tree: 10 ms at the 20th, 40th...
// entry of a folder and before each subfolder.
double pacingSleeps(int folders) {
  const int tops = folders / 100;
  auto everyTwenty = [](int entries) { return entries > 0 ? (entries - 1) / 20 : 0; };
  return 0.01 * (everyTwenty(tops) + tops + tops * (everyTwenty(100) + 100) + folders * everyTwenty(kPerFolder));
}

}  // namespace

// With --scans, only the scans without pacing (for profiling: BENCH_PAIRS
// pairs, each printed); with
// --handoff, the initial scan and the hand-off.
int main(int argc, char** argv) {
  const bool scansOnly = argc > 1 && std::string(argv[1]) == "--scans";
  const std::string base = plat::makeTemporaryDirectory("synclocal");
  const std::string home = base + "/home";
  const std::string root = home + "/Quorva/个人的文件";
  std::printf("generating %d files in %d folders\n", kFolders * kPerFolder, kFolders);
  const double made0 = wallNow();
  makeTree(root, kFolders);
  std::printf("tree made in %.1f s\n", wallNow() - made0);
  floorScan(root);  // warm
  const std::string config = home + "/.quorvacfg";
  const Result table = straight(base);
  std::printf("the same rows written straight into a fresh table: %.3f s (%.0f rows)\n", table.wall, table.extra);
  if (argc > 1 && std::string(argv[1]) == "--handoff") {
    scan(home, false, true);
    const bool ok = handoffFigures(home);
    plat::removeTree(base);
    return ok ? 0 : 1;
  }
  bool allOk = true;
  // Interleaved pairs on a shared machine: each scan is followed by find +
  // stat of the same tree, and every initial scan starts from no database.
  // Each scan is checked to record every entry of the tree.
  std::vector<double> initialWall, initialCpu, initialFloor, restartWall, restartCpu, restartFloor;
  std::vector<double> initialPeak, restartPeak;
  Result initial, restart;
  std::string scanFailure;
  for (size_t i = 0; i < qvbench::pairCount(); ++i) {
    plat::removeTree(config);
    initial = scan(home, false, true);
    initialFloor.push_back(floorScan(root));
    restart = scan(home, false, false);
    restartFloor.push_back(floorScan(root));
    if (!initial.ok || !restart.ok || initial.extra != kTreeRows || restart.extra != kTreeRows) {
      scanFailure = "scan " + std::to_string(i + 1) + " failed or recorded " +
                    std::to_string(static_cast<long long>(initial.extra)) + " and " +
                    std::to_string(static_cast<long long>(restart.extra)) + " rows of " + std::to_string(kTreeRows);
      break;
    }
    if (scansOnly) {
      std::printf("pair %zu: initial %.3f s (cpu %.3f s), restart %.3f s (cpu %.3f s), floors %.3f %.3f s\n", i + 1,
                  initial.wall, initial.cpu, restart.wall, restart.cpu, initialFloor.back(), restartFloor.back());
    }
    initialWall.push_back(initial.wall), initialCpu.push_back(initial.cpu), initialPeak.push_back(initial.peakMiB);
    restartWall.push_back(restart.wall), restartCpu.push_back(restart.cpu), restartPeak.push_back(restart.peakMiB);
  }
  const double floor = qvbench::median(initialFloor);
  std::printf("floor: find + stat of the tree %.3f s (median)\n", floor);
  if (scansOnly) {
    std::vector<double> initialRatio, restartRatio;
    for (size_t i = 0; i < initialWall.size(); ++i) {
      initialRatio.push_back(initialWall[i] / initialFloor[i]), restartRatio.push_back(restartWall[i] / restartFloor[i]);
    }
    std::printf("initial %.3f s (cpu %.3f s), restart %.3f s (cpu %.3f s), floor %.3f s, ratios of the medians %.2f "
                "%.2f, of the pairs %.2f..%.2f and %.2f..%.2f%s\n",
                qvbench::median(initialWall), qvbench::median(initialCpu), qvbench::median(restartWall),
                qvbench::median(restartCpu), floor, qvbench::median(initialWall) / floor,
                qvbench::median(restartWall) / qvbench::median(restartFloor),
                initialRatio.empty() ? 0 : *std::min_element(initialRatio.begin(), initialRatio.end()),
                initialRatio.empty() ? 0 : *std::max_element(initialRatio.begin(), initialRatio.end()),
                restartRatio.empty() ? 0 : *std::min_element(restartRatio.begin(), restartRatio.end()),
                restartRatio.empty() ? 0 : *std::max_element(restartRatio.begin(), restartRatio.end()),
                scanFailure.empty() ? "" : " (failed)");
    plat::removeTree(base);
    return scanFailure.empty() ? 0 : 1;
  }
  if (scanFailure.empty()) {
    std::printf(
        "initial scan %.3f s (cpu %.3f s, peak %.1f MiB at most, %.0f rows); restart %.3f s (cpu %.3f s, peak %.1f "
        "MiB at most) (medians of %zu pairs)\n",
        qvbench::median(initialWall), qvbench::median(initialCpu),
        *std::max_element(initialPeak.begin(), initialPeak.end()), initial.extra, qvbench::median(restartWall),
        qvbench::median(restartCpu), *std::max_element(restartPeak.begin(), restartPeak.end()), initialWall.size());
    qvbench::reportPairs("local scan, initial, 100k files into an empty database (s)", "s", "find + stat of the tree",
                         "<=2", initialWall, initialFloor);
    qvbench::reportPairs("local scan, restart, 100k files in step (s)", "s", "find + stat of the tree", "<=1.5",
                         restartWall, restartFloor);
    std::vector<double> floorAndTable;
    for (double f : initialFloor) floorAndTable.push_back(f + table.wall);
    if (table.ok && table.extra == kTreeRows) {
      qvbench::reportPairs("local scan, initial, beside its rows written straight (s)", "s",
                           "find + stat, then the rows written straight", "<=1.5", initialWall, floorAndTable);
    } else {
      allOk = false;
      qvbench::reportFailure("local scan, initial, beside its rows written straight (s)", "s",
                             "find + stat, then the rows written straight", "<=1.5",
                             "the rows written straight failed or were not every row");
    }
    qvbench::reportPairs("local scan, initial, CPU (s)", "s", "find + stat of the tree (wall)", "<=3", initialCpu,
                         initialFloor);
    qvbench::reportPairs("local scan, restart, CPU (s)", "s", "find + stat of the tree (wall)", "<=2", restartCpu,
                         restartFloor);
    // Peak memory is a limit: the worst of the scans above is the figure.
    qvbench::reportWorst("local scan, initial, peak RSS (MiB)", "MiB", "the 200 MiB limit", "<=1", initialPeak, 200);
    qvbench::reportWorst("local scan, restart, peak RSS (MiB)", "MiB", "the 200 MiB limit", "<=1", restartPeak, 200);
  } else {
    allOk = false;
    const char* const figures[][3] = {
        {"local scan, initial, 100k files into an empty database (s)", "find + stat of the tree", "<=2"},
        {"local scan, restart, 100k files in step (s)", "find + stat of the tree", "<=1.5"},
        {"local scan, initial, beside its rows written straight (s)", "find + stat, then the rows written straight",
         "<=1.5"},
        {"local scan, initial, CPU (s)", "find + stat of the tree (wall)", "<=3"},
        {"local scan, restart, CPU (s)", "find + stat of the tree (wall)", "<=2"}};
    for (const auto& f : figures) qvbench::reportFailure(f[0], "s", f[1], f[2], scanFailure);
    qvbench::reportFailure("local scan, initial, peak RSS (MiB)", "MiB", "the 200 MiB limit", "<=1", scanFailure);
    qvbench::reportFailure("local scan, restart, peak RSS (MiB)", "MiB", "the 200 MiB limit", "<=1", scanFailure);
  }

  // The paced scans, on a tree of the same shape a fifth of the size: the
  // same pacing and the same work for each entry, against the pacing's own
  // sleeps (10.5 s here, 52.5 s on the 100k tree), so that the pairs fit in
  // the time one pass on the large tree took.
  const std::string pacedHome = base + "/paced";
  makeTree(pacedHome + "/Quorva/个人的文件", kPacedFolders);
  const double sleeps = pacingSleeps(kPacedFolders);
  std::vector<double> pacedInitial, pacedRestart;
  std::string pacedFailure;
  for (size_t i = 0; i < qvbench::pairCount(); ++i) {
    plat::removeTree(pacedHome + "/.quorvacfg");
    const Result a = scan(pacedHome, true, true), b = scan(pacedHome, true, false);
    if (!a.ok || !b.ok || a.extra != kPacedRows || b.extra != kPacedRows) {
      pacedFailure = "paced scan " + std::to_string(i + 1) + " failed or recorded " +
                     std::to_string(static_cast<long long>(a.extra)) + " and " +
                     std::to_string(static_cast<long long>(b.extra)) + " rows of " + std::to_string(kPacedRows);
      break;
    }
    std::printf("paced: initial %.1f s (cpu %.3f s), restart %.1f s (cpu %.3f s)\n", a.wall, a.cpu, b.wall, b.cpu);
    pacedInitial.push_back(a.wall), pacedRestart.push_back(b.wall);
  }
  const std::string pacedName = "local scan, " + std::to_string(kPacedFolders * kPerFolder / 1000) + "k files, ";
  if (pacedFailure.empty()) {
    qvbench::reportPairs(pacedName + "initial, paced (s)", "s", "the pacing's own sleeps", "<=1.5", pacedInitial,
                         std::vector<double>(pacedInitial.size(), sleeps));
    qvbench::reportPairs(pacedName + "restart, paced (s)", "s", "the pacing's own sleeps", "<=1.5", pacedRestart,
                         std::vector<double>(pacedRestart.size(), sleeps));
  } else {
    allOk = false;
    qvbench::reportFailure(pacedName + "initial, paced (s)", "s", "the pacing's own sleeps", "<=1.5", pacedFailure);
    qvbench::reportFailure(pacedName + "restart, paced (s)", "s", "the pacing's own sleeps", "<=1.5", pacedFailure);
  }
  plat::removeTree(pacedHome);

  // A burst of new files through the engine's own watcher, in a fresh
  // engine each run; the reference is making the files alone (no tool does
  // this), right after.
  const std::string burstHome = base + "/burst", plain = base + "/plain";
  std::vector<double> burstWall, makeOnly, rescans;
  std::string burstFailure;
  for (size_t i = 0; i < qvbench::pairCount(); ++i) {
    plat::removeTree(burstHome);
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
      int64_t rows = 0;
      while ((rows = rowCount(db)) < kBurst + 1 && wallNow() - w0 < kBurstTimeout)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r.wall = wallNow() - w0, r.cpu = cpuNow() - c0;
      r.extra = static_cast<double>(m.watcherRescans());
      r.ok = rows == kBurst + 1;
      std::printf("burst: files made in %.3f s, %lld rows, %.0f rescans\n", made, static_cast<long long>(rows),
                  r.extra);
      std::fflush(stdout);
      m.exit();
      return r;
    });
    plat::removeTree(plain);
    plat::makeDirectories(plain);
    const double p0 = wallNow();
    for (int f = 0; f < kBurst; ++f) std::ofstream(plain + "/b" + std::to_string(f)) << f;
    const double made = wallNow() - p0;
    if (!burst.ok) {
      burstFailure = "run " + std::to_string(i + 1) + " failed or did not record every row within " +
                     std::to_string(static_cast<int>(kBurstTimeout)) + " s";
      break;
    }
    burstWall.push_back(burst.wall), makeOnly.push_back(made), rescans.push_back(burst.extra);
  }
  plat::removeTree(burstHome), plat::removeTree(plain);
  if (burstFailure.empty()) {
    qvbench::reportPairs("10k new files until every row is recorded (s)", "s", "making the 10k files alone", "<=20",
                         burstWall, makeOnly);
    qvbench::reportWorst("10k new files: rescans needed (none lost)", "rescans", "no rescan", "<=0", rescans, 1);
  } else {
    allOk = false;
    qvbench::reportFailure("10k new files until every row is recorded (s)", "s", "making the 10k files alone", "<=20",
                           burstFailure);
    qvbench::reportFailure("10k new files: rescans needed (none lost)", "rescans", "no rescan", "<=0", burstFailure);
  }

  // An engine watching 100,000 synced files, idle: consecutive windows of
  // kIdleSeconds in one engine, each its CPU and the RSS at its end; both are
  // limits, the worst window is the figure (memory that grows from window to
  // window shows there too).
  const Result idle = inChild([&] {
    useAccount(home);
    Result r;
    SyncManager m(home + "/Quorva/", false, false);
    m.setPacing(false);
    m.start();
    while (!m.bScaned()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (size_t i = 0; i < qvbench::pairCount(); ++i) {
      const double w0 = wallNow(), c0 = cpuNow();
      std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
      const double wall = wallNow() - w0, cpu = cpuNow() - c0;
      r.more.push_back(100 * cpu / wall), r.more.push_back(rssMiB());
      r.wall += wall, r.cpu += cpu;
    }
    m.exit();
    return r;
  });
  std::vector<double> idleCpu, idleRss;
  for (size_t i = 0; i + 1 < idle.more.size(); i += 2) idleCpu.push_back(idle.more[i]), idleRss.push_back(idle.more[i + 1]);
  if (idle.ok && idleCpu.size() == qvbench::pairCount()) {
    std::printf("idle: %.3f s CPU in %.1f s, RSS at most %.1f MiB (peak %.1f MiB)\n", idle.cpu, idle.wall,
                *std::max_element(idleRss.begin(), idleRss.end()), idle.peakMiB);
    qvbench::reportWorst("idle engine watching 100k files, CPU (% of a core)", "%", "one core", "<=0.01", idleCpu, 100);
    qvbench::reportWorst("idle engine watching 100k files, RSS (MiB)", "MiB", "the 200 MiB limit", "<=1", idleRss, 200);
  } else {
    allOk = false;
    qvbench::reportFailure("idle engine watching 100k files, CPU (% of a core)", "%", "one core", "<=0.01",
                           "the idle engine failed");
    qvbench::reportFailure("idle engine watching 100k files, RSS (MiB)", "MiB", "the 200 MiB limit", "<=1",
                           "the idle engine failed");
  }
  allOk = handoffFigures(home) && allOk;
  const double removed0 = wallNow();
  plat::removeTree(base);
  std::printf("trees removed in %.1f s\n", wallNow() - removed0);
  return allOk ? 0 : 1;
}
