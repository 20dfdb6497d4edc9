#include "capture/mp4_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "media_probe.h"
#include "support/test_support.h"

namespace pm {
namespace {

// A BGRA frame, bottom row first, whose upper half (as shown) is white and lower half black.
std::vector<std::uint8_t> white_top_frame(const Mp4Profile& p) {
  std::vector<std::uint8_t> buf(std::size_t{p.width} * p.height * 4, 0);
  for (std::uint32_t row = 0; row < p.height; ++row) {
    const bool shown_in_top_half = row >= p.height / 2;  // buffer rows run bottom-up
    for (std::uint32_t x = 0; x < p.width; ++x) {
      std::uint8_t* px = &buf[(std::size_t{row} * p.width + x) * 4];
      const std::uint8_t v = shown_in_top_half ? 255 : 0;
      px[0] = v;
      px[1] = v;
      px[2] = v;
      px[3] = 255;
    }
  }
  return buf;
}

std::unique_ptr<Mp4Encoder> open_ok(const std::filesystem::path& path, const Mp4Profile& p) {
  auto opened = Mp4Encoder::open(path, p);
  if (auto* err = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << "open failed: " << *err;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<Mp4Encoder>>(opened));
}

TEST(Mp4Profile, QualityAndFrameRate) {
  struct Case {
    std::string quality;
    std::uint32_t fps;
    std::uint32_t width, height;
    std::int64_t bit_rate, interval_ms;
  };
  const std::vector<Case> cases = {
      {"720", 3, 1280, 720, 500'000, 333},
      {"480", 3, 854, 480, 250'000, 333},
      {"1080", 1, 854, 480, 250'000, 1000},
      {"", 7, 854, 480, 250'000, 142},
      {"720 ", 0, 854, 480, 250'000, 1000},
      {"480", 10, 854, 480, 250'000, 100},
      // Beyond what the bit rates carry: ten a second.
      {"480", 11, 854, 480, 250'000, 100},
      {"720", 1000, 1280, 720, 500'000, 100},
  };
  for (const auto& c : cases) {
    const Mp4Profile p = mp4_profile(c.quality, c.fps);
    EXPECT_EQ(p.width, c.width) << c.quality;
    EXPECT_EQ(p.height, c.height) << c.quality;
    EXPECT_EQ(p.bit_rate, c.bit_rate) << c.quality;
    EXPECT_EQ(p.frame_interval_ms, c.interval_ms) << c.quality << " fps " << c.fps;
    EXPECT_EQ(p.fps, std::clamp<std::uint32_t>(c.fps, 1, 10));
  }
}

// The file plays to its end: H.264, the profile's size, the frame rate, every frame decodable,
// no sound, and the duration of all frames (the last one included).
TEST(Mp4Encoder, WritesPlayableH264File) {
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  test::TempDir dir;
  for (const std::string quality : {"480", "720"}) {
    const Mp4Profile p = mp4_profile(quality, 3);
    const auto path = dir / ("rec_" + quality + ".mp4");
    auto enc = open_ok(path, p);
    ASSERT_TRUE(enc);
    const auto frame = white_top_frame(p);
    constexpr int kFrames = 10;
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_TRUE(enc->add_frame(frame.data(), i * p.frame_interval_ms * 10'000));
    }
    EXPECT_TRUE(enc->finish());

    const Json info = test::probe_video(path);
    ASSERT_FALSE(info.is_null()) << quality;
    const Json& s = info["stream"];
    EXPECT_EQ(s.value("codec_name", ""), "h264");
    EXPECT_EQ(s.value("width", 0), static_cast<int>(p.width));
    EXPECT_EQ(s.value("height", 0), static_cast<int>(p.height));
    // The frames lie 333 ms apart, so the rate read back is 1000/333.
    EXPECT_NEAR(test::rate_of(s.value("avg_frame_rate", "")), 3.0, 0.01);
    EXPECT_EQ(s.value("sample_aspect_ratio", "1:1"), "1:1");
    EXPECT_EQ(s.value("pix_fmt", ""), "yuv420p");
    EXPECT_EQ(s.value("nb_read_frames", ""), std::to_string(kFrames));
    EXPECT_EQ(info["format"].value("nb_streams", 0), 1);  // no audio
    const double duration = std::stod(s.value("duration", "0"));
    EXPECT_NEAR(duration, kFrames * 0.333, 0.01);
  }
}

// Frames far apart in time: each shows until the next one, and the last until the end the
// file was given, so the file lasts as long as the time it covers.
TEST(Mp4Encoder, EachFrameLastsUntilTheNext) {
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  test::TempDir dir;
  const Mp4Profile p = mp4_profile("480", 3);
  const auto frame = white_top_frame(p);
  const std::vector<double> at = {0, 0.333, 0.666, 5.5, 5.833, 9.0};  // seconds
  for (const bool with_end : {true, false}) {
    SCOPED_TRACE(with_end ? "with an end" : "without an end");
    const auto path = dir / (with_end ? "end.mp4" : "no-end.mp4");
    auto enc = open_ok(path, p);
    ASSERT_TRUE(enc);
    for (const double t : at)
      EXPECT_TRUE(enc->add_frame(frame.data(), static_cast<std::int64_t>(t * 1e7)));
    if (with_end) enc->set_end(120'000'000);  // 12 s
    EXPECT_TRUE(enc->finish());

    // A frame shows until the next one's time; the last until the file's end.
    const auto packets = test::run_output(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" +
        path.string() + "'");
    ASSERT_TRUE(packets);
    std::istringstream lines(*packets);
    std::vector<double> got;
    for (std::string line; std::getline(lines, line);)
      got.push_back(std::stod(line));
    ASSERT_EQ(got.size(), at.size());
    for (std::size_t i = 0; i < at.size(); ++i)
      EXPECT_NEAR(got[i], at[i], 0.001) << i;
    const Json info = test::probe_video(path);
    EXPECT_NEAR(std::stod(info["format"].value("duration", "0")), with_end ? 12.0 : 9.333, 0.01);
  }
}

// The first frame of a file as ffmpeg decodes it, one brightness byte a pixel.
struct GrayFrame {
  std::string bytes;
  std::uint32_t width = 0;
  unsigned char at(std::uint32_t x, std::uint32_t y) const {
    return static_cast<unsigned char>(bytes[std::size_t{y} * width + x]);
  }
};

// Nothing when ffmpeg cannot decode it or the frame is not of the profile's size.
std::optional<GrayFrame> first_frame_gray(const std::filesystem::path& path, const Mp4Profile& p) {
  auto gray = test::run_output("ffmpeg -v error -i '" + path.string() +
                               "' -frames:v 1 -f rawvideo -pix_fmt gray -");
  if (!gray || gray->size() != std::size_t{p.width} * p.height) return std::nullopt;
  return GrayFrame{std::move(*gray), p.width};
}

// Rows arrive bottom first: the top of the decoded picture must be the white half.
TEST(Mp4Encoder, KeepsPictureUpright) {
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  test::TempDir dir;
  const Mp4Profile p = mp4_profile("480", 3);
  const auto path = dir / "upright.mp4";
  auto enc = open_ok(path, p);
  ASSERT_TRUE(enc);
  const auto frame = white_top_frame(p);
  ASSERT_TRUE(enc->add_frame(frame.data(), 0));
  ASSERT_TRUE(enc->finish());
  const auto gray = first_frame_gray(path, p);
  ASSERT_TRUE(gray);
  EXPECT_GT(gray->at(400, 50), 200);
  EXPECT_LT(gray->at(400, 430), 50);
}

// A whole-monitor picture is shrunk into the frame with its aspect ratio kept, never enlarged,
// and centred on black.
TEST(Mp4Encoder, FitsPicturesIntoTheFrame) {
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  struct Case {
    std::string quality;
    std::uint32_t width, height;  // the monitor
    std::uint32_t fit_w, fit_h;   // its size in the frame
    std::uint32_t x0, y0;         // where it sits
  };
  const std::vector<Case> cases = {
      {"480", 1920, 1080, 853, 480, 0, 0},   {"720", 1920, 1080, 1280, 720, 0, 0},
      {"720", 1024, 768, 960, 720, 160, 0},  {"720", 800, 600, 800, 600, 240, 60},
      {"480", 1000, 2000, 240, 480, 307, 0},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    fit_within(c.width, c.height, mp4_profile(c.quality, 3).width, mp4_profile(c.quality, 3).height,
               w, h);
    EXPECT_EQ(w, c.fit_w);
    EXPECT_EQ(h, c.fit_h);

    const Mp4Profile p = mp4_profile(c.quality, 3);
    RgbaImage white{c.width, c.height,
                    std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 4, 255)};
    const auto path = dir / "fit.mp4";
    auto enc = open_ok(path, p);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->add_picture(white, 0));
    ASSERT_TRUE(enc->finish());
    const auto gray = first_frame_gray(path, p);
    ASSERT_TRUE(gray);
    const auto at = [&](std::uint32_t x, std::uint32_t y) { return gray->at(x, y); };
    // Inside, two pixels in from each edge of the picture: white; outside it: black.
    EXPECT_GT(at(c.x0 + 2, c.y0 + 2), 200);
    EXPECT_GT(at(c.x0 + c.fit_w - 3, c.y0 + c.fit_h - 3), 200);
    if (c.x0 >= 3) {
      EXPECT_LT(at(c.x0 - 3, p.height / 2), 40);
      EXPECT_LT(at(c.x0 + c.fit_w + 2, p.height / 2), 40);
    }
    if (c.y0 >= 3) {
      EXPECT_LT(at(p.width / 2, c.y0 - 3), 40);
      EXPECT_LT(at(p.width / 2, c.y0 + c.fit_h + 2), 40);
    }
  }
}

// Captured BGRX rows (padded, as the X server hands them over) make the same frame as the RGBA
// picture of them, with the colours in their places; a staged frame is encoded once.
TEST(Mp4Encoder, StagedCapturedPixelsMakeThePicturesFrame) {
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  const std::uint32_t w = 1920;
  const std::uint32_t h = 1080;
  const std::size_t stride = std::size_t{w} * 4 + 64;
  // Red on the left, blue on the right, a green band across the bottom quarter.
  auto colour = [&](std::uint32_t x, std::uint32_t y) -> std::array<std::uint8_t, 3> {
    if (y >= h * 3 / 4) return {0, 200, 0};
    return x < w / 2 ? std::array<std::uint8_t, 3>{230, 20, 10}
                     : std::array<std::uint8_t, 3>{10, 30, 220};
  };
  RgbaImage rgba{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::vector<std::uint8_t> bgrx(stride * h, 0x5a);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto c = colour(x, y);
      std::uint8_t* p = &rgba.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
      std::uint8_t* q = &bgrx[y * stride + std::size_t{x} * 4];
      q[0] = c[2];
      q[1] = c[1];
      q[2] = c[0];
      q[3] = 0;  // the unused byte is never read
    }
  }
  test::TempDir dir;
  const Mp4Profile p = mp4_profile("480", 3);
  auto decode = [&](const std::filesystem::path& path) {
    return test::run_output("ffmpeg -v error -i '" + path.string() +
                            "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  };
  auto from_picture = open_ok(dir / "picture.mp4", p);
  ASSERT_TRUE(from_picture);
  ASSERT_TRUE(from_picture->add_picture(rgba, 0));
  ASSERT_TRUE(from_picture->finish());

  auto staged = open_ok(dir / "staged.mp4", p);
  ASSERT_TRUE(staged);
  EXPECT_FALSE(staged->add_staged(0)) << "nothing staged yet";
  EXPECT_FALSE(staged->stage_pixels(os::PixelView{bgrx.data(), 16, w, h, true}))
      << "rows shorter than the width";
  ASSERT_TRUE(staged->stage_pixels(os::PixelView{bgrx.data(), stride, w, h, true}));
  ASSERT_TRUE(staged->add_staged(0));
  EXPECT_FALSE(staged->add_staged(3'330'000)) << "the staged frame is used up";
  ASSERT_TRUE(staged->stage_pixels(os::PixelView{bgrx.data(), stride, w, h, true}));
  EXPECT_FALSE(staged->add_staged(0)) << "a timestamp that does not grow";
  ASSERT_TRUE(staged->finish());
  EXPECT_EQ(test::probe_video(dir / "staged.mp4")["stream"].value("nb_read_frames", ""), "1");

  const auto a = decode(dir / "picture.mp4");
  const auto b = decode(dir / "staged.mp4");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), std::size_t{p.width} * p.height * 3);
  ASSERT_EQ(b->size(), a->size());
  double total = 0;
  for (std::size_t i = 0; i < a->size(); ++i)
    total += std::abs(static_cast<unsigned char>((*a)[i]) - static_cast<unsigned char>((*b)[i]));
  EXPECT_LT(total / static_cast<double>(a->size()), 3.0) << "mean difference per channel";
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * p.width + x) * 3;
    return std::array<int, 3>{static_cast<unsigned char>((*b)[i]),
                              static_cast<unsigned char>((*b)[i + 1]),
                              static_cast<unsigned char>((*b)[i + 2])};
  };
  const auto red = at(200, 150);
  const auto blue = at(650, 150);
  const auto green = at(427, 440);
  EXPECT_TRUE(red[0] > 180 && red[2] < 70) << red[0] << " " << red[1] << " " << red[2];
  EXPECT_TRUE(blue[2] > 170 && blue[0] < 70) << blue[0] << " " << blue[1] << " " << blue[2];
  EXPECT_TRUE(green[1] > 150 && green[0] < 70 && green[2] < 70);
}

// Captured pixels of a screen, BGRX with padded rows; a view of any area of them.
struct Screen {
  std::uint32_t width, height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
  Screen(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), stride(std::size_t{w} * 4 + 32), bytes(stride * h) {
    // Detail down to single pixels, so that a misplaced or misaligned part shows.
    std::uint32_t v = 12345;
    for (auto& b : bytes) {
      v = v * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(v >> 24);
    }
  }
  void fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    for (std::uint32_t row = y; row < y + h; ++row)
      std::memset(&bytes[row * stride + std::size_t{x} * 4], v, std::size_t{w} * 4);
  }
  os::PixelView view(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const {
    return os::PixelView{&bytes[y * stride + std::size_t{x} * 4], stride, w, h, true};
  }
  os::PixelView view() const { return view(0, 0, width, height); }
};

// Changed areas laid over the kept picture make exactly the frames the whole screen makes, and
// a screen that stood still is encoded again as it was.
TEST(Mp4Encoder, PartsOverTheKeptPictureMakeTheWholeScreensFrames) {
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  // Odd sides: the halving drops the last column and row, and parts may end there.
  const std::uint32_t w = 1921;
  const std::uint32_t h = 1081;
  const Mp4Profile p = mp4_profile("480", 3);
  Screen before(w, h);
  Screen after = before;
  // Two changes: one inside the picture (widened to whole 4 x 4 blocks when handed over: 2 x 2
  // halved pixels, one colour sample) and one in the far corner.
  after.fill(301, 203, 77, 41, 0xff);
  after.fill(1900, 1070, 21, 11, 0x00);
  struct Area {
    std::uint32_t x, y, w, h;
  };
  const std::vector<Area> parts = {{300, 200, 80, 44}, {1900, 1068, 21, 13}};

  test::TempDir dir;
  auto whole = open_ok(dir / "whole.mp4", p);
  auto in_parts = open_ok(dir / "parts.mp4", p);
  ASSERT_TRUE(whole && in_parts);
  EXPECT_EQ(in_parts->part_alignment(w, h), 4u);
  EXPECT_FALSE(in_parts->stage_kept()) << "no picture kept yet";
  EXPECT_FALSE(in_parts->stage_part(after.view(300, 202, 78, 42), 300, 202));
  for (int i = 0; i < 3; ++i) {
    const Screen& screen = i == 0 ? before : after;
    ASSERT_TRUE(whole->stage_pixels(screen.view()));
    ASSERT_TRUE(whole->add_staged(i * 3'330'000));
  }
  ASSERT_TRUE(in_parts->stage_pixels(before.view()));
  ASSERT_TRUE(in_parts->add_staged(0));
  for (const Area& a : parts)
    ASSERT_TRUE(in_parts->stage_part(after.view(a.x, a.y, a.w, a.h), a.x, a.y));
  ASSERT_TRUE(in_parts->stage_kept());
  ASSERT_TRUE(in_parts->add_staged(3'330'000));
  ASSERT_TRUE(in_parts->stage_kept()) << "nothing changed since";
  ASSERT_TRUE(in_parts->add_staged(6'660'000));

  // Parts that do not fit the kept picture leave it as it is.
  struct Refused {
    const char* why;
    os::PixelView view;
    std::uint32_t x, y;
  };
  os::PixelView rgba = after.view(300, 200, 80, 44);
  rgba.bgrx = false;
  const std::vector<Refused> refused = {
      {"a corner between blocks", after.view(302, 200, 78, 44), 302, 200},
      {"a far edge between blocks", after.view(300, 200, 78, 44), 300, 200},
      {"beyond the picture", after.view(1900, 1068, 21, 13), 1904, 1068},
      {"another pixel layout", rgba, 300, 202},
  };
  for (const auto& r : refused)
    EXPECT_FALSE(in_parts->stage_part(r.view, r.x, r.y)) << r.why;
  ASSERT_TRUE(whole->finish());
  ASSERT_TRUE(in_parts->finish());

  auto frames = [](const std::filesystem::path& path) {
    return test::run_output("ffmpeg -v error -i '" + path.string() +
                            "' -f rawvideo -pix_fmt rgb24 -");
  };
  const auto a = frames(dir / "whole.mp4");
  const auto b = frames(dir / "parts.mp4");
  ASSERT_TRUE(a && b);
  const std::size_t frame = std::size_t{p.width} * p.height * 3;
  ASSERT_EQ(a->size(), 3 * frame);
  EXPECT_NE(a->compare(0, frame, *a, frame, frame), 0) << "the change shows";
  EXPECT_TRUE(*a == *b) << "the same frames";

  // Where the picture is not halved (1920 x 1080 in 1280 x 720) nothing is kept to lay parts
  // over, but a screen that stood still is still encoded again without a new picture.
  auto large = open_ok(dir / "large.mp4", mp4_profile("720", 3));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->part_alignment(1920, 1080), 0u);
  ASSERT_TRUE(large->stage_pixels(before.view(0, 0, 1920, 1080)));
  ASSERT_TRUE(large->add_staged(0));
  EXPECT_FALSE(large->stage_part(after.view(300, 202, 78, 42), 300, 202));
  ASSERT_TRUE(large->stage_kept());
  ASSERT_TRUE(large->add_staged(3'330'000));
  ASSERT_TRUE(large->finish());
  EXPECT_EQ(test::probe_video(dir / "large.mp4")["stream"].value("nb_read_frames", ""), "2");
}

TEST(Mp4Encoder, RefusesWhatItCannotWrite) {
  test::TempDir dir;
  const Mp4Profile p = mp4_profile("480", 3);
  // A folder that does not exist: the encoder's own text comes back.
  auto opened = Mp4Encoder::open(dir / "missing" / "x.mp4.part", p);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "No such file or directory");

  // Timestamps that do not grow are refused without breaking the file.
  auto enc = open_ok(dir / "ok.mp4", p);
  ASSERT_TRUE(enc);
  const auto frame = white_top_frame(p);
  EXPECT_TRUE(enc->add_frame(frame.data(), 0));
  EXPECT_FALSE(enc->add_frame(frame.data(), 0));
  EXPECT_TRUE(enc->add_frame(frame.data(), 3'330'000));
  EXPECT_FALSE(enc->add_picture(RgbaImage{}, 6'660'000)) << "an empty picture";
  EXPECT_FALSE(enc->add_picture(RgbaImage{4, 4, std::vector<std::uint8_t>(10)}, 6'660'000))
      << "fewer pixels than its size says";
  EXPECT_TRUE(enc->finish());
  if (test::usable(test::have_ffprobe(), "ffprobe")) {
    EXPECT_EQ(test::probe_video(dir / "ok.mp4")["stream"].value("nb_read_frames", ""), "2");
  }
}

}  // namespace
}  // namespace pm
