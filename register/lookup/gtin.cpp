// The online GTIN lookup: one page of the host in WWWHOST, read with three patterns.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string_view>
#include <tuple>
#include <vector>

#include "platform/http/client.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"
#include "register/lookup/article.h"
#include "register/state/text.h"
#include "shared/errorsys.h"
#include "shared/settings.h"

namespace reg {
namespace {

constexpr size_t kNameWidth = 30;

// Texts from an outside page reach the line, the printer and the display: no control byte may pass.
std::string without_controls(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) out += c;
  }
  return out;
}

// The first capture group of every match of `pattern` in `subject`, left to right without overlap.
std::vector<std::string> captures(const char* pattern, const std::string& subject) {
  std::vector<std::string> out;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset,
                                 nullptr);
  if (!re) return out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  PCRE2_SIZE start = 0;
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  while (start <= subject.size()) {
    int rc = pcre2_match(re, s, subject.size(), start, 0, md, nullptr);
    if (rc < 2) break;  // no match (or no capture group)
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.push_back(subject.substr(ov[2], ov[3] - ov[2]));
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return out;
}

// The first two lines of `text` wrapped at 30 characters on word boundaries (a longer word is cut),
// each padded with blanks to 30.
std::pair<std::string, std::string> wrap_two(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < text.size() && lines.size() < 2) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = text.find(' ', i);
    std::string word = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    i = j == std::string::npos ? text.size() : j;
    if (word.empty()) break;
    while (!word.empty()) {
      if (line.empty() && word.size() > kNameWidth) {
        lines.push_back(word.substr(0, kNameWidth));
        word.erase(0, kNameWidth);
      } else if (line.size() + (line.empty() ? 0 : 1) + word.size() <= kNameWidth) {
        line += (line.empty() ? "" : " ") + word;
        word.clear();
      } else {
        lines.push_back(line);
        line.clear();
      }
    }
  }
  if (!line.empty()) lines.push_back(line);
  lines.resize(2);
  for (auto& l : lines) l.resize(kNameWidth, ' ');
  return {lines[0], lines[1]};
}

// A price text that is wholly a non-negative number (digits with at most one decimal point); else 0.
double strict_price(const std::string& text) {
  bool digit = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return 0;
    }
  }
  return digit ? xbase::text_to_num(text) : 0;
}

}  // namespace

GtinTimeouts& gtin_timeouts() {
  static GtinTimeouts t;
  return t;
}

GtinResult parse_gtin_page(const std::string& utf8_body) {
  GtinResult r;
  const std::string body = xbase::utf8_to_cp850(utf8_body);
  if (auto h2 = captures("<h2>(.*?)</h2>", body); h2.size() == 1) {
    std::tie(r.name1, r.name2) = wrap_two(without_controls(h2[0]));
  }
  if (auto h4 = captures("<h4>(.*?)</h4>", body); h4.size() == 1) {
    std::string ean = without_controls(h4[0]);
    for (size_t p; (p = ean.find("EAN/GTIN: ")) != std::string::npos;) ean.erase(p, 10);
    r.ean = ean;
  }
  if (auto td = captures("<td>(.*?)</td>", body); td.size() == 4) {
    std::string price = td[1].size() > 3 ? td[1].substr(0, td[1].size() - 3) : std::string();
    for (char& c : price) {
      if (c == ',') c = '.';
    }
    r.price = strict_price(trim(price));
  }
  return r;
}

std::string GETURL(const std::string& address) {
  KASSE_OP("GETURL");
  http::ClientResponse a = http::get(address, {}, gtin_timeouts().connect_ms, gtin_timeouts().total_ms);
  return a.success() ? a.body : std::string();
}

GtinResult GTINSUCHE(const std::string& code) {
  KASSE_OP("GTINSUCHE");
  std::string host = trim(shared::GETINI("SYSTEM", "WWWHOST", xbase::Value("")).as_text());
  if (host.empty()) return {};
  std::string body = GETURL("https://" + host + "/detail?ean=" + http::url_encode(trim(code)));
  if (body.empty()) return {};
  return parse_gtin_page(body);
}

}  // namespace reg
