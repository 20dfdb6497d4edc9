/*
 * Implements the suite's shared helpers: probes of the environment (CI, display, session bus),
 * guards that undo their change when they end (a temporary folder, an environment variable, the
 * locale, redirected standard error, a private Xvfb), process helpers built on fork and exec, and
 * RecordingDesktop. Every Desktop override of RecordingDesktop first passes through arrived, which
 * runs the test's hook and journals the call's name, then records its arguments under the same
 * mutex and returns the answer a setter chose. desktop_accessibility reads and writes the
 * accessibility switch over a session bus connection that it releases before returning.
 */
#include "support/test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include <gio/gio.h>

#include "base/files.h"
#include "devserver/devserver.h"
#include "os/dbus_connection.h"

namespace pm::test {

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Returns `available` unchanged, so the caller goes on with its reduced checks; in CI the failure
// is only added, and the test does not end here as it does with PM_NEEDS.
bool usable(bool available, const std::string& what) {
  if (!available && in_ci()) ADD_FAILURE() << "needs " << what << ", which CI must provide";
  return available;
}

// Reads the pipe in 4096-byte chunks until end of file; a failed popen gives an empty string, and
// the command's exit status is dropped.
std::string shell_output(const std::string& command) {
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

bool has_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

bool has_session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && bus[0] != '\0';
}

dev::DevServer& lasting_server() {
  // A function-local static, made on the first call with thread-safe initialisation; since it is
  // never deleted, no destructor stops it at process exit.
  static auto* server = new dev::DevServer;  // NOLINT: never freed on purpose
  return *server;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name already exists, so a random collision just draws
  // again; any other error throws, because this overload takes no error_code.
  for (;;) {
    auto candidate = base / ("pm-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access that a test may have taken away, then remove everything.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is copied into a string before setenv, because the pointer getenv returned may
  // not survive the change; without a previous value the destructor unsets the variable.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedLocale::ScopedLocale(const std::string& name) {
  // glibc reads LOCPATH at each setlocale: the locales of the test build come first.
  ::setenv("LOCPATH", PM_TEST_LOCALES, 1);
  // When setlocale fails it returns null and the process locale is left as it was; the destructor
  // still resets to "C", not to whatever came before.
  active_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
}

ScopedLocale::~ScopedLocale() {
  std::setlocale(LC_ALL, "C");
}

CapturedStderr::CapturedStderr() {
  // Flushing before fd 2 is swapped keeps text buffered earlier from landing in the file, and
  // flushing in the destructor keeps captured text from leaking onto the real stderr.
  std::fflush(stderr);
  saved_ = ::dup(2);
  const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If the file cannot be opened, fd 2 stays where it was and text() finds nothing captured.
  if (fd >= 0) {
    ::dup2(fd, 2);
    ::close(fd);
  }
}

CapturedStderr::~CapturedStderr() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
}

std::string CapturedStderr::text() const {
  // Flushes first, so that text still buffered by stdio is on disk before the file is read; a
  // missing file reads as "".
  std::fflush(stderr);
  return read_text(dir_ / "stderr").value_or("");
}

PrivateXvfb::PrivateXvfb(const std::string& screen, const std::vector<std::string>& options) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::vector<std::string> args = {
      "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // The argv pointers point into `args`, which the child still holds until execvp replaces it; if
  // exec fails, the child ends with 127.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  ::close(fds[0]);
  // Xvfb writes, for example, "3\n" on the -displayfd descriptor, which gives ":3"; when nothing
  // arrives, display_ stays empty.
  if (!number.empty()) display_ = ":" + number;
}

PrivateXvfb::~PrivateXvfb() {
  // pid_ stays -1 when the pipe or fork failed, so there is then nothing to end.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void write_text(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  return read_file(path);
}

int run_test_in_copy(const std::filesystem::path& copy, const std::string& test_name,
                     const std::map<std::string, std::string>& env) {
  // Overwrites `copy` with the running executable; the variables in `env` are set only in the
  // child, so the caller's environment is untouched.
  std::filesystem::copy_file("/proc/self/exe", copy,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string filter = "--gtest_filter=" + test_name;
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : env)
      ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1; an exec failure shows up as 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RecordingDesktop::arrived(const char* name) {
  // The hook is copied under the lock and called without it, so that it can call this recorder's
  // accessors, which take mutex_, without deadlocking; the name is journaled only after the hook
  // returns, so calls() seen from inside the hook lacks it.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(name);
  std::lock_guard lock(mutex_);
  calls_.emplace_back(name);
}

void RecordingDesktop::emit(const std::string& event, const std::string& payload_json) {
  // The name and the arguments are recorded under two separate locks, so a reader on another
  // thread can briefly see "emit" in calls() before the event itself.
  arrived("emit");
  std::lock_guard lock(mutex_);
  events_.push_back({event, payload_json});
}
void RecordingDesktop::notify(const std::string& title, const std::string& body) {
  arrived("notify");
  std::lock_guard lock(mutex_);
  notices_.push_back({title, body});
}
bool RecordingDesktop::open_url(const std::string& url) {
  arrived("open_url");
  std::lock_guard lock(mutex_);
  urls_.push_back(url);
  return open_answer_;
}
bool RecordingDesktop::message_dialog(const std::string& title, const std::string& text,
                                      const std::string& accept_label,
                                      const std::string& decline_label) {
  arrived("message_dialog");
  std::lock_guard lock(mutex_);
  dialogs_.push_back({title, text, accept_label, decline_label});
  return dialog_answer_;
}
void RecordingDesktop::set_autostart(bool on) {
  arrived("set_autostart");
  std::lock_guard lock(mutex_);
  autostart_.push_back(on);
}
void RecordingDesktop::create_window() {
  arrived("create_window");
  std::lock_guard lock(mutex_);
  ++window_creations_;
}
std::optional<std::string> RecordingDesktop::create_tray() {
  arrived("create_tray");
  std::lock_guard lock(mutex_);
  ++tray_creations_;
  return tray_error_;
}
void RecordingDesktop::paint_tray_frame(int step) {
  arrived("paint_tray_frame");
  std::lock_guard lock(mutex_);
  frames_.push_back(step);
}
void RecordingDesktop::show_window() {
  arrived("show_window");
  std::lock_guard lock(mutex_);
  ++shows_;
}
void RecordingDesktop::minimize_window() {
  arrived("minimize_window");
  std::lock_guard lock(mutex_);
  ++minimizes_;
}
// Like the counter getters, this query skips arrived: it runs no hook and never appears in
// calls().
bool RecordingDesktop::has_tray_host() {
  std::lock_guard lock(mutex_);
  return has_tray_host_;
}
int RecordingDesktop::minimizes() {
  std::lock_guard lock(mutex_);
  return minimizes_;
}
void RecordingDesktop::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  has_tray_host_ = present;
}
void RecordingDesktop::hide_window() {
  arrived("hide_window");
  std::lock_guard lock(mutex_);
  ++hides_;
}
void RecordingDesktop::paint_status(const std::string& status, const std::string& tooltip) {
  arrived("paint_status");
  std::lock_guard lock(mutex_);
  paints_.push_back({status, tooltip});
}
void RecordingDesktop::exit(int code) {
  arrived("exit");
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

std::vector<RecordingDesktop::Event> RecordingDesktop::events() {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<RecordingDesktop::Notice> RecordingDesktop::notices() {
  std::lock_guard lock(mutex_);
  return notices_;
}
std::vector<std::string> RecordingDesktop::opened_urls() {
  std::lock_guard lock(mutex_);
  return urls_;
}
std::vector<RecordingDesktop::Paint> RecordingDesktop::paints() {
  std::lock_guard lock(mutex_);
  return paints_;
}
std::vector<bool> RecordingDesktop::autostart_calls() {
  std::lock_guard lock(mutex_);
  return autostart_;
}
// Returns only the titles, in arrival order; dialog_records keeps the labels and text.
std::vector<std::string> RecordingDesktop::dialogs() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> titles;
  for (const Dialog& d : dialogs_)
    titles.push_back(d.title);
  return titles;
}
std::vector<RecordingDesktop::Dialog> RecordingDesktop::dialog_records() {
  std::lock_guard lock(mutex_);
  return dialogs_;
}
std::vector<std::string> RecordingDesktop::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}
void RecordingDesktop::set_call_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}
int RecordingDesktop::window_creations() {
  std::lock_guard lock(mutex_);
  return window_creations_;
}
int RecordingDesktop::tray_creations() {
  std::lock_guard lock(mutex_);
  return tray_creations_;
}
std::vector<int> RecordingDesktop::tray_frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}
int RecordingDesktop::shows() {
  std::lock_guard lock(mutex_);
  return shows_;
}
int RecordingDesktop::hides() {
  std::lock_guard lock(mutex_);
  return hides_;
}
std::optional<int> RecordingDesktop::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
void RecordingDesktop::set_dialog_answer(bool accept) {
  std::lock_guard lock(mutex_);
  dialog_answer_ = accept;
}
void RecordingDesktop::set_open_answer(bool opened) {
  std::lock_guard lock(mutex_);
  open_answer_ = opened;
}
void RecordingDesktop::set_tray_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tray_error_ = std::move(error);
}

std::optional<bool> desktop_accessibility(std::optional<bool> set) {
  GDBusConnection* bus = os::private_bus(os::Bus::session);
  // With no session connection, the answer is nullopt and nothing is sent.
  if (bus == nullptr) return std::nullopt;
  auto call = [bus](const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus",
                                       "org.freedesktop.DBus.Properties", method, args, type,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  };
  std::optional<bool> out;
  GVariant* written = nullptr;
  if (set) {
    written = call("Set",
                   g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled",
                                 g_variant_new_boolean(*set ? TRUE : FALSE)),
                   nullptr);
  }
  // Get runs when nothing is to be set, or after a successful Set; a failed Set leaves `out`
  // empty. For example, set=true and then a Get reply (<true>) give true.
  if (!set || written != nullptr) {
    GVariant* reply =
        call("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
    if (reply != nullptr) {
      GVariant* value = nullptr;
      // The "(v)" reply yields a new reference to the inner variant, which is released right after
      // its boolean has been read.
      g_variant_get(reply, "(v)", &value);
      out = g_variant_get_boolean(value) != FALSE;
      g_variant_unref(value);
      g_variant_unref(reply);
    }
  }
  if (written != nullptr) g_variant_unref(written);
  // Drops the connection reference taken from private_bus.
  g_object_unref(bus);
  return out;
}

}  // namespace pm::test
