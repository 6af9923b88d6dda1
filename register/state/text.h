// The blanks of the fixed-width texts that tables, screens and printouts use.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace reg {

// Without leading and trailing blanks.
inline std::string trim(std::string_view s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}

// Cut or filled with blanks to exactly `width` characters.
inline std::string pad(std::string_view s, size_t width) {
  std::string out(s.substr(0, std::min(s.size(), width)));
  out.resize(width, ' ');
  return out;
}

}  // namespace reg
