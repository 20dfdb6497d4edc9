#pragma once
// Tasks, the daily check-in, the note on stop and the tracking context.

#include <string>

#include "lib/json.h"

namespace pm {

Json get_tasks();
Json set_task(const Json& id);
Json stop_note(const std::string& note);
// Body of the command "start".
Json start();
Json set_track_context(const std::string& context);
void refresh_tasks();

}  // namespace pm
