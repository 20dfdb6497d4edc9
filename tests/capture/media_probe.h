#pragma once
// Reads what ffprobe and ffmpeg say about a recorded file, for the tests of the recordings.

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace pm::test {

// The standard output of `command`, or nullopt when it cannot run or fails.
inline std::optional<std::string> run_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
    out.append(buf.data(), n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// "num/den" as a number; 0 when it is not one.
inline double rate_of(const std::string& fraction) {
  const auto slash = fraction.find('/');
  if (slash == std::string::npos) return 0;
  try {
    const double den = std::stod(fraction.substr(slash + 1));
    return den == 0 ? 0 : std::stod(fraction.substr(0, slash)) / den;
  } catch (...) {
    return 0;
  }
}

inline bool have_ffprobe() {
  return run_output("ffprobe -version >/dev/null 2>&1 && echo ok").has_value();
}

// The first video stream of the file with its frames counted by decoding, plus the format
// record: {"stream": {...}, "format": {...}}; null when ffprobe cannot read the file.
inline Json probe_video(const std::filesystem::path& file) {
  const auto out = run_output(
      "ffprobe -v error -count_frames -select_streams v:0 -show_streams -show_format "
      "-of json '" +
      file.string() + "'");
  if (!out) return Json();
  const auto j = parse_json(*out);
  if (!j || !j->contains("streams") || (*j)["streams"].empty()) return Json();
  return Json{{"stream", (*j)["streams"][0]}, {"format", j->value("format", Json::object())}};
}

}  // namespace pm::test
