#pragma once
// The common requests to the signed-in server.

#include <optional>
#include <string>

#include "base/json.h"
#include "net/http.h"

namespace pm {

// What a delivery (a heartbeat or a screenshot, sent live or from the offline queue) makes of
// the status of the server's reply.
enum class Delivery {
  accepted,     // 2xx
  retry_later,  // 401, 408, 429, and every status outside 2xx and 4xx: kept to be sent again
  refused,      // any other 4xx: refused for good, dropped
};
Delivery delivery_of(int status);

// The state's server address without trailing "/", copied under the state lock.
std::string server_base();
// The parsed body, or null when it is not exactly one JSON document.
Json parse_json_body(std::string_view body);
// POST `body` as compact JSON ("application/json") to `url`, 30 s.
ApiResult send_json(const std::string& url, const std::optional<std::string>& token,
                    const Json& body);
// `send_json` to server_base() + path with the sign-in token when one is held.
ApiResult post_json(const std::string& path, const Json& body);
// GET server_base() + path with the token when held, 30 s; nullopt on a transport failure,
// else the parsed body whatever the status.
std::optional<Json> api_get(const std::string& path);

}  // namespace pm
