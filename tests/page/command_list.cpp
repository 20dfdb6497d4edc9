// Writes the names of the page's commands, taken from the agent's command table, as a JSON
// array to the file named by its argument. The build runs it; the page tests refuse every
// other name the way the application does.

#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "lib/commands.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.json\n", argv[0]);
    return 2;
  }
  pm::Json names = pm::Json::array();
  for (const auto& command : pm::command_names())
    names.push_back(std::string(command.name));
  return pm::write_file_atomic(argv[1], pm::dump_json(names)) ? 0 : 1;
}
