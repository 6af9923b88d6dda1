// Base64 (RFC 4648, standard alphabet, with padding). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xbase {

std::string base64_encode(std::string_view bytes);
// Decodes Base64 text; blanks, CR and LF are skipped; missing padding is accepted. Any other foreign
// character or a dangling single character gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

// The same decoding in pieces, for a text too large to hold: feed() appends what each piece decodes to
// and is false from the first foreign character on; finish() tells whether the whole text was sound.
class Base64Decoder {
 public:
  bool feed(std::string_view text, std::string& out);
  bool finish() const { return ok_ && count_ % 4 != 1; }

 private:
  unsigned acc_ = 0;
  int bits_ = 0;
  uint64_t count_ = 0;
  bool padding_ = false;
  bool ok_ = true;
};

}  // namespace xbase
