#include "os/browser_address.h"

#include <algorithm>
#include <iterator>

#include "base/unicode.h"

namespace pm::os {

bool looks_like_address(std::string_view text) {
  if (text.empty() || text.find('.') == std::string_view::npos) return false;
  return !has_unicode_white_space(text);
}

std::string address_by_title(const std::vector<PageSeen>& pages, std::string_view window_title) {
  // What may follow the page's title: browsers put their name after a dash (Firefox an em
  // dash; others a hyphen or an en dash).
  static constexpr std::string_view kSeparators[] = {" \xE2\x80\x94 ", " - ", " \xE2\x80\x93 "};
  const PageSeen* best = nullptr;
  for (const PageSeen& page : pages) {
    const std::string_view title = page.title;
    if (title.empty() || !window_title.starts_with(title)) continue;
    if (best != nullptr && best->title.size() >= title.size()) continue;
    const std::string_view rest = window_title.substr(title.size());
    if (rest.empty() || std::any_of(std::begin(kSeparators), std::end(kSeparators),
                                    [&](std::string_view s) { return rest.starts_with(s); })) {
      best = &page;
    }
  }
  return best != nullptr ? best->address : std::string();
}

}  // namespace pm::os
