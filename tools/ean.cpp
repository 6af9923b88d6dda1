/*
 * Computes, appends and checks EAN-13 check digits, all through ean13_check_digit.
 */
#include "tools/ean.h"

namespace tools {

char ean13_check_digit(std::string_view twelve) {
  int sum = 0;
  for (size_t i = 0; i < 12 && i < twelve.size(); ++i) {
    int d = twelve[i] - '0';
    sum += i % 2 == 0 ? d : 3 * d;
  }
  // The outer % 10 turns a sum ending in 0 into '0' instead of 10; eleven zeros then a 1 give sum
  // 3, so the check digit is 7.
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::string ean13_complete(std::string_view twelve) {
  std::string code(twelve);
  code += ean13_check_digit(twelve);
  return code;
}

bool ean13_valid(std::string_view code) {
  if (code.size() != 13) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return ean13_check_digit(code.substr(0, 12)) == code[12];
}

}  // namespace tools
