#include "net/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/fatal.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/version.h"

namespace pm {

namespace {

constexpr long kConnectTimeoutS = 10;
constexpr long kMaxRedirects = 5;
constexpr long kMaxPooledConnections = 100;

// The one client of the process: a share handle through which every call uses the same
// connection pool, DNS cache and TLS sessions. Built once, never torn down (calls may still
// run on detached threads while the process ends).
struct HttpAgent {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

HttpAgent* HTTP_AGENT = nullptr;
std::once_flag HTTP_AGENT_ONCE;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* agent = static_cast<HttpAgent*>(user);
  agent->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  auto* agent = static_cast<HttpAgent*>(user);
  agent->locks.at(static_cast<std::size_t>(data)).unlock();
}

// Creates the client. Without a TLS-capable libcurl, or when the TLS settings cannot be made,
// the agent could never talk to its server safely: that is the fatal "tls".
HttpAgent* build_http_agent() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("tls");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) fatal("tls");

  // Check once that this libcurl accepts the TLS settings every call makes.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) fatal("tls");
  const bool tls_ok =
      curl_easy_setopt(probe, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
      curl_easy_setopt(probe, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(probe, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  curl_easy_cleanup(probe);
  if (!tls_ok) fatal("tls");

  auto* agent = new HttpAgent();  // never freed, see above
  agent->share = curl_share_init();
  if (agent->share == nullptr) fatal("tls");
  curl_share_setopt(agent->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(agent->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(agent->share, CURLSHOPT_USERDATA, agent);
  curl_share_setopt(agent->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(agent->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(agent->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return agent;
}

HttpAgent& http_agent() {
  std::call_once(HTTP_AGENT_ONCE, [] { HTTP_AGENT = build_http_agent(); });
  return *HTTP_AGENT;
}

// What one exchange gathers while it runs.
struct Exchange {
  std::string body;
  bool capped = false;  // the body reached the size limit and reading stopped
  // Reply heads as they arrive: a redirect curl is about to follow is not the final reply.
  long status = 0;
  bool has_location = false;
  bool head_done = false;
  bool follow_pending = false;
  long redirects_seen = 0;
  bool follows = false;  // redirects are followed for this request
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::size_t room = kMaxReplyBytes - ex->body.size();
  if (n > room) {
    ex->body.append(data, room);
    ex->capped = true;
    return 0;  // stops the transfer; the rest is left unread
  }
  ex->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (starts_with_ascii_nocase(line, "HTTP/")) {
    ex->status = 0;
    ex->has_location = false;
    ex->head_done = false;
    ex->follow_pending = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      long code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (c - '0');
      }
      ex->status = code;
    }
  } else if (starts_with_ascii_nocase(line, "location:")) {
    ex->has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    if (ex->status >= 100 && ex->status < 200) return n;  // an interim head; the real one follows
    ex->head_done = true;
    if (ex->follows && ex->status >= 300 && ex->status < 400 && ex->has_location) {
      // curl follows this one unless it is one too many.
      ex->follow_pending = ex->redirects_seen < kMaxRedirects;
      ++ex->redirects_seen;
    }
  }
  return n;
}

// A header value that holds a line break would let outside text add headers of its own.
bool safe_header_value(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct EasyGuard {
  CURL* easy = curl_easy_init();
  ~EasyGuard() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// A transport failure that says what failed, also on the diagnostic log.
ApiResult failed(std::string_view method, const std::string& url, std::string error) {
  log_failure("http", std::string(method) + " " + url_for_log(url) + ": " + error);
  return ApiResult::failure(std::move(error));
}

// libcurl's name for `rc`, with its own detail of this transfer when it gave one.
std::string curl_error_text(CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  if (detail != nullptr && detail[0] != '\0') {
    text += ": ";
    text += detail;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
  }
  return text;
}

}  // namespace

namespace {

// A file range sent as a request body, read from the file as the request goes out.
struct FileReader {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;
  ~FileReader() {
    if (fd >= 0) ::close(fd);
  }
};

std::size_t on_read(char* out, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<FileReader*>(user);
  const std::uint64_t left = r->length - r->sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got = ::pread(r->fd, out, want, static_cast<off_t>(r->offset + r->sent));
    if (got < 0 && errno == EINTR) continue;
    // The file ended early or cannot be read: the request fails rather than send less.
    if (got <= 0) return CURL_READFUNC_ABORT;
    r->sent += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

// libcurl rewinds a body it must send again (a reused connection that turned out closed).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<FileReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  r->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The body of one request: none, bytes in memory, or a range of a file.
struct Body {
  const std::string* bytes = nullptr;
  const FileBody* file = nullptr;
  bool present() const { return bytes != nullptr || file != nullptr; }
};

ApiResult perform(std::string_view method, const std::string& url,
                  const std::optional<std::string>& token,
                  const std::optional<std::string>& content_type, Body body, long timeout_s) {
  HttpAgent& agent = http_agent();
  // The value itself stays out of the message: it may be the sign-in token.
  if (token && !safe_header_value(*token)) {
    return failed(method, url, "not sent: the token holds a line break");
  }
  if (content_type && !safe_header_value(*content_type)) {
    return failed(method, url, "not sent: the content type holds a line break");
  }

  EasyGuard guard;
  CURL* easy = guard.easy;
  if (easy == nullptr) return failed(method, url, "libcurl could not start a transfer");

  SlistGuard headers;
  bool ok = true;
  if (token) ok = ok && headers.add("Authorization: Bearer " + *token);
  // "Content-Type:" with no value keeps curl from adding its form default to a body.
  ok = ok && headers.add(content_type ? "Content-Type: " + *content_type : "Content-Type:");
  ok = ok && headers.add("Expect:");  // send bodies at once, without waiting for 100-continue
  if (!ok) return failed(method, url, "no memory for the request's headers");

  Exchange ex;
  char error_detail[CURL_ERROR_SIZE] = {};
  const std::string method_text(method);
  curl_easy_setopt(easy, CURLOPT_SHARE, agent.share);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout_s > 0 ? timeout_s : 1L);
  // Only a plain GET follows a redirect. One with a body would be turned into a GET by a
  // 301/302/303 (the body lost, and the new place's 2xx taken for delivery) or sent on whole
  // by a 307/308, to wherever the Location points: for such a request the 3xx is its answer.
  // libcurl drops the Authorization header when a redirect leaves the origin.
  const bool follows = method_text == "GET" && !body.present();
  ex.follows = follows;
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follows ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kMaxPooledConnections);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_detail);

  FileReader reader;
  if (follows) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (body.file != nullptr) {
    reader.fd = ::open(body.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader.fd < 0) {
      return failed(method, url,
                    "could not open " + body.file->path.string() + ": " + std::strerror(errno));
    }
    reader.offset = body.file->offset;
    reader.length = body.file->length;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader.length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &reader);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &reader);
    if (method_text != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else {
    // A POST or PUT without a body still states its length (0): a request with neither a
    // length nor chunks leaves some servers waiting for a body until the deadline.
    static const char kEmpty[] = "";
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.bytes != nullptr ? body.bytes->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.bytes != nullptr ? body.bytes->data() : kEmpty);
    if (method_text != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

  bool replied = false;
  if (rc == CURLE_OK || rc == CURLE_TOO_MANY_REDIRECTS) {
    // A redirect beyond the limit is not followed: its own reply is the answer.
    replied = status > 0;
  } else if (ex.head_done && !ex.follow_pending && ex.status > 0) {
    // The final reply's head arrived, then reading its body stopped (size limit, deadline,
    // cut connection): what was read is the answer.
    replied = true;
    status = ex.status;
  }
  if (rc != CURLE_OK && !replied) return failed(method, url, curl_error_text(rc, error_detail));
  if (!replied || status < 0 || status > 0xFFFF) {
    return failed(method, url, "no valid status line (status " + std::to_string(status) + ")");
  }
  return ApiResponse{static_cast<std::uint16_t>(status), std::move(ex.body)};
}

}  // namespace

ApiResult api_request(std::string_view method, const std::string& url,
                      const std::optional<std::string>& token,
                      const std::optional<std::string>& content_type,
                      const std::optional<std::string>& body, long timeout_s) {
  return perform(method, url, token, content_type, Body{body ? &*body : nullptr, nullptr},
                 timeout_s);
}

ApiResult api_request(std::string_view method, const std::string& url,
                      const std::optional<std::string>& token,
                      const std::optional<std::string>& content_type, const FileBody& body,
                      long timeout_s) {
  return perform(method, url, token, content_type, Body{nullptr, &body}, timeout_s);
}

}  // namespace pm
