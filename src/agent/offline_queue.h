#pragma once
// What could not reach the server waits in the offline folder of the data directory:
// heartbeats in `OFFLINE_QUEUE`, mirrored whole in "heartbeats.json", and screenshots as image
// files ("shot_<at>_<seq>.jpg") with a JSON sidecar each. A flush sends them later, oldest
// first, in bounded runs.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app_context.h"
#include "base/json.h"

namespace pm {

struct OfflineQueue {
  std::mutex mutex;
  std::vector<Json> items;  // oldest first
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

// Locks and returns the queued heartbeats.
Locked<std::vector<Json>> offline_queue();

// The data folder joined with "offline"; created (owner-only) when missing. A failure to
// create it is ignored and the path is returned all the same.
std::filesystem::path offline_dir();

// Path of the heartbeat mirror file.
std::filesystem::path heartbeat_queue_path();

// Copies the queue under its lock, releases it and rewrites "heartbeats.json" atomically.
// Saves run one at a time, so the file ends with the newest copy. A failed write is ignored.
// Any thread.
void save_heartbeat_queue();

// Replaces the queue with the elements of "heartbeats.json" when the file holds a JSON
// array; in every other case the queue stays as it is and the file is left untouched.
void load_heartbeat_queue();

// Names of queued screenshots ("shot_*.jpg" / ".png"), sorted by byte order (oldest first);
// empty when the folder cannot be read. Any thread.
std::vector<std::string> list_offline_shots();
// Heartbeats queued plus screenshots queued. Lists the folder after releasing the queue lock.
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
