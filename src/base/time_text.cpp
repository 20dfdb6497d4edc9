/*
 * Formats a Unix time in milliseconds as local date and clock texts from the broken-down time; a
 * time that cannot be converted gives empty text.
 */
#include "base/time_text.h"

#include <cstdio>
#include <ctime>
#include <optional>

namespace pm {

namespace {

std::optional<std::tm> local_time(std::int64_t unix_ms) {
  const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace

std::string local_date_text(std::int64_t unix_ms) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto tm = local_time(unix_ms);
  if (!tm) return {};
  char buf[32];
  // The remainders keep the table indexes in range; tm_year counts from 1900.
  std::snprintf(buf, sizeof buf, "%s %s %02d %04d", kDays[tm->tm_wday % 7],
                kMonths[tm->tm_mon % 12], tm->tm_mday, tm->tm_year + 1900);
  return buf;
}

std::string local_clock_text(std::int64_t unix_ms) {
  const auto tm = local_time(unix_ms);
  if (!tm) return {};
  // Hour 0 shows as 12 AM, 12 as 12 PM, 13 as 1 PM.
  const int hour = tm->tm_hour % 12 == 0 ? 12 : tm->tm_hour % 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", hour, tm->tm_min, tm->tm_hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace pm
