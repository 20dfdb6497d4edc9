#pragma once
// The fixture of the tests that run the whole agent as a child process on the test desktop:
// its own HOME and runtime folder, the development server, and the desktop's pointer and
// keyboard held for the test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "capture/mp4_encoder.h"
#include "devserver/devserver.h"
#include "recorder/recordings.h"
#include "ui_support.h"

namespace pm::test {

using namespace std::chrono_literals;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PM_NEEDS(has_display(), "a display");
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

  // The start time of an unfinished recording in the data folder that began at `since_ms`
  // (wall clock) or later and already holds a whole fragment on disk; nullopt while there is
  // none.
  std::optional<std::int64_t> recording_with_whole_fragment(std::int64_t since_ms) const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir() / "recordings", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("rec_") || !name.ends_with(".mp4.part")) continue;
      const std::int64_t start = recording_name_time(name);
      if (start >= since_ms && complete_fragments_end(e.path()) > 0) return start;
    }
    return std::nullopt;
  }

  std::map<std::string, std::string> env() const {
    return {{"PM_SERVER", server_.base_url()}, {"XDG_RUNTIME_DIR", runtime_.path().string()}};
  }

  // The agent with this test's HOME, server and runtime folder; `more` adds to its
  // environment or replaces what it names; its standard error goes to `stderr_file` when one
  // is given.
  std::unique_ptr<AgentProcess> launch(
      const std::map<std::string, std::string>& more = {},
      const std::optional<std::filesystem::path>& stderr_file = std::nullopt) {
    auto vars = env();
    for (const auto& [k, v] : more)
      vars[k] = v;
    std::function<void()> in_child;
    if (stderr_file) {
      in_child = [path = stderr_file->string()] {
        std::FILE* f = std::freopen(path.c_str(), "w", stderr);
        (void)f;
      };
    }
    return std::make_unique<AgentProcess>(home_.path(), vars, in_child);
  }

  static std::string exit_text(AgentProcess& agent) {
    const auto code = agent.wait_exit(0ms);
    return code ? "ended with " + std::to_string(*code) : "still runs";
  }

  // Waits for the agent's main window to show; its id. (A sanitizer build starting beside
  // seven other tests on a loaded machine has taken over 15 s to show its first window.)
  std::optional<XWindow> wait_for_window(pid_t pid, std::chrono::milliseconds t = 40s) {
    std::optional<XWindow> w;
    eventually([&] { return (w = main_window_of(pid)).has_value(); }, t);
    return w;
  }

  // Starts the agent with a stored sign-in (and `more_prefs`) and waits until its window shows
  // and the page has restored the session; null when it does not get that far.
  std::unique_ptr<AgentProcess> launch_signed_in(const Json& more_prefs = Json::object()) {
    Json stored = {{"v420", true},
                   {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}};
    stored.update(more_prefs);
    write_prefs(stored);
    auto agent = launch();
    if (!wait_for_window(agent->pid())) {
      ADD_FAILURE() << "no window; the agent " << exit_text(*agent);
      return nullptr;
    }
    if (!server_.wait_for("/api/me", 1, 20s)) {
      ADD_FAILURE() << "the page never asked for the signed-in user; the agent "
                    << exit_text(*agent);
      return nullptr;
    }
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
