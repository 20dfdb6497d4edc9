#include <gtest/gtest.h>

#include "devserver/devserver.h"

namespace pm::dev {
namespace {

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(server_.start(), 0); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(5, 0);
    return c;
  }
  DevServer server_;
};

TEST_F(DevServerTest, AnswersHealthAndRecordsRequests) {
  auto c = client();
  auto res = c.Get("/api/health?x=1", {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(parse_json(res->body).value(), Json({{"ok", true}}));
  res = c.Post("/api/nothing", "{\"a\":1}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  const auto all = server_.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/api/health");
  EXPECT_EQ(all[0].query.at("x"), "1");
  EXPECT_EQ(all[0].header("authorization"), "Bearer t");
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].json(), Json({{"a", 1}}));
}

TEST_F(DevServerTest, FaultsReplaceStatusForAFewRequests) {
  server_.set_fault("GET", "/api/health", Fault{.status = 503, .body = "<html>", .times = 2});
  auto c = client();
  EXPECT_EQ(c.Get("/api/health")->status, 503);
  EXPECT_EQ(c.Get("/api/health")->body, "<html>");
  EXPECT_EQ(c.Get("/api/health")->status, 200);
  EXPECT_EQ(server_.count("/api/health"), 3u);
}

TEST_F(DevServerTest, DroppedConnectionIsATransportFailure) {
  server_.set_fault("GET", "/api/health", Fault{.drop = true});
  auto c = client();
  auto res = c.Get("/api/health");
  EXPECT_TRUE(!res || res->body.size() < 1024);
  server_.clear_faults();
  EXPECT_EQ(client().Get("/api/health")->status, 200);
}

TEST_F(DevServerTest, ResetGivesNoReplyAtAll) {
  server_.set_fault("POST", "/api/health", Fault{.reset = true, .times = 1});
  auto c = client();
  EXPECT_FALSE(c.Post("/api/health", "{}", "application/json"));
  EXPECT_EQ(client().Get("/api/health")->status, 200);
}

TEST_F(DevServerTest, DelayHoldsTheAnswer) {
  server_.set_fault("GET", "/api/health", Fault{.delay = std::chrono::milliseconds(300)});
  auto c = client();
  c.set_read_timeout(0, 100000);  // 100 ms
  EXPECT_FALSE(c.Get("/api/health"));
}

}  // namespace
}  // namespace pm::dev
