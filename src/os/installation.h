#pragma once
// What this system's installations of the agent look like: the name the update check gives
// for the system, and the uninstaller of an older, separately installed generation.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pm::os {

// The system's name in the update check, which decides the package the server offers.
// Platform: Linux "linux"; Windows "win".
std::string_view update_system_name();

// The uninstaller of an older, separately installed generation of the agent, when one is
// present; nullopt otherwise. Any thread.
// Platform: Windows looks for "Uninstall Pellomatic Agent.exe" under
// %LOCALAPPDATA%\Programs\Pellomatic Agent; the older generation was never installed on
// Linux, so Linux has none to offer.
std::optional<std::filesystem::path> old_installation_uninstaller();

}  // namespace pm::os
