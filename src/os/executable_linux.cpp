#include "os/executable.h"

#include <string_view>
#include <system_error>

namespace pm::os {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.is_absolute()) return std::nullopt;
  // The kernel marks an executable that was removed or replaced since the start; the program
  // that now stands at the path is the one to name (the login item, the server file).
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = exe.native();
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted) &&
      !std::filesystem::exists(exe, ec)) {
    exe = text.substr(0, text.size() - kDeleted.size());
  }
  return exe;
}

std::optional<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::string executable_of_process(std::int64_t pid) {
  if (pid <= 0) return {};
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

}  // namespace pm::os
