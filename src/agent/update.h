#pragma once

namespace pm {

// The update check: 20 s after start, then every 6 hours (thread body, never returns).
void update_check_loop();

}  // namespace pm
