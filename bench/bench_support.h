#pragma once
// Readings the benchmarks share: resident memory and CPU time of this process.

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace pm::bench {

// Resident memory of this process in KiB (VmRSS); -1 when /proc cannot tell.
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU seconds of `who` (RUSAGE_SELF or RUSAGE_CHILDREN).
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace pm::bench
