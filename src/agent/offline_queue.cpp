#include "agent/offline_queue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>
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

// The flush is done with an item that was taken, or refused for good by the server's own error
// reply; any other reply (a proxy's page among them) keeps it and ends the run.
bool item_done(const ApiResponse& reply) {
  return delivery_of(reply) != Delivery::retry_later;
}

// The "at" of a queued heartbeat's text; nullopt when it has no integer "at".
std::optional<std::int64_t> heartbeat_at(std::string_view text) {
  static const JsonShape kAt = JsonShape::object({{"at", JsonShape::scalar(1)}});
  return json_int(parse_json_shaped(text, kAt).value_or(Json()), "at");
}

// The whole elements of the array that `text` begins, each as compact JSON, and whether
// anything was lost: a file cut short, with trailing bytes, a NUL or a broken or over-deep
// element still gives every element that is whole by itself. Nullopt when `text` does not
// begin an array.
struct ArrayElements {
  std::vector<std::string> elements;
  bool damaged = false;
};
std::optional<ArrayElements> whole_array_elements(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '[') return std::nullopt;
  ArrayElements out;
  std::size_t depth = 0;  // inside the array's elements
  bool in_string = false;
  bool escaped = false;
  std::size_t start = i + 1;
  bool closed = false;
  bool saw_comma = false;
  const auto take = [&](std::size_t end) {
    const std::string_view element = text.substr(start, end - start);
    if (element.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      // Nothing before a comma or after one; only an empty array has nothing at all.
      if (saw_comma) out.damaged = true;
      return;
    }
    if (auto value = parse_json(element)) {
      out.elements.push_back(dump_json(*value));
    } else {
      out.damaged = true;
    }
  };
  for (++i; i < text.size() && !closed; ++i) {
    const char c = text[i];
    if (in_string) {
      if (static_cast<unsigned char>(c) < 0x20) {
        // A raw control byte never stands in a whole text: the damage took its end, so the
        // text ends here and the element's own parse refuses it.
        in_string = false;
      } else if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case '}':
        if (depth > 0) --depth;
        break;
      case ']':
        if (depth > 0) {
          --depth;
        } else {
          take(i);
          closed = true;
        }
        break;
      case ',':
        if (depth == 0) {
          saw_comma = true;
          take(i);
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  if (!closed) {
    // Cut short: what follows the last whole element is dropped.
    take(text.size());
    out.damaged = true;
  } else if (text.substr(i).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    out.damaged = true;  // trailing bytes
  }
  return out;
}

// The journal of the heartbeat queue. Its mutex orders every change that reaches the files
// (appends, removals, saves and the load), so the journal's lines follow the order of the
// changes in memory; the queue's own lock is taken inside it, briefly, and never across a write.
struct Journal {
  std::mutex mutex;
  AppendFile file;
  std::string header;  // the first line, naming the "heartbeats.json" the journal continues
};

Journal& journal() {
  // Never destroyed: detached workers may queue while the process exits.
  static auto& j = *new Journal();
  return j;
}

// The journal's first line for an array file with these bytes: its FNV-1a checksum and size.
std::string journal_header(std::string_view array_file) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : array_file) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "pellomatic heartbeat journal 1 %016llx %zu\n",
                static_cast<unsigned long long>(hash), array_file.size());
  return buf;
}

// Starts a new journal after an array file with these bytes. The journal mutex is held.
void start_journal(Journal& j, std::string_view array_file) {
  j.file.close();
  j.header = journal_header(array_file);
  if (write_file_atomic(heartbeat_journal_path(), j.header)) j.file.open(heartbeat_journal_path());
}

// Writes the queue as "heartbeats.json" and starts a new journal after it. The journal mutex
// is held, so nothing is recorded in between. A failed write keeps the old files, which still
// describe the queue.
void save_locked(Journal& j) {
  std::string text = "[";
  {
    auto q = offline_queue();
    for (const std::string& item : q->texts()) {
      if (text.size() > 1) text += ',';
      text += item;
    }
  }
  text += ']';
  if (write_file_atomic(heartbeat_queue_path(), text)) start_journal(j, text);
}

// Appends one line to the journal; a journal that cannot be written saves the whole queue.
void record_locked(Journal& j, std::string_view line, bool durable) {
  if (!j.file.is_open() && !j.header.empty()) j.file.open(heartbeat_journal_path());
  if (!j.file.append(line, durable)) save_locked(j);
}

// Prunes heartbeats older than `cutoff`; an element without an integer "at" counts as 0.
void prune_old_heartbeats(std::int64_t cutoff) {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  bool removed = false;
  {
    auto q = offline_queue();
    removed =
        q->remove_if([cutoff](const Json& hb) { return json_int(hb, "at").value_or(0) < cutoff; });
  }
  if (removed) save_locked(j);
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
    std::string sent;
    {
      auto q = offline_queue();
      if (q->empty()) break;
      sent = q->texts().front();
    }
    const auto reply = post_json("/api/agent/heartbeat", parse_json(sent).value_or(Json()));
    if (!reply) {
      set_online(false);
      return false;
    }
    if (!item_done(*reply)) {
      save_heartbeat_queue();
      return false;
    }
    // The pruning of an old queue may have removed it meanwhile; then nothing goes.
    remove_sent_heartbeat(sent);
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
    if (!item_done(*reply)) return;
    remove_queued_shot(name);
  }
}

}  // namespace

bool HeartbeatQueue::remove_if(const std::function<bool(const Json&)>& drop) {
  const auto old_size = texts_.size();
  texts_.erase(std::remove_if(texts_.begin(), texts_.end(),
                              [&drop](const std::string& text) {
                                return drop(parse_json(text).value_or(Json()));
                              }),
               texts_.end());
  return texts_.size() != old_size;
}

Locked<HeartbeatQueue> offline_queue() {
  return Locked<HeartbeatQueue>(OFFLINE_QUEUE.mutex, OFFLINE_QUEUE.items);
}

fs::path offline_dir() {
  auto dir = app_context().data_dir / "offline";
  create_private_dir(dir);
  return dir;
}

fs::path heartbeat_queue_path() {
  return offline_dir() / "heartbeats.json";
}

fs::path heartbeat_journal_path() {
  return offline_dir() / "heartbeats.journal";
}

void append_heartbeat(const Json& heartbeat) {
  std::string line = "+" + dump_json(heartbeat) + "\n";
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  offline_queue()->push_back_text(line.substr(1, line.size() - 2));
  record_locked(j, line, true);
}

bool remove_sent_heartbeat(const std::string& sent) {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  {
    auto q = offline_queue();
    if (q->empty() || q->texts().front() != sent) return false;
    q->pop_front();
  }
  // Not waited for: a process that is killed still leaves it in the file, and a power cut that
  // took it back would only send that heartbeat once more. The line names the heartbeat by its
  // "at", so that reading it twice cannot remove another one.
  const auto at = heartbeat_at(sent);
  record_locked(j, at ? "-" + std::to_string(*at) + "\n" : std::string("-\n"), false);
  return true;
}

void save_heartbeat_queue() {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  save_locked(j);
}

namespace {

// The queue as the files describe it. The journal mutex is held.
struct Stored {
  std::string array_file;  // the bytes of "heartbeats.json"
  HeartbeatQueue items;
  bool from_array = false;  // "heartbeats.json" held an array
  bool damaged = false;     // only part of it could be read, or it held a heartbeat twice
  bool journaled = false;   // its journal recorded something
};

Stored read_stored() {
  Stored out;
  out.array_file = read_file(heartbeat_queue_path()).value_or("");
  std::unordered_set<std::int64_t> ats;  // heartbeats are told apart by their "at"
  const auto add = [&](std::string text) {
    if (const auto at = heartbeat_at(text)) {
      if (!ats.insert(*at).second) return false;
    }
    out.items.push_back_text(std::move(text));
    return true;
  };
  if (auto array = whole_array_elements(out.array_file)) {
    out.from_array = true;
    out.damaged = array->damaged;
    for (std::string& element : array->elements)
      if (!add(std::move(element))) out.damaged = true;
  }
  // The journal continues this very array file when its first line says so; one that does not
  // (the array file was damaged, or the process ended between writing a new array and starting
  // its journal) is still read, as every line names its heartbeat: a queued one already there
  // is not added again, and a removal of one that is not there removes nothing. A last line
  // without its end was being written when the process ended: it was never acknowledged, so it
  // is dropped.
  const std::string header = journal_header(out.array_file);
  const auto text = read_file(heartbeat_journal_path());
  if (!text) return out;
  const bool continues = text->starts_with(header);
  std::size_t at = 0;
  for (std::size_t end; (end = text->find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(text->data() + at, end - at);
    if (line == "-") {
      // Written by an older agent: the oldest one went, which only the journal of this array
      // can say.
      if (continues && !out.items.empty()) {
        if (const auto gone = heartbeat_at(out.items.texts().front())) ats.erase(*gone);
        out.items.pop_front();
        out.journaled = true;
      }
    } else if (line.starts_with("-")) {
      std::int64_t gone = 0;
      const auto res = std::from_chars(line.data() + 1, line.data() + line.size(), gone);
      if (res.ec == std::errc() && res.ptr == line.data() + line.size() && ats.erase(gone) > 0) {
        out.items.remove_if([gone](const Json& hb) { return json_int(hb, "at") == gone; });
        out.journaled = true;
      }
    } else if (line.starts_with("+")) {
      if (auto value = parse_json(line.substr(1))) {
        if (add(dump_json(*value))) out.journaled = true;
      }
    }
  }
  if (!continues && out.journaled) out.damaged = true;
  return out;
}

}  // namespace

void load_heartbeat_queue() {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  Stored stored = read_stored();
  if (stored.from_array || stored.journaled) *offline_queue() = std::move(stored.items);
  // Nothing journaled and nothing damaged: the array file stays as it is (one that is no array
  // at all is replaced by the next save) and a new journal starts after it.
  if (stored.journaled || stored.damaged) {
    save_locked(j);
  } else {
    start_journal(j, stored.array_file);
  }
}

std::vector<Json> stored_heartbeats() {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  const Stored stored = read_stored();
  return {stored.items.begin(), stored.items.end()};
}

std::vector<std::string> list_offline_shots() {
  std::vector<std::string> names;
  // Only looked at: a folder that is not there holds nothing, and the status's count of the
  // queue (every refresh) is no reason to make one.
  const fs::path dir = app_context().data_dir / "offline";
  for (const auto& entry : list_regular_files(dir).value_or(std::vector<std::string>{})) {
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
