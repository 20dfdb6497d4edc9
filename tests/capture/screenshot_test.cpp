// Screenshots against the development server, with a fake clock and a scripted window in
// front. Captures are real (the harness's Xvfb screen); cases that need one skip without X.

#include "capture/screenshot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <turbojpeg.h>

#include "agent/core_fixture.h"
#include "agent/offline_queue.h"
#include "agent/status.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

bool has_display() {
  return std::getenv("DISPLAY") != nullptr;
}

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = 255;
  }
  return img;
}

struct Decoded {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> rgb;
};

std::optional<Decoded> decode(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  Decoded d;
  int colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, data, jpeg.size(), &d.width, &d.height, &d.subsampling, &colorspace) !=
      0) {
    tjDestroy(h);
    return std::nullopt;
  }
  d.rgb.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
  const int rc =
      tjDecompress2(h, data, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return d;
}

// Baseline JPEG: a SOF0 frame header, no progressive SOF2.
bool is_baseline(const std::string& jpeg) {
  return jpeg.find("\xff\xc0", 0, 2) != std::string::npos &&
         jpeg.find("\xff\xc2", 0, 2) == std::string::npos;
}

TEST(ShotImages, ShrinkSizes) {
  struct Case {
    std::uint32_t w, h, max_w, max_h, want_w, want_h;
  };
  const Case cases[] = {
      {2560, 1440, 1280, 800, 1280, 720},  // screenshots
      {1024, 768, 1280, 800, 1024, 768},   // within the box: unchanged
      {1000, 2000, 1280, 800, 400, 800},   // tall
      {1920, 1080, 854, 480, 853, 480},    // live and recording profiles
      {1920, 1080, 1280, 720, 1280, 720}, {1024, 768, 1280, 720, 960, 720},
      {1024, 768, 854, 480, 640, 480},    {800, 450, 1280, 720, 800, 450},  // never enlarged
      {5000, 3, 1280, 800, 1280, 1},  // a side never drops to 0
  };
  for (const Case& c : cases) {
    const RgbaImage out = shrink_to_fit(solid(c.w, c.h, 200, 40, 10), c.max_w, c.max_h);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
    ASSERT_EQ(out.pixels.size(), std::size_t{out.width} * out.height * 4);
    // Channel order and alpha survive the scaler.
    const std::size_t mid = (std::size_t{out.height / 2} * out.width + out.width / 2) * 4;
    EXPECT_NEAR(out.pixels[mid], 200, 2);
    EXPECT_NEAR(out.pixels[mid + 1], 40, 2);
    EXPECT_NEAR(out.pixels[mid + 2], 10, 2);
    EXPECT_EQ(out.pixels[mid + 3], 255);
  }
  EXPECT_EQ(shrink_to_fit(RgbaImage{}, 100, 100).width, 0u);
  EXPECT_EQ(shrink_to_fit(RgbaImage{10, 10, {}}, 5, 5).width, 0u);  // pixels missing
}

TEST(ShotImages, EncodeIsBaseline420AtTheGivenQuality) {
  const RgbaImage img = solid(640, 360, 255, 0, 0);
  const auto q80 = encode_jpeg(img, 80);
  ASSERT_TRUE(q80);
  EXPECT_TRUE(is_baseline(*q80));
  const auto d = decode(*q80);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 640);
  EXPECT_EQ(d->height, 360);
  EXPECT_EQ(d->subsampling, TJSAMP_420);
  EXPECT_NEAR(d->rgb[0], 254, 3);
  EXPECT_NEAR(d->rgb[1], 0, 3);
  // A busier picture shrinks with the quality.
  RgbaImage noise = solid(320, 240, 0, 0, 0);
  for (std::size_t i = 0; i < noise.pixels.size(); ++i)
    noise.pixels[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  EXPECT_LT(encode_jpeg(noise, 30)->size(), encode_jpeg(noise, 90)->size());
  EXPECT_FALSE(encode_jpeg(RgbaImage{}, 80));
  EXPECT_FALSE(encode_jpeg(RgbaImage{4, 4, std::vector<std::uint8_t>(8)}, 80));
}

TEST(ShotMonitors, ChoiceOfMonitors) {
  const os::Monitor a{0, 0, 1920, 1080, false};
  const os::Monitor b{1920, 0, 2560, 1440, true};
  const os::Monitor c{4480, 0, 1280, 1024, false};
  auto xs = [](const std::vector<os::Monitor>& v) {
    std::vector<std::int32_t> out;
    for (const auto& m : v)
      out.push_back(m.x);
    return out;
  };
  EXPECT_EQ(xs(choose_monitors({a, b, c}, true)), std::vector<std::int32_t>{1920});
  EXPECT_EQ(xs(choose_monitors({a, b, c}, false)), (std::vector<std::int32_t>{0, 1920, 4480}));
  EXPECT_EQ(xs(choose_monitors({a, c}, true)), std::vector<std::int32_t>{0});  // no primary
  EXPECT_TRUE(choose_monitors({}, true).empty());
}

TEST(ShotMonitors, TheHarnessScreenIsOneMonitor) {
  if (!has_display()) GTEST_SKIP() << "no X";
  const auto all = screenshot_monitors(false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].width, 1920u);
  EXPECT_EQ(all[0].height, 1080u);
  // Xvfb flags no monitor primary: the first one serves.
  ASSERT_EQ(screenshot_monitors(true).size(), 1u);
}

// The bytes on the wire, against a boundary fixed by the test.
class ShotUpload : public test::AgentCoreTest {};

// A one-request HTTP server that keeps the raw request bytes (the development server parses
// multipart bodies away).
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/agent/screenshot";
  }
  // Headers (up to the blank line) and the body.
  std::string head;
  std::string body;

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    std::string data;
    char buf[65536];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      const auto end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        const auto cl = data.find("Content-Length: ");
        need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16)));
      }
    }
    const auto end = data.find("\r\n\r\n");
    head = data.substr(0, end);
    body = end == std::string::npos ? "" : data.substr(end + 4);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::send(c, reply.data(), reply.size(), 0);
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ShotUpload, MultipartBodyByteForByte) {
  set_upload_random_source([] { return std::uint64_t{255}; });
  const std::string image("\xff\xd8 jpeg \r\n--bytes\x00\xff\xd9", 20);
  RawServer raw;
  const auto r = upload_shot(raw.url(), std::string("tok-1"), image, "shot.jpg", "image/jpeg",
                             {{"act", "87"}, {"at", "1700"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string b = "----Pellomatic00000000000000ff";
  ASSERT_EQ(b.size(), 30u);
  const std::string want =
      "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"act\"\r\n\r\n87\r\n" + "--" + b +
      "\r\n" + "Content-Disposition: form-data; name=\"at\"\r\n\r\n1700\r\n" + "--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"shot\"; filename=\"shot.jpg\"\r\n" +
      "Content-Type: image/jpeg\r\n\r\n" + image + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(raw.body, want);
  EXPECT_NE(raw.head.find("POST /api/agent/screenshot HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(raw.head.find("\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\n"),
            std::string::npos)
      << raw.head;
  EXPECT_NE(raw.head.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
}

TEST_F(ShotUpload, ServerReadsThePartsBack) {
  const std::string image("\xff\xd8 jpeg \r\n--bytes\x00\xff\xd9", 20);
  const auto r = upload_shot(server_.base_url() + "/api/agent/screenshot", std::string("tok-1"),
                             image, "shot.png", "image/png", {{"act", "87"}, {"at", "1700"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::lock_guard lock(server_.mutex());
  const Json& shot = server_.state()["screenshots"][0];
  EXPECT_EQ(shot["fields"], (Json{{"act", "87"}, {"at", "1700"}}));
  EXPECT_EQ(shot["filename"], "shot.png");
  EXPECT_EQ(shot["contentType"], "image/png");
  const auto& bytes = shot["image"].get_binary();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), image);
}

TEST_F(ShotUpload, FreshBoundaryPerUploadAndNoTokenNoHeader) {
  std::uint64_t next = 0x0123456789abcdefULL;
  set_upload_random_source([&] { return next++; });
  const std::string url = server_.base_url() + "/api/agent/screenshot";
  ASSERT_TRUE(upload_shot(url, std::nullopt, "x", "shot.png", "image/png", {{"act", "1"}}));
  ASSERT_TRUE(upload_shot(url, std::nullopt, "x", "shot.png", "image/png", {{"act", "1"}}));
  const auto got = server_.requests("/api/agent/screenshot");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Content-Type"),
            "multipart/form-data; boundary=----Pellomatic0123456789abcdef");
  EXPECT_EQ(got[1].header("Content-Type"),
            "multipart/form-data; boundary=----Pellomatic0123456789abcdf0");
  EXPECT_EQ(got[0].header("Authorization"), "");
}

// take_screenshot's decisions. The screen is the harness's; without X the capture finds no
// monitor and the call ends false after the decisions.
class Shots : public test::AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    set_running();
    os_.set_window("Quarterly report", "/usr/bin/libreoffice");
    auto s = ctx();
    s->config["restrictedApps"] = Json::array({"secretapp", "online banking"});
    s->online = true;
  }

  std::int64_t shots() { return ctx()->shots; }
  std::size_t uploads() { return server_.count("/api/agent/screenshot"); }
};

TEST_F(Shots, RefusedWhenTheStateForbidsIt) {
  struct Case {
    const char* name;
    std::function<void(AgentState&)> edit;
    bool allowed;
  };
  const Case cases[] = {
      {"signed out", [](AgentState& s) { s.token.reset(); }, false},
      {"not tracking", [](AgentState& s) { s.tracking = false; }, false},
      {"paused", [](AgentState& s) { s.paused = true; }, false},
      {"auto-paused", [](AgentState& s) { s.auto_paused = true; }, false},
      {"locked", [](AgentState& s) { s.locked = true; }, false},
      {"break",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}};
       },
       false},
      {"break, 1",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}, {"screenshotsDuringBreak", 1}};
       },
       false},
      {"break, \"true\"",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}, {"screenshotsDuringBreak", "true"}};
       },
       false},
      {"break, true",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}, {"screenshotsDuringBreak", true}};
       },
       true},
      {"no break", [](AgentState&) {}, true},
  };
  for (const Case& c : cases) {
    {
      auto s = ctx();
      s->token = dev::kDevToken;
      s->tracking = true;
      s->paused = s->auto_paused = s->locked = false;
      s->breaks = Json();
      // A batch a second ago: an allowed call ends as "too recent" (true) without capturing.
      s->last_shot_at = now() - 1000;
      c.edit(*s);
    }
    EXPECT_EQ(take_screenshot(), c.allowed) << c.name;
    EXPECT_EQ(shots(), 0) << c.name;
  }
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(Shots, RestrictedAppInFrontIsSkippedAndNamed) {
  os_.set_window("Vault", "/opt/secretapp/secretapp");
  EXPECT_FALSE(take_screenshot());
  {
    auto s = ctx();
    EXPECT_EQ(s->skips, 1);
    EXPECT_EQ(s->last_skip, "secretapp");
  }
  // A process that cannot be named: the title stands for it.
  os_.set_window("Online Banking \xe2\x80\x94 Statement", "");
  clock_->advance(3001ms);  // past the probe cache
  EXPECT_FALSE(take_screenshot());
  {
    auto s = ctx();
    EXPECT_EQ(s->skips, 2);
    EXPECT_EQ(s->last_skip, "Online Banking \xe2\x80\x94 Statement");
    EXPECT_EQ(s->shots, 0);
  }
  EXPECT_EQ(uploads(), 0u);
  EXPECT_FALSE(desktop_->events().empty()) << "the status is refreshed";
}

TEST_F(Shots, HalfPeriodGap) {
  struct Case {
    Json interval;  // "screenshotInterval"
    std::int64_t ago_ms;
    bool too_recent;
  };
  const Case cases[] = {
      {6, 4 * 60'000, true},      {6, 299'999, true},     {6, 300'000, false},
      {6, 5 * 60'000 + 1, false}, {0.5, 1'799'999, true}, {0.5, 1'800'000, false},
      {120, 29'999, true},        {120, 30'000, false},   {Json(), 299'999, true},
  };
  for (const Case& c : cases) {
    {
      auto s = ctx();
      if (c.interval.is_null()) {
        s->config.erase("screenshotInterval");
      } else {
        s->config["screenshotInterval"] = c.interval;
      }
      s->last_shot_at = now() - c.ago_ms;
      s->shots = 0;
    }
    const bool result = take_screenshot();
    if (c.too_recent) {
      EXPECT_TRUE(result) << c.interval << " " << c.ago_ms;
      EXPECT_EQ(shots(), 0) << c.interval << " " << c.ago_ms;
    } else {
      // Goes on to capture: a batch with a screen, nothing without one.
      EXPECT_EQ(result, has_display()) << c.interval << " " << c.ago_ms;
      EXPECT_EQ(shots(), has_display() ? 1 : 0) << c.interval << " " << c.ago_ms;
    }
    clock_->advance(3001ms);
  }
}

TEST_F(Shots, CapturedBatchIsUploadedAndCounted) {
  if (!has_display()) GTEST_SKIP() << "no X";
  os_.set_idle(4);  // act 88
  (*prefs())["shotNotif"] = true;
  ASSERT_TRUE(take_screenshot());
  ASSERT_TRUE(settle());
  EXPECT_EQ(uploads(), 1u);
  {
    auto s = ctx();
    EXPECT_EQ(s->shots, 1);
    EXPECT_EQ(s->last_shot_at, now());
    EXPECT_NE(s->last_shot.find(' '), std::string::npos) << s->last_shot;
    EXPECT_EQ(s->online, std::optional<bool>(true));
  }
  Json shot;
  {
    std::lock_guard lock(server_.mutex());
    shot = server_.state()["screenshots"][0];
  }
  EXPECT_EQ(shot["fields"], (Json{{"act", "88"}}));
  EXPECT_EQ(shot["filename"], "shot.jpg");
  EXPECT_EQ(shot["contentType"], "image/jpeg");
  const auto& bytes = shot["image"].get_binary();
  const auto d = decode(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1280);  // 1920 x 1080 within 1280 x 800
  EXPECT_EQ(d->height, 720);
  EXPECT_TRUE(eventually([&] { return notices_titled("Pellomatic").size() == 1; }));
  EXPECT_EQ(notices_titled("Pellomatic")[0].body, "Screenshot captured");
}

// What becomes of one captured picture, by the server's answer.
struct UploadCase {
  int status;  // 0: the server cannot be reached
  bool queued;
  std::optional<bool> online;  // after the call; nullopt: unchanged (stays "unknown")
};

class ShotUploadResult : public Shots, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(ShotUploadResult, QueuedDroppedOrDelivered) {
  if (!has_display()) GTEST_SKIP() << "no X";
  const UploadCase c = GetParam();
  ctx()->online.reset();  // not yet known: counts as online
  if (c.status == 0) {
    unreachable();
  } else if (c.status != 200) {
    server_.set_fault("POST", "/api/agent/screenshot", dev::Fault{c.status, "{}"});
  }
  ASSERT_TRUE(take_screenshot());
  ASSERT_TRUE(settle());
  EXPECT_EQ(list_offline_shots().size(), c.queued ? 1u : 0u);
  EXPECT_EQ(ctx()->online, c.online);
  EXPECT_EQ(ctx()->shots, 1) << "every picture counts, whatever became of it";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShotUploadResult,
    ::testing::Values(UploadCase{0, true, false}, UploadCase{200, false, true},
                      UploadCase{401, true, std::nullopt}, UploadCase{408, true, std::nullopt},
                      UploadCase{429, true, std::nullopt}, UploadCase{403, false, true},
                      UploadCase{404, false, true}, UploadCase{500, true, std::nullopt},
                      UploadCase{503, true, std::nullopt}, UploadCase{302, true, std::nullopt}),
    [](const auto& p) { return "status_" + std::to_string(p.param.status); });

TEST_F(Shots, QueuedShotsGoFirstEvenOnline) {
  if (!has_display()) GTEST_SKIP() << "no X";
  queue_offline_shot("older", 50, now() - 60'000);
  // The flush would send the queue at once: keep the server refusing for the moment.
  server_.set_fault("POST", "/api/agent/screenshot", dev::Fault{500, "{}"});
  ASSERT_TRUE(take_screenshot());
  ASSERT_TRUE(settle());
  EXPECT_EQ(list_offline_shots().size(), 2u) << "the new picture waits behind the old one";
  EXPECT_GE(uploads(), 1u) << "the flush was started";
}

TEST_F(Shots, PictureOfAKnownScreen) {
  if (!has_display()) GTEST_SKIP() << "no X";
  test::InputLock input;  // no other test's input or window meanwhile
  // A window filled with a known test pattern, raised in front of everything.
  const std::string tag = "pm-pattern-" + std::to_string(getpid());
  const std::string pattern = "/tmp/" + tag + ".png";
  ASSERT_EQ(std::system(("convert -size 1920x1080 gradient:'#ff0000-#0000ff' -fill white "
                         "-draw 'rectangle 760,340 1160,740' " +
                         pattern)
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("display -geometry 1920x1080+0+0 -title " + tag + " " + pattern +
                         " >/dev/null 2>&1 & echo $! > /tmp/" + tag + ".pid")
                            .c_str()),
            0);
  const auto monitors = screenshot_monitors(true);
  ASSERT_FALSE(monitors.empty());
  // Pixel (x, y) of a picture `scale` times the screen's size.
  auto at = [](const Decoded& d, double scale, int x, int y) {
    const auto px = static_cast<std::size_t>(x * scale);
    const auto py = static_cast<std::size_t>(y * scale);
    const std::size_t i = (py * static_cast<std::size_t>(d.width) + px) * 3;
    return std::array<int, 3>{d.rgb[i], d.rgb[i + 1], d.rgb[i + 2]};
  };
  auto pure_white = [](std::array<int, 3> p) { return p[0] > 248 && p[1] > 248 && p[2] > 248; };
  // The centre is the white square; the gradient runs from red at the top to blue below, so
  // the channels are in their places (and a limited colour range would grey the white).
  auto pattern_ok = [&](const Decoded& d, double scale) {
    const auto top = at(d, scale, 960, 40);
    const auto bottom = at(d, scale, 960, 990);
    const auto middle = at(d, scale, 1400, 540);
    return pure_white(at(d, scale, 960, 540)) && top[0] > 238 && top[2] < 20 && bottom[0] < 60 &&
           bottom[2] > 180 && middle[0] > 95 && middle[2] > 95;
  };
  // A region of odd size shrunk by more than two: 2 x 2 means first, then odd planes.
  const os::Monitor odd{1, 1, 1917, 1077, true};
  std::string jpeg;
  std::optional<Decoded> shot, whole, road, small;
  // Other tests may put windows on the same screen: raise ours until the captures show it.
  const bool seen = eventually(
      [&] {
        std::system(("xdotool search --name " + tag + " windowactivate >/dev/null 2>&1").c_str());
        std::this_thread::sleep_for(100ms);
        // The screenshot's road, the same screen unscaled, and the RGBA road of the recording.
        const auto scaled = capture_jpeg(monitors[0], 1280, 800, 80);
        const auto full = capture_jpeg(monitors[0], 4000, 4000, 80);
        const auto rgba = os::capture_monitor(monitors[0]);
        const auto reduced = capture_jpeg(odd, 600, 400, 80);
        if (!scaled || !full || !rgba || !reduced) return false;
        small = decode(*reduced);
        jpeg = *scaled;
        shot = decode(jpeg);
        whole = decode(*full);
        road = decode(*encode_jpeg(shrink_to_fit(*rgba, 1280, 800), 80));
        return shot && whole && road && small && pattern_ok(*shot, 2.0 / 3) &&
               pattern_ok(*whole, 1.0) && pattern_ok(*road, 2.0 / 3) &&
               pattern_ok(*small, 600.0 / 1917);
      },
      10s);
  std::system(("kill $(cat /tmp/" + tag + ".pid); rm -f /tmp/" + tag + ".*").c_str());
  test::write_text("/tmp/pm-shot-agent.jpg", jpeg);
  ASSERT_TRUE(seen) << "the pattern never showed right; see /tmp/pm-shot-agent.jpg";
  EXPECT_EQ(shot->width, 1280);
  EXPECT_EQ(shot->height, 720);
  EXPECT_EQ(whole->width, 1920);
  EXPECT_EQ(whole->height, 1080);
  EXPECT_EQ(road->width, 1280);
  EXPECT_EQ(road->height, 720);
  EXPECT_EQ(small->width, 600);
  EXPECT_EQ(small->height, 337);
}

}  // namespace
}  // namespace pm
