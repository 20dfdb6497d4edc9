#include "net/multipart.h"

#include <mutex>
#include <random>

namespace pm {

namespace {

constexpr long kUploadTimeoutS = 120;

std::mutex RANDOM_MUTEX;
std::function<std::uint64_t()> RANDOM_SOURCE;  // guarded by RANDOM_MUTEX; empty: the default

std::uint64_t next_random() {
  std::lock_guard lock(RANDOM_MUTEX);
  if (RANDOM_SOURCE) return RANDOM_SOURCE();
  // One generator for the process: uploads run on short-lived threads, and seeding one per
  // thread cost each of them two reads of the system's entropy.
  static std::mt19937_64 rng{(std::uint64_t{std::random_device{}()} << 32) ^
                             std::random_device{}()};
  return rng();
}

std::string hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
    value >>= 4;
  }
  return out;
}

}  // namespace

void set_upload_random_source(std::function<std::uint64_t()> source) {
  std::lock_guard lock(RANDOM_MUTEX);
  RANDOM_SOURCE = std::move(source);
}

ApiResult upload_shot(const std::string& url, const std::optional<std::string>& token,
                      const std::string& image, const std::string& file_name,
                      const std::string& content_type, const std::vector<FormField>& fields) {
  const std::string boundary = "----Pellomatic" + hex16(next_random());
  std::string body;
  body.reserve(image.size() + 512);
  for (const FormField& field : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + field.name + "\"\r\n\r\n";
    body += field.value + "\r\n";
  }
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"shot\"; filename=\"" + file_name + "\"\r\n";
  body += "Content-Type: " + content_type + "\r\n\r\n";
  body += image;
  body += "\r\n--" + boundary + "--\r\n";
  return api_request("POST", url, token, "multipart/form-data; boundary=" + boundary, body,
                     kUploadTimeoutS);
}

}  // namespace pm
