// EAN-13 check digits for the demo data generator and its tests. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// The check digit ('0'..'9') of the first twelve digits of an EAN-13 (weights 1 and 3 from the left).
// Requires: `twelve` holds exactly twelve decimal digits.
char ean13_check_digit(std::string_view twelve);
// Twelve digits plus their check digit.
std::string ean13_complete(std::string_view twelve);
// True when `code` is thirteen decimal digits whose last digit is the check digit of the first twelve.
bool ean13_valid(std::string_view code);

}  // namespace tools
