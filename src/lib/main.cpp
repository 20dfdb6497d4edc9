#include "lib/run.h"

int main() {
  pm::run();
}
