// Calendar dates as Julian day numbers and the system's text forms of dates and timestamps.
// Pure value types and functions; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace xbase {

// A calendar date held as its Julian day number (the astronomical day count); 0 is the empty date.
struct Date {
  int32_t jd = 0;

  bool empty() const { return jd == 0; }
  // Requires nothing; an impossible day (31.02., month 13, year 0) gives the empty date.
  static Date from_ymd(int year, int month, int day);
  static Date today();
  // The empty date gives 0, 0, 0.
  void to_ymd(int& year, int& month, int& day) const;
  int year() const;
  int month() const;
  int day() const;
  // 1 = Sunday ... 7 = Saturday, as the system's DOW; 0 for the empty date.
  int dow() const;

  Date operator+(int days) const { return empty() ? *this : Date{jd + days}; }
  Date operator-(int days) const { return empty() ? *this : Date{jd - days}; }
  int operator-(Date other) const { return jd - other.jd; }
  auto operator<=>(const Date&) const = default;
};

// A point in time: a day and the milliseconds since its midnight.
struct Timestamp {
  int32_t jd = 0;
  int32_t ms = 0;
  static Timestamp now();
  Date date() const { return Date{jd}; }
  auto operator<=>(const Timestamp&) const = default;
};

// First year of the 100-year window in which two-digit years are read ("dd.mm.yy"): 60..99 are 1960..1999,
// 00..59 are 2000..2059.
inline constexpr int kEpoch = 1960;

// "dd.mm.yy"; the empty date gives "  .  .  ".
std::string date_to_dmy(Date d);
// "dd.mm.yyyy"; the empty date gives "  .  .    ".
std::string date_to_dmy4(Date d);
// Reads "d.m.yy" or "d.m.yyyy" (blanks around the parts allowed); a two-digit year lies in the 100 years
// from `epoch`. Anything else gives the empty date.
Date date_from_dmy(std::string_view text, int epoch = kEpoch);
// "YYYYMMDD"; the empty date gives eight blanks, as a dBase date field stores it.
std::string date_to_dtos(Date d);
// Reads exactly eight digits YYYYMMDD forming a valid date; anything else gives the empty date.
Date date_from_dtos(std::string_view text);
// "hh:mm:ss" of the milliseconds since midnight.
std::string time_to_text(int32_t ms);
// Local time now as "hh:mm:ss".
std::string time_now_text();

}  // namespace xbase
