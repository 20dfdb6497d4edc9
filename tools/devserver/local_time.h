#pragma once
// Local calendar time for the development server: the days of its work model and the times in
// its texts, read in the server's own time zone.

#include <cstdint>
#include <ctime>
#include <string>

namespace pm::dev {

// The local calendar time of `ms` (Unix milliseconds).
std::tm local_tm(std::int64_t ms);
// `ms` formatted with the strftime `pattern` in local time (the C locale's words).
std::string format_local(std::int64_t ms, const char* pattern);
// The local date of `ms` as "YYYY-MM-DD".
std::string local_date(std::int64_t ms);
// The first millisecond of the local day that holds `ms` (local midnight, whatever the
// daylight-saving shifts of that day).
std::int64_t local_day_start(std::int64_t ms);
// The first millisecond of the local day after the one that holds `ms`.
std::int64_t next_local_day_start(std::int64_t ms);
// The local clock time `hour`:`minute` on the day that holds `ms`, in Unix milliseconds.
std::int64_t local_time_on_day(std::int64_t ms, int hour, int minute);

}  // namespace pm::dev
