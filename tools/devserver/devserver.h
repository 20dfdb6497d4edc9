#pragma once
// The development server: a stand-in for the Pellomatic server that answers every request the
// agent makes, keeps what it receives and can be told to misbehave. Tests start it in-process
// on an ephemeral loopback port; the `pellomatic-devserver` executable serves it on a fixed one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/json.h"

namespace pm::dev {

// One request as the server received it.
struct Recorded {
  std::string method;
  std::string path;    // without the query, percent-decoded
  std::string target;  // the request line's target as sent: path and query, still encoded
  std::map<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  std::int64_t at_ms = 0;  // real time of arrival

  // The header value (case-insensitive name), or empty text.
  std::string header(const std::string& name) const;
  // The body parsed as JSON, or null.
  Json json() const;
};

// A scripted misbehaviour of one endpoint.
struct Fault {
  int status = 0;    // answer with this status instead of the real handler (0: don't)
  std::string body;  // body of that answer
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering (also before a drop)
  bool drop = false;                   // send the headers, then close the connection mid-body
  bool reset = false;  // close the connection at once, before any reply: an outage to the client
  int times = -1;      // how many requests it applies to; -1 for all
  // Sent as the "Location" header of the answer: with a 3xx status, a redirect (to another
  // port, say, that plays a server the agent must not trust with what it sends).
  std::string location;
};

class DevServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  DevServer();
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds `host`:`port` (0: an ephemeral port) and serves on a background thread. Returns the
  // bound port, or -1 when it cannot bind.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base_url() const;

  // Everything received so far, oldest first; optionally only one path.
  std::vector<Recorded> requests(const std::string& path = {}) const;
  std::size_t count(const std::string& path) const;
  void clear_requests();
  // Keeps only the last `n` requests (0, the default: all of them); a server that runs for
  // hours keeps its memory bounded this way.
  void keep_requests(std::size_t n);
  // Waits in real time until `n` requests for `path` have arrived.
  bool wait_for(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const;

  // Scripts a fault for `method` and exact `path` (no query); replaces an earlier one.
  void set_fault(const std::string& method, const std::string& path, Fault fault);
  void clear_faults();

  // Adds a route; every route records its request and honours faults before `handler`.
  void route(const std::string& method, const std::string& pattern, Handler handler);

  // Shared state of the route modules, guarded by `mutex()`.
  std::mutex& mutex() const { return state_mutex_; }
  Json& state() { return state_; }

 private:
  void record(const httplib::Request& req);
  // True when a fault answered (or dropped) the request.
  bool apply_fault(const httplib::Request& req, httplib::Response& res);

  httplib::Server http_;
  std::thread thread_;
  int port_ = -1;
  std::string host_ = "127.0.0.1";

  mutable std::mutex log_mutex_;
  mutable std::condition_variable log_changed_;
  std::vector<Recorded> log_;
  std::size_t log_limit_ = 0;

  std::mutex fault_mutex_;
  std::map<std::pair<std::string, std::string>, Fault> faults_;

  mutable std::mutex state_mutex_;
  Json state_ = Json::object();
};

// Answers with a JSON body.
void reply_json(httplib::Response& res, const Json& body, int status = 200);

// Real time in ms since the epoch, for what the console shows of arrivals.
std::int64_t real_now_ms();
// The process clock in ms since the epoch: a test's fake clock when it installed one. The
// working day (breaks, the work model, the summary) follows it, so a test can move time.
std::int64_t clock_now_ms();

// The token of an "Authorization: Bearer <token>" header; nullopt without one.
std::optional<std::string> bearer_token(const httplib::Request& req);
// True when `req` carries a bearer token; otherwise answers 401 with {"error": `error`}, as
// the real server refuses every signed-in endpoint.
bool signed_in(const httplib::Request& req, httplib::Response& res,
               const char* error = "Unauthorized");

}  // namespace pm::dev
