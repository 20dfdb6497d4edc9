#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace pm::os {

// The user's application-data folder joined with the agent's identifier; nullopt when the
// system cannot name one.
// Platform: Linux uses $XDG_DATA_HOME (default ~/.local/share)/com.korvane.pellomatic.agent;
// Windows uses the roaming application-data folder.
std::optional<std::filesystem::path> app_data_dir();

// The folders where the program's own configuration for every user of the computer is looked
// for (the administrator's "server.txt"), most specific first. Any thread.
// Platform: Linux gives the executable's folder (a build tree, a program unpacked in a folder
// of its own), then /etc/pellomatic-agent (the installed package's place); Windows gives the
// executable's folder.
std::vector<std::filesystem::path> program_config_dirs();

// The system's temporary folder.
std::filesystem::path temp_dir();

}  // namespace pm::os
