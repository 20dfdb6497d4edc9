#include <cstdio>

#include "lib/app_context.h"
#include "lib/setup.h"

int main() {
  const auto dir = pm::choose_data_dir();
  pm::load_local_state(dir);
  std::printf("Pellomatic Agent %s: data in %s\n", PM_VERSION, dir.c_str());
  std::printf("The window is not built yet; the agent loaded its context and stops here.\n");
  return 0;
}
