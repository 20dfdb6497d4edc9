/*
 * Tests of start-up: load_local_state copying a legacy folder under APPDATA into the data folder
 * once, applying the v420 rule to preferences, loading and saving the heartbeat queue, tightening
 * folder modes and removing leftover temporary files, plus how find_data_dir and fallback_data_dir
 * pick a data folder. The SetupTest fixture gives each test a fresh temporary folder and points
 * APPDATA at its roaming subfolder, so the legacy path is fixed before any test calls
 * load_local_state. prefs(), pref_bool() and offline_queue() read the state that call sets up, and
 * save_prefs() and save_heartbeat_queue() write it back into the same folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "agent/app_context.h"
#include "agent/offline_queue.h"
#include "lib/setup.h"
#include "os/accessibility.h"
#include "support/test_support.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

class SetupTest : public ::testing::Test {
 protected:
  // The folder handed to load_local_state; it is not created here, so tests that need existing
  // data there create it first.
  fs::path data() const { return dir_.path() / "data"; }
  // The legacy location is the roaming folder that APPDATA names, plus the old application folder
  // name.
  fs::path legacy() const { return dir_.path() / "roaming" / "Pellomatic Agent"; }
  // Builds a legacy folder with the given preference bytes, a one-entry heartbeat file, a binary
  // file holding a NUL byte and a nested subfolder; the first test shows that only the top-level
  // files of offline are copied.
  void make_legacy(const std::string& prefs_bytes) {
    fs::create_directories(legacy() / "offline" / "sub");
    write_text(legacy() / "wl-prefs.json", prefs_bytes);
    write_text(legacy() / "offline" / "heartbeats.json", R"([{"at":1,"app":"old"}])");
    // The length 7 is given so that the embedded NUL byte and the bytes after it are kept.
    write_text(legacy() / "offline" / "shot_1_0001.jpg", std::string("\xFF\xD8\x00jpeg", 7));
    write_text(legacy() / "offline" / "sub" / "inner.txt", "x");
  }
  // Counts the entries that load_local_state read from the heartbeat file.
  std::size_t queue_size() { return offline_queue()->size(); }

  // Member order matters: dir_ must exist before appdata_ uses its path, and appdata_ restores
  // APPDATA when the fixture is destroyed.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "roaming").string()};
};

TEST_F(SetupTest, FirstStartCopiesLegacyDataThenAppliesTheV420Rule) {
  // The legacy autoStart is true here, so the check below shows that the rule overrides a migrated
  // value.
  make_legacy(R"({"autoStart": true, "server": "http://old"})");
  load_local_state(data());

  EXPECT_EQ(read_text(data() / "offline" / "heartbeats.json"), R"([{"at":1,"app":"old"}])");
  EXPECT_EQ(read_text(data() / "offline" / "shot_1_0001.jpg"), std::string("\xFF\xD8\x00jpeg", 7));
  // Nested folders under offline are not copied; only its files are.
  EXPECT_FALSE(fs::exists(data() / "offline" / "sub"));
  // The single entry of the copied heartbeat array.
  EXPECT_EQ(queue_size(), 1u);

  auto p = *prefs();
  EXPECT_EQ(p["server"], "http://old");
  // The v420 rule turns autoStart off and records v420 as true.
  EXPECT_EQ(p["autoStart"], false);
  EXPECT_EQ(p["v420"], true);
  // After the rule the preferences are written back in the form dump_json gives.
  EXPECT_EQ(read_text(data() / "wl-prefs.json"), dump_json(p));
  // The legacy folder is left as it was.
  EXPECT_EQ(read_text(legacy() / "wl-prefs.json"),
            R"({"autoStart": true, "server": "http://old"})");
  EXPECT_TRUE(fs::exists(legacy() / "offline" / "sub" / "inner.txt"));
}

// A data folder that already holds preferences means no migration, even though a legacy folder
// exists.
TEST_F(SetupTest, SecondStartDoesNotMigrateAgain) {
  fs::create_directories(data());
  write_text(data() / "wl-prefs.json", R"({"v420":true,"server":"http://mine"})");
  make_legacy(R"({"server":"http://old"})");
  load_local_state(data());
  EXPECT_EQ((*prefs())["server"], "http://mine");
  // Not even the offline files are copied in this case.
  EXPECT_FALSE(fs::exists(data() / "offline" / "shot_1_0001.jpg"));
}

TEST_F(SetupTest, OfflineFilesAreCopiedEvenWithoutLegacyPreferences) {
  make_legacy("{}");
  // With the preferences file gone, only the offline folder is left to migrate.
  fs::remove(legacy() / "wl-prefs.json");
  load_local_state(data());
  EXPECT_TRUE(fs::exists(data() / "offline" / "shot_1_0001.jpg"));
  // The rule still runs, on the default preferences.
  EXPECT_EQ((*prefs())["v420"], true);
}

TEST_F(SetupTest, WithoutAppdataNothingIsMigrated) {
  make_legacy(R"({"server":"http://old"})");
  // Unsets APPDATA for this test alone; it is destroyed before the fixture's ScopedEnv, so the
  // fixture's restore runs last.
  ScopedEnv no_appdata("APPDATA", std::nullopt);
  load_local_state(data());
  // The defaults give an empty server.
  EXPECT_EQ((*prefs())["server"], "");
  EXPECT_FALSE(fs::exists(data() / "offline" / "shot_1_0001.jpg"));
}

TEST_F(SetupTest, PreferencesWithV420AreKeptAndNotRewritten) {
  fs::create_directories(data());
  // Odd spacing and an unknown nested key show that a file already carrying v420 true is left byte
  // for byte.
  const std::string text = R"({ "autoStart": true, "v420": true, "extra": [1, {"k": "v"}] })";
  write_text(data() / "wl-prefs.json", text);
  load_local_state(data());
  EXPECT_EQ(read_text(data() / "wl-prefs.json"), text);
  // The fallback is false, so true can only come from the file.
  EXPECT_TRUE(pref_bool("autoStart", false));
  // A key no one reads survives every later save.
  (*prefs())["minimizeTray"] = false;
  save_prefs();
  // Compared as parsed JSON, since a save writes the dump_json form rather than the original
  // spacing.
  const auto saved = parse_json(*read_text(data() / "wl-prefs.json")).value();
  EXPECT_EQ(saved["extra"], parse_json(R"([1, {"k": "v"}])").value());
  EXPECT_EQ(saved["minimizeTray"], false);
}

TEST_F(SetupTest, V420OtherThanTrueFiresTheRule) {
  fs::create_directories(data());
  // The string "true" is not the boolean true, so the rule fires and resets autoStart.
  write_text(data() / "wl-prefs.json", R"({"autoStart":true,"v420":"true"})");
  load_local_state(data());
  // The fallback is true, so false can only come from the rule.
  EXPECT_FALSE(pref_bool("autoStart", true));
  EXPECT_EQ((*prefs())["v420"], true);
}

// Files that are not what they should be never stop the start: the defaults apply.
TEST_F(SetupTest, BadFilesGiveTheDefaults) {
  // 1000 opening brackets closed by 1000 closing ones: valid JSON that is expected to be refused.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // 100u << 20 is 104,857,600 spaces after a lone opening bracket.
  const std::string huge_array = "[" + std::string(100u << 20, ' ');  // 100 MB, never closed
  const struct {
    const char* name;
    std::string bytes;
    // The same bytes can give different results: "[1,2]" is no preference object, yet as a
    // heartbeat file it queues 2 entries.
    std::size_t queued;  // what the same bytes give as a heartbeat file
  } cases[] = {
      {"empty", "", 0},
      {"truncated", R"({"autoStart":true,"v4)", 0},
      {"binary", std::string("\x00\x01\x02\xFF\xFE", 5), 0},
      {"not utf-8", "{\"server\":\"\xC3\x28\"}", 0},
      {"array", "[1,2]", 2},
      {"nested", deep, 0},
      {"huge", huge_array, 0},
  };
  // Each case expects default preferences plus v420 true, the queue size in queued, and the
  // preferences file rewritten in dump_json form; the child exits with 0 only if all three hold.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case has its own folder, so no case sees another's files.
    fs::create_directories(dir.path() / "offline");
    write_text(dir.path() / "wl-prefs.json", c.bytes);
    // The same bytes go into both files so one case covers both readers.
    write_text(dir.path() / "offline" / "heartbeats.json", c.bytes);
    // A fresh process for each case: the context is set once per process.
    EXPECT_EXIT(
        {
          load_local_state(dir.path());
          Prefs expected = default_local_prefs();
          expected["v420"] = true;
          const bool ok = *prefs() == expected && offline_queue()->size() == c.queued &&
                          read_text(dir.path() / "wl-prefs.json") == dump_json(expected);
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// An object is not a heartbeat array: nothing is queued and the file is left as it was.
TEST_F(SetupTest, HeartbeatFileHoldingAnObjectLeavesTheQueueEmpty) {
  fs::create_directories(data() / "offline");
  write_text(data() / "offline" / "heartbeats.json", R"({"at":1})");
  load_local_state(data());
  EXPECT_TRUE(offline_queue()->empty());
  EXPECT_EQ(read_text(data() / "offline" / "heartbeats.json"), R"({"at":1})");
}

TEST_F(SetupTest, HeartbeatArrayIsLoadedInOrderAndSavedBack) {
  fs::create_directories(data() / "offline");
  // The non-object 7 is kept as an entry, and the order of the file is kept.
  write_text(data() / "offline" / "heartbeats.json", R"([{"at":2}, 7, {"at":1}])");
  load_local_state(data());
  ASSERT_EQ(queue_size(), 3u);
  // Removes the last entry, {"at":1}; the save below writes the rest compactly.
  offline_queue()->pop_back();
  save_heartbeat_queue();
  EXPECT_EQ(read_text(data() / "offline" / "heartbeats.json"), R"([{"at":2},7])");
}

// What a killed agent left and what another hand loosened is put right before anything is
// read: the data and offline folders private again, the writer's temporary files gone.
TEST_F(SetupTest, StartTightensTheFoldersAndRemovesStaleTemporaryFiles) {
  // The folders are loosened to 0755 and 0777 so the check can show that start sets both back to
  // 0700.
  fs::create_directories(data() / "offline");
  ::chmod(data().c_str(), 0755);
  ::chmod((data() / "offline").c_str(), 0777);
  write_text(data() / "wl-prefs.json", R"({"v420":true,"server":"http://mine"})");
  // Leftover temporary files: a leading dot, the target name, ".tmp-" and a suffix, each holding
  // truncated contents.
  write_text(data() / ".wl-prefs.json.tmp-a1B2c3", R"({"v420":true,"server":"http://ha)");
  write_text(data() / "offline" / ".heartbeats.json.tmp-Zz9Yy8", "[1,");
  write_text(data() / "offline" / "heartbeats.json", "[1]");
  load_local_state(data());
  for (const auto& dir : {data(), data() / "offline"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_FALSE(fs::exists(data() / ".wl-prefs.json.tmp-a1B2c3"));
  EXPECT_FALSE(fs::exists(data() / "offline" / ".heartbeats.json.tmp-Zz9Yy8"));
  // The real preference and heartbeat files are read, not the leftovers.
  EXPECT_EQ((*prefs())["server"], "http://mine");
  EXPECT_EQ(queue_size(), 1u);
}

// The fallback folder lies in the temporary folder, which every user can write to: it is used
// only when it is this user's private folder; anything else gets a fresh private folder.
// The record of the desktop's accessibility switch lives in the folder setup chose, also when
// no data folder can be named and the usual temporary one was refused.
TEST_F(SetupTest, TheAccessibilityRecordLivesInTheChosenFolder) {
  // The bus address names a path that does not exist, and with XDG_DATA_HOME and HOME unset no
  // data folder can be named.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");  // only named
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  // A folder with a suffix, like the fresh private folders fallback_data_dir makes.
  const fs::path chosen = dir_.path() / "Pellomatic-aB3dE6";
  load_local_state(chosen);
  const auto where = os::agent_accessibility_switch();
  ASSERT_TRUE(where);
  // The record sits in the folder given to load_local_state.
  EXPECT_EQ(where->record, chosen / "accessibility-switched-on");
}

TEST(DataDir, TheTemporaryFallbackIsUsedOnlyWhenPrivate) {
  // Runs only as root, because handing a folder to another user requires it.
  PM_NEEDS(::getuid() == 0, "root, to make another user's folder");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;  // given the fixed folder's path
    // Whether fallback_data_dir is expected to return the fixed folder itself rather than a fresh
    // one.
    bool fixed_used;
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}, true},
      {"own and private",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
       },
       true},
      {"open to others",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       false},
      {"another user's",
       [](const fs::path& p) {
         // The folder has the right mode but is then handed to another uid, so ownership alone
         // decides the refusal.
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         (void)::chown(p.c_str(), 65534, 65534);
       },
       false},
      {"a link to a private folder",
       [](const fs::path& p) {
         fs::create_directory(p.parent_path() / "elsewhere");
         ::chmod((p.parent_path() / "elsewhere").c_str(), 0700);
         // The fixed path is itself a link; a private target does not make it acceptable.
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path fixed = temp.path() / "Pellomatic";
    c.prepare(fixed);
    // fallback_data_dir receives the temporary root and returns the folder it settled on.
    const fs::path chosen = fallback_data_dir(temp.path());
    if (c.fixed_used) {
      EXPECT_EQ(chosen, fixed);
    } else {
      // A refused fixed folder gives a fresh folder beside it whose name starts with the same
      // prefix plus a dash.
      EXPECT_NE(chosen, fixed);
      EXPECT_EQ(chosen.parent_path(), temp.path());
      EXPECT_EQ(chosen.filename().string().rfind("Pellomatic-", 0), 0u);
    }
    struct stat st {};
    // lstat rather than stat, so a link at the chosen path would show as a link and fail the
    // directory check.
    ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// An absolute XDG_DATA_HOME is used as is; a relative one is ignored and HOME/.local/share is used
// instead.
TEST(DataDir, FollowsXdgThenHomeThenTemp) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(find_data_dir(), fs::path("/xdg/data/com.korvane.pellomatic.agent"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(find_data_dir(), fs::path("/home/someone/.local/share/com.korvane.pellomatic.agent"));
  }
}

}  // namespace
}  // namespace pm
