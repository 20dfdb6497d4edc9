/*
 * Tests of the API helpers server_base, post_json and api_get against a local development server.
 * SetUp loads local state into a temporary folder first, starts the server, then points
 * ctx()->server at its base URL with three trailing slashes, so every test also relies on those
 * slashes being dropped.
 */
#include "agent/api.h"

#include <gtest/gtest.h>

#include "agent/app_context.h"
#include "devserver/devserver.h"
#include "lib/setup.h"
#include "support/test_support.h"

namespace pm {
namespace {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    load_local_state(dir_.path());
    ASSERT_GT(server_.start(), 0);
    ctx()->server = server_.base_url() + "///";
  }
  test::TempDir dir_;
  dev::DevServer server_;
};

TEST_F(ApiTest, ServerBaseDropsTrailingSlashes) {
  EXPECT_EQ(server_base(), server_.base_url());
}

TEST_F(ApiTest, TokenOnlyWhileSignedIn) {
  // Keys are given as b before a, so the recorded body shows that they are sorted.
  auto reply = post_json("/api/x", Json{{"b", 2}, {"a", 1}});
  ASSERT_TRUE(reply);
  // The reply is not needed; only the request the server records is checked.
  api_get("/api/y");
  // The token is read from the context at each request, so only the later two carry it.
  ctx()->token = "tok";
  post_json("/api/x", Json::object());
  api_get("/api/y");

  const auto posts = server_.requests("/api/x");
  const auto gets = server_.requests("/api/y");
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(posts[0].header("Authorization"), "");
  EXPECT_EQ(gets[0].header("Authorization"), "");
  EXPECT_EQ(posts[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(gets[1].header("Authorization"), "Bearer tok");
  // Compact JSON with sorted keys; GET has neither body nor content type.
  EXPECT_EQ(posts[0].body, R"({"a":1,"b":2})");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(gets[0].header("Content-Type"), "");
  EXPECT_EQ(gets[0].body, "");
}

TEST_F(ApiTest, ApiGetParsesWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    Json expected;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":"Unauthorized"})", Json{{"error", "Unauthorized"}}},
      {500, R"({"a":[1,2]})", Json{{"a", {1, 2}}}},
      {200, "<html><body>Bad gateway</body></html>", Json()},
      {200, "", Json()},
      {200, R"({"a":1} trailing)", Json()},
      {200, R"({"a":)", Json()},
      {200, "[1,2]", Json{1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // set_fault makes the server answer with this status and body.
    server_.set_fault("GET", "/api/z", dev::Fault{.status = c.status, .body = c.body});
    auto got = api_get("/api/z");
    // Any reply that arrives gives a value, even 401 or 500; a body that is not exactly one JSON
    // value gives an empty Json.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
  }
  // An address the test expects to give no reply, so both helpers return no value.
  ctx()->server = "http://127.0.0.1:9";
  EXPECT_FALSE(api_get("/api/z"));
  EXPECT_FALSE(post_json("/api/z", Json::object()));
}

}  // namespace
}  // namespace pm
