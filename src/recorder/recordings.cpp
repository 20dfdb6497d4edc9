// Screen recording: the capture thread that feeds the primary monitor into MP4 files, and the
// recordings folder that the status and the upload read.

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <system_error>

#include "agent/activity.h"
#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "agent/status.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/threads.h"
#include "capture/mp4_encoder.h"
#include "capture/screenshot.h"
#include "os/screen.h"
#include "os/screen_changes.h"
#include "recorder/recordings.h"
#include "recorder/scheduler.h"

namespace pm {

namespace {

constexpr std::int64_t kKeepMs = 604'800'000;                   // 7 days
constexpr std::uintmax_t kKeepBytes = std::uintmax_t{3} << 30;  // 3 GiB

// A random 16-bit number modulo 10,000, as exactly four digits.
std::string random_suffix() {
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto n = static_cast<unsigned>(std::uniform_int_distribution<unsigned>(0, 65535)(rng));
  std::string text = std::to_string(n % 10'000);
  return std::string(4 - text.size(), '0') + text;
}

std::string recording_name(std::int64_t start, const std::string& ending) {
  return "rec_" + std::to_string(start) + "_" + random_suffix() + ending;
}

// Captures the primary monitor (the first of the primary ones, else the first monitor) and
// stages it in the encoder: the whole monitor when `whole` is asked, else only what changed
// since the last frame, laid over the picture the encoder keeps (nothing at all when the
// screen stood still). The scaler reads the captured pixels where the system left them and
// writes the encoder's own picture, in one step with the colour conversion. False when
// nothing could be captured; `staged` tells whether the encoder took the picture.
bool grab_primary(os::ScreenChanges& changes, Mp4Encoder& encoder, bool whole, bool& staged) {
  staged = false;
  const auto monitors = screenshot_monitors(true);
  if (monitors.empty()) return false;
  const os::Monitor& monitor = monitors.front();
  bool parts_taken = true;
  const os::Captured got = changes.capture(
      monitor, encoder.part_alignment(monitor.width, monitor.height), whole,
      [&](const os::ScreenPart& part) {
        if (part.whole) {
          staged = encoder.stage_pixels(part.view);
        } else {
          parts_taken = encoder.stage_part(part.view, part.x, part.y) && parts_taken;
        }
      });
  switch (got) {
    case os::Captured::failed:
      return false;
    case os::Captured::whole:
      return true;
    case os::Captured::parts:
    case os::Captured::unchanged:
      // The encoder keeps no picture to lay them over (another monitor size): take it whole.
      if (parts_taken && encoder.stage_kept()) {
        staged = true;
        return true;
      }
      return grab_primary(changes, encoder, true, staged);
  }
  return false;
}

enum class FrameStep { record, skip, stop, cut };

// What the recorder state asks of the next frame. A missing record counts as a stop.
FrameStep next_step() {
  auto rec = recorder_state();
  if (!*rec) return FrameStep::stop;
  RecorderState& r = **rec;
  if (r.rec_state != RecState::recording && r.rec_state != RecState::private_app) {
    return FrameStep::stop;
  }
  if (r.rotate) {
    r.rotate = false;
    return FrameStep::cut;
  }
  return r.rec_state == RecState::recording ? FrameStep::record : FrameStep::skip;
}

// Moves a whole file from its ".mp4.part" name to its finished name with its sidecar. The
// sidecar goes first: an upload that lists the folder right after the rename must find it, or
// it would announce the file with made-up values. False when the rename failed (the file then
// keeps its ".mp4.part" name).
bool keep_finished(const std::filesystem::path& part, const RecordingMeta& meta) {
  const auto finished = part.parent_path() / recording_name(meta.start, ".mp4");
  const auto sidecar = finished.string() + ".json";
  write_file_atomic(sidecar, dump_json(meta.to_json()));
  std::error_code ec;
  std::filesystem::rename(part, finished, ec);
  if (ec) {
    std::filesystem::remove(sidecar, ec);
    return false;
  }
  sync_dir(part.parent_path());
  return true;
}

// Ends one file: completes it, then keeps it under its final name with its sidecar, or
// deletes it when it holds no frame. A file whose end could not be written (a full disk, an
// I/O error) is neither renamed nor announced: it keeps its ".mp4.part" name, and the next
// start keeps what of it is whole. The error text in that case.
std::optional<std::string> close_file(std::unique_ptr<Mp4Encoder> encoder,
                                      const std::filesystem::path& part, RecordingMeta meta,
                                      std::int64_t frames_ok) {
  const bool finished = encoder->finish();
  const std::string failure = encoder->write_error().value_or("the file could not be completed");
  encoder.reset();
  meta.end = now_ms();
  std::error_code ec;
  if (frames_ok == 0) {
    std::filesystem::remove(part, ec);
  } else if (!finished) {
    // Left as it is for the recovery at the next start.
  } else if (keep_finished(part, meta)) {
    prune_recordings();
    // A short run that ends by itself: counted with the jobs, so nothing outlives its process.
    start_job(upload_recordings);
  }
  if (!finished) return "could not write the recording (" + failure + ")";
  return std::nullopt;
}

// What the recording's sidecar needs that the file name does not hold, kept in the file
// itself so a file cut short can be described again.
std::string file_comment(const std::string& quality, const std::string& mode) {
  return dump_json(Json{{"quality", quality}, {"mode", mode}});
}

// A ".mp4.part" file left by an agent that ended without finishing it: cut to its last
// complete fragment and kept as a finished recording, its sidecar from its name, its length
// and the quality and mode it carries; deleted when not even one fragment is whole.
void recover_partial(const std::filesystem::path& part) {
  const std::string name = part.filename().string();
  std::optional<Mp4Facts> facts;
  std::error_code ec;
  if (const std::uint64_t end = complete_fragments_end(part); end > 0) {
    const auto size = std::filesystem::file_size(part, ec);
    if (!ec && (size == end || truncate_file(part, end))) facts = read_mp4_facts(part);
  }
  if (!facts) {
    std::filesystem::remove(part, ec);
    return;
  }
  // Owner-only like every file of the agent, also one an older version left readable.
  std::filesystem::permissions(
      part, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  const Json tags = parse_json(facts->comment).value_or(Json::object());
  RecordingMeta meta;
  meta.start = recording_name_time(name);
  meta.end = meta.start + facts->duration_ms;
  meta.active_ms = facts->duration_ms;
  meta.quality = json_string(tags, "quality", "480");
  meta.mode = json_string(tags, "mode", "continuous");
  keep_finished(part, meta);
}

// Sidecars whose recording is gone: an upload or a crash between the two deletions, or
// between the sidecar and the rename.
void remove_orphan_sidecars(const std::filesystem::path& dir,
                            const std::vector<std::string>& entries) {
  const std::set<std::string> present(entries.begin(), entries.end());
  for (const auto& name : entries) {
    if (!name.ends_with(".json")) continue;
    if (present.count(name.substr(0, name.size() - 5)) == 0) {
      std::error_code ec;
      std::filesystem::remove(dir / name, ec);
    }
  }
}

}  // namespace

Json RecordingMeta::to_json() const {
  return Json{{"start", start},     {"end", end},   {"activeMs", active_ms},
              {"quality", quality}, {"mode", mode}, {"format", format}};
}

std::filesystem::path recordings_dir() {
  auto dir = app_context().data_dir / "recordings";
  create_private_dir(dir);
  return dir;
}

std::vector<std::string> list_recordings() {
  std::vector<std::string> names;
  for (std::string& name :
       list_regular_files(recordings_dir()).value_or(std::vector<std::string>{})) {
    if (name.starts_with("rec_") && (name.ends_with(".mp4") || name.ends_with(".webm"))) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void remove_recording_files(const std::string& name) {
  if (name.empty()) return;
  const auto dir = recordings_dir();
  std::error_code ec;
  std::filesystem::remove(dir / name, ec);
  std::filesystem::remove(dir / (name + ".json"), ec);
}

void prepare_recordings_folder() {
  const auto dir = recordings_dir();
  restrict_private_dir(dir);
  remove_stale_temp_files(dir);
  for (const auto& name : list_regular_files(dir).value_or(std::vector<std::string>{})) {
    if (name.starts_with("rec_") && name.ends_with(".mp4.part")) recover_partial(dir / name);
  }
  prune_recordings();
}

void prune_recordings() {
  // The names carry wall-clock times, so the age is measured on the wall clock too.
  const std::int64_t cutoff = now_ms() - kKeepMs;
  const auto dir = recordings_dir();
  remove_orphan_sidecars(dir, list_regular_files(dir).value_or(std::vector<std::string>{}));
  const auto names = list_recordings();
  std::vector<std::uintmax_t> sizes;
  std::uintmax_t total = 0;
  for (const auto& name : names) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(dir / name, ec);
    if (ec) size = 0;
    sizes.push_back(size);
    total += size;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (recording_name_time(names[i]) < cutoff || total > kKeepBytes) {
      total -= std::min(total, sizes[i]);
      remove_recording_files(names[i]);
    }
  }
}

std::optional<std::string> capture_to_mp4(const std::string& quality, const std::string& mode,
                                          std::uint32_t fps) {
  const Mp4Profile profile = mp4_profile(quality, fps);
  const std::chrono::milliseconds frame_interval(profile.frame_interval_ms);
  os::ScreenChanges changes;
  Clock& clock = app_clock();

  for (;;) {
    RecordingMeta meta;
    meta.start = now_ms();
    meta.quality = quality;
    meta.mode = mode;
    const auto part = recordings_dir() / recording_name(meta.start, ".mp4.part");
    auto opened = Mp4Encoder::open(part, profile, file_comment(quality, mode));
    if (auto* error = std::get_if<std::string>(&opened)) return "could not start (" + *error + ")";
    auto encoder = std::move(std::get<std::unique_ptr<Mp4Encoder>>(opened));

    // The file's timeline is the monotonic time since its start, less the time a private app
    // was in front (left out of the video). Each frame is stamped with the moment it was taken,
    // so a frame that came late or could not be taken shows as the one before held longer,
    // never as a faster clock.
    const std::int64_t start_us = clock.mono_us();
    std::int64_t private_us = 0;
    std::optional<std::int64_t> private_since_us;
    std::int64_t timeline_us = 0;
    std::int64_t last_stamp = -1;  // 100-ns units
    std::int64_t frames_ok = 0;
    // Of the timeline, the time the screen was locked: shown as the last picture before the
    // lock, and not counted as active.
    std::int64_t locked_us = 0;
    std::int64_t locked_since_us = -1;  // -1: not locked
    // A whole capture every ten seconds (each fifth keyframe) besides the first: a change the
    // system failed to report lasts no longer than that. Each fetches, halves and converts the
    // whole screen, where the frames between take only what changed.
    const std::int64_t whole_every = 10 * std::int64_t{profile.fps};
    bool whole_next = false;  // the screen was locked: everything on it has changed since
    MonoTime deadline = mono_now();
    FrameStep step = FrameStep::record;
    std::int64_t end_us = start_us;
    for (;;) {
      step = next_step();
      const std::int64_t now_us = clock.mono_us();
      end_us = now_us;
      if (step == FrameStep::skip) {
        if (!private_since_us) private_since_us = now_us;
      } else if (private_since_us) {
        private_us += now_us - *private_since_us;
        private_since_us.reset();
      }
      timeline_us = std::max<std::int64_t>(now_us - start_us - private_us, 0);
      if (step == FrameStep::stop || step == FrameStep::cut) break;
      const bool is_locked = step == FrameStep::record && !screen_unlocked();
      if (locked_since_us >= 0 && !is_locked) {
        locked_us += now_us - locked_since_us;
        locked_since_us = -1;
      }
      if (is_locked) {
        // No picture of a locked screen. The scheduler stops the recording once the state has
        // seen the lock; until then (or until an unlock that came sooner) the last picture stays
        // on, so that what follows keeps its place on the wall clock. Before the first picture
        // there is nothing to hold.
        if (frames_ok > 0) {
          if (locked_since_us < 0) locked_since_us = now_us;
          const std::int64_t stamp = timeline_us * 10;
          if (stamp > last_stamp && encoder->stage_kept() && encoder->add_staged(stamp)) {
            last_stamp = stamp;
          }
        }
        whole_next = true;
      } else if (step == FrameStep::record) {
        const std::int64_t stamp = timeline_us * 10;
        bool staged = false;
        if (grab_primary(changes, *encoder, whole_next || frames_ok % whole_every == 0, staged) &&
            staged && stamp > last_stamp && encoder->add_staged(stamp)) {
          ++frames_ok;
          last_stamp = stamp;
          whole_next = false;
        }
      }
      // The disk is full or failing: this recording ends here with an error.
      if (step == FrameStep::record && encoder->write_error()) break;
      // Deadline pacing on the monotonic clock keeps the average rate without drift, and a
      // change of the system time can neither hold a stop nor hurry a frame; a late frame
      // moves the deadline instead of causing a burst of catch-up frames.
      deadline += frame_interval;
      const MonoTime now = mono_now();
      if (deadline > now) {
        sleep_until(deadline);
      } else {
        deadline = now;
      }
    }

    // The last frame lasts until the stop or the cut.
    encoder->set_end(timeline_us * 10);
    if (locked_since_us >= 0) locked_us += end_us - locked_since_us;
    meta.active_ms = std::max<std::int64_t>(timeline_us - locked_us, 0) / 1000;
    if (auto failed = close_file(std::move(encoder), part, std::move(meta), frames_ok)) {
      return failed;
    }
    if (step == FrameStep::stop) return std::nullopt;
    auto rec = recorder_state();
    if (*rec) (*rec)->segment_started_at = mono_now();
  }
}

void run_capture(std::string quality, std::string mode, std::uint32_t fps) {
  name_this_thread("pm-recording");
  std::optional<std::string> error;
  try {
    error = capture_to_mp4(quality, mode, fps);
  } catch (...) {
    log_caught("recording");
    error = "could not start (internal error)";
  }
  try {
    os::release_capture_memory();  // the next capture may be hours away
  } catch (...) {
    log_caught("recording, memory");
  }
  {
    auto rec = recorder_state();
    if (*rec) {
      if (error) {
        (*rec)->last_error = *error;
        (*rec)->last_error_at = mono_now();
      }
      (*rec)->rec_state = RecState::idle;
    }
  }
  refresh_status();
}

}  // namespace pm
