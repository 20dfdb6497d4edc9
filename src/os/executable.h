#pragma once
#include <filesystem>
#include <optional>

namespace pm::os {

// The folder that holds the running program's executable; nullopt when it cannot be
// determined. Any thread.
// Platform: Linux reads /proc/self/exe; Windows asks GetModuleFileNameW.
std::optional<std::filesystem::path> executable_dir();

}  // namespace pm::os
