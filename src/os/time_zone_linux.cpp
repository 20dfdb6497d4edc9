#include "os/time_zone.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include <glib.h>

namespace pm::os {

namespace {

// "Europe/Paris" from a zone given as a path into the zone database; other names unchanged.
std::string zone_name(std::string_view id) {
  if (!id.empty() && id.front() == ':') id.remove_prefix(1);
  constexpr std::string_view kDatabase = "zoneinfo/";
  if (!id.empty() && id.front() == '/') {
    const auto at = id.rfind(kDatabase);
    if (at == std::string_view::npos) return {};
    id.remove_prefix(at + kDatabase.size());
  }
  return std::string(id);
}

}  // namespace

std::string local_time_zone() {
  std::string name;
  if (GTimeZone* zone = g_time_zone_new_local()) {
    if (const char* id = g_time_zone_get_identifier(zone)) name = zone_name(id);
    g_time_zone_unref(zone);
  }
  if (!name.empty()) return name;
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (ec) return {};
  return zone_name(target.string());
}

}  // namespace pm::os
