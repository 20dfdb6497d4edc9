// The recording upload: finished recordings go to the server oldest first, a few per run,
// either in chunks to the server itself or in one piece to a storage address it hands out,
// read from the file as they are sent (a recording is never held in memory whole).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "agent/status.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/single_run.h"
#include "base/unicode.h"
#include "net/http.h"
#include "recorder/recordings.h"
#include "recorder/scheduler.h"

namespace pm {

namespace {

constexpr std::size_t kFilesPerRun = 6;
constexpr std::uint64_t kDefaultChunk = 4'194'304;
constexpr long kChunkTimeoutS = 300;
constexpr long kPutTimeoutS = 600;

// A member when present (of any type), else `def`.
Json meta_or(const Json& meta, std::string_view key, Json def) {
  const Json* v = json_get(meta, key);
  return v != nullptr ? *v : std::move(def);
}

Json start_body(const std::string& name, const Json& meta, std::uint64_t size) {
  return Json{
      {"size", size},
      {"start", meta_or(meta, "start", recording_name_time(name))},
      {"end", meta_or(meta, "end", now_ms())},
      {"quality", meta_or(meta, "quality", "480")},
      {"mode", meta_or(meta, "mode", "continuous")},
      {"activeMs", meta_or(meta, "activeMs", 0)},
      {"format", name.ends_with(".mp4") ? "mp4" : "webm"},
  };
}

// A non-negative JSON integer member.
std::optional<std::uint64_t> non_negative(const Json& obj, std::string_view key) {
  const Json* v = json_get(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// The storage address must be a web address: anything else (a "file:" address above all)
// would let the reply decide what the agent does with its files.
bool is_web_url(const std::string& url) {
  return starts_with_ascii_nocase(url, "https://") || starts_with_ascii_nocase(url, "http://");
}

// The server's upload id as one path segment of the chunk and done addresses, whatever it
// holds: "/", "?" and "#" are encoded, and so is a segment of dots alone, which the HTTP
// client would otherwise resolve like a folder step ("..").
std::string id_segment(const std::string& id) {
  std::string segment = percent_encode(id);
  if (!segment.empty() && segment.find_first_not_of('.') == std::string::npos) {
    std::string dots;
    for (std::size_t i = 0; i < segment.size(); ++i)
      dots += "%2E";
    return dots;
  }
  return segment;
}

enum class Outcome { next, end };

// What opening a recording for its upload found.
struct Opened {
  enum class Kind { readable, unreadable, busy } kind = Kind::unreadable;
  std::uint64_t size = 0;
};

// Whether the file can be read, and its size. Unreadable means for good: gone, not a regular
// file, refused. Busy is the process's own shortage (no descriptor or memory left): the file
// is fine and waits for a later run.
Opened open_for_upload(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    const bool busy = error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR;
    return Opened{busy ? Opened::Kind::busy : Opened::Kind::unreadable, 0};
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return Opened{};
  return Opened{Opened::Kind::readable, static_cast<std::uint64_t>(st.st_size)};
}

// An upload of the server kind under way: the server's id, its chunk plan and how many chunks
// it has taken. Kept in the recording's sidecar (its "upload" member) after each chunk, so an
// upload that a quit, a kill or an outage cut short goes on at the next run with the chunk it
// was sending, instead of opening a new upload on the server and sending the file again.
struct Plan {
  std::string server;
  std::string id;
  std::uint64_t size = 0;
  std::uint64_t chunk = 0;
  std::uint64_t count = 0;
  std::uint64_t sent = 0;

  Json to_json() const {
    return Json{{"server", server},   {"id", id},        {"size", size},
                {"chunkSize", chunk}, {"chunks", count}, {"sent", sent}};
  }
};

// The number of chunks of `chunk` bytes that `size` bytes make.
std::uint64_t chunks_needed(std::uint64_t size, std::uint64_t chunk) {
  return size / chunk + (size % chunk != 0 ? 1 : 0);
}

// The plan of the start reply; nullopt when it cannot be carried out (the file stays for a
// later run).
std::optional<Plan> plan_of(const Json& reply, std::uint64_t size) {
  Plan plan;
  plan.size = size;
  plan.chunk = non_negative(reply, "chunkSize").value_or(kDefaultChunk);
  const auto asked = non_negative(reply, "chunks");
  if (plan.chunk == 0) {
    // No chunk size: only an empty file with no chunks to send can be delivered.
    if (size > 0 || asked.value_or(0) > 0) return std::nullopt;
    return plan;
  }
  const std::uint64_t needed = chunks_needed(size, plan.chunk);
  plan.count = asked.value_or(needed);
  // A plan whose chunks start beyond the end of the file cannot be carried out.
  if (plan.count > needed) return std::nullopt;
  return plan;
}

// The upload under way that the sidecar records, when it belongs to this server and this file.
std::optional<Plan> stored_plan(const Json& meta, const std::string& base, std::uint64_t size) {
  const Json* u = json_get(meta, "upload");
  if (u == nullptr || !u->is_object()) return std::nullopt;
  const Json* id = json_get(*u, "id");
  const auto stored_size = non_negative(*u, "size");
  const auto chunk = non_negative(*u, "chunkSize");
  const auto count = non_negative(*u, "chunks");
  const auto sent = non_negative(*u, "sent");
  if (json_string(*u, "server") != base || id == nullptr || !id->is_string() || !stored_size ||
      *stored_size != size || !chunk || !count || !sent || *sent > *count ||
      (*chunk == 0 ? *count > 0 : *count > chunks_needed(size, *chunk))) {
    return std::nullopt;
  }
  return Plan{base, id->get<std::string>(), size, *chunk, *count, *sent};
}

// Writes the sidecar with `plan` as the upload under way, or without one. A failed write only
// costs the resumption.
void keep_plan(const std::string& name, Json& meta, const std::optional<Plan>& plan) {
  if (!meta.is_object()) meta = Json::object();
  if (plan) {
    meta["upload"] = plan->to_json();
  } else if (meta.erase("upload") == 0) {
    return;
  }
  write_file_atomic(recordings_dir() / (name + ".json"), dump_json(meta));
}

enum class Sent { all, end, gone };

// How a reply to a request of an upload already under way turns out: a refusal of the server's
// own (a 4xx other than a sign-in, time-out or rate limit) means it no longer knows or takes
// that upload.
Sent verdict(const ApiResult& reply) {
  if (is_2xx(reply)) return Sent::all;
  if (!reply) return Sent::end;
  const int status = reply->status;
  const bool refused =
      status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
  return refused ? Sent::gone : Sent::end;
}

// Sends the chunks of the plan not yet sent, each read from the file as it goes out, and
// records each one taken in the sidecar.
Sent send_chunks(const std::string& base, const std::optional<std::string>& token,
                 const std::string& name, const std::filesystem::path& file, Json& meta,
                 Plan& plan) {
  for (std::uint64_t i = plan.sent; i < plan.count; ++i) {
    const std::uint64_t from = i * plan.chunk;
    const std::uint64_t to = std::min(plan.size, from + plan.chunk);
    const auto r = api_request(
        "PUT",
        base + "/api/agent/recording/" + id_segment(plan.id) + "/chunk?i=" + std::to_string(i),
        token, std::string("application/octet-stream"), FileBody{file, from, to - from},
        kChunkTimeoutS);
    const Sent sent = verdict(r);
    if (sent != Sent::all) return sent;
    plan.sent = i + 1;
    keep_plan(name, meta, plan);
  }
  return Sent::all;
}

// Closes the upload: the done request. On success the recording and its sidecar go.
Sent send_done(const std::string& base, const std::optional<std::string>& token,
               const std::string& name, const std::string& id, const Json& drive_id) {
  // The id is the server's text: one path segment, whatever it holds ("/", "?", "..").
  const auto done = send_json(base + "/api/agent/recording/" + id_segment(id) + "/done", token,
                              Json{{"driveId", drive_id}});
  const Sent sent = verdict(done);
  if (sent != Sent::all) return sent;
  remove_recording_files(name);
  refresh_status();
  return Sent::all;
}

// Sends the whole file of the put kind; the drive id when the reply promises one (null
// otherwise). nullopt when the run must end.
std::optional<Json> put_whole(const std::string& name, const std::filesystem::path& file,
                              std::uint64_t size, const Json& reply) {
  const std::string url = json_string(reply, "url");
  if (!is_web_url(url)) return std::nullopt;
  std::string type = name.ends_with(".mp4") ? "video/mp4" : "video/webm";
  if (const Json* headers = json_get(reply, "headers")) {
    if (const Json* ct = json_get(*headers, "content-type"); ct != nullptr && ct->is_string()) {
      type = ct->get<std::string>();
    }
  }
  const auto r = api_request("PUT", url, std::nullopt, type, FileBody{file, 0, size}, kPutTimeoutS);
  if (!is_2xx(r)) return std::nullopt;
  if (!json_true(reply, "returnsDriveId")) return Json();
  const Json answer = parse_json_body(r->body);
  const Json* drive_id = json_get(answer, "id");
  if (drive_id == nullptr || drive_id->is_null()) return std::nullopt;
  return *drive_id;
}

Outcome upload_one(const std::string& base, const std::optional<std::string>& token,
                   const std::string& name) {
  const auto dir = recordings_dir();
  Json meta = Json::object();
  if (const auto text = read_file(dir / (name + ".json"), std::size_t{1} << 20)) {
    if (auto parsed = parse_json(*text)) meta = std::move(*parsed);
  }
  const std::filesystem::path file = dir / name;
  const Opened opened = open_for_upload(file);
  if (opened.kind == Opened::Kind::busy) return Outcome::end;
  if (opened.kind == Opened::Kind::unreadable) {
    // It can never be sent.
    remove_recording_files(name);
    return Outcome::next;
  }
  const std::uint64_t size = opened.size;

  // An upload of this file that an earlier run left under way goes on where it stopped.
  if (auto plan = stored_plan(meta, base, size)) {
    Sent sent = send_chunks(base, token, name, file, meta, *plan);
    if (sent == Sent::all) sent = send_done(base, token, name, plan->id, Json());
    if (sent == Sent::all) return Outcome::next;
    if (sent == Sent::end) return Outcome::end;
    // The server no longer knows that upload: the file starts over as a new one.
  }
  keep_plan(name, meta, std::nullopt);

  const auto started =
      send_json(base + "/api/agent/recording/start", token, start_body(name, meta, size));
  if (!started) return Outcome::end;
  if (started->status == 400 || started->status == 409) {
    // Refused for good.
    remove_recording_files(name);
    return Outcome::next;
  }
  if (started->status == 507) {
    {
      auto rec = recorder_state();
      if (*rec) {
        (*rec)->last_error = "company storage is full";
        (*rec)->last_error_at = mono_now();
      }
    }
    refresh_status();
    return Outcome::end;
  }
  if (!is_2xx(started)) return Outcome::end;

  const Json reply = parse_json_body(started->body);
  const Json* id_value = json_get(reply, "id");
  const std::string id = id_value != nullptr ? string_or_empty(*id_value) : std::string();
  const std::string kind = json_string(reply, "kind");
  Json drive_id;  // null
  if (kind == "server") {
    auto plan = plan_of(reply, size);
    if (!plan) return Outcome::end;
    plan->server = base;
    plan->id = id;
    keep_plan(name, meta, plan);
    if (send_chunks(base, token, name, file, meta, *plan) != Sent::all) return Outcome::end;
  } else if (kind == "put") {
    // One request carries the whole file: nothing to go on with after a break.
    auto delivered = put_whole(name, file, size, reply);
    if (!delivered) return Outcome::end;
    drive_id = std::move(*delivered);
  } else {
    return Outcome::end;
  }
  return send_done(base, token, name, id, drive_id) == Sent::all ? Outcome::next : Outcome::end;
}

}  // namespace

void upload_recordings() {
  if (!auth_token()) return;
  const SingleRun run(UPLOAD_RUNNING);
  if (!run.held()) return;
  try {
    const std::string base = server_base();
    const std::optional<std::string> token = auth_token();
    const auto names = list_recordings();
    const std::size_t n = std::min(names.size(), kFilesPerRun);
    for (std::size_t i = 0; i < n; ++i) {
      if (upload_one(base, token, names[i]) == Outcome::end) break;
    }
  } catch (...) {
    // The files stay; a later run starts them over.
    log_caught("recording upload");
  }
}

void upload_loop() {
  for (;;) {
    sleep_for(std::chrono::seconds(60));
    upload_recordings();
  }
}

void upload_recordings_soon() {
  sleep_for(std::chrono::seconds(3));
  upload_recordings();
}

}  // namespace pm
