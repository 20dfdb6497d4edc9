#include <gtest/gtest.h>

#include "base/unicode.h"
#include "support/test_support.h"

namespace pm {
namespace {

TEST(Unicode, LowerCaseAcrossScripts) {
  const std::pair<std::string, std::string> cases[] = {
      {"WhatsApp 2FA_X", "whatsapp 2fa_x"},
      {"ÀÉÎÕÜ Ÿ Ā Ǆ", "àéîõü ÿ ā ǆ"},
      {"ΑΒΓ ΣΟΦΟΣ", "αβγ σοφοσ"},  // no final-sigma context
      {"ПРИВАТБАНК Ёж", "приватбанк ёж"},
      {"ԱԲԳ ႠႡ", "աբգ ⴀⴁ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"\U00010400\U00010427", "\U00010428\U0001044F"},  // Deseret, four bytes each
      {"İstanbul", "i\u0307stanbul"},
      {"\u212A \u212B", "k \u00E5"},  // Kelvin and Ångström signs
      {"\u00DF \u1E9E", "\u00DF \u00DF"},
      {"日本語", "日本語"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_lower_unicode(in), out) << in;
  }
  // Bytes that are not UTF-8 pass through unchanged.
  const std::string broken = "AB\xC3(\xFF\xE2\x82";
  EXPECT_EQ(to_lower_unicode(broken), "ab\xC3(\xFF\xE2\x82");
}

TEST(Unicode, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  claude\t\n", "claude"},
      {"\u00A0\u3000zoom\u2009\u200A", "zoom"},
      {"\u200Bzoom", "\u200Bzoom"},  // a zero-width space is no white space
      {" a b ", "a b"},
      {" \u2028 ", ""},
      {"", ""},
      {"\xFF ", "\xFF"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim_unicode(in), out) << in;
  }
}

// Names of a fixed form (schemes, header names) fold the same way under the Turkish locale,
// where the C library's tolower leaves "I" as it is.
TEST(Unicode, AsciiCaseFoldingIgnoresTheLocale) {
  test::ScopedLocale turkish("tr_TR.UTF-8");
  ASSERT_TRUE(turkish.active());
  EXPECT_EQ(to_lower_ascii("LOCATION: Http://X/\xc4\xb0"), "location: http://x/\xc4\xb0");
  EXPECT_TRUE(starts_with_ascii_nocase("LOCATION: /next", "location:"));
  EXPECT_TRUE(starts_with_ascii_nocase("HTTPS://host", "https://"));
  EXPECT_FALSE(starts_with_ascii_nocase("locatio", "location:"));
  EXPECT_FALSE(starts_with_ascii_nocase("ftp://host", "https://"));
}

}  // namespace
}  // namespace pm
