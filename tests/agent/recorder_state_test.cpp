/*
 * Tests the recorder record: how settings replies create and change it, and how stop requests and
 * the foreground window move its state. apply_recorder_settings creates the record on its first
 * call, then updates its live and clip fields and stops recording when the settings do not say on.
 * request_recorder_stop and stop_recorder move a running record to stopping. update_private_state
 * switches between recording and private_app by what foreground_is_private finds. The fixture
 * scripts that foreground window and gives the app a recording desktop whose pushed events can be
 * checked.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/app_context.h"
#include "agent/policy.h"
#include "agent/recorder_state.h"
#include "base/clock.h"
#include "lib/setup.h"
#include "os/probes.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

using test::TempDir;

class RecorderStateTest : public ::testing::Test {
 protected:
  // The fake clock and the window probe are installed before the local state loads. APP takes
  // ownership of the desktop, and desktop_ stays only as a pointer for reading its events.
  void SetUp() override {
    set_app_clock(std::make_shared<FakeClock>());
    // The probe returns whatever show() last set, so each case controls what the agent sees in
    // front.
    os::probes().foreground_window = [this]() -> std::optional<os::WindowInfo> {
      return os::WindowInfo{front_title_, front_exe_, 0};
    };
    load_local_state(dir_.path());
    APP.set(std::unique_ptr<Desktop>(desktop_));
  }
  // Copies the record out. The double dereference assumes settings have already been applied,
  // because only then does a record exist.
  RecorderState snapshot() { return **recorder_state(); }
  // Writes the state directly to stand in for the scheduler's own moves between states.
  void set_rec_state(RecState v) { (*recorder_state())->rec_state = v; }
  void show(std::string title, std::string exe) {
    front_title_ = std::move(title);
    front_exe_ = std::move(exe);
    // Resets the foreground cache so the next probe reads the new window rather than a remembered
    // one.
    ctx()->fg_cache.reset();
  }

  TempDir dir_;
  test::RecordingDesktop* desktop_ = new test::RecordingDesktop();
  std::string front_title_ = "notes.txt - gedit";
  std::string front_exe_ = "/usr/bin/gedit";
};

TEST_F(RecorderStateTest, FirstSettingsCreateTheRecord) {
  EXPECT_FALSE(recorder_state()->has_value());
  // A stop request on a missing record does nothing, so only a settings reply creates the record.
  request_recorder_stop();  // nothing to stop, nothing created
  EXPECT_FALSE(recorder_state()->has_value());

  apply_recorder_settings(Json{{"on", false}});
  const RecorderState r = snapshot();
  EXPECT_EQ(r.settings, (Json{{"on", false}}));
  EXPECT_EQ(r.live_quality, "720");
  EXPECT_EQ(r.viewers, Json::array());
  EXPECT_EQ(r.rec_state, RecState::idle);
  EXPECT_FALSE(r.live_enabled);
}

TEST_F(RecorderStateTest, SettingsRules) {
  apply_recorder_settings(Json{{"on", true}, {"live", true}, {"liveQuality", "480"}});
  EXPECT_TRUE(snapshot().live_enabled);
  EXPECT_EQ(snapshot().live_quality, "480");

  // A quality that is not text leaves the live quality as it was; "live" must be a boolean.
  apply_recorder_settings(Json{{"on", true}, {"live", "yes"}, {"liveQuality", 720}});
  EXPECT_FALSE(snapshot().live_enabled);
  EXPECT_EQ(snapshot().live_quality, "480");

  // Anything but an object stops recording.
  set_rec_state(RecState::recording);
  apply_recorder_settings(Json::array({1, 2}));
  EXPECT_EQ(snapshot().settings, (Json{{"on", false}}));
  EXPECT_EQ(snapshot().rec_state, RecState::stopping);
}

// Text "true", the number 1, a missing key and false all stop the recorder, from private_app as
// well. A reply that keeps "on" true, even with other keys changed, leaves a recording running.
TEST_F(RecorderStateTest, OnlyTheValueTrueKeepsARecordingGoing) {
  const Json offs[] = {Json{{"on", "true"}}, Json{{"on", 1}}, Json::object(), Json{{"on", false}}};
  for (const auto& settings : offs) {
    apply_recorder_settings(Json{{"on", true}});
    set_rec_state(RecState::private_app);
    apply_recorder_settings(settings);
    EXPECT_EQ(snapshot().rec_state, RecState::stopping) << settings;
  }
  apply_recorder_settings(Json{{"on", true}});
  set_rec_state(RecState::recording);
  apply_recorder_settings(Json{{"on", true}, {"quality", "720"}});
  EXPECT_EQ(snapshot().rec_state, RecState::recording);
}

// The clip timers are cleared only when "mode" or "clipEveryMin" changes value, kind or presence.
// A new clipLenSec keeps them.
TEST_F(RecorderStateTest, ClipPlanRestartsOnModeOrWindowChangeOnly) {
  struct Case {
    Json next;
    bool cleared;
  };
  const Json base{{"on", true}, {"mode", "clips"}, {"clipEveryMin", 15}, {"clipLenSec", 60}};
  const Case cases[] = {
      {base, false},
      {Json{{"on", true}, {"mode", "clips"}, {"clipEveryMin", 15}, {"clipLenSec", 90}}, false},
      {Json{{"on", true}, {"mode", "continuous"}, {"clipEveryMin", 15}}, true},
      {Json{{"on", true}, {"mode", "clips"}, {"clipEveryMin", 20}}, true},
      {Json{{"on", true}, {"mode", "clips"}}, true},  // a key that went missing
      {Json{{"on", true}, {"mode", "clips"}, {"clipEveryMin", "15"}}, true},
  };
  for (const auto& c : cases) {
    apply_recorder_settings(base);
    {
      auto rec = recorder_state();
      (*rec)->next_clip_at = MonoTime(111ms);
      (*rec)->clip_window_ends_at = MonoTime(222ms);
    }
    apply_recorder_settings(c.next);
    const RecorderState r = snapshot();
    EXPECT_EQ(r.next_clip_at, c.cleared ? MonoTime{} : MonoTime(111ms)) << c.next;
    EXPECT_EQ(r.clip_window_ends_at, c.cleared ? MonoTime{} : MonoTime(222ms)) << c.next;
  }
}

// "on" false alone leaves the live view running; only "live" false clears watched and
// live_running.
TEST_F(RecorderStateTest, LiveViewEndsWhenTheSettingsForbidIt) {
  apply_recorder_settings(Json{{"on", false}, {"live", true}});
  {
    auto rec = recorder_state();
    (*rec)->watched = true;
    (*rec)->live_running = true;
  }
  apply_recorder_settings(Json{{"on", false}, {"live", true}});
  EXPECT_TRUE(snapshot().live_running);
  apply_recorder_settings(Json{{"on", false}, {"live", false}});
  EXPECT_FALSE(snapshot().watched);
  EXPECT_FALSE(snapshot().live_running);
}

// Only a running state, recording or private_app, moves to stopping; idle stays idle.
// stop_recorder also ends the live view.
TEST_F(RecorderStateTest, StopRequestsAndStopRecorder) {
  apply_recorder_settings(Json{{"on", true}});
  const std::pair<RecState, RecState> moves[] = {{RecState::idle, RecState::idle},
                                                 {RecState::recording, RecState::stopping},
                                                 {RecState::private_app, RecState::stopping},
                                                 {RecState::stopping, RecState::stopping}};
  for (const auto& [from, to] : moves) {
    set_rec_state(from);
    request_recorder_stop();
    EXPECT_EQ(snapshot().rec_state, to) << static_cast<int>(from);
  }
  set_rec_state(RecState::recording);
  (*recorder_state())->live_running = true;
  stop_recorder();
  EXPECT_EQ(snapshot().rec_state, RecState::stopping);
  EXPECT_FALSE(snapshot().live_running);
}

// update_private_state gets the state the caller saw, moves recording to private_app while a
// private window is in front and back once it leaves, and pushes the status to the desktop.
TEST_F(RecorderStateTest, PrivateAppPausesAndResumesTheFrames) {
  apply_recorder_settings(Json{{"on", true}});
  EXPECT_FALSE(foreground_is_private());
  set_rec_state(RecState::recording);
  update_private_state(RecState::recording);
  EXPECT_EQ(snapshot().rec_state, RecState::recording);

  show("Chats", "/opt/WhatsApp/whatsapp");
  EXPECT_TRUE(foreground_is_private());
  update_private_state(RecState::recording);
  EXPECT_EQ(snapshot().rec_state, RecState::private_app);
  EXPECT_FALSE(desktop_->events().empty());  // the status was pushed

  // A company's personal app counts too.
  apply_config(Json{{"personalRestricted", {"spotify"}}, {"recording", {{"on", true}}}});
  show("Spotify Premium", "/usr/bin/spotify");
  EXPECT_TRUE(foreground_is_private());

  show("notes.txt - gedit", "/usr/bin/gedit");
  update_private_state(RecState::private_app);
  EXPECT_EQ(snapshot().rec_state, RecState::recording);
}

// The update changes the state only if it still equals the state the caller passed, so a stop or
// an end of capture in between stays in place.
TEST_F(RecorderStateTest, AStopDuringTheProbeIsNotUndone) {
  apply_recorder_settings(Json{{"on", true}});
  show("Chats", "/opt/WhatsApp/whatsapp");
  // The scheduler saw a running recording; a logout asked it to stop before the update ran.
  set_rec_state(RecState::stopping);
  update_private_state(RecState::recording);
  EXPECT_EQ(snapshot().rec_state, RecState::stopping);
  // The capture ended meanwhile: the recorder stays idle.
  set_rec_state(RecState::idle);
  show("notes.txt - gedit", "/usr/bin/gedit");
  update_private_state(RecState::private_app);
  EXPECT_EQ(snapshot().rec_state, RecState::idle);
}

}  // namespace
}  // namespace pm
