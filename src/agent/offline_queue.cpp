#include "agent/offline_queue.h"

#include "lib/files.h"

namespace pm {

Locked<std::vector<Json>> offline_queue() {
  return Locked<std::vector<Json>>(OFFLINE_QUEUE.mutex, OFFLINE_QUEUE.items);
}

std::filesystem::path offline_dir() {
  auto dir = app_context().data_dir / "offline";
  create_private_dir(dir);
  return dir;
}

std::filesystem::path heartbeat_queue_path() {
  return offline_dir() / "heartbeats.json";
}

void save_heartbeat_queue() {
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

}  // namespace pm
