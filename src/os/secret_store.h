#pragma once
// The desktop's secret store (the user's keyring), reached with a short time-out so that a
// keyring that wants to ask the user something never holds the agent up: anything but a
// prompt-free, unlocked keyring counts as "no keyring", and callers then keep the secret
// themselves.

#include <optional>
#include <string>

namespace pm::os {

// Stores `secret` under `account`, replacing what was there. False when no keyring took it
// (none, locked, no default collection, no answer within about 2 s). Any thread; blocks the
// caller for at most about 2.5 s.
// Platform: Linux uses the Secret Service (libsecret) on the session bus; Windows would use
// the Credential Manager.
bool save_secret(const std::string& account, const std::string& secret);

// The secret stored under `account`; nullopt when there is none or the keyring cannot give it
// without asking the user. Any thread; bounded like `save_secret`.
std::optional<std::string> load_secret(const std::string& account);

// Deletes what is stored under `account`; failures are ignored. Any thread; bounded like
// `save_secret`.
void erase_secret(const std::string& account);

}  // namespace pm::os
