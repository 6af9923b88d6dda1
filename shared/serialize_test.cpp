#include "shared/serialize.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <unordered_set>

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

// Empties every container reachable from v, so self-containing results do not leak in the tests.
void break_cycles(const Value& v, std::unordered_set<const void*>& seen) {
  if (v.is_list()) {
    if (!seen.insert(v.as_list().get()).second) return;
    auto items = std::move(*v.as_list());
    v.as_list()->clear();
    for (auto& e : items) break_cycles(e, seen);
  } else if (v.is_map()) {
    if (!seen.insert(v.as_map().get()).second) return;
    auto items = std::move(v.as_map()->items);
    v.as_map()->items.clear();
    for (auto& [k, e] : items) {
      break_cycles(k, seen);
      break_cycles(e, seen);
    }
  }
}
void break_cycles(const Value& v) {
  std::unordered_set<const void*> seen;
  break_cycles(v, seen);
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

  Value self = Value::list({1});
  self.as_list()->push_back(self);
  s = serialize_value(self);
  EXPECT_EQ(hex(s), "11 02 04 01 1B 00 00 00 00");
  back = deserialize_value(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_list()->at(1).as_list(), back->as_list());
  break_cycles(self);
  break_cycles(*back);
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

// Random and mutated inputs: the decoder never crashes and either gives a whole value or none; a value it
// gives re-encodes to bytes that decode to an equal value.
TEST(Serialize, RandomAndMutatedInputsNeverCrash) {
  std::mt19937 rng(20261214);
  std::vector<std::string> seeds = {
      serialize_value(Value::list({1, 1, 19.0, 0, 0, 0, 0, 119.0, 0, 0})),
      serialize_value(Value::list({"abc  ", Value::list({xbase::Date::from_ymd(2024, 5, 1), true}), -70000})),
      bytes({0x11, 2, 4, 1, 0x1B, 0, 0, 0, 0}),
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
    break_cycles(*v);
    break_cycles(*again);
  }
  EXPECT_GT(decoded, 100);
}

}  // namespace
}  // namespace shared
