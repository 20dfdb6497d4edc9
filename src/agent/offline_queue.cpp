#include "agent/offline_queue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "agent/activity.h"
#include "agent/api.h"
#include "agent/status.h"
#include "agent/sync.h"
#include "base/files.h"
#include "base/log.h"
#include "base/threads.h"
#include "net/multipart.h"

namespace pm {

namespace fs = std::filesystem;

namespace {

// The flush is done with an item that was taken or refused for good; any other reply keeps it
// and ends the run.
bool item_done(int status) {
  return delivery_of(status) != Delivery::retry_later;
}

// Prunes heartbeats older than `cutoff`; an element without an integer "at" counts as 0.
void prune_old_heartbeats(std::int64_t cutoff) {
  bool removed = false;
  {
    auto q = offline_queue();
    const auto old_size = q->size();
    q->erase(std::remove_if(
                 q->begin(), q->end(),
                 [cutoff](const Json& hb) { return json_int(hb, "at").value_or(0) < cutoff; }),
             q->end());
    removed = q->size() != old_size;
  }
  if (removed) save_heartbeat_queue();
}

// Removes the sidecars whose image is gone (a crash between the two deletions of
// `remove_queued_shot`, or between the two writes of `queue_offline_shot`).
void remove_orphan_shot_sidecars(const fs::path& dir) {
  const auto entries = list_regular_files(dir).value_or(std::vector<std::string>{});
  for (const auto& name : entries) {
    if (!name.starts_with("shot_") || !name.ends_with(".json")) continue;
    const std::string image = name.substr(0, name.size() - 5);
    if (std::find(entries.begin(), entries.end(), image) == entries.end()) {
      std::error_code ec;
      fs::remove(dir / name, ec);
    }
  }
}

// Deletes queued images older than `cutoff`, then the oldest until the rest fit the cap, and
// sidecars left without their image.
void prune_old_shots(std::int64_t cutoff) {
  const fs::path dir = offline_dir();
  remove_orphan_shot_sidecars(dir);
  const auto names = list_offline_shots();
  std::vector<std::uintmax_t> sizes;
  sizes.reserve(names.size());
  std::uintmax_t total = 0;
  for (const auto& name : names) {
    std::error_code ec;
    auto size = fs::file_size(dir / name, ec);
    if (ec) size = 0;
    sizes.push_back(size);
    total += size;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (shot_file_timestamp(names[i]) < cutoff || total > kMaxQueuedShotBytes) {
      remove_queued_shot(names[i]);
      total = total > sizes[i] ? total - sizes[i] : 0;
    }
  }
}

// Sends up to kFlushHeartbeats queued heartbeats. False when the run must end here.
bool flush_heartbeats() {
  std::size_t done = 0;
  while (done < kFlushHeartbeats) {
    Json sent;
    {
      auto q = offline_queue();
      if (q->empty()) break;
      sent = q->front();
    }
    const auto reply = post_json("/api/agent/heartbeat", sent);
    if (!reply) {
      set_online(false);
      return false;
    }
    if (!item_done(reply->status)) {
      save_heartbeat_queue();
      return false;
    }
    {
      auto q = offline_queue();
      // The pruning of an old queue may have removed it meanwhile; then nothing goes.
      if (!q->empty() && q->front() == sent) q->erase(q->begin());
    }
    if (done % 20 == 0) save_heartbeat_queue();
    ++done;
  }
  save_heartbeat_queue();
  return true;
}

void flush_shots() {
  const fs::path dir = offline_dir();
  auto names = list_offline_shots();
  if (names.size() > kFlushShots) names.resize(kFlushShots);
  for (const auto& name : names) {
    Json meta = Json::object();
    if (auto text = read_file(dir / (name + ".json"))) {
      if (auto parsed = parse_json(*text)) meta = std::move(*parsed);
    }
    const auto image = read_file(dir / name);
    if (!image) {
      // It can never be sent.
      remove_queued_shot(name);
      continue;
    }
    const std::int64_t at = json_int(meta, "at").value_or(shot_file_timestamp(name));
    const std::int64_t act = round_i64(json_number(meta, "act").value_or(0.0));
    const bool jpeg = name.ends_with(".jpg");
    const auto reply =
        upload_shot(server_base() + "/api/agent/screenshot", auth_token(), *image,
                    jpeg ? "shot.jpg" : "shot.png", jpeg ? "image/jpeg" : "image/png",
                    {{"act", std::to_string(act)}, {"at", std::to_string(at)}});
    if (!reply) {
      set_online(false);
      return;
    }
    if (!item_done(reply->status)) return;
    remove_queued_shot(name);
  }
}

}  // namespace

Locked<std::vector<Json>> offline_queue() {
  return Locked<std::vector<Json>>(OFFLINE_QUEUE.mutex, OFFLINE_QUEUE.items);
}

fs::path offline_dir() {
  auto dir = app_context().data_dir / "offline";
  create_private_dir(dir);
  return dir;
}

fs::path heartbeat_queue_path() {
  return offline_dir() / "heartbeats.json";
}

void save_heartbeat_queue() {
  // Savers run on several threads: one at a time, so that an older copy can never be written
  // after a newer one. Only savers wait here, never the queue. Never destroyed: detached
  // workers may save while the process exits.
  static auto& save_mutex = *new std::mutex();
  std::lock_guard saving(save_mutex);
  Json copy = Json::array();
  {
    auto q = offline_queue();
    copy.get_ref<Json::array_t&>() = *q;
  }
  write_file_atomic(heartbeat_queue_path(), dump_json(copy));
}

void load_heartbeat_queue() {
  const auto text = read_file(heartbeat_queue_path());
  if (!text) return;
  auto value = parse_json(*text);
  if (!value || !value->is_array()) return;
  auto q = offline_queue();
  *q = std::move(value->get_ref<Json::array_t&>());
}

std::vector<std::string> list_offline_shots() {
  std::vector<std::string> names;
  for (const auto& entry : list_regular_files(offline_dir()).value_or(std::vector<std::string>{})) {
    std::string name = to_valid_utf8(entry);
    if (name.starts_with("shot_") && (name.ends_with(".jpg") || name.ends_with(".png")))
      names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t queued_count() {
  // Both halves are counted under the queue lock, so a flush or a pruning that changes the
  // queue cannot slip between them.
  auto q = offline_queue();
  return q->size() + list_offline_shots().size();
}

std::int64_t shot_file_timestamp(std::string_view name) {
  const auto first = name.find('_');
  if (first == std::string_view::npos) return 0;
  const auto second = name.find('_', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string_view digits = name.substr(first + 1, second - first - 1);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // Digits only; the sign is applied by parsing it along with them.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  const std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return value;
}

void queue_offline_shot(const std::string& jpeg, std::int64_t act, std::int64_t at) {
  const std::uint32_t seq = OFFLINE_SHOT_SEQ.fetch_add(1) + 1;
  char seq_text[16];
  std::snprintf(seq_text, sizeof seq_text, "%04u", seq);
  const std::string name = "shot_" + std::to_string(at) + "_" + seq_text + ".jpg";
  const fs::path dir = offline_dir();
  // The sidecar only beside an image that was written: alone it would be clutter forever.
  if (write_file_atomic(dir / name, jpeg)) {
    write_file_atomic(dir / (name + ".json"), dump_json(Json{{"act", act}, {"at", at}}));
  }

  const std::int64_t cutoff = now_ms() - kMaxQueuedAgeMs;
  prune_old_heartbeats(cutoff);
  prune_old_shots(cutoff);
}

void remove_queued_shot(const std::string& name) {
  const fs::path dir = offline_dir();
  std::error_code ec;
  fs::remove(dir / name, ec);
  fs::remove(dir / (name + ".json"), ec);
}

void kick_flush() {
  if (!auth_token()) return;
  if (FLUSH_RUNNING.exchange(true)) return;
  start_job([] { flush_offline_queue(); });
}

void flush_offline_queue() {
  struct EndOfRun {
    ~EndOfRun() {
      FLUSH_RUNNING.store(false);
      try {
        refresh_status();
      } catch (...) {
        log_caught("offline flush");
      }
    }
  } end_of_run;

  if (!flush_heartbeats()) return;
  flush_shots();
}

}  // namespace pm
