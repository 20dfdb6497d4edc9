#pragma once
// The multipart form upload of one file with text fields, as the server takes screenshots.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace pm {

struct FormField {
  std::string name;
  std::string value;
};

// Multipart POST of one image with text fields, 120 s; the status is not interpreted.
// nullopt: transport failure. Any thread; blocks.
ApiResult upload_shot(const std::string& url, const std::optional<std::string>& token,
                      const std::string& image, const std::string& file_name,
                      const std::string& content_type, const std::vector<FormField>& fields);
// Replaces the random source of the multipart boundaries (a fresh 64-bit number per upload);
// an empty function restores the default. Tests only, before any worker starts.
void set_upload_random_source(std::function<std::uint64_t()> source);

}  // namespace pm
