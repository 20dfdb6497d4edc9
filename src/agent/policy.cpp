/*
 * Applies the server's policy reply to the shared state and judges whether the app in front is
 * private by matching word lists against its name and title, plus its site for the person's own
 * list. apply_config writes the state under its lock and calls the recorder and the shot scheduler
 * only after releasing it. The other functions read a state their caller has already locked.
 */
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

// Only ASCII letters, digits and underscore count, so any other byte, including every byte of a
// multi-byte UTF-8 character, ends a word.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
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
    if (const Json* me = json_get(reply, "me")) {
      std::string avatar = json_string(*me, "avatar");
      if (!avatar.empty() && avatar.rfind("http", 0) != 0) {
        avatar = trim_trailing_slashes(s->server) + avatar;
      }
      s->avatar = std::move(avatar);
      s->color = json_string(*me, "color");
    }
    AgentConfig config = AgentConfig::from_reply(reply, s->config);
    // Counts only once a session has started, so the first config of a run does not replan the
    // next shot.
    interval_changed =
        s->session_started && config.screenshot_interval != s->config.screenshot_interval;
    s->config = std::move(config);
  }

  const Json* recording = json_get(reply, "recording");
  // A reply without "recording" is treated as recording switched off, which asks a running capture
  // to stop.
  apply_recorder_settings(recording != nullptr ? *recording : Json{{"on", false}});

  if (interval_changed) schedule_next_shot(false, 0);
}

AiWaitSettings ai_wait_settings(const AgentState& state) {
  return state.config.ai_wait_settings();
}

// The company's list comes first, then the built-in private apps, then the person's own list. Each
// word is kept once, at its first place.
std::vector<std::string> restricted_set(const AgentState& state) {
  std::vector<std::string> words;
  auto add = [&words](std::string word) {
    for (const auto& w : words) {
      if (w == word) return;
    }
    words.push_back(std::move(word));
  };
  for (auto& w : word_list(state.config.restricted_apps))
    add(std::move(w));
  for (auto w : kBuiltinPrivate)
    add(std::string(w));
  for (auto& w : word_list(state.config.personal_restricted))
    add(std::move(w));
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
    // Boundaries are tested only at an end of the word that is itself a word character, so a word
    // such as "c++" may be followed by anything.
    const bool before_ok = !first_is_word || at == 0 || !is_word_char(text[at - 1]);
    const bool after_ok = !last_is_word || end == text.size() || !is_word_char(text[end]);
    if (before_ok && after_ok) return true;
    // Searches again after a rejected hit. For "bank" in "banking bank", the hit at 0 fails the
    // after-test; the next search, from 4, finds the hit at 8, which passes.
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
  const std::vector<std::string> words = word_list(state.config.personal_restricted);
  if (words.empty()) return false;
  const std::string text = to_lower_unicode(app.app + " " + app.title + " " + app.site);
  return any_word_matches(text, words);
}

}  // namespace pm
