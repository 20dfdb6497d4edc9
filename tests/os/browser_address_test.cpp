#include "os/browser_address.h"

#include <gtest/gtest.h>

namespace pm {
namespace {

TEST(LooksLikeAddress, DotsAndNoWhiteSpace) {
  struct Case {
    const char* text;
    bool address;
  };
  const Case cases[] = {
      {"example.com", true},
      {"localhost:8080/a.html", true},
      {"", false},
      {"localhost", false},
      {"search for example.com", false},
      {"tab\texample.com", false},
      {"nbsp\xC2\xA0"
       "example.com",
       false},
      {"ideographic\xE3\x80\x80"
       "x.y",
       false},
      {"line\xE2\x80\xA8x.y", false},
      {"\xFF.bad", true},  // invalid bytes are no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::looks_like_address(c.text), c.address) << c.text;
  }
}

}  // namespace
}  // namespace pm
