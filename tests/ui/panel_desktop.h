#pragma once
// A desktop of the test's own for the tray tests: an X server, a session bus that starts only
// the services the test names, the openbox window manager, and a panel that the test starts,
// ends and replaces while the agent runs. Nothing of it is seen by the other tests: replacing
// the shared desktop's panel would take their tray away.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "ui_support.h"

namespace pm::test {

// A program of the private desktop, its output in `log`. Ended (SIGTERM, then SIGKILL) with
// the guard.
class DesktopProgram {
 public:
  DesktopProgram(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test even when the test is killed (a time-out).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::FILE* out = std::freopen(log.c_str(), "a", stdout);
      std::FILE* err = std::freopen(log.c_str(), "a", stderr);
      (void)out;
      (void)err;
      std::vector<char*> args;
      for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: execvp takes char*
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~DesktopProgram() { end(); }
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the program to end by itself, then ends it.
  void wait_end(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    end();
  }

  // Ends the program and waits for it (at most 5 s before it is killed).
  void end(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PanelDesktop {
 public:
  // `home` holds the panels' settings (the agent's HOME too); `services` names the session
  // bus's services that may be started on demand (file names under
  // /usr/share/dbus-1/services, as "org.xfce.Xfconf.service").
  PanelDesktop(const std::filesystem::path& home, const std::vector<std::string>& services)
      : xvfb_("1920x1080x24") {
    if (xvfb_.display().empty()) return;
    env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", xvfb_.display()));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home.string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home / ".config").string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home / ".local/share").string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (home / ".cache").string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", run_dir().string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CURRENT_DESKTOP", std::nullopt));
    std::filesystem::create_directories(run_dir());
    std::filesystem::permissions(run_dir(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home / ".config");
    const auto service_dir = dir_ / "services";
    std::filesystem::create_directories(service_dir);
    for (const auto& s : services) {
      std::error_code ec;
      std::filesystem::copy_file("/usr/share/dbus-1/services/" + s, service_dir / s, ec);
    }
    const auto bus = run_dir() / "bus";
    write_text(dir_ / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><keep_umask/>"
               "<listen>unix:path=" +
                   bus.string() +
                   "</listen><auth>EXTERNAL</auth>"
                   "<servicedir>" +
                   service_dir.string() +
                   "</servicedir>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus_ = std::make_unique<DesktopProgram>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                 "--nofork", "--nopidfile"},
        dir_ / "bus.log");
    if (!eventually([&] { return std::filesystem::exists(bus); }, std::chrono::seconds(5))) return;
    env_.push_back(
        std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()));
    wm_ = std::make_unique<DesktopProgram>(std::vector<std::string>{"openbox"}, dir_ / "wm.log");
    ready_ = eventually(
        [] {
          return shell_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                     .find("window id") != std::string::npos;
        },
        std::chrono::seconds(10));
  }
  ~PanelDesktop() {
    panel_.reset();
    wm_.reset();
    bus_.reset();
  }
  PanelDesktop(const PanelDesktop&) = delete;
  PanelDesktop& operator=(const PanelDesktop&) = delete;

  // The X server, the bus and the window manager run.
  bool ready() const { return ready_; }

  // Starts the panel (`argv`), ending the one started before.
  void start_panel(const std::vector<std::string>& argv) {
    panel_.reset();
    panel_ = std::make_unique<DesktopProgram>(argv, dir_ / "panel.log");
  }
  // Starts `argv`, a panel that takes over from the running one, which ends by itself.
  void replace_panel(const std::vector<std::string>& argv) {
    auto old = std::move(panel_);
    panel_ = std::make_unique<DesktopProgram>(argv, dir_ / "panel.log");
    if (old) old->wait_end(std::chrono::seconds(5));
  }
  // Ends the panel as a crash or a kill would.
  void kill_panel(int sig = SIGTERM) {
    if (panel_) panel_->end(sig);
    panel_.reset();
  }
  pid_t panel_pid() const { return panel_ ? panel_->pid() : -1; }

 private:
  std::filesystem::path run_dir() const { return dir_ / "run"; }

  TempDir dir_;
  PrivateXvfb xvfb_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<DesktopProgram> bus_;
  std::unique_ptr<DesktopProgram> wm_;
  std::unique_ptr<DesktopProgram> panel_;
  bool ready_ = false;
};

}  // namespace pm::test
