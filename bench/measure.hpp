#pragma once
// Small measuring helpers shared by the benchmarks that time whole steps by hand.

#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// CPU time of the calling thread (or, with `process`, of the whole process), in milliseconds: the
// figures that a busy shared machine does not inflate.
inline double cpu_ms(bool process = false) {
  timespec now{};
  ::clock_gettime(process ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Peak resident memory of this process so far, in MiB.
inline double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

}  // namespace bench
