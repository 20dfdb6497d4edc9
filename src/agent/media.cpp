#include "agent/media.h"

namespace pm {

Media& media() {
  // Never destroyed: detached workers may still call through it while the process exits.
  static auto* current = new Media();
  return *current;
}

}  // namespace pm
