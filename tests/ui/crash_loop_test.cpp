// The real agent killed at random moments, again and again, while it tracks with the server out
// of reach and records; then started once more with the server back. Nothing it kept may be
// lost or left behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <set>

#include "agent/offline_queue.h"
#include "agent_test.h"
#include "capture/media_probe.h"
#include "lib/setup.h"
#include "recorder/recordings.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CrashLoop : public test::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    PM_NEEDS(test::have_ffprobe(), "ffprobe");
  }

  void set_recording(bool on) {
    std::lock_guard lock(server_.mutex());
    server_.state()["config"]["recording"]["on"] = on;
    server_.state()["config"]["recording"]["segmentMin"] = 10;
  }

  // The file of every finished upload, by the start time it was announced with.
  std::map<std::int64_t, std::string> uploads() {
    std::map<std::int64_t, std::string> out;
    std::lock_guard lock(server_.mutex());
    const Json& all = server_.state()["recording"]["uploads"];
    if (!all.is_object()) return out;
    for (const auto& [id, up] : all.items()) {
      if (!up.value("done", false) || !up.contains("file")) continue;
      const auto& bytes = up["file"].get_binary();
      out[up["start"].value("start", std::int64_t{0})] = std::string(bytes.begin(), bytes.end());
    }
    return out;
  }

  // The "at" of every heartbeat the server accepted.
  std::set<std::int64_t> heartbeats_received() {
    std::set<std::int64_t> out;
    for (const auto& r : server_.requests("/api/agent/heartbeat")) {
      if (auto at = json_int(r.json(), "at")) out.insert(*at);
    }
    return out;
  }
};

TEST_F(CrashLoop, KilledAtRandomMomentsItLosesNothingAndLeavesNothingStale) {
  // Out of reach for everything that waits on disk (heartbeats, the sync that marks the agent
  // online, recording uploads); the sign-in and the policy still answer, so it tracks.
  for (const char* path : {"/api/agent/heartbeat", "/api/agent/sync"})
    server_.set_fault("POST", path, dev::Fault{.reset = true});
  server_.set_fault("GET", "/api/agent/sync", dev::Fault{.reset = true});
  server_.set_fault("POST", "/api/agent/recording/start", dev::Fault{.reset = true});
  set_recording(true);
  write_prefs({{"v420", true},
               {"autoStart", true},
               {"extra", "kept"},
               {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}});

  // Thirty kills. Most at a random moment early in the run (start-up, sign-in, the first
  // heartbeats, the recording's first frames), but never once the recording holds a whole
  // fragment; four a random moment after the recording's first fragment is on disk, however
  // long the agent takes to get there. So a few recordings survive, and one upload run (six
  // files) takes them all.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kRounds = 30;
  constexpr int kLateRounds = 4;
  std::vector<bool> late(kRounds, false);
  std::fill(late.begin(), late.begin() + kLateRounds, true);
  std::shuffle(late.begin(), late.end(), rng);
  const auto wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::int64_t launched_at = wall_ms();
    auto agent = launch();
    const auto recording_whole = [&] {
      return recording_with_whole_fragment(launched_at).has_value();
    };
    if (late[round]) {
      EXPECT_TRUE(test::eventually(recording_whole, 60s)) << "the agent never recorded";
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng)));
    } else {
      const std::chrono::milliseconds moment(std::uniform_int_distribution<int>(300, 4500)(rng));
      test::eventually(recording_whole, moment);
    }
    agent->signal(SIGKILL);
    ASSERT_TRUE(agent->wait_exit(5s));
  }

  // What must reach the server, read from a copy of the data folder by the agent's own
  // readers, so the agent's final run finds the folder exactly as the last kill left it.
  const fs::path copy = home_.path() / "copy";
  fs::copy(data_dir(), copy, fs::copy_options::recursive);
  load_local_state(copy);
  std::set<std::int64_t> queued;
  for (const Json& hb : *offline_queue()) {
    auto at = json_int(hb, "at");
    ASSERT_TRUE(at) << hb.dump();
    queued.insert(*at);
  }
  prepare_recordings_folder();
  std::set<std::int64_t> recorded;
  for (const auto& name : list_recordings())
    recorded.insert(recording_name_time(name));
  EXPECT_FALSE(queued.empty()) << "no heartbeat was ever queued";
  // Each late kill left a whole fragment at least.
  EXPECT_GE(recorded.size(), static_cast<std::size_t>(kLateRounds));

  // The server is back; the company has stopped recording, so the folder can empty.
  server_.clear_faults();
  server_.clear_requests();
  set_recording(false);
  auto agent = launch();
  const bool all_heartbeats = test::eventually(
      [&] {
        const auto got = heartbeats_received();
        return std::includes(got.begin(), got.end(), queued.begin(), queued.end());
      },
      60s);
  EXPECT_TRUE(all_heartbeats) << queued.size() << " queued, " << heartbeats_received().size()
                              << " arrived";
  // Six go per upload run, and a run follows every minute: more than six (a kill that met a
  // fragment just made whole) take a run more.
  const int upload_runs = std::max(1, static_cast<int>((recorded.size() + 5) / 6));
  const bool all_recordings = test::eventually(
      [&] {
        const auto got = uploads();
        return std::all_of(recorded.begin(), recorded.end(),
                           [&](std::int64_t start) { return got.count(start) == 1; });
      },
      60s * upload_runs);
  EXPECT_TRUE(all_recordings) << recorded.size() << " recordings, " << uploads().size()
                              << " uploaded";
  // Signed in with the session that survived every kill.
  const auto me = server_.requests("/api/me");
  ASSERT_FALSE(me.empty());
  EXPECT_EQ(me.front().header("Authorization"), "Bearer dev-token-ana");
  for (const auto& [start, file] : uploads()) {
    const fs::path mp4 = home_.path() / ("up-" + std::to_string(start) + ".mp4");
    test::write_text(mp4, file);
    const Json video = test::probe_video(mp4);
    EXPECT_FALSE(video.is_null()) << start;
    EXPECT_NE(video["stream"].value("nb_read_frames", "0"), "0") << start;
  }

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(8s), 0);

  const auto prefs_json = parse_json(test::read_text(data_dir() / "wl-prefs.json").value_or(""));
  ASSERT_TRUE(prefs_json && prefs_json->is_object());
  EXPECT_EQ(prefs_json->value("extra", ""), "kept");
  EXPECT_EQ(prefs_json->value("autoStart", false), true);
  ASSERT_TRUE((*prefs_json)["session"].is_object());
  EXPECT_EQ((*prefs_json)["session"].value("server", ""), server_.base_url());
  // Nothing stale: no temporary file, no unfinished or unsent recording, no sidecar without
  // its image. Screenshots may still wait for their turn (five go per flush), each one whole.
  for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(name.find(".tmp-"), std::string::npos);
    EXPECT_FALSE(name.starts_with("rec_"));
    if (name.starts_with("shot_") && name.ends_with(".json")) {
      EXPECT_TRUE(fs::exists(e.path().parent_path() / name.substr(0, name.size() - 5)));
    } else if (name.starts_with("shot_")) {
      const std::string jpeg = test::read_text(e.path()).value_or("");
      EXPECT_TRUE(jpeg.starts_with("\xFF\xD8") && jpeg.ends_with("\xFF\xD9"));
    }
  }
}

}  // namespace
}  // namespace pm
