// The offline heartbeat queue: what queueing one more heartbeat costs when 10,000 already wait
// (bytes written, from /proc/self/io, and time, the journal line's fsync included), and the
// memory each queued heartbeat takes (heap in use, from mallinfo2, over a week of heartbeats
// at one every 15 s). Goals: under 4 KB written per heartbeat, under 400 bytes of memory.
// It leaves out the flush (flush_bench) and the start-up read (startup_bench).

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/app_context.h"
#include "agent/offline_queue.h"
#include "lib/setup.h"

namespace {

// Bytes this process has handed to write() so far.
long long written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// A heartbeat as the activity tick queues it.
pm::Json heartbeat(std::int64_t at) {
  return pm::Json{{"act", 87},
                  {"active", true},
                  {"aiTool", nullptr},
                  {"app", "code"},
                  {"at", at},
                  {"browser", false},
                  {"idle", 3},
                  {"interval", 15},
                  {"site", ""},
                  {"title", "offline_queue.cpp - pellomatic - Visual Studio Code"},
                  {"tz", "Europe/Berlin"},
                  {"v", "1.0.1"}};
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pm-queue-bench-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  pm::load_local_state(dir);
  const std::int64_t t0 = 1'780'000'000'000;

  // Memory: a week of heartbeats held in the queue.
  const int week = 7 * 24 * 60 * 4;
  malloc_trim(0);
  const auto heap0 = mallinfo2().uordblks;
  {
    auto q = pm::offline_queue();
    for (int i = 0; i < week; ++i)
      q->push_back(heartbeat(t0 + 15'000LL * i));
  }
  const auto heap1 = mallinfo2().uordblks;
  const double per_beat = static_cast<double>(heap1 - heap0) / week;
  std::printf(
      "memory: %d queued heartbeats hold %.1f MB of heap, %.0f bytes each (goal < 400; "
      "the text of one is %zu bytes)\n",
      week, static_cast<double>(heap1 - heap0) / 1e6, per_beat,
      pm::dump_json(heartbeat(t0)).size());

  // Bytes and time: 10,000 waiting, saved, then more queued one at a time.
  pm::offline_queue()->clear();
  {
    auto q = pm::offline_queue();
    for (int i = 0; i < 10'000; ++i)
      q->push_back(heartbeat(t0 + 15'000LL * i));
  }
  pm::save_heartbeat_queue();
  const auto array_bytes = fs::file_size(pm::heartbeat_queue_path());
  std::vector<double> ms;
  std::vector<long long> bytes;
  for (int i = 0; i < 50; ++i) {
    const long long w0 = written_bytes();
    const auto start = std::chrono::steady_clock::now();
    pm::append_heartbeat(heartbeat(t0 + 15'000LL * (10'000 + i)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    bytes.push_back(written_bytes() - w0);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(bytes.begin(), bytes.end());
  std::printf(
      "queueing the 10,001st heartbeat: %lld bytes written (goal < 4096; the whole array "
      "is %.2f MB), %.2f ms median with its fsync (max %.2f ms)\n",
      bytes.back(), static_cast<double>(array_bytes) / 1e6, ms[ms.size() / 2], ms.back());
  fs::remove_all(dir, ec);
  return 0;
}
