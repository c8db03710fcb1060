// The machine's load average, printed beside a benchmark's figures: on a
// shared machine the ratios hold better than the absolute times, and the
// load says how far to trust either.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bench {

inline void print_load_average(const char* when) {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average at %s %.1f %.1f %.1f on %u processors\n", when, load[0], load[1], load[2],
              std::thread::hardware_concurrency());
}

}  // namespace bench
