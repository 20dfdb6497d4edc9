#pragma once
// Screen recording into MP4 files, and the recordings folder: finished files with a JSON
// sidecar each ("rec_<start>_<nnnn>.mp4" beside "rec_<start>_<nnnn>.mp4.json"). A file being
// written carries the ending ".mp4.part" and is never listed.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.h"

namespace pm {

// The sidecar of one finished recording.
struct RecordingMeta {
  std::int64_t start = 0;      // start of the file, ms since 1970 (as in its name)
  std::int64_t end = 0;        // when the encoder had finished the file, ms
  std::int64_t active_ms = 0;  // the video's length: the time covered less the private time
  std::string quality;         // the quality text the recording was started with
  std::string mode;
  std::string format{"mp4"};

  // {"activeMs", "end", "format", "mode", "quality", "start"}
  Json to_json() const;
};

// The start time in a recording's name (between its first and second "_"); 0 when it is not
// a number. Any thread.
inline std::int64_t recording_name_time(std::string_view name) {
  const auto first = name.find('_');
  if (first == std::string_view::npos) return 0;
  const auto second = name.find('_', first + 1);
  if (second == std::string_view::npos) return 0;
  std::int64_t value = 0;
  const char* end = name.data() + second;
  const auto [ptr, ec] = std::from_chars(name.data() + first + 1, end, value);
  return ec == std::errc() && ptr == end ? value : 0;
}

// The data folder joined with "recordings", created when missing (creation errors are
// ignored). Fatal "ctx" before setup. Any thread.
std::filesystem::path recordings_dir();
// Names of finished recordings ("rec_*.mp4" / "rec_*.webm", regular files only), sorted by
// bytes, which is oldest first. Entries that cannot be read are skipped; an unreadable folder
// gives an empty list. Any thread.
std::vector<std::string> list_recordings();
// Deletes a recording and its sidecar (the name followed by ".json"); failures are ignored.
// Any thread.
void remove_recording_files(const std::string& name);
// Keeps the folder within 7 days and 3 GiB: deletes the oldest recordings beyond either
// limit, names whose time cannot be read, and sidecars whose recording is gone. Any thread.
void prune_recordings();
// Once at start, before the recorder and the upload run, with the data folder claimed: makes
// the folder private again, removes the temporary files of killed writes, keeps each
// ".mp4.part" file a killed agent left up to its last complete fragment as a finished
// recording with its sidecar (or deletes it when no fragment is whole), and prunes.
void prepare_recordings_folder();

// Records the primary monitor into a chain of files until the recorder state asks to stop:
// a new file after each rotate request. nullopt when it stopped as asked, else the error
// text: "could not start (...)" of an encoder that could not be set up, "could not write the
// recording (...)" when writing the file failed (that file stays unfinished and unannounced).
// Capture thread only.
std::optional<std::string> capture_to_mp4(const std::string& quality, const std::string& mode,
                                          std::uint32_t fps);
// Body of the capture thread: `capture_to_mp4`, then its outcome into the recorder state
// (idle again; the error text and its time on failure) and a status refresh.
void run_capture(std::string quality, std::string mode, std::uint32_t fps);

}  // namespace pm
