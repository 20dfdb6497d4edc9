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

// Creates `dir` and its missing parents; a folder this call creates itself is made owner-only
// (0700). False when the folder does not exist afterwards.
bool create_private_dir(const std::filesystem::path& dir);

}  // namespace pm
