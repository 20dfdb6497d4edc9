#pragma once
// The page's calls to the agent as the window receives them: a command name, its payload and
// the resolver of the page's promise. The command table, above the window, answers them; the
// program hands it to the desktop it builds.

#include <functional>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace pm {

// Answers one call exactly once. `ok` false rejects the page's promise with `value` (a JSON
// string holding the error text); true resolves it with `value`.
using Resolver = std::function<void(bool ok, Json value)>;

// Takes one call of the page; false for a name it does not know (the window then rejects the
// call as not found). Runs on the event-loop thread.
using CommandHandler = std::function<bool(std::string_view name, const std::optional<Json>& payload,
                                          Resolver resolver)>;

}  // namespace pm
