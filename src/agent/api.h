#pragma once
// The common requests to the signed-in server.

#include <optional>
#include <string>

#include "base/json.h"
#include "net/http.h"

namespace pm {

// What a delivery (a heartbeat or a screenshot, sent live or from the offline queue) makes of
// the server's reply.
enum class Delivery {
  accepted,     // 2xx
  retry_later,  // kept to be sent again: 401, 408, 429, every status outside 2xx and 4xx, and a
                // 4xx that is not the server's own JSON error reply (a proxy's or a gateway's
                // page, a misrouted address), which says nothing of the item
  refused,      // any other 4xx with the server's JSON error reply: refused for good, dropped
};
Delivery delivery_of(const ApiResponse& reply);

// True when `body` is the server's own error reply: a JSON object with "error".
bool is_server_error_reply(std::string_view body);

// The state's server address without trailing "/", copied under the state lock.
std::string server_base();
// The parsed body, or null when it is not exactly one JSON document. Only what `shape` keeps is
// built (by default any value, within JsonShape's limits), so a huge reply costs no more
// memory than what is kept of it.
Json parse_json_body(std::string_view body, const JsonShape& shape = JsonShape::any());
// POST `body` as compact JSON ("application/json") to `url`, 30 s.
ApiResult send_json(const std::string& url, const std::optional<std::string>& token,
                    const Json& body);
// `send_json` to server_base() + path with the sign-in token when one is held.
ApiResult post_json(const std::string& path, const Json& body);
// GET server_base() + path with the token when held, 30 s; nullopt on a transport failure,
// else the parsed body (what `shape` keeps of it) whatever the status.
std::optional<Json> api_get(const std::string& path, const JsonShape& shape = JsonShape::any());

}  // namespace pm
