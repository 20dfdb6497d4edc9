// Reading browsers' address bars, and what the desktop's accessibility costs the agent. Needs
// a display and a session bus with the accessibility launcher: run it under
// scripts/with-desktop, on a quiet machine. It switches the desktop's accessibility on and off
// as the agent does (and gives it back at the end).
//
// 1. Reads: each browser found (chromium, firefox-esr, epiphany) is started as a user starts
//    it, on a page served on loopback; the first read after it shows the page (Chromium builds
//    its tree then), then 50 reads in a row with the reader's own CPU time per read, and the
//    browser's CPU time while it is read every 15 s against while it is not.
// 2. The agent at rest: the real pellomatic-agent (beside this program's folder), signed in and
//    tracking, its window shown; the CPU time of its process tree over the same span with the
//    desktop's accessibility off, then on (the agent's own reads are its only client), then on
//    with a client that listens to every event as a screen reader does.
//
// 3. Heavy pages (only when asked for): Firefox ESR and Chromium on an article of 20,000
//    paragraphs with links, a table of 5,000 x 10 cells and a feed adding 200 nodes every
//    100 ms, without the agent and with it tracking, alternating: load time, the browser's CPU
//    (load, paging down, idle) and memory (PSS), the accessibility daemons' CPU and memory, and
//    how soon a heartbeat carries the page's site. Each agent given as LABEL=PATH is a further
//    condition (an older build, to compare); the one beside this program is "agent".
//
//   browser_bench [SECONDS [reads|agent]]   (the span of each CPU reading, 60 by default; one
//                                           part only)
//   browser_bench 0 heavy [ROUNDS [LABEL=PATH...]]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <httplib.h>

#include "base/json.h"
#include "bench_support.h"
#include "devserver/devserver.h"
#include "os/browser_address.h"
#include "os/dbus_connection.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A shell command's output without its trailing newline and spaces.
std::string shell_output(const std::string& command) {
  std::string out = pm::bench::shell_output(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A program in its own process group, quiet, ended with everything it started.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    // `env` replaces the variables of the same names.
    std::vector<std::string> env_store = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(env.begin(), env.end(),
                       [&](const std::string& v) { return v.rfind(name, 0) == 0; })) {
        env_store.push_back(entry);
      }
    }
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_store)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &quiet, &attr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&quiet);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string all;
    std::getline(stat, all);
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// User plus system CPU seconds of a process tree so far.
double tree_cpu_seconds(pid_t root) {
  double total = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(stat, all);
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15; ++i) {
      rest >> field;
      if (i >= 14) ticks += std::stod(field);  // utime, stime
    }
    total += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// CPU of the tree over `span`, in percent of one core, while `during` runs every second.
double cpu_percent(pid_t root, std::chrono::seconds span,
                   const std::function<void(int second)>& during = {}) {
  const double before = tree_cpu_seconds(root);
  const auto start = Clock::now();
  for (int s = 0; Clock::now() - start < span; ++s) {
    if (during) during(s);
    std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
  }
  return 100.0 * (tree_cpu_seconds(root) - before) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// The desktop's accessibility switch, read and set directly (as the user's settings panel).
std::optional<bool> is_enabled(std::optional<bool> set = std::nullopt) {
  GDBusConnection* session = pm::os::private_bus(pm::os::Bus::session);
  if (session == nullptr) return std::nullopt;
  GVariant* args =
      set ? g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(*set))
          : g_variant_new("(ss)", "org.a11y.Status", "IsEnabled");
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
      set ? "Set" : "Get", args, set ? nullptr : G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  g_object_unref(session);
  if (reply == nullptr) return std::nullopt;
  std::optional<bool> out = set;
  if (!set) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    out = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
  }
  g_variant_unref(reply);
  return out;
}

struct BrowserKind {
  const char* name;
  std::vector<std::string> (*command)(const fs::path& profile, const std::string& url);
};

const BrowserKind kBrowsers[] = {
    {"chromium",
     [](const fs::path& profile, const std::string& url) -> std::vector<std::string> {
       return {"chromium",
               "--no-sandbox",
               "--user-data-dir=" + profile.string(),
               "--no-first-run",
               "--no-default-browser-check",
               url};
     }},
    {"firefox-esr",
     [](const fs::path& profile, const std::string& url) -> std::vector<std::string> {
       return {"firefox-esr", "--no-remote", "--profile", profile.string(), url};
     }},
    {"epiphany",
     [](const fs::path& profile, const std::string& url) -> std::vector<std::string> {
       return {"epiphany", "--profile=" + profile.string(), url};
     }},
};

void reads(const fs::path& scratch, int port, std::chrono::seconds span) {
  std::printf("address-bar reads (ms), and the browser's CPU while read every 15 s:\n");
  for (const BrowserKind& kind : kBrowsers) {
    if (std::system(
            ("command -v " + std::string(kind.command({}, {})[0]) + " >/dev/null").c_str()) != 0) {
      std::printf("  %-12s not installed\n", kind.name);
      continue;
    }
    const fs::path profile = scratch / kind.name;
    fs::create_directories(profile);
    const std::string url = "http://docs.localhost:" + std::to_string(port) + "/page";
    Child browser(kind.command(profile, url));
    if (!eventually(
            [&] {
              return !shell_output("xdotool search --onlyvisible --pid " +
                                   std::to_string(browser.pid()) + " 2>/dev/null")
                          .empty();
            },
            30s)) {
      std::printf("  %-12s showed no window\n", kind.name);
      continue;
    }
    // The page is shown once the title says so; the read that follows is the first one.
    eventually(
        [] {
          return shell_output("xdotool getactivewindow getwindowname 2>/dev/null")
                     .rfind("bench", 0) == 0;
        },
        30s);
    auto start = Clock::now();
    std::string address = pm::os::read_browser_address(browser.pid(), "");
    const double first = ms_since(start);
    std::vector<double> times;
    const double cpu_before = pm::bench::cpu_seconds();
    for (int i = 0; i < 50; ++i) {
      start = Clock::now();
      address = pm::os::read_browser_address(browser.pid(), "");
      times.push_back(ms_since(start));
    }
    const double cpu_per_read = (pm::bench::cpu_seconds() - cpu_before) * 1000.0 / 50.0;
    std::sort(times.begin(), times.end());
    std::printf(
        "  %-12s first %.1f, then median %.1f, max %.1f, the reader's own CPU %.2f  "
        "(\"%s\")\n",
        kind.name, first, times[times.size() / 2], times.back(), cpu_per_read, address.c_str());
    // Past the page's load; then unread and read spans in turn, so that the browser's own
    // background work falls into both alike.
    std::this_thread::sleep_for(10s);
    double idle = 0;
    double read = 0;
    for (int round = 0; round < 2; ++round) {
      idle += cpu_percent(browser.pid(), span / 2) / 2;
      read += cpu_percent(browser.pid(), span / 2,
                          [&](int second) {
                            if (second % 15 == 0)
                              (void)pm::os::read_browser_address(browser.pid(), "");
                          }) /
              2;
    }
    std::printf("  %-12s CPU at rest %.2f %%, read every 15 s %.2f %% of a core\n", kind.name, idle,
                read);
  }
}

// A client that listens to every event, as a screen reader does: the registry then tells
// every application to send them.
class EventListener {
 public:
  EventListener() {
    GDBusConnection* session = pm::os::private_bus(pm::os::Bus::session);
    if (session == nullptr) return;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(session);
    if (reply == nullptr) return;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    bus_ = pm::os::connect_bus_address(address);
    g_variant_unref(reply);
    if (bus_ == nullptr) return;
    for (const char* event : {"object:", "window:", "focus:"}) {
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
          "RegisterEvent", g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r == nullptr) {
        registered_ = false;
      } else {
        g_variant_unref(r);
      }
    }
    g_dbus_connection_add_filter(
        bus_, [](GDBusConnection*, GDBusMessage* m, gboolean, gpointer) { return m; }, nullptr,
        nullptr);
    // Receives the signals, as a listener would.
    GVariant* match = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)", "type='signal'"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (match != nullptr) g_variant_unref(match);
  }
  ~EventListener() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;
  bool ok() const { return bus_ != nullptr && registered_; }

 private:
  GDBusConnection* bus_ = nullptr;
  bool registered_ = true;
};

// The main window of `agent` (not its tray icon); empty while it has none.
std::string main_window(pid_t agent) {
  std::istringstream ids(
      shell_output("xdotool search --onlyvisible --pid " + std::to_string(agent) + " 2>/dev/null"));
  std::string id;
  while (std::getline(ids, id)) {
    // "  Geometry: 480x868"
    const std::string geometry =
        shell_output("xdotool getwindowgeometry " + id + " 2>/dev/null | grep Geometry");
    const auto colon = geometry.find(':');
    if (colon != std::string::npos && std::atoi(geometry.c_str() + colon + 1) >= 300) return id;
  }
  return {};
}

// The middle of the main view's dark start button down the window's middle column; -1 while
// the page shows no such button.
int start_button_y(const std::string& window) {
  const std::string column =
      shell_output("import -window " + window + " -crop 1x2000+240+0 -depth 8 rgb:- 2>/dev/null");
  int run = 0;
  for (std::size_t y = 0; y * 3 + 2 < column.size(); ++y) {
    const auto r = static_cast<unsigned char>(column[y * 3]);
    const auto g = static_cast<unsigned char>(column[y * 3 + 1]);
    const auto b = static_cast<unsigned char>(column[y * 3 + 2]);
    if (r < 60 && g < 60 && b < 80) {
      ++run;
      continue;
    }
    if (run >= 36 && run <= 60) return static_cast<int>(y) - run / 2;
    run = 0;
  }
  return -1;
}

// Starts tracking as a person does, with the start button; true once the server heard of it.
bool click_start(pid_t agent, pm::dev::DevServer& server) {
  const auto end = Clock::now() + 40s;
  while (Clock::now() < end) {
    const std::string window = main_window(agent);
    const int y = window.empty() ? -1 : start_button_y(window);
    if (y >= 0) {
      (void)std::system(("xdotool mousemove --window " + window + " 240 " + std::to_string(y) +
                         " click 1 >/dev/null 2>&1")
                            .c_str());
      if (server.wait_for("/api/my/track", 1, 5s)) return true;
    }
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

void agent_at_rest(const fs::path& agent, const fs::path& scratch, std::chrono::seconds span) {
  pm::dev::DevServer server;
  server.start();
  const fs::path home = scratch / "agent";
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  fs::create_directories(home / "data/com.korvane.pellomatic.agent");
  std::ofstream(home / "data/com.korvane.pellomatic.agent/wl-prefs.json") << pm::dump_json(pm::Json{
      {"v420", true}, {"session", {{"token", "dev-token-ana"}, {"server", server.base_url()}}}});
  // The agent starts on a desktop whose accessibility is off, as at a user's login.
  is_enabled(false);
  Child process({agent.string()},
                {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                 "XDG_CONFIG_HOME=" + (home / "config").string(),
                 "XDG_RUNTIME_DIR=" + (home / "run").string(), "PM_SERVER=" + server.base_url()});
  if (!click_start(process.pid(), server)) {
    std::printf("the agent's tracking could not be started\n");
    return;
  }
  // Tracking, the agent switches accessibility on for itself and does not look again: the
  // switch can be moved from outside for the readings.
  eventually([] { return is_enabled() == true; }, 5s);
  std::this_thread::sleep_for(5s);
  std::printf("the agent at rest, signed in and tracking, window shown (%% of a core):\n");
  is_enabled(false);
  std::printf("  accessibility off:                         %.2f %%\n",
              cpu_percent(process.pid(), span));
  is_enabled(true);
  std::this_thread::sleep_for(2s);
  std::printf("  accessibility on, the agent's reads only:  %.2f %%\n",
              cpu_percent(process.pid(), span));
  EventListener listener;
  std::printf("  on, with a screen reader's listener:       %s%.2f %%\n",
              listener.ok() ? "" : "(no listener) ", cpu_percent(process.pid(), span));
}

// ---------------------------------------------------------------------------------------------
// Heavy pages: what the agent's tracking costs a person's browser. Each browser is started as a
// user starts it (own fresh profile, no flags) on a large page, with no agent, or with the agent
// signed in and tracking since before the browser started (the desktop's accessibility off at
// the start of every run, as at login). Conditions alternate within each round.

const char* const kHeavyPages[] = {"article", "table", "feed"};

std::string heavy_page(const std::string& name) {
  // Each page reports its load event; the feed keeps adding nodes after it.
  std::string body = "<!doctype html><meta charset=utf-8><title>" + name + "</title><body>";
  if (name == "article") {
    body.reserve(2'600'000);
    for (int i = 0; i < 20000; ++i) {
      const std::string n = std::to_string(i);
      body += "<p>Paragraph " + n + " with <a href='#p" + n +
              "'>a link</a> and some text to read, <a href='https://example.org/" + n +
              "'>another</a>.</p>";
    }
  } else if (name == "table") {
    body += "<table>";
    for (int r = 0; r < 5000; ++r) {
      body += "<tr>";
      for (int c = 0; c < 10; ++c)
        body += "<td>" + std::to_string(r) + "." + std::to_string(c) + "</td>";
      body += "</tr>";
    }
    body += "</table>";
  } else {
    body +=
        "<div id=f></div><script>let n=0;setInterval(()=>{const d=document.getElementById('f');"
        "for(let i=0;i<200;i++){const p=document.createElement('p');p.innerHTML='Item '+(n++)+"
        "' <a href=\"#'+n+'\">link</a>';d.appendChild(p);}},100);</script>";
  }
  body += "<script>addEventListener('load',()=>fetch('/loaded'))</script>";
  return body;
}

// The accessibility daemons of this desktop: the launcher on our session bus, with the
// accessibility bus and the registry it starts.
pid_t a11y_launcher() {
  GDBusConnection* session = pm::os::private_bus(pm::os::Bus::session);
  if (session == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(session);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// The registry of this desktop's accessibility bus, which its bus starts and leaves to init.
pid_t a11y_registry() {
  GDBusConnection* session = pm::os::private_bus(pm::os::Bus::session);
  if (session == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(session);
  if (reply == nullptr) return 0;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  GDBusConnection* bus = pm::os::connect_bus_address(address);
  g_variant_unref(reply);
  if (bus == nullptr) return 0;
  guint32 pid = 0;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.a11y.atspi.Registry"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owner != nullptr) {
    g_variant_get(owner, "(u)", &pid);
    g_variant_unref(owner);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return static_cast<pid_t>(pid);
}

struct HeavyRun {
  double load_s = 0;      // launch to the page's load event
  double load_cpu_s = 0;  // the browser's CPU from launch to 5 s after the load event
  double pss_mb = 0;      // after the load
  double scroll_cpu = 0;  // % of a core while paging down
  double idle_cpu = 0;    // % of a core with nothing done
  double pss_end_mb = 0;  // after scrolling and idling
  double daemons_cpu_s = 0;
  double daemons_pss_mb = 0;
  double site_after_s = -1;  // load event to the first heartbeat with the page's site
};

// One run; nullopt when the browser or the agent could not be brought up.
std::optional<HeavyRun> heavy_run(const BrowserKind& kind, const std::string& page,
                                  const fs::path& agent, const fs::path& scratch, int port,
                                  httplib::Server& pages, std::atomic<std::int64_t>& loaded_ms) {
  is_enabled(false);
  std::this_thread::sleep_for(1s);
  std::unique_ptr<pm::dev::DevServer> server;
  std::unique_ptr<Child> agent_process;
  const fs::path run = scratch / ("run-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(Clock::now().time_since_epoch().count()));
  if (!agent.empty()) {
    server = std::make_unique<pm::dev::DevServer>();
    server->start();
    const fs::path home = run / "agent";
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(home / "data/com.korvane.pellomatic.agent");
    std::ofstream(home / "data/com.korvane.pellomatic.agent/wl-prefs.json") << pm::dump_json(
        pm::Json{{"v420", true},
                 {"session", {{"token", "dev-token-ana"}, {"server", server->base_url()}}}});
    agent_process = std::make_unique<Child>(
        std::vector<std::string>{agent.string()},
        std::vector<std::string>{
            "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(), "PM_SERVER=" + server->base_url()});
    if (!click_start(agent_process->pid(), *server)) return std::nullopt;
    std::this_thread::sleep_for(3s);  // the monitor's passes settle the switch
  }
  // The launcher with the accessibility bus below it, and the registry.
  const std::vector<pid_t> daemons = {a11y_launcher(), a11y_registry()};
  auto daemons_cpu = [&] {
    double total = 0;
    for (pid_t pid : daemons)
      total += pid > 0 ? tree_cpu_seconds(pid) : 0;
    return total;
  };
  const double daemons_before = daemons_cpu();
  const fs::path profile = run / kind.name;
  fs::create_directories(profile);
  loaded_ms = 0;
  const auto launch = Clock::now();
  Child browser(
      kind.command(profile, "http://heavy.localhost:" + std::to_string(port) + "/" + page));
  (void)pages;
  if (!eventually([&] { return loaded_ms.load() != 0; }, 90s)) return std::nullopt;
  HeavyRun out;
  out.load_s = ms_since(launch) / 1000.0;
  const auto loaded_at = std::chrono::system_clock::now();
  std::this_thread::sleep_for(5s);
  out.load_cpu_s = tree_cpu_seconds(browser.pid());
  out.pss_mb = pm::bench::tree_pss_mb(browser.pid());
  // The browser in front for the keys (and for the agent's samples).
  (void)std::system(("xdotool search --onlyvisible --pid " + std::to_string(browser.pid()) +
                     " windowactivate --sync >/dev/null 2>&1")
                        .c_str());
  out.scroll_cpu = cpu_percent(browser.pid(), 8s, [](int) {
    (void)std::system(
        "xdotool key --delay 200 Page_Down Page_Down Page_Down Page_Down "
        ">/dev/null 2>&1");
  });
  out.idle_cpu = cpu_percent(browser.pid(), 10s);
  out.pss_end_mb = pm::bench::tree_pss_mb(browser.pid());
  out.daemons_cpu_s = daemons_cpu() - daemons_before;
  for (pid_t pid : daemons)
    out.daemons_pss_mb += pid > 0 ? pm::bench::tree_pss_mb(pid) : 0;
  if (server) {
    // Heartbeats come every 15 s: the next one after the run's 23 s is waited for.
    const std::int64_t loaded_wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(loaded_at.time_since_epoch()).count();
    const auto end = Clock::now() + 16s;
    while (out.site_after_s < 0 && Clock::now() < end) {
      for (const auto& r : server->requests("/api/agent/heartbeat")) {
        if (r.json().value("site", "") == "heavy.localhost") {
          out.site_after_s = static_cast<double>(r.at_ms - loaded_wall) / 1000.0;
          break;
        }
      }
      if (out.site_after_s < 0) std::this_thread::sleep_for(500ms);
    }
  }
  return out;
}

void heavy(const fs::path& scratch, const std::vector<std::pair<std::string, fs::path>>& agents,
           int rounds) {
  httplib::Server pages;
  std::map<std::string, std::string> bodies;
  for (const char* page : kHeavyPages)
    bodies[page] = heavy_page(page);
  std::atomic<std::int64_t> loaded_ms{0};
  pages.Get(R"(/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (name == "loaded") {
      loaded_ms = 1;
      res.set_content("", "text/plain");
      return;
    }
    const auto it = bodies.find(name);
    if (it == bodies.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "text/html");
  });
  const int port = pages.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { pages.listen_after_bind(); });

  std::printf("heavy pages, %d rounds, medians (min-max):\n", rounds);
  for (const BrowserKind& kind : kBrowsers) {
    if (std::string(kind.name) == "epiphany") continue;
    // PM_BENCH_BROWSERS=firefox-esr: one browser only.
    if (const char* only = std::getenv("PM_BENCH_BROWSERS");
        only != nullptr && std::string(only).find(kind.name) == std::string::npos) {
      continue;
    }
    if (std::system(
            ("command -v " + std::string(kind.command({}, {})[0]) + " >/dev/null").c_str()) != 0) {
      continue;
    }
    for (const char* page : kHeavyPages) {
      // PM_BENCH_PAGES=article,table: some pages only.
      if (const char* only = std::getenv("PM_BENCH_PAGES");
          only != nullptr && std::string(only).find(page) == std::string::npos) {
        continue;
      }
      std::map<std::string, std::vector<HeavyRun>> runs;
      for (int round = 0; round < rounds; ++round) {
        for (const auto& [label, agent] : agents) {
          if (auto r = heavy_run(kind, page, agent, scratch, port, pages, loaded_ms)) {
            runs[label].push_back(*r);
          } else {
            std::printf("  %s %s %s: a run failed\n", kind.name, page, label.c_str());
          }
        }
      }
      std::printf("  %s, %s:\n", kind.name, page);
      std::printf("    %-8s %-17s %-17s %-17s %-17s %-17s %-17s %-17s %-15s %s\n", "", "load s",
                  "load CPU s", "PSS MB", "scroll CPU %", "idle CPU %", "PSS end MB",
                  "daemons CPU s", "daemons MB", "site after load s");
      for (const auto& [label, agent] : agents) {
        const auto& v = runs[label];
        auto column = [&](double HeavyRun::*field, const char* format = "%.1f (%.1f-%.1f)") {
          std::vector<double> x;
          for (const auto& r : v)
            x.push_back(r.*field);
          const auto sp = pm::bench::spread(x);
          char buf[64];
          std::snprintf(buf, sizeof buf, format, sp.median, sp.min, sp.max);
          return std::string(buf);
        };
        std::printf("    %-8s %-17s %-17s %-17s %-17s %-17s %-17s %-17s %-15s %s\n", label.c_str(),
                    column(&HeavyRun::load_s).c_str(), column(&HeavyRun::load_cpu_s).c_str(),
                    column(&HeavyRun::pss_mb).c_str(), column(&HeavyRun::scroll_cpu).c_str(),
                    column(&HeavyRun::idle_cpu).c_str(), column(&HeavyRun::pss_end_mb).c_str(),
                    column(&HeavyRun::daemons_cpu_s, "%.2f (%.2f-%.2f)").c_str(),
                    column(&HeavyRun::daemons_pss_mb).c_str(),
                    agent.empty() ? "" : column(&HeavyRun::site_after_s).c_str());
      }
      // Each agent against none, median against median: the goal is within 10 %.
      auto median = [&](const std::string& label, double HeavyRun::*field) {
        std::vector<double> x;
        for (const auto& r : runs[label])
          x.push_back(r.*field);
        return x.empty() ? 0.0 : pm::bench::spread(x).median;
      };
      for (const auto& [label, agent] : agents) {
        if (agent.empty()) continue;
        auto change = [&](double HeavyRun::*field) {
          const double base = median("none", field);
          char buf[32];
          std::snprintf(buf, sizeof buf, "%+.0f %%",
                        base > 0 ? 100.0 * (median(label, field) / base - 1) : 0.0);
          return std::string(buf);
        };
        std::printf(
            "    %s against none: load %s, load CPU %s, memory %s (after scrolling %s), "
            "scroll CPU %s, idle CPU %s\n",
            label.c_str(), change(&HeavyRun::load_s).c_str(), change(&HeavyRun::load_cpu_s).c_str(),
            change(&HeavyRun::pss_mb).c_str(), change(&HeavyRun::pss_end_mb).c_str(),
            change(&HeavyRun::scroll_cpu).c_str(), change(&HeavyRun::idle_cpu).c_str());
      }
    }
  }
  pages.stop();
  serving.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("browser_bench needs a display: run it under scripts/with-desktop\n");
    return 0;
  }
  const std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 60);
  const fs::path scratch =
      fs::temp_directory_path() / ("pm-browser-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const auto was_enabled = is_enabled();
  if (!was_enabled) {
    std::printf("the desktop's accessibility switch cannot be reached\n");
    return 0;
  }

  httplib::Server pages;
  pages.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>bench</title><h1>A page</h1>", "text/html");
  });
  const int port = pages.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { pages.listen_after_bind(); });

  // Browsers start as on a user's desktop, then are read as the agent reads them.
  is_enabled(true);
  const std::string part = argc > 2 ? argv[2] : "";
  const fs::path beside =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "pellomatic-agent";
  if (part == "heavy") {
    std::vector<std::pair<std::string, fs::path>> agents = {{"none", {}}, {"agent", beside}};
    for (int i = 4; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      if (eq != std::string::npos) agents.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
    heavy(scratch, agents, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
    is_enabled(*was_enabled);
    pages.stop();
    serving.join();
    fs::remove_all(scratch);
    return 0;
  }
  if (part != "agent") reads(scratch, port, span);
  if (part != "reads") agent_at_rest(beside, scratch, span);
  is_enabled(*was_enabled);
  pages.stop();
  serving.join();
  fs::remove_all(scratch);
  return 0;
}
