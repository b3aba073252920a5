// bench_figure: the summary line of figure.h for the benchmark scripts.
//   bench_figure <figure> <ours> <unit> <reference> <reference value> <goal>
//   bench_figure --pairs <figure> <unit> <reference> <goal> <ours> <reference value> [<ours> <reference value>...]
//   bench_figure --worst <figure> <unit> <reference> <goal> <ours> <reference value> [...]
//   bench_figure --failed <figure> <unit> <reference> <goal> <why>
// --pairs takes the interleaved pairs, each ours and the reference measured
// right after it, and prints their medians, ratio and spread; --worst takes
// the runs of a limit or a count (each beside its limit) and judges the
// worst; --failed writes the failing line of a figure that could not be
// measured (it succeeds when the line is written). A run that gave no
// number fails its figure, with a line, and the tool.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/common/figure.h"

namespace {
bool parse(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_figure <figure> <ours> <unit> <reference> <reference value> <goal>\n"
               "       bench_figure --pairs|--worst <figure> <unit> <reference> <goal> <ours> <reference value>...\n"
               "       bench_figure --failed <figure> <unit> <reference> <goal> <why>\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  qvbench::Figure f;
  const bool pairs = argc > 1 && std::strcmp(argv[1], "--pairs") == 0;
  const bool worst = argc > 1 && std::strcmp(argv[1], "--worst") == 0;
  const bool failed = argc > 1 && std::strcmp(argv[1], "--failed") == 0;
  if (pairs || worst || failed) {
    if (argc < 6 || (!failed && (argc - 6) % 2 != 0) || (failed && argc != 7)) return usage();
    f.figure = argv[2];
    f.unit = argv[3];
    f.reference = argv[4];
    f.goal = argv[5];
    f.worst = worst;
    if (failed) {
      f.failure = *argv[6] ? argv[6] : "the measurement failed";
      return qvbench::reportFigure(f) ? 0 : 1;
    }
    for (int i = 6; i < argc; i += 2) {
      double o = 0, r = 0;
      if (!parse(argv[i], &o) || !parse(argv[i + 1], &r)) {
        f.failure = std::string("run ") + std::to_string((i - 6) / 2 + 1) + " gave no number (\"" + argv[i] +
                    "\", \"" + argv[i + 1] + "\")";
        break;
      }
      f.oursRuns.push_back(o);
      f.referenceRuns.push_back(r);
    }
    return qvbench::reportFigure(f) && f.failure.empty() ? 0 : 1;
  }
  if (argc != 7 || !parse(argv[2], &f.ours) || !parse(argv[5], &f.referenceValue)) return usage();
  f.figure = argv[1];
  f.unit = argv[3];
  f.reference = argv[4];
  f.goal = argv[6];
  return qvbench::reportFigure(f) ? 0 : 1;
}
