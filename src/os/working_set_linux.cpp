#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "os/working_set.h"

namespace pm::os {

namespace {

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool is_file_copy = false;  // a file's pages, mapped without write permission
  long resident_kib = 0;
  long changed_kib = 0;  // copied on write, or swapped out: never to be dropped
};

long kib_field(std::string_view line) {
  const auto colon = line.find(':');
  try {
    return std::stol(std::string(line.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
}

std::size_t drop(const Mapping& m) {
  if (!m.is_file_copy || m.resident_kib == 0 || m.changed_kib != 0 || m.end <= m.start) return 0;
  // Without write permission nothing writes the pages between the look and the drop; for a
  // private mapping with no page of its own, the drop only unmaps page-cache pages.
  if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) return 0;
  return static_cast<std::size_t>(m.resident_kib) * 1024;
}

}  // namespace

std::size_t trim_working_set() {
  std::size_t dropped = 0;
  std::ifstream smaps("/proc/self/smaps");
  Mapping current;
  for (std::string line; std::getline(smaps, line);) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    // A mapping's first line: "start-end perms offset dev inode path".
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find(':') > space) {
      dropped += drop(current);
      current = Mapping{};
      try {
        current.start = std::stoull(line.substr(0, dash), nullptr, 16);
        current.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      } catch (...) {
        continue;
      }
      const std::string_view perms = std::string_view(line).substr(space + 1, 4);
      const auto path = line.find(" /");
      // Devices ("/dev/dri/...") are not files read from a disk.
      current.is_file_copy = perms.size() == 4 && perms[1] != 'w' && path != std::string::npos &&
                             line.compare(path + 1, 5, "/dev/") != 0;
      continue;
    }
    if (line.starts_with("Rss:")) current.resident_kib = kib_field(line);
    if (line.starts_with("Anonymous:") || line.starts_with("Swap:") ||
        line.starts_with("Locked:")) {
      current.changed_kib += kib_field(line);
    }
  }
  dropped += drop(current);
  malloc_trim(0);
  return dropped;
}

}  // namespace pm::os
