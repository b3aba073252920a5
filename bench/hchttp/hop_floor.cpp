// The floor the request library's thread model sets for a small request:
// two bare threads, each asleep in epoll_wait on an eventfd, handing a token
// to the other and back (main -> network -> main), with nothing else done.
// A request over keep-alive costs at least the wire plus this round trip, so
// one at a time the rate cannot pass 1 / (wire + round trip). Prints the
// median and 10th/90th percentile round trip in microseconds.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pin.h"

namespace {

struct Sleeper {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Sleeper() {
    // Edge-triggered and never read back, as the run loop does.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    epoll_ctl(epoll, EPOLL_CTL_ADD, event, &ev);
  }
  ~Sleeper() {
    close(event);
    close(epoll);
  }
  void post() const {
    uint64_t one = 1;
    if (write(event, &one, sizeof one) != sizeof one) std::abort();
  }
  void wait() const {
    epoll_event ev[4];
    while (epoll_wait(epoll, ev, 4, -1) <= 0) {
    }
  }
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  Sleeper mainSide, networkSide;
  // On the cores small_gets gives the request library's two threads.
  qvbench::pinFromEnv("HCHTTP_NETWORK_CPUS");
  std::thread network([&] {
    for (int i = 0; i < count; ++i) {
      networkSide.wait();
      mainSide.post();
    }
  });
  qvbench::pinFromEnv("HCHTTP_MAIN_CPUS");
  std::vector<double> trips;
  trips.reserve(static_cast<size_t>(count));
  const double t0 = now();
  for (int i = 0; i < count; ++i) {
    const double start = now();
    networkSide.post();
    mainSide.wait();
    trips.push_back(now() - start);
  }
  const double total = now() - t0;
  network.join();
  std::sort(trips.begin(), trips.end());
  auto at = [&](double p) { return trips[std::min(trips.size() - 1, static_cast<size_t>(p * trips.size()))] * 1e6; };
  std::printf("two-hop floor (eventfd + epoll_wait, main -> network -> main): median %.1f us, p10 %.1f, p90 %.1f, "
              "mean %.1f us over %d round trips\n",
              at(0.5), at(0.1), at(0.9), total / count * 1e6, count);
  return 0;
}
