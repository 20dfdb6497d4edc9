#pragma once
// Readings the benchmarks share: CPU time and memory of this process, of another process and
// of a whole process tree (a program and every process under it), from /proc; the CPU of one
// run of a command and the output of a shell command.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace pm::bench {

// CPU (user + system) of one run of a command, in ms; negative when it fails.
inline double child_cpu_ms(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// What a shell command writes to its standard output.
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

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

// One line of /proc/.../stat: the name in brackets and the fields after it (field 3 first).
struct StatLine {
  std::string name;
  std::vector<std::string> fields;  // fields[0] is field 3 (the state)

  long long field(int number) const {
    const auto i = static_cast<std::size_t>(number - 3);
    return i < fields.size() ? std::stoll(fields[i]) : 0;
  }
};

inline bool read_stat(const std::filesystem::path& file, StatLine& out) {
  std::ifstream in(file);
  std::string all;
  if (!std::getline(in, all)) return false;
  const auto open = all.find('(');
  const auto close = all.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.name = all.substr(open + 1, close - open - 1);
  out.fields.clear();
  std::istringstream rest(all.substr(close + 1));
  for (std::string f; rest >> f;)
    out.fields.push_back(f);
  return out.fields.size() > 20;
}

inline double seconds_per_tick() {
  static const double s = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return s;
}

// CPU seconds of a process: its threads, the ended ones included, and the children it has
// waited for (fields 14 to 17). 0 when it is gone. Its own threads' time is read from the
// process's CPU clock, to the nanosecond: /proc's fields count in ticks of 10 ms, which on an
// agent that uses a millisecond a second is a tenth of a round of 20 s.
inline double process_cpu_seconds(pid_t pid) {
  StatLine st;
  if (!read_stat("/proc/" + std::to_string(pid) + "/stat", st)) return 0;
  const double children = static_cast<double>(st.field(16) + st.field(17)) * seconds_per_tick();
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9 + children;
  }
  return static_cast<double>(st.field(14) + st.field(15)) * seconds_per_tick() + children;
}

// CPU seconds of one thread, to the nanosecond (schedstat's first field), or from its ticks.
inline double thread_cpu_seconds(const std::filesystem::path& task, const StatLine& st) {
  std::ifstream in(task / "schedstat");
  unsigned long long ns = 0;
  if (in >> ns) return static_cast<double>(ns) / 1e9;
  return static_cast<double>(st.field(14) + st.field(15)) * seconds_per_tick();
}

// The name of a process ("WebKitWebProcess"); empty when it is gone.
inline std::string process_name(pid_t pid) {
  StatLine st;
  return read_stat("/proc/" + std::to_string(pid) + "/stat", st) ? st.name : std::string();
}

// Proportional set size of a process in KiB (smaps_rollup); -1 when /proc cannot tell (the
// agent's own process keeps its memory to itself and tells only root).
inline long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// `root` and every process below it, root first.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, parent)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    StatLine st;
    if (read_stat(entry.path() / "stat", st)) {
      parent_of.emplace_back(std::stoi(name), static_cast<pid_t>(st.field(4)));
    }
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// CPU seconds of the whole tree under `root`.
inline double tree_cpu_seconds(pid_t root) {
  double total = 0;
  for (pid_t pid : process_tree(root))
    total += process_cpu_seconds(pid);
  return total;
}

// PSS of the whole tree under `root`, in MB.
inline double tree_pss_mb(pid_t root) {
  long total = 0;
  for (pid_t pid : process_tree(root))
    total += std::max(pss_kib(pid), 0L);
  return static_cast<double>(total) / 1024.0;
}

// Memory of the whole tree under `root` in MB, counting each physical page once however many
// of its processes map it: what the tree's PSS would add up to on a machine where nothing else
// maps the same libraries (on a busy machine the kernel's PSS shares those pages out among
// every process that maps them, and moves with what else runs). Needs root (page frames);
// -1 when /proc does not tell them.
inline double tree_unique_mb(pid_t root) {
  std::vector<std::uint64_t> frames;
  for (pid_t pid : process_tree(root)) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream smaps(base + "/smaps");
    const int pagemap = ::open((base + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (!smaps || pagemap < 0) {
      if (pagemap >= 0) ::close(pagemap);
      continue;
    }
    std::string line;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::vector<std::uint64_t> entries;
    while (std::getline(smaps, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
          line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
        start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        continue;
      }
      if (line.rfind("Rss:", 0) != 0 || std::stol(line.substr(4)) == 0) continue;
      // Only the mappings with pages in memory, in chunks, each read at its own offset (a
      // stream's buffered seeks and reads lost most of the entries).
      for (std::uint64_t page = start / 4096; page < end / 4096;) {
        const std::uint64_t n = std::min<std::uint64_t>(end / 4096 - page, 65536);
        entries.resize(n);
        const ssize_t got = ::pread(pagemap, entries.data(), n * 8, static_cast<off_t>(page * 8));
        if (got <= 0) break;
        const auto read_n = static_cast<std::uint64_t>(got) / 8;
        for (std::uint64_t i = 0; i < read_n; ++i) {
          if ((entries[i] >> 63) & 1) frames.push_back(entries[i] & ((std::uint64_t{1} << 55) - 1));
        }
        page += read_n;
      }
    }
    ::close(pagemap);
  }
  if (frames.empty()) return -1;
  std::sort(frames.begin(), frames.end());
  if (frames.front() == 0) return -1;  // no page frames without root
  const auto unique = std::unique(frames.begin(), frames.end()) - frames.begin();
  return static_cast<double>(unique) * 4096.0 / 1048576.0;
}

// PSS of the tree under `root` in MB, by kind of mapping: `kinds` gives a name and the text a
// mapping's path contains; what matches none is counted under "other".
inline std::vector<std::pair<std::string, double>> tree_pss_by_kind(
    pid_t root, const std::vector<std::pair<std::string, std::string>>& kinds) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [name, text] : kinds)
    out.emplace_back(name, 0.0);
  out.emplace_back("other", 0.0);
  for (pid_t pid : process_tree(root)) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::size_t kind = kinds.size();
    while (std::getline(smaps, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
          line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
        kind = kinds.size();
        for (std::size_t i = 0; i < kinds.size(); ++i) {
          if (line.find(kinds[i].second) != std::string::npos) {
            kind = i;
            break;
          }
        }
      } else if (line.rfind("Pss:", 0) == 0) {
        out[kind].second += static_cast<double>(std::stol(line.substr(4))) / 1024.0;
      }
    }
  }
  return out;
}

// CPU seconds of every live thread of the tree, by thread id, with "process/thread" names.
struct ThreadTimes {
  struct Thread {
    pid_t pid = 0;
    std::string name;  // "process/thread"
    double seconds = 0;
    // Its voluntary context switches: each is a sleep that ended in a wake-up. A count that the
    // load of other programs on the machine cannot spoil, unlike its CPU time.
    long long wakeups = 0;
  };
  std::map<pid_t, Thread> by_tid;
  std::map<pid_t, std::pair<std::string, double>> by_process;  // ended threads included
};

// Voluntary context switches of a thread (its sleeps; each ends in a wake-up), from
// /proc/PID/task/TID/status; 0 when it is gone.
inline long long voluntary_switches(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
  }
  return 0;
}

inline ThreadTimes tree_thread_times(pid_t root) {
  ThreadTimes out;
  for (pid_t pid : process_tree(root)) {
    const std::string process = process_name(pid);
    out.by_process[pid] = {process, process_cpu_seconds(pid)};
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      StatLine st;
      if (!read_stat(entry.path() / "stat", st)) continue;
      const double s = thread_cpu_seconds(entry.path(), st);
      out.by_tid[std::stoi(entry.path().filename().string())] = {pid, process + "/" + st.name, s,
                                                                 voluntary_switches(entry.path())};
    }
  }
  return out;
}

// Where the CPU went between two readings: seconds per "process/thread" name (threads of one
// name summed); what threads that ended meanwhile used goes under "process/(ended threads)".
// Largest first.
inline std::vector<std::pair<std::string, double>> thread_costs(const ThreadTimes& before,
                                                                const ThreadTimes& after) {
  std::map<std::string, double> by_name;
  std::map<pid_t, double> live_delta;
  for (const auto& [tid, t] : after.by_tid) {
    double start = 0;
    if (auto it = before.by_tid.find(tid); it != before.by_tid.end()) start = it->second.seconds;
    by_name[t.name] += t.seconds - start;
    live_delta[t.pid] += t.seconds - start;
  }
  for (const auto& [pid, process] : after.by_process) {
    double start = 0;
    if (auto it = before.by_process.find(pid); it != before.by_process.end())
      start = it->second.second;
    const double ended = (process.second - start) - live_delta[pid];
    if (ended > 0.0049) by_name[process.first + "/(ended threads)"] += ended;
  }
  std::vector<std::pair<std::string, double>> out(by_name.begin(), by_name.end());
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Wake-ups per "process/thread" name between two readings (threads of one name summed), for
// the threads alive at both; largest first.
inline std::vector<std::pair<std::string, long long>> thread_wakeups(const ThreadTimes& before,
                                                                     const ThreadTimes& after) {
  std::map<std::string, long long> by_name;
  for (const auto& [tid, t] : after.by_tid) {
    auto it = before.by_tid.find(tid);
    by_name[t.name] += t.wakeups - (it != before.by_tid.end() ? it->second.wakeups : 0);
  }
  std::vector<std::pair<std::string, long long>> out(by_name.begin(), by_name.end());
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// min / median / max of some readings.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace pm::bench
