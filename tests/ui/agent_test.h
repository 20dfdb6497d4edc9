#pragma once
// The fixture of the tests that run the whole agent as a child process on the test desktop:
// its own HOME and runtime folder, the development server, and the desktop's pointer and
// keyboard held for the test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "devserver/devserver.h"
#include "ui_support.h"

namespace pm::test {

using namespace std::chrono_literals;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no display";
    // These tests drive the shared pointer and keyboard: one at a time per display.
    input_lock_ = std::make_unique<InputLock>();
    std::this_thread::sleep_for(300ms);  // icons of the previous holder leave the panel
    if (server_.port() <= 0) {
      ASSERT_GT(server_.start(), 0);
    }
    ::chmod(runtime_.path().c_str(), 0700);
    std::filesystem::create_directories(data_dir());
  }

  std::filesystem::path data_dir() const {
    return home_.path() / ".local/share/com.korvane.pellomatic.agent";
  }

  void write_prefs(const Json& prefs_json) {
    write_text(data_dir() / "wl-prefs.json", dump_json(prefs_json));
  }

  // The agent with the test's HOME, the development server and the runtime folder; `more`
  // adds to its environment or replaces what it names.
  std::unique_ptr<AgentProcess> launch(
      const std::map<std::string, std::string>& more = {},
      const std::optional<std::filesystem::path>& stderr_file = std::nullopt) {
    std::map<std::string, std::string> env{{"PM_SERVER", server_.base_url()},
                                           {"XDG_RUNTIME_DIR", runtime_.path().string()}};
    for (const auto& [k, v] : more)
      env[k] = v;
    return std::make_unique<AgentProcess>(home_.path(), env, stderr_file);
  }

  // Waits for the agent's main window to show; its id.
  std::optional<XWindow> wait_for_window(pid_t pid, std::chrono::milliseconds t = 15s) {
    std::optional<XWindow> w;
    eventually([&] { return (w = main_window_of(pid)).has_value(); }, t);
    return w;
  }

  // Starts the agent with a stored sign-in and waits until its window shows and the page has
  // restored the session; null when it does not get that far.
  std::unique_ptr<AgentProcess> launch_signed_in() {
    write_prefs({{"v420", true},
                 {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}});
    auto agent = launch();
    if (!wait_for_window(agent->pid()) || !server_.wait_for("/api/me", 1, 10s)) return nullptr;
    std::this_thread::sleep_for(500ms);
    return agent;
  }

  // The agents of the test body are gone by now (killed when still running); the panel gets
  // a moment to drop their icons before the next test looks for its own.
  void TearDown() override {
    std::this_thread::sleep_for(300ms);
    input_lock_.reset();
  }

  TempDir home_;
  TempDir runtime_;
  dev::DevServer& server_ = lasting_server();
  std::unique_ptr<InputLock> input_lock_;
};

}  // namespace pm::test
