// What the agent keeps when it ends in every way a desktop ends a program: the quit from the
// tray, a close with "minimizeTray" off, a logout's SIGTERM, a kill; a disk that fills while it
// records; a quit while a dialog is open; and a second agent that must not share the first
// one's data folder.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <set>

#include "agent_test.h"
#include "capture/media_probe.h"
#include "page_script.h"
#include "recorder/recordings.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Survival : public test::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    PM_NEEDS(test::have_ffprobe(), "ffprobe");
  }

  // The company records continuously; the stored sign-in starts tracking at once.
  void sign_in_recording(const Json& more_prefs = Json::object()) {
    {
      std::lock_guard lock(server_.mutex());
      server_.state()["config"]["recording"]["on"] = true;
      server_.state()["config"]["recording"]["segmentMin"] = 10;
    }
    Json p{{"v420", true},
           {"autoStart", true},
           {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}};
    p.update(more_prefs);
    write_prefs(p);
  }

  fs::path recordings() const { return data_dir() / "recordings"; }

  // The names in the recordings folder that end with `ending`.
  std::vector<std::string> files_ending(const std::string& ending) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordings(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(ending)) out.push_back(name);
    }
    return out;
  }

  // Waits until the agent records and its file holds a whole fragment on disk (a fragment is
  // two seconds long), however long the agent takes to get there, then a moment more. The
  // start time of the file, 0 when it never recorded.
  std::int64_t wait_for_recording() {
    std::optional<std::int64_t> start;
    if (!test::eventually([&] { return (start = recording_with_whole_fragment(0)).has_value(); },
                          60s)) {
      return 0;
    }
    std::this_thread::sleep_for(1500ms);
    return *start;
  }

  // The file the server put together for the upload of the recording that started at `start`,
  // once that upload is done; empty while there is none.
  std::string uploaded(std::int64_t start) {
    std::lock_guard lock(server_.mutex());
    const Json& uploads = server_.state()["recording"]["uploads"];
    if (!uploads.is_object()) return {};
    for (const auto& [id, up] : uploads.items()) {
      if (up.value("done", false) && up["start"].value("start", std::int64_t{0}) == start &&
          up.contains("file")) {
        const auto& bytes = up["file"].get_binary();
        return std::string(bytes.begin(), bytes.end());
      }
    }
    return {};
  }

  // Starts the agent again and waits until it has uploaded the recording that started at
  // `start`; what ffprobe says of the file the server received (null when none arrived).
  Json upload_after_restart(std::int64_t start) {
    auto again = launch();
    std::string file;
    test::eventually([&] { return !(file = uploaded(start)).empty(); }, 30s);
    again.reset();
    if (file.empty()) return Json();
    const fs::path copy = home_.path() / ("uploaded-" + std::to_string(start) + ".mp4");
    test::write_text(copy, file);
    return test::probe_video(copy);
  }
};

// Every orderly end finishes the recording under way inside the quit's bound: the file is
// renamed from ".mp4.part" with its sidecar, and the next start uploads a file that plays.
TEST_F(Survival, QuitCloseAndStopSignalsFinishTheRecording) {
  struct Case {
    std::string how;
    Json prefs;
    std::function<void(test::AgentProcess&)> end;
  };
  const std::vector<Case> cases = {
      {"Quit in the tray", Json::object(),
       [](test::AgentProcess& a) { ASSERT_TRUE(test::quit_from_tray(a.pid())); }},
      {"SIGTERM of a logout", Json::object(), [](test::AgentProcess& a) { a.signal(SIGTERM); }},
      {"SIGINT", Json::object(), [](test::AgentProcess& a) { a.signal(SIGINT); }},
      {"close with minimizeTray off", Json{{"minimizeTray", false}},
       [](test::AgentProcess& a) {
         const auto w = test::main_window_of(a.pid());
         ASSERT_TRUE(w);
         test::xdotool("windowactivate --sync " + w->id + " key --clearmodifiers alt+F4");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(recordings());
    sign_in_recording(c.prefs);
    auto agent = launch();
    ASSERT_TRUE(wait_for_window(agent->pid()));
    const std::int64_t start = wait_for_recording();
    ASSERT_NE(start, 0) << "the agent never recorded";

    const auto asked = std::chrono::steady_clock::now();
    c.end(*agent);
    EXPECT_EQ(agent->wait_exit(8s), 0);
    // The bound is 3 s; the slack is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(files_ending(".part").empty());
    // Finished in the folder, or already sent on its way out.
    if (uploaded(start).empty()) {
      EXPECT_EQ(files_ending(".mp4").size(), 1u);
    }

    const Json video = upload_after_restart(start);
    ASSERT_FALSE(video.is_null()) << "nothing that plays reached the server";
    EXPECT_EQ(video["stream"].value("codec_name", ""), "h264");
    EXPECT_GE(std::stod(video["stream"].value("duration", "0")), 3.0);
  }
}

// A quit while a recording is on its way to the server (here its first chunk hangs): the next
// start sends that chunk and the rest into the same upload and closes it, instead of opening a
// second upload and sending the whole file again.
TEST_F(Survival, AnUploadCutShortByAQuitGoesOnAtTheNextStart) {
  const std::int64_t start = now_ms() - 300'000;  // recent: older ones are pruned
  const std::string name = "rec_" + std::to_string(start) + "_0042.mp4";
  std::string bytes(3'000'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7919) % 251);
  fs::create_directories(recordings());
  test::write_text(recordings() / name, bytes);
  test::write_text(recordings() / (name + ".json"), dump_json(Json{{"activeMs", 300'000},
                                                                   {"end", start + 300'000},
                                                                   {"format", "mp4"},
                                                                   {"mode", "continuous"},
                                                                   {"quality", "480"},
                                                                   {"start", start}}));
  {
    std::lock_guard lock(server_.mutex());
    server_.state()["recording"] = Json{{"reply", {{"chunkSize", 1'000'000}}}};
  }
  dev::Fault hang;
  hang.delay = 30s;
  hang.times = 1;
  server_.set_fault("PUT", "/api/agent/recording/up-1/chunk", hang);

  // Tracking from the start: the server answers, and the upload begins a few seconds later.
  auto agent = launch_signed_in({{"autoStart", true}});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(server_.wait_for("/api/agent/recording/up-1/chunk", 1, 30s));
  ASSERT_TRUE(test::quit_from_tray(agent->pid()));
  EXPECT_EQ(agent->wait_exit(8s), 0);
  ASSERT_TRUE(fs::exists(recordings() / name));

  auto again = launch();
  EXPECT_TRUE(test::eventually([&] { return uploaded(start) == bytes; }, 30s));
  EXPECT_EQ(server_.count("/api/agent/recording/start"), 1u) << "one upload on the server";
  EXPECT_EQ(server_.count("/api/agent/recording/up-1/chunk"), 4u);  // the one cut short, then 3
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(recordings() / name); }, 5s));
}

// A kill gives no warning: the fragments written by then are kept at the next start and
// uploaded as a recording that plays.
TEST_F(Survival, AKilledRecordingIsRecoveredAndUploadedAtTheNextStart) {
  sign_in_recording();
  auto agent = launch();
  ASSERT_TRUE(wait_for_window(agent->pid()));
  const std::int64_t start = wait_for_recording();
  ASSERT_NE(start, 0) << "the agent never recorded";
  agent->signal(SIGKILL);
  agent->wait_exit(5s);
  ASSERT_EQ(files_ending(".mp4.part").size(), 1u);

  const Json video = upload_after_restart(start);
  ASSERT_FALSE(video.is_null()) << "the recovered recording did not reach the server";
  EXPECT_EQ(video["stream"].value("codec_name", ""), "h264");
  // At least the whole fragment that was on disk before the kill.
  EXPECT_GE(std::stod(video["stream"].value("duration", "0")), 1.9);
  const auto parts = files_ending(".mp4.part");
  EXPECT_TRUE(std::none_of(parts.begin(), parts.end(), [&](const std::string& name) {
    return recording_name_time(name) == start;
  }));
}

// The descriptors of process `pid` open on files in `dir`.
std::size_t files_open_in(pid_t pid, const fs::path& dir) {
  std::size_t open = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.parent_path() == dir) ++open;
  }
  return open;
}

// A disk that fills while the agent records: the recording stops, and nothing cut short is
// sent as a finished recording. Once there is room again, the next start sends what was
// written whole, and it plays. (The recordings folder is a small file system of this test's
// own, seen by this test and the agent alone.)
TEST_F(Survival, AFullDiskSendsNothingCutShort) {
  PM_NEEDS(::getuid() == 0, "root, to mount a small file system");
  PM_NEEDS(::unshare(CLONE_NEWNS) == 0, "a mount namespace of its own");
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  fs::create_directories(recordings());
  // Room for the file's start and a fragment or two, not for a six-second file.
  ASSERT_EQ(::mount("pm-full", recordings().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{recordings()};
  sign_in_recording();
  {
    std::lock_guard lock(server_.mutex());
    server_.state()["config"]["recording"]["segmentMin"] = 0.1;  // six-second files
  }
  auto agent = launch();
  ASSERT_TRUE(wait_for_window(agent->pid()));
  ASSERT_TRUE(test::eventually([&] { return !files_ending(".mp4.part").empty(); }, 60s));
  const std::int64_t start = recording_name_time(files_ending(".mp4.part").front());
  // The disk fills, and the recording lets go of its file.
  bool filled = false;
  ASSERT_TRUE(test::eventually(
      [&] {
        struct statvfs fsinfo {};
        filled = filled || (::statvfs(recordings().c_str(), &fsinfo) == 0 && fsinfo.f_bavail == 0);
        return filled && files_open_in(agent->pid(), recordings()) == 0;
      },
      30s));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(8s), 0);

  // Everything the server took plays; the file cut short is still here, unannounced.
  const auto plays = [&](const std::string& bytes, const std::string& name) {
    const fs::path copy = home_.path() / name;
    test::write_text(copy, bytes);
    return !test::probe_video(copy).is_null();
  };
  const auto all_uploads = [&] {
    std::map<std::string, std::string> out;
    std::lock_guard lock(server_.mutex());
    const Json& uploads = server_.state()["recording"]["uploads"];
    if (!uploads.is_object()) return out;
    for (const auto& [id, up] : uploads.items()) {
      if (!up.value("done", false) || !up.contains("file")) continue;
      const auto& bytes = up["file"].get_binary();
      out[id] = std::string(bytes.begin(), bytes.end());
    }
    return out;
  };
  for (const auto& [id, bytes] : all_uploads())
    EXPECT_TRUE(plays(bytes, "sent-" + id + ".mp4")) << "a recording cut short was sent: " << id;
  EXPECT_TRUE(uploaded(start).empty());
  EXPECT_EQ(files_ending(".mp4.part").size(), 1u);

  // Room again: the next start sends the whole fragments of that file.
  ASSERT_EQ(::mount("pm-full", recordings().c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0700"), 0);
  const Json video = upload_after_restart(start);
  ASSERT_FALSE(video.is_null()) << "the fragments written before the disk filled never arrived";
  EXPECT_NE(video["stream"].value("nb_read_frames", "0"), "0");
  for (const auto& [id, bytes] : all_uploads())
    EXPECT_TRUE(plays(bytes, "sent-" + id + ".mp4")) << id;
}

// A question open on the desktop waits for its answer without holding the event loop or the
// tray: Quit in the tray ends the agent within the bound. The agent's own "Still working?"
// question, and the page's confirm dialog over the main window.
TEST_F(Survival, QuitEndsTheAgentWhileADialogIsOpen) {
  struct Case {
    std::string dialog;
    bool still_working;  // else the page's own question
  };
  for (const Case& c : {Case{"Still working?", true}, Case{"the page's confirm", false}}) {
    SCOPED_TRACE(c.dialog);
    {
      // The agent's own window counts as the AI tool in front; six seconds without input ask.
      std::lock_guard lock(server_.mutex());
      server_.state()["config"]["autoPause"] = c.still_working ? 0.1 : 5;
      server_.state()["config"]["aiWait"] =
          Json{{"on", c.still_working}, {"list", Json::array({"pellomatic"})}, {"minutes", 0.1}};
    }
    write_prefs({{"v420", true},
                 {"autoStart", true},
                 {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}});
    const int inspector = test::free_loopback_port();
    ASSERT_GT(inspector, 0);
    auto agent =
        launch({{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector)}});
    ASSERT_TRUE(wait_for_window(agent->pid()));
    ASSERT_TRUE(server_.wait_for("/api/me", 1, 10s));
    if (c.still_working) {
      // Input now: the idle time counts from here, once the agent has seen its window in front.
      test::xdotool("mousemove 10 10");
      ASSERT_TRUE(test::eventually(
          [] { return !test::xdotool_search("--onlyvisible --name '^Still working'").empty(); },
          40s))
          << "the question never came";
    } else {
      const std::size_t windows = test::windows_of(agent->pid()).size();
      test::PageScript page(inspector);
      ASSERT_TRUE(page.connect(30s));
      ASSERT_TRUE(page.eval("setTimeout(() => window.confirm('Track this time just for you?'))"));
      ASSERT_TRUE(
          test::eventually([&] { return test::windows_of(agent->pid()).size() > windows; }, 10s))
          << "the page's question never showed";
    }

    ASSERT_TRUE(test::quit_from_tray(agent->pid()));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(agent->wait_exit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  }
}

// Two agents whose single-instance claims cannot meet (here: each its own runtime folder)
// still never share one data folder: the second ends with a clear message.
TEST_F(Survival, ASecondAgentOnTheSameDataFolderEnds) {
  write_prefs({{"v420", true}});
  auto first = launch();
  ASSERT_TRUE(wait_for_window(first->pid()));
  test::TempDir other_runtime;
  ::chmod(other_runtime.path().c_str(), 0700);
  const fs::path err = home_.path() / "second.err";
  auto second = launch({{"XDG_RUNTIME_DIR", other_runtime.path().string()}}, err);
  EXPECT_EQ(second->wait_exit(15s), 1);
  EXPECT_NE(test::read_text(err).value_or("").find("already running"), std::string::npos)
      << test::read_text(err).value_or("");
  EXPECT_TRUE(first->running());
}

}  // namespace
}  // namespace pm
