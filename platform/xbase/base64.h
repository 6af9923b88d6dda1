// Base64 (RFC 4648, standard alphabet, with padding). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace xbase {

std::string base64_encode(std::string_view bytes);
// Decodes Base64 text; blanks, CR and LF are skipped; missing padding is accepted. Any other foreign
// character or a dangling single character gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace xbase
