#pragma once
// The process-wide application context: the data folder, the agent state behind its lock and
// the local preferences behind theirs, set once by the setup step. Also the application
// handle `APP` and the accessors every part of the agent uses.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "agent/desktop.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/once_cell.h"

namespace pm {

// The local preferences: one JSON object, mirrored whole in "wl-prefs.json".
using Prefs = Json;

struct Ctx {
  Ctx(std::filesystem::path dir, AgentState initial_state, Prefs initial_prefs)
      : data_dir(std::move(dir)),
        state(std::move(initial_state)),
        prefs(std::move(initial_prefs)) {}

  const std::filesystem::path data_dir;  // fixed once set; read without a lock
  std::mutex state_mutex;
  AgentState state;
  std::mutex prefs_mutex;
  Prefs prefs;
};

inline OnceCell<Ctx> APP_CONTEXT;
inline OnceCell<Desktop> APP;

// Exclusive access to a value guarded by a mutex; the lock is released when the guard goes.
template <class T>
class Locked {
 public:
  Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

// The context; fatal "ctx" while the setup step has not stored it.
Ctx& app_context();
// Locks and returns the agent state. Not re-entrant. Fatal "ctx" before setup.
Locked<AgentState> ctx();
// Locks and returns the preferences. Not re-entrant. Fatal "ctx" before setup.
Locked<Prefs> prefs();

// The defaults of every local preference.
Prefs default_local_prefs();
// The preference `key` when it holds a JSON boolean, else `def`. Takes the preferences lock.
bool pref_bool(std::string_view key, bool def);
// The data folder joined with "wl-prefs.json".
std::filesystem::path prefs_path();
// Writes the whole preferences object to its file, atomically. Failures are ignored; the
// object in memory stays authoritative. Any thread; never holds the lock while writing.
void save_prefs();
// Body of a short-lived thread: waits 500 ms, then `save_prefs`.
void save_prefs_later();
// A copy of the sign-in token; none while signed out. Takes the state lock.
std::optional<std::string> auth_token();

}  // namespace pm
