#include "agent/api.h"

#include "agent/app_context.h"

namespace pm {

namespace {
constexpr long kApiTimeoutS = 30;
}  // namespace

Delivery delivery_of(const ApiResponse& reply) {
  const int status = reply.status;
  if (status >= 200 && status <= 299) return Delivery::accepted;
  if (status == 401 || status == 408 || status == 429) return Delivery::retry_later;
  if (status >= 400 && status <= 499 && is_server_error_reply(reply.body)) {
    return Delivery::refused;
  }
  return Delivery::retry_later;
}

bool is_server_error_reply(std::string_view body) {
  // Only whether "error" is there counts, whatever it holds.
  static const JsonShape kError = JsonShape::object({{"error", JsonShape::any()}});
  static const JsonShape::Limits kSmall{.text_bytes = 1, .items = 1, .depth = 1, .values = 8};
  const Json reply = parse_json_shaped(body, kError, kSmall).value_or(Json());
  return reply.is_object() && reply.contains("error");
}

std::string server_base() {
  std::string server;
  {
    auto state = ctx();
    server = state->server;
  }
  return trim_trailing_slashes(server);
}

Json parse_json_body(std::string_view body, const JsonShape& shape) {
  return parse_json_shaped(body, shape).value_or(Json());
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

std::optional<Json> api_get(const std::string& path, const JsonShape& shape) {
  const std::string base = server_base();
  auto reply =
      api_request("GET", base + path, auth_token(), std::nullopt, std::nullopt, kApiTimeoutS);
  if (!reply) return std::nullopt;
  return parse_json_body(reply->body, shape);
}

}  // namespace pm
