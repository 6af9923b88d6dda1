/*
 * Converts text between code page 850, Windows-1252 and UTF-8, and gives code page 850 case
 * mapping and sort order. Every table is built once, on first use, inside Tables: bytes below 128
 * are taken as themselves, and each higher byte is run through iconv on its own. Conversions
 * between code pages go by way of Unicode, looking the code point up in a reverse map and using
 * the fallback where none is found. Case changes touch only a fixed set of letters, and the
 * weights sort each umlaut right after its base letter.
 */
#include "platform/xbase/codepage.h"

#include <iconv.h>

#include <array>
#include <mutex>
#include <unordered_map>

namespace xbase {
namespace {

// One byte of a single-byte code page through iconv; 0 when iconv has no mapping.
char32_t iconv_byte(const char* code_page, unsigned char byte) {
  // A converter is opened and closed for each byte, so building the tables opens 256 of them.
  iconv_t cd = iconv_open("UTF-32LE", code_page);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  char in = static_cast<char>(byte);
  unsigned char out[8] = {};
  char* ip = &in;
  char* op = reinterpret_cast<char*>(out);
  size_t il = 1, ol = sizeof out;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // Exactly four bytes, one UTF-32 code point, must have been written; anything else counts as no
  // mapping.
  if (r == static_cast<size_t>(-1) || ol != sizeof out - 4) return 0;
  return out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
}

// Forward tables hold 0 where a byte has no mapping, and the reverse maps hold only bytes that do
// map.
struct Tables {
  std::array<char32_t, 256> cp850{};
  std::array<char32_t, 256> cp1252{};
  std::unordered_map<char32_t, unsigned char> from850;
  std::unordered_map<char32_t, unsigned char> from1252;
  std::array<unsigned char, 256> upper{};
  std::array<unsigned char, 256> lower{};
  std::array<unsigned, 256> weight{};

  Tables() {
    for (int b = 0; b < 256; ++b) {
      cp850[b] = b < 128 ? static_cast<char32_t>(b) : iconv_byte("CP850", static_cast<unsigned char>(b));
      cp1252[b] = b < 128 ? static_cast<char32_t>(b) : iconv_byte("WINDOWS-1252", static_cast<unsigned char>(b));
      // Code point 0 enters the map only through byte 0, so unmapped bytes never do; emplace keeps
      // the first byte when two map to the same code point.
      if (cp850[b] || b == 0) from850.emplace(cp850[b], static_cast<unsigned char>(b));
      if (cp1252[b] || b == 0) from1252.emplace(cp1252[b], static_cast<unsigned char>(b));
      upper[b] = lower[b] = static_cast<unsigned char>(b);
    }
    // Case pairs: a/A ... z/Z, ä/Ä, ö/Ö, ü/Ü and nothing else, as other dBase programs under the German
    // code page change case; any further pair would make an index key differ between the programs.
    for (int b = 'a'; b <= 'z'; ++b) {
      // ASCII capitals lie 32 below their small letters.
      upper[b] = static_cast<unsigned char>(b - 32);
      lower[b - 32] = static_cast<unsigned char>(b);
    }
    const std::pair<unsigned char, unsigned char> umlauts[] = {{132, 142}, {148, 153}, {129, 154}};
    for (auto [small, capital] : umlauts) {
      upper[small] = capital;
      lower[capital] = small;
    }
    // Key order: code order, with each umlaut (and ß) placed right after its base letter.
    const std::pair<unsigned char, unsigned char> follows[] = {
        {142, 'A'}, {153, 'O'}, {154, 'U'}, {132, 'a'}, {148, 'o'}, {129, 'u'}, {225, 's'}};
    // Each kept byte takes the next weight, and the bytes placed after it take the ones that
    // follow: bytes 0 to 64 get 0 to 64, 'A' gets 65, its umlaut 66 and 'B' 67; all 256 bytes end
    // with different weights.
    unsigned next = 0;
    for (int b = 0; b < 256; ++b) {
      bool moved = false;
      for (auto [ch, base] : follows) moved |= ch == b;
      if (moved) continue;
      weight[b] = next++;
      for (auto [ch, base] : follows) {
        if (base == b) weight[ch] = next++;
      }
    }
  }
};

const Tables& tables() {
  // A function-local static is built on the first call, and C++ makes that first construction
  // happen once even under threads.
  static const Tables t;
  return t;
}

// UTF-8 by code point range; U+00E4 gives 0xC3 0xA4.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Next character of UTF-8 text; 0xFFFFFFFF for an invalid sequence (one byte consumed).
char32_t next_utf8(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  // 0xC0 and 0xC1 give length 0, since they could only start an overlong form.
  int len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // Bytes 0xF5 to 0xFF would otherwise get length 3 from the c >= 0xE0 test.
  if (c >= 0xF5) len = 0;
  // A sequence cut off by the end of the text is invalid.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  // Keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  char32_t v = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the bad byte is read again as the start of the next
      // character.
      ++i;
      return 0xFFFFFFFF;
    }
    v = (v << 6) | (cc & 0x3F);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  i += len;
  // Overlong forms, code points above U+10FFFF and surrogates are refused after the whole sequence
  // has been consumed.
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFFFFFF;
  return v;
}

}  // namespace

char32_t cp850_to_unicode(unsigned char byte) { return tables().cp850[byte]; }

unsigned char unicode_to_cp850(char32_t ch, unsigned char fallback) {
  // U+20AC, the euro sign, becomes the letter 'E' before the table is searched.
  if (ch == 0x20AC) return 'E';
  const auto& m = tables().from850;
  auto it = m.find(ch);
  return it == m.end() ? fallback : it->second;
}

std::string cp850_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (unsigned char c : text) append_utf8(out, tables().cp850[c]);
  return out;
}

std::string utf8_to_cp850(std::string_view text, char fallback) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_utf8(text, i);
    // An invalid sequence gives 0xFFFFFFFF, which no table holds, so it becomes the fallback.
    out += static_cast<char>(unicode_to_cp850(c, static_cast<unsigned char>(fallback)));
  }
  return out;
}

std::string cp850_to_cp1252(std::string_view text, char fallback) {
  const Tables& t = tables();
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    auto it = t.from1252.find(t.cp850[c]);
    out += it == t.from1252.end() ? fallback : static_cast<char>(it->second);
  }
  return out;
}

std::string cp1252_to_cp850(std::string_view text, char fallback) {
  const Tables& t = tables();
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    char32_t u = t.cp1252[c];
    // A Windows-1252 byte with no mapping becomes the fallback, while byte 0 passes through as
    // NUL.
    if (u == 0 && c != 0) {
      out += fallback;
      continue;
    }
    out += static_cast<char>(unicode_to_cp850(u, static_cast<unsigned char>(fallback)));
  }
  return out;
}

unsigned char cp850_upper(unsigned char c) { return tables().upper[c]; }
unsigned char cp850_lower(unsigned char c) { return tables().lower[c]; }

std::string cp850_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(tables().upper[static_cast<unsigned char>(c)]);
  return out;
}

std::string cp850_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(tables().lower[static_cast<unsigned char>(c)]);
  return out;
}

unsigned cp850_weight(unsigned char c) { return tables().weight[c]; }

// Compares weight by weight, then by length, so "AB" < "ABC" gives -1, and a word with an umlaut
// after A sorts before the same word with B.
int cp850_compare(std::string_view a, std::string_view b) {
  const auto& w = tables().weight;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned wa = w[static_cast<unsigned char>(a[i])], wb = w[static_cast<unsigned char>(b[i])];
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace xbase
