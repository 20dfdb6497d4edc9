// Launch and memory of the desktop agent. Needs a display (run it under scripts/with-desktop).
//
// 1. Launch to the page's first command: this program starts the agent's desktop in-process
//    (configuration, display, setup with its workers, window, page) and measures from the
//    process start to the first command the page sends. Five fresh processes, one after the
//    other, so the machine is warm after the first.
//    (--launch-only: this part alone.)
// 2. Memory at rest: the real pellomatic-agent (found beside this program's folder) runs 8 s,
//    then the proportional set size (PSS) of it and of every process under it is printed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "devserver/devserver.h"
#include "lib/commands.h"
#include "lib/run.h"
#include "ui/app_config.h"
#include "ui/gtk_internal.h"
#include "ui/native.h"

namespace fs = std::filesystem;

namespace {

// Seconds since this process started, from the kernel's own start time.
double seconds_since_start() {
  std::ifstream stat("/proc/self/stat");
  std::string all;
  std::getline(stat, all);
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    rest >> field;  // field 22: start time in clock ticks
  const double started = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  up >> uptime;
  return uptime - started;
}

gboolean on_first_command(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  std::printf("%.0f\n", seconds_since_start() * 1000.0);
  std::fflush(stdout);
  std::_Exit(0);
}

// One launch in this process; prints the milliseconds to the first command and ends.
int launch_once() {
  const fs::path home =
      fs::temp_directory_path() / ("pm-launch-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // The same as the agent's run.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("JSC_useJIT", "false", 0);
  static pm::dev::DevServer server;
  server.start();
  ::setenv("PM_SERVER", server.base_url().c_str(), 1);

  const auto config = pm::build_app_config();
  if (!config || pm::init_native_ui()) return 1;
  g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);  // its signals exist once the class does
  const guint signal =
      g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  g_signal_add_emission_hook(signal, 0, on_first_command, nullptr, nullptr);
  auto desktop = std::make_shared<std::unique_ptr<pm::Desktop>>(
      pm::make_native_desktop(*config, pm::invoke_handler));
  pm::run_native_loop([desktop] { return pm::setup_app(std::move(*desktop)); }, pm::on_run_event);
}

std::string run_child(const std::string& self) {
  std::string out;
  if (FILE* p = ::popen((self + " --once 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
      out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

void memory_at_rest(const fs::path& agent) {
  pm::dev::DevServer server;
  server.start();
  const fs::path home =
      fs::temp_directory_path() / ("pm-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("PM_SERVER", server.base_url().c_str(), 1);
    ::execl(agent.c_str(), agent.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(8));
  long total = 0;
  std::printf("memory at rest (PSS) of the agent's process tree:\n");
  for (pid_t p : pm::bench::process_tree(pid)) {
    const long pss = pm::bench::pss_kib(p);
    if (pss < 0) continue;
    total += pss;
    std::printf("  %-28s pid %-7d %7.1f MB\n", pm::bench::process_name(p).c_str(), p,
                static_cast<double>(pss) / 1024.0);
  }
  std::printf("  %-28s             %7.1f MB  (target: under 200 MB)\n", "total",
              static_cast<double>(total) / 1024.0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--once") return launch_once();
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("launch_bench needs a display: run it under scripts/with-desktop\n");
    return 0;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<double> times;
  std::printf("launch to the page's first command (ms):");
  for (int i = 0; i < 5; ++i) {
    const std::string out = run_child(self.string());
    std::printf(" %s", out.empty() ? "failed" : out.c_str());
    std::fflush(stdout);
    if (!out.empty()) times.push_back(std::stod(out));
  }
  if (!times.empty()) {
    std::vector<double> warm(times.begin() + (times.size() > 1 ? 1 : 0), times.end());
    std::sort(warm.begin(), warm.end());
    std::printf("\n  warm median %.0f ms (target: under 1000 ms)\n", warm[warm.size() / 2]);
  } else {
    std::printf("\n");
  }
  if (argc > 1 && std::string(argv[1]) == "--launch-only") return 0;
  memory_at_rest(self.parent_path().parent_path() / "pellomatic-agent");
  return 0;
}
