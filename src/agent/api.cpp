#include "agent/api.h"

#include "agent/app_context.h"

namespace pm {

namespace {
constexpr long kApiTimeoutS = 30;
}  // namespace

Delivery delivery_of(int status) {
  if (status >= 200 && status <= 299) return Delivery::accepted;
  if (status == 401 || status == 408 || status == 429) return Delivery::retry_later;
  if (status >= 400 && status <= 499) return Delivery::refused;
  return Delivery::retry_later;
}

std::string server_base() {
  std::string server;
  {
    auto state = ctx();
    server = state->server;
  }
  return trim_trailing_slashes(server);
}

Json parse_json_body(std::string_view body) {
  return parse_json(body).value_or(Json());
}

ApiResult send_json(const std::string& url, const std::optional<std::string>& token,
                    const Json& body) {
  return api_request("POST", url, token, std::string("application/json"), dump_json(body),
                     kApiTimeoutS);
}

ApiResult post_json(const std::string& path, const Json& body) {
  const std::string base = server_base();
  return send_json(base + path, auth_token(), body);
}

std::optional<Json> api_get(const std::string& path) {
  const std::string base = server_base();
  auto reply =
      api_request("GET", base + path, auth_token(), std::nullopt, std::nullopt, kApiTimeoutS);
  if (!reply) return std::nullopt;
  return parse_json_body(reply->body);
}

}  // namespace pm
