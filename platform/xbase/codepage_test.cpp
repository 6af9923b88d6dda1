#include "platform/xbase/codepage.h"

#include <gtest/gtest.h>

#include "platform/xbase/base64.h"

namespace xbase {
namespace {

TEST(Codepage, AllBytesRoundTripThroughUtf8) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(utf8_to_cp850(cp850_to_utf8(all)), all);
  EXPECT_EQ(cp850_to_utf8("\x84\x94\x81\x8e\x99\x9a\xe1"), "äöüÄÖÜß");
  EXPECT_EQ(cp850_to_utf8("\xda\xc4\xbf"), "┌─┐");
  EXPECT_EQ(utf8_to_cp850("Grüße €5"), "Gr\x81\xe1" "e E5");
  EXPECT_EQ(utf8_to_cp850("a\xff" "b"), "a?b");      // invalid UTF-8
  EXPECT_EQ(utf8_to_cp850("\xc3"), "?");             // truncated sequence
  EXPECT_EQ(utf8_to_cp850("\xe4\xb8\xad"), "?");     // no place in the code page
}

TEST(Codepage, Windows1252) {
  EXPECT_EQ(cp850_to_cp1252("\x84\x94\x81\xe1"), "\xe4\xf6\xfc\xdf");
  EXPECT_EQ(cp1252_to_cp850("\xe4\xf6\xfc\xdf"), "\x84\x94\x81\xe1");
  EXPECT_EQ(cp850_to_cp1252("\xc4"), "?");  // box-drawing line has no windows-1252 byte
  EXPECT_EQ(cp1252_to_cp850("\x80"), "E");  // euro sign
}

TEST(Codepage, GermanCaseAndKeyOrder) {
  EXPECT_EQ(cp850_upper("m\x81ller stra\xe1" "e \x82"), "M\x9aLLER STRA\xe1" "E \x82");
  EXPECT_EQ(cp850_lower("\x8e\x99\x9a" "ABC"), "\x84\x94\x81" "abc");
  // Ä after A and before B; ü after u and before v; ß after s and before t.
  EXPECT_LT(cp850_compare("A", "\x8e"), 0);
  EXPECT_LT(cp850_compare("\x8e", "B"), 0);
  EXPECT_LT(cp850_compare("Az", "\x8e" "a"), 0);
  EXPECT_LT(cp850_compare("u", "\x81"), 0);
  EXPECT_LT(cp850_compare("\x81", "v"), 0);
  EXPECT_LT(cp850_compare("s", "\xe1"), 0);
  EXPECT_LT(cp850_compare("\xe1", "t"), 0);
  EXPECT_LT(cp850_compare("ab", "abc"), 0);
  EXPECT_EQ(cp850_compare("abc", "abc"), 0);
  // Bytes that were not moved keep their code order.
  EXPECT_LT(cp850_weight('Z'), cp850_weight('a'));
  EXPECT_LT(cp850_weight(200), cp850_weight(201));
}

// Case conversion changes exactly the pairs other dBase programs under the German code page 850 change:
// a-z, ä/Ä, ö/Ö, ü/Ü. Every other byte (é, á, ñ, ç, ø, å, ß, box drawing, ...) stays, so an index key is
// the same bytes whichever program wrote it.
TEST(Codepage, CaseConversionOfEveryByte) {
  unsigned char up[256], low[256];
  for (int b = 0; b < 256; ++b) up[b] = low[b] = static_cast<unsigned char>(b);
  for (int b = 'a'; b <= 'z'; ++b) {
    up[b] = static_cast<unsigned char>(b - 32);
    low[b - 32] = static_cast<unsigned char>(b);
  }
  const std::pair<unsigned char, unsigned char> umlauts[] = {{0x84, 0x8E}, {0x94, 0x99}, {0x81, 0x9A}};
  for (auto [small, capital] : umlauts) {
    up[small] = capital;
    low[capital] = small;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    EXPECT_EQ(cp850_upper(static_cast<unsigned char>(b)), up[b]) << "UPPER of byte " << b;
    EXPECT_EQ(cp850_lower(static_cast<unsigned char>(b)), low[b]) << "LOWER of byte " << b;
  }
  std::string all_up = cp850_upper(all), all_low = cp850_lower(all);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(static_cast<unsigned char>(all_up[b]), up[b]) << "UPPER of text byte " << b;
    EXPECT_EQ(static_cast<unsigned char>(all_low[b]), low[b]) << "LOWER of text byte " << b;
  }
  // The accented letters of names: é É á Á ñ Ñ ç Ç ø Ø å Å, and ß, keep their bytes both ways.
  const std::string kept = utf8_to_cp850("éÉáÁñÑçÇøØåÅß");
  EXPECT_EQ(cp850_upper(kept), kept);
  EXPECT_EQ(cp850_lower(kept), kept);
  EXPECT_EQ(cp850_upper(utf8_to_cp850("Café Müller, Señora")), utf8_to_cp850("CAFé MÜLLER, SEñORA"));
}

TEST(Base64, EncodeDecode) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\x00\xff\x10", 3)), "AP8Q");
  EXPECT_EQ(base64_decode("Zm8=").value(), "fo");
  EXPECT_EQ(base64_decode("Zm8").value(), "fo");
  EXPECT_EQ(base64_decode("Zm9v\r\nZg==").value(), "foof");
  EXPECT_FALSE(base64_decode("Zm9v!").has_value());
  EXPECT_FALSE(base64_decode("Z").has_value());
  EXPECT_FALSE(base64_decode("Zg==Zg").has_value());
}

}  // namespace
}  // namespace xbase
