/*
 * Builds the expected shape of each server reply the agent reads: the members of every object, a
 * byte bound for each text and an element bound for each list. Each accessor builds its shape
 * once, in a function-local static that the language initialises only once even across threads,
 * and returns a reference to it. The helpers give three kinds of leaf: a plain scalar, a bounded
 * text, and a member accepted whatever it holds.
 */
#include "agent/reply_shapes.h"

namespace pm {

namespace {

// Bounds of what a company sends, with room to spare.
constexpr std::size_t kWordBytes = 256;    // an app or site word of a policy list
constexpr std::size_t kNameBytes = 2'048;  // a task title, a break or company name
constexpr std::size_t kShortBytes = 64;    // a date, a colour, a mode word
constexpr std::size_t kListWords = 1'000;  // words of one policy list
constexpr std::size_t kTasks = 2'000;      // open tasks of one person
constexpr std::size_t kDays = 400;         // days of a summary (14 are asked for)
constexpr std::size_t kHourCells = 25;     // one more than a day has, so 30 still reads as not 24

// A scalar given no byte bound here, used for numbers and flags.
JsonShape value() {
  return JsonShape::scalar();
}
JsonShape text(std::size_t bytes) {
  return JsonShape::scalar(bytes);
}
// "error" counts by its presence, whatever it holds.
std::pair<std::string, JsonShape> error_member() {
  return {"error", JsonShape::any()};
}

// One policy list: up to 1,000 words of up to 256 bytes each.
JsonShape word_list() {
  return JsonShape::list(text(kWordBytes), kListWords);
}

// Shared by "lunch" and "tea" in the breaks state.
JsonShape break_type() {
  return JsonShape::object({{"label", text(kNameBytes)},
                            {"minutes", value()},
                            {"perDay", value()},
                            {"used", value()},
                            {"can", value()},
                            {"why", text(kNameBytes)}});
}

}  // namespace

// The config reply read by apply_config. "recording" and "employeePerms" take any value and are
// passed on whole. The avatar allows 8,192 bytes, more than a name.
const JsonShape& config_reply_shape() {
  static const JsonShape shape = JsonShape::object({
      error_member(),
      {"company", text(kNameBytes)},
      {"me", JsonShape::object({{"avatar", text(8'192)}, {"color", text(kShortBytes)}})},
      // The recorder's settings, read by the recorder.
      {"recording", JsonShape::any()},
      {"screenshotInterval", value()},
      {"autoPause", value()},
      {"shotRandom", value()},
      {"trackFor", text(kShortBytes)},
      {"canTrackSelf", value()},
      {"weeklyLimit", text(kShortBytes)},
      {"allowOffline", value()},
      {"activityTracking", value()},
      {"appTracking", value()},
      {"restrictedApps", word_list()},
      {"restrictedMode", text(kShortBytes)},
      {"employeePerms", JsonShape::any()},
      {"aiWait", JsonShape::object({{"on", value()}, {"minutes", value()}, {"list", word_list()}})},
      {"personalRestricted", word_list()},
  });
  return shape;
}

const JsonShape& breaks_shape() {
  static const JsonShape shape = JsonShape::object({
      error_member(),
      {"enabled", value()},
      {"breakMin", value()},
      {"countAsWork", value()},
      {"active", JsonShape::object({{"id", text(kWordBytes)},
                                    {"type", text(kShortBytes)},
                                    {"label", text(kNameBytes)},
                                    {"startStr", text(kShortBytes)},
                                    {"planned", value()},
                                    {"remainSec", value()},
                                    {"over", value()}})},
      {"types", JsonShape::object({{"lunch", break_type()}, {"tea", break_type()}})},
  });
  return shape;
}

// The reply to a break request nests the breaks state under "state". Its "error" here is a bounded
// text, not the any-value member used by the other replies.
const JsonShape& break_reply_shape() {
  static const JsonShape shape =
      JsonShape::object({{"state", breaks_shape()}, {"error", text(kNameBytes)}});
  return shape;
}

// Today's "hours24" holds at most 25 cells, each an object of five scalar members.
const JsonShape& summary_reply_shape() {
  static const JsonShape cell = JsonShape::object(
      {{"p", value()}, {"n", value()}, {"w", value()}, {"i", value()}, {"b", value()}});
  static const JsonShape shape = JsonShape::object({
      error_member(),
      {"week", value()},
      {"days", JsonShape::list(
                   JsonShape::object(
                       {{"date", text(kShortBytes)}, {"tracked", value()}, {"activity", value()}}),
                   kDays)},
      {"today", JsonShape::object({{"activity", value()},
                                   {"aiWait", value()},
                                   {"ribbon", text(kWordBytes)},
                                   {"from", text(kShortBytes)},
                                   {"to", text(kShortBytes)},
                                   {"hours24", JsonShape::list(cell, kHourCells)},
                                   {"work", JsonShape::object({{"from", text(kShortBytes)},
                                                               {"to", text(kShortBytes)},
                                                               {"flexible", value()}})}})},
  });
  return shape;
}

// Up to 2,000 open tasks, each with an id, title, colour and due text.
const JsonShape& tasks_reply_shape() {
  static const JsonShape shape = JsonShape::object({
      error_member(),
      {"mode", text(kShortBytes)},
      {"current", text(kWordBytes)},
      {"tasks", JsonShape::list(JsonShape::object({{"id", text(kWordBytes)},
                                                   {"title", text(kNameBytes)},
                                                   {"colour", text(kShortBytes)},
                                                   {"due", text(kShortBytes)}}),
                                kTasks)},
  });
  return shape;
}

// Declares no "error" member, unlike the config, breaks, summary, tasks and sync replies.
const JsonShape& checkin_reply_shape() {
  static const JsonShape shape = JsonShape::object({{"required", value()}, {"done", value()}});
  return shape;
}

const JsonShape& sync_reply_shape() {
  static const JsonShape shape = JsonShape::object(
      {error_member(), {"paused", value()}, {"tracked", value()}, {"shots", value()}});
  return shape;
}

// Built anew on each call since the key varies. For example, the key "message" gives an object
// whose "message" is a text of up to 2,048 bytes.
JsonShape error_text_shape(const std::string& key) {
  return JsonShape::object({{key, text(kNameBytes)}});
}

}  // namespace pm
