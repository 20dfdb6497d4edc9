// Start-up with a full offline queue: a week of heartbeats (one every 15 s) waiting on disk.
// Prints how long loading the local state takes and the memory it holds.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/app_context.h"
#include "agent/offline_queue.h"
#include "bench_support.h"
#include "lib/setup.h"

using pm::bench::rss_kib;

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "pm-startup-bench";
  fs::remove_all(dir);
  fs::create_directories(dir / "offline");
  const int count = 7 * 24 * 60 * 4;
  {
    std::ofstream out(dir / "offline" / "heartbeats.json");
    out << '[';
    for (int i = 0; i < count; ++i) {
      if (i) out << ',';
      out << R"({"act":42,"aiTool":null,"app":"Code","at":)" << 1780000000000LL + i * 15000
          << R"(,"browser":false,"idle":3,"site":"","title":"main.cpp - pellomatic","tz":"Europe/Berlin","v":"1.0.1"})";
    }
    out << ']';
  }
  const auto bytes = fs::file_size(dir / "offline" / "heartbeats.json");
  const long before = rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  pm::load_local_state(dir);
  const auto t1 = std::chrono::steady_clock::now();
  const auto queued = pm::offline_queue()->size();
  std::printf("startup: %zu queued heartbeats (%.1f MB file) loaded in %.1f ms, +%ld KiB RSS\n",
              queued, static_cast<double>(bytes) / 1e6,
              std::chrono::duration<double, std::milli>(t1 - t0).count(), rss_kib() - before);
  fs::remove_all(dir);
  return 0;
}
