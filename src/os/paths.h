#pragma once
#include <filesystem>
#include <optional>

namespace pm::os {

// The user's application-data folder joined with the agent's identifier; nullopt when the
// system cannot name one.
// Platform: Linux uses $XDG_DATA_HOME (default ~/.local/share)/com.korvane.pellomatic.agent;
// Windows uses the roaming application-data folder.
std::optional<std::filesystem::path> app_data_dir();

// The system's temporary folder.
std::filesystem::path temp_dir();

}  // namespace pm::os
