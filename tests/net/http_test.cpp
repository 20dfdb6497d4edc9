/*
 * Tests of api_request, the HTTP call taking a method, URL, optional token, optional content type,
 * optional body (a string or a FileBody range) and a timeout in seconds. Its ApiResult tests false
 * on a transport failure and otherwise holds the status and body, whatever the status. The tests
 * cover the headers sent, refusal of header values with line breaks, gzip decoding, redirect
 * rules, the reply cap, failure messages, ignored proxy variables, connection reuse across threads
 * and certificate checks. HttpTest starts a development server; SilentListener and KeepAliveServer
 * give a socket that never answers and a keep-alive server.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/version.h"
#include "devserver/devserver.h"
#include "support/test_support.h"

namespace pm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class HttpTest : public ::testing::Test {
 protected:
  // Routes are added before the server starts: its catch-all comes last.
  void start() { ASSERT_GT(server_.start(), 0); }
  // The server must be started first, since base_url holds its port.
  std::string url(const std::string& path) const { return server_.base_url() + path; }
  dev::DevServer server_;
};

TEST_F(HttpTest, SendsTheAgentHeadersAndBody) {
  server_.route("POST", "/echo", [](const httplib::Request&, httplib::Response& res) {
    dev::reply_json(res, Json{{"ok", true}});
  });
  start();
  // Token, content type and body are passed as separate optionals; 5 is the timeout in seconds.
  auto reply = api_request("POST", url("/echo"), std::string("tok-1"),
                           std::string("application/json"), std::string("{\"a\":1}"), 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true}");

  const auto req = server_.requests("/echo").at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("User-Agent"), "PellomaticAgent/" + std::string(kVersion));
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept-Encoding"), "gzip");
  // No Expect header goes out, so the body is sent without a 100-continue exchange.
  EXPECT_EQ(req.header("Expect"), "");
  EXPECT_EQ(req.body, "{\"a\":1}");
}

TEST_F(HttpTest, WithoutTokenOrContentTypeNoSuchHeadersAreSent) {
  start();
  struct Case {
    std::string method;
    std::optional<std::string> token;
    std::optional<std::string> body;
    std::string authorization;
    std::string content_length;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, std::nullopt, "", ""},
      {"GET", std::string(""), std::nullopt, "Bearer", ""},  // an empty token still goes out
      {"POST", std::nullopt, std::string(""), "", "0"},      // an empty body has length 0
      {"PUT", std::nullopt, std::string("bytes"), "", "5"},
      {"POST", std::nullopt, std::nullopt, "", "0"},  // no body: length 0 all the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server_.clear_requests();
    // No content type in any case, so no Content-Type header is expected.
    auto reply = api_request(c.method, url("/anything"), c.token, std::nullopt, c.body, 5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);  // every status is a reply
    EXPECT_EQ(reply->body, "{\"error\":\"Not found\"}");
    const auto req = server_.requests("/anything").at(0);
    EXPECT_EQ(req.method, c.method);
    // The server trims the trailing space of "Bearer ".
    EXPECT_EQ(req.header("Authorization").substr(0, 6), c.authorization);
    EXPECT_EQ(req.header("Content-Type"), "");
    EXPECT_EQ(req.header("Content-Length"), c.content_length);
    EXPECT_EQ(req.body, c.body.value_or(""));
  }
}

TEST_F(HttpTest, HeaderValuesWithLineBreaksAreRefused) {
  start();
  // A CR LF in the token and a lone LF in the content type each stop the request before it is
  // sent.
  EXPECT_FALSE(
      api_request("GET", url("/x"), std::string("t\r\nX-Evil: 1"), std::nullopt, std::nullopt, 5));
  EXPECT_FALSE(api_request("PUT", url("/x"), std::nullopt, std::string("text/plain\nX-Evil: 1"),
                           std::string("b"), 5));
  // Neither refused request reached the server.
  EXPECT_EQ(server_.count("/x"), 0u);
}

TEST_F(HttpTest, GzipRepliesAreDecoded) {
  // A fixed gzip stream served as it is; the test compares the decoded reply with the text built
  // below.
  static const unsigned char kGzip[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03,
                                        0x2b, 0x48, 0xcd, 0xc9, 0xc9, 0xcf, 0x4d, 0x2c, 0xc9, 0x4c,
                                        0x56, 0x28, 0x18, 0x65, 0x8e, 0x32, 0x47, 0x99, 0xa3, 0xcc,
                                        0x51, 0xe6, 0x28, 0x73, 0x94, 0x39, 0xca, 0x1c, 0x48, 0x26,
                                        0x00, 0x30, 0x62, 0x69, 0x6a, 0x98, 0x08, 0x00, 0x00};
  server_.route("GET", "/gz", [](const httplib::Request&, httplib::Response& res) {
    // The Content-Encoding header is what makes the client decode the body.
    res.set_header("Content-Encoding", "gzip");
    res.set_content(std::string(reinterpret_cast<const char*>(kGzip), sizeof kGzip),
                    "application/octet-stream");
  });
  start();
  auto reply = api_request("GET", url("/gz"), std::nullopt, std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(reply);
  std::string expected;
  for (int i = 0; i < 200; ++i)
    expected += "pellomatic ";
  EXPECT_EQ(reply->body, expected);
}

TEST_F(HttpTest, RedirectsDropTheTokenAcrossHostsAndStopAfterFive) {
  dev::DevServer other;
  other.route("GET", "/landing", [](const httplib::Request&, httplib::Response& res) {
    dev::reply_json(res, Json{{"landed", true}});
  });
  ASSERT_GT(other.start(), 0);
  // The other server is named by localhost and its own port, so the redirect goes to another host.
  const std::string other_base = "http://localhost:" + std::to_string(other.port());
  server_.route("GET", "/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other_base + "/landing");
  });
  // /hop/N redirects to /hop/N+1: five are followed, the sixth redirect is the answer.
  server_.route("GET", R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1].str());
    res.set_redirect("/hop/" + std::to_string(n + 1), 302);
  });
  start();

  auto reply =
      api_request("GET", url("/away"), std::string("secret-token"), std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"landed\":true}");
  // The first server saw the token; the other host, below, receives none.
  EXPECT_EQ(server_.requests("/away").at(0).header("Authorization"), "Bearer secret-token");
  ASSERT_EQ(other.count("/landing"), 1u);
  EXPECT_EQ(other.requests("/landing").at(0).header("Authorization"), "");

  // /hop/0 is followed through /hop/1 to /hop/5: five redirects taken, and the 302 from /hop/5
  // comes back as the reply.
  reply = api_request("GET", url("/hop/0"), std::nullopt, std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(server_.requests().back().path, "/hop/5");

  // A redirect to where nothing listens is a transport failure, not the redirect's reply.
  other.stop();
  EXPECT_FALSE(api_request("GET", url("/away"), std::nullopt, std::nullopt, std::nullopt, 5));
}

// A request with a body never follows a redirect, whatever its kind: the 3xx is its answer,
// and the place the Location names gets neither the body nor the token.
TEST_F(HttpTest, RequestsWithABodyTakeARedirectAsTheirAnswer) {
  dev::DevServer other;
  ASSERT_GT(other.start(), 0);
  start();
  // Every redirect status, for both POST and PUT.
  for (const int status : {301, 302, 303, 307, 308}) {
    for (const std::string method : {"POST", "PUT"}) {
      SCOPED_TRACE(method + " " + std::to_string(status));
      server_.set_fault(method, "/send",
                        dev::Fault{.status = status, .location = other.base_url() + "/send"});
      const auto reply = api_request(method, url("/send"), std::string("secret-token"),
                                     std::string("application/json"), std::string("{\"a\":1}"), 5);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, status);
    }
  }
  // The other server never received a request.
  EXPECT_TRUE(other.requests().empty());
}

// A body read from a file goes out as the given range of it, byte for byte.
TEST_F(HttpTest, AFileRangeIsSentAsTheBody) {
  test::TempDir dir;
  // 300,000 bytes of a repeating pattern, so a range starting at the wrong offset would not match.
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 31) % 256);
  test::write_text(dir / "f", bytes);
  start();
  auto reply =
      api_request("PUT", url("/put"), std::nullopt, std::string("application/octet-stream"),
                  FileBody{dir / "f", 1000, 200'000}, 5);
  ASSERT_TRUE(reply);
  const auto req = server_.requests("/put").at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.header("Content-Length"), "200000");
  EXPECT_TRUE(req.body == bytes.substr(1000, 200'000));
  // A range beyond the end of the file is a failure, not a shorter body.
  EXPECT_FALSE(api_request("PUT", url("/put"), std::nullopt, std::nullopt,
                           FileBody{dir / "f", 200'000, 200'000}, 5));
  // A file that does not exist is also a failure.
  EXPECT_FALSE(
      api_request("PUT", url("/put"), std::nullopt, std::nullopt, FileBody{dir / "none", 0, 1}, 5));
}

TEST_F(HttpTest, RepliesAreCappedAt64MiB) {
  const std::size_t cap = kMaxReplyBytes;
  // 67,108,864 is 64 × 1,048,576.
  ASSERT_EQ(cap, 67'108'864u);
  server_.route("GET", R"(/big/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const auto n = static_cast<std::size_t>(std::stoull(req.matches[1].str()));
    std::string body(n, 'x');
    body.back() = 'z';  // marks the last byte
    // An uncommon status, so the check shows the status passes through unchanged.
    res.status = 207;
    res.set_content(std::move(body), "application/octet-stream");
  });
  start();
  // A longer timeout for the 64 MiB transfer.
  auto whole = api_request("GET", url("/big/" + std::to_string(cap)), std::nullopt, std::nullopt,
                           std::nullopt, 60);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 207);
  ASSERT_EQ(whole->body.size(), cap);
  EXPECT_EQ(whole->body.back(), 'z');
  whole = ApiResult::failure({});  // gives back the 64 MiB before the next one

  // One byte over the cap: the reply still comes back, cut to the cap, so the final z is lost and
  // the last byte kept is x.
  auto cut = api_request("GET", url("/big/" + std::to_string(cap + 1)), std::nullopt, std::nullopt,
                         std::nullopt, 60);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 207);
  ASSERT_EQ(cut->body.size(), cap);
  EXPECT_EQ(cut->body.back(), 'x');
}

TEST_F(HttpTest, ABodyCutOffKeepsTheReplyAndWhatArrived) {
  start();
  // The server breaks off during the body; the status stays and the body holds what arrived, here
  // nothing.
  server_.set_fault("GET", "/api/health", dev::Fault{.drop = true});
  auto reply = api_request("GET", url("/api/health"), std::nullopt, std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.empty());
}

// A socket that completes the TCP handshake (through the backlog) but never answers.
class SilentListener {
 public:
  // Binds to port 0 on loopback so the system picks a free port, which getsockname then reads;
  // connections complete through the backlog of 16 without any accept. port_ stays 0 if a step
  // fails.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if (::bind(fd_, sa, len) == 0 && ::listen(fd_, 16) == 0 && ::getsockname(fd_, sa, &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpFailures, TransportFailuresCarryNoReply) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  auto t0 = steady_clock::now();
  // The one-second timeout must be what ends the wait: at least 0.9 s but under 5 s.
  EXPECT_FALSE(api_request("GET", "http://127.0.0.1:" + std::to_string(silent.port()) + "/",
                           std::nullopt, std::nullopt, std::nullopt, 1));
  const auto waited = steady_clock::now() - t0;
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, milliseconds(5000));

  // Nothing listens, the address does not parse, the scheme is not http(s).
  int closed_port = 0;
  {
    SilentListener gone;
    // Once this listener is destroyed its port is closed, so connecting there is expected to be
    // refused.
    closed_port = gone.port();
  }
  t0 = steady_clock::now();
  for (const std::string& u :
       {"http://127.0.0.1:" + std::to_string(closed_port) + "/", std::string("not a url"),
        std::string("ftp://127.0.0.1/x"), std::string("file:///etc/passwd"), std::string("")}) {
    SCOPED_TRACE(u);
    EXPECT_FALSE(api_request("GET", u, std::nullopt, std::nullopt, std::nullopt, 5));
  }
  // These five failures come back quickly, well inside their 5-second timeouts.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(3000));
}

// A transport failure keeps libcurl's words for it; with the diagnostic log on it is also told
// on standard error, without the address's query and without the token.
TEST(HttpFailures, TransportFailuresSayWhatFailed) {
  // PM_LOG turns the diagnostic log on, and CapturedStderr collects what is written to standard
  // error.
  test::ScopedEnv log_on("PM_LOG", "1");
  test::CapturedStderr err;
  SilentListener silent;
  int closed_port = 0;
  {
    SilentListener gone;
    closed_port = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string url;
    std::optional<std::string> token;
    const char* error;  // the start of what the result says
  };
  const Case cases[] = {
      {closed + "/api/agent/link/status?secret=s3cr3t", std::nullopt, "Couldn't connect to server"},
      {"http://127.0.0.1:" + std::to_string(silent.port()) + "/", std::nullopt,
       "Timeout was reached"},
      {"ftp://127.0.0.1/x", std::nullopt, "Unsupported protocol"},
      {closed + "/api/me", std::string("t0ken-value\r\nX-Evil: 1"),
       "not sent: the token holds a line break"},
  };
  for (const Case& c : cases) {
    // Every case uses a one-second timeout, so the silent listener fails quickly.
    const ApiResult reply = api_request("GET", c.url, c.token, std::nullopt, std::nullopt, 1);
    ASSERT_FALSE(reply) << c.url;
    EXPECT_TRUE(reply.error().starts_with(c.error)) << c.url << ": " << reply.error();
  }
  const std::string text = err.text();
  // The log line gives the method and the address without its query, followed by the error.
  EXPECT_NE(
      text.find(" http: GET " + closed + "/api/agent/link/status: Couldn't connect to server"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(" http: GET " + closed + "/api/me: not sent: the token holds a line break"),
            std::string::npos)
      << text;
  // Neither the query value nor any part of the token appears in the log.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("t0ken"), std::string::npos) << text;
}

TEST_F(HttpTest, ProxyVariablesAreIgnored) {
  start();
  // All three proxy variables name an address the test expects to fail, so a 200 shows the
  // connection went direct.
  test::ScopedEnv a("http_proxy", "http://127.0.0.1:9");
  test::ScopedEnv b("HTTPS_PROXY", "http://127.0.0.1:9");
  test::ScopedEnv c("ALL_PROXY", "http://127.0.0.1:9");
  auto reply = api_request("GET", url("/api/health"), std::nullopt, std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// Runs a plain httplib server (keep-alive on, unlike the development server) until destroyed.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(httplib::Server& server) : server_(server) {
    server_.set_keep_alive_timeout(1);  // bounds how long stop() waits for pooled connections
    // Many requests are allowed on each connection, so 100 requests can share a few.
    server_.set_keep_alive_max_count(1000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The server listens on its own thread; the constructor waits until it runs, so no request
    // comes too early.
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running())
      std::this_thread::sleep_for(milliseconds(1));
  }
  ~KeepAliveServer() {
    // stop comes before join, or the listening thread would never return.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server& server_;
  std::thread thread_;
  int port_ = -1;
};

TEST(HttpPool, ThreadsShareKeptAliveConnections) {
  httplib::Server server;
  std::mutex mutex;
  std::set<int> client_ports;
  server.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      client_ports.insert(req.remote_port);
    }
    res.set_content("{}", "application/json");
  });
  KeepAliveServer running(server);
  ASSERT_GT(running.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(running.port()) + "/n";

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Four threads send 25 requests each, 100 in all; each distinct client port the server sees
  // means another connection.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto reply = api_request("GET", url, std::nullopt, std::nullopt, std::nullopt, 5);
        if (reply && reply->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 100);
  std::lock_guard lock(mutex);
  EXPECT_LE(client_ports.size(), 8u);  // connections are reused, not opened per request
}

// A server whose certificate the system does not trust is a transport failure.
TEST(HttpTls, UntrustedCertificateIsRefused) {
  test::TempDir dir;
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  PM_NEEDS(std::system(cmd.c_str()) == 0, "openssl, to make a certificate");
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  KeepAliveServer running(server);
  ASSERT_GT(running.port(), 0);
  const std::string port = std::to_string(running.port());
  // Both the address and the host name are refused.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(api_request("GET", "https://" + host + ":" + port + "/x", std::nullopt,
                             std::nullopt, std::nullopt, 5));
  }
  // The server keeps running after the refused handshakes.
  EXPECT_EQ(server.is_running(), true);
}

}  // namespace
}  // namespace pm
