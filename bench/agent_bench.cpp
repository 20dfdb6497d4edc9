// The whole agent as people run it: the built pellomatic-agent, signed in to the development
// server, on private X desktops this program starts (Xvfb 1920 x 1080 with openbox, once with
// the tint2 panel and its system tray and once without a panel), with the pointer nudged every
// few seconds so the idle pause never cuts a run. Every figure is the whole process tree (the
// agent, its web and network processes): CPU from /proc/PID/stat, memory as PSS from
// /proc/PID/smaps_rollup. Run it under scripts/with-desktop (for the session bus) on a quiet
// machine:
//
//   agent_bench [seconds per round, default 20] [rounds, default 5] [parts, default all]
//
// With the defaults the whole run takes about 45 minutes (each recording round waits a minute
// after the stop to see the memory given back, each closed round half a minute for the page's
// process to go); `agent_bench 20 1 tracking` takes three.
//
// parts: a comma-separated choice of tracking, recording, screenshot, launch (with the flush and
// the queue); desktops: the environment variable PM_BENCH_DESKTOPS ("tray,bare" by default).
//
// 1. Tracking with the window open and with it closed to the tray, in alternating rounds:
//    CPU share of one core, wake-ups a second and PSS, min/median/max, and the threads that
//    used the CPU and woke up (wake-ups are counted where CPU shares are noisy: a machine busy
//    with other work leaves them as they are). The
//    closed rounds start once the agent has let the page's process go (30 s after the close)
//    and, a few seconds later, WebKit's network process;
//    what opening again costs (the page loads afresh) is printed per round.
// 2. Recording at 3 fps in the 480 profile, with the window closed and open, in rounds that
//    alternate with the ffmpeg command line of the goal (x11grab, scaled to 854x480, libx264
//    veryfast, one thread, 250 kbit/s, nothing else) in front of the same steady screen
//    activity: CPU per frame of each, their ratio, the recording thread's own share (steadier
//    than the tree's other threads), and the tree's PSS at rest, at its peak while
//    recording and a minute after the stop.
// 3. The screenshot job on its real, cold path (in this process: the job's own code, with the
//    capture memory given back after each batch as the agent does), against the bare XShm
//    capture plus the bare TurboJPEG encode, and against a one-shot ffmpeg.
// 4. Launch to the page's first command, the 200-heartbeat flush and what queueing one more
//    heartbeat offline costs: the launch_bench, flush_bench and queue_bench figures, run from
//    here.

#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "agent/app_context.h"
#include "agent/media.h"
#include "agent/screenshot.h"
#include "base/files.h"
#include "bench_support.h"
#include "capture/screenshot.h"
#include "devserver/auth.h"
#include "devserver/devserver.h"
#include "lib/run.h"
#include "lib/setup.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pm::bench::Spread;
using pm::bench::spread;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = 100ms) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// Starts `argv` with `env` added, its output to `log` (or nowhere); the process id or -1.
pid_t spawn(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env = {},
            const std::string& log = "/dev/null", bool own_session = false) {
  std::fflush(nullptr);  // the child must not print what this process has not printed yet
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_session) ::setsid();
    for (const auto& [k, v] : env)
      ::setenv(k.c_str(), v.c_str(), 1);
    if (FILE* out = std::freopen(log.c_str(), "a", stdout)) (void)out;
    if (FILE* err = std::freopen(log.c_str(), "a", stderr)) (void)err;
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy)
      args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 3s, 20ms)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

using pm::bench::shell_output;

// Frames of the first video stream of a file, counted by ffprobe.
long count_frames(const fs::path& file) {
  return std::atol(shell_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 '" +
                                file.string() + "'")
                       .c_str());
}

// ---------------------------------------------------------------------------------------------
// A private X desktop: Xvfb, openbox and, when asked, the tint2 panel with its system tray.

class PrivateDesktop {
 public:
  explicit PrivateDesktop(bool panel) : panel_(panel) {}
  ~PrivateDesktop() { stop(); }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  bool start() {
    for (int n = 200; n < 300 && name_.empty(); ++n) {
      if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
          !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        name_ = ":" + std::to_string(n);
        socket_ = "/tmp/.X11-unix/X" + std::to_string(n);
      }
    }
    if (name_.empty()) return false;
    xvfb_ = spawn({"Xvfb", name_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    if (!wait_until([&] { return fs::exists(socket_); }, 10s, 50ms)) return false;
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) return false;
    ::setenv("DISPLAY", name_.c_str(), 1);
    wm_ = spawn({"openbox"});
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    if (!wait_until([&] { return has_property(DefaultRootWindow(display_), check); }, 10s, 50ms)) {
      return false;
    }
    if (panel_) {
      panel_pid_ = spawn({"tint2"});
      const Atom tray = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
      if (!wait_until([&] { return XGetSelectionOwner(display_, tray) != 0; }, 10s, 50ms)) {
        return false;
      }
    }
    return true;
  }

  void stop() {
    stop_process(panel_pid_);
    stop_process(wm_);
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
    stop_process(xvfb_);
  }

  Display* display() const { return display_; }
  const std::string& name() const { return name_; }
  bool panel() const { return panel_; }

  bool has_property(Window w, Atom property) const {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(display_, w, property, 0, 1, False, AnyPropertyType, &type,
                                       &format, &n, &after, &data) == Success &&
                    n > 0;
    if (data != nullptr) XFree(data);
    return ok;
  }

  // The viewable top-level window of process `pid` at least 300 x 300 (the main window; the
  // tray icon is small); 0 when there is none.
  Window main_window_of(pid_t pid) const {
    const Atom list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window found = 0;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), list, 0, 1024, False, XA_WINDOW,
                           &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      const auto* windows = reinterpret_cast<const Window*>(data);
      for (unsigned long i = 0; i < n && found == 0; ++i) {
        unsigned char* p = nullptr;
        unsigned long pn = 0;
        if (XGetWindowProperty(display_, windows[i], wm_pid, 0, 1, False, XA_CARDINAL, &type,
                               &format, &pn, &after, &p) == Success &&
            p != nullptr && pn == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(p)) == pid) {
          XWindowAttributes a{};
          if (XGetWindowAttributes(display_, windows[i], &a) != 0 && a.map_state == IsViewable &&
              a.width >= 300 && a.height >= 300) {
            found = windows[i];
          }
        }
        if (p != nullptr) XFree(p);
      }
    }
    if (data != nullptr) XFree(data);
    return found;
  }

  // Asks the window manager to close `w`, as the close button does (it sends WM_DELETE_WINDOW).
  void close_window(Window w) const {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager, as wmctrl -c sends it
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_);
  }

  // The middle of the page's dark start button in screen coordinates: the first dark run 36 to
  // 60 pixels tall down a column near the right edge, clear of the hero card's text.
  std::optional<std::pair<int, int>> start_button(Window w) const {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, w, &a) == 0) return std::nullopt;
    XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const int x = a.width - 24;
    std::optional<std::pair<int, int>> out;
    int top = -1;
    for (int y = 0; y <= a.height && !out; ++y) {
      bool dark = false;
      if (y < a.height) {
        const unsigned long px = XGetPixel(image, x, y);
        dark = ((px >> 16) & 0xff) < 60 && ((px >> 8) & 0xff) < 60 && (px & 0xff) < 80;
      }
      if (dark && top < 0) top = y;
      if (!dark && top >= 0) {
        if (y - top >= 36 && y - top <= 60) {
          int sx = 0;
          int sy = 0;
          Window child = 0;
          XTranslateCoordinates(display_, w, DefaultRootWindow(display_), x, (top + y) / 2, &sx,
                                &sy, &child);
          out = std::make_pair(sx, sy);
        }
        top = -1;
      }
    }
    XDestroyImage(image);
    return out;
  }

 private:
  bool panel_;
  std::string name_;
  std::string socket_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  pid_t panel_pid_ = -1;
  Display* display_ = nullptr;
};

// Simulated input: the pointer moves a pixel and back every few seconds, away from every
// window, so the agent never pauses for inactivity.
class InputKeeper {
 public:
  InputKeeper() {
    (void)std::system("xdotool mousemove 40 40 >/dev/null 2>&1");
    thread_ = std::thread([this] {
      int n = 0;
      while (!stop_) {
        (void)std::system(n++ % 2 ? "xdotool mousemove 40 40 >/dev/null 2>&1"
                                  : "xdotool mousemove 41 40 >/dev/null 2>&1");
        for (int i = 0; i < 50 && !stop_; ++i)
          std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~InputKeeper() {
    stop_ = true;
    thread_.join();
  }
  InputKeeper(const InputKeeper&) = delete;
  InputKeeper& operator=(const InputKeeper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The real agent, signed in through a saved session (its token in the owner-only file the
// agent falls back to), on one desktop.

class RealAgent {
 public:
  RealAgent(const fs::path& home, const std::string& display, const std::string& server)
      : home_(home) {
    env_ = {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"DISPLAY", display},
            {"PM_SERVER", server}};
    pm::create_private_dir(home / "run");
    const fs::path data = data_dir();
    pm::create_private_dir(data);
    pm::write_file_atomic(data / "session-token", pm::dev::kDevToken);
    const pm::Json prefs{
        {"v420", true},
        {"session",
         {{"name", pm::dev::kDevName}, {"server", server}, {"tokenIn", "file"}, {"at", 1}}}};
    pm::write_file_atomic(data / "wl-prefs.json", pm::dump_json(prefs));
  }
  ~RealAgent() { stop_process(pid_); }
  RealAgent(const RealAgent&) = delete;
  RealAgent& operator=(const RealAgent&) = delete;

  fs::path data_dir() const { return home_ / ".local/share/com.korvane.pellomatic.agent"; }
  fs::path log() const { return home_ / "agent.log"; }

  void start() { pid_ = spawn({binary()}, env_, log().string()); }
  // A second launch: the running agent shows its window and the new process ends.
  void second_launch() const {
    pid_t p = spawn({binary()}, env_, log().string());
    if (p > 0) ::waitpid(p, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  static std::string binary() {
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pellomatic-agent")
        .string();
  }

 private:
  fs::path home_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Readings of the agent's tree over a round.

struct RoundReading {
  double cpu_percent = 0;  // of one core
  double wakeups = 0;      // of the tree's threads, per second
  double pss_mb = 0;
  double unique_mb = 0;  // the tree's pages counted once: its PSS with nothing else running
};

class Costs {
 public:
  void add(const std::vector<std::pair<std::string, double>>& costs,
           const std::vector<std::pair<std::string, long long>>& wakeups, double wall) {
    wall_ += wall;
    for (const auto& [name, s] : costs)
      by_name_[name] += s;
    for (const auto& [name, n] : wakeups)
      wakeups_[name] += n;
  }
  // Wake-ups a second per thread name, the most first.
  void print_wakeups(int top) const {
    std::vector<std::pair<std::string, long long>> v(wakeups_.begin(), wakeups_.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (int i = 0; i < top && i < static_cast<int>(v.size()); ++i) {
      if (v[static_cast<std::size_t>(i)].second <= 0) break;
      std::printf("      %-44s %7.2f wake-ups/s\n", v[static_cast<std::size_t>(i)].first.c_str(),
                  static_cast<double>(v[static_cast<std::size_t>(i)].second) / wall_);
    }
  }
  void print(int top) const {
    std::vector<std::pair<std::string, double>> v(by_name_.begin(), by_name_.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (int i = 0; i < top && i < static_cast<int>(v.size()); ++i) {
      if (v[static_cast<std::size_t>(i)].second <= 0) break;
      std::printf("      %-44s %6.3f %% of a core\n", v[static_cast<std::size_t>(i)].first.c_str(),
                  100.0 * v[static_cast<std::size_t>(i)].second / wall_);
    }
  }

 private:
  double wall_ = 0;
  std::map<std::string, double> by_name_;
  std::map<std::string, long long> wakeups_;
};

RoundReading measure_round(pid_t agent, int seconds, Costs& costs) {
  const auto threads0 = pm::bench::tree_thread_times(agent);
  const double cpu0 = pm::bench::tree_cpu_seconds(agent);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = pm::bench::tree_cpu_seconds(agent);
  const double wall = seconds_since(t0);
  const auto threads1 = pm::bench::tree_thread_times(agent);
  const auto wakeups = pm::bench::thread_wakeups(threads0, threads1);
  long long total = 0;
  for (const auto& [name, n] : wakeups)
    total += n;
  costs.add(pm::bench::thread_costs(threads0, threads1), wakeups, wall);
  return {100.0 * (cpu1 - cpu0) / wall, static_cast<double>(total) / wall,
          pm::bench::tree_pss_mb(agent), pm::bench::tree_unique_mb(agent)};
}

void print_spread(const char* what, const std::vector<double>& values, const char* unit,
                  const std::string& goal) {
  const Spread s = spread(values);
  std::printf("    %-34s min %7.3f  median %7.3f  max %7.3f %s  %s\n", what, s.min, s.median, s.max,
              unit, goal.c_str());
}

std::string verdict(bool met) {
  return met ? "met" : "MISSED";
}

// ---------------------------------------------------------------------------------------------

struct Summary {
  std::vector<std::string> lines;
  void add(const std::string& desktop, const std::string& what, const std::string& measured,
           const std::string& goal, bool met) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "  %-6s %-44s %-26s %-16s %s", desktop.c_str(), what.c_str(),
                  measured.c_str(), goal.c_str(), verdict(met).c_str());
    lines.emplace_back(buf);
  }
  // A figure printed beside a goal's that is not itself the goal's measure.
  void info(const std::string& desktop, const std::string& what, const std::string& measured,
            const std::string& remark) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "  %-6s %-44s %-26s %s", desktop.c_str(), what.c_str(),
                  measured.c_str(), remark.c_str());
    lines.emplace_back(buf);
  }
};

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

class AgentSession {
 public:
  AgentSession(PrivateDesktop& desktop, pm::dev::DevServer& server, const fs::path& home)
      : desktop_(desktop), server_(server), agent_(home, desktop.name(), server.base_url()) {}

  // Starts the agent and presses Start on its page. False (with the reason printed) when the
  // agent does not get there.
  bool start_tracking() {
    agent_.start();
    Window w = 0;
    if (!wait_until([&] { return (w = desktop_.main_window_of(agent_.pid())) != 0; }, 30s)) {
      std::printf("  the agent showed no window\n");
      return false;
    }
    if (!server_.wait_for("/api/me", 1, 30s) || !server_.wait_for("/api/my/summary", 1, 30s)) {
      std::printf("  the saved session was not restored\n");
      return false;
    }
    auto started = [&] {
      for (const auto& r : server_.requests("/api/my/track")) {
        if (r.json() == pm::Json({{"paused", false}})) return true;
      }
      return false;
    };
    for (int attempt = 0; attempt < 5 && !started(); ++attempt) {
      std::this_thread::sleep_for(1500ms);  // the main view settles once the summary is in
      const auto button = desktop_.start_button(w);
      if (!button) continue;
      (void)std::system(("xdotool mousemove --sync " + std::to_string(button->first) + " " +
                         std::to_string(button->second) + " click 1 >/dev/null 2>&1")
                            .c_str());
      wait_until(started, 8s);
    }
    (void)std::system("xdotool mousemove 40 40 >/dev/null 2>&1");
    if (!started()) {
      std::printf("  Start did not reach the server\n");
      return false;
    }
    window_ = w;
    return true;
  }

  bool close_to_tray() {
    desktop_.close_window(window_);
    return wait_until([&] { return desktop_.main_window_of(agent_.pid()) == 0; }, 10s);
  }

  bool open_window() {
    agent_.second_launch();
    Window w = 0;
    const bool ok =
        wait_until([&] { return (w = desktop_.main_window_of(agent_.pid())) != 0; }, 10s);
    if (ok) window_ = w;
    (void)std::system("xdotool mousemove 40 40 >/dev/null 2>&1");
    return ok;
  }

  RealAgent& agent() { return agent_; }

 private:
  PrivateDesktop& desktop_;
  pm::dev::DevServer& server_;
  RealAgent agent_;
  Window window_ = 0;
};

// The page's processes in the agent's tree.
int page_process_count(pid_t agent) {
  int n = 0;
  for (pid_t p : pm::bench::process_tree(agent)) {
    if (pm::bench::process_name(p) == "WebKitWebProces") ++n;
  }
  return n;
}

void tracking_part(AgentSession& session, const std::string& label, int seconds, int rounds,
                   Summary& summary) {
  const pid_t pid = session.agent().pid();
  std::vector<double> open_cpu, closed_cpu, open_pss, closed_pss, open_unique, closed_unique,
      open_wakeups, closed_wakeups;
  Costs open_costs, closed_costs;
  std::printf("  tracking, %d rounds of %d s, window open and closed to the tray in turn\n", rounds,
              seconds);
  for (int round = 1; round <= rounds; ++round) {
    // Opening after the page's process was let go loads the page again: what that costs.
    const double cpu_before_open = pm::bench::tree_cpu_seconds(pid);
    const auto opened_at = Clock::now();
    if (!session.open_window()) std::printf("    the window did not open\n");
    const bool page_back =
        wait_until([&] { return page_process_count(pid) > 0; }, 10s, std::chrono::milliseconds(5));
    const std::string back =
        page_back ? fmt("there %.0f ms after the open", 1000 * seconds_since(opened_at))
                  : std::string("missing");
    std::this_thread::sleep_for(5s);
    std::printf(
        "    round %d: opened, the page's process %s; the 5 s after the open cost %.0f ms of "
        "CPU\n",
        round, back.c_str(), 1000 * (pm::bench::tree_cpu_seconds(pid) - cpu_before_open));
    const RoundReading open = measure_round(pid, seconds, open_costs);
    if (!session.close_to_tray()) std::printf("    the window did not close\n");
    // The agent lets the page's process go once the window has been hidden for a while; the
    // closed state is measured after that, as it stays all day.
    const auto closed_at = Clock::now();
    if (wait_until([&] { return page_process_count(pid) == 0; }, 90s)) {
      std::printf("    round %d: closed, the page's process let go %.1f s after the close\n", round,
                  seconds_since(closed_at));
    } else {
      std::printf("    round %d: closed, the page's process still runs 90 s after the close\n",
                  round);
    }
    // A few seconds later the agent lets WebKit's network process go and the library pages the
    // page brought in: the rest state starts once the tree is the agent alone.
    if (!wait_until([&] { return pm::bench::process_tree(pid).size() == 1; }, 15s)) {
      std::printf("    round %d: closed, WebKit's other processes still run\n", round);
    }
    std::this_thread::sleep_for(2s);
    const RoundReading closed = measure_round(pid, seconds, closed_costs);
    std::printf(
        "    round %d: open %.3f %% of a core, PSS %.1f MB (alone %.1f); closed %.3f %%, PSS %.1f "
        "MB (alone %.1f)\n",
        round, open.cpu_percent, open.pss_mb, open.unique_mb, closed.cpu_percent, closed.pss_mb,
        closed.unique_mb);
    std::fflush(stdout);
    std::printf("    round %d: wake-ups a second, open %.1f, closed %.1f\n", round, open.wakeups,
                closed.wakeups);
    open_cpu.push_back(open.cpu_percent);
    closed_cpu.push_back(closed.cpu_percent);
    open_wakeups.push_back(open.wakeups);
    closed_wakeups.push_back(closed.wakeups);
    open_pss.push_back(open.pss_mb);
    closed_pss.push_back(closed.pss_mb);
    open_unique.push_back(open.unique_mb);
    closed_unique.push_back(closed.unique_mb);
  }
  print_spread("CPU, window open (% of a core)", open_cpu, "", "goal <= 0.5");
  print_spread("CPU, window closed (% of a core)", closed_cpu, "", "goal <= 0.1");
  print_spread("wake-ups a second, window open", open_wakeups, "", "");
  print_spread("wake-ups a second, window closed", closed_wakeups, "", "");
  std::printf(
      "    (CPU shares move with the load of other programs on the machine; the wake-ups of the "
      "tree's threads that lived through the round do not)\n");
  print_spread("PSS at rest, window open (MB)", open_pss, "", "goal < 200");
  print_spread("PSS at rest, window closed (MB)", closed_pss, "", "goal < 120");
  print_spread("alone, window open (MB)", open_unique, "", "");
  print_spread("alone, window closed (MB)", closed_unique, "", "goal < 80");
  std::printf(
      "    (PSS shares a library's pages among every process on the machine that maps it, "
      "so it moves with what else runs; \"alone\" counts each page of the tree once, "
      "as PSS would with nothing else running)\n");
  for (pid_t p : pm::bench::process_tree(session.agent().pid())) {
    std::printf("      %-20s PSS %6.1f MB\n", pm::bench::process_name(p).c_str(),
                static_cast<double>(pm::bench::pss_kib(p)) / 1024.0);
  }
  // What the tree's PSS is made of (the window is closed now): the libraries are mapped by
  // WebKit whatever the page does; Mesa's driver comes with the EGL display WebKit opens in
  // the agent's process and in the page's (its LLVM is relocated in each).
  std::printf("    the tree's PSS by kind of mapping (window closed):\n");
  for (const auto& [kind, mb] : pm::bench::tree_pss_by_kind(
           session.agent().pid(), {{"Mesa's GL driver: LLVM", "libLLVM"},
                                   {"Mesa's GL driver: the rest", "_dri.so"},
                                   {"WebKit", "libwebkit2gtk"},
                                   {"JavaScriptCore", "libjavascriptcoregtk"},
                                   {"heap", "[heap]"},
                                   {"speech synthesis voices (flite)", "libflite"},
                                   {"ICU", "libicu"},
                                   {"GTK", "libgtk-3"},
                                   {"the agent's program", "pellomatic-agent"}})) {
    std::printf("      %-34s %6.1f MB\n", kind.c_str(), mb);
  }
  std::printf("    where the CPU went, window open:\n");
  open_costs.print(8);
  std::printf("    where the CPU went, window closed:\n");
  closed_costs.print(8);
  std::printf("    where the wake-ups went, window open:\n");
  open_costs.print_wakeups(10);
  std::printf("    where the wake-ups went, window closed:\n");
  closed_costs.print_wakeups(10);
  const Spread oc = spread(open_cpu), cc = spread(closed_cpu), op = spread(open_pss),
               cp = spread(closed_pss), ou = spread(open_unique), cu = spread(closed_unique),
               ow = spread(open_wakeups), cw = spread(closed_wakeups);
  summary.add(label, "tracking, window open: CPU % of a core",
              fmt("%.3f / %.3f / %.3f", oc.min, oc.median, oc.max), "<= 0.5", oc.median <= 0.5);
  summary.add(label, "tracking, window closed: CPU % of a core",
              fmt("%.3f / %.3f / %.3f", cc.min, cc.median, cc.max), "<= 0.1", cc.median <= 0.1);
  summary.info(label, "  wake-ups a second, window open",
               fmt("%.1f / %.1f / %.1f", ow.min, ow.median, ow.max), "(steady under load)");
  summary.info(label, "  wake-ups a second, window closed",
               fmt("%.1f / %.1f / %.1f", cw.min, cw.median, cw.max), "(steady under load)");
  summary.add(label, "tree PSS at rest, window open (MB)",
              fmt("%.1f / %.1f / %.1f", op.min, op.median, op.max), "< 200", op.max < 200);
  summary.add(label, "tree PSS at rest, window closed (MB)",
              fmt("%.1f / %.1f / %.1f", cp.min, cp.median, cp.max), "< 120", cp.max < 120);
  // Counted alone, each library page the tree maps counts whole, as on a machine where
  // nothing else (no desktop) maps GTK, GLib and the rest.
  summary.info(label, "  the same alone, window open (MB)",
               fmt("%.1f / %.1f / %.1f", ou.min, ou.median, ou.max), "");
  summary.add(label, "  the same alone, window closed (MB)",
              fmt("%.1f / %.1f / %.1f", cu.min, cu.median, cu.max), "< 80",
              !closed_unique.empty() && cu.max > 0 && cu.median < 80);
}

// Steady screen activity for the encoders (a page of text rewritten five times a second), in
// a terminal left of the agent's window; in a session of its own, outside the agent's tree.
pid_t start_screen_activity() {
  return spawn({"xterm", "-geometry", "100x55+0+0", "-e", "sh", "-c",
                "while :; do ls -l /usr/lib | head -60; ls -l /usr/bin | head -60; sleep 0.2; "
                "done"},
               {}, "/dev/null", true);
}

struct RecordingRound {
  double ms_per_frame = 0;
  long frames = 0;
  double seconds = 0;
  double rest_mb = 0, peak_mb = 0, after_mb = 0;
  // The same as the tree's own pages counted once ("alone"): steadier than PSS on a machine
  // where other programs start and stop.
  double rest_alone = 0, peak_alone = 0;
  // While it recorded (its file's end left out): the recording thread alone and the rest of
  // the tree, in ms of CPU per frame at 3 fps. The tree's other threads move by a millisecond
  // a frame from round to round; the recording thread's own cost shows through that.
  double thread_ms = 0, others_ms = 0;
  std::string others;  // the threads of the rest that cost the most, in ms per frame
};

bool has_part_file(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().string().ends_with(".mp4.part")) return true;
  }
  return false;
}

void set_recording(pm::dev::DevServer& server, bool on) {
  std::lock_guard lock(server.mutex());
  server.state()["config"]["recording"]["on"] = on;
  if (on) server.state()["recording"]["uploads"] = pm::Json::object();
}

// The finished recordings the server holds, written to `dir`; their frames.
long uploaded_frames(pm::dev::DevServer& server, const fs::path& dir) {
  long frames = 0;
  std::vector<std::string> files;
  {
    std::lock_guard lock(server.mutex());
    for (const auto& [id, up] : server.state()["recording"]["uploads"].items()) {
      if (up.value("done", false) && up.contains("file")) {
        const auto& bytes = up["file"].get_binary();
        files.emplace_back(bytes.begin(), bytes.end());
      }
    }
  }
  for (const auto& bytes : files) {
    const fs::path file = dir / "uploaded.mp4";
    pm::write_file_atomic(file, bytes);
    frames += count_frames(file);
  }
  return frames;
}

// One recording by the agent: from the moment its file appears to the moment it is finished
// (the policy turns recording off after `seconds`; the agent reads it on its 15 s beat).
std::optional<RecordingRound> agent_recording(AgentSession& session, pm::dev::DevServer& server,
                                              int seconds, const fs::path& scratch,
                                              Clock::time_point& stopped) {
  const pid_t pid = session.agent().pid();
  const fs::path dir = session.agent().data_dir() / "recordings";
  RecordingRound r;
  r.rest_mb = pm::bench::tree_pss_mb(pid);
  r.rest_alone = pm::bench::tree_unique_mb(pid);
  r.peak_alone = r.rest_alone;
  auto sample = [&] {
    r.peak_mb = std::max(r.peak_mb, pm::bench::tree_pss_mb(pid));
    r.peak_alone = std::max(r.peak_alone, pm::bench::tree_unique_mb(pid));
  };
  set_recording(server, true);
  if (!wait_until([&] { return has_part_file(dir); }, 40s, 20ms)) return std::nullopt;
  const double cpu0 = pm::bench::tree_cpu_seconds(pid);
  const auto threads0 = pm::bench::tree_thread_times(pid);
  const auto t0 = Clock::now();
  r.peak_mb = r.rest_mb;
  while (seconds_since(t0) < seconds) {
    std::this_thread::sleep_for(1s);
    sample();
  }
  {
    const double frames = seconds_since(t0) * 3;
    double thread = 0;
    double all = 0;
    int listed = 0;
    for (const auto& [name, s] :
         pm::bench::thread_costs(threads0, pm::bench::tree_thread_times(pid))) {
      all += s;
      if (name.ends_with("/pm-recording")) {
        thread += s;
      } else if (listed < 4 && s > 0) {
        ++listed;
        r.others += fmt(" %.1f", s * 1000.0 / frames) + " " + name;
      }
    }
    r.thread_ms = thread * 1000.0 / frames;
    r.others_ms = (all - thread) * 1000.0 / frames;
  }
  set_recording(server, false);
  for (auto last = Clock::now(); has_part_file(dir);) {
    std::this_thread::sleep_for(20ms);
    if (seconds_since(last) >= 0.5) {
      sample();
      last = Clock::now();
    }
    if (seconds_since(t0) > seconds + 40) return std::nullopt;
  }
  const double cpu1 = pm::bench::tree_cpu_seconds(pid);
  stopped = Clock::now();
  r.seconds = seconds_since(t0);
  wait_until(
      [&] {
        std::lock_guard lock(server.mutex());
        for (const auto& [id, up] : server.state()["recording"]["uploads"].items()) {
          if (up.value("done", false)) return true;
        }
        return false;
      },
      30s);
  r.frames = uploaded_frames(server, scratch);
  if (r.frames <= 0) return std::nullopt;
  r.ms_per_frame = (cpu1 - cpu0) * 1000.0 / static_cast<double>(r.frames);
  return r;
}

// The goal's ffmpeg command line for `seconds`.
std::optional<RecordingRound> ffmpeg_recording(const std::string& display, double seconds,
                                               const fs::path& scratch) {
  const fs::path out = scratch / "ffmpeg.mp4";
  std::error_code ec;
  fs::remove(out, ec);
  const std::vector<std::string> argv = {"ffmpeg",
                                         "-v",
                                         "error",
                                         "-nostdin",
                                         "-y",
                                         "-f",
                                         "x11grab",
                                         "-framerate",
                                         "3",
                                         "-i",
                                         display,
                                         "-t",
                                         fmt("%.1f", seconds),
                                         "-vf",
                                         "scale=854:480",
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "veryfast",
                                         "-threads",
                                         "1",
                                         "-b:v",
                                         "250k",
                                         out.string()};
  const double cpu_ms = pm::bench::child_cpu_ms(argv);
  if (cpu_ms < 0) return std::nullopt;
  RecordingRound r;
  r.seconds = seconds;
  r.frames = count_frames(out);
  if (r.frames <= 0) return std::nullopt;
  r.ms_per_frame = cpu_ms / static_cast<double>(r.frames);
  return r;
}

void recording_part(AgentSession& session, pm::dev::DevServer& server, const std::string& display,
                    const std::string& label, int seconds, int rounds, const fs::path& scratch,
                    Summary& summary) {
  std::printf(
      "  recording at 3 fps in the 480 profile, %d rounds of about %d s each side, the "
      "agent and ffmpeg in turn\n",
      rounds, seconds);
  pid_t activity = start_screen_activity();
  std::this_thread::sleep_for(2s);
  struct Side {
    std::vector<double> agent, ffmpeg, ratio, growth, after, growth_alone, after_alone, thread,
        others;
  };
  std::map<bool, Side> sides;  // by window open
  for (int round = 1; round <= rounds; ++round) {
    for (bool open : {false, true}) {
      const bool ok = open ? session.open_window() : session.close_to_tray();
      if (!ok) std::printf("    the window did not %s\n", open ? "open" : "close");
      // Closed as it stays all day: once the agent has let the page's process go.
      if (!open &&
          !wait_until([&] { return page_process_count(session.agent().pid()) == 0; }, 90s)) {
        std::printf("    the page's process still runs 90 s after the close\n");
      }
      std::this_thread::sleep_for(5s);
      Clock::time_point stopped;
      const auto agent = agent_recording(session, server, seconds, scratch, stopped);
      if (!agent) {
        std::printf("    round %d (window %s): the agent's recording failed\n", round,
                    open ? "open" : "closed");
        continue;
      }
      // ffmpeg runs while the minute after the agent's stop passes.
      const auto cli = ffmpeg_recording(display, agent->seconds, scratch);
      std::this_thread::sleep_for(
          60s - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped));
      const double after = pm::bench::tree_pss_mb(session.agent().pid());
      const double after_alone = pm::bench::tree_unique_mb(session.agent().pid());
      const double ratio = cli ? agent->ms_per_frame / cli->ms_per_frame : 0;
      std::printf(
          "    round %d, window %-6s agent %3ld frames %5.1f ms/frame | ffmpeg %3ld frames %5.1f "
          "ms/frame | ratio %.2f\n"
          "      recording thread %.1f ms/frame, the rest of the tree %.1f ms/frame (most:%s)\n"
          "      PSS rest %.1f, peak %.1f (%+.1f), a minute after the stop %.1f MB (%+.1f); "
          "alone rest %.1f, peak %.1f (%+.1f), a minute after %.1f MB (%+.1f)\n",
          round, open ? "open:" : "closed:", agent->frames, agent->ms_per_frame,
          cli ? cli->frames : 0L, cli ? cli->ms_per_frame : 0.0, ratio, agent->thread_ms,
          agent->others_ms, agent->others.c_str(), agent->rest_mb, agent->peak_mb,
          agent->peak_mb - agent->rest_mb, after, after - agent->rest_mb, agent->rest_alone,
          agent->peak_alone, agent->peak_alone - agent->rest_alone, after_alone,
          after_alone - agent->rest_alone);
      std::fflush(stdout);
      Side& side = sides[open];
      side.agent.push_back(agent->ms_per_frame);
      side.thread.push_back(agent->thread_ms);
      side.others.push_back(agent->others_ms);
      if (cli) {
        side.ffmpeg.push_back(cli->ms_per_frame);
        side.ratio.push_back(ratio);
      }
      side.growth.push_back(agent->peak_mb - agent->rest_mb);
      side.after.push_back(after - agent->rest_mb);
      if (agent->rest_alone > 0 && after_alone > 0) {
        side.growth_alone.push_back(agent->peak_alone - agent->rest_alone);
        side.after_alone.push_back(after_alone - agent->rest_alone);
      }
    }
  }
  stop_process(activity);
  for (bool open : {false, true}) {
    const Side& side = sides[open];
    const std::string w = open ? "open" : "closed";
    print_spread(("agent ms/frame, window " + w).c_str(), side.agent, "", "");
    print_spread(("ffmpeg ms/frame, window " + w).c_str(), side.ffmpeg, "", "");
    print_spread(("recording thread ms/frame, " + w).c_str(), side.thread, "", "");
    print_spread(("the rest of the tree ms/frame, " + w).c_str(), side.others, "", "");
    // Closed, as it runs all day: the median at most 0.35 and no single run above 0.5.
    const double limit = open ? 0.8 : 0.35;
    const double run_limit = open ? 1.0 : 0.5;
    print_spread(("ratio agent/ffmpeg, window " + w).c_str(), side.ratio, "",
                 fmt("goal: median <= %.2f, every run <= %.2f", limit, run_limit));
    print_spread(("PSS growth while recording, " + w).c_str(), side.growth, "MB", "goal <= 40");
    print_spread(("PSS a minute after the stop, " + w).c_str(), side.after, "MB above rest", "");
    print_spread(("alone: growth while recording, " + w).c_str(), side.growth_alone, "MB",
                 "goal <= 40");
    print_spread(("alone: a minute after the stop, " + w).c_str(), side.after_alone,
                 "MB above rest", "");
    const Spread r = spread(side.ratio), g = spread(side.growth), a = spread(side.after),
                 ga = spread(side.growth_alone), aa = spread(side.after_alone);
    summary.add(label, "recording, window " + w + ": CPU/frame vs ffmpeg",
                fmt("%.2f / %.2f / %.2f", r.min, r.median, r.max),
                fmt("<= %.2f, max <= %.2f", limit, run_limit),
                !side.ratio.empty() && r.median <= limit && r.max <= run_limit);
    summary.add(label, "recording, window " + w + ": PSS growth (MB)",
                fmt("%.1f / %.1f / %.1f", g.min, g.median, g.max), "<= 40",
                !side.growth.empty() && g.max <= 40);
    summary.add(label, "recording, window " + w + ": +MB a minute after",
                fmt("%.1f / %.1f / %.1f", a.min, a.median, a.max), "given back (< 5)",
                !side.after.empty() && a.max < 5);
    summary.add(label, "  the same alone: growth (MB)",
                fmt("%.1f / %.1f / %.1f", ga.min, ga.median, ga.max), "<= 40",
                !side.growth_alone.empty() && ga.max <= 40);
    summary.add(label, "  the same alone: +MB a minute after",
                fmt("%.1f / %.1f / %.1f", aa.min, aa.median, aa.max), "given back (< 5)",
                !side.after_alone.empty() && aa.max < 5);
  }
}

// ---------------------------------------------------------------------------------------------
// The screenshot job, in this process.

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void screenshot_part(pm::dev::DevServer& server, const std::string& display,
                     const fs::path& scratch, Summary& summary) {
  std::printf("  the screenshot job, cold (capture memory given back after each batch)\n");
  pm::load_local_state(scratch / "shot-data");
  pm::connect_media();
  {
    auto s = pm::ctx();
    s->server = server.base_url();
    s->token = pm::dev::kDevToken;
    s->tracking = true;
  }
  // The bare steps, warm: XShm into a segment kept for the purpose, and TurboJPEG of a
  // 1280 x 720 picture at quality 80. They are timed in the same rounds as the job (the third
  // of three runs back to back), so that the load of other programs on the machine, which
  // changes over seconds, weighs on both sides of the ratio alike.
  Display* d = XOpenDisplay(display.c_str());
  const int screen = DefaultScreen(d);
  const auto width = static_cast<unsigned>(DisplayWidth(d, screen));
  const auto height = static_cast<unsigned>(DisplayHeight(d, screen));
  XShmSegmentInfo segment{};
  XImage* image =
      XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                      ZPixmap, nullptr, &segment, width, height);
  segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height,
                         IPC_CREAT | 0600);
  segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  segment.readOnly = False;
  XShmAttach(d, &segment);
  XSync(d, False);
  shmctl(segment.shmid, IPC_RMID, nullptr);
  // The encoder gets the screen itself, shrunk by nearest pixels, as the job encodes it: a
  // picture's content decides what a JPEG costs.
  XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
  std::vector<unsigned char> picture(std::size_t{1280} * 720 * 4);
  for (std::size_t y = 0; y < 720; ++y) {
    const char* row =
        image->data + (y * height / 720) * static_cast<std::size_t>(image->bytes_per_line);
    for (std::size_t x = 0; x < 1280; ++x)
      std::memcpy(&picture[(y * 1280 + x) * 4], row + (x * width / 1280) * 4, 4);
  }
  tjhandle tj = tjInitCompress();
  auto bare_steps = [&](double& capture_ms, double& encode_ms) {
    for (int warm = 0; warm < 3; ++warm) {
      double start = thread_cpu_ms();
      XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
      capture_ms = thread_cpu_ms() - start;
      unsigned char* out = nullptr;
      unsigned long size = 0;
      start = thread_cpu_ms();
      tjCompress2(tj, picture.data(), 1280, 1280 * 4, 720, TJPF_BGRX, &out, &size, TJSAMP_420, 80,
                  0);
      encode_ms = thread_cpu_ms() - start;
      tjFree(out);
    }
  };

  // Each job on a thread of its own, as the agent starts it, a while after the one before.
  const int runs = 15;
  std::vector<double> job, capture_encode, beyond, bare_capture, bare_encode;
  auto on_new_thread = [](const std::function<bool()>& fn) {
    double ms = -1;
    std::thread([&] {
      const double start = thread_cpu_ms();
      if (fn()) ms = thread_cpu_ms() - start;
    }).join();
    return ms;
  };
  for (int i = 0; i < runs + 1; ++i) {
    pm::ctx()->last_shot_at = pm::MonoTime{};
    std::this_thread::sleep_for(300ms);
    const double job_ms = on_new_thread([] { return pm::take_screenshot(); });
    std::this_thread::sleep_for(300ms);
    const double ce_ms = on_new_thread([] { return !pm::screenshot_jpegs(true).empty(); });
    double c = 0, e = 0;
    bare_steps(c, e);
    if (i == 0) continue;  // the first use of each library in the process
    if (job_ms >= 0) job.push_back(job_ms);
    if (ce_ms >= 0) capture_encode.push_back(ce_ms);
    if (job_ms >= 0 && ce_ms >= 0) beyond.push_back(job_ms - ce_ms);
    bare_capture.push_back(c);
    bare_encode.push_back(e);
  }
  tjDestroy(tj);
  XShmDetach(d, &segment);
  XDestroyImage(image);
  shmdt(segment.shmaddr);
  XCloseDisplay(d);

  std::vector<double> ff;
  for (int i = 0; i < 5; ++i) {
    const double ms = pm::bench::child_cpu_ms({"ffmpeg", "-loglevel", "error", "-nostdin", "-y",
                                               "-f", "x11grab", "-i", display, "-frames:v", "1",
                                               "-vf", "scale=1280:720:flags=bilinear", "-q:v", "4",
                                               (scratch / "ffmpeg.jpg").string()});
    if (ms > 0) ff.push_back(ms);
  }

  const Spread j = spread(job), bc = spread(bare_capture), be = spread(bare_encode), f = spread(ff);
  print_spread("screenshot job (ms CPU)", job, "", "");
  print_spread("  its capture + encode (ms CPU)", capture_encode, "", "");
  print_spread("  the rest: upload, bookkeeping", beyond, "", "(job minus capture + encode)");
  print_spread("bare XShm capture (ms CPU)", bare_capture, "", "");
  print_spread("bare TurboJPEG 1280x720 q80 (ms CPU)", bare_encode, "", "");
  print_spread("one-shot ffmpeg (ms CPU)", ff, "", "");
  const double bare = bc.median + be.median;
  std::printf(
      "    job / (bare capture + bare encode) = %.2f (goal <= 3); ffmpeg / job = %.1f "
      "(goal >= 20)\n",
      j.median / bare, f.median / j.median);
  summary.add("-", "screenshot job vs bare capture + encode", fmt("%.2f x", j.median / bare),
              "<= 3 x", j.median <= 3 * bare);
  summary.add("-", "screenshot job vs one-shot ffmpeg", fmt("%.1f x less", f.median / j.median),
              ">= 20 x less", f.median >= 20 * j.median);
  std::fflush(stdout);
}

// The sibling benchmarks' figures, run from here.
void launch_part() {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  std::printf("  launch to the page's first command (launch_bench --launch-only):\n");
  std::printf("%s", shell_output(dir.string() + "/launch_bench --launch-only 2>&1").c_str());
  std::printf("  the 200-heartbeat flush (flush_bench):\n");
  std::printf("%s", shell_output(dir.string() + "/flush_bench 2>&1").c_str());
  std::printf("  queueing a heartbeat offline (queue_bench):\n");
  std::printf("%s", shell_output(dir.string() + "/queue_bench 2>&1").c_str());
  std::fflush(stdout);
}

bool wanted(const std::string& parts, const std::string& part) {
  return parts == "all" || ("," + parts + ",").find("," + part + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string parts = argc > 3 ? argv[3] : "all";
  const char* desktops_env = std::getenv("PM_BENCH_DESKTOPS");
  const std::string desktops = desktops_env != nullptr ? desktops_env : "tray,bare";
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::fprintf(stderr, "agent_bench needs a session bus: run it under scripts/with-desktop\n");
    return 1;
  }
  std::printf("load before: %s", shell_output("cat /proc/loadavg").c_str());
  const fs::path scratch =
      fs::temp_directory_path() / ("pm-agent-bench-" + std::to_string(::getpid()));
  pm::create_private_dir(scratch);
  XInitThreads();
  Summary summary;

  int n = 0;
  for (const std::string kind : {"tray", "bare"}) {
    if (desktops.find(kind) == std::string::npos) continue;
    if (!wanted(parts, "tracking") && !wanted(parts, "recording") && n > 0) break;
    PrivateDesktop desktop(kind == "tray");
    if (!desktop.start()) {
      std::printf("cannot start a private desktop\n");
      return 1;
    }
    std::printf("\ndesktop %s: openbox %s\n", desktop.name().c_str(),
                desktop.panel() ? "and the tint2 panel with a system tray" : "only, no tray");
    pm::dev::DevServer server;
    server.keep_requests(2000);
    if (server.start() < 0) return 1;
    if (n++ == 0 && wanted(parts, "screenshot"))
      screenshot_part(server, desktop.name(), scratch, summary);
    if (wanted(parts, "tracking") || wanted(parts, "recording")) {
      InputKeeper input;
      AgentSession session(desktop, server, scratch / ("home-" + kind));
      if (!session.start_tracking()) {
        std::printf("%s", shell_output("cat '" + session.agent().log().string() + "'").c_str());
        return 1;
      }
      std::this_thread::sleep_for(10s);  // the start-up work (first tick, sync, screenshot)
      if (wanted(parts, "tracking")) tracking_part(session, kind, seconds, rounds, summary);
      if (wanted(parts, "recording")) {
        recording_part(session, server, desktop.name(), kind, seconds, rounds, scratch, summary);
      }
      const std::string log = shell_output("cat '" + session.agent().log().string() + "'");
      if (!log.empty()) std::printf("  the agent printed:\n%s\n", log.c_str());
    }
    server.stop();
    if (wanted(parts, "launch") && kind == "tray") launch_part();
  }

  std::printf("\nsummary (min / median / max where there are rounds):\n");
  for (const auto& line : summary.lines)
    std::printf("%s\n", line.c_str());
  std::printf("load after: %s", shell_output("cat /proc/loadavg").c_str());
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
