#pragma once
// JSON as the agent reads and writes it. The object type is a sorted map, so every text the
// agent writes lists its keys in ascending byte order. Reading is lenient: a missing key, a
// value of another type or a text that is no JSON counts as absent and takes the caller's
// default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pm {

using Json = nlohmann::json;

// Deepest nesting accepted from a file or a reply; deeper texts count as no JSON, so that
// hostile input cannot exhaust the stack of the recursive writer and copier.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Compact JSON text (no spaces or line breaks); invalid UTF-8 in strings becomes U+FFFD.
// Never throws.
std::string dump_json(const Json& value);

// The value of `text`, or nullopt when it is not JSON (also when nested too deeply).
// Never throws.
std::optional<Json> parse_json(std::string_view text);

// The compact text of each element of the JSON array `text`, in order; nullopt when `text` is
// not a JSON array (or is nested too deeply). The elements are read one at a time, so a large
// array is never held as parsed values all at once. Never throws.
std::optional<std::vector<std::string>> json_array_texts(std::string_view text);

// The member `key` of `obj`, or nullptr when `obj` is not an object or lacks the key.
const Json* json_get(const Json& obj, std::string_view key);

// True only when the member is the JSON value true.
bool json_true(const Json& obj, std::string_view key);
// The member when it is a boolean, else `def`.
bool json_bool(const Json& obj, std::string_view key, bool def);
// The member when it is a string, else `def`.
std::string json_string(const Json& obj, std::string_view key, std::string_view def = {});
// The member when it is any JSON number, as a double.
std::optional<double> json_number(const Json& obj, std::string_view key);
// The member when it is an integer that fits the signed 64-bit range (no fraction).
std::optional<std::int64_t> json_int(const Json& obj, std::string_view key);
// The value as text when it is a string, else empty text.
std::string string_or_empty(const Json& value);

// Rounds half away from zero and saturates at the signed 64-bit range; NaN gives 0.
std::int64_t round_i64(double value);

// `text` without any trailing "/".
std::string trim_trailing_slashes(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace pm
