#include <glib.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "os/process.h"

namespace pm::os {

void reap_in_background(int pid) {
  if (pid <= 0) return;
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child is reaped when the agent ends.
  }
}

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
  // The child stays this process's own and is waited for here. Left to GLib it would be
  // started through an intermediate process and handed to whoever adopts orphans, which in a
  // container or under a session manager that does not reap leaves a zombie per launch.
  // A bare name ("xdg-open") is looked up in PATH; a path is run as it is.
  int flags = G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
  if (!program.has_parent_path()) flags |= G_SPAWN_SEARCH_PATH;
  GPid pid = 0;
  const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(flags),
                                    nullptr, nullptr, &pid, &error);
  if (error != nullptr) g_error_free(error);
  if (ok != TRUE) return false;
  reap_in_background(pid);
  return true;
}

}  // namespace pm::os
