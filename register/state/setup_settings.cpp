/*
 * Reads the register's settings from the settings file through GETINI, each key with a fixed
 * default. It also fills the customer card list from section KARTE and builds the denominations
 * and the start line. num and text read one key as integer or text. number_as_written reads the
 * raw text instead, so the start line shows PREIS and DEBUG as the file writes them. read_settings
 * must run before start_line, which uses the vkaus_text and debug_text it sets.
 */
#include <algorithm>
#include <cstdio>

#include "platform/xbase/number.h"
#include "register/state/setup.h"
#include "shared/settings.h"

namespace reg {
namespace {

using shared::GETINI;
using xbase::Value;

// The default goes in as a numeric Value, and the result is taken as an integer.
int64_t num(const char* section, const char* key, int64_t def) {
  return GETINI(section, key, Value(def)).as_integer();
}

std::string text(const char* section, const char* key, const std::string& def) {
  return GETINI(section, key, Value(def)).as_text();
}

// A number setting as the start line shows it: the number part of the text as written, or, when the key
// is empty or absent, the default right-aligned in 10 characters.
std::string number_as_written(const char* section, const char* key, int64_t def) {
  // Read with an empty default, so an absent key and an empty value both take the padded default
  // below.
  std::string raw = shared::GETINISTR(section, std::string(key), std::string(), shared::settings_file());
  size_t b = raw.find_first_not_of(' ');
  // Empty or all spaces: default 0 becomes "         0", ten characters.
  if (b == std::string::npos) return xbase::num_to_text(static_cast<double>(def), 10, 0);
  size_t e = b;
  // Keeps an optional sign, then digits with at most one point, and stops at the first other
  // character: "2.5x" gives "2.5", "abc" gives "" and so "0".
  if (e < raw.size() && (raw[e] == '-' || raw[e] == '+')) ++e;
  bool point = false;
  while (e < raw.size() && ((raw[e] >= '0' && raw[e] <= '9') || (raw[e] == '.' && !point))) {
    point |= raw[e] == '.';
    ++e;
  }
  std::string shown = raw.substr(b, e - b);
  return shown.empty() ? "0" : shown;
}

}  // namespace

void read_settings(SettingState& s, TseState& t) {
  s.NPOSUSE = num("SYSTEM", "USER", 0);
  s.CVKANZ = text("SYSTEM", "SUMME", "J");
  s.NVKAUS = num("SYSTEM", "PREIS", 1);
  s.vkaus_text = number_as_written("SYSTEM", "PREIS", 1);
  s.NRUNDEN = num("SYSTEM", "RUNDEN", 0);
  s.NDEBUG_ = num("SYSTEM", "DEBUG", 0);
  s.debug_text = number_as_written("SYSTEM", "DEBUG", 0);
  s.NKASSE = num("SYSTEM", "KASSE", 1);
  s.NWWWEAN = num("SYSTEM", "WWWEAN", 0);
  s.NPEANZ = num("SYSTEM", "PEANZ", 0);
  s.NPOANZ = num("SYSTEM", "POANZ", 0);
  s.CSTALL = text("SYSTEM", "STALL", "N");
  s.NBELL = num("SYSTEM", "BELL", 0);
  s.CPORT = text("SYSTEM", "PORT", "COM1");
  s.NBAUD = num("SYSTEM", "BAUD", 9600);
  s.NDATA = num("SYSTEM", "DATA", 8);
  s.NPARI = num("SYSTEM", "PARI", 0);
  s.NSTOP = num("SYSTEM", "STOP", 1);
  s.NBUFF = num("SYSTEM", "BUFF", 8192);
  // SCREEN defaults to the PORT value, so CPORT must be read first.
  s.CSCREEN = text("SYSTEM", "SCREEN", s.CPORT);
  s.CPRINT = text("SYSTEM", "PRINT", "");
  s.CBSCAN = text("SYSTEM", "BSCAN", "");
  s.NTSCAN = num("SYSTEM", "TSCAN", 100);
  s.NOPEN = num("SYSTEM", "NOPEN", 0);
  s.NSFULL = num("SYSTEM", "SFULL", 0);
  s.NONLINE = num("ONLINE", "TYPE", 0);
  s.CWSHOST = text("ONLINE", "HOST", "127.0.0.1");
  s.NWSTIME = num("ONLINE", "WAIT", 20000);
  s.CWSUSER = text("ONLINE", "USER", "001001");
  s.CEXPORT = text("ONLINE", "COPY", "");
  s.CTSHOST = text("TSE", "HOST", "");
  // TSE type 1 when no TSE host is set, 2 otherwise.
  t.NTSETYP = s.CTSHOST.empty() ? 1 : 2;
}

void read_customer_cards(RegisterState& r) {
  r.AKARTE.clear();
  // Keys run "001" to "999", and the first empty value ends the list, so a gap such as a missing
  // "003" drops all later keys.
  for (int n = 1; n <= 999; ++n) {
    char key[8];
    std::snprintf(key, sizeof key, "%03d", n);
    std::string value = GETINI("KARTE", key, Value("")).as_text();
    if (value.empty()) break;
    Kundenkarte card;
    std::string* parts[] = {&card.code, &card.number, &card.name};
    size_t start = 0;
    // Splits at most three comma parts into code, number and name; missing parts stay as
    // constructed, and text after a third comma is dropped ("a,b,c,d" gives a, b, c).
    for (int k = 0; k < 3 && start <= value.size(); ++k) {
      size_t comma = value.find(',', start);
      *parts[k] = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    r.AKARTE.push_back(card);
  }
  // LKARTE is true when at least one card was read.
  r.LKARTE = !r.AKARTE.empty();
}

std::vector<EurZeile> start_denominations() {
  std::vector<EurZeile> out;
  // Notes 500 to 5 get kind 1 and coins 2 to 0.01 kind 0, each with a count of 0.
  for (double v : {500.0, 200.0, 100.0, 50.0, 20.0, 10.0, 5.0}) out.push_back({v, 0, 1});
  for (double v : {2.0, 1.0, 0.50, 0.20, 0.10, 0.05, 0.02, 0.01}) out.push_back({v, 0, 0});
  return out;
}

std::string start_line(const RegisterContext& c, const std::string& console_kind) {
  // Plain decimal text, no padding.
  auto trimmed = [](int64_t n) { return std::to_string(n); };
  std::string line = "START |";
  // Eleven fields in fixed order, each followed by "|"; LORLIMO alone chooses between ONLINE and
  // OFFLINE.
  for (const std::string& field :
       {console_kind, c.settings.CVKANZ, c.settings.vkaus_text, c.settings.debug_text, c.reg.CIDNR,
        trimmed(c.paths.NPATH), trimmed(c.settings.NWWWEAN), trimmed(c.settings.NRUNDEN), c.reg.CSOFTVER,
        c.tse.CTSEID, std::string(c.tse.LORLIMO ? "ONLINE" : "OFFLINE")}) {
    line += field + "|";
  }
  return line;
}

}  // namespace reg
