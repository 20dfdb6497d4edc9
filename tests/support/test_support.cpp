#include "support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/files.h"
#include "devserver/devserver.h"

namespace pm::test {

dev::DevServer& lasting_server() {
  static auto* server = new dev::DevServer;  // NOLINT: never freed on purpose
  return *server;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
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

void write_text(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  return read_file(path);
}

int run_test_in_copy(const std::filesystem::path& copy, const std::string& test_name,
                     const std::map<std::string, std::string>& env) {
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RecordingDesktop::emit(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({event, payload_json});
}
void RecordingDesktop::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notices_.push_back({title, body});
}
bool RecordingDesktop::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  urls_.push_back(url);
  return open_answer_;
}
bool RecordingDesktop::message_dialog(const std::string& title, const std::string&,
                                      const std::string&, const std::string&) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(title);
  return dialog_answer_;
}
void RecordingDesktop::set_autostart(bool on) {
  std::lock_guard lock(mutex_);
  autostart_.push_back(on);
}
void RecordingDesktop::create_window() {
  std::lock_guard lock(mutex_);
  ++window_creations_;
}
std::optional<std::string> RecordingDesktop::create_tray() {
  std::lock_guard lock(mutex_);
  ++tray_creations_;
  return tray_error_;
}
void RecordingDesktop::paint_tray_frame(int step) {
  std::lock_guard lock(mutex_);
  frames_.push_back(step);
}
void RecordingDesktop::show_window() {
  std::lock_guard lock(mutex_);
  ++shows_;
}
void RecordingDesktop::hide_window() {
  std::lock_guard lock(mutex_);
  ++hides_;
}
void RecordingDesktop::paint_status(const std::string& status, const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  paints_.push_back({status, tooltip});
}
void RecordingDesktop::exit(int code) {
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
std::vector<std::string> RecordingDesktop::dialogs() {
  std::lock_guard lock(mutex_);
  return dialogs_;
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

}  // namespace pm::test
