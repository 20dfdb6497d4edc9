#pragma once
// The address bar of a browser window.

#include <cstdint>
#include <string>
#include <string_view>

namespace pm::os {

// The text of the address bar of the browser process `pid`: of its editable entries outside
// the web page, the first 40 in document order (the active window's first) are read and the
// first one that looks like an address wins. Empty on any failure, quickly and quietly: the
// read works only where the browser exposes its accessibility tree. One read takes at most
// about 300 ms. Any thread.
// Platform: Linux: the AT-SPI accessibility bus (Chromium needs --force-renderer-accessibility
// or a running screen reader; Firefox exposes it when accessibility is on).
std::string read_browser_address(std::int64_t pid);

// True for a non-empty text with a "." and no white space: the test an entry's text must pass
// to count as the address. Any thread.
bool looks_like_address(std::string_view text);

}  // namespace pm::os
