#include "base/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pm {

void fatal(std::string_view message) {
  std::string line = "pellomatic-agent: fatal: ";
  line.append(message);
  line.push_back('\n');
  // write(2) rather than a stream: no locks, nothing buffered that could be lost.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(EXIT_FAILURE);
}

}  // namespace pm
