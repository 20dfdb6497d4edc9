#pragma once
// JSON as the agent reads and writes it. The object type is a sorted map, so every text the
// agent writes lists its keys in ascending byte order. Reading is lenient: a missing key, a
// value of another type or a text that is no JSON counts as absent and takes the caller's
// default.

#include <cstdint>
#include <memory>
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

// What may be kept of a JSON text read from outside (a server's reply): which members of each
// object, how many elements of each array, how long each text. What a shape does not keep is
// skipped while the text is read, never built, so the memory a reply costs follows what is
// kept of it, not its size. Every shape keeps a number, a boolean or null in its place, and a
// text cut to its length (at a character boundary); an object or an array where the shape
// expects none is left out, as is a member the shape does not name.
class JsonShape {
 public:
  // Bounds of the values kept through `any`, and of the whole value kept.
  struct Limits {
    std::size_t text_bytes = 16'384;     // each text (and the name of a member `any` keeps)
    std::size_t items = 1'000;           // elements of an array, members of an object
    std::size_t depth = 16;              // nesting of arrays and objects below an `any`
    std::size_t values = 20'000;         // values of the whole document
    std::size_t total_text = 1'048'576;  // bytes of all texts together
  };

  // Any value, within the limits given to the parse.
  static JsonShape any();
  // Only a number, a boolean, null or a text of at most `text_bytes`.
  static JsonShape scalar(std::size_t text_bytes = 4'096);
  // An object with only these members (each with its own shape).
  static JsonShape object(std::initializer_list<std::pair<std::string, JsonShape>> members);
  // An array of its first `max_items` elements, each of shape `element`.
  static JsonShape list(JsonShape element, std::size_t max_items);

  enum class Kind { any, scalar, object, list };
  Kind kind() const { return kind_; }
  std::size_t text_bytes() const { return text_bytes_; }
  std::size_t max_items() const { return max_items_; }
  // The shape of member `name`; nullptr when the object shape does not keep it.
  const JsonShape* member(std::string_view name) const;
  const JsonShape& element() const { return *element_; }

 private:
  struct Member;
  Kind kind_ = Kind::any;
  std::size_t text_bytes_ = 0;  // 0: the parse's limit
  std::size_t max_items_ = 0;
  std::shared_ptr<const std::vector<Member>> members_;
  std::shared_ptr<const JsonShape> element_;
};

// What `shape` keeps of `text`, or nullopt when `text` is not one JSON document. Reads
// without recursion, so no nesting exhausts the stack. Never throws.
std::optional<Json> parse_json_shaped(std::string_view text, const JsonShape& shape,
                                      const JsonShape::Limits& limits = {});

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
