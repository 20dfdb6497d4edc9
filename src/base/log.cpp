/*
 * Writes diagnostic lines to standard error when PM_LOG turns the log on. A line gets a local time
 * of day before it is written under a process-wide mutex.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>

#include "base/clock.h"

namespace pm {

namespace {

std::mutex LOG_MUTEX;

// "14:03:07.215", local time.
std::string time_of_day() {
  const auto ms = static_cast<std::int64_t>(now_ms());
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // localtime_r fills the caller's tm, so threads do not share a static buffer.
  if (localtime_r(&seconds, &tm) == nullptr) return "--:--:--.---";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

bool log_enabled() {
  // A function-local static is set once, and its first initialization is thread-safe, so the
  // variable is read once.
  static const bool enabled = [] {
    const char* value = std::getenv("PM_LOG");
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
  }();
  return enabled;
}

void log_failure(std::string_view where, std::string_view what) {
  if (!log_enabled()) return;
  std::string line = "pellomatic-agent " + time_of_day() + " ";
  line += where;
  line += ": ";
  line += what;
  line += '\n';
  // The line is built before locking, so the lock covers only the write and flush.
  std::lock_guard lock(LOG_MUTEX);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void log_caught(std::string_view where) {
  if (!log_enabled()) return;
  const std::exception_ptr current = std::current_exception();
  // Outside a catch block there is no exception in flight and nothing is logged.
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    log_failure(where, e.what());
  } catch (...) {
    log_failure(where, "unknown exception");
  }
}

std::string url_for_log(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace pm
