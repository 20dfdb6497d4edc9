#pragma once
// The one HTTP client of the process. Every status is a reply; only a failure to exchange
// anything at all (bad address, no connection, TLS failure, deadline) is a failure, and it
// carries no detail.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm {

inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;  // 67,108,864

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;  // at most kMaxReplyBytes
};

// One exchange: `method` "GET", "POST" or "PUT" on the absolute `url`; "Authorization: Bearer
// <token>" when a token is given; "Content-Type" when given; the body when given (an empty
// body is sent with length 0). A GET without a body follows up to 5 redirects, without the
// Authorization header once one leaves the origin; for any other request a redirect is the
// answer. `timeout_s` bounds the whole exchange, redirects included.
// nullopt: transport failure. Any thread; blocks the caller.
std::optional<ApiResponse> api_request(std::string_view method, const std::string& url,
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
std::optional<ApiResponse> api_request(std::string_view method, const std::string& url,
                                       const std::optional<std::string>& token,
                                       const std::optional<std::string>& content_type,
                                       const FileBody& body, long timeout_s);

// True for a reply whose status is 200 to 299; false for any other status or no reply.
inline bool is_2xx(const std::optional<ApiResponse>& reply) {
  return reply && reply->status >= 200 && reply->status <= 299;
}

}  // namespace pm
