#pragma once
// Breaks and the day summary.

#include <string>

#include "lib/json.h"

namespace pm {

Json get_breaks();
Json start_break(const std::string& type);
Json end_break();
Json get_summary();
void refresh_breaks();

}  // namespace pm
