#pragma once
// Texts of the local time whose form is fixed: English words and ASCII digits in every
// locale. They are built from the broken-down time, not with strftime, whose "%a", "%b" and
// "%p" follow the locale that GTK sets at start ("3:13 " under de_DE, "3:13 午前" under ja_JP).

#include <cstdint>
#include <string>

namespace pm {

// The local date of `unix_ms` as "Fri Dec 11 2026"; empty when the time cannot be converted.
// Any thread.
std::string local_date_text(std::int64_t unix_ms);

// The local time of `unix_ms` as "3:07 PM": the hour 1 to 12 without a leading zero, two digits
// of minutes, "AM" or "PM"; empty when the time cannot be converted. Any thread.
std::string local_clock_text(std::int64_t unix_ms);

}  // namespace pm
