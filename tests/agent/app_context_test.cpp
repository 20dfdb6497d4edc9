#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/app_context.h"
#include "lib/setup.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace pm {
namespace {

using test::read_text;
using test::TempDir;

class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override { load_local_state(dir_.path() / "data"); }
  TempDir dir_;
};

TEST(AppContextUnset, AccessorsAreFatalWithCtx) {
  EXPECT_DEATH(ctx(), "ctx");
  EXPECT_DEATH(prefs(), "ctx");
  EXPECT_DEATH(prefs_path(), "ctx");
  EXPECT_DEATH(auth_token(), "ctx");
}

TEST_F(AppContextTest, PrefBoolTakesOnlyBooleans) {
  {
    auto p = prefs();
    (*p)["yes"] = true;
    (*p)["text"] = "true";
    (*p)["num"] = 1;
  }
  EXPECT_TRUE(pref_bool("yes", false));
  EXPECT_FALSE(pref_bool("text", false));
  EXPECT_TRUE(pref_bool("text", true));
  EXPECT_FALSE(pref_bool("num", false));
  EXPECT_TRUE(pref_bool("missing", true));
}

TEST_F(AppContextTest, DefaultFileListsKeysInByteOrderOnOneLine) {
  EXPECT_EQ(read_text(prefs_path()),
            R"({"autoStart":false,"bounds":null,"idleNotif":false,"minimizeTray":true,)"
            R"("primaryOnly":true,"server":"","session":null,"shotNotif":false,"startup":false,)"
            R"("timerNotif":true,"v420":true})");
}

TEST_F(AppContextTest, FolderAndFileAreOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(app_context().data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(prefs_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppContextTest, SaveWithTheFolderDeletedKeepsMemoryAndReportsNothing) {
  std::filesystem::remove_all(app_context().data_dir);
  (*prefs())["server"] = "http://x";
  save_prefs();
  EXPECT_FALSE(std::filesystem::exists(prefs_path()));
  EXPECT_EQ((*prefs())["server"], "http://x");
}

TEST_F(AppContextTest, SaveLaterWaitsHalfASecondOfClockTime) {
  auto fake = std::make_shared<FakeClock>();
  set_app_clock(fake);
  (*prefs())["x"] = 1;
  std::thread t(save_prefs_later);
  ASSERT_TRUE(fake->wait_for_sleepers(1, std::chrono::seconds(5)));
  EXPECT_EQ(read_text(prefs_path())->find("\"x\""), std::string::npos);
  fake->advance(std::chrono::milliseconds(500));
  t.join();
  EXPECT_NE(read_text(prefs_path())->find("\"x\":1"), std::string::npos);
}

TEST_F(AppContextTest, AuthTokenIsACopy) {
  EXPECT_FALSE(auth_token().has_value());
  ctx()->token = "secret";
  const auto copy = auth_token();
  ctx()->token.reset();  // signed out later
  EXPECT_EQ(copy, "secret");
  EXPECT_FALSE(auth_token().has_value());
}

TEST_F(AppContextTest, SecondContextIsDropped) {
  const auto first = app_context().data_dir;
  EXPECT_FALSE(APP_CONTEXT.set(
      std::make_unique<Ctx>(dir_.path() / "other", initial_agent_state(), Json::object())));
  EXPECT_EQ(app_context().data_dir, first);
}

}  // namespace
}  // namespace pm
