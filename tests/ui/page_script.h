#pragma once
// Script in the page of a running agent, for tests that drive its window the way its own page
// does: through WebKit's remote inspector. An agent started with WEBKIT_INSPECTOR_HTTP_SERVER
// set to 127.0.0.1:PORT lists its page on that port and takes inspector commands for it over a
// WebSocket; each expression runs as the page's own script, with the page's bridge, its
// elements and their handlers. WebKit offers this to any program started with the variable;
// nothing in the agent is made for it.

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/json.h"

namespace pm::test {

// A loopback port that was free a moment ago (for a server another process opens).
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class PageScript {
 public:
  // The page of the agent whose inspector listens on 127.0.0.1:`port`.
  explicit PageScript(int port) : port_(port), context_(g_main_context_new()), session_(nullptr) {
    g_main_context_push_thread_default(context_);
    session_ = soup_session_new();
    g_main_context_pop_thread_default(context_);
  }
  ~PageScript() {
    g_main_context_push_thread_default(context_);
    if (socket_ != nullptr) {
      g_signal_handlers_disconnect_by_data(socket_, this);
      if (soup_websocket_connection_get_state(socket_) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(socket_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
      g_object_unref(socket_);
    }
    g_object_unref(session_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PageScript(const PageScript&) = delete;
  PageScript& operator=(const PageScript&) = delete;

  // Connects once the agent lists its page, and waits for the page's script target; false
  // when that does not happen within `timeout`.
  bool connect(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string path;
    while (path.empty() && std::chrono::steady_clock::now() < end) {
      path = page_socket_path();
      if (path.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (path.empty()) return false;
    Scope scope(context_);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + path;
    SoupMessage* message = soup_message_new("GET", url.c_str());
    if (message == nullptr) return false;
    struct Result {
      bool done = false;
      SoupWebsocketConnection* socket = nullptr;
    } result;
    soup_session_websocket_connect_async(
        session_, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          auto* r = static_cast<Result*>(data);
          r->socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), async, nullptr);
          r->done = true;
        },
        &result);
    g_object_unref(message);
    if (!run_until([&] { return result.done; }, end) || result.socket == nullptr) return false;
    socket_ = result.socket;
    soup_websocket_connection_set_max_incoming_payload_size(socket_, 64 * 1024 * 1024);
    g_signal_connect(socket_, "message", G_CALLBACK(&PageScript::on_message), this);
    return run_until([&] { return !target_.empty(); }, end);
  }

  // The value of `expression` evaluated in the page, as JSON (undefined gives null); nullopt
  // when it threw, its value is not JSON, or no answer came within `timeout`. `error()` then
  // says why.
  std::optional<Json> eval(const std::string& expression,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    error_.clear();
    if (socket_ == nullptr || target_.empty()) {
      error_ = "not connected";
      return std::nullopt;
    }
    Scope scope(context_);
    const std::int64_t id = ++last_id_;
    const Json inner = {{"id", id},
                        {"method", "Runtime.evaluate"},
                        {"params", {{"expression", expression}, {"returnByValue", true}}}};
    const Json outer = {{"id", id},
                        {"method", "Target.sendMessageToTarget"},
                        {"params", {{"targetId", target_}, {"message", inner.dump()}}}};
    soup_websocket_connection_send_text(socket_, outer.dump().c_str());
    if (!run_until([&] { return replies_.count(id) != 0; },
                   std::chrono::steady_clock::now() + timeout)) {
      error_ = "no answer from the page";
      return std::nullopt;
    }
    const Json reply = replies_[id];
    replies_.erase(id);
    const Json* result = json_get(reply, "result");
    if (result == nullptr || !result->is_object()) {
      error_ = reply.dump();
      return std::nullopt;
    }
    const Json value = result->value("result", Json::object());
    if (result->value("wasThrown", false)) {
      error_ = value.value("description", std::string("an exception"));
      return std::nullopt;
    }
    if (value.value("type", std::string()) == "undefined") return Json();
    if (!value.contains("value")) {
      error_ = "no JSON value: " + value.dump();
      return std::nullopt;
    }
    return value["value"];
  }

  // Evaluates `expression` every 100 ms until it gives `expected`; false when it never did
  // within `timeout`. `last()` is the last value seen.
  bool wait_for(const std::string& expression, const Json& expected,
                std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      last_ = eval(expression).value_or(Json("(" + error_ + ")"));
      if (last_ == expected) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  const std::string& error() const { return error_; }
  const Json& last() const { return last_; }

 private:
  // Makes the test's own context the thread's default while libsoup is called, so that its
  // callbacks come back here.
  struct Scope {
    explicit Scope(GMainContext* context) : context_(context) {
      g_main_context_push_thread_default(context_);
    }
    ~Scope() { g_main_context_pop_thread_default(context_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    GMainContext* context_;
  };

  bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point end) {
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (!g_main_context_iteration(context_, FALSE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return true;
  }

  // The WebSocket path of the agent's page in the inspector's list of targets
  // ("/socket/1/1/WebPage"), or "" while it lists none.
  std::string page_socket_path() {
    Scope scope(context_);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    SoupMessage* message = soup_message_new("GET", url.c_str());
    if (message == nullptr) return {};
    GBytes* body = soup_session_send_and_read(session_, message, nullptr, nullptr);
    g_object_unref(message);
    if (body == nullptr) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    const std::string page(data != nullptr ? data : "", size);
    g_bytes_unref(body);
    std::smatch match;
    static const std::regex kPath("/socket/[0-9]+/[0-9]+/WebPage");
    return std::regex_search(page, match, kPath) ? match.str() : std::string();
  }

  // The page's target announces itself once connected (and again when WebKit replaces the
  // page's process); answers to the page's commands come wrapped in the target's messages.
  static void on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
    auto* self = static_cast<PageScript*>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const auto message = parse_json(std::string_view(text != nullptr ? text : "", size));
    if (!message || !message->is_object()) return;
    const std::string method = json_string(*message, "method");
    const Json params = message->value("params", Json::object());
    if (method == "Target.targetCreated") {
      const Json info = params.value("targetInfo", Json::object());
      if (json_string(info, "type") == "page") self->target_ = json_string(info, "targetId");
    } else if (method == "Target.targetDestroyed") {
      if (json_string(params, "targetId") == self->target_) self->target_.clear();
    } else if (method == "Target.dispatchMessageFromTarget") {
      const auto inner = parse_json(json_string(params, "message"));
      if (inner && inner->is_object()) {
        if (const auto id = json_int(*inner, "id")) self->replies_[*id] = *inner;
      }
    }
  }

  int port_;
  GMainContext* context_;
  SoupSession* session_;
  SoupWebsocketConnection* socket_ = nullptr;
  std::string target_;
  std::int64_t last_id_ = 0;
  std::map<std::int64_t, Json> replies_;
  std::string error_;
  Json last_;
};

}  // namespace pm::test
