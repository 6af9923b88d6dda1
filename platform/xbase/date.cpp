/*
 * Converts between Gregorian year, month and day and Julian day numbers, and between dates and
 * their "dd.mm.yy", "dd.mm.yyyy" and "YYYYMMDD" text forms. Every Date method first validates or
 * unpacks through the private calendar helpers, so a Date never holds a day that from_ymd rejected
 * unless it was built from a raw number. The clock functions read local time through localtime_r,
 * and Timestamp::now adds the milliseconds of the same clock reading.
 */
#include "platform/xbase/date.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace xbase {
namespace {

// Gregorian calendar to Julian day number and back (Fliegel and Van Flandern).
int32_t jd_from_ymd(int y, int m, int d) {
  // a is 1 for January and February and 0 otherwise, so the year is counted from March and a leap
  // day falls at its end. For 1.1.2000: a=1, yy=6799, mm=10, and 1 + 306 + 2481635 + 1699 - 67 +
  // 16 - 32045 gives 2451545.
  int a = (14 - m) / 12;
  int yy = y + 4800 - a;
  int mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

// Inverse of jd_from_ymd; mm again counts months from March (0 = March ... 11 = February).
void ymd_from_jd(int32_t jd, int& y, int& m, int& d) {
  // In 64 bits: a day number far outside the calendar (a damaged value) must not overflow.
  int64_t a = int64_t{jd} + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t dd = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * dd / 4;
  int64_t mm = (5 * e + 2) / 153;
  d = static_cast<int>(e - (153 * mm + 2) / 5 + 1);
  // mm 10 and 11 are January and February, which belong to the following calendar year; mm / 10
  // adds that year and shifts the month back by 12.
  m = static_cast<int>(mm + 3 - 12 * (mm / 10));
  y = static_cast<int>(100 * b + dd - 4800 + mm / 10);
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; from_ymd checks the month before it calls this, so the table is never indexed
  // outside its 12 entries.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// One clock reading feeds both the broken-down time and the milliseconds, so the second and its
// fraction belong together.
std::tm local_now(int* ms = nullptr) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills the caller's own tm rather than a shared static buffer, which keeps the
  // function usable from several threads.
  localtime_r(&t, &tm);
  if (ms) {
    *ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  }
  return tm;
}

// Reads an unsigned number of 1..max_digits digits surrounded by optional blanks; -1 when malformed.
int read_part(std::string_view s, size_t max_digits) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  size_t start = i;
  int v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  size_t digits = i - start;
  while (i < s.size() && s[i] == ' ') ++i;
  if (digits == 0 || digits > max_digits || i != s.size()) return -1;
  return v;
}

}  // namespace

Date Date::from_ymd(int year, int month, int day) {
  // The month test comes before the day test so that days_in_month only ever sees a valid month;
  // years outside 1..9999 are rejected as well.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return Date{};
  }
  return Date{jd_from_ymd(year, month, day)};
}

Date Date::today() {
  std::tm tm = local_now();
  // tm_year counts from 1900 and tm_mon from 0.
  return from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void Date::to_ymd(int& year, int& month, int& day) const {
  if (empty()) {
    year = month = day = 0;
    return;
  }
  ymd_from_jd(jd, year, month, day);
}

// Each accessor unpacks the whole date, so code that needs several parts is better served by
// to_ymd.
int Date::year() const { int y, m, d; to_ymd(y, m, d); return y; }
int Date::month() const { int y, m, d; to_ymd(y, m, d); return m; }
int Date::day() const { int y, m, d; to_ymd(y, m, d); return d; }

int Date::dow() const {
  if (empty()) return 0;
  // Julian day 0 was a Monday; Sunday is 1.
  return static_cast<int>(((jd + 1) % 7 + 7) % 7) + 1;
}

Timestamp Timestamp::now() {
  int ms = 0;
  std::tm tm = local_now(&ms);
  Date d = Date::from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // Milliseconds since local midnight, e.g. 13:05:09.999 is ((13*60+5)*60+9)*1000+999 = 47109999.
  return Timestamp{d.jd, ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms};
}

std::string date_to_dmy(Date d) {
  if (d.empty()) return "  .  .  ";
  int y, m, dd;
  d.to_ymd(y, m, dd);
  char buf[16];
  // Only the last two digits of the year are written, so 2021 and 1921 give the same text.
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d", dd, m, y % 100);
  return buf;
}

std::string date_to_dmy4(Date d) {
  if (d.empty()) return "  .  .    ";
  int y, m, dd;
  d.to_ymd(y, m, dd);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", dd, m, y);
  return buf;
}

// The text is split at its first two dots; the day and month allow two digits each and the year
// part is judged by its count of digits.
Date date_from_dmy(std::string_view text, int epoch) {
  size_t p1 = text.find('.');
  if (p1 == std::string_view::npos) return Date{};
  size_t p2 = text.find('.', p1 + 1);
  if (p2 == std::string_view::npos) return Date{};
  int d = read_part(text.substr(0, p1), 2);
  int m = read_part(text.substr(p1 + 1, p2 - p1 - 1), 2);
  std::string_view ys = text.substr(p2 + 1);
  size_t ydigits = 0;
  // The digit count decides between a two-digit and a four-digit year, so "0060" is the year 60,
  // not 2060; three digits, as in "13.09.123", give the empty date.
  for (char c : ys) ydigits += (c >= '0' && c <= '9');
  int y = read_part(ys, 4);
  if (d < 0 || m < 0 || y < 0) return Date{};
  if (ydigits <= 2) {
    // With epoch 1960, "59" becomes 1959, lies before the epoch and moves to 2059; with epoch
    // 1980, "79" gives 1979 and then 2079.
    int century = epoch / 100 * 100;
    y += century;
    if (y < epoch) y += 100;
  } else if (ydigits != 4) {
    return Date{};
  }
  return Date::from_ymd(y, m, d);
}

std::string date_to_dtos(Date d) {
  if (d.empty()) return "        ";
  int y, m, dd;
  d.to_ymd(y, m, dd);
  // A day number far outside the calendar can unpack to a year that needs more or fewer than four
  // digits, which would break the fixed eight-character form.
  if (y < 1 || y > 9999) return "        ";  // no such day in eight digits
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, dd);
  return buf;
}

Date date_from_dtos(std::string_view text) {
  if (text.size() != 8) return Date{};
  for (char c : text) {
    if (c < '0' || c > '9') return Date{};
  }
  // All eight characters were checked to be digits above, so the subtraction of '0' cannot go
  // negative.
  int y = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  int m = (text[4] - '0') * 10 + (text[5] - '0');
  int d = (text[6] - '0') * 10 + (text[7] - '0');
  return Date::from_ymd(y, m, d);
}

std::string time_to_text(int32_t ms) {
  int s = ms / 1000;
  char buf[16];
  // The hours are taken modulo 100 so the text stays eight characters even for values past 99
  // hours.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", s / 3600 % 100, s / 60 % 60, s % 60);
  return buf;
}

std::string time_now_text() {
  std::tm tm = local_now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace xbase
