#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/files.h"
#include "os/autostart.h"

namespace pm::os {

namespace {

std::optional<std::filesystem::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config";
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::filesystem::path(pw->pw_dir) / ".config";
  }
  return std::nullopt;
}

std::optional<std::string> own_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The program path as one quoted argument of an Exec key: inside the quotes the characters
// " ` $ and backslash take a backslash, "%" is doubled, and the value itself escapes each backslash
// again.
std::string exec_value(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '\n') {
      value += "\\n";
      continue;
    }
    value += c;
  }
  return value;
}

}  // namespace

std::optional<std::filesystem::path> login_item_path() {
  auto home = config_home();
  if (!home) return std::nullopt;
  return *home / "autostart" / "pellomatic-agent.desktop";
}

bool set_login_item(bool on) {
  const auto path = login_item_path();
  if (!path) return false;
  if (!on) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return !ec;
  }
  const auto program = own_executable();
  if (!program) return false;
  if (!create_private_dir(path->parent_path())) return false;
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pellomatic Agent\n"
      "Comment=Pellomatic desktop agent\n"
      "Exec=" +
      exec_value(*program) +
      "\n"
      "Icon=pellomatic-agent\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return write_file_atomic(*path, entry);
}

}  // namespace pm::os
