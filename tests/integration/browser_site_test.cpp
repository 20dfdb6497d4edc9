// The site of the browser in front, with real browsers on the test desktop started as a user
// starts them (a fresh profile, no accessibility flag) on a desktop whose accessibility is off:
// the agent core switches it on when tracking starts (but not while a Firefox runs, whose site
// comes from its profile), and within one sampling tick of a page coming in front the heartbeats
// carry its site, for the first tab, a later tab and a link followed in the same tab.
// Pages are served on loopback under names of the reserved "localhost" domain, which browsers
// resolve to loopback by themselves.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/activity.h"
#include "agent/agent_fixture.h"
#include "agent/heartbeat.h"
#include "agent/tracking.h"
#include "base/threads.h"
#include "os/accessibility.h"
#include "os/dbus_connection.h"
#include "os/probes.h"

extern char** environ;

namespace pm {
namespace {

using namespace std::chrono_literals;

void xdotool(const std::string& args) {
  (void)std::system(("xdotool " + args + " >/dev/null 2>&1").c_str());
}

// Polls `done` in real time until it holds or `timeout` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string text_of(const Json& heartbeat, const char* key) {
  const auto it = heartbeat.find(key);
  return it != heartbeat.end() && it->is_string() ? it->get<std::string>() : "(none)";
}

// A browser in its own process group, ended with everything it started.
class Browser {
 public:
  explicit Browser(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // Browsers talk a lot on standard error (missing system bus, GPU); none of it matters here.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &quiet, &attr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&quiet);
    posix_spawnattr_destroy(&attr);
  }
  ~Browser() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// True once process `pid` has registered as an application on the accessibility bus.
bool on_accessibility_bus(pid_t pid) {
  GDBusConnection* session = os::private_bus(os::Bus::session);
  if (session == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(session);
  if (reply == nullptr) return false;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  GDBusConnection* a11y = os::connect_bus_address(address);
  g_variant_unref(reply);
  if (a11y == nullptr) return false;
  bool found = false;
  GVariant* apps = g_dbus_connection_call_sync(
      a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
      "org.a11y.atspi.Accessible", "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (apps != nullptr) {
    GVariantIter* iter = nullptr;
    g_variant_get(apps, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (!found && g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
      GVariant* owner = g_dbus_connection_call_sync(
          a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owner != nullptr) {
        guint32 p = 0;
        g_variant_get(owner, "(u)", &p);
        found = static_cast<pid_t>(p) == pid;
        g_variant_unref(owner);
      }
    }
    g_variant_iter_free(iter);
    g_variant_unref(apps);
  }
  g_dbus_connection_close_sync(a11y, nullptr, nullptr);
  g_object_unref(a11y);
  return found;
}

struct BrowserKind {
  const char* name;  // of the test
  const char* app;   // as heartbeats name it
  const char* title_suffix;
  std::vector<std::string> (*command)(const std::filesystem::path& profile, const std::string& url);
  bool started_before_tracking;  // as a user who opened it before pressing Start
  // Read from its profile, with the desktop's accessibility left off.
  bool reads_profile;
};

std::vector<std::string> chromium(const std::filesystem::path& profile, const std::string& url) {
  // As root the sandbox cannot start; the rest is what a fresh profile needs to open the page.
  return {"chromium",
          "--no-sandbox",
          "--user-data-dir=" + profile.string(),
          "--no-first-run",
          "--no-default-browser-check",
          url};
}
std::vector<std::string> firefox(const std::filesystem::path& profile, const std::string& url) {
  return {"firefox-esr", "--no-remote", "--profile", profile.string(), url};
}
std::vector<std::string> epiphany(const std::filesystem::path& profile, const std::string& url) {
  return {"epiphany", "--profile=" + profile.string(), url};
}

void PrintTo(const BrowserKind& kind, std::ostream* out) {
  *out << kind.name;
}

const BrowserKind kBrowsers[] = {
    {"Chromium", "chromium", " - Chromium", &chromium, false, false},
    {"FirefoxEsr", "firefox-esr", " \xE2\x80\x94 Mozilla Firefox", &firefox, true, true},
    {"GnomeWeb", "epiphany", "", &epiphany, true, false},
};

class BrowserSiteTest : public test::SignedInAgentTest,
                        public ::testing::WithParamInterface<BrowserKind> {
 protected:
  void SetUp() override {
    PM_NEEDS(test::has_display(), "a display");
    const std::string command = GetParam().command({}, {})[0];
    PM_NEEDS(std::system(("command -v " + command + " >/dev/null").c_str()) == 0, command);
    input_ = std::make_unique<test::InputLock>();  // the browser stays in front throughout
    test::SignedInAgentTest::SetUp();
    os::probes().idle_seconds = [] { return std::uint64_t{0}; };  // someone at the keyboard
    pages_.Get(R"(/page/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string page = req.matches[1];
      // Each page names itself in its title; all of "two" is a link to "three" on another site.
      std::string body = "<!doctype html><title>" + page + "</title><h1>" + page + "</h1>";
      if (page == "two") {
        body += "<a href='" + url("shop", "three") +
                "' style='position:fixed;inset:0;display:block'>on</a>";
      }
      res.set_content(body, "text/html");
    });
    pages_port_ = pages_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(pages_port_, 0);
    pages_thread_ = std::thread([this] { pages_.listen_after_bind(); });
    // A desktop as users have it: accessibility off.
    give_back_ = true;
    ASSERT_EQ(test::desktop_accessibility(false), false);
  }

  void TearDown() override {
    browser_.reset();
    if (pages_thread_.joinable()) {
      pages_.stop();
      pages_thread_.join();
    }
    if (give_back_) {
      os::give_back_accessibility();
      EXPECT_EQ(test::desktop_accessibility(), false) << "the switch was not given back";
    }
    input_.reset();
  }

  std::string url(const std::string& site, const std::string& page) const {
    return "http://" + site + ".localhost:" + std::to_string(pages_port_) + "/page/" + page;
  }

  void start_browser() {
    std::filesystem::create_directories(dir_ / "profile");
    // The browser's temporary folders (GNOME Web and Chromium each make one and remove it only
    // when they end by themselves) go with this test's folder.
    std::filesystem::create_directories(dir_ / "tmp");
    const test::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").string());
    browser_ = std::make_unique<Browser>(GetParam().command(dir_ / "profile", url("docs", "one")));
    ASSERT_GT(browser_->pid(), 0);
  }

  // Starts tracking as the Start button does and lets the activity monitor make its pass.
  void start_tracking_now() {
    resume_tracking();
    std::uint32_t lock_failures = 0;
    activity_monitor_pass(lock_failures);
    ASSERT_TRUE(eventually([] { return JOBS_RUNNING.load() == 0; }, 10s));
    if (GetParam().reads_profile) {
      std::this_thread::sleep_for(1s);  // time enough for a switch that should not come
      ASSERT_EQ(test::desktop_accessibility(), false)
          << "the agent switched the desktop's accessibility on while a Firefox runs";
      return;
    }
    ASSERT_TRUE(eventually([] { return test::desktop_accessibility() == true; }, 5s))
        << "the agent did not switch the desktop's accessibility on";
  }

  // Whether the window in front shows page `title`.
  bool shows_now(const std::string& title) {
    last_title_ = test::shell_output("xdotool getactivewindow getwindowname 2>/dev/null");
    while (!last_title_.empty() && (last_title_.back() == '\n' || last_title_.back() == ' '))
      last_title_.pop_back();
    return last_title_ == title + GetParam().title_suffix;
  }
  // Waits until it does (a browser's start under software rendering takes seconds).
  bool shows(const std::string& title) {
    return eventually([&] { return shows_now(title); }, 30s);
  }

  // One sampling pass, past the foreground cache; the heartbeat the server got from it.
  Json heartbeat() {
    clock_->advance(3s);
    const auto before = server_.count("/api/agent/heartbeat");
    activity_tick();
    EXPECT_EQ(server_.count("/api/agent/heartbeat"), before + 1);
    const auto all = server_.requests("/api/agent/heartbeat");
    return all.empty() ? Json() : all.back().json();
  }
  // The site of the first heartbeat that carries `site`, or of the last one tried: at once, or
  // for a browser read from its profile, within one sampling tick (15 s) of the page showing in
  // front, so that a page that shows just before a tick is in the next tick's heartbeat at the
  // latest.
  std::string site_reaches_heartbeats(const std::string& site) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const std::string got = text_of(heartbeat(), "site");
      const auto after = std::chrono::steady_clock::now() - start;
      if (got == site || !GetParam().reads_profile || after > 15s) {
        std::printf("%s: \"%s\" after %.1f s\n", GetParam().name, got.c_str(),
                    std::chrono::duration<double>(after).count());
        return got;
      }
      std::this_thread::sleep_for(1s);
    }
  }

  std::string last_title_;  // of the window in front, as `shows` saw it last
  std::unique_ptr<test::InputLock> input_;
  std::unique_ptr<Browser> browser_;
  bool give_back_ = false;
  httplib::Server pages_;
  int pages_port_ = 0;
  std::thread pages_thread_;
};

TEST_P(BrowserSiteTest, HeartbeatsCarryTheSiteOfEachPageInFront) {
  const BrowserKind& kind = GetParam();
  if (kind.started_before_tracking) {
    start_browser();
    ASSERT_TRUE(shows("one")) << last_title_;
    start_tracking_now();
    if (kind.reads_profile) {
      EXPECT_FALSE(on_accessibility_bus(browser_->pid()));
    } else {
      // It answers the switch by itself, within the monitor's second that follows it.
      ASSERT_TRUE(eventually([&] { return on_accessibility_bus(browser_->pid()); }, 1s));
    }
  } else {
    start_tracking_now();
    start_browser();
    ASSERT_TRUE(shows("one")) << last_title_;
  }
  EXPECT_EQ(site_reaches_heartbeats("docs.localhost"), "docs.localhost") << "first tab";
  EXPECT_EQ(text_of(server_.requests("/api/agent/heartbeat").back().json(), "app"), kind.app);

  // A later tab, its address typed as a user does.
  xdotool("key --clearmodifiers ctrl+t");
  ASSERT_TRUE(eventually([&] { return !shows_now("one"); }, 10s)) << "no new tab";
  // (Keys typed while the new tab still settles may go astray: the person types it again.)
  bool typed = false;
  for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
    xdotool("key --clearmodifiers ctrl+l");
    xdotool("type --delay 15 '" + url("news", "two") + "'");
    xdotool("key Return");
    typed = eventually([&] { return shows_now("two"); }, 10s);
  }
  ASSERT_TRUE(typed) << last_title_;
  EXPECT_EQ(site_reaches_heartbeats("news.localhost"), "news.localhost") << "later tab";

  // A click on a link in the same tab, to another site. (A click that comes before the page's
  // first paint finds nothing under it: the person clicks again.)
  bool followed = false;
  for (int click = 0; click < 5 && !followed; ++click) {
    xdotool("getactivewindow mousemove --window %1 300 400 click 1");
    followed = eventually([&] { return shows_now("three"); }, 3s);
  }
  ASSERT_TRUE(followed) << last_title_;
  EXPECT_EQ(site_reaches_heartbeats("shop.localhost"), "shop.localhost") << "link in the same tab";
}

INSTANTIATE_TEST_SUITE_P(RealBrowsers, BrowserSiteTest, ::testing::ValuesIn(kBrowsers),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace pm
