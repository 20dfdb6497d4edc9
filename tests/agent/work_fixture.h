#pragma once
// A signed-in agent against the development server on loopback, with a fake clock and a
// recording desktop: the common ground of the breaks, tasks and update tests.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/activity.h"
#include "agent/agent_fixture.h"
#include "base/threads.h"

namespace pm::test {

class WorkTest : public SignedInAgentTest {
 protected:
  // Jobs that tracking started (tick, sync, pause report, flush) end while the server still
  // answers, so that none of them is still running when the process winds down.
  void TearDown() override {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int quiet = 0;
    while (quiet < 3 && std::chrono::steady_clock::now() < deadline) {
      quiet = JOBS_RUNNING.load() == 0 ? quiet + 1 : 0;
      std::this_thread::sleep_for(5ms);
    }
  }

  void sign_out() { ctx()->token.reset(); }
  void set_pref(const std::string& key, const Json& value) { (*prefs())[key] = value; }
  // The payload of the last "status" event, or null.
  Json last_status() {
    auto events = desktop_->events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->name == "status") return parse_json(it->payload).value_or(Json());
    }
    return nullptr;
  }
};

}  // namespace pm::test
