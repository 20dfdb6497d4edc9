#pragma once
// The address bar of a browser window.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pm::os {

// The text of the address bar of the browser process `pid`, whose window in front is titled
// `window_title`: the first editable single-line field outside the web page, in document order
// (the active window's first), among the first 40, whose text looks like an address. Empty on
// any failure, quickly and quietly: the read works only where the browser exposes its
// accessibility tree. One read takes at most about a second (a browser's first, while it builds
// its tree); a few milliseconds usually. Any thread.
// Platform: Linux: the AT-SPI accessibility bus. Chromium-based browsers register there only
// when started while the desktop's accessibility is on (os/accessibility.h), GTK browsers
// whether it is on or not. Chromium then builds its tree once a client asks for attributes,
// which this read does first. The Firefox family is read from its profile instead
// (`firefox_address`): on the accessibility bus it would build and keep the tree of every page
// it shows (on large pages a third more memory, and up to 60 % more CPU while loading); only
// when the profile gives nothing and it is on the bus already (a screen reader's desktop) is it
// asked there.
std::string read_browser_address(std::int64_t pid, std::string_view window_title);

// A page a browser shows or showed: its address and its title (either may be empty).
struct PageSeen {
  std::string address;
  std::string title;
};

// What a Firefox session file holds of its tabs.
struct SessionPages {
  std::string front;            // the selected tab of the most recently active window
  std::vector<PageSeen> pages;  // every tab's current page, the windows' selected tabs first
};

// The tabs in the content of a Firefox session file ("sessionstore-backups/recovery.jsonlz4":
// "mozLz40\0", the length as 32 bits little-endian, an LZ4 block of JSON). Empty when the
// content is no such file. Firefox rewrites the file 2 to 15 s after a change of tab or page.
// Any thread.
SessionPages session_file_pages(std::string_view file);

// `session_file_pages(file).front`.
std::string session_file_address(std::string_view file);

// The pages of a Firefox history database (places.sqlite) last visited, newest first, at most
// `count`, those without a title left out. Firefox holds the database locked for its whole life
// and keeps its latest writes in the write-ahead log beside it: both are read as they are on
// disk, with no lock taken and nothing written or created beside them, so Firefox never waits
// and sees nothing. A page comes there as soon as Firefox has its title. Empty when the file
// cannot be read (a write under way may cut a read short: the next one sees it whole). Any
// thread.
std::vector<PageSeen> recent_history(const std::filesystem::path& places, int count);

// The address of the page among `pages` whose title the window title shows: the window title
// is the page's title, alone or followed by the browser's name after a dash. The longest title
// that matches wins, the first of `pages` among equals. Empty when none matches. Any thread.
std::string address_by_title(const std::vector<PageSeen>& pages, std::string_view window_title);

// The address of the page Firefox process `pid` shows in its window in front, titled
// `window_title`, from its profile: the tab of the session file whose title the window shows;
// when none does yet (a page opened since Firefox last wrote the file), the page of its history
// with that title visited last; otherwise the session file's selected tab. Empty when its
// profile cannot be found. Any thread.
std::string firefox_address(std::int64_t pid, std::string_view window_title);

// True while a browser of the Firefox family runs: switching the desktop's accessibility on
// now would make it build its whole accessibility tree for every page it shows and keep doing
// so until it ends. Looks only at the processes started since its last call (and whether the
// Firefox it found still runs): a few microseconds a second when no process started, a scan
// of the process table (under half a millisecond for 300 processes) when many did. Any thread.
// Platform: Linux: the executables of /proc, of this user's processes; one whose environment
// names another session bus than ours belongs to another desktop and does not count.
bool accessibility_burdens_a_browser();

// True for a non-empty text with a "." and no white space: the test an entry's text must pass
// to count as the address. Any thread.
bool looks_like_address(std::string_view text);

// True when `app`, the file name of a process's executable (any case), is one of this
// platform's web browsers, whose address bar is worth reading.
// Platform: Linux: the executables of the Chromium family (chromium, chrome, brave, vivaldi,
// opera, msedge), of the Firefox family (firefox, firefox-esr, librewolf, waterfox), GNOME Web
// (epiphany) and Falkon, under the names their packages install.
bool is_browser(std::string_view app);

}  // namespace pm::os
