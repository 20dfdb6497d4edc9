#pragma once
#include <filesystem>
#include <optional>

namespace pm::os {

// The full path of the running program's executable; nullopt when it cannot be determined.
// When the file was replaced while the program runs (a package upgrade), the path of the file
// that now stands there. Any thread.
// Platform: Linux reads /proc/self/exe; Windows asks GetModuleFileNameW.
std::optional<std::filesystem::path> executable_path();

// The folder that holds the running program's executable; nullopt when it cannot be
// determined. Any thread.
std::optional<std::filesystem::path> executable_dir();

}  // namespace pm::os
