// What a benchmark reads off its own process: CPU time, resident memory, threads.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace vantrel {

// User and system CPU seconds of the whole process so far.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status ("VmRSS:", "Threads:"), or -1.
inline long StatusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  }
  return -1;
}

inline long RssKiB() { return StatusField("VmRSS:"); }
inline int Threads() { return static_cast<int>(StatusField("Threads:")); }

}  // namespace vantrel
