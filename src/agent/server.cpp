/*
 * Works out which server the agent uses and looks for local ones. server_url takes the first
 * usable "server.txt" line from the configuration folders and then the data folder, falling back
 * to PM_SERVER and then the hosted service. discover_server builds a list of candidates from the
 * given address and, when that address is empty or loopback, a fixed set of local ports. Loopback
 * spellings of one server are merged through candidate_key, so each is probed only once. Every
 * candidate is then probed at "/api/health".
 */
#include "agent/server.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/api.h"
#include "agent/app_context.h"
#include "base/files.h"
#include "base/log.h"
#include "base/unicode.h"
#include "net/http.h"
#include "os/probes.h"

namespace pm {

namespace {

// Local candidates are added and probed in this order, and the first one that answers becomes
// "url".
constexpr std::array<int, 8> kDiscoveryPorts = {4100, 4101, 4102, 4103, 4104, 4200, 4300, 4000};
constexpr long kHealthTimeoutS = 4;
// server.txt is read only up to 1 MiB.
constexpr std::size_t kServerFileMaxBytes = std::size_t{1} << 20;

bool valid_utf8(std::string_view text) {
  // The text counts as valid UTF-8 only when the repair step leaves it unchanged.
  return to_valid_utf8(text) == text;
}

// The address that the "server.txt" in `dir` gives; nullopt when the file is missing,
// unreadable, not UTF-8 or holds no usable line.
std::optional<std::string> server_from_file(const std::filesystem::path& dir) {
  auto text = read_file(dir / "server.txt", kServerFileMaxBytes);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  std::string_view rest(*text);
  std::string_view value;
  // Blank lines and lines starting with '#' are skipped, and the first other line wins: "#
  // prod\n\n  example.com/ \n" gives "example.com/".
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim_unicode(rest.substr(0, nl));
    if (!line.empty() && line.front() != '#') {
      value = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Quotes are stripped from each end separately and any number of times, so "\"host'" becomes
  // host.
  while (!value.empty() && (value.front() == '\'' || value.front() == '"'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\'' || value.back() == '"'))
    value.remove_suffix(1);
  std::string address = trim_trailing_slashes(trim_unicode(value));
  if (address.empty()) return std::nullopt;
  if (to_lower_ascii(address).rfind("http", 0) == 0) return address;
  return "https://" + address;
}

// What names one server among the discovery candidates: a loopback address ("localhost",
// "127.0.0.1" or "[::1]", any port, 80 when none is given) becomes "http://localhost:PORT"
// followed by its path, so the names of one local server are one candidate; any other address
// names itself.
std::string candidate_key(std::string_view address) {
  constexpr std::string_view kScheme = "http://";
  constexpr auto npos = std::string_view::npos;
  if (!starts_with_ascii_nocase(address, kScheme)) return std::string(address);
  const std::string_view rest = address.substr(kScheme.size());
  std::size_t host_end = 0;
  // A bracketed IPv6 host keeps its closing bracket, so it compares equal to "[::1]".
  if (rest.starts_with('[')) {
    host_end = rest.find(']');
    if (host_end == npos) return std::string(address);
    ++host_end;
  } else {
    host_end = rest.find_first_of(":/");  // npos: the host runs to the end
  }
  const std::string host = to_lower_ascii(rest.substr(0, host_end));
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return std::string(address);
  std::string_view after = host_end == npos ? std::string_view() : rest.substr(host_end);
  std::string_view port = "80";
  if (after.starts_with(':')) {
    const std::size_t port_end = after.find('/');
    port = after.substr(1, port_end == npos ? npos : port_end - 1);
    after = port_end == npos ? std::string_view() : after.substr(port_end);
  }
  return "http://localhost:" + std::string(port) + std::string(after);
}

// True when the health reply of a candidate says a server is there.
bool probe_answers(const std::string& candidate) {
  auto reply = api_request("GET", candidate + "/api/health", std::nullopt, std::nullopt,
                           std::nullopt, kHealthTimeoutS);
  if (!reply) return false;
  const Json body = parse_json_body(reply->body);
  // A server that is still waiting for setup counts as present too.
  return json_true(body, "ok") || json_true(body, "setupRequired");
}

}  // namespace

std::string server_url() {
  // The administrator's files for every user come before the user's own.
  std::vector<std::filesystem::path> dirs = os::probes().program_config_dirs();
  dirs.push_back(app_context().data_dir);
  for (const auto& dir : dirs) {
    if (auto address = server_from_file(dir)) return *address;
  }
  // The environment variable is consulted only when no file gives an address, and an empty or
  // non-UTF-8 value is ignored.
  if (const char* env = std::getenv("PM_SERVER")) {
    const std::string_view value(env);
    if (!value.empty() && valid_utf8(value)) return trim_trailing_slashes(value);
  }
  return std::string(kHostedServer);
}

std::string web_url(const std::string& suffix) {
  return server_base() + "/app" + suffix;
}

bool open_in_browser(const std::string& url) {
  const std::string_view u(url);
  // These prefix checks are case-sensitive.
  if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0 && u.rfind("mailto:", 0) != 0) {
    return false;
  }
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return false;
  try {
    return desktop->open_url(url);
  } catch (...) {
    log_caught("open_in_browser");
    return false;  // the page goes on as it is
  }
}

Json discover_server(const std::string& address) {
  const std::string trimmed = trim_trailing_slashes(address);
  std::vector<std::string> candidates;
  if (!trimmed.empty()) candidates.push_back(trimmed);
  const std::string lower = to_lower_ascii(trimmed);
  // An empty address counts as local, so discovery then probes only the fixed ports.
  const bool local = trimmed.empty() || lower.rfind("http://localhost", 0) == 0 ||
                     lower.rfind("http://127.0.0.1", 0) == 0 || lower.rfind("http://[::1]", 0) == 0;
  if (local) {
    for (int port : kDiscoveryPorts) {
      std::string candidate = "http://localhost:" + std::to_string(port);
      const std::string key = candidate_key(candidate);
      const bool seen =
          std::any_of(candidates.begin(), candidates.end(),
                      [&key](const std::string& c) { return candidate_key(c) == key; });
      if (!seen) candidates.push_back(std::move(candidate));
    }
  }

  Json tried = Json::array();
  Json found = Json::array();
  // Probing goes on after the first answer, so that "multiple" can be reported.
  for (const auto& candidate : candidates) {
    tried.push_back(candidate);
    if (probe_answers(candidate)) found.push_back(candidate);
  }

  Json result = Json::object();
  result["tried"] = std::move(tried);
  if (found.empty()) {
    // When nothing answers, "url" keeps the typed address. With no typed address it falls back to
    // the first port candidate, which always exists because an empty address counts as local.
    result["url"] = trimmed.empty() ? candidates.front() : trimmed;
    result["found"] = Json::array();
    result["none"] = true;
  } else {
    result["url"] = found.front();
    result["multiple"] = found.size() > 1;
    result["found"] = std::move(found);
  }
  return result;
}

}  // namespace pm
