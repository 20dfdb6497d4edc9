#include "os/installation.h"

namespace pm::os {

std::string_view update_system_name() {
  return "linux";
}

std::optional<std::filesystem::path> old_installation_uninstaller() {
  return std::nullopt;
}

}  // namespace pm::os
