// Pins the calling thread (and the threads it starts later) to the CPUs of
// an environment variable ("3", "2-3", "1,3"): run.sh gives the server and
// each client thread their cores, so no figure depends on where the
// scheduler happened to put them. Unset or empty: nothing changes.
#pragma once
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qvbench {

inline bool pinFromEnv(const char* variable) {
  const char* list = std::getenv(variable);
  if (!list || !*list) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string s(list);
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find(',', at);
    if (end == std::string::npos) end = s.size();
    const std::string part = s.substr(at, end - at);
    const size_t dash = part.find('-');
    const int lo = std::atoi(part.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    at = end + 1;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::fprintf(stderr, "%s=%s: cannot pin the thread\n", variable, list);
    std::exit(2);
  }
  return true;
}

}  // namespace qvbench
