#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "os/process.h"

extern char** environ;

namespace pm::os {

bool start_detached_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  std::string prog = program.string();
  argv.push_back(prog.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself, so no zombie is left.
  // A bare name ("xdg-open") is looked up in PATH; a path is run as it is.
  int flags = G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
  if (!program.has_parent_path()) flags |= G_SPAWN_SEARCH_PATH;
  const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(flags),
                                    nullptr, nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return ok == TRUE;
}

std::optional<int> run_process_for(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds wait) {
  std::string prog = program.string();
  std::vector<std::string> copies(args);
  std::vector<char*> argv{prog.data()};
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // A bare name ("xdg-open") is looked up in PATH; a path is run as it is.
  const int spawned =
      program.has_parent_path()
          ? posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ)
          : posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;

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
    return std::nullopt;  // no thread to wait with: the program counts as still running
  }
  if (ended.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return ended.get();
}

}  // namespace pm::os
