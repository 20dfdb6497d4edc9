#include "os/device_name.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "base/json.h"

namespace pm::os {

std::string host_name() {
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return to_valid_utf8(std::string(buffer.data(), strnlen(buffer.data(), buffer.size())));
}

}  // namespace pm::os
