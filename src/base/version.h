#pragma once
// The one version of the program, given by the build (the CMake project's VERSION): the user
// agent of every request, heartbeats, the update check, "get_team" and the application's
// identity all read it from here.

#include <string_view>

namespace pm {

inline constexpr std::string_view kVersion = PM_VERSION;
// The "User-Agent" of every request.
inline constexpr std::string_view kUserAgent = "PellomaticAgent/" PM_VERSION;

}  // namespace pm
