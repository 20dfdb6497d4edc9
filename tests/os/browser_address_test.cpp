// The address-bar read: which texts look like an address, which processes are browsers, and
// which field of a window counts as the address bar, read over the accessibility bus from a GTK
// window of this test's own. The real browsers are read in
// tests/integration/browser_site_test.cpp.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <lz4.h>
#include <sqlite3.h>

#include "os/browser_address.h"
#include "support/test_support.h"

// Fontconfig keeps its caches for the life of the process, and libdbus the accessibility bus
// connection that GTK opens; the leak checker is told so for this test program only.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT: name fixed by the sanitizer
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace pm::os {
namespace {

using namespace std::chrono_literals;

TEST(LooksLikeAddress, DotsAndNoWhiteSpace) {
  struct Case {
    const char* text;
    bool address;
  };
  const Case cases[] = {
      {"example.com", true},
      {"localhost:8080/a.html", true},
      {"", false},
      {"localhost", false},
      {"search for example.com", false},
      {"tab\texample.com", false},
      {"nbsp\xC2\xA0"
       "example.com",
       false},
      {"ideographic\xE3\x80\x80"
       "x.y",
       false},
      {"line\xE2\x80\xA8x.y", false},
      {"\xFF.bad", true},  // invalid bytes are no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_address(c.text), c.address) << c.text;
  }
}

TEST(IsBrowser, TheExecutablesOfThisPlatformsBrowsers) {
  for (const char* app : {"chromium", "Chromium", "chrome", "brave", "vivaldi-bin", "opera",
                          "msedge", "firefox", "firefox-esr", "epiphany", "falkon"}) {
    EXPECT_TRUE(is_browser(app)) << app;
  }
  // Launch scripts, other programs, and names that only contain a browser's.
  for (const char* app : {"google-chrome", "code", "firefox-esr-helper", "chromium ", ""}) {
    EXPECT_FALSE(is_browser(app)) << app;
  }
}

// A session file as Firefox writes it: the magic, the length, an LZ4 block of the JSON.
std::string session_file(const std::string& json) {
  std::string out("mozLz40\0", 8);
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((n >> (8 * i)) & 0xFF);
  std::string block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))), '\0');
  const int size = LZ4_compress_default(json.data(), block.data(), static_cast<int>(n),
                                        static_cast<int>(block.size()));
  block.resize(static_cast<std::size_t>(size));
  return out + block;
}

TEST(SessionFileAddress, TheSelectedTabOfTheLastActiveWindow) {
  // The first window has one tab; the second two, the second gone back from b2 to b1.
  const std::string windows =
      R"("windows": [{"tabs": [{"entries": [{"url": "https://a.example/"}], "index": 1}],
                      "selected": 1},
                     {"tabs": [{"entries": [{"url": "https://x.example/"}], "index": 1},
                               {"entries": [{"url": "https://b1.example/"},
                                            {"url": "https://b2.example/"}], "index": 1}],
                      "selected": 2}])";
  struct Case {
    const char* what;
    std::string session;
    const char* address;
  };
  const Case cases[] = {
      {"the window named", "{" + windows + R"(, "selectedWindow": 2})", "https://b1.example/"},
      {"no window named: the first", "{" + windows + "}", "https://a.example/"},
      {"no index: the last entry",
       R"({"windows": [{"tabs": [{"entries": [{"url": "https://c.example/"},
                                              {"url": "https://d.example/"}]}]}]})",
       "https://d.example/"},
      {"a window that is gone", "{" + windows + R"(, "selectedWindow": 3})", ""},
      {"a tab that is gone",
       R"({"windows": [{"tabs": [{"entries": [{"url": "https://a.example/"}]}], "selected": 0}]})",
       ""},
      {"no windows", R"({"windows": []})", ""},
      {"a url of another type", R"({"windows": [{"tabs": [{"entries": [{"url": 7}]}]}]})", ""},
      {"not an object", "[]", ""},
      {"not JSON", "{\"windows\": [", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_file_address(session_file(c.session)), c.address) << c.what;
  }
}

TEST(SessionFileAddress, DamagedFilesGiveNothing) {
  const std::string good =
      session_file(R"({"windows": [{"tabs": [{"entries": [{"url": "https://a.example/"}]}]}]})");
  ASSERT_EQ(session_file_address(good), "https://a.example/");
  std::string wrong_magic = good;
  wrong_magic[3] = 'X';
  std::string long_length = good;
  long_length[8] = static_cast<char>(0xFF);  // more text than the block holds
  std::string wrong_block = good;
  wrong_block.back() = static_cast<char>(wrong_block.back() ^ 0x5A);
  for (const std::string& damaged :
       {std::string(), good.substr(0, 11), good.substr(0, good.size() - 5), wrong_magic,
        long_length, wrong_block, std::string("mozLz40\0\0\0\0\0", 12)}) {
    EXPECT_EQ(session_file_address(damaged), "");
  }
}

TEST(SessionFilePages, EveryTabWithTheSelectedOnesFirst) {
  const auto s = session_file_pages(session_file(
      R"({"windows": [{"tabs": [{"entries": [{"url": "https://a.example/", "title": "A"}]},
                                {"entries": [{"url": "https://b.example/", "title": "B"},
                                             {"url": "https://c.example/"}], "index": 1}],
                       "selected": 2},
                      {"tabs": [{"entries": [{"url": "https://d.example/", "title": "D"}]},
                                {"entries": [], "index": 1},
                                "not a tab",
                                {"entries": [{"url": "https://e.example/", "title": 5}]}],
                       "selected": 4}],
          "selectedWindow": 2})"));
  EXPECT_EQ(s.front, "https://e.example/");
  std::vector<std::string> seen;
  for (const PageSeen& page : s.pages)
    seen.push_back(page.address + "|" + page.title);
  EXPECT_EQ(seen, (std::vector<std::string>{"https://e.example/|", "https://b.example/|B",
                                            "https://a.example/|A", "https://d.example/|D"}));
}

TEST(AddressByTitle, TheWindowShowsThePagesTitleBeforeTheBrowsersName) {
  const std::vector<PageSeen> pages = {
      {"https://inbox.example/", "Inbox"},
      {"https://inbox.example/long", "Inbox \xE2\x80\x94 Work"},
      {"https://docs.example/", "Docs"},
      {"https://other.example/", "Docs"},  // the same title further down: the first wins
      {"https://untitled.example/", ""},
  };
  struct Case {
    const char* window_title;
    const char* address;
  };
  const Case cases[] = {
      {"Docs \xE2\x80\x94 Mozilla Firefox", "https://docs.example/"},
      {"Docs - Chromium", "https://docs.example/"},
      {"Docs \xE2\x80\x93 Browser", "https://docs.example/"},
      {"Docs", "https://docs.example/"},
      // The longest title that matches: a page whose title begins like another's.
      {"Inbox \xE2\x80\x94 Work \xE2\x80\x94 Mozilla Firefox", "https://inbox.example/long"},
      {"Inbox \xE2\x80\x94 Mozilla Firefox", "https://inbox.example/"},
      // A title that only begins like a page's is another page; no title names none.
      {"Docsearch \xE2\x80\x94 Mozilla Firefox", ""},
      {"Mozilla Firefox", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_by_title(pages, c.window_title), c.address) << c.window_title;
  }
}

// A history database as Firefox keeps it: in write-ahead-log mode, held by a connection in
// exclusive locking mode for its whole life, its latest pages in the log only.
TEST(RecentHistory, ReadsThroughFirefoxsLockWithoutTouchingIt) {
  test::TempDir dir;
  const auto places = dir / "places.sqlite";
  sqlite3* firefox = nullptr;
  ASSERT_EQ(sqlite3_open(places.c_str(), &firefox), SQLITE_OK);
  auto exec = [&](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(firefox, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  exec("PRAGMA journal_mode=WAL; PRAGMA locking_mode=EXCLUSIVE; PRAGMA wal_autocheckpoint=0");
  exec(
      "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT, title TEXT, "
      "last_visit_date INTEGER)");
  exec(
      "INSERT INTO moz_places (url, title, last_visit_date) VALUES "
      "('https://old.example/', 'Old', 100), ('https://never.example/', 'Never', NULL), "
      "('https://untitled.example/', '', 300), ('https://null.example/', NULL, 301)");
  exec(
      "BEGIN; INSERT INTO moz_places (url, title, last_visit_date) VALUES "
      "('https://new.example/', 'New', 200); COMMIT");
  ASSERT_TRUE(std::filesystem::exists(dir / "places.sqlite-wal"));
  const auto wal_size = std::filesystem::file_size(dir / "places.sqlite-wal");

  const auto pages = recent_history(places, 10);
  std::vector<std::string> seen;
  for (const PageSeen& page : pages)
    seen.push_back(page.address + "|" + page.title);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"https://new.example/|New", "https://old.example/|Old"}));
  EXPECT_EQ(recent_history(places, 1).size(), 1u);

  // Nothing was made, changed or removed beside the database, and its holder writes on.
  EXPECT_FALSE(std::filesystem::exists(dir / "places.sqlite-shm"));
  EXPECT_FALSE(std::filesystem::exists(dir / "places.sqlite-journal"));
  EXPECT_EQ(std::filesystem::file_size(dir / "places.sqlite-wal"), wal_size);
  exec(
      "INSERT INTO moz_places (url, title, last_visit_date) VALUES ('https://n.example/', 'N', "
      "400)");
  EXPECT_EQ(recent_history(places, 10).front().address, "https://n.example/");
  sqlite3_close(firefox);

  // No database, or something else: nothing.
  std::ofstream(dir / "other.sqlite") << "not a database";
  EXPECT_TRUE(recent_history(dir / "missing.sqlite", 10).empty());
  EXPECT_TRUE(recent_history(dir / "other.sqlite", 10).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));
}

// A Firefox profile as this process's own (it keeps its history open, as Firefox does): the
// page in front is found by the window's title, in the session file first, then in the history
// for a page opened since the file was written, else the file's selected tab.
TEST(FirefoxAddress, ThePageTheWindowsTitleNames) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "sessionstore-backups");
  const auto write_session = [&](const std::string& json) {
    std::ofstream(dir / "sessionstore-backups/recovery.jsonlz4", std::ios::binary | std::ios::trunc)
        << session_file(json);
  };
  write_session(R"({"windows": [{"tabs": [
      {"entries": [{"url": "https://front.example/", "title": "Front"}]},
      {"entries": [{"url": "https://back.example/", "title": "Back"}]}]}]})");
  sqlite3* history = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "places.sqlite").c_str(), &history), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(history,
                         "PRAGMA journal_mode=WAL; PRAGMA locking_mode=EXCLUSIVE;"
                         "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT, title TEXT,"
                         " last_visit_date INTEGER);"
                         "INSERT INTO moz_places (url, title, last_visit_date) VALUES"
                         " ('https://front.example/', 'Front', 1),"
                         " ('https://new.example/', 'New', 2)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Case {
    const char* window_title;
    const char* address;
  };
  const Case cases[] = {
      {"Back \xE2\x80\x94 Mozilla Firefox", "https://back.example/"},
      {"New \xE2\x80\x94 Mozilla Firefox", "https://new.example/"},
      // A page in no file (a private window, a page without a title): the selected tab.
      {"Private \xE2\x80\x94 Mozilla Firefox Private Browsing", "https://front.example/"},
      {"", "https://front.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firefox_address(getpid(), c.window_title), c.address) << c.window_title;
  }
  // Both files rewritten: what they hold now.
  write_session(R"({"windows": [{"tabs": [
      {"entries": [{"url": "https://back.example/other", "title": "Back"}]}]}]})");
  EXPECT_EQ(firefox_address(getpid(), "Back \xE2\x80\x94 Mozilla Firefox"),
            "https://back.example/other");
  ASSERT_EQ(sqlite3_exec(history,
                         "INSERT INTO moz_places (url, title, last_visit_date) VALUES"
                         " ('https://newer.example/', 'New', 3)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(firefox_address(getpid(), "New \xE2\x80\x94 Mozilla Firefox"),
            "https://newer.example/");
  sqlite3_close(history);
  EXPECT_EQ(firefox_address(999'999'999, "New \xE2\x80\x94 Mozilla Firefox"), "")
      << "no such process";
}

// A program named as Firefox is, started after the first look and ended later, is noticed both
// times; one of another desktop (another session bus) is not.
TEST(AccessibilityBurdensABrowser, FollowsAFirefoxStartingAndEnding) {
  test::TempDir dir;
  const auto firefox = dir / "firefox";
  std::filesystem::copy_file("/bin/sleep", firefox);
  const test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "bus").string());
  auto start = [&](const std::string& bus_address) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
      execl(firefox.c_str(), "firefox", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(100ms);  // past its exec
    return pid;
  };
  auto end = [](pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  };
  ASSERT_FALSE(accessibility_burdens_a_browser());
  const pid_t elsewhere = start("unix:path=/elsewhere");
  EXPECT_FALSE(accessibility_burdens_a_browser()) << "a Firefox of another desktop";
  const pid_t ours = start("unix:path=" + (dir / "bus").string());
  EXPECT_TRUE(accessibility_burdens_a_browser());
  EXPECT_TRUE(accessibility_burdens_a_browser()) << "still running";
  end(ours);
  EXPECT_FALSE(accessibility_burdens_a_browser());
  end(elsewhere);
}

TEST(BrowserAddress, UnknownProcessIsEmptyAndQuick) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_browser_address(999'999'999, ""), "");
  EXPECT_EQ(read_browser_address(0, ""), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// A window of fields as a browser's toolbar might hold them: the address is the first editable
// single-line field whose text looks like an address.
TEST(BrowserAddress, FirstEditableSingleLineFieldThatLooksLikeAnAddress) {
  PM_NEEDS(test::has_display(), "a display");
  PM_NEEDS(test::has_session_bus(), "a session bus");
  test::InputLock input;  // the window takes the focus from other tests' windows
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  auto entry = [&](const char* text, bool editable) {
    GtkWidget* field = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(field), text);
    gtk_editable_set_editable(GTK_EDITABLE(field), editable ? TRUE : FALSE);
    gtk_box_pack_start(GTK_BOX(box), field, FALSE, FALSE, 0);
    return field;
  };
  entry("", true);                              // empty
  entry("search for cheap.flights now", true);  // a search text, with spaces
  entry("status.example.com", false);           // a label-like field nobody can edit
  GtkWidget* notes = gtk_text_view_new();       // several lines: a page's text, not a bar
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes)), "notes.example.com", -1);
  gtk_box_pack_start(GTK_BOX(box), notes, FALSE, FALSE, 0);
  GtkWidget* bar = entry("Docs.Example.org/guide?q=1", true);
  entry("second.example.net", true);
  gtk_widget_show_all(window);

  // The read blocks on the bus while this thread must answer for the window: read elsewhere.
  auto read = [] {
    auto address = std::async(std::launch::async, [] {
      std::string text;
      for (int i = 0; i < 100 && text.empty(); ++i) {
        text = read_browser_address(getpid(), "");
        if (text.empty()) std::this_thread::sleep_for(50ms);
      }
      return text;
    });
    while (address.wait_for(0ms) != std::future_status::ready) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return address.get();
  };
  EXPECT_EQ(read(), "Docs.Example.org/guide?q=1");
  // The same field, a new address (a later read asks that field first).
  gtk_entry_set_text(GTK_ENTRY(bar), "news.example.org");
  EXPECT_EQ(read(), "news.example.org");
  // That field now holds a search being typed: the next field that holds an address wins.
  gtk_entry_set_text(GTK_ENTRY(bar), "what is new");
  EXPECT_EQ(read(), "second.example.net");
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace pm::os
