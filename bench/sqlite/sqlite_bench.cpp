// 10,000 single-row inserts and 10,000 single-row selects through
// SQDatabaseQueue::inDatabase, and the same statements through the raw SQLite
// C API (prepare, bind, step, finalize each time, as the wrapper does without
// a statement cache), each on its own file database in a temporary folder.
// Both sides run with "pragma synchronous=off" so the figures show the
// wrapper's cost rather than the disk's. Each round runs the four once, in
// order (ours, then the raw API), so the rounds are interleaved pairs
// (BENCH_PAIRS, at least five); prints the medians and the ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>
#include <string>

#include "Framework/Sqlite/SQDatabaseQueue.h"
#include "bench/common/figure.h"

namespace {

// Each benchmark runs exactly this many iterations, the filled tables hold this many rows, and the
// Collector scales every run to this many operations.
constexpr int kRows = 10000;

// Set once in main from mkdtemp; every database file of every round lands here and is removed
// together at the end.
std::filesystem::path gDir;
int gFileNo = 0;

// The counter only grows, so each open gets a new file (bench0.db, bench1.db, …) and no run sees
// another's rows, even across rounds.
std::string freshFile() { return (gDir / ("bench" + std::to_string(gFileNo++) + ".db")).string(); }

const char* kCreate = "create table t (id integer primary key, v text, n integer)";
const char* kInsert = "insert into t (v, n) values (?, ?)";
const char* kSelect = "select v, n from t where id = ?";

// One transaction and one reused statement (reset after each step) make the setup fast; on the
// fresh table the rows get ids 1 to kRows, which the selects look up.
void fill(sqlite3* db) {
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string v = "/folder/file" + std::to_string(i) + ".txt";
    sqlite3_bind_text(st, 1, v.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, i);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
}

sqlite3* openRaw(bool filled) {
  sqlite3* db = nullptr;
  sqlite3_open(freshFile().c_str(), &db);
  sqlite3_exec(db, "pragma synchronous=off", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  if (filled) fill(db);
  return db;
}

// The wrapper's own handle is filled inside inDatabase, so the rows exist on the very connection
// the select benchmark then queries.
std::shared_ptr<SQDatabaseQueue> openQueue(bool filled) {
  auto queue = SQDatabaseQueue::databaseQueueWithPath(freshFile());
  queue->inDatabase([&](SQDatabase* db) {
    db->executeUpdate("pragma synchronous=off");
    db->executeUpdate(kCreate);
    if (filled) fill(db->sqliteHandle());
  });
  return queue;
}

// One inDatabase call per iteration, each with one insert, so the figure holds the queue's
// per-call cost as well as the statement's.
void QueueInsert(benchmark::State& state) {
  auto queue = openQueue(false);
  int i = 0;
  for (auto _ : state) {
    const std::string v = "/folder/file" + std::to_string(i) + ".txt";
    queue->inDatabase([&](SQDatabase* db) {
      if (!db->executeUpdate(kInsert, v, i)) state.SkipWithError("insert failed");
    });
    ++i;
  }
  queue->close();
}

// Prepare and finalize on every iteration, as the wrapper does without a statement cache, so both
// sides pay for compiling the statement.
void RawInsert(benchmark::State& state) {
  sqlite3* db = openRaw(false);
  int i = 0;
  for (auto _ : state) {
    const std::string v = "/folder/file" + std::to_string(i) + ".txt";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
    sqlite3_bind_text(st, 1, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, i);
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_finalize(st);
    ++i;
  }
  sqlite3_close(db);
}

// Ids cycle through (i % kRows) + 1, e.g. i = 10000 asks for id 1; sum uses each result so the
// reads are not optimized away.
void QueueSelect(benchmark::State& state) {
  auto queue = openQueue(true);
  int i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    queue->inDatabase([&](SQDatabase* db) {
      auto rs = db->executeQuery(kSelect, (i % kRows) + 1);
      if (rs && rs->next()) {
        auto v = rs->stringForColumn("v");
        sum += rs->intForColumn("n") + static_cast<int64_t>(v ? v->size() : 0);
      }
      if (rs) rs->close();
    });
    ++i;
  }
  benchmark::DoNotOptimize(sum);
  queue->close();
}

void RawSelect(benchmark::State& state) {
  sqlite3* db = openRaw(true);
  int i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, (i % kRows) + 1);
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* v = sqlite3_column_text(st, 0);
      // The text is copied into a string, with its length from sqlite3_column_bytes, so the raw
      // side also pays for building a string per row.
      std::string copy(v ? reinterpret_cast<const char*>(v) : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      sum += sqlite3_column_int(st, 1) + static_cast<int64_t>(copy.size());
    }
    sqlite3_reset(st);
    sqlite3_finalize(st);
    ++i;
  }
  benchmark::DoNotOptimize(sum);
  sqlite3_close(db);
}

// Keeps the console output and the time of 10,000 operations of each run,
// in the order they ran.
class Collector : public benchmark::ConsoleReporter {
public:
  // Aggregates, errored runs and runs with no iterations are skipped. Accumulated real seconds
  // become milliseconds per 10,000 operations: 0.5 s over 10,000 iterations gives 0.5 × 1e3 ×
  // 10000 / 10000 = 500 ms.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      runsOf[r.run_name.function_name].push_back(r.real_accumulated_time * 1e3 * kRows /
                                                 static_cast<double>(r.iterations));
    }
  }
  // Keyed by function name, so each round appends one time to each benchmark's list, in round
  // order.
  std::map<std::string, std::vector<double>> runsOf;
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/sqbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  gDir = tmpl;

  // Fixed iterations and one repetition make each run exactly 10,000 operations, matching the
  // scale used by the Collector.
  benchmark::RegisterBenchmark("QueueInsert", QueueInsert)->Iterations(kRows)->Repetitions(1);
  benchmark::RegisterBenchmark("RawInsert", RawInsert)->Iterations(kRows)->Repetitions(1);
  benchmark::RegisterBenchmark("QueueSelect", QueueSelect)->Iterations(kRows)->Repetitions(1);
  benchmark::RegisterBenchmark("RawSelect", RawSelect)->Iterations(kRows)->Repetitions(1);
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  const size_t rounds = qvbench::pairCount();
  // Each call runs all four in registration order, so within a round ours runs just before the raw
  // API and the lists pair up by index.
  for (size_t i = 0; i < rounds; ++i) benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nSQDatabaseQueue against the raw SQLite C API (%s), medians of %zu pairs:\n", sqlite3_libversion(),
              rounds);
  int status = 0;
  for (const char* what : {"Insert", "Select"}) {
    const std::string ours = std::string("Queue") + what, ref = std::string("Raw") + what;
    const std::vector<double>& o = reporter.runsOf[ours];
    const std::vector<double>& r = reporter.runsOf[ref];
    // A skipped or errored run leaves a list shorter than the number of rounds, so the pairs would
    // not line up; this case prints no figure and sets status 1.
    if (o.size() != rounds || r.size() != rounds) {
      std::printf("%s: %zu runs of ours, %zu of the raw API, %zu rounds: no figure\n", what, o.size(), r.size(),
                  rounds);
      status = 1;
      continue;
    }
    const std::string figure = std::string("10,000 single-row ") + (what[0] == 'I' ? "inserts" : "selects") +
                               " through inDatabase";
    if (!qvbench::reportPairs(figure, "ms", "raw SQLite C API", "<=1.3", o, r)) status = 1;
  }
  // The error_code overload keeps a failed cleanup from throwing, and it leaves the exit status as
  // it is.
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
  return status;
}
