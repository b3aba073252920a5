// Waiting on the main thread's run loop in tests.
#pragma once

#include <functional>

#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"

namespace qvtest {

// Serves the main thread until `done`; the bound (on the current clock)
// only keeps a broken build from hanging.
inline bool pumpUntil(const std::function<bool()>& done, double bound = 30) {
  const double until = plat::currentClock().monotonic() + bound;
  while (!done()) {
    if (plat::currentClock().monotonic() > until) return false;
    plat::RunLoop::main()->runInMode(plat::kDefaultRunLoopMode, 0.02, true);
  }
  return true;
}

}  // namespace qvtest
