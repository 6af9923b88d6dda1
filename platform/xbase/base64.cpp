/*
 * Base64 encoding and decoding with the standard alphabet. base64_encode packs every three bytes
 * into four characters and pads a tail of one or two bytes with '='. base64_decode runs all the
 * text through one Base64Decoder, whose feed adds six bits per character and writes out a byte
 * whenever eight have gathered; finish then rejects a text that ended in one stray character.
 */
#include "platform/xbase/base64.h"

namespace xbase {
namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Whole groups of three only; a tail of one or two bytes is handled below.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three characters and "="; "ab"
  // becomes "YWI=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  Base64Decoder d;
  if (!d.feed(text, out) || !d.finish()) return std::nullopt;
  return out;
}

bool Base64Decoder::feed(std::string_view text, std::string& out) {
  if (!ok_) return false;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    // From the first '=' on, any alphabet character fails feed; more '=' and whitespace are still
    // skipped.
    if (c == '=') {
      padding_ = true;
      continue;
    }
    int v = value_of(c);
    if (v < 0 || padding_) {
      ok_ = false;
      return false;
    }
    // Bits above the low 13 may be shifted out, since only the 8 bits just below bits_ are read.
    acc_ = (acc_ << 6) | static_cast<unsigned>(v);
    bits_ += 6;
    ++count_;
    // Four characters bring 24 bits and give three bytes; bits left over at the end are dropped.
    if (bits_ >= 8) {
      bits_ -= 8;
      out += static_cast<char>((acc_ >> bits_) & 0xFF);
    }
  }
  return true;
}

}  // namespace xbase
