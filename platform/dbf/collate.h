// Key order of the index files. The NTX format records no collation, so every program that writes the
// same index file must compare keys the same way. This table store compares key bytes one by one through
// the German code page 850 weight table (xbase::cp850_weight):
//   - every byte keeps its code order (so upper case sorts before lower case, digits before letters,
//     blanks before everything printable, bytes 0x80-0xFF after ASCII),
//   - except that Ä (0x8E) sorts right after A, Ö (0x99) after O, Ü (0x9A) after U,
//     ä (0x84) after a, ö (0x94) after o, ü (0x81) after u, and ß (0xE1) after s.
//   Example: "Ab" < "Az" < "Äa" < "B" < ... < "Zz" < "a" < "ä" < "b"; "s" < "ß" < "t".
// An umlaut is a letter of its own, never equal to its base letter. Numeric, date and logical keys are
// ASCII digits and signs, which this table keeps in code order, so one comparison serves every key type.
// Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <string_view>

namespace dbf {

// Compares the first `n` bytes of two keys by the order above: <0, 0, >0.
int key_compare(const unsigned char* a, const unsigned char* b, size_t n);

// Compares a stored key of length `key_size` with a search value: only the search value's length counts
// when it is shorter (a search for "MUE" meets "MUELLER"); a longer value is cut to the key size.
int key_compare_prefix(const unsigned char* key, size_t key_size, std::string_view value);

}  // namespace dbf
