#pragma once
// The address bar of a browser window.

#include <cstdint>
#include <string>
#include <string_view>

namespace pm::os {

// The text of the address bar of the browser process `pid`: the first editable single-line
// field outside the web page, in document order (the active window's first), among the first
// 40, whose text looks like an address. Empty on any failure, quickly and quietly: the read
// works only where the browser exposes its accessibility tree. One read takes at most about a
// second (a browser's first, while it builds its tree); a few milliseconds usually. Any
// thread.
// Platform: Linux: the AT-SPI accessibility bus. Firefox registers there as soon as the
// desktop's accessibility is switched on (os/accessibility.h), Chromium-based browsers only
// when started while it is on, GTK browsers whether it is on or not. Chromium then builds its
// tree once a client asks for attributes, which this read does first. The Firefox family is
// read from its session file instead (`session_file_address`), which it keeps anyway: on the
// accessibility bus it would build and keep the tree of every page it shows (on large pages a
// third more memory, and up to 60 % more CPU while loading); only when that file gives nothing
// and it is on the bus already (a screen reader's desktop) is it asked there.
std::string read_browser_address(std::int64_t pid);

// The address of the selected tab of the most recently active window in the content of a
// Firefox session file ("sessionstore-backups/recovery.jsonlz4": "mozLz40\0", the length as
// 32 bits little-endian, an LZ4 block of JSON). Empty when the content is no such file or
// names no address. Firefox rewrites the file 2 to 15 s after a change of tab or page. Any
// thread.
std::string session_file_address(std::string_view file);

// True while a browser of the Firefox family runs: switching the desktop's accessibility on
// now would make it build its whole accessibility tree for every page it shows and keep doing
// so until it ends. A scan of the process table, under half a millisecond for 300 processes.
// Any thread.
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
