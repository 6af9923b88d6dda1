// The dynamic value of the system: nil, logical, integer, floating number, date, timestamp, text, list and
// ordered map. Lists and maps are shared by reference (copying a Value copies the reference), as the
// system's values are; everything else is copied. Used only where data really is dynamic: serialized
// payloads, expressions and table fields. A Value is not safe to share between threads while one of them
// changes a list or map inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/xbase/date.h"

namespace xbase {

class Value;
using List = std::vector<Value>;
using ListRef = std::shared_ptr<List>;

// An ordered map: pairs in insertion order, looked up by key equality.
struct Map {
  std::vector<std::pair<Value, Value>> items;
  // Requires nothing; nullptr when the key is absent. Valid until the map changes.
  const Value* find(const Value& key) const;
  void set(const Value& key, Value value);
};
using MapRef = std::shared_ptr<Map>;

class Value {
 public:
  enum class Kind : uint8_t { Nil, Logical, Integer, Number, Date, Timestamp, Text, List, Map };

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(Date d) : v_(d) {}
  Value(Timestamp t) : v_(t) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ListRef l) : v_(std::move(l)) {}
  Value(MapRef m) : v_(std::move(m)) {}

  // A floating number with display width and decimals (as a numeric field or STR() would show it).
  static Value number(double d, int width, int decimals);
  static Value list(List items = {}) { return Value(std::make_shared<List>(std::move(items))); }
  static Value map() { return Value(std::make_shared<Map>()); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_nil() const { return kind() == Kind::Nil; }
  bool is_logical() const { return kind() == Kind::Logical; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_float() const { return kind() == Kind::Number; }
  // Integer or floating number.
  bool is_numeric() const { return is_integer() || is_float(); }
  bool is_date() const { return kind() == Kind::Date; }
  bool is_timestamp() const { return kind() == Kind::Timestamp; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }

  // Accessors answer a neutral value when the kind differs (false, 0, empty date, "", nullptr), so that a
  // caller that tested nothing never crashes.
  bool as_logical() const;
  int64_t as_integer() const;  // a floating number is truncated toward zero
  double as_number() const;    // integer or floating
  Date as_date() const;
  Timestamp as_timestamp() const;
  const std::string& as_text() const;
  const ListRef& as_list() const;
  const MapRef& as_map() const;

  // Display hints of a floating number (-1 when unknown).
  int width() const { return width_; }
  int decimals() const { return decimals_; }

  // Deep equality for data (numbers compare by value across integer and floating); lists and maps compare
  // element by element. Requires: no container contains itself.
  bool operator==(const Value& other) const;

  // A short readable form for logs and test messages.
  std::string debug_string() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, Date, Timestamp, std::string, ListRef, MapRef> v_;
  int16_t width_ = -1;
  int16_t decimals_ = -1;
};

}  // namespace xbase
