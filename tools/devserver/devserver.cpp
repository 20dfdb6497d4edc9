#include "devserver/devserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/clock.h"
#include "devserver/routes.h"

namespace pm::dev {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::int64_t real_now_ms() {
  return SystemClock().wall_us() / 1000;
}

std::int64_t clock_now_ms() {
  return now_ms();
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return auth.substr(prefix.size());
}

bool signed_in(const httplib::Request& req, httplib::Response& res, const char* error) {
  if (bearer_token(req)) return true;
  reply_json(res, Json{{"error", error}}, 401);
  return false;
}

std::string Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

Json Recorded::json() const {
  return parse_json(body).value_or(Json());
}

void reply_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(dump_json(body), "application/json");
}

DevServer::DevServer() {
  // Handlers may wait on scripted delays; give them room so one slow endpoint does not starve
  // the others.
  http_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  http_.set_keep_alive_max_count(100000);
  // Replies go out at once on kept-alive connections instead of waiting for delayed ACKs.
  http_.set_tcp_nodelay(true);
  // Connections stay alive as with the real server, but idle ones close after a second, so
  // stopping the server never waits long on connections a client keeps pooled.
  http_.set_keep_alive_timeout(1);
  http_.set_read_timeout(60, 0);
  http_.set_write_timeout(60, 0);
  http_.set_payload_max_length(std::size_t{1} << 31);
  add_health_routes(*this);
  add_recording_routes(*this);
  add_tracking_routes(*this);
  add_auth_routes(*this);
  add_config_routes(*this);
  add_work_routes(*this);
  add_capture_routes(*this);
  add_console_routes(*this);
}

DevServer::~DevServer() {
  stop();
}

int DevServer::start(const std::string& host, int port) {
  host_ = host;
  // Anything no module answers is recorded and refused like the real server does.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    route(method, ".*", [](const httplib::Request&, httplib::Response& res) {
      reply_json(res, Json{{"error", "Not found"}}, 404);
    });
  }
  if (port == 0) {
    port_ = http_.bind_to_any_port(host);
  } else {
    port_ = http_.bind_to_port(host, port) ? port : -1;
  }
  if (port_ < 0) return -1;
  thread_ = std::thread([this] { http_.listen_after_bind(); });
  while (!http_.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void DevServer::stop() {
  if (thread_.joinable()) {
    http_.stop();
    thread_.join();
  }
}

std::string DevServer::base_url() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

std::vector<Recorded> DevServer::requests(const std::string& path) const {
  std::lock_guard lock(log_mutex_);
  if (path.empty()) return log_;
  std::vector<Recorded> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t DevServer::count(const std::string& path) const {
  std::lock_guard lock(log_mutex_);
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const Recorded& r) { return r.path == path; }));
}

void DevServer::keep_requests(std::size_t n) {
  std::lock_guard lock(log_mutex_);
  log_limit_ = n;
}

void DevServer::clear_requests() {
  std::lock_guard lock(log_mutex_);
  log_.clear();
}

bool DevServer::wait_for(const std::string& path, std::size_t n,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(log_mutex_);
  return log_changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               log_.begin(), log_.end(), [&](const Recorded& r) { return r.path == path; })) >= n;
  });
}

void DevServer::set_fault(const std::string& method, const std::string& path, Fault fault) {
  std::lock_guard lock(fault_mutex_);
  faults_[{method, path}] = std::move(fault);
}

void DevServer::clear_faults() {
  std::lock_guard lock(fault_mutex_);
  faults_.clear();
}

void DevServer::record(const httplib::Request& req) {
  Recorded r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  for (const auto& [k, v] : req.params)
    r.query.emplace(k, v);
  for (const auto& [k, v] : req.headers)
    r.headers.emplace(k, v);
  r.body = req.body;
  r.at_ms = real_now_ms();
  {
    std::lock_guard lock(log_mutex_);
    log_.push_back(std::move(r));
    if (log_limit_ > 0 && log_.size() > log_limit_) {
      log_.erase(log_.begin(), log_.end() - static_cast<std::ptrdiff_t>(log_limit_));
    }
  }
  log_changed_.notify_all();
}

namespace {

// Resets the connection a request came on, so the client gets no reply at all. httplib gives a
// handler no socket, so the socket is found among the process's descriptors by its peer port.
void reset_connection(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int port = -1;
    if (peer.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    }
    if (port != req.remote_port) continue;
    const linger hard{1, 0};  // close with a reset, not an orderly end
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

bool DevServer::apply_fault(const httplib::Request& req, httplib::Response& res) {
  Fault fault;
  {
    std::lock_guard lock(fault_mutex_);
    auto it = faults_.find({req.method, req.path});
    if (it == faults_.end()) return false;
    fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  }
  if (fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);
  if (fault.reset) {
    reset_connection(req);
    res.status = 500;  // never reaches the client: its connection is gone
    return true;
  }
  if (fault.drop) {
    // Promise a body and break off before it: the client sees a cut connection.
    res.status = 200;
    res.set_content_provider(1024, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return true;
  }
  if (fault.status == 0) return false;  // a delay alone: the real handler answers
  res.status = fault.status;
  if (!fault.location.empty()) res.set_header("Location", fault.location);
  res.set_content(fault.body, fault.content_type);
  return true;
}

void DevServer::route(const std::string& method, const std::string& pattern, Handler handler) {
  auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req,
                                                      httplib::Response& res) {
    record(req);
    if (apply_fault(req, res)) return;
    handler(req, res);
  };
  if (method == "GET") {
    http_.Get(pattern, wrapped);
  } else if (method == "POST") {
    http_.Post(pattern, wrapped);
  } else if (method == "PUT") {
    http_.Put(pattern, wrapped);
  } else if (method == "DELETE") {
    http_.Delete(pattern, wrapped);
  }
}

}  // namespace pm::dev
