// The address-bar read: which texts look like an address, which processes are browsers, and
// which field of a window counts as the address bar, read over the accessibility bus from a GTK
// window of this test's own. The real browsers are read in
// tests/integration/browser_site_test.cpp.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <lz4.h>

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

TEST(BrowserAddress, UnknownProcessIsEmptyAndQuick) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_browser_address(999'999'999), "");
  EXPECT_EQ(read_browser_address(0), "");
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
        text = read_browser_address(getpid());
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
