#pragma once
// The one HTTP client of the process. Every status is a reply; only a failure to exchange
// anything at all (bad address, no connection, TLS failure, deadline) is a failure, and it
// keeps libcurl's description of what went wrong.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pm {

inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;  // 67,108,864

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;  // at most kMaxReplyBytes
};

// The outcome of one exchange: a reply (whatever its status), or a transport failure that says
// what failed. Reads like an optional reply: false on a failure, `->status` on a reply.
class ApiResult {
 public:
  ApiResult(ApiResponse reply) : reply_(std::move(reply)) {}  // NOLINT: a reply is a result
  static ApiResult failure(std::string error) {
    ApiResult result;
    result.error_ = std::move(error);
    return result;
  }

  bool has_value() const { return reply_.has_value(); }
  explicit operator bool() const { return reply_.has_value(); }
  const ApiResponse& operator*() const { return *reply_; }
  ApiResponse& operator*() { return *reply_; }
  const ApiResponse* operator->() const { return &*reply_; }
  ApiResponse* operator->() { return &*reply_; }
  // What failed ("Couldn't connect to server: Failed to connect to 127.0.0.1 port 9 ..."), in
  // libcurl's words where it came from libcurl; empty for a reply.
  const std::string& error() const { return error_; }

 private:
  ApiResult() = default;
  std::optional<ApiResponse> reply_;
  std::string error_;
};

// One exchange: `method` "GET", "POST" or "PUT" on the absolute `url`; "Authorization: Bearer
// <token>" when a token is given; "Content-Type" when given; the body when given (an empty
// body is sent with length 0). A GET without a body follows up to 5 redirects, without the
// Authorization header once one leaves the origin; for any other request a redirect is the
// answer. `timeout_s` bounds the whole exchange, redirects included. A transport failure is
// also told on the diagnostic log (base/log.h), without the address's query. Any thread;
// blocks the caller.
ApiResult api_request(std::string_view method, const std::string& url,
                      const std::optional<std::string>& token,
                      const std::optional<std::string>& content_type,
                      const std::optional<std::string>& body, long timeout_s);

// A range of a file sent as a request body: read from the file while the request goes out,
// never whole in memory.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The same exchange with `length` bytes of a file from `offset` as its body (sent with that
// length). A file that cannot be opened, or ends or fails before the range is sent, is a
// transport failure. Any thread; blocks the caller.
ApiResult api_request(std::string_view method, const std::string& url,
                      const std::optional<std::string>& token,
                      const std::optional<std::string>& content_type, const FileBody& body,
                      long timeout_s);

// True for a reply whose status is 200 to 299; false for any other status or no reply.
inline bool is_2xx(const ApiResult& reply) {
  return reply && reply->status >= 200 && reply->status <= 299;
}

}  // namespace pm
