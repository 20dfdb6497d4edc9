#pragma once
#include <filesystem>
#include <optional>

namespace pm::os {

// Turns the login item of this program (its own executable, no arguments) on or off. False
// when it could not be changed. Any thread.
// Platform: Linux writes (atomically) or removes the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/pellomatic-agent.desktop (~/.config when the variable is unset);
// Windows uses the user's Run key.
bool set_login_item(bool on);

// Where the login item lives; nullopt when no configuration folder can be named.
std::optional<std::filesystem::path> login_item_path();

}  // namespace pm::os
