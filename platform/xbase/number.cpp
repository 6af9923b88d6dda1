#include "platform/xbase/number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace xbase {
namespace {

// Decimal digits of |value| with the position of the decimal point, from the shortest round-trip text.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros except a single "0"
  int point = 0;       // digits before the decimal point (may be <= 0 or > digits.size())
};

Decimal to_decimal(double value) {
  Decimal d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  size_t i = 0;
  if (s[0] == '-') {
    d.negative = true;
    i = 1;
  }
  size_t e = s.find('e');
  std::string mant = s.substr(i, e - i);
  int exp = std::atoi(s.c_str() + e + 1);
  for (char c : mant) {
    if (c != '.') d.digits += c;
  }
  d.point = exp + 1;
  return d;
}

// Digits of |value| rounded half away from zero to `decimals` places: returns the integer part and the
// fraction digits as one text without point (at least decimals + 1 characters).
std::string rounded_digits(double value, int decimals, bool& negative) {
  Decimal d = to_decimal(value);
  negative = d.negative;
  // Place the digits into a fixed frame: integer part then exactly `decimals` fraction digits.
  std::string intpart, frac;
  for (int k = 0; k < d.point; ++k) intpart += k < static_cast<int>(d.digits.size()) ? d.digits[k] : '0';
  if (intpart.empty()) intpart = "0";
  std::string allfrac;
  for (int k = d.point; k < static_cast<int>(d.digits.size()); ++k) {
    allfrac += k < 0 ? '0' : d.digits[k];
  }
  frac = allfrac.substr(0, std::min<size_t>(decimals, allfrac.size()));
  while (static_cast<int>(frac.size()) < decimals) frac += '0';
  bool round_up = static_cast<int>(allfrac.size()) > decimals && allfrac[decimals] >= '5';
  std::string all = intpart + frac;
  if (round_up) {
    int k = static_cast<int>(all.size()) - 1;
    while (k >= 0 && all[k] == '9') all[k--] = '0';
    if (k < 0) {
      all.insert(all.begin(), '1');
    } else {
      ++all[k];
    }
  }
  // Strip leading zeros of the integer part but keep at least one integer digit.
  size_t lead = 0;
  while (lead + decimals + 1 < all.size() && all[lead] == '0') ++lead;
  return all.substr(lead);
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf");
  bool negative = false;
  std::string all = rounded_digits(value, decimals, negative);
  bool zero = all.find_first_not_of('0') == std::string::npos;
  std::string out;
  if (negative && !zero) out += '-';
  out += all.substr(0, all.size() - decimals);
  if (decimals > 0) {
    out += '.';
    out += all.substr(all.size() - decimals);
  }
  return out;
}

}  // namespace

double round_to(double value, int decimals) {
  if (!std::isfinite(value) || value == 0) return value == 0 ? 0.0 : value;
  if (decimals < 0) decimals = 0;
  if (decimals > 15) decimals = 15;
  std::string text = format_fixed(value, decimals);
  return std::strtod(text.c_str(), nullptr);
}

namespace {

using Int = __int128;

// The decimal value of a double as an integer and a power of ten it is divided by (value = m / 10^scale),
// from the shortest round-trip text. False when it does not fit the exact path.
bool exact_decimal(double value, Int& m, int& scale) {
  if (!std::isfinite(value)) return false;
  m = 0;
  scale = 0;
  if (value == 0) return true;
  Decimal d = to_decimal(value);
  for (char ch : d.digits) m = m * 10 + (ch - '0');
  int exp = d.point - static_cast<int>(d.digits.size());
  if (exp > 18 || exp < -18) return false;
  for (; exp > 0; --exp) m *= 10;
  scale = -exp;
  if (d.negative) m = -m;
  return true;
}

bool times_pow10(Int& v, int n) {
  for (; n > 0; --n) {
    if (__builtin_mul_overflow(v, Int(10), &v)) return false;
  }
  return true;
}

std::string int_text(Int v) {
  if (v == 0) return "0";
  std::string s;
  bool neg = v < 0;
  while (v != 0) {
    int digit = static_cast<int>(v % 10);
    s.insert(s.begin(), static_cast<char>('0' + (digit < 0 ? -digit : digit)));
    v /= 10;
  }
  return neg ? "-" + s : s;
}

}  // namespace

double round_muldiv(double a, double b, double c, int decimals) {
  if (c == 0) return 0.0;
  if (decimals < 0) decimals = 0;
  if (decimals > 15) decimals = 15;
  Int am, bm, cm, num, den;
  int as, bs, cs;
  // a*b/c = am*bm*10^(cs+decimals) / (cm*10^(as+bs)) in units of 10^-decimals.
  if (!exact_decimal(a, am, as) || !exact_decimal(b, bm, bs) || !exact_decimal(c, cm, cs) ||
      __builtin_mul_overflow(am, bm, &num) || !times_pow10(num, cs + decimals) || !times_pow10(den = cm, as + bs)) {
    return round_to(a * b / c, decimals);
  }
  Int q = num / den, r = num % den;
  Int twice = r < 0 ? -r : r;
  if (twice >= (den < 0 ? -den : den) - twice) q += (num < 0) != (den < 0) ? -1 : 1;
  if (q == 0) return 0.0;
  std::string text = int_text(q < 0 ? -q : q);
  if (static_cast<int>(text.size()) <= decimals) text.insert(0, decimals + 1 - text.size(), '0');
  text.insert(text.size() - decimals, ".");
  double out = std::strtod(text.c_str(), nullptr);
  return q < 0 ? -out : out;
}

std::string num_to_text(double value, int width, int decimals) {
  if (width <= 0) return "";
  if (decimals < 0) decimals = 0;
  std::string text = format_fixed(value, decimals);
  if (static_cast<int>(text.size()) > width) return std::string(width, '*');
  return std::string(width - text.size(), ' ') + text;
}

std::string num_to_trimmed(double value, int decimals) {
  return format_fixed(value, decimals < 0 ? 0 : decimals);
}

std::string num_to_plain(double value) {
  if (!std::isfinite(value)) return format_fixed(value, 0);
  if (value == 0) return "0";
  Decimal d = to_decimal(value);
  int frac_digits = static_cast<int>(d.digits.size()) - d.point;
  return format_fixed(value, frac_digits > 0 ? frac_digits : 0);
}

bool fits_int64(double value) {
  // -2^63 and 2^63 are exact doubles; NaN fails both comparisons.
  return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

double text_to_num(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string s;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) s += text[i++];
  bool point = false, digits = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      s += c;
      digits = true;
    } else if (c == '.' && !point) {
      s += c;
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return 0;
  double v = std::strtod(s.c_str(), nullptr);
  return v == 0 ? 0.0 : v;
}

}  // namespace xbase
