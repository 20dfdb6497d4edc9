#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::os {

enum class InstanceRole {
  primary,      // this process is the one instance; later launches reach the handler
  secondary,    // another instance of this user runs and was handed this launch: end now
  unavailable,  // the facility could not be set up: run on as if alone
};

// A later launch's argument list and working directory.
using SecondInstanceHandler = std::function<void(std::vector<std::string>, std::string)>;

// Claims the one instance named `name` for the current user. As the primary, `handler` is
// called on a listener thread for every later launch of the same user (other users' launches
// are refused). Call once, from the main thread, before other threads start.
// Platform: Linux uses a Unix socket in $XDG_RUNTIME_DIR (else a per-user folder under the
// temporary folder, checked for owner and mode), a lock file held around connect-or-bind so
// simultaneous launches elect one primary, and the peer's credentials (SO_PEERCRED).
InstanceRole claim_single_instance(std::string_view name, SecondInstanceHandler handler);

// At an orderly end of the primary: removes its socket from the runtime folder, but only while
// it is still the one this process made (a socket that another agent put there since stays).
// Does nothing when this process is not the primary. Waits at most about 200 ms for the lock
// of a launch under way. Any thread, once.
void release_single_instance();

}  // namespace pm::os
