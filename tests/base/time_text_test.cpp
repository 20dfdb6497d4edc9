// Texts whose form is fixed, under the locales GTK's setlocale may bring: the same bytes in
// every one of them.

#include "base/time_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/json.h"
#include "support/test_support.h"

namespace pm {
namespace {

TEST(TimeText, SameInEveryLocale) {
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    std::int64_t at_ms;
    const char* date;
    const char* clock;
  };
  const Case cases[] = {
      {0, "Thu Jan 01 1970", "12:00 AM"},
      {5 * 60'000, "Thu Jan 01 1970", "12:05 AM"},
      {(9 * 60 + 7) * 60'000, "Thu Jan 01 1970", "9:07 AM"},
      {1'796'990'400'000, "Fri Dec 11 2026", "12:00 PM"},
      {1'780'000'000'000, "Thu May 28 2026", "8:26 PM"},
      {1'780'000'000'000 + (3 * 60 + 33) * 60'000, "Thu May 28 2026", "11:59 PM"},
  };
  for (const char* name : {"C", "de_DE.UTF-8", "ja_JP.UTF-8"}) {
    SCOPED_TRACE(name);
    test::ScopedLocale locale(name);
    ASSERT_TRUE(locale.active()) << "the test locales are made by the test build (localedef)";
    for (const Case& c : cases) {
      EXPECT_EQ(local_date_text(c.at_ms), c.date) << c.at_ms;
      EXPECT_EQ(local_clock_text(c.at_ms), c.clock) << c.at_ms;
    }
    // Decimal numbers in JSON keep their point where the locale writes a comma.
    EXPECT_EQ(dump_json(Json(2.5)), "2.5");
    EXPECT_EQ(parse_json("[7.25]").value_or(Json())[0], 7.25);
  }
}

}  // namespace
}  // namespace pm
