// The summary line's judgement (figure.h): medians of pairs, the spread that
// leaves a figure unjudged, limits judged by their worst run, and the failing
// line of a figure that could not be measured.
#include "bench/common/figure.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

qvbench::Figure pairs(const std::string& goal, std::vector<double> ours, std::vector<double> reference,
                      bool worst = false) {
  qvbench::Figure f{"a figure", 0, "s", "the reference", 0, goal};
  f.oursRuns = std::move(ours);
  f.referenceRuns = std::move(reference);
  f.worst = worst;
  return f;
}

std::vector<std::string> columns(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

TEST(BenchFigure, MediansSpreadAndTheUnjudgedRule) {
  struct Case {
    const char* what;
    std::string goal;
    std::vector<double> ours, reference;
    const char* met;
    double ratio, low, high;
  } cases[] = {
      {"every pair meets a time goal", "<=1.5", {1, 1.2, 1.1, 1, 1.3}, {1, 1, 1, 1, 1}, "yes", 1.1, 1, 1.3},
      {"the median short of a rate goal", ">=0.9", {8, 8, 9, 8, 8}, {10, 10, 10, 10, 10}, "no", 0.8, 0.8, 0.9},
      // Straddling the goal within a spread of 1.5 is still judged, by the median.
      {"a narrow straddle", ">=0.9", {8.5, 9.5, 9.2, 9.1, 9.3}, {10, 10, 10, 10, 10}, "yes", 0.92, 0.85, 0.95},
      {"a wide straddle", "<=1.5", {1, 1, 1, 1, 3}, {1, 1, 1, 1, 1}, "unjudged", 1, 1, 3},
      // A wide spread that does not straddle the goal decides it.
      {"a wide spread on one side", "<=1.5", {0.2, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, "yes", 1, 0.2, 1},
      {"a pair with a zero reference", ">=0.9", {1, 1, 1, 1, 1}, {1, 1, 0, 1, 1}, "no", 1, NAN, NAN},
      // A rate of nothing is a run that failed; a time of nothing (beyond a floor) is the best run.
      {"a rate of zero in one pair", ">=0.9", {1, 1, 0, 1, 1}, {1, 1, 1, 1, 1}, "no", 1, 0, 1},
      {"no time beyond the floor in one pair", "<=1.0", {0.2, 0.3, 0, 0.25, 0.3}, {1, 1, 1, 1, 1}, "yes", 0.25, 0,
       0.3},
      {"nothing in one pair, over the goal in another", "<=1.0", {0.2, 1.3, 0, 0.25, 0.3}, {1, 1, 1, 1, 1},
       "unjudged", 0.25, 0, 1.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qvbench::Verdict v = qvbench::judge(pairs(c.goal, c.ours, c.reference));
    EXPECT_EQ(v.met, c.met);
    EXPECT_EQ(v.pairs, 5u);
    EXPECT_NEAR(v.ratio, c.ratio, 1e-9);
    if (std::isnan(c.low)) {
      EXPECT_TRUE(std::isnan(v.low));
    } else {
      EXPECT_NEAR(v.low, c.low, 1e-9);
      EXPECT_NEAR(v.high, c.high, 1e-9);
    }
  }
}

TEST(BenchFigure, LimitsAndCountsAreJudgedByTheirWorstRun) {
  struct Case {
    const char* what;
    std::string goal;
    std::vector<double> runs;
    double limit;
    const char* met;
    double ours;
  } cases[] = {
      // One leaking run of five fails the figure, though the median is far below the limit.
      {"peak memory, one run over", "<=1", {40, 41, 250, 39, 40}, 200, "no", 250},
      {"peak memory, all under", "<=1", {40, 41, 120, 39, 40}, 200, "yes", 120},
      {"a count that must be 0", "<=0", {0, 0, 0, 1, 0}, 1, "no", 1},
      {"every call handed a job but once", ">=1", {1000, 1000, 999, 1000, 1000}, 1000, "no", 999},
      {"every call handed a job", ">=1", {1000, 1000, 1000, 1000, 1000}, 1000, "yes", 1000},
      // Wide apart and straddling the limit: still the worst run decides, never "unjudged".
      {"a wide straddle of a limit", "<=1", {20, 20, 20, 20, 300}, 200, "no", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qvbench::Verdict v = qvbench::judge(pairs(c.goal, c.runs, std::vector<double>(c.runs.size(), c.limit), true));
    EXPECT_EQ(v.met, c.met);
    EXPECT_EQ(v.ours, c.ours);
    EXPECT_EQ(v.reference, c.limit);
    EXPECT_EQ(v.pairs, c.runs.size());
  }
}

TEST(BenchFigure, AFigureThatFailedOrMeasuredTooLittleStillWritesAFailingLine) {
  qvbench::Figure failed{"deflate a file", 0, "MiB/s", "gzip -6", 0, ">=0.9"};
  failed.failure = "round trip 2 differs from the file";
  failed.oursRuns = {100}, failed.referenceRuns = {90};
  const auto line = columns(qvbench::figureLine(failed));
  ASSERT_EQ(line.size(), 11u);
  EXPECT_EQ(line[0], "deflate a file");
  EXPECT_EQ(line[1], "-");
  EXPECT_EQ(line[3], "gzip -6 (failed: round trip 2 differs from the file)");
  EXPECT_EQ(line[5], "-");
  EXPECT_EQ(line[8], "1");
  EXPECT_EQ(line[10], "no");

  // Too few pairs judge nothing: the line is empty, and reportFigure writes a failing one instead.
  const qvbench::Figure few = pairs(">=0.9", {1, 1, 1}, {1, 1, 1});
  EXPECT_EQ(qvbench::figureLine(few), "");
  ::unsetenv("QV_BENCH_SUMMARY");  // the line to standard output only
  testing::internal::CaptureStdout();
  EXPECT_FALSE(qvbench::reportFigure(few));
  const auto written = columns(testing::internal::GetCapturedStdout());
  ASSERT_EQ(written.size(), 11u);
  EXPECT_EQ(written[3], "the reference (failed: 3 runs of ours and 3 of the reference, goal \">=0.9\")");
  EXPECT_EQ(written[10], "no\n");
}

}  // namespace
