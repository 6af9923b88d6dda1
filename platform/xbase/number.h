// Number helpers shared by every amount in the system: commercial rounding, number-to-text in a field
// width, text-to-number and the division that answers 0. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace xbase {

// Commercial rounding (halves away from zero) to `decimals` places (0..15). The halfway test is made on the
// shortest decimal text that reads back as the same double, so 2.675 gives 2.68 and 1.005 gives 1.01 although
// neither is exactly representable in binary.
double round_to(double value, int decimals);
inline double round_cents(double value) { return round_to(value, 2); }

// a × b / c computed exactly on the decimal values of the operands (their shortest texts, so 0.35 is 35
// hundredths, not the binary number just below), then rounded half away from zero to `decimals` places
// (0..15): 0.35 × 1.5 gives 0.53. c = 0 gives 0. Operands too large or too fine for the exact path (beyond
// 36 significant digits in the product) fall back to round_to of the binary result.
double round_muldiv(double a, double b, double c, int decimals);

// The number as text, right-aligned in `width` characters with `decimals` places after the point, rounded
// commercially; a row of `width` "*" when it does not fit. Negative zero is written without a sign.
std::string num_to_text(double value, int width, int decimals);
// The number with `decimals` places and no padding ("5.00", "-12").
std::string num_to_trimmed(double value, int decimals);
// The shortest plain decimal text of the number ("19", "0.1", "-2.675"), never an exponent.
std::string num_to_plain(double value);

// Reads a number as the system does: leading blanks skipped, an optional sign, digits with at most one
// decimal point; reading stops at the first other character; a text without digits gives 0.
double text_to_num(std::string_view text);

// True when `value` is finite and its integer part fits a 64-bit signed integer, i.e. converting it to
// int64_t is defined. Numbers read from files and requests must pass this before such a conversion.
bool fits_int64(double value);

// Division as the system's run-time answers it: a division by zero gives 0.
inline double safe_div(double a, double b) { return b == 0 ? 0.0 : a / b; }

}  // namespace xbase
