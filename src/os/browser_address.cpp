#include "os/browser_address.h"

#include "base/unicode.h"

namespace pm::os {

bool looks_like_address(std::string_view text) {
  if (text.empty() || text.find('.') == std::string_view::npos) return false;
  return !has_unicode_white_space(text);
}

}  // namespace pm::os
