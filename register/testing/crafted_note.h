// A change-note file (".NTJ") as a writer killed half way through a change leaves it, written byte by byte
// for tests that offer notes from elsewhere: one note in slot 0 for record `recno` naming each index as
// given (a whole path too, as a crafted file may) with the keys that are to go.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbf/ntx.h"

namespace testing_support {

// The first entry in key order of the index file at `path` (recno 0 when it cannot be read or is empty):
// a record a crafted note can name.
inline dbf::NtxEntry first_index_entry(const std::string& path) {
  dbf::NtxIndex ix;
  bool ok = false;
  dbf::NtxEntry first;
  if (ix.open(path, false).ok() && ix.begin_read().ok()) {
    if (ix.first(ok).ok() && ok) first = ix.current();
    ix.end_read();
  }
  ix.close();
  return first;
}

inline std::string crafted_note_file(uint32_t recno,
                                     const std::vector<std::pair<std::string, std::vector<std::string>>>& indexes) {
  auto le = [](std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string note;
  le(note, recno, 4);
  le(note, indexes.size(), 2);
  for (const auto& [name, keys] : indexes) {
    le(note, name.size(), 2);
    note += name;
    le(note, keys.size(), 2);
    for (const auto& k : keys) {
      le(note, k.size(), 2);
      note += k;
    }
  }
  uint32_t sum = 2166136261u;
  for (unsigned char c : note) sum = (sum ^ c) * 16777619u;
  std::string file(4096, '\0');
  file.replace(0, 8, [&] {
    std::string e;
    le(e, recno | (uint64_t{1} << 32), 8);
    return e;
  }());
  le(file, note.size(), 4);
  le(file, sum, 4);
  file += note;
  file.resize(4096 + 2 * 16384, '\0');
  return file;
}

}  // namespace testing_support
