/*
 * Compares index keys byte by byte through a 256-entry weight table that is built once from
 * xbase::cp850_weight.
 */
#include "platform/dbf/collate.h"

#include <algorithm>
#include <array>

#include "platform/xbase/codepage.h"

namespace dbf {
namespace {

const std::array<unsigned short, 256>& weights() {
  // The table is filled on first use; the language makes initialisation of a function-local static
  // thread-safe.
  static const std::array<unsigned short, 256> w = [] {
    std::array<unsigned short, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned short>(xbase::cp850_weight(static_cast<unsigned char>(i)));
    return t;
  }();
  return w;
}

}  // namespace

int key_compare(const unsigned char* a, const unsigned char* b, size_t n) {
  const auto& w = weights();
  for (size_t i = 0; i < n; ++i) {
    // Equal bytes skip the lookup, and different bytes of equal weight let the scan go on.
    if (a[i] != b[i]) {
      unsigned wa = w[a[i]], wb = w[b[i]];
      if (wa != wb) return wa < wb ? -1 : 1;
    }
  }
  return 0;
}

int key_compare_prefix(const unsigned char* key, size_t key_size, std::string_view value) {
  size_t n = std::min(key_size, value.size());
  return key_compare(key, reinterpret_cast<const unsigned char*>(value.data()), n);
}

}  // namespace dbf
