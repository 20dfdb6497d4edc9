#include "lib/setup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "agent/app_context.h"
#include "agent/offline_queue.h"
#include "base/files.h"
#include "os/accessibility.h"
#include "os/paths.h"

namespace pm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefsFile = "wl-prefs.json";

// Copies the data of the previous generation of the agent, once: only while the data folder
// has no preferences file. Nothing in the legacy folder is changed.
void migrate_legacy_data(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::exists(data_dir / kPrefsFile, ec)) return;
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr) return;
  const fs::path legacy = fs::path(appdata) / "Pellomatic Agent";

  if (auto bytes = read_file(legacy / kPrefsFile)) {
    write_file_atomic(data_dir / kPrefsFile, *bytes);
  }

  fs::directory_iterator it(legacy / "offline", ec);
  if (ec) return;
  const fs::path offline = data_dir / "offline";
  create_private_dir(offline);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    if (auto bytes = read_file(it->path())) {
      write_file_atomic(offline / it->path().filename(), *bytes);
    }
  }
}

// The preferences file merged over the defaults; sets `must_save` when the "v420" rule fired.
Prefs merged_prefs(const fs::path& file, bool& must_save) {
  Prefs merged = default_local_prefs();
  if (auto text = read_file(file, std::size_t{64} << 20)) {
    if (auto value = parse_json(*text); value && value->is_object()) {
      for (auto& [key, v] : value->items())
        merged[key] = v;
    }
  }
  must_save = !json_true(merged, "v420");
  if (must_save) {
    merged["autoStart"] = false;
    merged["v420"] = true;
  }
  return merged;
}

// Makes the agent's own folder private again and removes what a killed write left in it.
void tidy_folder(const fs::path& dir) {
  restrict_private_dir(dir);
  remove_stale_temp_files(dir);
}

}  // namespace

fs::path fallback_data_dir(const fs::path& temp) {
  // The temporary folder is open to every user of the machine: a "Pellomatic" folder another
  // user made there first could hand this agent a "server.txt" of theirs, or read its queue.
  const fs::path fixed = temp / "Pellomatic";
  ::mkdir(fixed.c_str(), 0700);  // an existing folder is checked below
  if (is_private_dir(fixed)) return fixed;
  if (auto fresh = make_fresh_private_dir(temp, "Pellomatic-")) return *fresh;
  return fixed;  // nothing else is possible; every write into it then fails
}

fs::path find_data_dir() {
  if (auto dir = os::app_data_dir()) return *dir;
  return fallback_data_dir(os::temp_dir());
}

fs::path choose_data_dir() {
  // Chosen once: a fresh fallback folder must stay the same for the whole run.
  static const fs::path chosen = find_data_dir();
  return chosen;
}

bool claim_data_dir(const fs::path& data_dir) {
  create_private_dir(data_dir);
  return lock_dir_for_process(data_dir);
}

void load_local_state(const fs::path& data_dir) {
  create_private_dir(data_dir);
  tidy_folder(data_dir);
  migrate_legacy_data(data_dir);

  APP_CONTEXT.set(std::make_unique<Ctx>(data_dir, initial_agent_state(), default_local_prefs()));
  // The record of the desktop's accessibility switch goes with the rest of the agent's data,
  // never to a folder setup refused.
  os::set_accessibility_record_folder(data_dir);

  bool must_save = false;
  Prefs merged = merged_prefs(app_context().data_dir / kPrefsFile, must_save);
  *prefs() = std::move(merged);
  if (must_save) save_prefs();

  tidy_folder(offline_dir());
  load_heartbeat_queue();
}

}  // namespace pm
