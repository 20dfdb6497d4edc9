#pragma once
// Heartbeats that could not reach the server wait in `OFFLINE_QUEUE`, mirrored whole in
// "heartbeats.json" in the offline folder of the data directory.

#include <filesystem>
#include <mutex>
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
