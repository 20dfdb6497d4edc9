#include "agent/agent_config.h"

#include <algorithm>

#include "base/unicode.h"

namespace pm {

namespace {

// A number other than 0, as a double.
std::optional<double> nonzero_number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (d == 0) return std::nullopt;
  return d;
}

// Lenient reads of the members of a reply or a saved copy.
struct Reader {
  const Json& source;

  const Json* get(std::string_view key) const { return json_get(source, key); }
  bool has(std::string_view key) const { return get(key) != nullptr; }
  double nonzero(std::string_view key, double def) const {
    return nonzero_number(get(key)).value_or(def);
  }
  bool boolean(std::string_view key, bool def) const { return json_bool(source, key, def); }
  Json any(std::string_view key, Json def) const {
    const Json* v = get(key);
    return v != nullptr ? *v : std::move(def);
  }
};

// The keys the policy knows; a saved copy's other keys go to `extra`.
constexpr std::string_view kKnownKeys[] = {
    "screenshotInterval",
    "autoPause",
    "shotRandom",
    "trackFor",
    "canTrackSelf",
    "weeklyLimit",
    "allowOffline",
    "activityTracking",
    "appTracking",
    "restrictedApps",
    "restrictedMode",
    "employeePerms",
    "aiWait",
    "personalRestricted",
};
// Of those, the keys the start policy does not list.
constexpr std::string_view kAnswerOnlyKeys[] = {"shotRandom", "trackFor", "canTrackSelf", "aiWait",
                                                "personalRestricted"};

bool is_known(std::string_view key) {
  return std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys);
}

}  // namespace

std::vector<std::string> word_list(const Json& value) {
  std::vector<std::string> words;
  if (!value.is_array()) return words;
  for (const auto& item : value) {
    if (!item.is_string()) continue;
    std::string word = to_lower_unicode(trim_unicode(item.get_ref<const std::string&>()));
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

Json AgentConfig::start_perms() {
  Json perms = Json::object();
  for (const char* key :
       {"startup", "autoStart", "shotNotif", "primaryOnly", "idleNotif", "minimizeTray"}) {
    perms[key] = true;
  }
  return perms;
}

AgentConfig AgentConfig::from_reply(const Json& reply, const AgentConfig& previous) {
  const AgentConfig defaults;
  const Reader r{reply};
  AgentConfig c;
  c.screenshot_interval = r.nonzero("screenshotInterval", defaults.screenshot_interval);
  c.auto_pause = r.nonzero("autoPause", defaults.auto_pause);
  c.shot_random = r.boolean("shotRandom", defaults.shot_random);
  const Json* track_for = r.get("trackFor");
  c.track_for = track_for != nullptr && *track_for == "self" ? "self" : "company";
  c.can_track_self = r.boolean("canTrackSelf", defaults.can_track_self);
  const Json* weekly = r.get("weeklyLimit");
  c.weekly_limit = weekly != nullptr && !weekly->is_null() ? *weekly : defaults.weekly_limit;
  c.allow_offline = r.boolean("allowOffline", defaults.allow_offline);
  c.activity_tracking = r.boolean("activityTracking", defaults.activity_tracking);
  c.app_tracking = r.boolean("appTracking", defaults.app_tracking);
  c.restricted_apps = r.any("restrictedApps", defaults.restricted_apps);
  c.restricted_mode = r.any("restrictedMode", defaults.restricted_mode);
  // Permissions survive a reply that has none: the page must not unlock a preference because
  // the server answered with an error.
  const Json* perms = r.get("employeePerms");
  c.employee_perms = perms != nullptr && perms->is_object()
                         ? *perms
                         : previous.employee_perms.value_or(Json::object());
  c.ai_wait = r.any("aiWait", Json());
  c.personal_restricted = r.any("personalRestricted", defaults.personal_restricted);
  c.answered = true;
  return c;
}

void AgentConfig::merge(const Json& saved) {
  if (!saved.is_object()) return;
  const Reader r{saved};
  screenshot_interval = r.has("screenshotInterval")
                            ? r.nonzero("screenshotInterval", AgentConfig{}.screenshot_interval)
                            : screenshot_interval;
  auto_pause = r.has("autoPause") ? r.nonzero("autoPause", AgentConfig{}.auto_pause) : auto_pause;
  if (r.has("shotRandom")) shot_random = r.boolean("shotRandom", true);
  if (const Json* v = r.get("trackFor")) track_for = *v == "self" ? "self" : "company";
  if (r.has("canTrackSelf")) can_track_self = r.boolean("canTrackSelf", false);
  if (r.has("weeklyLimit")) weekly_limit = r.any("weeklyLimit", Json());
  if (r.has("allowOffline")) allow_offline = r.boolean("allowOffline", false);
  if (r.has("activityTracking")) activity_tracking = r.boolean("activityTracking", true);
  if (r.has("appTracking")) app_tracking = r.boolean("appTracking", true);
  if (r.has("restrictedApps")) restricted_apps = r.any("restrictedApps", Json());
  if (r.has("restrictedMode")) restricted_mode = r.any("restrictedMode", Json());
  if (r.has("employeePerms")) employee_perms = r.any("employeePerms", Json());
  if (r.has("aiWait")) ai_wait = r.any("aiWait", Json());
  if (r.has("personalRestricted")) personal_restricted = r.any("personalRestricted", Json());
  for (const auto& [key, value] : saved.items()) {
    if (!is_known(key)) extra[key] = value;
  }
  for (std::string_view key : kAnswerOnlyKeys) {
    if (r.has(key)) answered = true;
  }
}

Json AgentConfig::to_json() const {
  Json out = extra.is_object() ? extra : Json::object();
  out["screenshotInterval"] = screenshot_interval;
  out["autoPause"] = auto_pause;
  out["weeklyLimit"] = weekly_limit;
  out["allowOffline"] = allow_offline;
  out["activityTracking"] = activity_tracking;
  out["appTracking"] = app_tracking;
  out["restrictedApps"] = restricted_apps;
  out["restrictedMode"] = restricted_mode;
  if (employee_perms) out["employeePerms"] = *employee_perms;
  if (answered) {
    out["shotRandom"] = shot_random;
    out["trackFor"] = track_for;
    out["canTrackSelf"] = can_track_self;
    out["aiWait"] = ai_wait;
    out["personalRestricted"] = personal_restricted;
  }
  return out;
}

double AgentConfig::shots_per_hour() const {
  return std::clamp(screenshot_interval, 1.0, 60.0);
}

std::int64_t AgentConfig::shot_period_s() const {
  return round_i64(3600.0 / shots_per_hour());
}

AiWaitSettings AgentConfig::ai_wait_settings() const {
  AiWaitSettings out;
  if (const Json* list = json_get(ai_wait, "list")) out.list = word_list(*list);
  const Json* on = json_get(ai_wait, "on");
  out.on = !(on != nullptr && *on == false) && !out.list.empty();
  if (auto minutes = json_number(ai_wait, "minutes"); minutes && *minutes > 0) {
    out.minutes = *minutes;
  }
  return out;
}

}  // namespace pm
