#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "os/process.h"

namespace pm::os {

namespace {

// Starts `program` with `args`, its output discarded and no descriptor of ours handed on (GLib
// closes them in the child). A bare name ("xdg-open") is looked up in PATH; a path is run as
// it is. The child stays this process's own and the caller reaps it: left to GLib it would be
// started through an intermediate process and handed to whoever adopts orphans, which in a
// container or under a session manager that does not reap leaves a zombie per launch.
bool spawn(const std::filesystem::path& program, const std::vector<std::string>& args, GPid& pid) {
  std::string prog = program.string();
  std::vector<std::string> copies(args);
  std::vector<gchar*> argv{prog.data()};
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int flags = G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
  if (!program.has_parent_path()) flags |= G_SPAWN_SEARCH_PATH;
  GError* error = nullptr;
  const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(flags),
                                    nullptr, nullptr, &pid, &error);
  if (error != nullptr) g_error_free(error);
  return ok == TRUE;
}

}  // namespace

void reap_in_background(int pid) {
  if (pid <= 0) return;
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child is reaped when the agent ends.
  }
}

bool start_detached_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  GPid pid = 0;
  if (!spawn(program, args, pid)) return false;
  reap_in_background(pid);
  return true;
}

std::optional<int> run_process_for(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds wait) {
  GPid pid = 0;
  if (!spawn(program, args, pid)) return -1;
  // The reaper outlives the wait when the program runs on, so it never stays a zombie.
  auto exit_status = std::make_shared<std::promise<int>>();
  std::future<int> ended = exit_status->get_future();
  try {
    std::thread([pid, exit_status] {
      int status = 0;
      pid_t r = -1;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      exit_status->set_value(r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }).detach();
  } catch (const std::system_error&) {
    log_caught("process wait");
    return std::nullopt;  // no thread to wait with: the program counts as still running
  }
  if (ended.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return ended.get();
}

bool keep_memory_private() {
  // A program started by exec is dumpable again, so WebKit's processes (which never see the
  // token) keep their own core dumps.
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

namespace {

// The file name of the executable of process `pid`; empty when it cannot be read.
std::string process_executable_name(std::int64_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string_view path(target, static_cast<std::size_t>(n));
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

int end_child_processes(std::string_view name) {
  const pid_t self = ::getpid();
  int asked = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator entry("/proc", ec), end; !ec && entry != end;
       entry.increment(ec)) {
    const std::string number = entry->path().filename().string();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold spaces and brackets, the last ")" ends it.
    const int fd = ::open((entry->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    const std::string_view stat(text, static_cast<std::size_t>(n));
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 4 >= stat.size()) continue;
    const std::string_view rest = stat.substr(close + 4);  // after ") S "
    pid_t parent = 0;
    const auto [last, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    (void)last;
    if (parsed != std::errc() || parent != self) continue;
    pid_t pid = 0;
    std::from_chars(number.data(), number.data() + number.size(), pid);
    if (process_executable_name(pid) != name) continue;
    if (::kill(pid, SIGTERM) == 0) ++asked;
  }
  return asked;
}

}  // namespace pm::os
