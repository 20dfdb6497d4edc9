// The multipart upload against the development server and a raw server that keeps the bytes.

#include "net/multipart.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "agent/core_fixture.h"

namespace pm {
namespace {

// The bytes on the wire, against a boundary fixed by the test.
class ShotUpload : public test::AgentCoreTest {};

// A one-request HTTP server that keeps the raw request bytes (the development server parses
// multipart bodies away).
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/agent/screenshot";
  }
  // Headers (up to the blank line) and the body.
  std::string head;
  std::string body;

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    std::string data;
    char buf[65536];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      const auto end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        const auto cl = data.find("Content-Length: ");
        need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16)));
      }
    }
    const auto end = data.find("\r\n\r\n");
    head = data.substr(0, end);
    body = end == std::string::npos ? "" : data.substr(end + 4);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::send(c, reply.data(), reply.size(), 0);
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ShotUpload, MultipartBodyByteForByte) {
  set_upload_random_source([] { return std::uint64_t{255}; });
  const std::string image("\xff\xd8 jpeg \r\n--bytes\x00\xff\xd9", 20);
  RawServer raw;
  const auto r = upload_shot(raw.url(), std::string("tok-1"), image, "shot.jpg", "image/jpeg",
                             {{"act", "87"}, {"at", "1700"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string b = "----Pellomatic00000000000000ff";
  ASSERT_EQ(b.size(), 30u);
  const std::string want =
      "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"act\"\r\n\r\n87\r\n" + "--" + b +
      "\r\n" + "Content-Disposition: form-data; name=\"at\"\r\n\r\n1700\r\n" + "--" + b + "\r\n" +
      "Content-Disposition: form-data; name=\"shot\"; filename=\"shot.jpg\"\r\n" +
      "Content-Type: image/jpeg\r\n\r\n" + image + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(raw.body, want);
  EXPECT_NE(raw.head.find("POST /api/agent/screenshot HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(raw.head.find("\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\n"),
            std::string::npos)
      << raw.head;
  EXPECT_NE(raw.head.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos);
}

TEST_F(ShotUpload, ServerReadsThePartsBack) {
  const std::string image("\xff\xd8 jpeg \r\n--bytes\x00\xff\xd9", 20);
  const auto r = upload_shot(server_.base_url() + "/api/agent/screenshot", std::string("tok-1"),
                             image, "shot.png", "image/png", {{"act", "87"}, {"at", "1700"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::lock_guard lock(server_.mutex());
  const Json& shot = server_.state()["screenshots"][0];
  EXPECT_EQ(shot["fields"], (Json{{"act", "87"}, {"at", "1700"}}));
  EXPECT_EQ(shot["filename"], "shot.png");
  EXPECT_EQ(shot["contentType"], "image/png");
  const auto& bytes = shot["image"].get_binary();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), image);
}

TEST_F(ShotUpload, FreshBoundaryPerUploadAndNoTokenNoHeader) {
  std::uint64_t next = 0x0123456789abcdefULL;
  set_upload_random_source([&] { return next++; });
  const std::string url = server_.base_url() + "/api/agent/screenshot";
  ASSERT_TRUE(upload_shot(url, std::nullopt, "x", "shot.png", "image/png", {{"act", "1"}}));
  ASSERT_TRUE(upload_shot(url, std::nullopt, "x", "shot.png", "image/png", {{"act", "1"}}));
  const auto got = server_.requests("/api/agent/screenshot");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Content-Type"),
            "multipart/form-data; boundary=----Pellomatic0123456789abcdef");
  EXPECT_EQ(got[1].header("Content-Type"),
            "multipart/form-data; boundary=----Pellomatic0123456789abcdf0");
  EXPECT_EQ(got[0].header("Authorization"), "");
}

}  // namespace
}  // namespace pm
