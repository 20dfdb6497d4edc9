#pragma once
// The commands of the page: every call passes through `invoke_handler` by name.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ui/page_calls.h"

namespace pm {

// One call of the page: the command name, its payload (nullopt: a payload that is not JSON,
// which is rejected with the argument error naming the command and "a") and its resolver.
// Returns false for a name not in the table (the caller rejects the call as not found);
// otherwise the call is answered: synchronous commands before this returns, asynchronous ones
// when their task ends (the resolver is then called on a thread of the blocking pool). A body
// that throws instead of answering rejects the call with "command `NAME` failed". Runs on the
// event-loop thread.
bool invoke_handler(std::string_view name, const std::optional<Json>& payload, Resolver resolver);

// The text of "a" when it is a JSON string, else empty text.
std::string arg_string(const Json& a);

// One command of the table: its name and whether it answers on the event-loop thread.
struct CommandName {
  std::string_view name;
  bool synchronous = false;
};
// Every command of the table, in its order. The tests and the page's test harness take their
// lists from here.
std::vector<CommandName> command_names();

}  // namespace pm
