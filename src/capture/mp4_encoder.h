#pragma once
// The H.264 MP4 encoder of screen recordings: one file, one video stream, no sound, and what
// can be read back from a file it left unfinished. Frames
// arrive as BGRA pictures (8 bits a channel, bottom row first) of exactly the profile's size,
// with their own timestamps in 100-nanosecond units counted from the start of the file; each
// frame shows until the next one's timestamp, however far apart they lie.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "os/screen.h"

namespace pm {

// The encoding profile of one recording file.
struct Mp4Profile {
  std::uint32_t width = 854;
  std::uint32_t height = 480;
  std::int64_t bit_rate = 250'000;  // bit/s
  std::uint32_t fps = 3;            // frame rate fps/1; 1 to kMaxRecordingFps
  std::int64_t frame_interval_ms = 333;
};

// The size a picture takes in a frame of max_w x max_h: shrunk with its aspect ratio kept
// (each side max(1, side x ratio rounded)), never enlarged.
void fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_w, std::uint32_t max_h,
                std::uint32_t& out_w, std::uint32_t& out_h);

// The highest frame rate recorded. The profiles' bit rates (250,000 and 500,000 bit/s) carry
// about ten frames a second of screen content at a readable quality; beyond that each frame
// gets too few bits to show more, while every frame still costs a capture, a scale and an
// encode (a server asking for 1000 kept a core busy).
inline constexpr std::uint32_t kMaxRecordingFps = 10;

// The profile for a recording's quality text: "720" gives 1280 x 720 at 500,000 bit/s,
// anything else 854 x 480 at 250,000 bit/s. The frame rate is fps within 1 to
// kMaxRecordingFps, the frame interval 1000 / that rate ms (integer division).
Mp4Profile mp4_profile(const std::string& quality, std::uint32_t fps);

class Mp4Encoder {
 public:
  // Creates `path` (owner-only; a link there is refused) and sets up the encoder;
  // `comment`, when not empty, goes into the file's "comment" tag. The file is written as
  // fragmented MP4: a fragment for each keyframe interval goes to disk as soon as the next one
  // begins, so a file cut short by a crash still plays up to its last complete fragment. The
  // error is the encoder's own text (for example "Permission denied"); on an error no file is
  // left behind.
  // Platform: FFmpeg (libavformat, libx264, libswscale) on Linux.
  static std::variant<std::unique_ptr<Mp4Encoder>, std::string> open(
      const std::filesystem::path& path, const Mp4Profile& profile,
      const std::string& comment = {});

  virtual ~Mp4Encoder() = default;

  // Encodes one frame of width x height x 4 bytes (BGRA, bottom row first) shown at
  // `timestamp_100ns`; timestamps must grow from frame to frame. False when the encoder or
  // the file refused it; the file stays usable. Call from one thread at a time.
  virtual bool add_frame(const std::uint8_t* bgra_bottom_up, std::int64_t timestamp_100ns) = 0;

  // Encodes a picture of any size (RGBA, top row first): shrunk to fit the frame with its
  // aspect ratio kept (box or linear filter, never enlarged) and centred on black: converted to
  // the encoder's colour planes, then scaled into its own picture. The same frame as
  // `add_frame` of the picture shrunk and centred in a BGRA buffer, without the copies.
  virtual bool add_picture(const RgbaImage& picture, std::int64_t timestamp_100ns) = 0;

  // Shrinks and centres the captured pixels of `view` into the frame waiting to be encoded,
  // straight from the system's layout (BGRX rows go to the scaler as they are): the frame
  // `add_picture` makes of `os::rgba_copy(view)`, without the copy. False (nothing staged)
  // when the view is empty or too large or the scaler fails. Cheap enough to call inside the
  // capture's callback; the encoding waits for `add_staged`, outside the capture's lock.
  virtual bool stage_pixels(const os::PixelView& view) = 0;

  // A screen of which only some areas changed since the last frame is staged part by part:
  // the picture the scaler works from (the last one `stage_pixels` took whole, halved when it
  // is large, in the encoder's colour planes) is kept between frames, the changed areas are
  // converted alone and replace theirs in it, and the scaler runs once over the result. The
  // frames come out as `stage_pixels` of the whole screen.
  //
  // The block, in pixels of a width x height picture, to which the areas of `stage_part` are
  // aligned; 0 when a picture of that size is not kept (stage it whole whenever it changed).
  virtual std::uint32_t part_alignment(std::uint32_t width, std::uint32_t height) const = 0;
  // Replaces the area at `x`, `y` of the kept picture by `part`: its corners on multiples of
  // `part_alignment`, its far edges too unless they are the picture's own. False (the kept
  // picture unchanged) when no picture is kept or the part does not fit it.
  virtual bool stage_part(const os::PixelView& part, std::uint32_t x, std::uint32_t y) = 0;
  // Stages the kept picture, with the parts given since it was taken whole; the scaler runs
  // only when parts came since the last staging, so a screen that did not change costs no
  // scaling. False (nothing staged) when no picture is kept.
  virtual bool stage_kept() = 0;

  // Encodes the frame staged by the last successful `stage_pixels` or `stage_kept` at
  // `timestamp_100ns`. False when nothing is staged or the encoder or the file refused it (the
  // staged frame is used up either way). Call from one thread at a time.
  virtual bool add_staged(std::int64_t timestamp_100ns) = 0;

  // Where the file's timeline ends: the last frame shows until `timestamp_100ns` (when it lies
  // after that frame), so the file lasts as long as the time it covers. Without it the last
  // frame lasts one frame interval.
  virtual void set_end(std::int64_t timestamp_100ns) = 0;

  // The system's text for the first failed write to the file (a full disk, an I/O error),
  // once one has failed; from then on every frame is refused and `finish` fails.
  virtual std::optional<std::string> write_error() const = 0;

  // Ends the stream, completes the file and flushes it to disk. False when any write of the
  // file failed, now or before; the encoder is unusable afterwards either way. Called by the
  // destructor when not called before.
  virtual bool finish() = 0;
};

// Where a fragmented MP4 file cut short ends cleanly: the end of its last complete fragment (a
// "moof" box and the whole "mdat" box after it), found by walking the file's top-level boxes.
// 0 when the file holds no complete fragment or cannot be read. Any thread.
std::uint64_t complete_fragments_end(const std::filesystem::path& file);

// What an MP4 file says about itself: its playing time and its "comment" tag.
struct Mp4Facts {
  std::int64_t duration_ms = 0;
  std::string comment;
};

// The facts of `file`; nullopt when it cannot be read as MP4 video. Any thread.
std::optional<Mp4Facts> read_mp4_facts(const std::filesystem::path& file);

}  // namespace pm
