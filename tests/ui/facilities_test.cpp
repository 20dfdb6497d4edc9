// The desktop facilities that need no display: single instance, the login item and its
// preference, the setup sequence and the old-installation offer.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <map>

#include "agent/offline_queue.h"
#include "agent/recorder_state.h"
#include "agent/shell.h"
#include "devserver/devserver.h"
#include "lib/commands.h"
#include "lib/run.h"
#include "os/autostart.h"
#include "os/executable.h"
#include "os/probes.h"
#include "os/process.h"
#include "os/single_instance.h"
#include "support/fake_clock.h"
#include "ui/app_config.h"
#include "ui/native.h"
#include "ui_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

struct Launches {
  std::mutex mutex;
  std::vector<std::vector<std::string>> args;
  std::vector<std::string> cwds;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return args.size();
  }
};

os::SecondInstanceHandler recorder(Launches& l) {
  return [&l](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(l.mutex);
    l.args.push_back(std::move(args));
    l.cwds.push_back(std::move(cwd));
  };
}

// Claims in a child process; its exit code says which role it got (0 primary, 1 secondary,
// 2 unavailable). A primary child stays up for `hold`.
pid_t claim_in_child(std::chrono::milliseconds hold = 0ms) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto role = os::claim_single_instance("pm-test", [](auto, auto) {});
    if (role == os::InstanceRole::primary) std::this_thread::sleep_for(hold);
    ::_exit(role == os::InstanceRole::primary ? 0 : role == os::InstanceRole::secondary ? 1 : 2);
  }
  return pid;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(runtime_.path().c_str(), 0700); }
  test::TempDir runtime_;
  test::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

TEST_F(SingleInstance, ASecondLaunchIsHandedToTheFirstAndEnds) {
  Launches launches;
  ASSERT_EQ(os::claim_single_instance("pm-test", recorder(launches)), os::InstanceRole::primary);
  EXPECT_EQ(exit_code_of(claim_in_child()), 1);
  ASSERT_TRUE(test::eventually([&] { return launches.count() == 1; }));
  std::lock_guard lock(launches.mutex);
  ASSERT_FALSE(launches.args[0].empty());
  EXPECT_NE(launches.args[0][0].find("pm_ui_tests"), std::string::npos);
  EXPECT_EQ(launches.cwds[0], std::filesystem::current_path().string());
  struct stat st {};
  ASSERT_EQ(::stat((runtime_.path() / "pm-test.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(SingleInstance, AStaleSocketOfAKilledAgentIsTakenOver) {
  const pid_t first = claim_in_child(60s);
  ASSERT_TRUE(
      test::eventually([&] { return std::filesystem::exists(runtime_.path() / "pm-test.sock"); }));
  std::this_thread::sleep_for(100ms);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ASSERT_TRUE(std::filesystem::exists(runtime_.path() / "pm-test.sock"));
  Launches launches;
  EXPECT_EQ(os::claim_single_instance("pm-test", recorder(launches)), os::InstanceRole::primary);
  EXPECT_EQ(exit_code_of(claim_in_child()), 1);
  // The listener outlives the test: let it finish with `launches` first.
  EXPECT_TRUE(test::eventually([&] { return launches.count() == 1; }));
}

// An orderly end removes the primary's socket, and only while it is still its own: one that
// another agent put in its place since stays.
TEST_F(SingleInstance, AnOrderlyEndRemovesItsOwnSocketOnly) {
  const auto socket = runtime_.path() / "pm-test.sock";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "own");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (os::claim_single_instance("pm-test", [](auto, auto) {}) != os::InstanceRole::primary) {
        ::_exit(2);
      }
      if (replaced) {
        ::unlink(socket.c_str());
        const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        if (::bind(other, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      }
      os::release_single_instance();
      ::_exit(0);
    }
    ASSERT_EQ(exit_code_of(pid), 0);
    EXPECT_EQ(std::filesystem::exists(socket), replaced);
    std::filesystem::remove(socket);
  }
  // Not the primary: nothing to remove.
  os::release_single_instance();
}

TEST_F(SingleInstance, SimultaneousLaunchesElectOnePrimary) {
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i)
    children.push_back(claim_in_child(1500ms));
  int primaries = 0;
  int secondaries = 0;
  for (pid_t pid : children) {
    const int code = exit_code_of(pid);
    primaries += code == 0 ? 1 : 0;
    secondaries += code == 1 ? 1 : 0;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(secondaries, 5);
}

TEST_F(SingleInstance, AnotherUsersLaunchIsRefused) {
  PM_NEEDS(::getuid() == 0, "root, to act as another user");
  Launches launches;
  ASSERT_EQ(os::claim_single_instance("pm-test", recorder(launches)), os::InstanceRole::primary);
  // Open the folder and the socket to everyone, so only the peer check stands in the way.
  ::chmod(runtime_.path().c_str(), 0711);
  ::chmod((runtime_.path() / "pm-test.sock").c_str(), 0666);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (runtime_.path() / "pm-test.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const std::string msg = R"({"args":["intruder"],"cwd":"/"})";
    (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char reply[8] = {};
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::_exit(n > 0 ? 5 : 0);
  }
  EXPECT_EQ(exit_code_of(pid), 0);
  // The listener takes one launch after the other: once a launch of this user that came
  // after the intruder's has been handed over, the intruder's was dealt with, and dropped.
  ::chmod(runtime_.path().c_str(), 0700);
  ::chmod((runtime_.path() / "pm-test.sock").c_str(), 0600);
  EXPECT_EQ(exit_code_of(claim_in_child()), 1);
  ASSERT_TRUE(test::eventually([&] { return launches.count() >= 1; }));
  std::lock_guard lock(launches.mutex);
  ASSERT_EQ(launches.args.size(), 1U);
  EXPECT_NE(launches.args[0], std::vector<std::string>{"intruder"});
}

TEST(SingleInstanceFolder, AFolderOpenToOthersIsNotUsed) {
  test::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0777);
  test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  EXPECT_EQ(os::claim_single_instance("pm-test", [](auto, auto) {}), os::InstanceRole::primary);
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / "pm-test.sock"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / ("pellomatic-" + std::to_string(::getuid())) /
                                      "pm-test.sock"));
}

// Without XDG_RUNTIME_DIR the claim lives in the shared temporary folder: a folder of that name
// that is a link, another user's, or open to others is never used (the claim then cannot be
// made, and the lock on the data folder keeps a second agent out).
TEST(SingleInstanceFolder, AHostileTemporaryFolderIsRefused) {
  PM_NEEDS(::getuid() == 0, "root, to make another user's folder");
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> plant;  // given the folder's path
  };
  const std::vector<Case> cases = {
      {"a link to a private folder",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p.string() + "-target");
         ::chmod((p.string() + "-target").c_str(), 0700);
         std::filesystem::create_directory_symlink(p.string() + "-target", p);
       }},
      {"another user's folder",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0700);
         (void)::chown(p.c_str(), 65534, 65534);
       }},
      {"a folder open to others",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0777);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const auto planted = tmp.path() / ("pellomatic-" + std::to_string(::getuid()));
    c.plant(planted);
    test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    EXPECT_EQ(os::claim_single_instance("pm-test", [](auto, auto) {}),
              os::InstanceRole::unavailable);
    EXPECT_FALSE(std::filesystem::exists(planted / "pm-test.sock"));
    EXPECT_FALSE(std::filesystem::exists(planted / "pm-test.lock"));
  }
}

class LoginItem : public ::testing::Test {
 protected:
  test::TempDir config_;
  test::ScopedEnv env_{"XDG_CONFIG_HOME", config_.path().string()};
  std::filesystem::path entry_ = config_.path() / "autostart" / "pellomatic-agent.desktop";
};

TEST_F(LoginItem, TheEntryStartsThisProgramWithoutArguments) {
  ASSERT_TRUE(os::set_login_item(true));
  const auto text = test::read_text(entry_);
  ASSERT_TRUE(text);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text->find("\nExec=\"" + exe + "\"\n"), std::string::npos) << *text;
  // Sessions that honour TryExec skip the entry once the program is gone.
  EXPECT_NE(text->find("\nTryExec=" + exe + "\n"), std::string::npos) << *text;
  EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0U);
  EXPECT_TRUE(os::set_login_item(false));
  EXPECT_FALSE(std::filesystem::exists(entry_));
  EXPECT_TRUE(os::set_login_item(false));  // already absent
}

// Run in a copy of this test program that is replaced on disk while it runs, the way a package
// upgrade replaces the installed program under a running agent.
TEST(LoginItemOfReplacedProgram, Child) {
  if (std::getenv("PM_TEST_LOGIN_CHILD") == nullptr) {
    GTEST_SKIP() << "runs only as the child of LoginItem.TheEntryNamesTheProgramWhereItStands";
  }
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const auto fresh = self.parent_path() / "fresh";
  std::filesystem::copy_file(self, fresh);
  std::filesystem::rename(fresh, self);
  ASSERT_TRUE(std::filesystem::read_symlink("/proc/self/exe").string().ends_with(" (deleted)"));
  EXPECT_EQ(os::executable_path(), self);
  EXPECT_EQ(os::executable_dir(), self.parent_path());
  EXPECT_TRUE(os::set_login_item(true));
}

// Run by the session's launcher from the entry that the child above wrote: tells which
// program it is.
TEST(LoginItemOfReplacedProgram, StartedFromTheEntry) {
  const char* mark = std::getenv("PM_TEST_STARTED_MARK");
  if (mark == nullptr) GTEST_SKIP() << "runs only when started from the test's login entry";
  test::write_text(mark, std::filesystem::read_symlink("/proc/self/exe").string());
}

// The session starts the program where it stands, whatever characters its path holds, also
// after the program was replaced while it ran; once the program is gone (the package removed)
// the session skips the entry, which stays in the user's folder.
TEST_F(LoginItem, TheEntryNamesTheProgramWhereItStands) {
  test::TempDir root;
  const auto dir = root.path() / R"(my "apps" $HOME `x` a\b)";
  std::filesystem::create_directories(dir);
  const auto program = dir / "agent";
  ASSERT_EQ(test::run_test_in_copy(program, "LoginItemOfReplacedProgram.Child",
                                   {{"PM_TEST_LOGIN_CHILD", "1"}}),
            0);

  // Log in: GLib's launcher, as desktop sessions use it, reads the entry and starts it.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_.c_str());
  ASSERT_NE(info, nullptr) << test::read_text(entry_).value_or("no entry");
  const auto mark = root.path() / "started";
  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_launch_context_setenv(context, "GTEST_FILTER",
                              "LoginItemOfReplacedProgram.StartedFromTheEntry");
  g_app_launch_context_setenv(context, "PM_TEST_STARTED_MARK", mark.c_str());
  GPid pid = 0;
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid started, gpointer data) { *static_cast<GPid*>(data) = started; },
      &pid, nullptr);
  g_object_unref(context);
  g_object_unref(info);
  ASSERT_TRUE(launched);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::read_text(mark), program.string());

  std::filesystem::remove(program);
  EXPECT_EQ(g_desktop_app_info_new_from_filename(entry_.c_str()), nullptr);
}

TEST_F(LoginItem, SetPrefOfStartupWritesAndRemovesTheEntry) {
  test::TempDir data;
  const auto config = build_app_config();
  ASSERT_TRUE(config);
  APP.set(make_native_desktop(*config, invoke_handler));
  load_local_state(data.path());
  auto set_pref = [](const Json& value) {
    Json answer;
    bool done = false;
    ASSERT_TRUE(invoke_handler("set_pref", Json{{"a", {{"k", "startup"}, {"v", value}}}},
                               [&](bool ok, Json v) {
                                 EXPECT_TRUE(ok);
                                 answer = std::move(v);
                                 done = true;
                               }));
    ASSERT_TRUE(done);
    EXPECT_EQ(answer["startup"], value);
  };
  set_pref(true);
  EXPECT_TRUE(std::filesystem::exists(entry_));
  set_pref("true");  // only the JSON value true keeps it
  EXPECT_FALSE(std::filesystem::exists(entry_));
  set_pref(true);
  set_pref(false);
  EXPECT_FALSE(std::filesystem::exists(entry_));
}

TEST(UrlOpener, TheDefaultHandlerGetsTheAddress) {
  test::TempDir home;
  const auto apps = home.path() / "data" / "applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home.path() / "config");
  const auto seen = home.path() / "opened";
  test::write_text(apps / "pm-recorder.desktop",
                   "[Desktop Entry]\nType=Application\nName=Recorder\nExec=sh -c 'echo \"$1\" > " +
                       seen.string() + "' sh %u\nMimeType=x-scheme-handler/https;\n");
  test::write_text(home.path() / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=pm-recorder.desktop\n");
  test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  test::ScopedEnv dirs("XDG_DATA_DIRS", (home.path() / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  const auto app_config = build_app_config();
  ASSERT_TRUE(app_config);
  auto desktop = make_native_desktop(*app_config, invoke_handler);
  desktop->open_url("https://example.com/app#mycheckin");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(seen); }));
  EXPECT_TRUE(test::eventually(
      [&] { return test::read_text(seen) == "https://example.com/app#mycheckin\n"; }));
}

// Without a handler the desktop's own opener decides: one that gives up means no browser was
// opened; one that ends well or keeps running (it runs the browser) means one was.
TEST(UrlOpener, WithoutAHandlerTheOpenersVerdictCounts) {
  test::TempDir home;
  test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  test::ScopedEnv dirs("XDG_DATA_DIRS", (home.path() / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  test::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (home.path() / "config").string());
  const char* path = std::getenv("PATH");
  test::ScopedEnv bin("PATH", home.path().string() + ":" + (path ? path : ""));
  const auto app_config = build_app_config();
  ASSERT_TRUE(app_config);
  auto desktop = make_native_desktop(*app_config, invoke_handler);
  struct Case {
    const char* opener;  // the body of the xdg-open script
    bool opened;
  };
  const Case cases[] = {
      {"exit 4", false},  // it found no browser that starts
      {"exit 0", true},
      {"exec sleep 5", true},  // still showing the page after the verdict's wait
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opener);
    const auto opener = home.path() / "xdg-open";
    test::write_text(opener, std::string("#!/bin/sh\n") + c.opener + "\n");
    ::chmod(opener.c_str(), 0755);
    EXPECT_EQ(desktop->open_url("http://127.0.0.1:9/link?code=AB12-CD34"), c.opened);
  }
}

// Zombie children of this process: entries of /proc whose parent is this process and whose
// state is "Z".
int zombie_children() {
  int zombies = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto stat = test::read_text(e.path() / "stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid() && state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

// Every program the agent starts (the browser through the desktop's handler or xdg-open, the
// old uninstaller) stays its own child and is reaped: none is handed to whoever adopts
// orphans, which in a container or under a session manager that does not reap would leave a
// zombie per launch. Here this process adopts orphans itself, and must be left with none.
// The agent's memory holds the sign-in token: it makes no core dump and no other program may
// read it. The programs it starts (WebKit's processes, a browser) keep their own.
TEST(MemoryPrivacy, TheAgentIsNotDumpableButWhatItStartsIs) {
  test::TempDir dir;
  const auto report = dir.path() / "child-dumpable";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!os::keep_memory_private() || ::prctl(PR_GET_DUMPABLE) != 0) ::_exit(3);
    const test::ScopedEnv env("PM_TEST_DUMPABLE_REPORT", report.string());
    const auto code = os::run_process_for(std::filesystem::read_symlink("/proc/self/exe"),
                                          {"--gtest_filter=MemoryPrivacy.ChildReport"}, 20s);
    ::_exit(code == 0 ? 0 : 4);
  }
  EXPECT_EQ(exit_code_of(pid), 0);
  EXPECT_EQ(test::read_text(report).value_or("none"), "1");
}

// Run by the test above in the program it starts: how dumpable that program is.
TEST(MemoryPrivacy, ChildReport) {
  const char* report = std::getenv("PM_TEST_DUMPABLE_REPORT");
  if (report == nullptr) GTEST_SKIP() << "run by TheAgentIsNotDumpableButWhatItStartsIs";
  test::write_text(report, std::to_string(::prctl(PR_GET_DUMPABLE)));
}

TEST(ChildProcesses, EveryProgramTheAgentStartsIsReaped) {
  struct Case {
    std::string road;
    bool handler;  // a handler for https is registered
    std::function<void(Desktop&, const std::filesystem::path&)> start;
  };
  const std::vector<Case> cases = {
      {"the browser through the registered handler", true,
       [](Desktop& d, const std::filesystem::path&) { d.open_url("https://example.com/a"); }},
      {"the browser through xdg-open", false,
       [](Desktop& d, const std::filesystem::path&) { d.open_url("https://example.com/b"); }},
      {"a program of its own", false,
       [](Desktop&, const std::filesystem::path& mark) {
         os::start_detached_process("/bin/sh", {"-c", "echo started > '" + mark.string() + "'"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    test::TempDir home;
    const auto seen = home.path() / "opened";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      const auto apps = home.path() / "data" / "applications";
      std::filesystem::create_directories(apps);
      std::filesystem::create_directories(home.path() / "config");
      if (c.handler) {
        test::write_text(apps / "pm-recorder.desktop",
                         "[Desktop Entry]\nType=Application\nName=Recorder\nExec=sh -c 'echo "
                         "\"$1\" > " +
                             seen.string() + "' sh %u\nMimeType=x-scheme-handler/https;\n");
        test::write_text(home.path() / "config" / "mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/https=pm-recorder.desktop\n");
      }
      ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
      ::setenv("XDG_DATA_DIRS", (home.path() / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
      // Without a registered handler xdg-open falls back to $BROWSER.
      const auto browser = home.path() / "browser";
      test::write_text(browser, "#!/bin/sh\necho \"$1\" > '" + seen.string() + "'\n");
      ::chmod(browser.c_str(), 0755);
      ::setenv("BROWSER", browser.c_str(), 1);
      const auto app_config = build_app_config();
      // Never destroyed, as in the agent: its notice thread lives to the end of the process.
      Desktop& desktop = *make_native_desktop(*app_config, invoke_handler).release();
      c.start(desktop, seen);
      const bool ran = test::eventually([&] { return std::filesystem::exists(seen); }, 10s);
      // Time for every process of the launch to end, and to be reaped.
      std::this_thread::sleep_for(1500ms);
      ::_exit(!ran ? 2 : zombie_children() == 0 ? 0 : 1);
    }
    EXPECT_EQ(exit_code_of(pid), 0) << "1: a zombie was left; 2: nothing ran";
  }
}

// Notification services read the body as markup: a text from the server is shown as the text
// it is, never as markup of its own.
TEST(Notices, ServerTextInTheBodyStaysText) {
  test::TempDir home;
  test::NotificationWatch watch(home.path() / "notify.log");
  const auto app_config = build_app_config();
  ASSERT_TRUE(app_config);
  // Never destroyed, as in the agent: its notice thread lives to the end of the process.
  Desktop& desktop = *make_native_desktop(*app_config, invoke_handler).release();
  desktop.notify("Timer started", "Tracking for <b>Acme</b> & <i>Co</i>.");
  EXPECT_TRUE(test::eventually(
      [&] {
        return watch.saw("Tracking for &lt;b&gt;Acme&lt;/b&gt; &amp; &lt;i&gt;Co&lt;/i&gt;.");
      },
      5s));
  EXPECT_FALSE(watch.saw("<b>Acme</b>"));
}

TEST(Startup, WithoutADisplayTheAgentEndsWithTheStartMessage) {
  test::TempDir home;
  ::chmod(home.path().c_str(), 0700);
  const auto err = home.path() / "stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* f = std::freopen(err.c_str(), "w", stderr);
    (void)f;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    ::setenv("DISPLAY", ":7777", 1);
    ::execl(PM_AGENT_BINARY, PM_AGENT_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const auto text = test::read_text(err);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Pellomatic could not start"), std::string::npos) << *text;
  // Nothing was set up: no data folder was made.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "com.korvane.pellomatic.agent"));
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_clock(std::make_shared<FakeClock>());
    ASSERT_GT(server_.start(), 0);
  }
  test::TempDir home_;
  test::ScopedEnv data_env_{"XDG_DATA_HOME", home_.path().string()};
  test::ScopedEnv appdata_{"APPDATA", std::nullopt};
  test::ScopedEnv local_{"LOCALAPPDATA", std::nullopt};
  dev::DevServer server_;
  test::ScopedEnv server_env_{"PM_SERVER", "http://127.0.0.1:1"};
};

TEST_F(SetupTest, SetupBuildsEverythingInOrderAndAppliesTheLoginItem) {
  test::ScopedEnv server_env("PM_SERVER", server_.base_url());
  const auto dir = home_.path() / "com.korvane.pellomatic.agent";
  std::filesystem::create_directories(dir / "offline");
  test::write_text(dir / "wl-prefs.json", R"({"startup":true,"v420":true,"extra":1})");
  test::write_text(dir / "offline" / "heartbeats.json", R"([{"at":1}])");
  auto recording = std::make_unique<test::RecordingDesktop>();
  auto* desktop = recording.get();
  // What was in place when setup reached each of its desktop steps.
  std::map<std::string, std::vector<std::string>> ready_at;
  desktop->set_call_hook([&](const std::string& call) {
    if (call != "set_autostart" && call != "create_window" && call != "create_tray") return;
    std::vector<std::string>& ready = ready_at[call];
    if (!APP_CONTEXT.is_set()) return;
    if (json_int(*prefs(), "extra") == 1) ready.push_back("prefs");
    if (offline_queue()->size() == 1) ready.push_back("queue");
    if (ctx()->server == server_.base_url()) ready.push_back("server");
    if (recorder_state()->has_value()) ready.push_back("recorder");
    if (desktop->window_creations() == 1) ready.push_back("window");
  });
  EXPECT_EQ(setup_app(std::move(recording)), std::nullopt);
  EXPECT_EQ(APP.get(), desktop);
  EXPECT_EQ(app_context().data_dir, dir);

  // Setup's own steps, in order; the workers it started before them may paint the status in
  // between.
  std::vector<std::string> steps = desktop->calls();
  std::erase_if(steps, [](const std::string& c) {
    return c != "set_autostart" && c != "create_window" && c != "create_tray";
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"set_autostart", "create_window", "create_tray"}));
  const std::vector<std::string> loaded = {"prefs", "queue", "server", "recorder"};
  EXPECT_EQ(ready_at["set_autostart"], loaded);
  EXPECT_EQ(ready_at["create_window"], loaded);
  std::vector<std::string> with_window = loaded;
  with_window.push_back("window");
  EXPECT_EQ(ready_at["create_tray"], with_window);
  EXPECT_EQ(desktop->autostart_calls(), std::vector<bool>{true});
}

TEST_F(SetupTest, ATrayThatCannotBeBuiltFailsSetup) {
  auto recording = std::make_unique<test::RecordingDesktop>();
  recording->set_tray_error("no tray");
  EXPECT_EQ(setup_app(std::move(recording)), "no tray");
}

class OldApp : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_clock(clock_);
    auto recording = std::make_unique<test::RecordingDesktop>();
    desktop_ = recording.get();
    APP.set(std::move(recording));
    // The system names the older installation's uninstaller once it is installed.
    os::probes().old_installation_uninstaller = [this] { return installed_; };
  }
  // An uninstaller that leaves a mark with the arguments it got, whole once it shows (the
  // test reads it as soon as it exists).
  void install_old_app() {
    const auto exe = folder_.path() / "uninstall-old-agent";
    test::write_text(exe, "#!/bin/sh\necho \"$#\" > '" + mark_.string() + ".part' && mv '" +
                              mark_.string() + ".part' '" + mark_.string() + "'\n");
    ::chmod(exe.c_str(), 0755);
    installed_ = exe;
  }
  void offer_and_wait() {
    std::thread offer(offer_old_app_removal);
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 2s));
    clock_->advance(4000ms);
    offer.join();
  }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  test::TempDir folder_;
  std::optional<std::filesystem::path> installed_;
  std::filesystem::path mark_ = folder_.path() / "ran";
  test::RecordingDesktop* desktop_ = nullptr;
};

TEST_F(OldApp, AcceptingRunsTheUninstallerWithoutArguments) {
  install_old_app();
  desktop_->set_dialog_answer(true);
  offer_and_wait();
  EXPECT_EQ(desktop_->dialogs(), std::vector<std::string>{"Remove the old Pellomatic app?"});
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(mark_); }));
  EXPECT_EQ(test::read_text(mark_), "0\n");
}

TEST_F(OldApp, LaterOrNoUninstallerDoesNothing) {
  offer_and_wait();
  EXPECT_TRUE(desktop_->dialogs().empty());
  install_old_app();
  desktop_->set_dialog_answer(false);
  offer_and_wait();
  EXPECT_EQ(desktop_->dialogs().size(), 1U);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(mark_));
}

// The older generation was a Windows program: on Linux its uninstaller is never looked for,
// even where LOCALAPPDATA names a folder that holds one.
TEST_F(OldApp, LinuxHasNoOlderGenerationToRemove) {
  const auto windows_folder = folder_.path() / "Programs" / "Pellomatic Agent";
  std::filesystem::create_directories(windows_folder);
  const auto exe = windows_folder / "Uninstall Pellomatic Agent.exe";
  test::write_text(exe, "#!/bin/sh\ntouch '" + mark_.string() + "'\n");
  ::chmod(exe.c_str(), 0755);
  test::ScopedEnv local("LOCALAPPDATA", folder_.path().string());
  os::probes().old_installation_uninstaller = os::real_probes().old_installation_uninstaller;
  EXPECT_EQ(os::probes().old_installation_uninstaller(), std::nullopt);
  desktop_->set_dialog_answer(true);
  offer_and_wait();
  EXPECT_TRUE(desktop_->dialogs().empty());
  EXPECT_FALSE(std::filesystem::exists(mark_));
}

}  // namespace
}  // namespace pm
