/*
 * Converts Unix milliseconds to and from local calendar time with localtime_r, strftime and
 * mktime. Each day boundary is rebuilt from calendar fields, so mktime resolves daylight-saving
 * shifts.
 */
#include "devserver/local_time.h"

namespace pm::dev {

namespace {

// Floor division, so that times before 1970 fall into the right second.
std::time_t seconds_of(std::int64_t ms) {
  // Example: -1 ms gives -((1 + 999) / 1000) = -1, the last second before 1970, where plain
  // division would give 0.
  return static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

}  // namespace

std::tm local_tm(std::int64_t ms) {
  const std::time_t secs = seconds_of(ms);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string format_local(std::int64_t ms, const char* pattern) {
  const std::tm tm = local_tm(ms);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string local_date(std::int64_t ms) {
  return format_local(ms, "%Y-%m-%d");
}

std::int64_t local_time_on_day(std::int64_t ms, int hour, int minute) {
  std::tm tm = local_tm(ms);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // -1 lets mktime decide whether daylight saving applies at the new clock time, rather than
  // keeping the flag of the original moment.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

std::int64_t local_day_start(std::int64_t ms) {
  return local_time_on_day(ms, 0, 0);
}

std::int64_t next_local_day_start(std::int64_t ms) {
  std::tm tm = local_tm(ms);
  tm.tm_mday += 1;  // mktime carries into the next month and year
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

}  // namespace pm::dev
