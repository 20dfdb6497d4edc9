#pragma once
// Small file helpers. Every file the agent writes goes through `write_file_atomic`, so a crash
// or a full disk never leaves half a file: the old content stays until the new one is whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm {

// The whole content of the regular file `path`, or nullopt when it cannot be read, is larger
// than `max_bytes`, or is a link, a FIFO or anything else but a regular file (never waits for
// a writer).
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t max_bytes = std::size_t{1} << 30);

// Writes `bytes` to a temporary file beside `path` (owner read/write only), flushes it to
// disk, renames it over `path` and flushes the folder, so a power loss after the return keeps
// the new file. On any failure the temporary file is removed, `path` keeps its previous
// content and false is returned. Safe from any thread.
bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Cuts `path` to its first `size` bytes and flushes it to disk. False when it cannot.
bool truncate_file(const std::filesystem::path& path, std::uint64_t size);

// Flushes the entries of folder `dir` (a rename or a new file in it) to disk. False when it
// cannot.
bool sync_dir(const std::filesystem::path& dir);

// Removes the temporary files `write_file_atomic` leaves in `dir` when the process is killed
// in the middle of a write (".<name>.tmp-XXXXXX", regular files only; nothing else is touched).
// Call only while no write into `dir` can be under way. The number removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

// A file that only ever grows at its end, as a journal does. Created owner-only (0600) when
// missing. One writer at a time: the caller serialises its calls.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending; false when it cannot be opened or created, or is not a regular
  // file (a link or a FIFO under the name is refused, without waiting).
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

// True when `dir` itself (a link is not followed) is a folder owned by this user that neither
// the group nor others may use.
bool is_private_dir(const std::filesystem::path& dir);

// Takes group and other access away from folder `dir` when this user owns it; a link is left
// alone. False when the folder is still open to others afterwards (or is not there).
bool restrict_private_dir(const std::filesystem::path& dir);

// Makes a new owner-only folder in `parent` named `prefix` and six random characters; nullopt
// when it cannot.
std::optional<std::filesystem::path> make_fresh_private_dir(const std::filesystem::path& parent,
                                                            const std::string& prefix);

// Takes an exclusive lock on folder `dir` for the rest of the process, without waiting. False
// when another process holds it (or the folder cannot be opened). Released when the process
// ends, however it ends.
bool lock_dir_for_process(const std::filesystem::path& dir);

// The names of the regular files in `dir` (links, folders and entries whose kind cannot be
// read are skipped), in the order the system gives them; nullopt when the folder cannot be
// read.
std::optional<std::vector<std::string>> list_regular_files(const std::filesystem::path& dir);

}  // namespace pm
