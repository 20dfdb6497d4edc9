#pragma once
// The computer's name.

#include <string>

namespace pm::os {

// The computer's host name as valid UTF-8 (bytes that are no UTF-8 become U+FFFD); empty when
// it cannot be read. Any thread.
// Platform: Linux: gethostname.
std::string host_name();

}  // namespace pm::os
