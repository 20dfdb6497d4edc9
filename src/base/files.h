#pragma once
// Small file helpers. Every file the agent writes goes through `write_file_atomic`, so a crash
// or a full disk never leaves half a file: the old content stays until the new one is whole.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm {

// The whole content of `path`, or nullopt when it cannot be read or is larger than
// `max_bytes`.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t max_bytes = std::size_t{1} << 30);

// Writes `bytes` to a temporary file beside `path` (owner read/write only), flushes it to
// disk and renames it over `path`. On any failure the temporary file is removed, `path` keeps
// its previous content and false is returned. Safe from any thread.
bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A file that only ever grows at its end, as a journal does. Created owner-only (0600) when
// missing. One writer at a time: the caller serialises its calls.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending; false when it cannot be opened or created.
  bool open(const std::filesystem::path& path);
  void close();
  bool is_open() const { return fd_ >= 0; }
  // Writes all of `bytes` at the end. With `durable`, returns once they are on the disk, so a
  // power cut cannot take them back; without it they still survive the process being killed.
  // False on any failure (the file may then end with part of `bytes`).
  bool append(std::string_view bytes, bool durable);

 private:
  int fd_ = -1;
};

// Creates `dir` and its missing parents; a folder this call creates itself is made owner-only
// (0700). False when the folder does not exist afterwards.
bool create_private_dir(const std::filesystem::path& dir);

}  // namespace pm
