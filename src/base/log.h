#pragma once
// The opt-in diagnostic log. The agent absorbs its failures (a request that found no server, a
// job that threw, a file that could not be written) and runs on; with PM_LOG=1 in its
// environment it also says what failed and where, one line each on standard error:
//
//   pellomatic-agent 14:03:07.215 http: GET http://127.0.0.1:4100/api/agent/sync: Couldn't
//   connect to server: Failed to connect to 127.0.0.1 port 4100 after 0 ms: Couldn't connect
//   to server
//
// Off by default, and nothing else ever writes there. A line never holds a secret: callers
// pass no token, password or pairing code, and addresses lose their query (a device-link
// secret or a storage signature rides there) through `url_for_log`.

#include <string>
#include <string_view>

namespace pm {

// True when the environment variable PM_LOG is set to anything but "" or "0"; read once. Any
// thread.
bool log_enabled();

// Writes "pellomatic-agent HH:MM:SS.mmm WHERE: WHAT" when the log is on. Any thread; lines of
// several threads never interleave.
void log_failure(std::string_view where, std::string_view what);

// For a catch block: logs the exception in flight under `where` (its what(), or "unknown
// exception" for one that is no std::exception). Any thread.
void log_caught(std::string_view where);

// `url` without its query and fragment. Any thread.
std::string url_for_log(std::string_view url);

}  // namespace pm
