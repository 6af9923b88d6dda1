/*
 * Implements Value's accessors, equality and debug text, and the ordered Map. Accessors answer
 * neutral values for other kinds. Equality treats integer and floating numbers as one numeric kind
 * and recurses into lists and maps. Map::find and Map::set compare keys with that equality, so the
 * integer key 1 and the floating key 1.0 are the same key.
 */
#include "platform/xbase/value.h"

#include "platform/xbase/number.h"

namespace xbase {

// Scans pairs in insertion order, so lookups take time linear in the map's size.
const Value* Map::find(const Value& key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An equal key keeps its position and its first key object, and only the value is replaced. A new
// key is appended at the end.
void Map::set(const Value& key, Value value) {
  for (auto& [k, v] : items) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items.emplace_back(key, std::move(value));
}

Value Value::number(double d, int width, int decimals) {
  Value v(d);
  // Width and decimals are display hints only. Equality ignores them, so Value::number(12.5, 8, 2)
  // equals Value(12.5).
  v.width_ = static_cast<int16_t>(width);
  v.decimals_ = static_cast<int16_t>(decimals);
  return v;
}

bool Value::as_logical() const { return is_logical() && std::get<bool>(v_); }

int64_t Value::as_integer() const {
  if (is_integer()) return std::get<int64_t>(v_);
  if (is_float()) {
    double d = std::get<double>(v_);
    // Only NaN differs from itself; it answers 0.
    if (d != d) return 0;
    // Clamps before casting, because casting a double outside the int64 range is undefined. 9.2e18
    // lies below 2^63 (about 9.22e18), so every cast that runs is in range.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

double Value::as_number() const {
  if (is_integer()) return static_cast<double>(std::get<int64_t>(v_));
  if (is_float()) return std::get<double>(v_);
  return 0;
}

Date Value::as_date() const { return is_date() ? std::get<Date>(v_) : Date{}; }

Timestamp Value::as_timestamp() const { return is_timestamp() ? std::get<Timestamp>(v_) : Timestamp{}; }

const std::string& Value::as_text() const {
  // A reference is returned, so other kinds need a static empty string that outlives the call.
  static const std::string kEmpty;
  return is_text() ? std::get<std::string>(v_) : kEmpty;
}

const ListRef& Value::as_list() const {
  static const ListRef kNone;
  return is_list() ? std::get<ListRef>(v_) : kNone;
}

const MapRef& Value::as_map() const {
  static const MapRef kNone;
  return is_map() ? std::get<MapRef>(v_) : kNone;
}

bool Value::operator==(const Value& other) const {
  if (is_numeric() && other.is_numeric()) {
    // Two integers compare as int64, so values above 2^53 that would collide as doubles stay
    // distinct. Mixed pairs compare as doubles.
    if (is_integer() && other.is_integer()) return as_integer() == other.as_integer();
    return as_number() == other.as_number();
  }
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Nil: return true;
    case Kind::Logical: return as_logical() == other.as_logical();
    case Kind::Date: return as_date() == other.as_date();
    case Kind::Timestamp: return as_timestamp() == other.as_timestamp();
    case Kind::Text: return as_text() == other.as_text();
    case Kind::List: {
      const auto& a = as_list();
      const auto& b = other.as_list();
      // The same pointer is equal at once. Otherwise the elements are compared with this operator,
      // recursively.
      return a == b || *a == *b;
    }
    case Kind::Map: {
      const auto& a = as_map();
      const auto& b = other.as_map();
      // The pairs must match in the same order, so equal contents inserted in a different order
      // compare unequal.
      return a == b || a->items == b->items;
    }
    default: return false;
  }
}

std::string Value::debug_string() const {
  switch (kind()) {
    case Kind::Nil: return "NIL";
    case Kind::Logical: return as_logical() ? ".T." : ".F.";
    case Kind::Integer: return std::to_string(as_integer());
    case Kind::Number: return num_to_plain(as_number());
    case Kind::Date: return date_to_dtos(as_date());
    case Kind::Timestamp: return date_to_dtos(as_timestamp().date()) + " " + time_to_text(as_timestamp().ms);
    case Kind::Text: return "\"" + as_text() + "\"";
    case Kind::List: {
      std::string s = "{";
      bool first = true;
      for (const auto& e : *as_list()) {
        s += first ? "" : ", ";
        s += e.debug_string();
        first = false;
      }
      return s + "}";
    }
    case Kind::Map: {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, v] : as_map()->items) {
        s += first ? "" : ", ";
        s += k.debug_string() + " => " + v.debug_string();
        first = false;
      }
      return s + "}";
    }
  }
  return "?";
}

}  // namespace xbase
