#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "os/executable.h"
#include "os/paths.h"

namespace pm::os {

namespace {
constexpr const char* kIdentifier = "com.korvane.pellomatic.agent";

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  // Only an absolute XDG_DATA_HOME counts; a relative one is invalid by the base-dir rules.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kIdentifier;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / kIdentifier;
}

std::vector<std::filesystem::path> program_config_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto beside = executable_dir()) dirs.push_back(*beside);
  dirs.emplace_back("/etc/pellomatic-agent");
  return dirs;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace pm::os
