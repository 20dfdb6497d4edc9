// The cost of tracking: a signed-in agent with the timer running, its real activity monitor,
// ticks, syncs and screenshots, against the development server in a child process (so the
// server's own work is not counted). Prints the agent process's CPU share of one core and its
// resident memory over a measured period. Goals: under 0.5 % of a core, under 25 MB.
//
//   tracking_bench [seconds to measure, default 60]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "agent/activity.h"
#include "agent/app_context.h"
#include "agent/tracking.h"
#include "bench_support.h"
#include "devserver/auth.h"
#include "devserver/devserver.h"
#include "lib/run.h"
#include "lib/setup.h"

namespace {
using pm::bench::cpu_seconds;
using pm::bench::rss_kib;

// Serves the development server in a child process until the parent ends it; returns its
// port through a pipe.
pid_t start_server_process(int& port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    pm::dev::DevServer server;
    const int p = server.start();
    if (write(fds[1], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) _exit(1);
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) port = -1;
  close(fds[0]);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // What the process holds before any agent code ran: the libraries it is linked with.
  const long rss_start = rss_kib();
  const int measure_s = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;

  int port = -1;
  const pid_t server = start_server_process(port);
  if (server < 0 || port <= 0) {
    std::fprintf(stderr, "tracking_bench: cannot start the development server\n");
    return 1;
  }

  const fs::path dir =
      fs::temp_directory_path() / ("pm-tracking-bench-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  pm::load_local_state(dir);
  pm::connect_media();
  {
    auto s = pm::ctx();
    s->server = "http://127.0.0.1:" + std::to_string(port);
    s->token = pm::dev::kDevToken;
  }
  std::thread([] { pm::activity_monitor_loop(); }).detach();
  pm::resume_tracking();

  // Let the start-up work (first tick, screenshot and sync) pass before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  long rss_peak = rss_kib();
  for (int i = 0; i < measure_s; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_peak = std::max(rss_peak, rss_kib());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  bool running = false;
  std::int64_t worked = 0;
  {
    auto s = pm::ctx();
    running = s->tracking && !s->paused && !s->auto_paused && !s->locked;
    worked = s->worked_secs;
  }
  std::printf(
      "tracking: %.1f s measured, CPU %.3f %% of one core (goal < 0.5 %%), RSS %.1f MB now, "
      "%.1f MB peak (goal < 25 MB), of which %.1f MB before the agent started; timer %s, %lld s "
      "worked\n",
      wall, 100.0 * cpu / wall, static_cast<double>(rss_kib()) / 1024.0,
      static_cast<double>(rss_peak) / 1024.0, static_cast<double>(rss_start) / 1024.0,
      running ? "running" : "NOT running", static_cast<long long>(worked));

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  _exit(0);  // the monitor never returns
}
