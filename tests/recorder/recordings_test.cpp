#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "base/clock.h"
#include "capture/media_probe.h"
#include "capture/mp4_encoder.h"
#include "lib/setup.h"
#include "os/probes.h"
#include "recorder/recordings.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

#include <X11/Xlib.h>

namespace pm {
namespace {

using namespace std::chrono_literals;

class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_clock(clock_);
    APP.set(std::make_unique<test::RecordingDesktop>());
    load_local_state(dir_.path());
    apply_recorder_settings(Json{{"on", true}});
  }

  void touch(const std::string& name, std::uintmax_t size = 1) {
    test::write_text(recordings_dir() / name, "x");
    std::filesystem::resize_file(recordings_dir() / name, size);  // sparse: costs no disk
  }
  bool exists(const std::string& name) { return std::filesystem::exists(recordings_dir() / name); }
  std::int64_t now() { return now_ms(); }

  void set_rec_state(RecState state) {
    auto rec = recorder_state();
    (*rec)->rec_state = state;
  }
  RecorderState rec() {
    auto r = recorder_state();
    return **r;
  }

  // Runs the capture thread with the recorder "recording"; `script` drives it and ends by
  // asking it to stop, and the thread's end is awaited.
  template <class F>
  void record(const std::string& quality, const std::string& mode, std::uint32_t fps, F script,
              RecState from = RecState::recording) {
    set_rec_state(from);
    std::thread capture(run_capture, quality, mode, fps);
    script();
    request_recorder_stop();
    while (rec().rec_state != RecState::idle) {
      clock_->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    capture.join();
  }

  // A recording whose `script` gets a step that lets the capture thread take its next frame
  // (after the first, taken at the start) and returns once it is waiting for the one after.
  void record_script(const std::string& quality,
                     const std::function<void(const std::function<void()>&)>& script) {
    record(quality, "continuous", 3, [&] {
      ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
      script([&] {
        clock_->advance(333ms);
        ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
      });
    });
  }

  // `n` frame intervals of the capture thread.
  void frames(int n, std::chrono::milliseconds interval = 333ms) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
      clock_->advance(interval);
    }
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  test::TempDir dir_;
};

TEST_F(Recordings, ListingHoldsFinishedFilesOnly) {
  for (const char* name : {"rec_3_0001.mp4", "rec_1_0002.webm", "rec_2_0003.mp4.part",
                           "rec_2_0003.mp4.json", "clip.mp4", "rec_10_0001.mp4", "rec_.txt"})
    touch(name);
  std::filesystem::create_directory(recordings_dir() / "rec_9_0001.mp4.d");
  // Entries that are no file of ours are skipped, and the listing goes on past them.
  std::filesystem::create_directory(recordings_dir() / "rec_0_0001.mp4");
  std::filesystem::create_symlink(recordings_dir() / "gone", recordings_dir() / "rec_4_0001.mp4");
  std::filesystem::create_symlink(recordings_dir() / "rec_3_0001.mp4",
                                  recordings_dir() / "rec_5_0001.mp4");
  EXPECT_EQ(list_recordings(),
            (std::vector<std::string>{"rec_10_0001.mp4", "rec_1_0002.webm", "rec_3_0001.mp4"}));
  remove_recording_files("rec_3_0001.mp4");
  touch("rec_1_0002.webm.json");
  remove_recording_files("rec_1_0002.webm");
  EXPECT_FALSE(exists("rec_1_0002.webm.json"));
  EXPECT_EQ(list_recordings(), std::vector<std::string>{"rec_10_0001.mp4"});
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "recordings"));
}

TEST_F(Recordings, PruningKeepsSevenDaysAndThreeGiB) {
  constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
  const std::int64_t t = now();
  const auto name = [](std::int64_t at, const char* r) {
    return "rec_" + std::to_string(at) + "_" + r + ".mp4";
  };
  // By age and by name: older than 7 days, and a time that is no number.
  touch(name(t - 604'800'001, "0004"));
  touch(name(t - 604'799'000, "0005"));
  touch("rec_x_0001.mp4");
  touch("rec_x_0001.mp4.json");
  touch("rec_2_0003.mp4.part", 5 * kGiB);  // never counted, never pruned
  prune_recordings();
  EXPECT_EQ(list_recordings(), std::vector<std::string>{name(t - 604'799'000, "0005")});
  EXPECT_FALSE(exists("rec_x_0001.mp4.json"));

  // By size, oldest first whatever its age: with 2 + 1 + 1 GiB more, the small old one and
  // the 2 GiB one go, then 2 GiB remain.
  touch(name(t - 3'000, "0001"), 2 * kGiB);
  touch(name(t - 3'000, "0001") + ".json");
  touch(name(t - 2'000, "0002"), kGiB);
  touch(name(t - 1'000, "0003"), kGiB);
  prune_recordings();
  EXPECT_EQ(list_recordings(),
            (std::vector<std::string>{name(t - 2'000, "0002"), name(t - 1'000, "0003")}));
  EXPECT_FALSE(exists(name(t - 3'000, "0001") + ".json"));
  EXPECT_TRUE(exists("rec_2_0003.mp4.part"));
}

TEST_F(Recordings, EncoderFailureBecomesTheRecordersError) {
  // A file where the folder should be: nothing can be created inside it.
  test::write_text(dir_ / "recordings", "not a folder");
  set_rec_state(RecState::recording);
  run_capture("480", "continuous", 3);
  const RecorderState r = rec();
  EXPECT_EQ(r.rec_state, RecState::idle);
  EXPECT_EQ(r.last_error, "could not start (Not a directory)");
  EXPECT_EQ(r.last_error_at, mono_now());
}

// A stop takes effect within one frame interval (plus one grab), whatever the system time does
// meanwhile: set back 8 s, or an hour ahead.
TEST_F(Recordings, StopWithinOneFrameWhateverTheWallClockDoes) {
  for (const std::chrono::milliseconds step : {-8'000ms, 3'600'000ms}) {
    SCOPED_TRACE(step.count());
    set_rec_state(RecState::recording);
    std::thread capture(run_capture, "480", "continuous", 3);
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
    clock_->step_wall(step);
    clock_->advance(333ms);
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
    request_recorder_stop();
    clock_->advance(333ms);
    for (int i = 0; i < 5000 && rec().rec_state != RecState::idle; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rec().rec_state, RecState::idle) << "the stop is held";
    if (rec().rec_state != RecState::idle)
      clock_->advance(2h);  // let the thread end before joining
    capture.join();
  }
}

// A ".mp4.part" file as the encoder leaves it when its process is killed after `frames`
// frames (3 a second, a fragment per 6), cut `cut_bytes` shorter still; finished as well when
// `finish` (a crash between the end of the file and its rename).
std::string partial_recording(const std::filesystem::path& scratch, int frames, bool finish,
                              std::uint64_t cut_bytes = 0) {
  const Mp4Profile p = mp4_profile("1080", 3);
  const auto path = scratch / "being-written.mp4";
  auto opened = Mp4Encoder::open(path, p, R"({"mode":"clips","quality":"1080"})");
  auto encoder = std::move(std::get<std::unique_ptr<Mp4Encoder>>(opened));
  std::vector<std::uint8_t> frame(std::size_t{p.width} * p.height * 4);
  for (int i = 0; i < frames; ++i) {
    for (std::size_t b = 0; b < frame.size(); ++b)
      frame[b] = static_cast<std::uint8_t>((b / 4 + static_cast<std::size_t>(i) * 7) % 251);
    encoder->add_frame(frame.data(), i * p.frame_interval_ms * 10'000);
  }
  if (finish) encoder->finish();
  auto bytes = *test::read_text(path);
  bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), cut_bytes));
  std::filesystem::remove(path);  // the encoder's own end never reaches the copy
  return bytes;
}

// At start the unfinished files a killed agent left become recordings up to their last
// complete fragment, with a sidecar, and wait for the upload; what holds no whole fragment
// goes, and so do orphan sidecars and the writer's temporary files.
TEST_F(Recordings, StartKeepsWhatKilledRecordingsHoldWhole) {
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  test::TempDir scratch;
  struct Case {
    std::string what;
    std::string bytes;
    int frames_kept;  // 0: the file goes
  };
  const std::vector<Case> cases = {
      {"killed after 20 frames", partial_recording(scratch.path(), 20, false), 18},
      {"cut inside its third fragment", partial_recording(scratch.path(), 20, false, 100), 12},
      {"finished but never renamed", partial_recording(scratch.path(), 20, true), 20},
      {"no whole fragment", partial_recording(scratch.path(), 5, false), 0},
      {"not an MP4", std::string(5000, 'x'), 0},
  };
  const std::int64_t t0 = now() - 60'000;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    test::write_text(
        recordings_dir() /
            ("rec_" + std::to_string(t0 + static_cast<std::int64_t>(i)) + "_0001.mp4.part"),
        cases[i].bytes);
  }
  touch("rec_1_0001.mp4.json");  // its recording went
  touch(".rec_2_0001.mp4.json.tmp-aB3dE6");
  ::chmod(recordings_dir().c_str(), 0755);

  prepare_recordings_folder();

  const auto names = list_recordings();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::int64_t start = t0 + static_cast<std::int64_t>(i);
    const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      return recording_name_time(n) == start;
    });
    if (cases[i].frames_kept == 0) {
      EXPECT_EQ(found, names.end());
      continue;
    }
    ++kept;
    ASSERT_NE(found, names.end());
    const Json info = test::probe_video(recordings_dir() / *found);
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info["stream"].value("nb_read_frames", ""), std::to_string(cases[i].frames_kept));
    const Json meta =
        parse_json(*test::read_text(recordings_dir() / (*found + ".json"))).value_or(Json());
    EXPECT_EQ(meta.value("start", 0LL), start);
    EXPECT_EQ(meta.value("quality", ""), "1080");
    EXPECT_EQ(meta.value("mode", ""), "clips");
    EXPECT_EQ(meta.value("format", ""), "mp4");
    EXPECT_NEAR(static_cast<double>(meta.value("activeMs", 0LL)), cases[i].frames_kept * 333.0, 5);
    EXPECT_EQ(meta.value("end", 0LL), start + meta.value("activeMs", 0LL));
    struct stat st {};
    ASSERT_EQ(::stat((recordings_dir() / *found).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(names.size(), kept);
  // Nothing else is left: no part file, no orphan sidecar, no temporary file.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(recordings_dir())) {
    ++entries;
    EXPECT_TRUE(e.path().string().ends_with(".mp4") || e.path().string().ends_with(".mp4.json"))
        << e.path();
  }
  EXPECT_EQ(entries, 2 * kept);
  struct stat st {};
  ASSERT_EQ(::stat(recordings_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The real screen of the test display, through the whole chain: grab, frame, encoder, file.
class ScreenRecording : public Recordings {
 protected:
  void SetUp() override {
    PM_NEEDS(test::has_display(), "a display");
    PM_NEEDS(test::have_ffprobe(), "ffprobe");
    Recordings::SetUp();
  }
};

TEST_F(ScreenRecording, ChainOfPlayableFilesWithSidecars) {
  const std::int64_t t0 = now();
  std::int64_t cut_at = 0;
  record("1080", "continuous", 3, [&] {
    frames(12);
    cut_at = now();
    {
      auto r = recorder_state();
      (*r)->rotate = true;
    }
    frames(1);
    EXPECT_FALSE(rec().rotate);
    EXPECT_EQ(rec().segment_started_at, mono_now());
    frames(5);
    set_rec_state(RecState::private_app);  // a private app: no frames, no time
    frames(9);
    set_rec_state(RecState::recording);
    frames(4);
  });

  const auto names = list_recordings();
  ASSERT_EQ(names.size(), 2u);
  struct Expect {
    std::int64_t start;
    std::int64_t frames;
    std::int64_t active_ms;
  };
  // The first file: its first frame and one per interval until the cut, which ends it. The
  // second: the frame at the cut and 5 more before the private time, 4 after it; the last one
  // lasts until the stop, seen 1 s after it; the 9 private intervals are left out.
  const Expect expect[] = {{t0, 13, 13 * 333}, {cut_at + 333, 10, 18 * 333 + 1000 - 9 * 333}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Json meta =
        parse_json(*test::read_text(recordings_dir() / (names[i] + ".json"))).value_or(Json());
    SCOPED_TRACE(meta.dump());
    EXPECT_EQ(names[i].rfind("rec_" + std::to_string(meta.value("start", 0LL)) + "_", 0), 0u);
    EXPECT_EQ(names[i].size(), std::string("rec_").size() + 13 + 1 + 4 + 4);
    EXPECT_EQ(meta.value("start", 0LL), expect[i].start);
    EXPECT_EQ(meta.value("quality", ""), "1080");
    EXPECT_EQ(meta.value("mode", ""), "continuous");
    EXPECT_EQ(meta.value("format", ""), "mp4");
    const std::int64_t active = meta.value("activeMs", 0LL);
    EXPECT_EQ(active, expect[i].active_ms);
    EXPECT_GE(meta.value("end", 0LL), meta.value("start", 0LL) + active);
    EXPECT_EQ(meta.size(), 6u);

    const Json info = test::probe_video(recordings_dir() / names[i]);
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info["stream"].value("codec_name", ""), "h264");
    EXPECT_EQ(info["stream"].value("width", 0), 854);
    EXPECT_EQ(info["stream"].value("height", 0), 480);
    EXPECT_EQ(info["stream"].value("nb_read_frames", ""), std::to_string(expect[i].frames));
    EXPECT_NEAR(std::stod(info["stream"].value("duration", "0")),
                static_cast<double>(active) / 1000.0, 0.05);
  }
  // No part file is left behind, and nobody else may read what was recorded.
  for (const auto& e : std::filesystem::directory_iterator(recordings_dir())) {
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
}

// A write that fails while recording (a full disk, here a file-size limit) ends the recording
// with an error and the back-off; the unfinished file is neither renamed nor announced, so no
// upload can send a truncated file and delete it as delivered.
TEST_F(ScreenRecording, AFailedWriteEndsTheRecordingWithoutAFinishedFile) {
  std::signal(SIGXFSZ, SIG_IGN);
  set_rec_state(RecState::recording);
  std::thread capture(run_capture, "480", "continuous", 3);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));  // the file is open, its header written
  std::filesystem::path part;
  for (const auto& e : std::filesystem::directory_iterator(recordings_dir()))
    part = e.path();
  ASSERT_TRUE(part.string().ends_with(".mp4.part"));
  // Room for a few bytes more: the first fragment cannot be written.
  const auto room = std::filesystem::file_size(part) + 64;
  const rlimit limit{room, room};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  for (int i = 0; i < 40 && rec().rec_state != RecState::idle; ++i) {
    clock_->advance(333ms);
    clock_->wait_for_sleepers(1, 1s);
  }
  capture.join();

  const RecorderState r = rec();
  EXPECT_EQ(r.rec_state, RecState::idle);
  EXPECT_EQ(r.last_error, "could not write the recording (File too large)");
  EXPECT_EQ(r.last_error_at, mono_now());
  EXPECT_TRUE(list_recordings().empty());
  EXPECT_TRUE(std::filesystem::exists(part));
}

// The frames follow the monotonic clock: a step of the system time ahead sends no frame early,
// a step back holds none.
TEST_F(ScreenRecording, WallClockStepsNeitherHurryNorHoldFrames) {
  record("480", "continuous", 3, [&] {
    frames(2);
    clock_->step_wall(1h);
    frames(2);
    clock_->step_wall(-1h - 8s);
    frames(2);
  });
  const auto names = list_recordings();
  ASSERT_EQ(names.size(), 1u);
  const Json meta = *parse_json(*test::read_text(recordings_dir() / (names[0] + ".json")));
  // The first frame and one per interval; the last lasts until the stop, 1 s later.
  EXPECT_EQ(meta.value("activeMs", 0LL), 6 * 333 + 1000);
  EXPECT_EQ(test::probe_video(recordings_dir() / names[0])["stream"].value("nb_read_frames", ""),
            "7");
}

// The times of a recording's frames, in seconds: each shows until the next one's time.
std::vector<double> frame_times(const std::filesystem::path& file) {
  std::vector<double> out;
  const auto packets = test::run_output(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" +
      file.string() + "'");
  std::istringstream lines(packets.value_or(""));
  for (std::string line; std::getline(lines, line);)
    out.push_back(std::stod(line));
  return out;
}

// A capture thread that wakes late (the machine was busy: a window closing, an upload) takes
// its next frame at the time it wakes, and the frame before shows until then: the recording
// keeps the time it covers instead of running fast.
TEST_F(ScreenRecording, LateFramesAreHeldFramesNotAFasterClock) {
  record("480", "continuous", 3, [&] {
    frames(3);
    clock_->advance(5s);  // the frame due 333 ms later is taken 5 s later
    frames(3);
  });
  const auto names = list_recordings();
  ASSERT_EQ(names.size(), 1u);
  const auto file = recordings_dir() / names[0];
  // Taken at 0, 1/3, 2/3 and 1 s, then at 6 s (late), then on the grid from there; the stop
  // comes 1 s after the last one.
  const std::vector<double> at = {0, 0.333, 0.666, 0.999, 5.999, 6.332, 6.665, 6.998};
  const auto got = frame_times(file);
  ASSERT_EQ(got.size(), at.size());
  for (std::size_t i = 0; i < at.size(); ++i)
    EXPECT_NEAR(got[i], at[i], 0.001) << i;
  const Json meta = *parse_json(*test::read_text(file.string() + ".json"));
  EXPECT_EQ(meta.value("activeMs", 0LL), 7998);
  EXPECT_NEAR(std::stod(test::probe_video(file)["format"].value("duration", "0")), 7.998, 0.01);
}

// The same on the real clock: a capture thread held up for 2 s (here by a slow holder of the
// recorder's lock, which it takes before each frame) leaves a file as long as the time it
// recorded.
TEST_F(ScreenRecording, ARealRecordingLastsAsLongAsTheTimeItCovers) {
  set_app_clock(std::make_shared<SystemClock>());
  set_rec_state(RecState::recording);
  const auto began = std::chrono::steady_clock::now();
  std::thread capture(run_capture, "480", "continuous", 3);
  std::this_thread::sleep_for(1s);
  {
    auto held = recorder_state();
    std::this_thread::sleep_for(2s);
  }
  std::this_thread::sleep_for(1s);
  request_recorder_stop();
  while (rec().rec_state != RecState::idle)
    std::this_thread::sleep_for(5ms);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - began;
  capture.join();

  const auto names = list_recordings();
  ASSERT_EQ(names.size(), 1u);
  const double duration =
      std::stod(test::probe_video(recordings_dir() / names[0])["format"].value("duration", "0"));
  // The file's time runs from its first frame to the stop, inside the test's own.
  EXPECT_LE(duration, wall.count());
  EXPECT_GE(duration, wall.count() - 0.3);
  const Json meta = *parse_json(*test::read_text(recordings_dir() / (names[0] + ".json")));
  EXPECT_NEAR(static_cast<double>(meta.value("activeMs", 0LL)) / 1000, duration, 0.01);
  RecordProperty("wall_s", std::to_string(wall.count()));
  RecordProperty("duration_s", std::to_string(duration));
}

TEST_F(ScreenRecording, FullyPrivateRecordingLeavesNoFile) {
  // Private from before the first frame: set from inside the run, the first frame could be
  // taken before the state changed.
  record(
      "720", "clips", 3, [&] { frames(6); }, RecState::private_app);
  EXPECT_TRUE(list_recordings().empty());
  EXPECT_TRUE(std::filesystem::is_empty(recordings_dir()));
  EXPECT_TRUE(rec().last_error.empty());
}

TEST_F(ScreenRecording, SevenFramesASecondIn720) {
  record("720", "clips", 7, [&] { frames(7, 142ms); });
  const auto names = list_recordings();
  ASSERT_EQ(names.size(), 1u);
  const Json info = test::probe_video(recordings_dir() / names[0]);
  EXPECT_EQ(info["stream"].value("width", 0), 1280);
  EXPECT_EQ(info["stream"].value("height", 0), 720);
  EXPECT_EQ(info["stream"].value("nb_read_frames", ""), "8");
  const Json meta = *parse_json(*test::read_text(recordings_dir() / (names[0] + ".json")));
  EXPECT_EQ(meta.value("activeMs", 0LL), 7 * 142 + 1000);  // the stop comes 1 s after
  EXPECT_EQ(meta.value("mode", ""), "clips");
}

// A window of the test's own on a private screen, painted one flat colour (0xRRGGBB).
class PaintedWindow {
 public:
  PaintedWindow(Display* display, int x, int y, unsigned width, unsigned height,
                unsigned long colour)
      : display_(display) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = colour;
    window_ =
        XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window_);
    XSync(display, False);
  }
  // Done on the screen when this returns.
  void paint(unsigned long colour) {
    XSetWindowBackground(display_, window_, colour);
    XClearWindow(display_, window_);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window window_;
};

// Records a private screen on which a small window (at an odd place, so it starts and ends
// inside the halving's blocks) changes its colour between frames, now and then, while a large
// one stays as it was painted before the recording began. Every frame must show both as they
// were when it was taken: the change in the very next frame, with or without a keyframe's
// whole capture, and the still picture in frames where nothing changed.
class PaintedScreen : public Recordings {
 protected:
  void paint_between_frames(const std::vector<std::string>& xvfb_options);
};

void PaintedScreen::paint_between_frames(const std::vector<std::string>& xvfb_options) {
  test::PrivateXvfb xvfb("1920x1080x24", xvfb_options);
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  test::ScopedEnv display_env("DISPLAY", xvfb.display());
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  // The pointer sits at the screen's centre, on the large window.
  PaintedWindow still(display, 701, 341, 520, 400, 0xffffff);
  PaintedWindow small(display, 301, 203, 37, 29, 0xff0000);
  constexpr std::array<unsigned long, 10> kSmall = {0xff0000, 0x00ff00, 0x00ff00, 0x0000ff,
                                                    0x0000ff, 0x0000ff, 0xffff00, 0xff0000,
                                                    0xff0000, 0x00ffff};
  record_script("480", [&](const std::function<void()>& next_frame) {
    for (std::size_t i = 1; i < kSmall.size(); ++i) {
      if (kSmall[i] != kSmall[i - 1]) small.paint(kSmall[i]);
      next_frame();
    }
  });
  XCloseDisplay(display);

  const auto names = list_recordings();
  ASSERT_EQ(names.size(), 1u);
  const auto rgb =
      test::run_output("ffmpeg -v error -i '" + (recordings_dir() / names[0]).string() +
                       "' -f rawvideo -pix_fmt rgb24 -");
  ASSERT_TRUE(rgb);
  constexpr std::size_t kFrame = std::size_t{854} * 480 * 3;
  ASSERT_EQ(rgb->size(), kSmall.size() * kFrame);
  // Screen x, y at 853 / 1920 in the frame.
  const auto at = [&](std::size_t frame, double x, double y) {
    const auto fx = static_cast<std::size_t>(x * 853 / 1920);
    const auto fy = static_cast<std::size_t>(y * 480 / 1080);
    const std::size_t i = frame * kFrame + (fy * 854 + fx) * 3;
    return std::array<int, 3>{static_cast<unsigned char>((*rgb)[i]),
                              static_cast<unsigned char>((*rgb)[i + 1]),
                              static_cast<unsigned char>((*rgb)[i + 2])};
  };
  const auto near = [](const std::array<int, 3>& got, unsigned long want) {
    const std::array<int, 3> w = {static_cast<int>((want >> 16) & 0xff),
                                  static_cast<int>((want >> 8) & 0xff),
                                  static_cast<int>(want & 0xff)};
    for (std::size_t c = 0; c < 3; ++c) {
      if (std::abs(got[c] - w[c]) > 60) return false;
    }
    return true;
  };
  for (std::size_t frame = 0; frame < kSmall.size(); ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const auto small_seen = at(frame, 301 + 18, 203 + 14);
    EXPECT_TRUE(near(small_seen, kSmall[frame]))
        << small_seen[0] << " " << small_seen[1] << " " << small_seen[2];
    // The still window, the pointer's place on it included, and its corner.
    for (const auto& [x, y] : {std::pair{960.0, 540.0}, {960.0, 560.0}, {1200.0, 720.0}}) {
      const auto seen = at(frame, x, y);
      EXPECT_TRUE(near(seen, 0xffffff))
          << x << "," << y << ": " << seen[0] << " " << seen[1] << " " << seen[2];
    }
  }
}

// Frames due while the screen is locked show the last picture taken before the lock, never
// the screen as it is meanwhile (here painted black, as a lock screen would be); they keep
// the file's time true to the clock, and count as no active time.
TEST_F(Recordings, LockedScreenHoldsTheLastPicture) {
  PM_NEEDS(test::has_display(), "a display");
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  test::PrivateXvfb xvfb("1920x1080x24");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  test::ScopedEnv display_env("DISPLAY", xvfb.display());
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  static std::atomic<bool> locked{false};
  os::probes().input_desktop_available = [] { return !locked.load(); };
  PaintedWindow screen(display, 0, 0, 1920, 1080, 0xff0000);
  struct Step {
    unsigned long paint;
    bool locked;
    unsigned long seen;
  };
  constexpr std::array<Step, 7> kSteps = {{{0xff0000, false, 0xff0000},
                                           {0x00ff00, false, 0x00ff00},
                                           {0x000000, true, 0x00ff00},
                                           {0x000000, true, 0x00ff00},
                                           {0x000000, true, 0x00ff00},
                                           {0x0000ff, false, 0x0000ff},
                                           {0x0000ff, false, 0x0000ff}}};
  record_script("480", [&](const std::function<void()>& next_frame) {
    for (std::size_t i = 1; i < kSteps.size(); ++i) {
      locked = kSteps[i].locked;
      screen.paint(kSteps[i].paint);
      next_frame();
    }
  });
  XCloseDisplay(display);

  const auto names = list_recordings();
  ASSERT_EQ(names.size(), 1u);
  const Json meta = *parse_json(*test::read_text(recordings_dir() / (names[0] + ".json")));
  // Six intervals and the stop's second after them, less the three locked intervals.
  EXPECT_EQ(meta.value("activeMs", 0LL), 3 * 333 + 1000);
  const Json info = test::probe_video(recordings_dir() / names[0]);
  EXPECT_NEAR(std::stod(info["format"].value("duration", "0")), 6 * 0.333 + 1, 0.05);
  const auto rgb =
      test::run_output("ffmpeg -v error -i '" + (recordings_dir() / names[0]).string() +
                       "' -f rawvideo -pix_fmt rgb24 -");
  ASSERT_TRUE(rgb);
  constexpr std::size_t kFrame = std::size_t{854} * 480 * 3;
  ASSERT_EQ(rgb->size(), kSteps.size() * kFrame);
  for (std::size_t frame = 0; frame < kSteps.size(); ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const std::size_t i = frame * kFrame + (240 * 854 + 427) * 3;
    const unsigned long want = kSteps[frame].seen;
    const int got[3] = {static_cast<unsigned char>((*rgb)[i]),
                        static_cast<unsigned char>((*rgb)[i + 1]),
                        static_cast<unsigned char>((*rgb)[i + 2])};
    const int expect[3] = {static_cast<int>((want >> 16) & 0xff),
                           static_cast<int>((want >> 8) & 0xff), static_cast<int>(want & 0xff)};
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(got[c], expect[c], 60) << "channel " << c;
  }
}

TEST_F(PaintedScreen, ChangesShowInTheNextFrame) {
  PM_NEEDS(test::has_display(), "a display");
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  paint_between_frames({});
}

// The same without the X server telling what changed: every frame is captured whole.
TEST_F(PaintedScreen, ChangesShowWithoutTheServersReports) {
  PM_NEEDS(test::has_display(), "a display");
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  paint_between_frames({"-extension", "DAMAGE"});
}

}  // namespace
}  // namespace pm
