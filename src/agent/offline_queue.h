#pragma once
// What could not reach the server waits in the offline folder of the data directory:
// heartbeats in `OFFLINE_QUEUE`, and screenshots as image files ("shot_<at>_<seq>.jpg") with
// a JSON sidecar each. A flush sends them later, oldest first, in bounded runs.
//
// The heartbeats are stored in two files. "heartbeats.json" holds the whole queue as one JSON
// array, as it stood at the last save; "heartbeats.journal" beside it holds, one line each,
// what happened since: a heartbeat queued ("+" and its JSON, on the disk before the call
// returns) or one sent and removed ("-" and its "at"). Queueing one heartbeat therefore writes
// one line however long the queue is. Heartbeats are told apart by their "at", so a line read
// twice changes nothing more: a journal that does not continue this very array (its first
// line names the "heartbeats.json" it continues by a checksum of its bytes) is still applied
// without harm, after a crash between writing a new array and starting a new journal, or
// after damage to the array file. Start-up reads every whole heartbeat of the array, applies
// its journal, and folds both into a new array when the journal held anything or the array
// was damaged.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app_context.h"
#include "base/json.h"

namespace pm {

// The queued heartbeats, oldest first. Each is kept as its compact JSON text: a few hundred
// bytes, where the parsed value would take several times that. Reading an element parses it.
class HeartbeatQueue {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Json;

    const_iterator() = default;
    explicit const_iterator(std::deque<std::string>::const_iterator it) : it_(it) {}
    Json operator*() const { return parse_json(*it_).value_or(Json()); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }

   private:
    std::deque<std::string>::const_iterator it_;
  };

  std::size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  const_iterator begin() const { return const_iterator(texts_.begin()); }
  const_iterator end() const { return const_iterator(texts_.end()); }
  Json front() const { return *begin(); }
  Json back() const { return parse_json(texts_.back()).value_or(Json()); }
  const std::deque<std::string>& texts() const { return texts_; }

  void push_back(const Json& heartbeat) { texts_.push_back(dump_json(heartbeat)); }
  void push_back_text(std::string text) { texts_.push_back(std::move(text)); }
  void pop_front() { texts_.pop_front(); }
  void pop_back() { texts_.pop_back(); }
  void clear() { texts_.clear(); }
  // Removes every heartbeat for which `drop` holds, keeping the order of the others; true
  // when any went.
  bool remove_if(const std::function<bool(const Json&)>& drop);

 private:
  std::deque<std::string> texts_;
};

struct OfflineQueue {
  std::mutex mutex;
  HeartbeatQueue items;
};

// Never destroyed: detached workers may still use it while the process exits.
inline OfflineQueue& OFFLINE_QUEUE = *new OfflineQueue();
inline std::atomic<bool> FLUSH_RUNNING{false};
inline std::atomic<std::uint32_t> OFFLINE_SHOT_SEQ{0};

// Heartbeats sent per flush run, screenshots after them.
inline constexpr std::size_t kFlushHeartbeats = 200;
inline constexpr std::size_t kFlushShots = 5;
// Queued images beyond this total are pruned, oldest first.
inline constexpr std::uintmax_t kMaxQueuedShotBytes = 629'145'600;  // 600 MiB
inline constexpr std::int64_t kMaxQueuedAgeMs = 604'800'000;        // 7 days

// Locks and returns the queued heartbeats. A change made here reaches the disk with the next
// `save_heartbeat_queue`.
Locked<HeartbeatQueue> offline_queue();

// The data folder joined with "offline"; created (owner-only) when missing. A failure to
// create it is ignored and the path is returned all the same.
std::filesystem::path offline_dir();

// Path of "heartbeats.json", and of the journal beside it.
std::filesystem::path heartbeat_queue_path();
std::filesystem::path heartbeat_journal_path();

// Queues one heartbeat at the end: in memory, and as one line of the journal that is on the
// disk when this returns. A journal that cannot be written makes this save the whole queue
// instead. Any thread.
void append_heartbeat(const Json& heartbeat);

// Removes the oldest heartbeat when its text is still `sent` (the flush's copy; a pruning may
// have removed it meanwhile) and records the removal in the journal. True when it went.
bool remove_sent_heartbeat(const std::string& sent);

// Copies the queue under its lock, releases it, rewrites "heartbeats.json" atomically and
// starts a new journal after it. Saves, appends and removals run one at a time, so the files
// always describe the queue in memory (changes made through `offline_queue()` reach them here).
// A failed write is ignored: the old array and journal stay. Any thread.
void save_heartbeat_queue();

// The queue as the files describe it: the whole elements of "heartbeats.json" when it begins a
// JSON array (otherwise none), then what its journal records, each heartbeat once. The files are
// folded into a new "heartbeats.json" when the journal recorded anything; otherwise the array file
// is left as it is and a new journal is started after it.
void load_heartbeat_queue();
// The heartbeats as the files describe them: what the next start would load.
std::vector<Json> stored_heartbeats();

// Names of queued screenshots ("shot_*.jpg" / ".png"), sorted by byte order (oldest first);
// empty when the folder cannot be read. Any thread.
std::vector<std::string> list_offline_shots();
// Heartbeats queued plus screenshots queued. Lists the folder while holding the queue lock,
// so a flush or a pruning cannot change the queue between the two counts.
std::size_t queued_count();
// The capture time in a queued screenshot's name ("shot_<at>_..."); 0 when it cannot be read.
std::int64_t shot_file_timestamp(std::string_view name);
// Stores one screenshot with its sidecar, then prunes what is older than 7 days and the oldest
// images beyond 600 MiB. File errors are ignored. Any thread.
void queue_offline_shot(const std::string& jpeg, std::int64_t act, std::int64_t at);
// Deletes a queued image and its sidecar; failures are ignored.
void remove_queued_shot(const std::string& name);
// Starts one flush thread when signed in and none runs; returns at once.
void kick_flush();
// One flush run: up to 200 heartbeats, then up to 5 screenshots; a reply that asks for later
// ends the run. Clears FLUSH_RUNNING and refreshes the status on every exit. Blocks; worker
// threads only.
void flush_offline_queue();

}  // namespace pm
