// The opt-in diagnostic log on standard error. Each case runs in a process of its own, so the
// environment it sets is the one the log reads first.

#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "base/files.h"
#include "support/test_support.h"

namespace pm {
namespace {

TEST(Log, OffByDefault) {
  test::ScopedEnv off("PM_LOG", std::nullopt);
  test::CapturedStderr err;
  EXPECT_FALSE(log_enabled());
  log_failure("sync", "no server");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    log_caught("screenshot");
  }
  EXPECT_EQ(err.text(), "");
}

TEST(Log, ZeroIsOff) {
  test::ScopedEnv zero("PM_LOG", "0");
  EXPECT_FALSE(log_enabled());
}

TEST(Log, SaysWhatFailedAndWhere) {
  test::ScopedEnv on("PM_LOG", "1");
  test::CapturedStderr err;
  log_failure("sync", "no server");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    log_caught("screenshot");
  }
  try {
    throw 7;
  } catch (...) {
    log_caught("live frame");
  }
  log_caught("outside a catch block");  // nothing in flight: nothing to say
  const std::regex lines(
      "pellomatic-agent \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d sync: no server\n"
      "pellomatic-agent \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d screenshot: boom\n"
      "pellomatic-agent \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d live frame: unknown exception\n");
  const std::string text = err.text();
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST(Log, AFileThatCannotBeWrittenIsNamed) {
  test::ScopedEnv on("PM_LOG", "1");
  test::TempDir dir;
  test::CapturedStderr err;
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "wl-prefs.json", "{}"));
  EXPECT_NE(err.text().find("write " + (dir / "missing" / "wl-prefs.json").string() +
                            ": create: No such file or directory"),
            std::string::npos)
      << err.text();
}

TEST(Log, AddressesLoseTheirQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1/api/agent/link/status?secret=s3cr3t", "http://h:1/api/agent/link/status"},
      {"https://store.example/up?X-Signature=abc#frag", "https://store.example/up"},
      {"https://h/app#mycheckin", "https://h/app"},
      {"http://h:1/api/me", "http://h:1/api/me"},
  };
  for (const auto& [url, shown] : cases)
    EXPECT_EQ(url_for_log(url), shown);
}

}  // namespace
}  // namespace pm
