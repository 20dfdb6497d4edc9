#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

namespace pm {
namespace {

TEST(Json, WritesCompactWithKeysInByteOrder) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json{{"z", true}, {"Z", nullptr}};
  j["\xC3\xA9"] = "x";  // bytes above ASCII sort after every ASCII key
  j["B"] = "y";
  EXPECT_EQ(dump_json(j), R"({"B":"y","a":{"Z":null,"z":true},"b":1,"é":"x"})");
}

TEST(Json, ReplacesInvalidUtf8InsteadOfThrowing) {
  Json j = {{"k", std::string("a\xFF"
                              "b")}};
  EXPECT_EQ(dump_json(j),
            "{\"k\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(Json, ParseRejectsWhatIsNotJson) {
  for (const char* text : {"", "<html>", "{\"a\":", "nul", "\xFF\xFE", "{} x"}) {
    EXPECT_FALSE(parse_json(text).has_value()) << text;
  }
  EXPECT_TRUE(parse_json(" [1, 2] ").has_value());
}

TEST(Json, ParseRefusesHostileNesting) {
  const std::string ok(kMaxJsonDepth, '[');
  EXPECT_TRUE(parse_json(ok + std::string(kMaxJsonDepth, ']')).has_value());
  const std::string deep(100000, '[');
  EXPECT_FALSE(parse_json(deep + std::string(100000, ']')).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("\"" + deep + "\"").has_value());
}

TEST(Json, LenientReaders) {
  const Json j = parse_json(
                     R"({"t":true,"f":false,"s":"true","n":2.5,"i":-7,"u":18446744073709551615,
                         "str":"x","frac":1.0})")
                     .value();
  EXPECT_TRUE(json_true(j, "t"));
  EXPECT_FALSE(json_true(j, "s"));  // only the JSON value true is true
  EXPECT_FALSE(json_true(j, "missing"));
  EXPECT_FALSE(json_true(Json::array(), "t"));
  EXPECT_TRUE(json_bool(j, "s", true));
  EXPECT_FALSE(json_bool(j, "f", true));
  EXPECT_EQ(json_string(j, "str"), "x");
  EXPECT_EQ(json_string(j, "n", "def"), "def");
  EXPECT_EQ(json_number(j, "i"), -7.0);
  EXPECT_FALSE(json_number(j, "str").has_value());
  EXPECT_EQ(json_int(j, "i"), -7);
  EXPECT_FALSE(json_int(j, "u").has_value());     // above the signed range
  EXPECT_FALSE(json_int(j, "frac").has_value());  // a fraction is not an integer
  EXPECT_EQ(json_get(Json(), "x"), nullptr);
}

TEST(Json, RoundsHalfAwayFromZeroAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    double in;
    std::int64_t out;
  } cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {1.49, 1},
      {2.5, 3},
      {-2.5, -3},
      {42.5, 43},
      {1e30, kMax},
      {-1e30, kMin},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {9223372036854775807.0, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(round_i64(c.in), c.out) << c.in;
}

TEST(Json, TrimsTrailingSlashes) {
  EXPECT_EQ(trim_trailing_slashes("http://a/b///"), "http://a/b");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("x"), "x");
}

TEST(Json, ValidUtf8KeepsGoodTextAndReplacesBadBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
}

TEST(JsonShaped, KeepsOnlyWhatTheShapeNames) {
  const JsonShape shape = JsonShape::object({
      {"name", JsonShape::scalar(5)},
      {"list", JsonShape::list(JsonShape::object({{"id", JsonShape::scalar()}}), 2)},
      {"active", JsonShape::object({{"id", JsonShape::scalar()}})},
      {"free", JsonShape::any()},
  });
  struct Case {
    const char* text;
    const char* kept;  // nullptr: not JSON
  };
  const Case cases[] = {
      {R"({"name":"Ana","other":{"big":[1,2,3]},"list":[{"id":1,"x":2},{"id":2},{"id":3}]})",
       R"({"list":[{"id":1},{"id":2}],"name":"Ana"})"},
      // Texts are cut at a character boundary, never inside a UTF-8 sequence.
      {"{\"name\":\"ab\xC3\xA9\xC3\xA9\"}", "{\"name\":\"ab\xC3\xA9\"}"},
      // A scalar stands wherever a shape does; a structure where none is expected is left out.
      {R"({"active":false,"list":{"id":1},"name":[1]})", R"({"active":false})"},
      {R"({"active":{"id":7,"deep":{"x":1}}})", R"({"active":{"id":7}})"},
      {R"({"free":{"a":[1,{"b":null}]}})", R"({"free":{"a":[1,{"b":null}]}})"},
      {R"([1,2])", R"(null)"},
      {R"("text")", R"("text")"},
      {R"({"name":"x"} trailing)", nullptr},
      {R"({"name":"x")", nullptr},
      {"<html>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto kept = parse_json_shaped(c.text, shape);
    if (c.kept == nullptr) {
      EXPECT_FALSE(kept.has_value());
    } else {
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(dump_json(*kept), c.kept);
    }
  }
}

// Whatever a hostile text holds, what is kept stays within the limits, and reading it uses no
// recursion.
TEST(JsonShaped, AnyStaysWithinItsLimits) {
  const JsonShape::Limits limits{.text_bytes = 8, .items = 3, .depth = 2, .values = 20};
  const auto kept = parse_json_shaped(
      R"({"a":[1,2,3,4,5],"b":"0123456789","c":[[[1]]],"d":1,"e":2})", JsonShape::any(), limits);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(dump_json(*kept), R"({"a":[1,2,3],"b":"01234567","c":[]})");

  std::string many = "[";
  for (int i = 0; i < 200'000; ++i)
    many += "{\"k\":\"v\"},";
  many += "1]";
  const auto bounded = parse_json_shaped(many, JsonShape::any());
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->size(), JsonShape::Limits{}.items);

  const std::string deep(200'000, '[');
  const auto nested = parse_json_shaped(deep + std::string(200'000, ']'), JsonShape::any());
  ASSERT_TRUE(nested.has_value());
  EXPECT_LE(dump_json(*nested).size(), 2 * JsonShape::Limits{}.depth);
}

}  // namespace
}  // namespace pm
