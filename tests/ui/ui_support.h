#pragma once
// Helpers of the window, tray and quit tests: a fresh agent context with a recording desktop,
// the real agent as a child process, and the X tools of the test desktop.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/app_context.h"
#include "base/json.h"
#include "devserver/devserver.h"
#include "lib/setup.h"
#include "support/test_support.h"

namespace pm::test {

// Polls `done` in real time until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The window ids `xdotool search <args>` prints, one a line.
inline std::vector<std::string> xdotool_search(const std::string& args) {
  std::vector<std::string> ids;
  const std::string out = shell_output("xdotool search " + args + " 2>/dev/null");
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    std::string id = out.substr(start, end - start);
    if (!id.empty()) ids.push_back(id);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ids;
}

// The visible top-level windows whose title is exactly `title`.
inline std::vector<std::string> visible_windows(const std::string& title) {
  return xdotool_search("--onlyvisible --name '^" + title + "$'");
}

// The visible windows of process `pid`.
inline std::vector<std::string> visible_windows_of(pid_t pid) {
  return xdotool_search("--onlyvisible --pid " + std::to_string(pid));
}

// Records the desktop notifications sent on the session bus, and the service's answers,
// while it lives.
class NotificationWatch {
 public:
  explicit NotificationWatch(std::filesystem::path log) : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::FILE* out = std::freopen(log_.c_str(), "w", stdout);
      (void)out;
      ::execlp("dbus-monitor", "dbus-monitor", "--session",
               "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
               "type='method_return'", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // dbus-monitor needs a moment to register its match rules.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~NotificationWatch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NotificationWatch(const NotificationWatch&) = delete;
  NotificationWatch& operator=(const NotificationWatch&) = delete;

  // True once a notification whose text contains `text` was sent.
  bool saw(const std::string& text) const { return log().find(text) != std::string::npos; }

  // True once the notification service answered such a notification (it took it).
  bool answered(const std::string& text) const {
    const std::string all = log();
    const std::size_t at = all.find(text);
    if (at == std::string::npos) return false;
    const std::size_t call = all.rfind("method call ", at);
    if (call == std::string::npos) return false;
    const std::string line = all.substr(call, all.find('\n', call) - call);
    const std::string sender = field(line, "sender=");
    const std::string serial = field(line, "serial=");
    if (sender.empty() || serial.empty()) return false;
    for (std::size_t r = all.find("method return ", call); r != std::string::npos;
         r = all.find("method return ", r + 1)) {
      const std::string reply = all.substr(r, all.find('\n', r) - r);
      if (field(reply, "destination=") == sender && field(reply, "reply_serial=") == serial) {
        return true;
      }
    }
    return false;
  }

 private:
  std::string log() const {
    std::string all;
    if (std::FILE* f = std::fopen(log_.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, n);
      std::fclose(f);
    }
    return all;
  }
  // The value after ` key` in a dbus-monitor header line.
  static std::string field(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + 1 + key.size();
    return line.substr(start, line.find_first_of(" ;", start) - start);
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// The agent under test: this build's, or the installed one when PM_TEST_AGENT_BINARY names it
// (the package check runs these tests against the program the package installed).
inline const char* agent_binary() {
  const char* installed = std::getenv("PM_TEST_AGENT_BINARY");
  return installed != nullptr && installed[0] != '\0' ? installed : PM_AGENT_BINARY;
}

// The variables an agent of these tests starts with: HOME and the XDG folders under `home`,
// and `env`.
inline std::map<std::string, std::string> agent_environment(
    const std::filesystem::path& home, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
  };
  for (const auto& [k, v] : env)
    all[k] = v;
  return all;
}

// The real agent, started with its own HOME and XDG folders under `home` and `env` added;
// `in_child` runs in the new process just before the program starts.
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& home, const std::map<std::string, std::string>& env,
               const std::function<void()>& in_child = {}) {
    const auto vars = agent_environment(home, env);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : vars)
        ::setenv(k.c_str(), v.c_str(), 1);
      if (in_child) in_child();
      ::execl(agent_binary(), agent_binary(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // An agent that something else started as a child of this process.
  explicit AgentProcess(pid_t pid) : pid_(pid) {}
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit code once the process has ended; nullopt when it still runs after `timeout`
  // (or ended by a signal: -signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (exited_) return code_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  bool running() { return !wait_exit(std::chrono::milliseconds(0)); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = 0;
};

// The real agent of a person who signed in earlier (a session stored with the development
// server's token), on the lasting development server whose company records continuously, with
// a HOME and runtime folder of its own and its standard error kept in a file there. Check
// `started` (the server's start) before using it.
class SignedInAgent {
 public:
  SignedInAgent() : server_(lasting_server()) {
    if (server_.port() <= 0 && server_.start() <= 0) return;
    ::chmod(runtime_.path().c_str(), 0700);
    {
      std::lock_guard lock(server_.mutex());
      server_.state()["config"]["recording"]["on"] = true;
    }
    std::filesystem::create_directories(data_dir());
    write_text(
        data_dir() / "wl-prefs.json",
        dump_json(Json{{"v420", true},
                       {"autoStart", true},
                       {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}}));
    const auto err = errors_file();
    agent_ = std::make_unique<AgentProcess>(
        home_.path(),
        std::map<std::string, std::string>{{"PM_SERVER", server_.base_url()},
                                           {"XDG_RUNTIME_DIR", runtime_.path().string()}},
        [err] {
          std::FILE* to_file = std::freopen(err.c_str(), "w", stderr);
          (void)to_file;
        });
  }

  bool started() const { return agent_ != nullptr; }
  dev::DevServer& server() { return server_; }
  AgentProcess& process() { return *agent_; }
  pid_t pid() const { return agent_->pid(); }
  std::filesystem::path data_dir() const {
    return home_.path() / ".local/share/com.korvane.pellomatic.agent";
  }
  std::filesystem::path errors_file() const { return home_.path() / "agent.err"; }
  // What it printed on standard error so far.
  std::string errors() const { return read_text(errors_file()).value_or("(no file)"); }

  // Whether the server heard that tracking runs within `timeout`.
  bool reports_tracking(std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          for (const auto& r : server_.requests("/api/my/track")) {
            if (r.json() == Json({{"paused", false}})) return true;
          }
          return false;
        },
        timeout);
  }
  // Whether a heartbeat naming application `app` reaches the server within `timeout`.
  bool heartbeat_names(const std::string& app, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          for (const auto& r : server_.requests("/api/agent/heartbeat")) {
            if (json_string(r.json(), "app") == app) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  dev::DevServer& server_;
  TempDir home_;
  TempDir runtime_;
  std::unique_ptr<AgentProcess> agent_;
};

struct XWindow {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

inline void xdotool(const std::string& args) {
  (void)std::system(("xdotool " + args + " >/dev/null 2>&1").c_str());
}

// The visible windows of process `pid` with their geometry.
inline std::vector<XWindow> windows_of(pid_t pid) {
  std::vector<XWindow> out;
  for (const std::string& id : visible_windows_of(pid)) {
    XWindow w{id};
    const std::string geo =
        shell_output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
    auto field = [&geo](const std::string& key) {
      const auto at = geo.find(key + "=");
      return at == std::string::npos ? 0 : std::atoi(geo.c_str() + at + key.size() + 1);
    };
    w.x = field("X");
    w.y = field("Y");
    w.width = field("WIDTH");
    w.height = field("HEIGHT");
    out.push_back(w);
  }
  return out;
}

inline std::optional<XWindow> main_window_of(pid_t pid) {
  for (const XWindow& w : windows_of(pid)) {
    if (w.width >= 300) return w;
  }
  return std::nullopt;
}

// The tray icon: the agent's small window docked in the panel at the bottom of the screen.
inline std::optional<XWindow> tray_icon_of(pid_t pid) {
  for (const XWindow& w : windows_of(pid)) {
    if (w.width >= 8 && w.width <= 64 && w.y > 900) return w;
  }
  return std::nullopt;
}

// Clicks `button` in the middle of `w`. (No --sync: it can wait long when the pointer is
// already there.)
inline void click_on(const XWindow& w, int button) {
  xdotool("mousemove " + std::to_string(w.x + w.width / 2) + " " +
          std::to_string(w.y + w.height / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  xdotool("click " + std::to_string(button));
}

// Opens the tray menu of the agent `pid` with a right click and chooses its last item, "Quit".
inline bool quit_from_tray(pid_t pid) {
  std::optional<XWindow> icon;
  if (!eventually([&] { return (icon = tray_icon_of(pid)).has_value(); },
                  std::chrono::seconds(10))) {
    return false;
  }
  click_on(*icon, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  xdotool("key Up Return");
  return true;
}

}  // namespace pm::test
