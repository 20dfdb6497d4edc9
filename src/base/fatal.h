#pragma once
#include <string_view>

namespace pm {

// Ends the whole process at once: the message goes to standard error, nothing is unwound,
// no thread survives and nothing is saved. Reserved for conditions that cannot arise in
// normal operation.
[[noreturn]] void fatal(std::string_view message);

}  // namespace pm
