#include "agent/offline_queue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/core_fixture.h"
#include "devserver/routes_tracking.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using dev::Fault;
using test::AgentCoreTest;

class OfflineQueueTest : public AgentCoreTest {
 protected:
  void queue_heartbeats(int n) {
    {
      auto q = offline_queue();
      for (int i = 0; i < n; ++i)
        q->push_back(Json{{"act", i}, {"at", now() - 1'000 * (n - i)}, {"interval", 15}});
    }
    save_heartbeat_queue();
  }
  void script_heartbeats(const Json& statuses) {
    server_state([&](Json& s) { s["tracking"]["heartbeatStatuses"] = statuses; });
  }
  Json file_queue() {
    return parse_json(test::read_text(heartbeat_queue_path()).value_or("")).value_or(Json());
  }
  std::vector<int> sent_acts() {
    std::vector<int> out;
    for (const auto& b : bodies("/api/agent/heartbeat"))
      out.push_back(b["act"].get<int>());
    return out;
  }
  void run_flush() {
    FLUSH_RUNNING = true;
    flush_offline_queue();
    EXPECT_FALSE(FLUSH_RUNNING);
    ASSERT_TRUE(settle());
  }
  // A queued screenshot made by hand: image bytes and an optional sidecar text.
  void put_shot(const std::string& name, const std::string& bytes,
                const std::optional<std::string>& sidecar) {
    test::write_text(offline_dir() / name, bytes);
    if (sidecar) test::write_text(offline_dir() / (name + ".json"), *sidecar);
  }
  bool exists(const std::string& name) { return fs::exists(offline_dir() / name); }
};

TEST_F(OfflineQueueTest, EmptyRunStillWritesTheFileAndRefreshes) {
  const auto events_before = desktop_->events().size();
  run_flush();
  EXPECT_EQ(test::read_text(heartbeat_queue_path()), "[]");
  EXPECT_EQ(desktop_->events().size(), events_before + 1);
  EXPECT_EQ(desktop_->events().back().name, "status");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OfflineQueueTest, RepliesDecideWhatStaysAndWhenTheRunEnds) {
  struct Case {
    const char* name;
    Json statuses;
    std::vector<int> sent;
    std::vector<int> left;
  };
  const Case cases[] = {
      {"200, 400, 503", {200, 400, 503}, {0, 1, 2}, {2}},
      {"401 first", {401}, {0}, {0, 1, 2}},
      {"408 second", {200, 408}, {0, 1}, {1, 2}},
      {"429", {429}, {0}, {0, 1, 2}},
      {"302", {302}, {0}, {0, 1, 2}},
      {"404 and 422 drop", {404, 422}, {0, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offline_queue()->clear();
    queue_heartbeats(3);
    put_shot("shot_100_0001.jpg", "jpeg", R"({"act":1,"at":100})");
    script_heartbeats(c.statuses);
    server_.clear_requests();
    run_flush();
    EXPECT_EQ(sent_acts(), c.sent);
    Json left = Json::array();
    for (int act : c.left)
      left.push_back(act);
    Json in_memory = Json::array();
    for (const auto& hb : *offline_queue())
      in_memory.push_back(hb["act"]);
    EXPECT_EQ(in_memory, left);
    // The file holds the same queue: saved on the early end as on the normal one.
    Json on_file = Json::array();
    for (const auto& hb : file_queue())
      on_file.push_back(hb["act"]);
    EXPECT_EQ(on_file, left);
    // Screenshots go only once the heartbeats are through.
    EXPECT_EQ(server_.count("/api/agent/screenshot"), c.left.empty() ? 1u : 0u);
    fs::remove(offline_dir() / "shot_100_0001.jpg");
    fs::remove(offline_dir() / "shot_100_0001.jpg.json");
  }
}

TEST_F(OfflineQueueTest, RunsAreBoundedAndSaveEveryTwentieth) {
  queue_heartbeats(250);
  for (int i = 0; i < 7; ++i)
    put_shot("shot_" + std::to_string(1'000 + i) + "_0001.jpg", "jpeg", std::nullopt);
  // What the file holds while each heartbeat is being answered.
  std::mutex seen_mutex;
  std::vector<std::size_t> on_file;
  dev::on_heartbeat(server_, [&](const Json&) {
    const auto n = file_queue().size();
    std::lock_guard lock(seen_mutex);
    on_file.push_back(n);
  });
  run_flush();
  dev::on_heartbeat(server_, {});

  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 200u);
  EXPECT_EQ(offline_queue()->size(), 50u);
  EXPECT_EQ(file_queue().size(), 50u);
  EXPECT_EQ(server_.count("/api/agent/screenshot"), 5u);
  ASSERT_EQ(on_file.size(), 200u);
  // Saved after removals 1, 21, 41, ... 181: request k sees the save after removal
  // 1 + 20 * floor((k - 2) / 20).
  EXPECT_EQ(on_file[0], 250u);
  for (std::size_t k = 2; k <= 200; ++k) {
    const std::size_t saved_after = 1 + 20 * ((k - 2) / 20);
    ASSERT_EQ(on_file[k - 1], 250 - saved_after) << "request " << k;
  }
  // The next run sends the rest.
  run_flush();
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 250u);
  EXPECT_TRUE(offline_queue()->empty());
  EXPECT_EQ(list_offline_shots().size(), 0u);
}

TEST_F(OfflineQueueTest, ScreenshotsCarryTheirSidecarFields) {
  put_shot("shot_1780000000000_0001.jpg", "JPEG-A", R"({"act":42.5,"at":1780000000123})");
  put_shot("shot_1780000000001_0002.jpg", "JPEG-B", std::nullopt);        // no sidecar
  put_shot("shot_1780000000002_0003.png", "PNG-C", "not json");           // damaged sidecar
  put_shot("shot_1780000000003_0004.jpg", "JPEG-D", R"({"at":"soon"})");  // "at" not a number
  fs::create_directory(offline_dir() / "shot_1780000000004_0005.jpg");    // cannot be read
  run_flush();
  Json received;
  server_state([&](Json& st) { received = st["screenshots"]; });
  ASSERT_EQ(received.size(), 4u);
  struct Expect {
    const char* bytes;
    const char* act;
    const char* at;
    const char* file;
    const char* type;
  };
  const Expect expected[] = {
      {"JPEG-A", "43", "1780000000123", "shot.jpg", "image/jpeg"},
      {"JPEG-B", "0", "1780000000001", "shot.jpg", "image/jpeg"},
      {"PNG-C", "0", "1780000000002", "shot.png", "image/png"},
      {"JPEG-D", "0", "1780000000003", "shot.jpg", "image/jpeg"},
  };
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& shot = received[i];
    const auto& image = shot["image"].get_binary();
    EXPECT_EQ(std::string(image.begin(), image.end()), expected[i].bytes);
    EXPECT_EQ(shot["fields"], Json({{"act", expected[i].act}, {"at", expected[i].at}}));
    EXPECT_EQ(shot["filename"], expected[i].file);
    EXPECT_EQ(shot["contentType"], expected[i].type);
  }
  for (const auto& r : server_.requests("/api/agent/screenshot"))
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + dev::kDevToken);
  // Sent (or unreadable) means gone, sidecars too.
  EXPECT_TRUE(list_offline_shots().empty());
  EXPECT_FALSE(exists("shot_1780000000000_0001.jpg.json"));
}

// A 4xx drops a heartbeat only as the server's own JSON refusal; a proxy's page (a 404 from a
// gateway that misroutes the address) ends the run and keeps the whole queue.
TEST_F(OfflineQueueTest, AProxysPageKeepsTheQueue) {
  queue_heartbeats(5);
  server_.set_fault("POST", "/api/agent/heartbeat",
                    Fault{.status = 404,
                          .body = "<html><h1>404 Not Found</h1></html>",
                          .content_type = "text/html"});
  run_flush();
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 1u);
  EXPECT_EQ(offline_queue()->size(), 5u);
  EXPECT_EQ(stored_heartbeats().size(), 5u);

  // The server's own refusal drops that one only, and the run goes on.
  server_.set_fault("POST", "/api/agent/heartbeat",
                    Fault{.status = 404, .body = R"({"error":"Unknown device"})", .times = 1});
  run_flush();
  EXPECT_EQ(offline_queue()->size(), 0u);
  EXPECT_EQ(stored_heartbeats().size(), 0u);
  EXPECT_EQ(sent_acts(), (std::vector<int>{0, 0, 1, 2, 3, 4}));
}

TEST_F(OfflineQueueTest, ScreenshotRepliesKeepOrDrop) {
  struct Case {
    const char* name;
    Fault fault;  // status 0: no answer
    bool kept;
    std::optional<bool> online;
  };
  const Case cases[] = {
      {"2xx", Fault{.status = 201}, false, {}},
      {"refused for good", Fault{.status = 413, .body = R"({"error":"Too large"})"}, false, {}},
      {"a proxy's page", Fault{.status = 413, .body = "<html>Too large</html>"}, true, {}},
      {"later: 401", Fault{.status = 401}, true, {}},
      {"later: 503", Fault{.status = 503}, true, {}},
      {"no answer", Fault{}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx()->server = server_.base_url();
    ctx()->online.reset();
    put_shot("shot_5_0001.jpg", "a", R"({"act":1,"at":5})");
    put_shot("shot_6_0002.jpg", "b", R"({"act":1,"at":6})");
    if (c.fault.status == 0) {
      unreachable();
    } else {
      server_.set_fault("POST", "/api/agent/screenshot", c.fault);
    }
    run_flush();
    EXPECT_EQ(list_offline_shots().size(), c.kept ? 2u : 0u);
    EXPECT_EQ(exists("shot_5_0001.jpg.json"), c.kept);
    EXPECT_EQ(ctx()->online, c.online);
    server_.clear_faults();
    for (const auto& name : list_offline_shots())
      remove_queued_shot(name);
  }
}

// A redirect to another port is the server's answer "later", not a way to send the queue (a
// 302 used to turn the heartbeat into a GET whose 200 emptied the queue; a 307 re-posted it):
// the other port gets no request, no body and no token, and the queue stays whole.
TEST_F(OfflineQueueTest, ARedirectKeepsTheQueueAndSendsNothingElsewhere) {
  dev::DevServer other;
  ASSERT_GT(other.start(), 0);
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    queue_heartbeats(3);
    put_shot("shot_5_0001.jpg", "a", R"({"act":1,"at":5})");
    const Json before = file_queue();
    for (const char* path : {"/api/agent/heartbeat", "/api/agent/screenshot"})
      server_.set_fault("POST", path, Fault{.status = status, .location = other.base_url() + path});
    run_flush();
    EXPECT_EQ(offline_queue()->size(), 3u);
    EXPECT_EQ(file_queue(), before);
    server_.clear_faults();
    server_.set_fault(
        "POST", "/api/agent/screenshot",
        Fault{.status = status, .location = other.base_url() + "/api/agent/screenshot"});
    offline_queue()->clear();
    run_flush();  // the screenshots' turn
    EXPECT_EQ(list_offline_shots(), std::vector<std::string>{"shot_5_0001.jpg"});
    EXPECT_TRUE(other.requests().empty());
    server_.clear_faults();
    remove_queued_shot("shot_5_0001.jpg");
  }
}

// An image that could not be written leaves no sidecar behind, and a sidecar whose image is
// gone goes with the next pruning.
TEST_F(OfflineQueueTest, NoSidecarOutlivesItsImage) {
  put_shot("shot_1780000000000_0001.jpg.json", R"({"act":1,"at":1})", std::nullopt);  // orphan
  put_shot("shot_1780000000001_0002.jpg", "b", R"({"act":1,"at":1780000000001})");
  // A folder where the image should go: the write fails.
  OFFLINE_SHOT_SEQ = 2;
  const auto at = now();
  char seq[8];
  std::snprintf(seq, sizeof seq, "%04d", 3);
  const std::string blocked = "shot_" + std::to_string(at) + "_" + seq + ".jpg";
  fs::create_directory(offline_dir() / blocked);
  queue_offline_shot("JPEG", 50, at);
  EXPECT_FALSE(exists(blocked + ".json"));
  EXPECT_FALSE(exists("shot_1780000000000_0001.jpg.json"));
  EXPECT_TRUE(exists("shot_1780000000001_0002.jpg.json"));
}

TEST_F(OfflineQueueTest, QueuedShotsAreNamedInOrder) {
  // Counting an empty queue makes no folder.
  fs::remove_all(app_context().data_dir / "offline");
  EXPECT_EQ(queued_count(), 0u);
  EXPECT_FALSE(fs::exists(app_context().data_dir / "offline"));
  queue_offline_shot("first", 80, 1'780'000'000'000);
  queue_offline_shot("second", 12, 1'780'000'000'000);  // a second monitor, same moment
  queue_offline_shot("third", 0, 1'779'999'999'999);
  EXPECT_EQ(list_offline_shots(),
            (std::vector<std::string>{"shot_1779999999999_0003.jpg", "shot_1780000000000_0001.jpg",
                                      "shot_1780000000000_0002.jpg"}));
  EXPECT_EQ(test::read_text(offline_dir() / "shot_1780000000000_0002.jpg"), "second");
  EXPECT_EQ(test::read_text(offline_dir() / "shot_1780000000000_0002.jpg.json"),
            R"({"act":12,"at":1780000000000})");
  offline_queue()->push_back(Json{{"at", now()}});
  EXPECT_EQ(queued_count(), 4u);
  // Anything else in the folder is not a queued screenshot.
  test::write_text(offline_dir() / "notes.txt", "x");
  test::write_text(offline_dir() / "shot_1.jpeg", "x");
  test::write_text(offline_dir() / "Shot_1_0001.jpg", "x");
  EXPECT_EQ(queued_count(), 4u);
}

TEST_F(OfflineQueueTest, PruningByAgeAndSize) {
  const std::int64_t week_ago = now() - 604'800'000;
  {
    auto q = offline_queue();
    q->push_back(Json{{"act", 1}, {"at", week_ago - 1}});  // too old
    q->push_back(Json{{"act", 2}, {"at", week_ago}});      // just in time
    q->push_back(Json{{"act", 3}});                        // no time: counts as 0
    q->push_back(Json{{"act", 4}, {"at", 1.5}});           // not an integer
    q->push_back(Json(7));                                 // not an object
    q->push_back(Json{{"act", 5}, {"at", now()}});
  }
  put_shot("shot_" + std::to_string(week_ago - 1) + "_0001.jpg", "old", "{}");
  put_shot("shot_abc.png", "odd", std::nullopt);  // timestamp reads as 0
  // Sparse files: their sizes count, their blocks are never written. 750 MiB of images a
  // second older than the new one.
  const auto big = [&](const std::string& name) {
    put_shot(name, "", R"({"act":0})");
    fs::resize_file(offline_dir() / name, 250ull << 20);
  };
  const std::string earlier = std::to_string(now() - 1'000);
  big("shot_" + earlier + "_0101.jpg");
  big("shot_" + earlier + "_0102.jpg");
  big("shot_" + earlier + "_0103.jpg");

  queue_offline_shot("new", 50, now());

  Json acts = Json::array();
  for (const auto& hb : *offline_queue())
    acts.push_back(hb["act"]);
  EXPECT_EQ(acts, Json::array({2, 5}));
  EXPECT_EQ(file_queue().size(), 2u);
  // The old and the odd go by age; the oldest big image goes so that the rest fit 600 MiB.
  const std::string t = std::to_string(now());
  EXPECT_EQ(list_offline_shots(),
            (std::vector<std::string>{"shot_" + earlier + "_0102.jpg",
                                      "shot_" + earlier + "_0103.jpg", "shot_" + t + "_0001.jpg"}));
  EXPECT_FALSE(exists("shot_" + earlier + "_0101.jpg.json"));
}

TEST_F(OfflineQueueTest, FileTimestamps) {
  EXPECT_EQ(shot_file_timestamp("shot_1780000000000_0001.jpg"), 1'780'000'000'000);
  EXPECT_EQ(shot_file_timestamp("shot_+12_1.jpg"), 12);
  EXPECT_EQ(shot_file_timestamp("shot_-12_1.jpg"), -12);
  EXPECT_EQ(shot_file_timestamp("shot_abc.png"), 0);
  EXPECT_EQ(shot_file_timestamp("shot__1.jpg"), 0);
  EXPECT_EQ(shot_file_timestamp("shot_1x_1.jpg"), 0);
  EXPECT_EQ(shot_file_timestamp("shot_99999999999999999999_1.jpg"), 0);
  EXPECT_EQ(shot_file_timestamp("shot_-_1.jpg"), 0);
}

TEST_F(OfflineQueueTest, KickNeedsASignInAndRunsOnce) {
  queue_heartbeats(2);
  ctx()->token.reset();
  kick_flush();
  EXPECT_FALSE(FLUSH_RUNNING);
  ctx()->token = dev::kDevToken;
  FLUSH_RUNNING = true;  // a run is under way
  kick_flush();
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 0u);
  FLUSH_RUNNING = false;
  kick_flush();
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 2u);
  EXPECT_FALSE(FLUSH_RUNNING);
}

TEST_F(OfflineQueueTest, TransportFailureEndsTheRunWithoutRewritingTheFile) {
  queue_heartbeats(2);
  test::write_text(heartbeat_queue_path(), "marker");
  unreachable();
  run_flush();
  EXPECT_EQ(ctx()->online, false);
  EXPECT_EQ(offline_queue()->size(), 2u);
  EXPECT_EQ(test::read_text(heartbeat_queue_path()), "marker");
}

}  // namespace
}  // namespace pm
