// bench_figure: the summary line of figure.h for the benchmark scripts.
//   bench_figure <figure> <ours> <unit> <reference> <reference value> <goal>
//   bench_figure --pairs <figure> <unit> <reference> <goal> <ours> <reference value> [<ours> <reference value>...]
// The second form takes the interleaved pairs, each ours and the reference
// measured right after it, and prints their medians, ratio and spread.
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
               "       bench_figure --pairs <figure> <unit> <reference> <goal> <ours> <reference value>...\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  qvbench::Figure f;
  if (argc > 1 && std::strcmp(argv[1], "--pairs") == 0) {
    if (argc < 6 || (argc - 6) % 2 != 0) return usage();
    f.figure = argv[2];
    f.unit = argv[3];
    f.reference = argv[4];
    f.goal = argv[5];
    for (int i = 6; i < argc; i += 2) {
      double o = 0, r = 0;
      if (!parse(argv[i], &o) || !parse(argv[i + 1], &r)) return usage();
      f.oursRuns.push_back(o);
      f.referenceRuns.push_back(r);
    }
    return qvbench::reportFigure(f) ? 0 : 1;
  }
  if (argc != 7 || !parse(argv[2], &f.ours) || !parse(argv[5], &f.referenceValue)) return usage();
  f.figure = argv[1];
  f.unit = argv[3];
  f.reference = argv[4];
  f.goal = argv[6];
  return qvbench::reportFigure(f) ? 0 : 1;
}
