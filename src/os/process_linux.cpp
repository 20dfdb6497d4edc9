#include <glib.h>

#include "os/process.h"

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

}  // namespace pm::os
