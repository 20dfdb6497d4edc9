#pragma once
// The common ground of the agent test fixtures: a signed-in agent against the development
// server on loopback, with a fake clock and a recording desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/app_context.h"
#include "base/clock.h"
#include "devserver/auth.h"
#include "devserver/devserver.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace pm::test {

class SignedInAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_clock(clock_);
    auto desktop = std::make_unique<RecordingDesktop>();
    desktop_ = desktop.get();
    APP.set(std::move(desktop));
    load_local_state(dir_.path());
    connect_media();
    ASSERT_GT(server_.start(), 0);
    auto s = ctx();
    s->server = server_.base_url();
    s->token = dev::kDevToken;
  }

  // Runs `edit` on the server's shared state under its lock.
  template <class F>
  void server_state(F edit) {
    std::lock_guard lock(server_.mutex());
    edit(server_.state());
  }

  // A server address where nothing listens: every request is a transport failure.
  void unreachable() { ctx()->server = "http://127.0.0.1:9"; }

  std::vector<RecordingDesktop::Notice> notices_titled(const std::string& title) {
    auto all = desktop_->notices();
    std::vector<RecordingDesktop::Notice> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const auto& n) { return n.title == title; });
    return out;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  RecordingDesktop* desktop_ = nullptr;
  TempDir dir_;
  dev::DevServer server_;
};

}  // namespace pm::test
