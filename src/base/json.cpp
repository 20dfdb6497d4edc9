/*
 * Wraps nlohmann::json so that reading and writing never throw and treat bad input as absent.
 * parse_json and json_array_texts first run a cheap bracket scan to turn away texts nested deeper
 * than kMaxJsonDepth, then parse. parse_json_shaped streams the text through ShapedBuilder, a SAX
 * handler that keeps an explicit stack of open containers instead of recursing, and drops whatever
 * the JsonShape tree and its Limits do not keep. The getters map a missing key or a wrong type to
 * nullptr, nullopt or a default. The number, slash and UTF-8 helpers do not depend on the rest.
 */
#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/log.h"

namespace pm {

namespace {

// Depth of the deepest array or object in `text`, stopping early once past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  // Counts brackets in one pass without parsing, skipping bytes inside strings (escaped quotes
  // included), so "[" inside a text is not counted: `[{"a":"]"}]` gives 2.
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        // Returning as soon as the limit is passed keeps a long run of "[[[[" from being scanned
        // to its end.
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        // A stray closer does not wrap the counter below zero; malformed text is still left for
        // the parser to reject.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

std::string dump_json(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // Any exception from dump yields the text "null", so a caller always gets JSON text back.
    log_caught("json");
    return "null";
  }
}

std::optional<Json> parse_json(std::string_view text) {
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return std::nullopt;
  try {
    // With no callback and exceptions off, an invalid text yields a discarded value rather than a
    // throw; the catch is for any other exception.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> json_array_texts(std::string_view text) {
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return std::nullopt;
  std::vector<std::string> elements;
  bool is_array = false;
  // Each element is written out as it closes and dropped from the array being built.
  const Json::parser_callback_t each = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The flag is set only for a top-level array; a top-level object's members also arrive at
    // depth 1, and this keeps them from being collected.
    if (depth == 0 && event == Json::parse_event_t::array_start) is_array = true;
    if (depth == 1 && is_array &&
        (event == Json::parse_event_t::value || event == Json::parse_event_t::object_end ||
         event == Json::parse_event_t::array_end)) {
      elements.push_back(dump_json(parsed));
      // Returning false drops the element from the array being built, so the parsed value ends as
      // an empty array and only its texts remain.
      return false;
    }
    return true;
  };
  try {
    const Json value = Json::parse(text.begin(), text.end(), each, false);
    if (value.is_discarded() || !is_array || !value.is_array()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return elements;
}

// Defined here so the header needs only the forward declaration.
struct JsonShape::Member {
  std::string name;
  JsonShape shape;
};

// A default-built shape is Kind::any, with no members, no element and text_bytes 0, which means
// the parse's limit.
JsonShape JsonShape::any() {
  return JsonShape();
}

JsonShape JsonShape::scalar(std::size_t text_bytes) {
  JsonShape s;
  s.kind_ = Kind::scalar;
  s.text_bytes_ = text_bytes;
  return s;
}

JsonShape JsonShape::object(std::initializer_list<std::pair<std::string, JsonShape>> members) {
  JsonShape s;
  s.kind_ = Kind::object;
  auto list = std::make_shared<std::vector<Member>>();
  // member() scans in order and returns the first match, so when a name is given twice the later
  // entry is never used.
  for (const auto& [name, shape] : members)
    list->push_back(Member{name, shape});
  s.members_ = std::move(list);
  return s;
}

JsonShape JsonShape::list(JsonShape element, std::size_t max_items) {
  JsonShape s;
  s.kind_ = Kind::list;
  s.max_items_ = max_items;
  // A class cannot hold a member of its own type by value, so the element shape sits behind a
  // pointer; copies of a shape share it.
  s.element_ = std::make_shared<const JsonShape>(std::move(element));
  return s;
}

const JsonShape* JsonShape::member(std::string_view name) const {
  // Only object shapes have members_; for any, scalar and list shapes every name gives nullptr.
  if (!members_) return nullptr;
  for (const Member& m : *members_) {
    if (m.name == name) return &m.shape;
  }
  return nullptr;
}

namespace {

// Builds what a shape keeps while the parser reads the text; everything else is counted past
// and dropped as it comes.
class ShapedBuilder final : public nlohmann::json_sax<Json> {
 public:
  // Keeps references to the shape and the limits, so both must outlive the builder;
  // parse_json_shaped keeps all three within one call.
  ShapedBuilder(const JsonShape& shape, const JsonShape::Limits& limits)
      : root_shape_(shape), limits_(limits) {}

  // Moves the root out; call it once, after the parse has finished.
  Json take() { return std::move(root_); }

  bool null() override { return scalar(Json()); }
  bool boolean(bool val) override { return scalar(Json(val)); }
  bool number_integer(number_integer_t val) override { return scalar(Json(val)); }
  bool number_unsigned(number_unsigned_t val) override { return scalar(Json(val)); }
  bool number_float(number_float_t val, const string_t& /*unused*/) override {
    return scalar(Json(val));
  }
  bool string(string_t& val) override {
    const JsonShape* shape = next_shape();
    // A dropped string still returns true so the parse goes on; only parse_error stops it.
    if (shape == nullptr || !budget()) return true;
    // Example: with the shape's 4,096 bytes and 76 bytes of total_text left, cap is 76; the inner
    // min keeps the subtraction from wrapping once total_text is used up.
    std::size_t cap = shape->text_bytes() != 0 ? shape->text_bytes() : limits_.text_bytes;
    cap = std::min(cap, limits_.total_text - std::min(limits_.total_text, text_used_));
    if (val.size() > cap) {
      // Cut at a character boundary: never inside a UTF-8 sequence.
      std::size_t end = cap;
      // Backing over continuation bytes: cutting "é" (C3 A9) at cap 1 finds A9 at index 1 and ends
      // at 0, keeping nothing.
      while (end > 0 && (static_cast<unsigned char>(val[end]) & 0xC0) == 0x80)
        --end;
      val.resize(end);
    }
    text_used_ += val.size();
    place(Json(std::move(val)));
    return true;
  }
  bool binary(binary_t& /*unused*/) override { return scalar(Json()); }

  bool start_object(std::size_t /*unused*/) override {
    return open(JsonShape::Kind::object, Json::object());
  }
  bool key(string_t& val) override {
    // Keys inside a dropped container are ignored.
    if (skipping_ > 0) return true;
    Frame& f = frames_.back();
    // next is cleared first, so a member the shape does not keep leaves it nullptr and its value
    // is dropped.
    f.next = nullptr;
    if (f.shape->kind() == JsonShape::Kind::object) {
      f.next = f.shape->member(val);
    } else if (f.items < limits_.items && val.size() <= limits_.text_bytes) {
      f.next = &any_;  // a member under `any`
      ++f.items;
    }
    if (f.next != nullptr) f.key = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*unused*/) override {
    return open(JsonShape::Kind::list, Json::array());
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*unused*/, const std::string& /*unused*/,
                   const nlohmann::detail::exception& /*unused*/) override {
    // Returning false makes sax_parse stop and return false, which parse_json_shaped turns into
    // nullopt.
    return false;
  }

 private:
  // One frame per open container that is kept; frames_ is the stack that takes the place of
  // recursion.
  struct Frame {
    Json* value;                      // the object or array being filled
    const JsonShape* shape;           // its shape
    std::size_t depth;                // levels of nesting under the nearest `any` (0 outside one)
    const JsonShape* next = nullptr;  // object: the shape of the member whose name came last
    std::string key;
    std::size_t items = 0;  // members kept under `any`, or elements seen
  };

  // Each kept value counts, containers included; past the limit later values are dropped but the
  // parse goes on.
  bool budget() {
    if (values_ >= limits_.values) return false;
    ++values_;
    return true;
  }

  // The shape of the value about to be read, or nullptr when it is dropped.
  const JsonShape* next_shape() {
    if (skipping_ > 0) return nullptr;
    // Once the root is placed, done_ makes any later top-level value count as dropped.
    if (frames_.empty()) return done_ ? nullptr : &root_shape_;
    Frame& f = frames_.back();
    // exchange hands the member's shape to exactly one value and clears it for the next key.
    if (f.value->is_object()) return std::exchange(f.next, nullptr);
    // An array: its elements' shape, while there is room.
    const bool listed = f.shape->kind() == JsonShape::Kind::list;
    // items grows before the test, so with max_items 3 the fourth element gives 5 > 3? No: it
    // gives 4 > 3 and is dropped, and so is every element after it.
    if (++f.items > (listed ? f.shape->max_items() : limits_.items)) return nullptr;
    return listed ? &f.shape->element() : &any_;
  }

  // Puts a value in the container being filled (or at the root); its new place.
  Json* place(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      done_ = true;
      return &root_;
    }
    Frame& f = frames_.back();
    // operator[] on a name seen before overwrites the earlier value.
    if (f.value->is_object()) return &((*f.value)[f.key] = std::move(value));
    auto& items = f.value->get_ref<Json::array_t&>();
    items.push_back(std::move(value));
    // The pointer is stored in the child's frame; it stays valid because nothing else is appended
    // to this array while that frame is on top.
    return &items.back();
  }

  bool scalar(Json value) {
    const JsonShape* shape = next_shape();
    if (shape != nullptr && budget()) place(std::move(value));
    return true;
  }

  bool open(JsonShape::Kind kind, Json empty) {
    const JsonShape* shape = next_shape();
    // Levels of nesting under the nearest `any`, which its limit bounds.
    std::size_t depth = 0;
    if (shape != nullptr && shape->kind() == JsonShape::Kind::any) {
      // Example: an `any` root opens at depth 1, an array inside it at 2; with depth 16 the
      // seventeenth level is dropped. Under a named shape depth starts again at 1.
      depth = frames_.empty() || frames_.back().shape->kind() != JsonShape::Kind::any
                  ? 1
                  : frames_.back().depth + 1;
    }
    const bool fits = shape != nullptr &&
                      (shape->kind() == JsonShape::Kind::any || shape->kind() == kind) &&
                      depth <= limits_.depth && budget();
    if (!fits) {
      // Everything inside a dropped container reaches here too, because next_shape returns nullptr
      // while skipping_ > 0, so skipping_ counts the dropped levels.
      ++skipping_;
      return true;
    }
    Json* at = place(std::move(empty));
    frames_.push_back(Frame{at, shape, depth});
    return true;
  }

  bool close() {
    // Each end event matches one open, either skipped or pushed; the skipped levels are always the
    // innermost, so they unwind first.
    if (skipping_ > 0) {
      --skipping_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  const JsonShape& root_shape_;
  const JsonShape::Limits& limits_;
  // The shape given to every member and element under an `any` container; frames point at it.
  const JsonShape any_ = JsonShape::any();
  Json root_;
  bool done_ = false;
  std::vector<Frame> frames_;
  std::size_t skipping_ = 0;  // depth inside a dropped object or array
  std::size_t values_ = 0;
  std::size_t text_used_ = 0;
};

}  // namespace

std::optional<Json> parse_json_shaped(std::string_view text, const JsonShape& shape,
                                      const JsonShape::Limits& limits) {
  try {
    ShapedBuilder builder(shape, limits);
    // sax_parse returns false when the handler stops it on a parse error.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return builder.take();
  } catch (...) {
    return std::nullopt;
  }
}

const Json* json_get(const Json& obj, std::string_view key) {
  // A null, a scalar or an array gives nullptr, like a missing key.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool json_true(const Json& obj, std::string_view key) {
  const Json* v = json_get(obj, key);
  // A string "true" or the number 1 gives false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool json_bool(const Json& obj, std::string_view key, bool def) {
  const Json* v = json_get(obj, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : def;
}

std::string json_string(const Json& obj, std::string_view key, std::string_view def) {
  const Json* v = json_get(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(def);
}

std::optional<double> json_number(const Json& obj, std::string_view key) {
  const Json* v = json_get(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Any number, signed, unsigned or floating, converts to double.
  return v->get<double>();
}

std::optional<std::int64_t> json_int(const Json& obj, std::string_view key) {
  const Json* v = json_get(obj, key);
  if (v == nullptr) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so those are tested first; 2^63 is past
  // the signed range and gives nullopt. A float such as 1.0 also gives nullopt.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::string string_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::int64_t round_i64(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // The cast is defined only in range, which the two tests ensure; -2.5 gives -3 and 2.5 gives 3.
  return static_cast<std::int64_t>(r);
}

std::string trim_trailing_slashes(std::string_view text) {
  // "a//" gives "a"; "/" gives "".
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return std::string(text);
}

std::string to_valid_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence and take len 0, one replacement each.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the longest valid prefix of a broken sequence with one U+FFFD.
    std::size_t k = 1;
    // The loop also stops at the end of the text, so a sequence cut off there ends with k < len.
    while (k < len && i + k < n) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++k;
    }
    if (k == len) {
      out.append(text.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Only the valid prefix is consumed: E0 80 80 stops at k = 1 because 80 < A0, so it gives
    // three replacements, while a lone E2 82 at the end gives one.
    i += k;
  }
  return out;
}

}  // namespace pm
