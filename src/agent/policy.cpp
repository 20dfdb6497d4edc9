#include "agent/policy.h"

#include <array>
#include <optional>

#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "agent/tracking.h"
#include "base/unicode.h"

namespace pm {

namespace {

// Private apps that are never captured, whatever the company's lists say.
constexpr std::array<std::string_view, 24> kBuiltinPrivate{
    "whatsapp",  "messenger", "facebook",  "instagram", "telegram", "signal",
    "snapchat",  "discord",   "wechat",    "viber",     "tiktok",   "skype",
    "1password", "lastpass",  "bitwarden", "keepass",   "dashlane", "nordpass",
    "bank",      "banking",   "paypal",    "payoneer",  "password", "passwords",
};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A number other than 0, as a double.
std::optional<double> nonzero_number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (d == 0) return std::nullopt;
  return d;
}

const Json* member(const Json& obj, std::string_view key) {
  return json_get(obj, key);
}

bool any_word_matches(const std::string& text, const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (word_match(text, w)) return true;
  }
  return false;
}

}  // namespace

void apply_config(const Json& reply) {
  bool interval_changed = false;
  {
    auto s = ctx();
    s->company = json_string(reply, "company");
    if (const Json* me = member(reply, "me")) {
      std::string avatar = json_string(*me, "avatar");
      if (!avatar.empty() && avatar.rfind("http", 0) != 0) {
        avatar = trim_trailing_slashes(s->server) + avatar;
      }
      s->avatar = std::move(avatar);
      s->color = json_string(*me, "color");
    }

    std::optional<Json> previous_interval;
    if (const Json* v = member(s->config, "screenshotInterval")) previous_interval = *v;

    Json perms = Json::object();
    if (const Json* v = member(reply, "employeePerms"); v != nullptr && v->is_object()) {
      perms = *v;
    } else if (const Json* old = member(s->config, "employeePerms")) {
      perms = *old;
    }

    auto present = [&](std::string_view key) { return member(reply, key); };
    auto boolean_or = [&](std::string_view key, bool def) { return json_bool(reply, key, def); };

    Json config = Json::object();
    if (auto n = nonzero_number(present("screenshotInterval"))) {
      config["screenshotInterval"] = *n;
    } else {
      config["screenshotInterval"] = 6;
    }
    if (auto n = nonzero_number(present("autoPause"))) {
      config["autoPause"] = *n;
    } else {
      config["autoPause"] = 5;
    }
    config["shotRandom"] = boolean_or("shotRandom", true);
    const Json* track_for = present("trackFor");
    config["trackFor"] = (track_for != nullptr && *track_for == "self") ? "self" : "company";
    config["canTrackSelf"] = boolean_or("canTrackSelf", false);
    const Json* weekly = present("weeklyLimit");
    config["weeklyLimit"] = (weekly != nullptr && !weekly->is_null()) ? *weekly : Json("No limit");
    config["allowOffline"] = boolean_or("allowOffline", false);
    config["activityTracking"] = boolean_or("activityTracking", true);
    config["appTracking"] = boolean_or("appTracking", true);
    const Json* restricted = present("restrictedApps");
    config["restrictedApps"] = restricted != nullptr ? *restricted : Json::array();
    const Json* restricted_mode = present("restrictedMode");
    config["restrictedMode"] = restricted_mode != nullptr ? *restricted_mode : Json("skip");
    config["employeePerms"] = std::move(perms);
    const Json* ai_wait = present("aiWait");
    config["aiWait"] = ai_wait != nullptr ? *ai_wait : Json();
    const Json* personal = present("personalRestricted");
    config["personalRestricted"] = personal != nullptr ? *personal : Json::array();

    interval_changed = previous_interval.has_value() && s->session_started &&
                       config["screenshotInterval"] != *previous_interval;
    s->config = std::move(config);
  }

  const Json* recording = member(reply, "recording");
  apply_recorder_settings(recording != nullptr ? *recording : Json{{"on", false}});

  if (interval_changed) schedule_next_shot(false, 0);
}

double config_f64(const AgentState& state, std::string_view key, double def) {
  return nonzero_number(member(state.config, key)).value_or(def);
}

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

AiWaitSettings ai_wait_settings(const AgentState& state) {
  AiWaitSettings out;
  const Json* a = member(state.config, "aiWait");
  if (a == nullptr) return out;
  if (const Json* list = member(*a, "list")) out.list = word_list(*list);
  const Json* on = member(*a, "on");
  out.on = !(on != nullptr && *on == false) && !out.list.empty();
  if (auto minutes = json_number(*a, "minutes"); minutes && *minutes > 0) out.minutes = *minutes;
  return out;
}

std::vector<std::string> restricted_set(const AgentState& state) {
  std::vector<std::string> words;
  auto add = [&words](std::string word) {
    for (const auto& w : words) {
      if (w == word) return;
    }
    words.push_back(std::move(word));
  };
  if (const Json* v = member(state.config, "restrictedApps")) {
    for (auto& w : word_list(*v))
      add(std::move(w));
  }
  for (auto w : kBuiltinPrivate)
    add(std::string(w));
  if (const Json* v = member(state.config, "personalRestricted")) {
    for (auto& w : word_list(*v))
      add(std::move(w));
  }
  return words;
}

bool word_match(std::string_view text_in, std::string_view word_in) {
  const std::string text = to_lower_unicode(text_in);
  const std::string word = to_lower_unicode(word_in);
  if (word.empty()) return false;
  // Word characters are ASCII, and UTF-8 continuation and lead bytes of other characters are
  // never ASCII, so the tests below can look at single bytes.
  const bool first_is_word = is_word_char(word.front());
  const bool last_is_word = is_word_char(word.back());
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(word, from);
    if (at == std::string::npos) return false;
    const std::size_t end = at + word.size();
    const bool before_ok = !first_is_word || at == 0 || !is_word_char(text[at - 1]);
    const bool after_ok = !last_is_word || end == text.size() || !is_word_char(text[end]);
    if (before_ok && after_ok) return true;
    from = end;
  }
  return false;
}

bool is_restricted(const AgentState& state, const ForegroundApp& app) {
  const std::string joined = to_lower_unicode(app.app + " " + app.title);
  const std::string text(trim_unicode(joined));
  if (text.empty()) return false;
  return any_word_matches(text, restricted_set(state));
}

bool is_personal(const AgentState& state, const ForegroundApp& app) {
  const Json* v = member(state.config, "personalRestricted");
  if (v == nullptr) return false;
  const std::vector<std::string> words = word_list(*v);
  if (words.empty()) return false;
  const std::string text = to_lower_unicode(app.app + " " + app.title + " " + app.site);
  return any_word_matches(text, words);
}

}  // namespace pm
