#pragma once
// Unicode text helpers for matching names and titles: lower case and white-space trimming on
// UTF-8 text, independent of the process locale.

#include <string>
#include <string_view>

namespace pm {

// `text` in lower case by the Unicode default case mapping (U+0130 gives "i" followed by
// U+0307; the final-sigma context is not applied: capital sigma always gives U+03C3). Bytes
// that are not valid UTF-8 pass through unchanged. Any thread.
std::string to_lower_unicode(std::string_view text);

// `text` without the Unicode white space (the White_Space property) at both ends. Any thread.
std::string_view trim_unicode(std::string_view text);

// True when `text` holds a Unicode white-space code point; bytes that are not valid UTF-8 are
// passed over. Any thread.
bool has_unicode_white_space(std::string_view text);

// `text` with every byte but the unreserved ASCII ones (letters, digits, "-", ".", "_", "~")
// written as "%XX" in capitals: safe as one path segment or one query value of a URL.
// Any thread.
std::string percent_encode(std::string_view text);

// `text` with the ASCII letters A to Z in lower case and every other byte as it is, for names
// of a fixed form (schemes, header names, file extensions). std::tolower follows the process
// locale instead: under tr_TR it leaves "I" as it is. Any thread.
std::string to_lower_ascii(std::string_view text);

// True when `text` begins with `prefix`, ASCII letters compared without case. Any thread.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

}  // namespace pm
