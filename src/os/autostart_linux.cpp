#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/files.h"
#include "os/autostart.h"
#include "os/executable.h"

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

// The value of a string key: backslashes and control characters escaped.
std::string string_value(const std::string& text) {
  std::string value;
  for (char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// The program path as one quoted argument of an Exec key: inside the quotes the characters
// " ` $ and backslash take a backslash and "%" is doubled; the whole is then a string value.
std::string exec_value(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return string_value(quoted);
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
  // The executable's real path, from a package or a build tree alike. TryExec makes the
  // session skip the entry once that program is gone (the package removed), since the entry
  // itself lives in the user's folder and stays.
  const auto program = executable_path();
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
      "TryExec=" +
      string_value(*program) +
      "\n"
      "Icon=pellomatic-agent\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return write_file_atomic(*path, entry);
}

}  // namespace pm::os
