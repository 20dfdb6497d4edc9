#pragma once
// Heartbeats that could not reach the server wait in `OFFLINE_QUEUE`, mirrored whole in
// "heartbeats.json" in the offline folder of the data directory.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "lib/app_context.h"
#include "lib/json.h"

namespace pm {

struct OfflineQueue {
  std::mutex mutex;
  std::vector<Json> items;  // oldest first
};

inline OfflineQueue OFFLINE_QUEUE;

// Locks and returns the queued heartbeats.
Locked<std::vector<Json>> offline_queue();

// The data folder joined with "offline"; created (owner-only) when missing. A failure to
// create it is ignored and the path is returned all the same.
std::filesystem::path offline_dir();

// Path of the heartbeat mirror file.
std::filesystem::path heartbeat_queue_path();

// Copies the queue under its lock, releases it and rewrites "heartbeats.json" atomically.
// A failed write is ignored. Any thread.
void save_heartbeat_queue();

// Replaces the queue with the elements of "heartbeats.json" when the file holds a JSON
// array; in every other case the queue stays as it is and the file is left untouched.
void load_heartbeat_queue();

}  // namespace pm

namespace pm {

inline std::atomic<bool> FLUSH_RUNNING{false};
inline std::atomic<std::uint32_t> OFFLINE_SHOT_SEQ{0};

// Names of queued screenshots ("shot_*.jpg" / ".png"), oldest first.
std::vector<std::string> list_offline_shots();
// Heartbeats queued plus screenshots queued.
std::size_t queued_count();
void queue_offline_shot(const std::string& jpeg, std::int64_t act, std::int64_t at);
void remove_queued_shot(const std::string& name);
// Starts one flush thread when signed in and none runs.
void kick_flush();
void flush_offline_queue();

}  // namespace pm
