/*
 * Builds the print job text of a receipt or delivery note and writes it as a numbered job file.
 * TEXTJOB opens the form, article and receipt tables. DATHOME gives the sender, DATKSDATA fills
 * the customer variables, and GDIKOP (or a fixed rule) gives the copy count. It then assembles
 * command lines, headers, one template line per receipt row with page breaks, filler and footer,
 * expands the variables and passes the text to write_job under a name from NAMEJOB. The job
 * counter is module state shared by NAMEJOB, set_job_counter and job_counter. Every function here
 * that selects a work area restores the one it found.
 */
#include "register/documents/textjob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/date.h"
#include "platform/xbase/number.h"
#include "register/documents/seams.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/settings.h"

namespace documents {

namespace {

using xbase::Value;

const char kCrLf[] = "\r\n";
// The highest counter value; one more wraps to 0. Names therefore run from 99900000 to 99999998.
constexpr int64_t kCounterWrap = 99998;

// Starts at 0, so the first NAMEJOB of a run tries 99900001 unless set_job_counter ran before.
int64_t& counter() {
  static int64_t c = 0;
  return c;
}

// NPATH 2 puts jobs under extra/Durvel/tmp of CDIR and any other value under tmp. Trailing slashes
// of CDIR are stripped first, so "/x/" gives "/x/tmp".
std::string job_folder() {
  const auto& p = reg::ctx().paths;
  std::string dir = p.CDIR;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + (p.NPATH == 2 ? "/extra/Durvel/tmp" : "/tmp");
}

std::string job_name(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "999%05lld", static_cast<long long>(n));
  return buf;
}

dbf::Table* table_of(const shared::DBFSTATUS& st) { return dbf::workspace().table(st.area); }

std::string text_of(dbf::Table* t, std::string_view field) {
  Value v = t->get(field);
  return v.is_text() ? v.as_text() : std::string();
}

int field_width(dbf::Table* t, std::string_view field) {
  int i = t->field_index(field);
  return i < 0 ? 0 : t->field(i).length;
}

// Value numbers count from 1. Zero, or a number past the end, gives 0.0, so a short ASUM reads as
// zero amounts; agut works the same way.
double asum(size_t value_number) {
  const auto& a = reg::ctx().receipt.ASUM;
  return value_number >= 1 && value_number <= a.size() ? a[value_number - 1] : 0.0;
}

double agut(size_t value_number) {
  const auto& a = reg::ctx().receipt.AGUT;
  return value_number >= 1 && value_number <= a.size() ? a[value_number - 1] : 0.0;
}

std::string money(double v, const char* mask) { return xbase::transform(Value(v), mask); }

// pos moves past the inserted text, so a replacement that itself contains `from` is not replaced
// again. An empty `from` would never advance, hence the early return.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// "9.50" for a line template: at most 10 characters with 2 decimals, no blanks.
std::string plain_amount(double v) { return trim(str_num(v, 10, 2)); }

// The pieces of expression text that stand for the placeholders of one line.
struct LineFill {
  // Each member is expression text: pos, num and txt carry their own quotes, as in "\" 1\"", while
  // anz, evp and gvp are bare numbers.
  std::string pos, num, txt, anz, rab, evp, gvp;
  bool blank_prices = false;  // delivery note: the picture-formatter price texts become blanks
  bool with_prices = true;    // EVP and GVP are replaced
};

std::string quoted(std::string_view text) { return "\"" + TXT2GDI(text) + "\""; }

// Replaces each placeholder of the template in one pass: an inserted text is never searched again.
std::string fill_template(std::string_view tpl, const LineFill& f) {
  // Ten blanks in quotes, as wide as the picture '@E 999,999.99' prints.
  static const std::string kBlankPrice = "\"" + std::string(10, ' ') + "\"";
  // At each position the first matching entry wins, so the TRANSFORM forms are tried before bare
  // EVP and GVP. "+RAB" takes its plus sign along, which is why rab starts with '+'. Matches are
  // plain text, so a placeholder inside a longer word is replaced too. With with_prices false,
  // bare EVP and GVP stay in the template.
  std::vector<std::pair<std::string_view, const std::string*>> table;
  if (f.blank_prices) {
    table.push_back({"TRANSFORM(EVP,'@E 999,999.99')", &kBlankPrice});
    table.push_back({"TRANSFORM(GVP,'@E 999,999.99')", &kBlankPrice});
  }
  table.push_back({"+RAB", &f.rab});
  table.push_back({"POS", &f.pos});
  table.push_back({"NUM", &f.num});
  table.push_back({"TXT", &f.txt});
  table.push_back({"ANZ", &f.anz});
  if (f.with_prices) {
    table.push_back({"EVP", &f.evp});
    table.push_back({"GVP", &f.gvp});
  }
  std::string out;
  size_t i = 0;
  // One left-to-right pass. Inserted text goes straight to out and is never scanned again, so an
  // article text containing "NUM" stays as it is.
  while (i < tpl.size()) {
    bool hit = false;
    for (const auto& [ph, value] : table) {
      if (tpl.substr(i, ph.size()) == ph) {
        out += *value;
        i += ph.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += tpl[i++];
  }
  return out;
}

// Creates the job file under `path` only when no file has that name, complete or not at all: the text
// goes to a hidden temporary file, which is then linked under the job name (refused when the name is
// taken) and removed. On a taken name the next free name is used. False when nothing could be written.
bool write_job(std::string path, const std::string& text) {
  // Tries at most 100 names. Each taken name, whether the temporary or the final one, switches to
  // a fresh name from NAMEJOB, which also advances the job counter.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string final_path = sys::resolve(path);
    const size_t slash = final_path.rfind('/');
    // The temporary sits in the same folder as the job, so link stays within one file system;
    // tmp/99900001 uses tmp/.99900001.tmp.
    const std::string tmp = final_path.substr(0, slash + 1) + "." + final_path.substr(slash + 1) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) {
        path = NAMEJOB();
        continue;
      }
      return false;
    }
    size_t done = 0;
    bool ok = true;
    // write may store fewer bytes than asked, so it loops. EINTR retries; zero or any other error
    // stops with failure.
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // fsync and close are both always run, and ok keeps any failure. On failure the temporary is
    // removed and no job file appears.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ::unlink(tmp.c_str());
      return false;
    }
    // link fails with EEXIST rather than replacing an existing file, so a job already under that
    // name is never overwritten. errno is saved before unlink can change it. The temporary goes in
    // every case, because the data now lives under the job name.
    const int linked = ::link(tmp.c_str(), final_path.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) return true;
    if (err != EEXIST) return false;
    shared::LOGBUCH("JOB " + final_path + " vorhanden");
    path = NAMEJOB();
  }
  return false;
}

}  // namespace

void set_job_counter(int64_t value) { counter() = value; }
int64_t job_counter() { return counter(); }

// Advances the counter first, then returns the first name that doesn't exist in the job folder;
// from 99998 the next try is 0, giving 99900000. After 99999 taken names it returns the next one
// anyway. A file created between this check and write_job makes its link fail, and write_job then
// asks for another name.
std::string NAMEJOB() {
  const std::string folder = job_folder();
  for (int64_t tries = 0; tries <= kCounterWrap; ++tries) {
    counter() = counter() + 1;
    if (counter() > kCounterWrap) counter() = 0;
    std::string path = folder + "/" + job_name(counter());
    if (!sys::exists(path)) return path;
  }
  counter() = counter() + 1;
  if (counter() > kCounterWrap) counter() = 0;
  return folder + "/" + job_name(counter());
}

// The result always has four lines. If MD1000 can't be opened they are Poskasse, Kasse and two
// empty lines; otherwise they are MD04 to MD07 of its first record in current order, trimmed.
std::vector<std::string> DATHOME() {
  const int before = dbf::workspace().selected();
  std::vector<std::string> lines = {"Poskasse", "Kasse", "", ""};
  shared::DBFSTATUS st = shared::DBFOPEN("MD1000");
  if (!st.empty()) {
    dbf::Table* t = table_of(st);
    t->go_top();
    lines = {trim(text_of(t, "MD04")), trim(text_of(t, "MD05")), trim(text_of(t, "MD06")),
             trim(text_of(t, "MD07"))};
    shared::DBFCLOSE(st);
  }
  dbf::workspace().select(before);
  return lines;
}

// Every R_ variable is first set to blanks: the width of its field, 7 for R_KDNR and 30 for the
// memos. A customer that isn't found, or a missing index, still leaves fixed-width values.
void DATKSDATA(int64_t customer, FormVars& vars) {
  const int before = dbf::workspace().selected();
  shared::DBFSTATUS st = shared::DBFOPEN("KS1000");
  if (st.empty()) {
    dbf::workspace().select(before);
    return;
  }
  dbf::workspace().select(st.area);
  dbf::Table* t = table_of(st);
  // The customer number is sought in order 5 of this index list; without the index, the blanks set
  // below stay.
  const bool indexed = shared::DBFINDEX({"KS1001", "KS1002", "KS1003", "KS1004", "KS1005", "KS1006", "KS1007",
                                         "KS1008"})
                           .ok() &&
                       t->set_order(5).ok();
  auto blanks = [&](std::string_view f) { return Value(std::string(field_width(t, f), ' ')); };
  vars.set("R_KDNR", Value(std::string(7, ' ')));
  const std::pair<const char*, const char*> widths[] = {
      {"R_ANRE", "KS06"}, {"R_NAME1", "KS07"}, {"R_NAME2", "KS08"},  {"R_NAME3", "KS06"},
      {"R_ORT", "KS12"},  {"R_LAND", "KS10"},  {"R_TEL", "KS17"},    {"R_FAX", "KS19"},
      {"R_MAIL", "KS18"}, {"R_PERSON", "KS16"}, {"R_PLZ", "KS11"},   {"R_STRASSE", "KS09"}};
  for (const auto& [var, field] : widths) vars.set(var, blanks(field));
  for (const char* m : {"R_MEMO1", "R_MEMO2", "R_MEMO3"}) vars.set(m, Value(std::string(30, ' ')));
  if (indexed) t->seek(Value(customer), dbf::SeekMode::kExact);
  if (indexed && t->found() && !t->eof()) {
    std::string kdnr = str_num(static_cast<double>(customer), 7, 0);
    // Above 9000000, or strictly between 5000000 and 6000000, KS05 right-aligned to 7 replaces the
    // number. 5100000 shows KS05; 6000000 shows "6000000".
    if (customer > 9000000 || (customer > 5000000 && customer < 6000000)) {
      kdnr = pad_left(trim(text_of(t, "KS05")), 7);
    }
    vars.set("R_KDNR", Value(kdnr));
    // The mapped fields are copied unpadded; R_LAND, R_TEL, R_PLZ and R_STRASSE are then
    // overwritten below. R_NAME3 reads KS06, the same field as R_ANRE.
    for (const auto& [var, field] : widths) vars.set(var, Value(text_of(t, field)));
    if (trim(text_of(t, "KS10")).empty()) vars.set("R_LAND", Value(pad_right("D", field_width(t, "KS10"))));
    vars.set("R_TEL", Value(text_of(t, "KS17")));
    Value memo = t->get("KS35");
    std::vector<std::string> lines = memo_lines(memo.is_text() ? memo.as_text() : std::string(), 79);
    const char* memo_vars[] = {"R_MEMO1", "R_MEMO2", "R_MEMO3"};
    for (size_t k = 0; k < 3; ++k) {
      vars.set(memo_vars[k], Value(pad_right(k + 2 < lines.size() ? lines[k + 2] : std::string(), 79)));
    }
    const std::string pobox = text_of(t, "KS14");
    // With a PO box, KS15 is the postcode when set and KS11 otherwise, and the street becomes
    // "POSTFACH <box>" padded to the width of KS09.
    if (!trim(pobox).empty()) {
      const std::string pobox_plz = text_of(t, "KS15");
      vars.set("R_PLZ", Value(trim(pobox_plz).empty() ? text_of(t, "KS11") : pobox_plz));
      vars.set("R_STRASSE", Value(pad_right("POSTFACH " + pobox, field_width(t, "KS09"))));
    } else {
      vars.set("R_PLZ", Value(text_of(t, "KS11")));
      vars.set("R_STRASSE", Value(text_of(t, "KS09")));
      const std::string land = rtrim(text_of(t, "KS10"));
      const std::string city = text_of(t, "KS12");
      const std::string city_trim = trim(city);
      const size_t blank = city_trim.find(' ');
      // A foreign country (neither empty, D nor DE) with an empty postcode and a blank in the city
      // takes the city's first word as postcode: KS12 "8000 Zurich" gives R_PLZ "8000" and R_ORT
      // "Zurich". replace_all removes every occurrence of that word from the city.
      if (!land.empty() && land != "D" && land != "DE" && trim(text_of(t, "KS11")).empty() &&
          blank != std::string::npos) {
        const std::string first = city_trim.substr(0, blank);
        std::string rest = city;
        replace_all(rest, first, "");
        vars.set("R_PLZ", Value(first));
        vars.set("R_ORT", Value(trim(rest)));
      }
    }
  }
  shared::DBFCLOSE(st);
  dbf::workspace().select(before);
}

// Kind 1 reads DK09 and kind 2 DK10; any other kind returns 1 without touching a table. The lookup
// tries the customer, then the receipt's NBARKUN, then 0, and the first record found decides. The
// count stays 1 without the table, without its index or without a match.
int64_t GDIKOP(int64_t customer, int kind) {
  if (kind != 1 && kind != 2) return 1;
  const int before = dbf::workspace().selected();
  shared::DBFSTATUS st = shared::DBFOPEN("DK1000");
  int64_t copies = 1;
  if (!st.empty()) {
    dbf::workspace().select(st.area);
    dbf::Table* t = table_of(st);
    if (shared::DBFINDEX({"DK1001"}).ok()) {
      for (int64_t who : {customer, reg::ctx().receipt.NBARKUN, int64_t{0}}) {
        t->seek(Value(who), dbf::SeekMode::kExact);
        if (t->found() && !t->eof()) {
          copies = t->get(kind == 1 ? "DK09" : "DK10").as_integer();
          break;
        }
      }
    }
    shared::DBFCLOSE(st);
  }
  dbf::workspace().select(before);
  return copies;
}

// Returns true on every path; failures show only in the log or as a missing job file. Kind 1 is a
// delivery note and kind 2 takes footer 39; any other kind gets no footer.
bool TEXTJOB(int kind, int64_t number) {
  auto& ws = dbf::workspace();
  const int before = ws.selected();
  auto& rc = reg::ctx();
  const bool delivery = kind == 1;

  std::vector<shared::DBFSTATUS> opened;
  bool all_open = true;
  // All five tables are opened even after one fails, so finish can close exactly those that did
  // open.
  for (const char* name : {"FM1000", "LA1000", "KT2000", "KT3000", "KT8000"}) {
    opened.push_back(shared::DBFOPEN(name));
    all_open = all_open && !opened.back().empty();
  }
  const std::vector<std::string> sender = DATHOME();
  const auto address = seams().BONKUNDE();
  // The first three characters of the ONLINE USER setting, so the default 999001 gives "999" for
  // the BNZ line.
  const std::string user =
      shared::GETINISTR("ONLINE", std::string("USER"), std::string("999001"), shared::settings_file()).substr(0, 3);

  // Closes in reverse opening order and restores the selected area; it always returns true.
  auto finish = [&] {
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
      if (!it->empty()) shared::DBFCLOSE(*it);
    }
    ws.select(before);
    return true;
  };
  if (!all_open) return finish();

  FormVars vars;
  for (const char* v : {"R_KDNR", "R_ANRE", "R_NAME1", "R_NAME2", "R_STRASSE", "R_PLZ", "R_ORT", "R_ANREDE",
                        "R_TEL", "R_FAX", "R_PERSON", "R_LAND", "R_MEMO1", "R_MEMO2", "I_MEMO1", "I_MEMO2",
                        "R_USTID", "R_MEMO3", "R_NAME3", "R_MAIL"}) {
    vars.set(v, Value(""));
  }
  // The counter advances here even when TEXTJOB stops before writing anything.
  const std::string cjob = NAMEJOB();
  vars.set("CJOB", Value(cjob));

  dbf::Table* fm = table_of(opened[0]);
  dbf::Table* la = table_of(opened[1]);
  dbf::Table* kt2 = table_of(opened[2]);
  dbf::Table* kt3 = table_of(opened[3]);
  dbf::Table* kt8 = table_of(opened[4]);
  auto attach = [&](const shared::DBFSTATUS& st, std::initializer_list<std::string_view> names, int order) {
    ws.select(st.area);
    return shared::DBFINDEX(names).ok() && ws.current()->set_order(order).ok();
  };
  // The && chain stops at the first failure and leaves the remaining tables without an index; that
  // exit writes no log line. LA1000 uses order 4 for the KT05 lookup.
  const bool indexed = attach(opened[2], {"KT2001", "KT2002"}, 1) && attach(opened[3], {"KT3001"}, 1) &&
                       attach(opened[4], {"KT8001"}, 1) &&
                       attach(opened[1], {"LA1001", "LA1002", "LA1003", "LA1004", "LA1005", "LA1006"}, 4) &&
                       attach(opened[0], {"FM1001"}, 1);
  if (!indexed) return finish();

  shared::LOGBUCH("Beleg " + std::to_string(kind) + "-" + std::to_string(number) + "||");

  auto memo_of = [](dbf::Table* t, std::string_view f) {
    Value v = t->get(f);
    return v.is_text() ? v.as_text() : std::string();
  };
  // Footer.
  std::string footer;
  // Form 40 holds the delivery-note footer. Form 39 is sought last, so fm stays on it, and header,
  // templates, print mode and margin all come from record 39.
  fm->seek(Value(40), dbf::SeekMode::kExact);
  const bool have40 = fm->found() && !fm->eof();
  const std::string footer40 = have40 ? memo_of(fm, "FM14") : std::string();
  fm->seek(Value(39), dbf::SeekMode::kExact);
  const bool have39 = fm->found() && !fm->eof();
  const bool have_receipt = reg::seek_document(kt2, number, "KT04", reg::kReceiptRegister);
  // A missing form 39 or receipt is logged and ends the job; a missing form 40 only leaves the
  // delivery footer empty.
  if (!have39 || !have_receipt) {
    shared::LOGBUCH("FORMULAR ODER KUNDE FEHLT!");
    return finish();
  }
  const std::string header = memo_of(fm, "FM10");
  const std::string footer39 = memo_of(fm, "FM14");
  const std::string line_tpl = text_of(fm, "FM13");
  const std::string sub_tpl = rtrim(text_of(fm, "FM15"));
  const bool condensed = text_of(fm, "FM12") == "C";
  const int margin = static_cast<int>(fm->get("FM08").as_integer());
  if (delivery) {
    footer = footer40;
    const std::string person = trim(rc.receipt.CPOSPER);
    if (!person.empty()) replace_all(footer, "Unterschrift", person);
  } else if (kind == 2) {
    footer = footer39;
  }

  // Step 7: the receipt's variables and the page budget.
  const int64_t customer = kt2->get("KT07").as_integer();
  int page = 1;
  // Page numbers from 10 on show as "*", so the page field stays one character wide.
  auto snr_text = [&] { return page >= 10 ? std::string("*") : std::to_string(page); };
  vars.set("RENR", Value(str_num(static_cast<double>(number), 7, 0)));
  vars.set("RD", Value(xbase::date_to_dmy(kt2->get("KT05").as_date())));
  vars.set("SNR", Value("1"));
  vars.set("PNR", Value(" 1"));
  // CPOSTYP from its fifth character on; empty when it has four characters or fewer.
  vars.set("ZART", Value(rc.receipt.CPOSTYP.size() > 4 ? rc.receipt.CPOSTYP.substr(4) : std::string()));
  vars.set("B_NAME1", Value("Poskasse"));
  for (const char* v : {"B_NN", "PO1", "POS", "NUM", "TXT", "ANZ", "EVP", "GVP"}) vars.set(v, Value(""));
  vars.set("RAB", Value("  "));
  // Lines per page: 87 condensed, 68 normal. allowance counts the header and footer 39 lines at
  // width 120. With 20 header and 10 footer lines in normal print, the check before a row breaks
  // once 37 lines are used (37 + 30 + 2 = 69 > 68).
  const int budget = condensed ? 87 : 68;
  const int allowance =
      static_cast<int>(memo_lines(header, 120).size() + memo_lines(footer39, 120).size());
  int used = 0;

  // Step 8: the command lines.
  int64_t copies = 1;
  // Register 0024 ignores the copy table: one copy for kind 2 with ASUM value 6 above zero, two in
  // every other case.
  if (rc.reg.CIDNR == "0024") {
    copies = (kind == 2 && asum(6) > 0) ? 1 : 2;
  } else {
    copies = GDIKOP(customer, kind);
  }
  char idn[32];
  // The last seven digits of the number, zero-filled, follow 019, so number 12345 gives IDN
  // 0190012345.
  std::snprintf(idn, sizeof idn, "%07lld", static_cast<long long>(number % 10000000));
  std::string job;
  job += "@@ BTR Kassenbon " + std::to_string(number) + kCrLf;
  job += std::string("@@ IDN 019") + idn + kCrLf;
  job += "@@ SDN " + trim(sender.empty() ? std::string() : sender[0]) + kCrLf;
  job += "@@ NMR " + trim(rc.settings.CPRINT) + kCrLf;
  job += std::string(condensed ? "@@ MSG 3" : "@@ MSG 1") + kCrLf;
  job += std::string("@@ FRM 1") + kCrLf;
  job += "@@ WDH " + str_num(static_cast<double>(copies), 1, 0) + kCrLf;
  job += "@@ BNZ " + user + kCrLf;

  // Step 9: customer and address.
  DATKSDATA(customer, vars);
  if (address && address->size() >= 5) {
    const char* names[] = {"R_NAME1", "R_NAME2", "R_STRASSE", "R_PLZ", "R_ORT"};
    for (size_t k = 0; k < 5; ++k) vars.set(names[k], Value((*address)[k]));
  }

  // Step 10: the first header.
  auto place_header = [&] {
    std::string h = header;
    replace_all(h, "###", snr_text());
    job += h;
    if (delivery) {
      replace_all(job, "K A S S E N B O N      ", "L I E F E R S C H E I N");
      replace_all(job, "B O N                  ", "L I E F E R S C H E I N");
      replace_all(job, "E-Preis", std::string(7, ' '));
      replace_all(job, "G-Preis", std::string(7, ' '));
    }
  };
  place_header();

  double net1 = 0, net2 = 0;
  int position = 0;
  // Placeholders are filled first, then the line is evaluated as an expression over vars. Each
  // call counts one line toward the page budget.
  auto template_line = [&](const std::string& tpl, const LineFill& f) {
    job += eval_template(fill_template(tpl, f), vars) + kCrLf;
    ++used;
  };

  // TSE, article and voucher lines come only when the receipt has rows; otherwise only filler
  // stands between header and footer.
  if (reg::seek_document(kt3, number, "KT04", reg::kLineRegister)) {
    // Step 11: the TSE lines.
    if (reg::seek_document(kt8, number, "KT00", reg::kSignatureRegister)) {
      // FM08 gives the margin in blanks; zero or less gives none. part takes 1-based inclusive
      // positions, returns empty when the start lies past the end, and shortens at the end, so 56
      // to 155 gives up to 100 characters.
      const std::string pad(margin > 0 ? static_cast<size_t>(margin) : 0, ' ');
      const std::string start = text_of(kt8, "KT03");
      const std::string end = text_of(kt8, "KT04");
      const std::string sig = text_of(kt8, "KT07");
      auto part = [](const std::string& s, size_t from, size_t to) {  // characters from..to, counted from 1
        return from - 1 < s.size() ? s.substr(from - 1, to - from + 1) : std::string();
      };
      job += pad + "START/ENDE " + part(start, 1, 10) + " " + part(start, 12, 19) + "/" + part(end, 12, 19) +
             " TRANSAKTION " + trim(str_num(kt8->get("KT02").as_number(), 9, 0)) + " SIGNATUR " +
             trim(str_num(kt8->get("KT06").as_number(), 10, 0)) + kCrLf;
      job += pad + "SERIAL " + reg::KASSENNR(kt8->get("KT08").as_integer()) + " PR\x9a" "FWERT " +
             part(sig, 1, 55) + kCrLf;
      job += pad + part(sig, 56, 155) + kCrLf;
      job += kCrLf;
      // All four lines count toward the budget, the empty one included.
      used += 4;
    }
    // Step 12: the receipt lines.
    while (!kt3->eof() && kt3->get("KT04").as_integer() == number) {
      // Rows that own_document rejects are skipped and get no position number.
      if (!reg::own_document(kt3, reg::kLineRegister)) {
        kt3->skip(1);
        continue;
      }
      // Breaks come only before a row, so a row with many sub-lines can run past the budget. The
      // form feed ends the page, and place_header prints the new page number.
      if (used + allowance + 2 > budget) {
        used = 0;
        ++page;
        vars.set("SNR", Value(snr_text()));
        job += '\f';
        place_header();
      }
      std::string code, text, text2;
      // An article found by KT05 gives code and texts through TXT2GDI. A missing one gives blanks
      // of the field widths and DIVERSE. A non-blank KT12 on the row replaces the article text.
      la->seek(kt3->get("KT05"), dbf::SeekMode::kExact);
      if (la->found() && !la->eof()) {
        code = TXT2GDI(text_of(la, "LA05"));
        text = TXT2GDI(text_of(la, "LA06"));
        text2 = TXT2GDI(text_of(la, "LA07"));
      } else {
        code = std::string(field_width(la, "LA05"), ' ');
        text = pad_right("DIVERSE", field_width(la, "LA06"));
        text2 = std::string(field_width(la, "LA07"), ' ');
      }
      const std::string own_text = text_of(kt3, "KT12");
      if (!trim(own_text).empty()) text = TXT2GDI(own_text);
      ++position;
      const double qty = kt3->get("KT06").as_number();
      const double total = kt3->get("KT09").as_number();
      // A negative quantity with a positive total makes the total negative: qty -2 with total 9.00
      // gives -9.00. The net sums of VAT groups 1 and 2 take the same sign; other groups add to
      // neither.
      const double sign = (qty < 0 && total > 0) ? -1 : 1;
      const double signed_total = total * sign;
      const int64_t vat = kt3->get("KT10").as_integer();
      if (vat == 1) net1 += seams().POSNETTO(total, 1) * sign;
      if (vat == 2) net2 += seams().POSNETTO(total, 2) * sign;
      const double unit = kt3->get("KT08").as_number();
      const double per = kt3->get("KT07").as_number();
      // qty times unit over per, rounded to cents. When it differs from the signed total, the
      // discount is 100 minus total*100/undiscounted: 2 x 10.00 per 1 with total 18.00 gives 10,
      // written as +"10".
      const double undiscounted = xbase::round_muldiv(qty, unit, per, 2);
      LineFill f;
      f.pos = "\"" + str_num(position, 2, 0) + "\"";
      f.num = "\"" + code + "\"";
      f.txt = "\"" + text + "\"";
      f.anz = trim(str_num(qty, 10, 0));
      if (undiscounted == signed_total) {
        f.rab = "+  ";
      } else {
        f.rab = "+\"" + str_num(100 - xbase::safe_div(signed_total * 100, undiscounted), 2, 0) + "\"";
      }
      // EVP is the price of one unit, unit / per when per is above 1, so 12.00 per 10 gives 1.20;
      // GVP is the signed total.
      f.evp = plain_amount(per > 1 ? unit / per : unit);
      f.gvp = plain_amount(signed_total);
      f.blank_prices = delivery;
      f.with_prices = !delivery;
      template_line(line_tpl, f);
      // Sub-lines copy the line's values and replace only the text: LA07 when not blank, each
      // 35-wide line of KT13, and "# <serial>" from KT11. A sub-template starting with SPACE adds
      // an empty line after them.
      if (!sub_tpl.empty()) {
        auto sub_line = [&](const std::string& t) {
          LineFill s = f;
          s.txt = "\"" + t + "\"";
          template_line(sub_tpl, s);
        };
        if (!trim(text2).empty()) sub_line(text2);
        Value memo = kt3->get("KT13");
        if (memo.is_text() && !trim(memo.as_text()).empty()) {
          for (const auto& l : memo_lines(memo.as_text(), 35)) sub_line(TXT2GDI(pad_right(l, 35)));
        }
        const std::string serial = trim(text_of(kt3, "KT11"));
        if (!serial.empty()) sub_line(TXT2GDI("# " + serial));
        if (sub_tpl.compare(0, 5, "SPACE") == 0) {
          job += kCrLf;
          ++used;
        }
      }
      kt3->skip(1);
    }
    // Step 13: the voucher line.
    if (agut(2) != 0) {
      ++position;
      LineFill f;
      f.pos = "\"" + str_num(position, 2, 0) + "\"";
      f.num = quoted(pad_right("GU", 30));
      f.txt = quoted(pad_right("GUTSCHEIN " + trim(str_num(agut(3), 10, 0)), 30));
      f.anz = "1";
      f.rab = "+  ";
      f.evp = f.gvp = plain_amount(-agut(2));
      template_line(line_tpl, f);
    }
  }
  // Step 14: filler.
  while (budget > used + allowance) {
    job += kCrLf;
    ++used;
  }
  // Step 15: the variables that only header and footer see.
  const char* amount_mask = "@E 9,999,999.99";
  vars.set("LA", Value("SELBSTABHOLER"));
  vars.set("AW", Value("EUR"));
  vars.set("M1", Value(str_num(rc.reg.NMWST1, 2, 0)));
  vars.set("M2", Value(str_num(rc.reg.NMWST2, 2, 0)));
  for (const char* v : {"VT", "A4", "A5", "A6", "A8", "A9"}) vars.set(v, Value(money(0, amount_mask)));
  vars.set("A1", Value(money(net1, amount_mask)));
  vars.set("A2", Value(money(net2, amount_mask)));
  vars.set("A3", Value(money(asum(3), amount_mask)));
  vars.set("A7", Value(money(asum(6), amount_mask)));
  // With an amount in VAT group 2 (ASUM value 5 above zero), each rate line shows rate, % and its
  // amount. Otherwise MWSTZ1 shows only the first rate and MWSTZ2 the amount of ASUM value 4.
  if (asum(5) > 0) {
    vars.set("MWSTZ1", Value(str_num(rc.reg.NMWST1, 2, 0) + "%" + money(asum(4), "@E 99,999.99")));
    vars.set("MWSTZ2", Value(str_num(rc.reg.NMWST2, 2, 0) + "%" + money(asum(5), "@E 99,999.99")));
  } else {
    vars.set("MWSTZ1", Value("MWST    " + str_num(rc.reg.NMWST1, 2, 0) + " %"));
    vars.set("MWSTZ2", Value(money(asum(4), amount_mask)));
  }
  // Step 16: footer, expansion, the file.
  job += footer;
  job += '\f';
  // EXPAND replaces the variables in the whole text, header and footer included. Leading blanks,
  // tabs and line ends are cut before writing.
  job = EXPAND(job, vars) + kCrLf;
  const size_t first = job.find_first_not_of(" \t\r\n");
  // A failed write is only logged; the hand-off below still runs.
  if (!write_job(cjob, first == std::string::npos ? std::string() : job.substr(first))) {
    shared::LOGBUCH("JOB " + cjob + " nicht geschrieben");
  }
  // GDIDATA has no default, so the empty std::function is checked before the call.
  if (rc.paths.NPATH == 1 && seams().GDIDATA) seams().GDIDATA();
  return finish();
}

}  // namespace documents
