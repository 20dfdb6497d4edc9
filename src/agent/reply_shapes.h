#pragma once
// What the agent keeps of each server reply that it holds on to or hands to the page: the
// members it reads, each bounded at what a real company sends (list lengths, text lengths).
// Everything else is skipped while the reply is read (base/json.h), so a reply of any size
// costs memory only for these.

#include "base/json.h"

namespace pm {

// GET "/api/agent/config": the policy, "company", "me" and "recording".
const JsonShape& config_reply_shape();
// The breaks record (GET "/api/my/breaks", and "state" of a break start or end).
const JsonShape& breaks_shape();
// The reply of a break start or end: "state" and "error".
const JsonShape& break_reply_shape();
// GET "/api/my/summary": "days", "week" and "today".
const JsonShape& summary_reply_shape();
// GET "/api/agent/tasks": "mode", "current" and "tasks".
const JsonShape& tasks_reply_shape();
// GET "/api/agent/checkin": "required" and "done".
const JsonShape& checkin_reply_shape();
// GET "/api/agent/sync": "paused", "tracked", "shots" and "error".
const JsonShape& sync_reply_shape();
// One text member `key` of an error reply.
JsonShape error_text_shape(const std::string& key);

}  // namespace pm
