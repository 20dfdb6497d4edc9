#pragma once
// Tasks, the daily check-in, the note on stop and the tracking context.

#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "base/json.h"

namespace pm {

// Body of the command "get_tasks": the server's tasks reply as it came (also an error object);
// signed out {"current": null, "mode": "optional", "tasks": []}; without a connection the
// stored mode and current task with an empty list. Blocking pool.
Json get_tasks();
// Body of the command "set_task": {"ok": true, "current": id}, {"ok": false, "error": text},
// or {"ok": false} when signed out. Blocking pool.
Json set_task(const Json& id);
// Body of the command "stop_note": sends the note with the current task; always {"ok": true}.
// Blocking pool.
Json stop_note(const std::string& note);
// Body of the command "start": {"needCheckin": true, "url"} while today's check-in is due,
// {"needTask": true} while the company needs a task and none is chosen, else resumes tracking
// and answers true. Blocking pool.
Json start();
// Body of the command "set_track_context": {"ok": true, "mode"} or {"ok": false, "error"}.
// On success tracking stops locally, the policy and the break state are reloaded. Blocking
// pool.
Json set_track_context(const std::string& context);
// After a sign-in or a session restore: decides whether tracking starts by itself ("autoStart"
// and no task needed), reports the paused value to the server and starts the tracking
// machinery. The caller must hold no lock.
void refresh_tasks();

// Reply readers, shared with the fuzz target. None throws.

// Stores the mode and, when the reply has the key "current", the current task of a tasks reply
// (any JSON value). Called with the state lock held.
void apply_tasks_reply(AgentState& state, const Json& reply);
// True when the company requires a task and none is chosen. Called with the state lock held.
bool task_needed(const AgentState& state);
// The task id that "set_task" sends for the page's argument: a text is read as a decimal
// number (null when it is none or not finite); everything else is used unchanged.
Json task_id_of(const Json& arg);
// True when a check-in reply says that today's check-in is required and not done.
bool checkin_due(const Json& reply);

}  // namespace pm
