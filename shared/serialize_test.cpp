#include "shared/serialize.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

// Counting what the decoder allocates: through the sanitizer's allocation hooks in the sanitizer build,
// through a replaced operator new otherwise.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocated{0};
void count_allocation(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(n, std::memory_order_relaxed);
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void malloc_hook(const volatile void*, size_t n) { count_allocation(n); }
void free_hook(const volatile void*) {}
bool install_hooks() { return __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook) != 0; }
// Leaks so far (LeakSanitizer's report is printed); false when none.
bool leaks_found() { return __lsan_do_recoverable_leak_check() != 0; }
constexpr bool kLeakCheck = true;
}  // namespace
#else
// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  count_allocation(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
namespace {
bool install_hooks() { return true; }
bool leaks_found() { return false; }
constexpr bool kLeakCheck = false;
}  // namespace
#endif

namespace shared {
namespace {

using xbase::Value;

std::string hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

TEST(Serialize, TransactionArrayIsThirtyBytes) {
  Value v = Value::list({1, 1, 19.0, 0, 0, 0, 0, 119.0, 0, 0});
  std::string s = serialize_value(v);
  EXPECT_EQ(s.size(), 30u);
  EXPECT_EQ(hex(s),
            "0E 0A 04 01 04 01 09 00 00 00 00 00 00 33 40 03 03 03 03 09 00 00 00 00 00 C0 5D 40 03 03");
  auto back = deserialize_value(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_TRUE(back->as_list()->at(2).is_float());
  EXPECT_TRUE(back->as_list()->at(0).is_integer());
}

TEST(Serialize, ByteExactForms) {
  struct Case {
    Value v;
    std::string hex;
  } cases[] = {
      {Value(127), "04 7F"},
      {Value(128), "05 80 00"},
      {Value(-129), "05 7F FF"},
      {Value(-128), "04 80"},
      {Value(8388607), "06 FF FF 7F"},
      {Value(-8388608), "06 00 00 80"},
      {Value(8388608), "07 00 00 80 00"},
      {Value(int64_t{2147483648}), "08 00 00 00 80 00 00 00 00"},
      {Value(0), "03"},
      {Value(-0.0), "03"},
      {Value("abc"), "0B 03 61 62 63"},
      {Value("abc "), "0B 04 61 62 63 20"},
      {Value("abc  "), "1E 03 02 61 62 63"},
      {Value("  "), "1E 00 02"},
      {Value(""), "1D"},
      {Value(true), "01"},
      {Value(false), "02"},
      {Value(), "00"},
      {Value(xbase::Date::from_ymd(2000, 1, 1)), "0A 59 68 25"},
      {Value(xbase::Date{}), "0A 00 00 00"},
      {Value(xbase::Timestamp{2451545, 1000}), "27 59 68 25 00 E8 03 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(serialize_value(c.v)), c.hex) << c.v.debug_string();
    auto back = deserialize_value(serialize_value(c.v));
    ASSERT_TRUE(back) << c.v.debug_string();
    EXPECT_EQ(*back, c.v) << c.v.debug_string();
  }
  EXPECT_TRUE(deserialize_value(bytes({3}))->is_integer());
}

TEST(Serialize, LengthClassesOfTextsAndLists) {
  std::string two = std::string(298, 'x') + "  ";
  EXPECT_EQ(serialize_value(Value(two))[0], 12);
  std::string three = std::string(297, 'x') + "   ";
  std::string s = serialize_value(Value(three));
  EXPECT_EQ(hex(s.substr(0, 5)), "1F 29 01 03 00");
  EXPECT_EQ(s.size(), 5u + 297u);
  EXPECT_EQ(deserialize_value(s)->as_text(), three);
  std::string big(70000, 'y');
  EXPECT_EQ(serialize_value(Value(big))[0], 13);
  EXPECT_EQ(serialize_value(Value(big + "     "))[0], 32);
  EXPECT_EQ(serialize_value(Value(big + "    "))[0], 13);
  EXPECT_EQ(deserialize_value(serialize_value(Value(big + "     ")))->as_text(), big + "     ");

  xbase::List many(256, Value(1));
  std::string l = serialize_value(Value::list(many));
  EXPECT_EQ(hex(l.substr(0, 3)), "0F 00 01");
  EXPECT_EQ(deserialize_value(l)->as_list()->size(), 256u);
  std::string nul("a\0b", 3);
  EXPECT_EQ(deserialize_value(serialize_value(Value(nul)))->as_text(), nul);
}

TEST(Serialize, MapsKeepOrderAndSharedContainersComeBackShared) {
  Value m = Value::map();
  m.as_map()->set("b", 1);
  m.as_map()->set("a", Value::list({2.5}));
  std::string s = serialize_value(m);
  EXPECT_EQ(static_cast<unsigned char>(s[0]), 20);
  auto back = deserialize_value(s);
  ASSERT_TRUE(back && back->is_map());
  EXPECT_EQ(back->as_map()->items[0].first, Value("b"));
  EXPECT_EQ(*back, m);

  Value inner = Value::list({7});
  Value outer = Value::list({inner, inner});
  s = serialize_value(outer);
  EXPECT_EQ(hex(s), "0E 02 11 01 04 07 1B 02 00 00 00");
  back = deserialize_value(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_list()->at(0).as_list(), back->as_list()->at(1).as_list());

  // A shared list inside a shared list, each referred to again later.
  Value leaf = Value::list({7});
  Value mid = Value::list({leaf, leaf});
  Value top = Value::list({mid, mid, leaf});
  back = deserialize_value(serialize_value(top));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, top);
  EXPECT_EQ(back->as_list()->at(0).as_list(), back->as_list()->at(1).as_list());
  EXPECT_EQ(back->as_list()->at(2).as_list(), back->as_list()->at(0).as_list()->at(1).as_list());

  // A list that holds itself is written finite, but not read back: such a value could never be freed.
  Value self = Value::list({1});
  self.as_list()->push_back(self);
  s = serialize_value(self);
  self.as_list()->pop_back();
  EXPECT_EQ(hex(s), "11 02 04 01 1B 00 00 00 00");
  EXPECT_FALSE(deserialize_value(s));
}

TEST(Serialize, ReaderOnlyFormsAndMalformedData) {
  // Integer with display width, floating with width and decimals, symbol, object, map options.
  auto v = deserialize_value(bytes({33, 5, 10}));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(5));
  v = deserialize_value(bytes({38, 0, 0, 0, 0, 0, 0, 0x14, 0x40, 10, 2}));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_number(), 5.0);
  EXPECT_EQ(v->decimals(), 2);
  EXPECT_EQ(deserialize_value(bytes({26, 2, 'A', 'B'}))->as_text(), "AB");
  v = deserialize_value(bytes({28, 'C', 0, 'F', 0, 14, 1, 4, 9}));
  ASSERT_TRUE(v && v->is_list());
  EXPECT_EQ(v->as_list()->at(0), Value(9));
  v = deserialize_value(bytes({40, 1, 0, 20, 1, 4, 1, 4, 2}));
  ASSERT_TRUE(v && v->is_map());
  v = deserialize_value(bytes({41, 4, 1, 20, 0}));
  ASSERT_TRUE(v && v->is_map());
  EXPECT_EQ(*deserialize_value(bytes({4, 5, 0xFF})), Value(5));

  const std::string malformed[] = {
      "",
      bytes({0x0E, 2, 4, 1}),               // list announces two, one present
      bytes({5, 1}),                        // truncated integer
      bytes({11, 5, 'a'}),                  // text longer than the data
      bytes({27, 0, 0, 0, 0}),              // back-reference to itself
      bytes({14, 1, 27, 0, 0, 0, 0}),       // back-reference to a plain list
      bytes({43}),                          // unknown tag
      bytes({28, 'C', 0, 'F', 0, 4, 1}),    // object without its list
      bytes({40, 1, 0, 4, 1}),              // options not followed by a map
      bytes({16, 0xFF, 0xFF, 0xFF, 0xFF}),  // huge count, no elements
      bytes({42, 5, 0, 0, 0, 10, 0, 0, 0, 1, 2, 3, 4, 5}),  // not a zlib stream
  };
  for (const auto& m : malformed) EXPECT_FALSE(deserialize_value(m)) << hex(m);
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += bytes({14, 1});
  deep += bytes({3});
  EXPECT_FALSE(deserialize_value(deep));
}

TEST(Serialize, CompressedValueUnpacksForTheRegisterOnly) {
  std::string plain = serialize_value(Value::list({"Kasse1", 42}));
  std::string packed(compressBound(plain.size()), '\0');
  uLongf n = packed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &n,
                     reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
            Z_OK);
  packed.resize(n);
  std::string s = bytes({42});
  for (uint32_t x : {static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(plain.size())}) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((x >> (8 * i)) & 0xFF);
  }
  s += packed;
  auto v = deserialize_value(s);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::list({"Kasse1", 42}));
  EXPECT_FALSE(deserialize_value(s, Tag42::Refuse));
}

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Bytes allocated while decoding `s`, and whether it gave a value.
size_t allocated_by_decode(const std::string& s, bool& decoded) {
  static const bool hooked = install_hooks();
  EXPECT_TRUE(hooked);
  g_allocated = 0;
  g_counting = true;
  decoded = deserialize_value(s).has_value();
  g_counting = false;
  return g_allocated;
}

// Requests of under a hundred bytes that announce hundreds of megabytes: blank padding, a compressed
// value's plain size, long lists. Each is refused before it allocates more than a small amount.
TEST(Serialize, SmallHostilePayloadsAreRefusedWithBoundedAllocation) {
  const std::string pad256m = bytes({32}) + le32(0) + le32(256u << 20);  // "" + 256 MiB of blanks
  std::string padded_list = bytes({14, 3});
  for (int i = 0; i < 3; ++i) padded_list += pad256m;
  std::string mid_pads = bytes({14, 9});
  for (int i = 0; i < 9; ++i) mid_pads += bytes({32}) + le32(1) + le32(8u << 20) + "x";  // 9 x 8 MiB
  std::string wide_pads = bytes({14, 18});
  for (int i = 0; i < 18; ++i) wide_pads += bytes({31, 0, 0, 0xFF, 0xFF});  // 18 x 64 KiB
  const std::string hostile[] = {
      pad256m,
      padded_list,
      mid_pads,
      wide_pads,
      bytes({42}) + le32(5) + le32(256u << 20) + bytes({1, 2, 3, 4, 5}),  // 256 MiB announced, no stream
  };
  for (const auto& s : hostile) {
    ASSERT_LT(s.size(), 100u);
    bool decoded = true;
    size_t n = allocated_by_decode(s, decoded);
    EXPECT_FALSE(decoded) << hex(s);
    EXPECT_LT(n, size_t{1} << 20) << hex(s);
  }
  // What the system sends still decodes: a transaction array, and table texts with their blank padding.
  bool decoded = false;
  allocated_by_decode(serialize_value(Value::list({1, 1, 19.0, 0, 0, 0, 0, 119.0, 0, 0})), decoded);
  EXPECT_TRUE(decoded);
  xbase::List row;
  for (int i = 0; i < 20; ++i) row.push_back(Value(std::string(254, ' ')));
  row.push_back(Value("M\x81ller" + std::string(34, ' ')));
  std::string s = serialize_value(Value::list({Value::list(row), Value::list(row)}));
  auto back = deserialize_value(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_list()->at(1).as_list()->at(20), Value("M\x81ller" + std::string(34, ' ')));
  // A large value decodes when its input is large: the bound grows with the input.
  std::string big = std::string(300000, 'x') + std::string(2000000, ' ');
  EXPECT_EQ(deserialize_value(serialize_value(Value::list({big, big})))->as_list()->at(1).as_text(), big)
      << "a 600 KB input of two texts with 2 MB of blanks each";
}

// Self-containing and padding payloads, decoded over and over: nothing is left behind for LeakSanitizer
// (the sanitizer build checks at the end; other builds run the decodes only).
TEST(Serialize, SelfReferencingAndPaddingPayloadsDoNotLeak) {
  ASSERT_FALSE(leaks_found()) << "leaks before the decodes";
  std::string packed_self;
  {
    std::string plain = bytes({0x11, 2, 4, 1, 0x1B, 0, 0, 0, 0});
    std::string z(compressBound(plain.size()), '\0');
    uLongf n = z.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
                       plain.size()),
              Z_OK);
    z.resize(n);
    packed_self = bytes({14, 1, 42}) + le32(static_cast<uint32_t>(n)) + le32(static_cast<uint32_t>(plain.size())) + z;
  }
  const std::string payloads[] = {
      bytes({0x11, 2, 4, 1, 0x1B, 0, 0, 0, 0}),                // list holding itself
      bytes({0x17, 1, 11, 1, 'k', 0x1B, 0, 0, 0, 0}),          // map holding itself as a value
      bytes({0x17, 1, 0x1B, 0, 0, 0, 0, 4, 1}),                // ... and as a key
      bytes({0x11, 1, 0x11, 1, 0x1B, 0, 0, 0, 0}),             // two lists holding each other
      bytes({0x0E, 2, 0x11, 1, 0x1B, 2, 0, 0, 0, 0x1B, 2, 0, 0, 0}),  // a self-list, then shared again
      bytes({0x11, 3, 4, 1, 0x1B, 0, 0, 0, 0}),                // self-list, truncated
      packed_self,                                             // self-list inside a compressed value
      bytes({0x0E, 2, 30, 2, 200, 'a', 'b', 31, 1, 0, 0, 1, 'c'}),  // padded texts
      bytes({32}) + le32(0) + le32(256u << 20),                // padding beyond the bound
  };
  for (int round = 0; round < 20; ++round) {
    for (const auto& p : payloads) {
      auto v = deserialize_value(p);
      if (v) {
        auto again = deserialize_value(serialize_value(*v));
        EXPECT_TRUE(again) << hex(p);
      }
    }
  }
  if (!kLeakCheck) GTEST_SKIP() << "no LeakSanitizer in this build";
  EXPECT_FALSE(leaks_found());
}

// Random and mutated inputs: the decoder never crashes and either gives a whole value or none; a value it
// gives re-encodes to bytes that decode to an equal value.
TEST(Serialize, RandomAndMutatedInputsNeverCrash) {
  std::mt19937 rng(20261214);
  std::vector<std::string> seeds = {
      serialize_value(Value::list({1, 1, 19.0, 0, 0, 0, 0, 119.0, 0, 0})),
      serialize_value(Value::list({"abc  ", Value::list({xbase::Date::from_ymd(2024, 5, 1), true}), -70000})),
      bytes({0x11, 2, 4, 1, 0x1B, 0, 0, 0, 0}),
      bytes({0x0E, 3, 0x11, 1, 4, 5, 0x1B, 2, 0, 0, 0, 0x17, 1, 0x1B, 2, 0, 0, 0, 30, 1, 3, 'a'}),
      bytes({40, 1, 0, 23, 1, 26, 1, 'K', 38, 0, 0, 0, 0, 0, 0, 0x14, 0x40, 10, 2}),
  };
  int decoded = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string s;
    if (round % 3 == 0) {
      size_t len = rng() % 40;
      for (size_t i = 0; i < len; ++i) s += static_cast<char>(rng() % (round % 2 ? 48 : 256));
    } else {
      s = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 4) {
          case 0: s[at] = static_cast<char>(rng()); break;
          case 1: s.erase(at, 1 + rng() % 3); break;
          case 2: s.insert(at, 1, static_cast<char>(rng() % 48)); break;
          case 3: s.resize(at); break;
        }
      }
    }
    auto v = deserialize_value(s);
    if (!v) continue;
    ++decoded;
    auto again = deserialize_value(serialize_value(*v));
    ASSERT_TRUE(again) << hex(s);
    EXPECT_EQ(*again, *v) << hex(s);
  }
  EXPECT_GT(decoded, 100);
}

}  // namespace
}  // namespace shared
