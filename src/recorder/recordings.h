#pragma once
// The recordings folder: finished MP4 files with a JSON sidecar each.

#include <filesystem>
#include <string>
#include <vector>

namespace pm {

// The data folder joined with "recordings". Fatal "ctx" before setup.
std::filesystem::path recordings_dir();
// Names of finished recordings ("rec_*.mp4" / ".webm"), sorted by bytes.
std::vector<std::string> list_recordings();
// Deletes a recording and its sidecar; failures are ignored.
void remove_recording_files(const std::string& name);

}  // namespace pm
