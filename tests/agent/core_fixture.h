#pragma once
// The agent core against the development server on loopback: a signed-in agent with a fake
// clock, a recording desktop and a fake operating system whose idle time, lock state, window
// in front and address bar the test sets. Background jobs are awaited, never slept on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/activity.h"
#include "agent/agent_fixture.h"
#include "agent/offline_queue.h"
#include "base/threads.h"
#include "os/probes.h"

namespace pm::test {

// What the fake operating system answers. Kept for the whole process: detached jobs may still
// probe it while a test ends.
struct FakeOs {
  std::mutex mutex;
  std::uint64_t idle = 0;
  bool unlocked = true;
  std::optional<os::WindowInfo> window;
  std::string address;
  std::string time_zone = "Europe/Berlin";
  int window_probes = 0;
  int address_probes = 0;
  std::optional<bool> accessibility_wish;  // the last one
  bool firefox_runs = false;               // a browser the switch would burden

  static FakeOs& get() {
    static auto* fake = new FakeOs;
    return *fake;
  }

  // Replaces the probes; call before any worker starts.
  static void install() {
    auto& p = os::probes();
    p.idle_seconds = [] {
      auto& f = get();
      std::lock_guard lock(f.mutex);
      return f.idle;
    };
    p.input_desktop_available = [] {
      auto& f = get();
      std::lock_guard lock(f.mutex);
      return f.unlocked;
    };
    p.foreground_window = []() -> std::optional<os::WindowInfo> {
      auto& f = get();
      std::lock_guard lock(f.mutex);
      ++f.window_probes;
      return f.window;
    };
    p.browser_address = [](std::int64_t, std::string_view) {
      auto& f = get();
      std::lock_guard lock(f.mutex);
      ++f.address_probes;
      return f.address;
    };
    p.want_accessibility = [](bool wanted) {
      auto& f = get();
      std::lock_guard lock(f.mutex);
      f.accessibility_wish = wanted;
    };
    p.accessibility_burdens_a_browser = [] {
      auto& f = get();
      std::lock_guard lock(f.mutex);
      return f.firefox_runs;
    };
    p.time_zone = [] {
      auto& f = get();
      std::lock_guard lock(f.mutex);
      return f.time_zone;
    };
    p.device_name = [] { return std::string("test-pc"); };
  }

  void set_idle(std::uint64_t seconds) {
    std::lock_guard lock(mutex);
    idle = seconds;
  }
  void set_unlocked(bool value) {
    std::lock_guard lock(mutex);
    unlocked = value;
  }
  void set_window(const std::string& title, const std::string& exe, std::int64_t pid = 4242,
                  const std::string& bar = {}) {
    std::lock_guard lock(mutex);
    window = os::WindowInfo{title, exe, pid};
    address = bar;
  }
  void no_window() {
    std::lock_guard lock(mutex);
    window.reset();
    address.clear();
  }
};

class AgentCoreTest : public SignedInAgentTest {
 protected:
  void SetUp() override {
    FakeOs::install();
    SignedInAgentTest::SetUp();
  }

  void TearDown() override { EXPECT_TRUE(settle()) << "background jobs still running"; }

  // Waits in real time until every job of the agent core has ended.
  static bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return eventually([] { return JOBS_RUNNING.load() == 0; }, timeout);
  }

  // Polls `pred` in real time until it holds or `timeout` passes.
  template <class P>
  static bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Tracking runs: signed in, the timer on and nothing holding it.
  void set_running() {
    auto s = ctx();
    s->tracking = true;
    s->paused = false;
    s->auto_paused = false;
    s->locked = false;
  }

  // Wall-clock now, for the times the server is told; monotonic now, for schedules.
  std::int64_t now() { return now_ms(); }
  MonoTime mono() { return mono_now(); }
  // Whole seconds from now until `at`, truncated toward zero.
  std::int64_t secs_until(MonoTime at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at - mono()).count();
  }

  // A list of one JSON value, for comparing with `bodies`.
  static std::vector<Json> just(Json value) { return {std::move(value)}; }

  // Bodies of the requests the server received on `path`, parsed.
  std::vector<Json> bodies(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : server_.requests(path))
      out.push_back(r.json());
    return out;
  }

  FakeOs& os_ = FakeOs::get();
};

}  // namespace pm::test
