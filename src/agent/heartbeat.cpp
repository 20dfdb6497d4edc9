#include "agent/heartbeat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "agent/activity.h"
#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/breaks.h"
#include "agent/offline_queue.h"
#include "agent/reply_shapes.h"
#include "agent/status.h"
#include "agent/sync.h"
#include "base/single_run.h"
#include "base/unicode.h"
#include "base/version.h"
#include "os/browser_address.h"
#include "os/probes.h"

namespace pm {

namespace {

constexpr std::chrono::milliseconds kCacheFor{3'000};

std::string_view before_first(std::string_view text, char c) {
  const auto pos = text.find(c);
  return pos == std::string_view::npos ? text : text.substr(0, pos);
}

// The AI-wait list matched against the site in front, or without one, the app and title.
bool ai_wait_match(const AiWaitSettings& ai, const ForegroundApp& fg) {
  if (!ai.on) return false;
  std::string d = to_lower_unicode(fg.site);
  if (d.starts_with("www.")) d.erase(0, 4);
  const std::string text = to_lower_unicode(fg.app + " " + fg.title);
  for (const auto& word : ai.list) {
    if (word.find('.') != std::string::npos) {
      if (d == word) return true;
      const std::string suffix = "." + word;
      if (d.size() > suffix.size() &&
          d.compare(d.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    } else if (d.empty() && text.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string domain_of(std::string_view text) {
  const std::string lowered = to_lower_unicode(trim_unicode(text));
  std::string_view v = lowered;
  if (v.empty()) return {};
  for (std::string_view scheme : {"about:", "chrome:", "edge:", "file:"}) {
    if (v.starts_with(scheme)) return {};
  }
  if (v.starts_with("https://")) v.remove_prefix(8);
  if (v.starts_with("http://")) v.remove_prefix(7);
  v = before_first(v, '/');
  v = before_first(v, '?');
  v = before_first(v, '#');
  if (const auto at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
  v = before_first(v, ':');
  if (v.starts_with("www.")) v.remove_prefix(4);

  const auto last_dot = v.rfind('.');
  if (last_dot == std::string_view::npos) return {};
  for (char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return {};
  }
  const std::string_view tld = v.substr(last_dot + 1);
  if (tld.size() < 2) return {};
  for (char c : tld) {
    if (c < 'a' || c > 'z') return {};
  }
  return std::string(v.substr(0, 80));
}

std::string app_name_of(std::string_view exe_path) {
  std::string_view name = exe_path;
  if (const auto slash = name.find_last_of("\\/"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name.size() >= 4) {
    const std::string_view ext = name.substr(name.size() - 4);
    if (ext == ".exe" || ext == ".EXE") name.remove_suffix(4);
  }
  return to_valid_utf8(name);
}

ForegroundApp foreground_app() {
  const MonoTime now = mono_now();
  {
    auto s = ctx();
    if (s->fg_cache && now - s->fg_cache->at < kCacheFor) {
      return ForegroundApp{s->fg_cache->app, s->fg_cache->title, domain_of(s->fg_cache->address)};
    }
  }

  std::string app;
  std::string title;
  std::string address;
  const auto& probes = os::probes();
  std::optional<os::WindowInfo> window;
  if (probes.foreground_window) window = probes.foreground_window();
  if (window) {
    title = to_valid_utf8(window->title);
    app = app_name_of(window->exe_path);
  }
  const bool found = !app.empty() || !title.empty();
  if (!found) {
    app.clear();
    title.clear();
  } else if (os::is_browser(app) && window->pid > 0 && probes.browser_address) {
    address = probes.browser_address(window->pid, window->title);
    // Only a text shaped like an address counts (a search box holds other text).
    if (!os::looks_like_address(address)) address.clear();
  }
  const std::string site = domain_of(address);
  {
    auto s = ctx();
    s->detect_ok = found;
    s->detected_app = !found ? "(not detected)" : !app.empty() ? app : title;
    s->detected_site = site;
    s->fg_cache = ForegroundCache{now, app, title, address};
  }
  return ForegroundApp{app, title, site};
}

namespace {

// The network half of a pass (policy, breaks, the live heartbeat): one at a time, and never in
// the way of the next pass's sample.
std::atomic<bool> TICK_NETWORK_RUNNING{false};

// A heartbeat sent live is dated by its arrival; one built later than this after its sample
// goes through the queue with its "at" instead.
constexpr std::chrono::milliseconds kLiveWithin{2'000};

// What a pass read of the PC, at the moment of its slot.
struct Sample {
  std::uint64_t idle = 0;
  ForegroundApp fg;
  std::int64_t at_ms = 0;  // wall time, sent with a queued copy
  MonoTime taken;
};

// The heartbeat of `sample` under the policy now held; updates the AI-wait state.
Json build_heartbeat(const Sample& sample) {
  const ForegroundApp& fg = sample.fg;
  const std::string name = !fg.app.empty() ? fg.app : !fg.title.empty() ? fg.title : "Unknown";
  const auto& tz_probe = os::probes().time_zone;
  const std::string tz = tz_probe ? to_valid_utf8(tz_probe()) : std::string();

  auto s = ctx();
  const bool personal = is_personal(*s, fg);
  const bool tracks_apps = s->config.app_tracking;
  std::string site;
  if (tracks_apps && !personal && !is_restricted(*s, fg)) site = fg.site;
  const bool ai_match = ai_wait_match(ai_wait_settings(*s), fg);
  s->ai_wait_app = ai_match;
  s->ai_tool = ai_match ? (!fg.site.empty() ? fg.site : fg.app) : std::string();

  Json heartbeat = Json::object();
  heartbeat["act"] = sample.idle >= 34 ? 0 : 100 - 3 * static_cast<std::int64_t>(sample.idle);
  heartbeat["active"] = sample.idle < 60;
  if (sample.idle >= 60 && ai_match) heartbeat["aiWait"] = true;
  heartbeat["app"] = personal ? "Private" : !tracks_apps ? "Unknown" : name;
  heartbeat["interval"] = 15;
  if (personal) heartbeat["priv"] = true;
  heartbeat["site"] = site;
  heartbeat["tz"] = tz;
  heartbeat["v"] = kVersion;
  return heartbeat;
}

// Sends the heartbeat live, or queues it with its "at": offline, behind queued ones, when the
// network half of another pass still waits, or when its sample is no longer current.
void deliver(Json heartbeat, const Sample& sample, bool may_send) {
  Json queued = heartbeat;
  queued["at"] = sample.at_ms;

  bool online = true;
  {
    auto s = ctx();
    online = s->online.value_or(true);
  }
  // A new heartbeat never overtakes older ones waiting in the queue.
  if (!may_send || !online || mono_now() - sample.taken > kLiveWithin ||
      !offline_queue()->empty()) {
    append_heartbeat(queued);
    kick_flush();
    return;
  }

  const auto reply = post_json("/api/agent/heartbeat", heartbeat);
  if (!reply) {
    // It may have arrived all the same (a reply that came too late): the copy that goes again
    // carries the sample's time, by which the server can tell the two apart.
    append_heartbeat(queued);
    set_online(false);
    return;
  }
  ctx()->maint = reply->status == 503;
  if (delivery_of(*reply) == Delivery::retry_later) {
    append_heartbeat(queued);
  } else {
    set_online(true);  // taken, or refused for good (dropped)
  }
}

}  // namespace

void activity_tick() {
  if (!auth_token()) return;

  // The sample is taken at once: the network half below may wait for a slow server, and the
  // next pass samples on time meanwhile.
  std::optional<Sample> sample;
  {
    const SingleRun run(TICK_RUNNING);
    if (!run.held()) return;
    bool sampling = false;
    {
      auto s = ctx();
      sampling = is_running(*s);
    }
    if (sampling) {
      sample.emplace();
      sample->taken = mono_now();
      sample->at_ms = now_ms();
      sample->idle = idle_seconds();
      sample->fg = foreground_app();
      refresh_status();
    }
  }

  const SingleRun network(TICK_NETWORK_RUNNING);
  if (network.held()) {
    if (auto policy = api_get("/api/agent/config", config_reply_shape());
        policy && policy->is_object() && !policy->contains("error")) {
      apply_config(*policy);
    }
    refresh_breaks();
  }
  if (!sample) {
    refresh_status();
    return;
  }
  deliver(build_heartbeat(*sample), *sample, network.held());
}

}  // namespace pm
