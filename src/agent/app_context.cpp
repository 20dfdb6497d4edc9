#include "agent/app_context.h"

#include <mutex>

#include "base/fatal.h"
#include "base/files.h"

namespace pm {

Ctx& app_context() {
  Ctx* c = APP_CONTEXT.get();
  if (c == nullptr) fatal("ctx");
  return *c;
}

Locked<AgentState> ctx() {
  Ctx& c = app_context();
  return Locked<AgentState>(c.state_mutex, c.state);
}

Locked<Prefs> prefs() {
  Ctx& c = app_context();
  return Locked<Prefs>(c.prefs_mutex, c.prefs);
}

Prefs default_local_prefs() {
  Prefs p = Json::object();
  p["startup"] = false;
  p["autoStart"] = false;
  p["shotNotif"] = false;
  p["primaryOnly"] = true;
  p["idleNotif"] = false;
  p["timerNotif"] = true;
  p["minimizeTray"] = true;
  p["server"] = "";
  p["bounds"] = nullptr;
  p["session"] = nullptr;
  return p;
}

bool pref_bool(std::string_view key, bool def) {
  return json_bool(*prefs(), key, def);
}

std::filesystem::path prefs_path() {
  return app_context().data_dir / "wl-prefs.json";
}

void save_prefs() {
  // Savers run on several threads: one at a time, so that an older copy can never be written
  // after a newer one. Never destroyed: detached workers may save while the process exits.
  static auto& save_mutex = *new std::mutex();
  std::lock_guard saving(save_mutex);
  std::string text;
  {
    auto p = prefs();
    text = dump_json(*p);
  }
  write_file_atomic(prefs_path(), text);
}

void save_prefs_later() {
  sleep_for(std::chrono::milliseconds(500));
  save_prefs();
}

std::optional<std::string> auth_token() {
  return ctx()->token;
}

}  // namespace pm
