#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "base/clock.h"
#include "capture/media_probe.h"
#include "devserver/devserver.h"
#include "lib/setup.h"
#include "os/probes.h"
#include "recorder/recordings.h"
#include "recorder/scheduler.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStart = "/api/agent/recording/start";

// Bytes that differ from position to position, so a misplaced chunk shows.
std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The upload against the development server, files in a temporary data folder.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_clock(clock_);
    APP.set(std::make_unique<test::RecordingDesktop>());
    ASSERT_GT(server_.start(), 0);
    load_local_state(dir_.path());
    {
      auto s = ctx();
      s->server = server_.base_url() + "/";
      s->token = "tok-1";
    }
    apply_recorder_settings(Json{{"on", false}});
  }

  // A finished recording with its sidecar (unless `meta` is null).
  std::string add(const std::string& name, const std::string& bytes,
                  const Json& meta = Json::object()) {
    test::write_text(recordings_dir() / name, bytes);
    if (!meta.is_null()) test::write_text(recordings_dir() / (name + ".json"), dump_json(meta));
    return bytes;
  }

  bool exists(const std::string& name) { return std::filesystem::exists(recordings_dir() / name); }

  void set_recording(const Json& value) {
    std::lock_guard lock(server_.mutex());
    server_.state()["recording"] = value;
  }

  Json upload(const std::string& id) {
    std::lock_guard lock(server_.mutex());
    return server_.state()["recording"]["uploads"].value(id, Json());
  }

  static std::string bytes_of(const Json& binary) {
    const auto& v = binary.get_binary();
    return {v.begin(), v.end()};
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  test::TempDir dir_;
  dev::DevServer server_;
};

TEST_F(Upload, ServerKindSendsChunksThenDone) {
  const Json meta{{"start", 1'700'000'000'000}, {"end", 1'700'000'300'000}, {"activeMs", 297'000},
                  {"quality", "720"},           {"mode", "clips"},          {"format", "webm"}};
  const std::string bytes = add("rec_1700000000000_0042.mp4", pattern_bytes(9'000'000), meta);

  upload_recordings();

  const auto starts = server_.requests(kStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(starts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(starts[0].json(), (Json{{"size", 9'000'000},
                                    {"start", 1'700'000'000'000},
                                    {"end", 1'700'000'300'000},
                                    {"activeMs", 297'000},
                                    {"quality", "720"},
                                    {"mode", "clips"},
                                    {"format", "mp4"}}));  // never from the sidecar

  const auto chunks = server_.requests("/api/agent/recording/up-1/chunk");
  ASSERT_EQ(chunks.size(), 3u);
  const std::size_t sizes[] = {4'194'304, 4'194'304, 611'392};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].query.at("i"), std::to_string(i));
    EXPECT_EQ(chunks[i].body.size(), sizes[i]);
    EXPECT_EQ(chunks[i].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(chunks[i].header("Authorization"), "Bearer tok-1");
  }
  const auto done = server_.requests("/api/agent/recording/up-1/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].json(), (Json{{"driveId", nullptr}}));

  const Json up = upload("up-1");
  ASSERT_TRUE(up.value("done", false));
  EXPECT_TRUE(bytes_of(up["file"]) == bytes) << "the file arrived whole";
  EXPECT_FALSE(exists("rec_1700000000000_0042.mp4"));
  EXPECT_FALSE(exists("rec_1700000000000_0042.mp4.json"));
  EXPECT_FALSE(UPLOAD_RUNNING.load());
}

TEST_F(Upload, ServerKindFollowsTheServersChunkPlan) {
  struct Case {
    Json reply;
    std::size_t size;
    std::vector<std::size_t> chunks;  // sizes sent
    bool done;
  };
  const std::vector<Case> cases = {
      {Json{{"chunkSize", 1000}}, 2500, {1000, 1000, 500}, true},
      {Json{{"chunkSize", 1000}, {"chunks", 2}}, 2500, {1000, 1000}, true},
      {Json{{"chunkSize", -5}}, 10, {10}, true},                // not a size: the default
      {Json{{"chunkSize", 1000}}, 0, {}, true},                 // empty file: no chunk
      {Json{{"chunkSize", 0}}, 10, {}, false},                  // no plan possible: the file waits
      {Json{{"chunkSize", 0}}, 0, {}, true},                    // ... unless nothing is to be sent
      {Json{{"chunkSize", 10}, {"chunks", 5}}, 25, {}, false},  // chunks beyond the end
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    server_.clear_requests();
    set_recording(Json{{"kind", "server"}, {"reply", c.reply}, {"nextId", n}});
    const std::string name = "rec_" + std::to_string(n) + "_0001.mp4";
    const std::string bytes = add(name, pattern_bytes(c.size, static_cast<unsigned>(n)));
    upload_recordings();
    const std::string id = "up-" + std::to_string(n);
    const auto chunks = server_.requests("/api/agent/recording/" + id + "/chunk");
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.reply;
    for (std::size_t i = 0; i < chunks.size(); ++i)
      EXPECT_EQ(chunks[i].body.size(), c.chunks[i]) << c.reply;
    EXPECT_EQ(server_.count("/api/agent/recording/" + id + "/done"), c.done ? 1u : 0u) << c.reply;
    EXPECT_EQ(exists(name), !c.done) << c.reply;
    EXPECT_FALSE(UPLOAD_RUNNING.load());
    if (!c.done) std::filesystem::remove(recordings_dir() / name);
  }
}

TEST_F(Upload, PutKindWithAndWithoutDriveId) {
  struct Case {
    Json reply;
    std::string name;
    std::string content_type;
    Json drive_id;
  };
  const std::vector<Case> cases = {
      {Json::object(), "rec_1_0001.mp4", "video/mp4", nullptr},
      {Json{{"returnsDriveId", true}}, "rec_2_0001.mp4", "video/mp4", "drive-up-2"},
      {Json{{"returnsDriveId", 1}}, "rec_3_0001.webm", "video/webm", nullptr},
      {Json{{"headers", {{"content-type", "application/x-custom"}}}}, "rec_4_0001.mp4",
       "application/x-custom", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    set_recording(Json{{"kind", "put"}, {"reply", c.reply}, {"nextId", n}});
    const std::string bytes = add(c.name, pattern_bytes(100'000, static_cast<unsigned>(n)));
    upload_recordings();
    const std::string id = "up-" + std::to_string(n);
    const auto puts = server_.requests("/storage/" + id);
    ASSERT_EQ(puts.size(), 1u) << c.name;
    EXPECT_EQ(puts[0].header("Authorization"), "") << "no token to the storage";
    EXPECT_EQ(puts[0].header("Content-Type"), c.content_type);
    const auto done = server_.requests("/api/agent/recording/" + id + "/done");
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0].json(), (Json{{"driveId", c.drive_id}})) << c.name;
    EXPECT_TRUE(bytes_of(upload(id)["file"]) == bytes) << c.name;
    EXPECT_FALSE(exists(c.name));
  }
  EXPECT_EQ(server_.requests(kStart)[2].json()["format"], "webm");
}

TEST_F(Upload, PutKindWithoutPromisedDriveIdKeepsTheFile) {
  set_recording(Json{
      {"kind", "put"}, {"reply", {{"returnsDriveId", true}}}, {"putReply", {{"id", nullptr}}}});
  add("rec_1_0001.mp4", "abc");
  add("rec_2_0001.mp4", "def");
  upload_recordings();
  EXPECT_EQ(server_.count(kStart), 1u) << "the run ends at the first file";
  EXPECT_EQ(server_.count("/api/agent/recording/up-1/done"), 0u);
  EXPECT_TRUE(exists("rec_1_0001.mp4"));
  EXPECT_FALSE(UPLOAD_RUNNING.load());
}

TEST_F(Upload, PutKindOnlyToWebAddresses) {
  const auto target = dir_ / "victim.txt";
  test::write_text(target, "keep");
  set_recording(Json{{"kind", "put"}, {"reply", {{"url", "file://" + target.string()}}}});
  add("rec_1_0001.mp4", "overwrite");
  upload_recordings();
  EXPECT_EQ(test::read_text(target), "keep");
  EXPECT_TRUE(exists("rec_1_0001.mp4"));
  EXPECT_EQ(server_.count("/api/agent/recording/up-1/done"), 0u);
}

TEST_F(Upload, StartRefusalsAndFailures) {
  struct Case {
    dev::Fault fault;
    bool first_deleted;
    bool second_sent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dev::Fault{.status = 409, .times = 1}, true, true, ""},
      {dev::Fault{.status = 400, .times = 1}, true, true, ""},
      {dev::Fault{.status = 507, .times = 1}, false, false, "company storage is full"},
      {dev::Fault{.status = 500, .times = 1}, false, false, ""},
      {dev::Fault{.status = 401, .times = 1}, false, false, ""},
      {dev::Fault{.drop = true, .times = 1}, false, false, ""},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    set_recording(Json{{"kind", "server"}});
    add("rec_1_0001.mp4", "first");
    add("rec_2_0001.mp4", "second");
    server_.set_fault("POST", kStart, c.fault);
    upload_recordings();
    const std::string what = std::to_string(c.fault.status);
    EXPECT_EQ(exists("rec_1_0001.mp4"), !c.first_deleted) << what;
    EXPECT_EQ(exists("rec_1_0001.mp4.json"), !c.first_deleted) << what;
    EXPECT_EQ(server_.count(kStart), c.second_sent ? 2u : 1u) << what;
    EXPECT_EQ(exists("rec_2_0001.mp4"), !c.second_sent) << what;
    {
      auto rec = recorder_state();
      EXPECT_EQ((*rec)->last_error, c.error) << what;
      if (!c.error.empty()) {
        EXPECT_EQ((*rec)->last_error_at, mono_now());
        (*rec)->last_error.clear();
      }
    }
    EXPECT_FALSE(UPLOAD_RUNNING.load());
    std::filesystem::remove_all(recordings_dir());
  }
  // None of these changes the online flag.
  EXPECT_FALSE(ctx()->online.has_value());
}

// The id is the server's text: whatever it holds, it stays one segment of the chunk and done
// addresses, so it can never point the token and the file at another path.
TEST_F(Upload, TheServersIdIsOnePathSegment) {
  struct Case {
    std::string id;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"../../x?q=", "..%2F..%2Fx%3Fq%3D"},
      {"..", "%2E%2E"},
      {"a b/c#d", "a%20b%2Fc%23d"},
      {"up-7", "up-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    server_.clear_requests();
    set_recording(Json{{"kind", "server"}, {"reply", {{"id", c.id}}}});
    add("rec_1_0001.mp4", "abc");
    // The server sees the decoded path; it answers there as if the id were its own.
    const std::string decoded = "/api/agent/recording/" + c.id;
    server_.set_fault("PUT", decoded + "/chunk", dev::Fault{.status = 200, .body = "{}"});
    server_.set_fault("POST", decoded + "/done", dev::Fault{.status = 200, .body = "{}"});
    upload_recordings();
    std::vector<std::string> targets;
    for (const auto& r : server_.requests()) {
      if (r.path != kStart) targets.push_back(r.method + " " + r.target);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "PUT /api/agent/recording/" + c.segment + "/chunk?i=0",
                           "POST /api/agent/recording/" + c.segment + "/done",
                       }));
    EXPECT_FALSE(exists("rec_1_0001.mp4"));
    server_.clear_faults();
  }
}

// A recording is read from its file as it is sent, never whole into memory, so its size sets
// no limit: a file above 3 GiB is announced and kept for a later run, never deleted as
// unreadable. Only a file that truly cannot be read goes.
TEST_F(Upload, OnlyWhatCannotBeReadIsDeleted) {
  constexpr std::uintmax_t kLarge = (std::uintmax_t{3} << 30) + 1;
  add("rec_1_0001.mp4", "x");
  std::filesystem::resize_file(recordings_dir() / "rec_1_0001.mp4", kLarge);  // sparse
  server_.set_fault("POST", kStart, dev::Fault{.status = 503});
  upload_recordings();
  ASSERT_EQ(server_.count(kStart), 1u);
  EXPECT_EQ(server_.requests(kStart)[0].json().value("size", std::uint64_t{0}), kLarge);
  EXPECT_TRUE(exists("rec_1_0001.mp4"));
  EXPECT_TRUE(exists("rec_1_0001.mp4.json"));
}

// A chunk or the done request that fails ends the run and keeps the file; the next run goes on
// with the same upload where it stopped, without a new start.
TEST_F(Upload, ChunkOrDoneFailureEndsTheRunAndTheNextGoesOn) {
  for (const std::string path :
       {"/api/agent/recording/up-1/chunk", "/api/agent/recording/up-3/done"}) {
    server_.clear_requests();
    add("rec_1_0001.mp4", "first");
    add("rec_2_0001.mp4", "second");
    server_.set_fault(path.find("chunk") != std::string::npos ? "PUT" : "POST", path,
                      dev::Fault{.status = 500, .times = 1});
    upload_recordings();
    EXPECT_TRUE(exists("rec_1_0001.mp4")) << path;
    EXPECT_EQ(server_.count(kStart), 1u) << path;
    upload_recordings();
    EXPECT_EQ(server_.count(kStart), 2u) << path;
    EXPECT_TRUE(list_recordings().empty()) << path;
  }
  for (const char* id : {"up-1", "up-3"}) {
    const Json up = upload(id);
    EXPECT_TRUE(up.value("done", false)) << id;
    EXPECT_EQ(bytes_of(up["file"]), "first") << id;
  }
}

// An upload cut short (the agent quit or was killed while it sent, or the connection dropped)
// goes on at the next run with the chunk it was sending and the rest, into the same upload,
// and closes it. One the server no longer knows (it answers the chunk with 404), or recorded
// for another server or a file of another size, starts over as a new upload.
TEST_F(Upload, AnUploadCutShortGoesOnAtTheNextRun) {
  struct Case {
    std::string what;
    std::function<void(Json& record)> change;  // the record of the upload under way
    bool fresh;                                // the next run starts a new upload
  };
  const std::vector<Case> cases = {
      {"goes on", [](Json&) {}, false},
      {"the server forgot it",
       [this](Json& record) {
         server_.set_fault(
             "PUT", "/api/agent/recording/" + record["id"].get<std::string>() + "/chunk",
             dev::Fault{.status = 404, .body = R"({"error":"Not found"})", .times = 1});
       },
       true},
      {"another server", [](Json& record) { record["server"] = "https://elsewhere.test"; }, true},
      {"another size", [](Json& record) { record["size"] = 8'999'999; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "rec_1700000000000_0042.mp4";
    const std::string bytes = add(name, pattern_bytes(9'000'000), Json{{"start", 1}});
    // The first run sends the three chunks, then the done request fails: the record of the
    // upload says so. It is set back to the second chunk, as a quit while that chunk was on
    // its way leaves it.
    {
      std::lock_guard lock(server_.mutex());
      server_.state()["recording"]["nextId"] = 100;
    }
    server_.set_fault("POST", "/api/agent/recording/up-100/done",
                      dev::Fault{.status = 503, .times = 1});
    upload_recordings();
    ASSERT_TRUE(exists(name));
    Json meta = *parse_json(*test::read_text(recordings_dir() / (name + ".json")));
    Json& record = meta["upload"];
    EXPECT_EQ(record, (Json{{"server", server_.base_url()},
                            {"id", "up-100"},
                            {"size", 9'000'000},
                            {"chunkSize", 4'194'304},
                            {"chunks", 3},
                            {"sent", 3}}));
    EXPECT_EQ(meta["start"], 1);
    record["sent"] = 1;
    c.change(record);
    test::write_text(recordings_dir() / (name + ".json"), dump_json(meta));
    server_.clear_requests();

    upload_recordings();

    EXPECT_FALSE(exists(name));
    EXPECT_FALSE(exists(name + ".json"));
    const std::string id = c.fresh ? "up-101" : "up-100";
    EXPECT_EQ(server_.count(kStart), c.fresh ? 1u : 0u);
    if (c.fresh) {
      EXPECT_EQ(server_.requests(kStart)[0].json().value("start", 0), 1);
    }
    const auto chunks = server_.requests("/api/agent/recording/" + id + "/chunk");
    ASSERT_EQ(chunks.size(), c.fresh ? 3u : 2u);
    EXPECT_EQ(chunks[0].query.at("i"), c.fresh ? "0" : "1");
    const Json up = upload(id);
    ASSERT_TRUE(up.value("done", false));
    EXPECT_TRUE(bytes_of(up["file"]) == bytes) << "the file arrived whole";
  }
}

TEST_F(Upload, MissingSidecarFallsBackToTheName) {
  add("rec_1699999999999_0007.webm", "data", nullptr);
  add("rec_x_0008.mp4", "data", Json());
  test::write_text(recordings_dir() / "rec_x_0008.mp4.json", "{broken");
  upload_recordings();
  const auto starts = server_.requests(kStart);
  ASSERT_EQ(starts.size(), 2u);
  const std::int64_t now = now_ms();
  EXPECT_EQ(starts[0].json(), (Json{{"size", 4},
                                    {"start", 1'699'999'999'999},
                                    {"end", now},
                                    {"quality", "480"},
                                    {"mode", "continuous"},
                                    {"activeMs", 0},
                                    {"format", "webm"}}));
  EXPECT_EQ(starts[1].json()["start"], 0);
  EXPECT_EQ(starts[1].json()["format"], "mp4");
}

TEST_F(Upload, SixFilesPerRun) {
  for (int i = 1; i <= 7; ++i)
    add("rec_" + std::to_string(1000 + i) + "_0001.mp4", "x" + std::to_string(i));
  upload_recordings();
  auto starts = server_.requests(kStart);
  ASSERT_EQ(starts.size(), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(starts[static_cast<std::size_t>(i)].json()["start"], 1001 + i) << "oldest first";
  EXPECT_EQ(list_recordings(), std::vector<std::string>{"rec_1007_0001.mp4"});
  upload_recordings();
  EXPECT_EQ(server_.count(kStart), 7u);
  EXPECT_TRUE(list_recordings().empty());
}

TEST_F(Upload, SignedOutOrBusyDoesNothing) {
  add("rec_1_0001.mp4", "x");
  ctx()->token.reset();
  upload_recordings();
  EXPECT_EQ(server_.count(kStart), 0u);
  EXPECT_FALSE(UPLOAD_RUNNING.load());

  ctx()->token = "tok-1";
  UPLOAD_RUNNING = true;
  upload_recordings();
  EXPECT_EQ(server_.count(kStart), 0u);
  EXPECT_TRUE(UPLOAD_RUNNING.load()) << "the other run still owns the flag";
  UPLOAD_RUNNING = false;
}

TEST_F(Upload, TriggersAfterSixtyAndThreeSeconds) {
  add("rec_1_0001.mp4", "x");
  add("rec_2_0001.mp4", "y");
  std::thread(upload_loop).detach();
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 2s));
  clock_->advance(59'999ms);
  EXPECT_EQ(clock_->sleepers(), 1u) << "the loop's wake-up still lies ahead";
  EXPECT_EQ(server_.count(kStart), 0u);
  clock_->advance(1ms);
  ASSERT_TRUE(server_.wait_for("/api/agent/recording/up-2/done", 1, 5s));

  // Back online: one run 3 s later.
  add("rec_3_0001.mp4", "z");
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 2s));
  std::thread(upload_recordings_soon).detach();
  ASSERT_TRUE(clock_->wait_for_sleepers(2, 2s));
  clock_->advance(2'999ms);
  EXPECT_EQ(clock_->sleepers(), 2u) << "neither wake-up has come";
  EXPECT_EQ(server_.count(kStart), 2u);
  clock_->advance(1ms);
  ASSERT_TRUE(server_.wait_for(kStart, 3, 5s));
  ASSERT_TRUE(server_.wait_for("/api/agent/recording/up-3/done", 1, 5s));
}

// The whole road on the test display: the scheduler starts a recording of the real screen,
// the finished file goes up by itself and arrives whole and playable.
TEST_F(Upload, RecordedFileReachesTheServer) {
  PM_NEEDS(test::has_display(), "a display");
  PM_NEEDS(test::have_ffprobe(), "ffprobe");
  os::probes().foreground_window = []() -> std::optional<os::WindowInfo> {
    return os::WindowInfo{"notes", "/usr/bin/editor", 0};
  };
  ctx()->tracking = true;
  apply_recorder_settings(Json{{"on", true}, {"quality", "480"}});
  clock_->advance(3s);
  recording_scheduler_pass();
  ASSERT_EQ((*recorder_state())->rec_state, RecState::recording);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
    clock_->advance(333ms);
  }
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  ctx()->tracking = false;  // the next pass stops the recording
  clock_->advance(3s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));  // one more frame, then asleep again
  recording_scheduler_pass();
  clock_->advance(1s);  // the capture sees the stop at its next frame
  ASSERT_TRUE(server_.wait_for("/api/agent/recording/up-1/done", 1, 10s));

  Json up;
  for (int i = 0; i < 500 && !json_true(up, "done"); ++i) {
    std::this_thread::sleep_for(10ms);
    up = upload("up-1");
  }
  ASSERT_TRUE(json_true(up, "done"));
  const Json start = up["start"];
  EXPECT_EQ(start["quality"], "480");
  EXPECT_EQ(start["mode"], "continuous");
  EXPECT_EQ(start["format"], "mp4");
  const std::int64_t active_ms = json_int(start, "activeMs").value_or(0);
  EXPECT_GE(active_ms, 7 * 333);
  const auto copy = dir_ / "received.mp4";
  test::write_text(copy, bytes_of(up["file"]));
  EXPECT_EQ(start["size"], std::filesystem::file_size(copy));
  const Json info = test::probe_video(copy);
  EXPECT_EQ(info["stream"].value("codec_name", ""), "h264");
  EXPECT_EQ(info["stream"].value("width", 0), 854);
  EXPECT_GE(std::stoi(info["stream"].value("nb_read_frames", "0")), 7);
  EXPECT_NEAR(std::stod(info["format"].value("duration", "0")),
              static_cast<double>(active_ms) / 1000, 0.01);
  for (int i = 0; i < 100 && (*recorder_state())->rec_state != RecState::idle; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(list_recordings().empty());
}

}  // namespace
}  // namespace pm
