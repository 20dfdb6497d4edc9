/*
 * Holds UTF-8 text helpers: lower-casing through a table of runs, trimming and detecting Unicode
 * white space, and ASCII percent-encoding and case folding. A shared decoder returns 0 for any
 * invalid sequence, and each caller then passes the byte through unchanged or stops, so invalid
 * bytes are never rewritten. lower_of looks a code point up in the sorted runs, and encode writes
 * the result back as UTF-8.
 */
#include "base/unicode.h"

#include <array>
#include <cstdint>

namespace pm {

namespace {

// Runs of code points that change under the default lower-case mapping: `count` code points
// from `first`, `stride` apart, each moved by `delta`. Generated from the Unicode 14 data.
struct LowerRun {
  // Example of how a run is read: first 10, count 3, stride 2, delta 1 maps 10, 12 and 14 to 11,
  // 13 and 15, leaving 11 and 16 as they are.
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t stride;
  std::int32_t delta;
};

constexpr std::array kLowerRuns{
    LowerRun{0x0041, 26, 1, 32},    LowerRun{0x00C0, 23, 1, 32},    LowerRun{0x00D8, 7, 1, 32},
    LowerRun{0x0100, 24, 2, 1},     LowerRun{0x0132, 3, 2, 1},      LowerRun{0x0139, 8, 2, 1},
    LowerRun{0x014A, 23, 2, 1},     LowerRun{0x0178, 1, 1, -121},   LowerRun{0x0179, 3, 2, 1},
    LowerRun{0x0181, 1, 1, 210},    LowerRun{0x0182, 2, 2, 1},      LowerRun{0x0186, 1, 1, 206},
    LowerRun{0x0187, 1, 1, 1},      LowerRun{0x0189, 2, 1, 205},    LowerRun{0x018B, 1, 1, 1},
    LowerRun{0x018E, 1, 1, 79},     LowerRun{0x018F, 1, 1, 202},    LowerRun{0x0190, 1, 1, 203},
    LowerRun{0x0191, 1, 1, 1},      LowerRun{0x0193, 1, 1, 205},    LowerRun{0x0194, 1, 1, 207},
    LowerRun{0x0196, 1, 1, 211},    LowerRun{0x0197, 1, 1, 209},    LowerRun{0x0198, 1, 1, 1},
    LowerRun{0x019C, 1, 1, 211},    LowerRun{0x019D, 1, 1, 213},    LowerRun{0x019F, 1, 1, 214},
    LowerRun{0x01A0, 3, 2, 1},      LowerRun{0x01A6, 1, 1, 218},    LowerRun{0x01A7, 1, 1, 1},
    LowerRun{0x01A9, 1, 1, 218},    LowerRun{0x01AC, 1, 1, 1},      LowerRun{0x01AE, 1, 1, 218},
    LowerRun{0x01AF, 1, 1, 1},      LowerRun{0x01B1, 2, 1, 217},    LowerRun{0x01B3, 2, 2, 1},
    LowerRun{0x01B7, 1, 1, 219},    LowerRun{0x01B8, 1, 1, 1},      LowerRun{0x01BC, 1, 1, 1},
    LowerRun{0x01C4, 1, 1, 2},      LowerRun{0x01C5, 1, 1, 1},      LowerRun{0x01C7, 1, 1, 2},
    LowerRun{0x01C8, 1, 1, 1},      LowerRun{0x01CA, 1, 1, 2},      LowerRun{0x01CB, 9, 2, 1},
    LowerRun{0x01DE, 9, 2, 1},      LowerRun{0x01F1, 1, 1, 2},      LowerRun{0x01F2, 2, 2, 1},
    LowerRun{0x01F6, 1, 1, -97},    LowerRun{0x01F7, 1, 1, -56},    LowerRun{0x01F8, 20, 2, 1},
    LowerRun{0x0220, 1, 1, -130},   LowerRun{0x0222, 9, 2, 1},      LowerRun{0x023A, 1, 1, 10795},
    LowerRun{0x023B, 1, 1, 1},      LowerRun{0x023D, 1, 1, -163},   LowerRun{0x023E, 1, 1, 10792},
    LowerRun{0x0241, 1, 1, 1},      LowerRun{0x0243, 1, 1, -195},   LowerRun{0x0244, 1, 1, 69},
    LowerRun{0x0245, 1, 1, 71},     LowerRun{0x0246, 5, 2, 1},      LowerRun{0x0370, 2, 2, 1},
    LowerRun{0x0376, 1, 1, 1},      LowerRun{0x037F, 1, 1, 116},    LowerRun{0x0386, 1, 1, 38},
    LowerRun{0x0388, 3, 1, 37},     LowerRun{0x038C, 1, 1, 64},     LowerRun{0x038E, 2, 1, 63},
    LowerRun{0x0391, 17, 1, 32},    LowerRun{0x03A3, 9, 1, 32},     LowerRun{0x03CF, 1, 1, 8},
    LowerRun{0x03D8, 12, 2, 1},     LowerRun{0x03F4, 1, 1, -60},    LowerRun{0x03F7, 1, 1, 1},
    LowerRun{0x03F9, 1, 1, -7},     LowerRun{0x03FA, 1, 1, 1},      LowerRun{0x03FD, 3, 1, -130},
    LowerRun{0x0400, 16, 1, 80},    LowerRun{0x0410, 32, 1, 32},    LowerRun{0x0460, 17, 2, 1},
    LowerRun{0x048A, 27, 2, 1},     LowerRun{0x04C0, 1, 1, 15},     LowerRun{0x04C1, 7, 2, 1},
    LowerRun{0x04D0, 48, 2, 1},     LowerRun{0x0531, 38, 1, 48},    LowerRun{0x10A0, 38, 1, 7264},
    LowerRun{0x10C7, 1, 1, 7264},   LowerRun{0x10CD, 1, 1, 7264},   LowerRun{0x13A0, 80, 1, 38864},
    LowerRun{0x13F0, 6, 1, 8},      LowerRun{0x1C90, 43, 1, -3008}, LowerRun{0x1CBD, 3, 1, -3008},
    LowerRun{0x1E00, 75, 2, 1},     LowerRun{0x1E9E, 1, 1, -7615},  LowerRun{0x1EA0, 48, 2, 1},
    LowerRun{0x1F08, 8, 1, -8},     LowerRun{0x1F18, 6, 1, -8},     LowerRun{0x1F28, 8, 1, -8},
    LowerRun{0x1F38, 8, 1, -8},     LowerRun{0x1F48, 6, 1, -8},     LowerRun{0x1F59, 4, 2, -8},
    LowerRun{0x1F68, 8, 1, -8},     LowerRun{0x1F88, 8, 1, -8},     LowerRun{0x1F98, 8, 1, -8},
    LowerRun{0x1FA8, 8, 1, -8},     LowerRun{0x1FB8, 2, 1, -8},     LowerRun{0x1FBA, 2, 1, -74},
    LowerRun{0x1FBC, 1, 1, -9},     LowerRun{0x1FC8, 4, 1, -86},    LowerRun{0x1FCC, 1, 1, -9},
    LowerRun{0x1FD8, 2, 1, -8},     LowerRun{0x1FDA, 2, 1, -100},   LowerRun{0x1FE8, 2, 1, -8},
    LowerRun{0x1FEA, 2, 1, -112},   LowerRun{0x1FEC, 1, 1, -7},     LowerRun{0x1FF8, 2, 1, -128},
    LowerRun{0x1FFA, 2, 1, -126},   LowerRun{0x1FFC, 1, 1, -9},     LowerRun{0x2126, 1, 1, -7517},
    LowerRun{0x212A, 1, 1, -8383},  LowerRun{0x212B, 1, 1, -8262},  LowerRun{0x2132, 1, 1, 28},
    LowerRun{0x2160, 16, 1, 16},    LowerRun{0x2183, 1, 1, 1},      LowerRun{0x24B6, 26, 1, 26},
    LowerRun{0x2C00, 48, 1, 48},    LowerRun{0x2C60, 1, 1, 1},      LowerRun{0x2C62, 1, 1, -10743},
    LowerRun{0x2C63, 1, 1, -3814},  LowerRun{0x2C64, 1, 1, -10727}, LowerRun{0x2C67, 3, 2, 1},
    LowerRun{0x2C6D, 1, 1, -10780}, LowerRun{0x2C6E, 1, 1, -10749}, LowerRun{0x2C6F, 1, 1, -10783},
    LowerRun{0x2C70, 1, 1, -10782}, LowerRun{0x2C72, 1, 1, 1},      LowerRun{0x2C75, 1, 1, 1},
    LowerRun{0x2C7E, 2, 1, -10815}, LowerRun{0x2C80, 50, 2, 1},     LowerRun{0x2CEB, 2, 2, 1},
    LowerRun{0x2CF2, 1, 1, 1},      LowerRun{0xA640, 23, 2, 1},     LowerRun{0xA680, 14, 2, 1},
    LowerRun{0xA722, 7, 2, 1},      LowerRun{0xA732, 31, 2, 1},     LowerRun{0xA779, 2, 2, 1},
    LowerRun{0xA77D, 1, 1, -35332}, LowerRun{0xA77E, 5, 2, 1},      LowerRun{0xA78B, 1, 1, 1},
    LowerRun{0xA78D, 1, 1, -42280}, LowerRun{0xA790, 2, 2, 1},      LowerRun{0xA796, 10, 2, 1},
    LowerRun{0xA7AA, 1, 1, -42308}, LowerRun{0xA7AB, 1, 1, -42319}, LowerRun{0xA7AC, 1, 1, -42315},
    LowerRun{0xA7AD, 1, 1, -42305}, LowerRun{0xA7AE, 1, 1, -42308}, LowerRun{0xA7B0, 1, 1, -42258},
    LowerRun{0xA7B1, 1, 1, -42282}, LowerRun{0xA7B2, 1, 1, -42261}, LowerRun{0xA7B3, 1, 1, 928},
    LowerRun{0xA7B4, 8, 2, 1},      LowerRun{0xA7C4, 1, 1, -48},    LowerRun{0xA7C5, 1, 1, -42307},
    LowerRun{0xA7C6, 1, 1, -35384}, LowerRun{0xA7C7, 2, 2, 1},      LowerRun{0xA7D0, 1, 1, 1},
    LowerRun{0xA7D6, 2, 2, 1},      LowerRun{0xA7F5, 1, 1, 1},      LowerRun{0xFF21, 26, 1, 32},
    LowerRun{0x10400, 40, 1, 40},   LowerRun{0x104B0, 36, 1, 40},   LowerRun{0x10570, 11, 1, 39},
    LowerRun{0x1057C, 15, 1, 39},   LowerRun{0x1058C, 7, 1, 39},    LowerRun{0x10594, 2, 1, 39},
    LowerRun{0x10C80, 51, 1, 64},   LowerRun{0x118A0, 32, 1, 32},   LowerRun{0x16E40, 32, 1, 32},
    LowerRun{0x1E900, 34, 1, 34},
};

std::uint32_t lower_of(std::uint32_t cp) {
  // The runs are sorted by their first code point; few are long, so a binary search on the
  // start followed by a range test is enough.
  std::size_t lo = 0;
  std::size_t hi = kLowerRuns.size();
  // After the loop, lo is the index of the first run starting past cp, so lo - 1 is the last run
  // starting at or before it.
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kLowerRuns[mid].first <= cp) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // A code point below the first run's start has no run and stays as it is.
  if (lo == 0) return cp;
  const LowerRun& run = kLowerRuns[lo - 1];
  const std::uint32_t offset = cp - run.first;
  // A code point between the strided members of its run, or past its last member, is left
  // unchanged.
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return cp;
  // The sum is taken in 64 bits so that a negative delta is applied before the result is narrowed
  // back.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The minimum per length rejects overlong forms: C0 80 decodes to 0, below 0x80, so it gives 0.
  // The other tests reject code points past 0x10FFFF (lead bytes F5 to F7 land there) and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return len;
}

// Expects a valid code point; lower_of's results come from decoded input, which decode has already
// checked.
void encode(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(std::uint32_t cp) {
  // A fixed set of code points: the ASCII controls 0x09 to 0x0D and the space, together with the
  // listed higher code points.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, i, cp);
    if (len == 0) {
      // An invalid byte is copied through unchanged, and decoding restarts at the next byte.
      out += text[i];
      ++i;
      continue;
    }
    // This is the only code point that becomes two, so the output can grow: two bytes in, three
    // out. The reserve is only a hint.
    if (cp == 0x130) {
      out += "i\u0307";
    } else if (cp < 0x80) {
      // ASCII is handled without the table search.
      out += (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp + 32) : static_cast<char>(cp);
    } else {
      encode(lower_of(cp), out);
    }
    i += len;
  }
  return out;
}

// Returns a view into `text`, so the result is valid only while the caller's text lives.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, begin, cp);
    // An invalid sequence stops the trim as if it were not white space.
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // The backward step never passes begin, so it cannot reach a code point the front loop has
    // already removed.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, start, cp);
    // The decoded sequence must end exactly at end. For "a\x80" the step back reaches 'a', which
    // decodes with length 1, not 2, so the stray byte stays.
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool has_unicode_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, pos, cp);
    if (len != 0 && is_white_space(cp)) return true;
    // An invalid byte advances by one so the scan always moves forward.
    pos += len == 0 ? 1 : len;
  }
  return false;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Only letters, digits and "-._~" pass through; every other byte becomes "%XX" with capital
    // hex, so a space gives "%20" and each byte of a multi-byte character is encoded on its own.
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change; bytes 0x80 and above stay as they are, so UTF-8 text is not damaged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  // The length test comes first so that substr is taken only when the text is at least as long as
  // the prefix; both sides are lowered into new strings before the comparison.
  return text.size() >= prefix.size() &&
         to_lower_ascii(text.substr(0, prefix.size())) == to_lower_ascii(prefix);
}

}  // namespace pm
