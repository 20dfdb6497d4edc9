#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::os {

// The full path of the running program's executable; nullopt when it cannot be determined.
// When the file was replaced while the program runs (a package upgrade), the path of the file
// that now stands there. Any thread.
// Platform: Linux reads /proc/self/exe; Windows asks GetModuleFileNameW.
std::optional<std::filesystem::path> executable_path();

// The folder that holds the running program's executable; nullopt when it cannot be
// determined. Any thread.
std::optional<std::filesystem::path> executable_dir();

// The full path of the executable of process `pid` (the program in front, say); empty when it
// cannot be read (ended, or another user's). Any thread.
// Platform: Linux reads /proc/PID/exe.
std::string executable_of_process(std::int64_t pid);

}  // namespace pm::os
