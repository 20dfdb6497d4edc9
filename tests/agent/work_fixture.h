#pragma once
// A signed-in agent against the development server on loopback, with a fake clock and a
// recording desktop: the common ground of the breaks, tasks and update tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/activity.h"
#include "devserver/auth.h"
#include "devserver/devserver.h"
#include "lib/app_context.h"
#include "lib/clock.h"
#include "lib/setup.h"
#include "support/test_support.h"

namespace pm::test {

class WorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_clock(clock_);
    auto desktop = std::make_unique<RecordingDesktop>();
    desktop_ = desktop.get();
    APP.set(std::move(desktop));
    load_local_state(dir_.path());
    ASSERT_GT(server_.start(), 0);
    auto s = ctx();
    s->server = server_.base_url();
    s->token = dev::kDevToken;
  }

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

  // Runs `edit` on the server's shared state under its lock.
  template <class F>
  void server_state(F edit) {
    std::lock_guard lock(server_.mutex());
    edit(server_.state());
  }

  void sign_out() { ctx()->token.reset(); }
  void set_pref(const std::string& key, const Json& value) { (*prefs())[key] = value; }
  // A server address where nothing listens: every request is a transport failure.
  void unreachable() { ctx()->server = "http://127.0.0.1:9"; }

  std::vector<RecordingDesktop::Notice> notices_titled(const std::string& title) {
    auto all = desktop_->notices();
    std::vector<RecordingDesktop::Notice> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const auto& n) { return n.title == title; });
    return out;
  }

  // The payload of the last "status" event, or null.
  Json last_status() {
    auto events = desktop_->events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->name == "status") return parse_json(it->payload).value_or(Json());
    }
    return nullptr;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  RecordingDesktop* desktop_ = nullptr;
  TempDir dir_;
  dev::DevServer server_;
};

}  // namespace pm::test
