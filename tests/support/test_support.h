#pragma once
// Shared helpers of the test suite.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/desktop.h"

namespace pm::dev {
class DevServer;
}

namespace pm::test {

// True in CI (CI=true, which .ci/run sets). CI runs every test inside the whole test desktop
// (display, session bus, keyring, ffmpeg) and as root, so there a test that finds one of them
// missing fails instead of skipping: a broken harness cannot pass quietly. A developer's run
// without a desktop skips those tests.
bool in_ci();

// Whether a facility is there for a test that checks less without it rather than skipping;
// in CI a missing one also fails the test. `what` names it ("ffprobe").
bool usable(bool available, const std::string& what);

// The output of a shell command (test tools only: xdotool, dunstctl, ffprobe).
std::string shell_output(const std::string& command);

// The display and the session bus of the test desktop (scripts/with-desktop).
bool has_display();
bool has_session_bus();

// A development server that lives to the end of the test process, not yet started: stopping
// one while the agent's HTTP client keeps a connection alive waits out the server's
// keep-alive time.
dev::DevServer& lasting_server();

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs the process under the C locale `name` (LC_ALL), as GTK's setlocale does in the agent,
// and back under "C" when it goes. The foreign locales the tests use ("de_DE.UTF-8",
// "ja_JP.UTF-8", "tr_TR.UTF-8") are made by the test build with localedef; `active()` is false when
// `name` cannot be loaded.
class ScopedLocale {
 public:
  explicit ScopedLocale(const std::string& name);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Sends what the process writes on standard error (file descriptor 2, from any thread) to a
// file while it lives, then restores it.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  // Everything written so far.
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

// An X server of the test's own (Xvfb on the first free display number), for tests that change
// the screen's size, scale or monitors; ended with the guard.
class PrivateXvfb {
 public:
  // `screen` as Xvfb takes it: "1920x1080x24"; `options` go to Xvfb as well (for example
  // {"-extension", "DAMAGE"} to leave an extension out).
  explicit PrivateXvfb(const std::string& screen, const std::vector<std::string>& options = {});
  ~PrivateXvfb();
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  // ":N"; empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The desktop's accessibility switch (IsEnabled of the session's accessibility launcher), as
// the user's settings panel sees it: set first when `set` is given; nullopt when it cannot be
// reached.
std::optional<bool> desktop_accessibility(std::optional<bool> set = std::nullopt);

// Writes `bytes` to `path` plainly (test fixtures only).
void write_text(const std::filesystem::path& path, const std::string& bytes);
// The file's content, or nullopt.
std::optional<std::string> read_text(const std::filesystem::path& path);

// Runs the test case `test_name` of this test program in a child process started from a copy
// of the program placed at `copy`, with `env` set; the child's exit code (-1 when it did not
// end by itself). For behaviour that depends on where the running executable lies.
int run_test_in_copy(const std::filesystem::path& copy, const std::string& test_name,
                     const std::map<std::string, std::string>& env);

// Held by the tests that own a well-known name on the session bus, or start a program that owns
// it (a StatusNotifierWatcher): a second owner would only be queued behind the first, and its
// test would wait for the name in vain. Per session bus and name (the Wayland tests share the
// caller's bus but not its display); taken across the test processes.
class BusNameLock {
 public:
  explicit BusNameLock(const std::string& name) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::size_t key = std::hash<std::string>{}(std::string(bus ? bus : "") + "\n" + name);
    const std::string path = "/tmp/pm-bus-name-" + std::to_string(key) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~BusNameLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  BusNameLock(const BusNameLock&) = delete;
  BusNameLock& operator=(const BusNameLock&) = delete;

 private:
  int fd_ = -1;
};

// Held by the tests that put icons in the panel's tray, drive the pointer and keyboard or raise
// windows, so that one test's clicks and focus never land on another test's window or icon.
// Per display; taken across the test processes. The lock file lives in the private desktop's
// folder (PM_DESKTOP_DIR, set by scripts/with-desktop), which goes with the desktop; on
// another display, in /tmp.
class InputLock {
 public:
  InputLock() {
    const char* display = std::getenv("DISPLAY");
    const char* desktop = std::getenv("PM_DESKTOP_DIR");
    const std::string folder = desktop != nullptr && *desktop != '\0' ? desktop : "/tmp";
    const std::string path = folder + "/pm-input" + std::string(display ? display : "") + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~InputLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputLock(const InputLock&) = delete;
  InputLock& operator=(const InputLock&) = delete;

 private:
  int fd_ = -1;
};

// A desktop that records what reached it, for tests of code that talks to the desktop.
class RecordingDesktop final : public Desktop {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  struct Notice {
    std::string title;
    std::string body;
  };
  struct Paint {
    std::string status;
    std::string tooltip;
  };
  struct Dialog {
    std::string title;
    std::string text;
    std::string accept_label;
    std::string decline_label;
  };

  void emit(const std::string& event, const std::string& payload_json) override;
  void notify(const std::string& title, const std::string& body) override;
  bool open_url(const std::string& url) override;
  bool message_dialog(const std::string& title, const std::string& text,
                      const std::string& accept_label, const std::string& decline_label) override;
  void set_autostart(bool on) override;
  void create_window() override;
  std::optional<std::string> create_tray() override;
  void paint_tray_frame(int step) override;
  void show_window() override;
  void hide_window() override;
  void minimize_window() override;
  bool has_tray_host() override;
  void paint_status(const std::string& status, const std::string& tooltip) override;
  void exit(int code) override;

  // Copies of what arrived so far.
  std::vector<Event> events();
  std::vector<Notice> notices();
  std::vector<std::string> opened_urls();
  std::vector<Paint> paints();
  std::vector<bool> autostart_calls();
  std::vector<std::string> dialogs();  // titles
  std::vector<Dialog> dialog_records();
  // The names of the calls that reached the desktop, in order ("create_window",
  // "set_autostart"...).
  std::vector<std::string> calls();
  int window_creations();
  int tray_creations();
  std::vector<int> tray_frames();
  int shows();
  int hides();
  int minimizes();
  // Whether a tray host is there (it is unless told otherwise).
  void set_tray_host(bool present);
  std::optional<int> exit_code();

  // The answer the next dialogs give.
  void set_dialog_answer(bool accept);
  // Whether the next URLs find a program to open them (they do unless told otherwise).
  void set_open_answer(bool opened);
  // The error the next `create_tray` reports (nullopt: it succeeds).
  void set_tray_error(std::optional<std::string> error);
  // Runs `hook` with the name of each call as it arrives, before it is recorded (on the caller's
  // thread, no lock held), so a test can look at the state at that moment.
  void set_call_hook(std::function<void(const std::string&)> hook);

 private:
  // Calls the hook and notes the call in the journal.
  void arrived(const char* name);

  std::mutex mutex_;
  std::function<void(const std::string&)> hook_;
  std::vector<std::string> calls_;
  std::vector<Event> events_;
  std::vector<Notice> notices_;
  std::vector<std::string> urls_;
  std::vector<Paint> paints_;
  std::vector<bool> autostart_;
  std::vector<Dialog> dialogs_;
  bool dialog_answer_ = false;
  bool open_answer_ = true;
  std::vector<int> frames_;
  std::optional<std::string> tray_error_;
  int window_creations_ = 0;
  int tray_creations_ = 0;
  int shows_ = 0;
  int hides_ = 0;
  int minimizes_ = 0;
  bool has_tray_host_ = true;
  std::optional<int> exit_code_;
};

}  // namespace pm::test

// Ends the test when `available` is false, naming the need (`what`, as "a display"): a skip on
// a developer's machine, a failure in CI. For tests and fixtures' SetUp.
#define PM_NEEDS(available, what)                                                         \
  do {                                                                                    \
    if (!(available)) {                                                                   \
      if (::pm::test::in_ci()) FAIL() << "needs " << (what) << ", which CI must provide"; \
      GTEST_SKIP() << "needs " << (what);                                                 \
    }                                                                                     \
  } while (0)
