// Code page conversions at the edges of the system: the register's texts are code page 850 bytes;
// terminals, JSON and web pages speak UTF-8, spreadsheet exports windows-1252. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace xbase {

// The Unicode character a code page 850 byte stands for (all 256 bytes map; 0..31 and 127 map to
// themselves).
char32_t cp850_to_unicode(unsigned char byte);
// The code page 850 byte of a Unicode character; `fallback` when the code page has none. The euro sign
// has no place in code page 850 and becomes "E" unless the caller asks for something else.
unsigned char unicode_to_cp850(char32_t ch, unsigned char fallback = '?');

std::string cp850_to_utf8(std::string_view text);
// Invalid UTF-8 sequences and characters without a code page 850 byte become `fallback`; the euro sign
// becomes "E".
std::string utf8_to_cp850(std::string_view text, char fallback = '?');
std::string cp850_to_cp1252(std::string_view text, char fallback = '?');
std::string cp1252_to_cp850(std::string_view text, char fallback = '?');

// Upper and lower case as other dBase programs under the German code page 850 change it: only a/A ... z/Z,
// ä/Ä, ö/Ö and ü/Ü. Every other byte stays (é, á, ñ, ç, ø, å and their capitals, ß), so that an index key
// holds the same bytes whichever program wrote it.
unsigned char cp850_upper(unsigned char c);
unsigned char cp850_lower(unsigned char c);
std::string cp850_upper(std::string_view text);
std::string cp850_lower(std::string_view text);

// Sort weight of a byte for key order: code order, except that Ä, Ö, Ü follow A, O, U among the capitals
// and ä, ö, ü, ß follow a, o, u, s among the small letters. Other programs sharing index files must use the
// same order.
unsigned cp850_weight(unsigned char c);
// Compares two texts byte by byte through cp850_weight; a shorter text that is a prefix sorts first.
int cp850_compare(std::string_view a, std::string_view b);

}  // namespace xbase
