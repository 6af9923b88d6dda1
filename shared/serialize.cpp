/*
 * Turns an xbase::Value into a compact tagged byte string and back again. Encoder makes two
 * passes: count finds the containers reached more than once, and write emits each value as a
 * one-byte tag followed by little-endian fields. Lengths take the smallest of 1, 2 or 4 bytes, and
 * a later occurrence of a shared container becomes a back-reference to the offset of its first
 * copy. Decoder reads the same tags recursively, plus tags the encoder never emits: symbols,
 * objects, width-tagged numbers, map prefixes and compressed values. Every allocation draws on one
 * budget, and deserialize_value gives nullopt when the first item fails to decode.
 */
#include "shared/serialize.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace shared {
namespace {

using xbase::Value;

// Nesting deeper than this counts as malformed: no payload of the system comes near it, and it keeps the
// decoder's recursion bounded on hostile input.
constexpr int kMaxDepth = 512;
// What one decode may allocate (text bytes, element slots of lists and maps, a compressed value's plain
// bytes): a fixed allowance plus a small multiple of the input's size, never more than the ceiling. Blank
// padding and compressed values are the only items that grow beyond their bytes; the system's own
// payloads stay far below, while a request of a few dozen bytes can no longer ask for gigabytes.
constexpr uint64_t kDecodeAllowance = 64u << 10;
// For example, a 100-byte input may allocate 65536 + 6400 = 71936 bytes. The ceiling takes over
// for inputs above 1047552 bytes.
constexpr uint64_t kDecodeFactor = 64;
constexpr uint64_t kDecodeCeiling = 64u << 20;

// The numbers are the wire format. Each size-classed family runs 8-, 16- and 32-bit in consecutive
// tags, so a tag is its base plus the size class; the unnamed gaps (18, 21, 24, 34 to 36) are
// those middle members.
enum Tag : uint8_t {
  kNil = 0, kTrue = 1, kFalse = 2, kZero = 3, kInt8 = 4, kInt16 = 5, kInt24 = 6, kInt32 = 7, kInt64 = 8,
  kDouble = 9, kDate = 10, kText8 = 11, kText16 = 12, kText32 = 13, kList8 = 14, kList16 = 15, kList32 = 16,
  kRefList8 = 17, kRefList32 = 19, kMap8 = 20, kMap32 = 22, kRefMap8 = 23, kRefMap32 = 25, kSymbol = 26,
  kBackRef = 27, kObject = 28, kEmptyText = 29, kPadText8 = 30, kPadText16 = 31, kPadText32 = 32,
  kWInt8 = 33, kWInt64 = 37, kWDouble = 38, kTimestamp = 39, kMapOptions = 40, kMapDefault = 41,
  kCompressed = 42,
};

// Writes the low `bytes` bytes of v, lowest first, and drops any higher bytes; 0x1234 in 2 bytes
// becomes 34 12. Negative integers go out in truncated two's complement, which the decoder
// sign-extends.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Size class of a length or count: 0 for 1 byte, 1 for 2 bytes, 2 for 4 bytes.
int size_class(uint64_t n) { return n <= 255 ? 0 : n <= 65535 ? 1 : 2; }
// Byte width of each size class, indexed by size_class's result.
const int kClassBytes[] = {1, 2, 4};

// Meant for one use: run counts, writes, and then moves its output out.
class Encoder {
 public:
  std::string run(const Value& v) {
    count(v);
    write(v);
    return std::move(out_);
  }

 private:
  // Counts how often each container occurs; a container's elements are visited on its first occurrence
  // only, so a self-containing structure is walked once.
  void count(const Value& v) {
    const void* p = container(v);
    if (!p) return;
    // A container's elements are counted only on its first visit; later visits only raise its
    // count.
    if (++seen_[p] > 1) return;
    if (v.is_list()) {
      for (const auto& e : *v.as_list()) count(e);
    } else {
      for (const auto& [k, val] : v.as_map()->items) {
        count(k);
        count(val);
      }
    }
  }

  static const void* container(const Value& v) {
    if (v.is_list()) return v.as_list().get();
    if (v.is_map()) return v.as_map().get();
    return nullptr;
  }

  // A number equal to zero, including -0.0, is written as kZero and so decodes as the integer 0. A
  // kind not listed in the switch is written as nil.
  void write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Nil: out_ += static_cast<char>(kNil); return;
      case Value::Kind::Logical: out_ += static_cast<char>(v.as_logical() ? kTrue : kFalse); return;
      case Value::Kind::Integer: write_int(v.as_integer()); return;
      case Value::Kind::Number: {
        double d = v.as_number();
        if (d == 0) {
          out_ += static_cast<char>(kZero);
          return;
        }
        out_ += static_cast<char>(kDouble);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        put_le(out_, bits, 8);
        return;
      }
      case Value::Kind::Date:
        out_ += static_cast<char>(kDate);
        // Only the low 24 bits of the day number are written; the decoder reads them back
        // unsigned.
        put_le(out_, static_cast<uint32_t>(v.as_date().jd) & 0xFFFFFF, 3);
        return;
      case Value::Kind::Timestamp:
        out_ += static_cast<char>(kTimestamp);
        put_le(out_, static_cast<uint32_t>(v.as_timestamp().jd), 4);
        put_le(out_, static_cast<uint32_t>(v.as_timestamp().ms), 4);
        return;
      case Value::Kind::Text: write_text(v.as_text()); return;
      case Value::Kind::List:
      case Value::Kind::Map: write_container(v); return;
    }
    out_ += static_cast<char>(kNil);
  }

  // Picks the narrowest signed width that holds the value. For example, 200 exceeds 127, so it
  // becomes kInt16 with C8 00.
  void write_int(int64_t i) {
    if (i == 0) {
      out_ += static_cast<char>(kZero);
    } else if (i >= -128 && i <= 127) {
      out_ += static_cast<char>(kInt8);
      put_le(out_, static_cast<uint64_t>(i), 1);
    } else if (i >= -32768 && i <= 32767) {
      out_ += static_cast<char>(kInt16);
      put_le(out_, static_cast<uint64_t>(i), 2);
    } else if (i >= -8388608 && i <= 8388607) {
      out_ += static_cast<char>(kInt24);
      put_le(out_, static_cast<uint64_t>(i), 3);
    } else if (i >= INT32_MIN && i <= INT32_MAX) {
      out_ += static_cast<char>(kInt32);
      put_le(out_, static_cast<uint64_t>(i), 4);
    } else {
      out_ += static_cast<char>(kInt64);
      put_le(out_, static_cast<uint64_t>(i), 8);
    }
  }

  // Trailing blanks are stored as a count when there are more of them than the extra length field
  // costs (2, 3 or 5 blanks for the 1-, 2- and 4-byte classes). For example, "AB   " becomes
  // kPadText8 02 03 "AB", 5 bytes instead of 7. The class comes from the full length.
  void write_text(const std::string& s) {
    uint64_t len = s.size();
    if (len == 0) {
      out_ += static_cast<char>(kEmptyText);
      return;
    }
    uint64_t blanks = 0;
    while (blanks < len && s[len - 1 - blanks] == ' ') ++blanks;
    int cls = size_class(len);
    static const uint64_t kMinBlanks[] = {2, 3, 5};
    int bytes = kClassBytes[cls];
    if (blanks >= kMinBlanks[cls]) {
      out_ += static_cast<char>(kPadText8 + cls);
      put_le(out_, len - blanks, bytes);
      put_le(out_, blanks, bytes);
      out_.append(s, 0, len - blanks);
    } else {
      out_ += static_cast<char>(kText8 + cls);
      put_le(out_, len, bytes);
      out_ += s;
    }
  }

  // A container whose offset is already recorded is written as kBackRef with that 4-byte offset.
  // Otherwise a container counted more than once gets the offset of its tag recorded before its
  // elements are written, and a Ref tag tells the decoder to remember it.
  void write_container(const Value& v) {
    const void* p = container(v);
    auto done = offsets_.find(p);
    if (done != offsets_.end()) {
      out_ += static_cast<char>(kBackRef);
      put_le(out_, static_cast<uint32_t>(done->second), 4);
      return;
    }
    bool shared = seen_[p] > 1;
    if (shared) offsets_[p] = out_.size();
    if (v.is_list()) {
      const auto& items = *v.as_list();
      int cls = size_class(items.size());
      out_ += static_cast<char>((shared ? kRefList8 : kList8) + cls);
      put_le(out_, items.size(), kClassBytes[cls]);
      for (const auto& e : items) write(e);
    } else {
      const auto& items = v.as_map()->items;
      int cls = size_class(items.size());
      out_ += static_cast<char>((shared ? kRefMap8 : kMap8) + cls);
      put_le(out_, items.size(), kClassBytes[cls]);
      for (const auto& [k, val] : items) {
        write(k);
        write(val);
      }
    }
  }

  std::string out_;
  // seen_ holds the occurrence counts from the first pass, keyed by container address. offsets_
  // holds the output offset of each shared container's tag.
  std::unordered_map<const void*, int> seen_;
  std::unordered_map<const void*, size_t> offsets_;
};

// Builds the value while it reads. A back-reference may name only a container that is complete, never
// one still being read (which would make a container contain itself): values share by reference counts,
// and a container that holds itself would never be freed. Shared containers still come back shared.
class Decoder {
 public:
  // The budget is held by reference, so decoders of compressed inner values spend the same
  // allowance.
  Decoder(std::string_view data, Tag42 tag42, uint64_t& budget) : d_(data), tag42_(tag42), budget_(budget) {}

  // `start`, the offset of the tag, keys the remembered containers and so matches the offsets the
  // encoder wrote. Any false result fails the whole decode.
  bool item(Value& out, int depth) {
    if (depth > kMaxDepth || pos_ >= d_.size()) return false;
    size_t start = pos_;
    uint8_t tag = static_cast<uint8_t>(d_[pos_++]);
    uint64_t a = 0, b = 0;
    switch (tag) {
      case kNil: out = Value(); return true;
      case kTrue: out = Value(true); return true;
      case kFalse: out = Value(false); return true;
      case kZero: out = Value(0); return true;
      case kInt8: case kInt16: case kInt24: case kInt32: case kInt64: {
        static const int kBytes[] = {1, 2, 3, 4, 8};
        int64_t i;
        if (!signed_le(kBytes[tag - kInt8], i)) return false;
        out = Value(i);
        return true;
      }
      case kDouble: {
        double dv;
        if (!dbl(dv)) return false;
        out = Value(dv);
        return true;
      }
      case kDate:
        if (!le(3, a)) return false;
        out = Value(xbase::Date{static_cast<int32_t>(a)});
        return true;
      // The size class is tag - kText8; the length field precedes the bytes, and the bytes are
      // charged to the budget.
      case kText8: case kText8 + 1: case kText32: {
        if (!le(kClassBytes[tag - kText8], a) || !bytes(a, out)) return false;
        return true;
      }
      case kList8: case kList8 + 1: case kList32:
      case kRefList8: case kRefList8 + 1: case kRefList32: {
        bool ref = tag >= kRefList8;
        // Each element needs at least one byte, so a count larger than the bytes left is refused
        // before anything is reserved. `(tag - kList8) % 3` gives the size class for both plain
        // and Ref tags, because the Ref family starts three tags later.
        if (!le(kClassBytes[(tag - kList8) % 3], a) || a > d_.size() - pos_ || !charge(a * sizeof(Value))) {
          return false;
        }
        auto list = std::make_shared<xbase::List>();
        out = Value(list);
        // The list is remembered before its elements are read, but it stays in open_ until
        // complete, so a back-reference to it from inside is refused.
        if (ref) refs_[start] = out;
        open_.insert(start);
        list->reserve(a);
        for (uint64_t k = 0; k < a; ++k) {
          Value e;
          if (!item(e, depth + 1)) return false;
          list->push_back(std::move(e));
        }
        open_.erase(start);
        return true;
      }
      case kMap8: case kMap8 + 1: case kMap32:
      case kRefMap8: case kRefMap8 + 1: case kRefMap32: {
        bool ref = tag >= kRefMap8;
        // Each entry needs at least two bytes, one each for key and value.
        if (!le(kClassBytes[(tag - kMap8) % 3], a) || a > (d_.size() - pos_) / 2 ||
            !charge(a * sizeof(std::pair<Value, Value>))) {
          return false;
        }
        auto map = std::make_shared<xbase::Map>();
        out = Value(map);
        if (ref) refs_[start] = out;
        open_.insert(start);
        map->items.reserve(a);
        for (uint64_t k = 0; k < a; ++k) {
          Value key, val;
          if (!item(key, depth + 1) || !item(val, depth + 1)) return false;
          map->items.emplace_back(std::move(key), std::move(val));
        }
        open_.erase(start);
        return true;
      }
      case kSymbol:
        return le(1, a) && bytes(a, out);
      case kBackRef: {
        int64_t off;
        // The offset must lie before this tag, belong to a remembered Ref container, and that
        // container must be complete.
        if (!signed_le(4, off) || off < 0 || static_cast<size_t>(off) >= start) return false;
        auto it = refs_.find(static_cast<size_t>(off));
        if (it == refs_.end() || open_.count(static_cast<size_t>(off))) return false;
        out = it->second;
        return true;
      }
      // Skips two NUL-terminated strings; what follows must carry a list tag, and that list is
      // decoded as the value.
      case kObject: {
        // Class name and creating function, then the instance values as one list; the list is the value.
        for (int k = 0; k < 2; ++k) {
          size_t z = d_.find('\0', pos_);
          if (z == std::string_view::npos) return false;
          pos_ = z + 1;
        }
        if (pos_ >= d_.size()) return false;
        uint8_t next = static_cast<uint8_t>(d_[pos_]);
        if (next < kList8 || next > kRefList32) return false;
        return item(out, depth + 1);
      }
      case kEmptyText: out = Value(std::string()); return true;
      case kPadText8: case kPadText16: case kPadText32: {
        int w = kClassBytes[tag - kPadText8];
        // `a` is the count of kept characters and `b` the count of trailing blanks. The blanks are
        // charged before they are appended.
        if (!le(w, a) || !le(w, b) || !charge(b) || !bytes(a, out)) return false;
        std::string s = out.as_text();
        s.append(b, ' ');
        out = Value(std::move(s));
        return true;
      }
      // Reads the integer as in the plain integer tags, then reads one more byte and drops it.
      case kWInt8: case kWInt8 + 1: case kWInt8 + 2: case kWInt8 + 3: case kWInt64: {
        static const int kBytes[] = {1, 2, 3, 4, 8};
        int64_t i;
        if (!signed_le(kBytes[tag - kWInt8], i) || !le(1, a)) return false;
        out = Value(i);
        return true;
      }
      case kWDouble: {
        double dv;
        if (!dbl(dv) || !le(1, a) || !le(1, b)) return false;
        // The two bytes read after the double are passed on to Value::number.
        out = Value::number(dv, static_cast<int>(a), static_cast<int>(b));
        return true;
      }
      // Both fields are read as signed 4-byte values, unlike the date's unsigned 3 bytes.
      case kTimestamp: {
        int64_t jd, ms;
        if (!signed_le(4, jd) || !signed_le(4, ms)) return false;
        out = Value(xbase::Timestamp{static_cast<int32_t>(jd), static_cast<int32_t>(ms)});
        return true;
      }
      // kMapOptions skips a 2-byte field, while kMapDefault reads one whole item and drops it. The
      // next tag must then start a map or another such prefix, and that is decoded as the value.
      case kMapOptions:
      case kMapDefault: {
        if (tag == kMapOptions) {
          if (!le(2, a)) return false;
        } else {
          Value ignored;
          if (!item(ignored, depth + 1)) return false;
        }
        if (pos_ >= d_.size()) return false;
        uint8_t next = static_cast<uint8_t>(d_[pos_]);
        bool is_map = (next >= kMap8 && next <= kRefMap32) || next == kMapOptions || next == kMapDefault;
        return is_map && item(out, depth + 1);
      }
      // Refused under Tag42::Refuse. `a` is the compressed size and must fit in the bytes left.
      // `b` is the plain size; it must be non-zero, is charged up front, and uncompress must
      // produce exactly that many bytes. The inner decoder has its own offsets and
      // back-references, but it continues the depth and shares the budget.
      case kCompressed: {
        if (tag42_ == Tag42::Refuse) return false;
        if (!le(4, a) || !le(4, b) || a > d_.size() - pos_ || b == 0 || !charge(b)) return false;
        std::string plain(b, '\0');
        uLongf plain_len = static_cast<uLongf>(b);
        int rc = ::uncompress(reinterpret_cast<Bytef*>(plain.data()), &plain_len,
                              reinterpret_cast<const Bytef*>(d_.data() + pos_), static_cast<uLong>(a));
        if (rc != Z_OK || plain_len != b) return false;
        pos_ += a;
        Decoder inner(plain, tag42_, budget_);
        return inner.item(out, depth + 1);
      }
      default:
        return false;
    }
  }

 private:
  // Takes `n` bytes from the decode's allowance; false when it is spent.
  bool charge(uint64_t n) {
    if (n > budget_) return false;
    budget_ -= n;
    return true;
  }

  // Fails without moving when fewer than n bytes are left, otherwise assembles them lowest byte
  // first.
  bool le(int n, uint64_t& v) {
    if (d_.size() - pos_ < static_cast<size_t>(n)) return false;
    v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(d_[pos_ + i])) << (8 * i);
    pos_ += n;
    return true;
  }

  bool signed_le(int n, int64_t& v) {
    uint64_t u;
    if (!le(n, u)) return false;
    // Sign-extends from the top bit of n bytes: one byte FF gives -1, and three bytes 00 00 80
    // give -8388608.
    if (n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t{0} << (8 * n);
    v = static_cast<int64_t>(u);
    return true;
  }

  bool dbl(double& v) {
    uint64_t bits;
    if (!le(8, bits)) return false;
    std::memcpy(&v, &bits, 8);
    return true;
  }

  // Checks the bytes left and the budget before copying the text out.
  bool bytes(uint64_t n, Value& out) {
    if (n > d_.size() - pos_ || !charge(n)) return false;
    out = Value(std::string(d_.substr(pos_, n)));
    pos_ += n;
    return true;
  }

  std::string_view d_;
  Tag42 tag42_;
  size_t pos_ = 0;
  uint64_t& budget_;  // shared with the decoders of compressed inner values
  // Ref containers keyed by the offset of their tag, where back-references point.
  std::unordered_map<size_t, Value> refs_;
  std::unordered_set<size_t> open_;  // offsets of the shared containers still being read
};

}  // namespace

std::string serialize_value(const xbase::Value& value) { return Encoder().run(value); }

std::optional<xbase::Value> deserialize_value(std::string_view bytes, Tag42 tag42) {
  if (bytes.empty()) return std::nullopt;
  // Allowance plus 64 times the input size, capped at the ceiling. The empty input has already
  // been refused above.
  uint64_t budget = std::min(kDecodeCeiling, kDecodeAllowance + kDecodeFactor * bytes.size());
  Decoder dec(bytes, tag42, budget);
  xbase::Value out;
  if (!dec.item(out, 0)) return std::nullopt;
  return out;
}

}  // namespace shared
