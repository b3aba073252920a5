// One line of the benchmark summary, the same for every benchmark: the C++
// programs call reportFigure, the scripts run bench_figure (figure.cpp).
// Fields, tab-separated:
//   figure ours unit reference reference_value ratio low high pairs goal met
// ratio is ours / reference_value; goal is ">=x" or "<=x" on that ratio
// (">=0.8" for a throughput, "<=1.3" for a time); met is "yes", "no" or
// "unjudged". A figure shown for what it is, with no goal of its own (a total
// a fixed timetable bounds, beside the figure that judges the rest), has goal
// and met "-".
// The machine the bench runs on is shared, so a figure is measured as
// interleaved pairs (ours, then the reference, then ours again...): ours and
// reference_value are the medians of their runs, ratio is the ratio of the
// medians, low and high are the lowest and highest ratio within one pair.
// When the pairs straddle the goal and lie too far apart (high / low above
// maxSpread()) the load decided more than the code did: the figure says
// "unjudged" instead of passing or failing. A figure measured once has
// pairs 1 and "-" for low and high.
// A limit or a count (peak memory against 200 MiB, rescans that must be 0,
// jobs handed out of every call) is measured as many times but judged by
// its worst run, not the median: a leak or a lost row in any run is a fault
// the other runs do not excuse, so such a figure is never "unjudged". Its
// ours and ratio are the worst run's, low and high the best and worst ratio.
// A figure whose measurement failed (a crash, a timeout, a wrong checksum)
// still writes its line: ours and the ratio "-", the reason beside the
// reference, met "no".
// The line goes to standard output and, when QV_BENCH_SUMMARY names a file,
// is appended to it in one write, so `make bench` can collect the table.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvbench {

struct Figure {
  std::string figure;     // what was measured, no tab or line feed
  double ours = 0;
  std::string unit;       // of ours and of the reference value
  std::string reference;  // the tool measured beside us in the same run
  double referenceValue = 0;
  std::string goal;       // ">=0.8", "<=1.3", or "-" for none
  // The interleaved pairs, oursRuns[i] measured just before referenceRuns[i];
  // when given, ours and referenceValue are set from their medians (from
  // the worst run when `worst`).
  std::vector<double> oursRuns = {}, referenceRuns = {};
  // Judged by the worst run (a limit or a count) instead of the medians.
  bool worst = false;
  // Why the measurement failed; when set, the line fails the figure.
  std::string failure = {};
};

constexpr size_t kMinPairs = 5;

// How far apart the pairs may lie and still judge a goal they straddle;
// QV_BENCH_MAX_SPREAD overrides the default.
inline double maxSpread() {
  if (const char* e = std::getenv("QV_BENCH_MAX_SPREAD")) {
    char* end = nullptr;
    const double v = std::strtod(e, &end);
    if (end != e && *end == '\0' && v >= 1) return v;
  }
  return 1.5;
}

// How many pairs a figure measures: BENCH_PAIRS, never fewer than kMinPairs.
inline size_t pairCount() {
  const char* e = std::getenv("BENCH_PAIRS");
  const long n = e ? std::strtol(e, nullptr, 10) : 0;
  return n > static_cast<long>(kMinPairs) ? static_cast<size_t>(n) : kMinPairs;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs n interleaved pairs, ours first in each, into f's runs; each callable
// returns its measured value (a rate or a time, in f.unit).
template <class Ours, class Reference>
void measurePairs(Figure& f, size_t n, Ours&& ours, Reference&& reference) {
  for (size_t i = 0; i < n; ++i) {
    f.oursRuns.push_back(ours());
    f.referenceRuns.push_back(reference());
  }
}

// True when the goal parses; *met tells whether ratio reaches it.
inline bool goalMet(const std::string& goal, double ratio, bool* met) {
  if (goal.size() < 3 || (goal.compare(0, 2, ">=") != 0 && goal.compare(0, 2, "<=") != 0)) return false;
  char* end = nullptr;
  const double bound = std::strtod(goal.c_str() + 2, &end);
  if (end == goal.c_str() + 2 || *end != '\0' || !std::isfinite(bound)) return false;
  // A missing or zero reference gives no ratio, and no goal is met on it.
  *met = std::isfinite(ratio) && (goal[0] == '>' ? ratio >= bound : ratio <= bound);
  return true;
}

inline std::string number(double v, const char* format = "%.6g") {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Tabs and line feeds in the texts would shift the columns.
inline std::string field(std::string s) {
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

struct Verdict {
  double ours = 0, reference = 0, ratio = NAN, low = NAN, high = NAN;
  size_t pairs = 1;
  std::string met;  // "yes", "no", "unjudged"; empty when the figure is malformed
};

inline Verdict judge(const Figure& f) {
  Verdict v;
  v.ours = f.ours;
  v.reference = f.referenceValue;
  if (!f.failure.empty()) {
    // Runs measured before the failure count as pairs; nothing is judged on them.
    v.pairs = std::min(f.oursRuns.size(), f.referenceRuns.size());
    v.ours = v.reference = NAN;
    v.met = "no";
    return v;
  }
  if (!f.oursRuns.empty() || !f.referenceRuns.empty()) {
    // Fewer pairs than kMinPairs, or runs that don't pair up, judge nothing.
    if (f.oursRuns.size() != f.referenceRuns.size() || f.oursRuns.size() < kMinPairs) return v;
    v.pairs = f.oursRuns.size();
    v.ours = median(f.oursRuns);
    v.reference = median(f.referenceRuns);
    size_t worstRun = 0;
    for (size_t i = 0; i < v.pairs; ++i) {
      const double r = f.referenceRuns[i] != 0 ? f.oursRuns[i] / f.referenceRuns[i] : NAN;
      if (!std::isfinite(r)) {
        v.low = v.high = NAN;
        break;
      }
      // The worst run: the highest ratio against a "<=" goal, the lowest against ">=".
      if (i > 0 && (f.goal.rfind(">=", 0) == 0 ? r < v.low : r > v.high)) worstRun = i;
      v.low = std::isnan(v.low) ? r : std::min(v.low, r);
      v.high = std::isnan(v.high) ? r : std::max(v.high, r);
    }
    if (f.worst) v.ours = f.oursRuns[worstRun], v.reference = f.referenceRuns[worstRun];
  }
  v.ratio = v.reference != 0 ? v.ours / v.reference : NAN;
  if (f.goal == "-") {
    v.met = std::string(1, '-');  // not a literal: GCC 12 warns wrongly (-Wrestrict) on that assignment here
    return v;
  }
  bool met = false;
  if (!goalMet(f.goal, v.ratio, &met)) return v;
  v.met = met ? "yes" : "no";
  if (v.pairs > 1 && f.worst) {
    if (!std::isfinite(v.low) || !std::isfinite(v.high)) v.met = "no";
  } else if (v.pairs > 1) {
    bool lowMet = false, highMet = false;
    // A zero ratio is a rate that measured nothing, but against a "<=" goal
    // it can be a time that is rightly nothing (no time beyond a floor).
    const bool atMost = f.goal.compare(0, 2, "<=") == 0;
    const bool finite = std::isfinite(v.low) && std::isfinite(v.high) && (v.low > 0 || (atMost && v.low == 0));
    if (!finite) {
      v.met = "no";  // a pair without a ratio: a run failed or measured nothing
    } else if (goalMet(f.goal, v.low, &lowMet) && goalMet(f.goal, v.high, &highMet) && lowMet != highMet &&
               v.high > maxSpread() * v.low) {
      v.met = "unjudged";
    }
  }
  return v;
}

// The summary line without its line feed; empty when the goal is malformed
// or the pairs are too few or don't pair up.
inline std::string figureLine(const Figure& f) {
  const Verdict v = judge(f);
  if (v.met.empty()) return {};
  auto ratioText = [](double r) { return std::isfinite(r) ? number(r, "%.3f") : std::string("-"); };
  auto valueText = [](double x) { return std::isfinite(x) ? number(x) : std::string("-"); };
  const std::string reference = f.failure.empty() ? f.reference : f.reference + " (failed: " + f.failure + ")";
  return field(f.figure) + '\t' + valueText(v.ours) + '\t' + field(f.unit) + '\t' + field(reference) + '\t' +
         valueText(v.reference) + '\t' + ratioText(v.ratio) + '\t' + (v.pairs > 1 ? ratioText(v.low) : "-") +
         '\t' + (v.pairs > 1 ? ratioText(v.high) : "-") + '\t' + std::to_string(v.pairs) + '\t' + f.goal + '\t' +
         v.met;
}

// Prints the line and appends it to $QV_BENCH_SUMMARY; false when the goal
// is malformed or the summary can't be written.
inline bool reportFigure(const Figure& f) {
  std::string line = figureLine(f);
  bool ok = !line.empty();
  if (!ok) {
    // Still a line, failing: a figure that measured too little must not drop out of the table.
    std::fprintf(stderr, "bad goal \"%s\" or fewer than %zu pairs for figure \"%s\"\n", f.goal.c_str(), kMinPairs,
                 f.figure.c_str());
    Figure failed = f;
    failed.failure = std::to_string(f.oursRuns.size()) + " runs of ours and " +
                     std::to_string(f.referenceRuns.size()) + " of the reference, goal \"" + f.goal + "\"";
    line = figureLine(failed);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  const char* summary = std::getenv("QV_BENCH_SUMMARY");
  if (!summary || !*summary) return ok;
  const int fd = ::open(summary, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string out = line + '\n';
  ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && ok;
  ::close(fd);
  return ok;
}

// reportFigure for interleaved pairs: ours[i] measured just before reference[i].
inline bool reportPairs(std::string figure, std::string unit, std::string reference, std::string goal,
                        std::vector<double> ours, std::vector<double> referenceRuns) {
  Figure f{std::move(figure), 0, std::move(unit), std::move(reference), 0, std::move(goal)};
  f.oursRuns = std::move(ours);
  f.referenceRuns = std::move(referenceRuns);
  return reportFigure(f);
}

// reportFigure for a limit or a count measured ours.size() times, each run
// against `limit`, judged by the worst run.
inline bool reportWorst(std::string figure, std::string unit, std::string reference, std::string goal,
                        std::vector<double> ours, double limit) {
  Figure f{std::move(figure), 0, std::move(unit), std::move(reference), 0, std::move(goal)};
  f.referenceRuns.assign(ours.size(), limit);
  f.oursRuns = std::move(ours);
  f.worst = true;
  return reportFigure(f);
}

// The failing line of a figure whose measurement failed.
inline bool reportFailure(std::string figure, std::string unit, std::string reference, std::string goal,
                          std::string why) {
  Figure f{std::move(figure), 0, std::move(unit), std::move(reference), 0, std::move(goal)};
  f.failure = why.empty() ? "the measurement failed" : std::move(why);
  return reportFigure(f);
}

}  // namespace qvbench
