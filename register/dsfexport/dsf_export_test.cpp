// The fiscal export on a generated installation with a fixture period written straight into the tables:
// two closings of this register (cash, card, voucher and return receipts, a delivery note, a deposit, a
// payout, a voucher sale), a receipt after the last closing, one outside the period, and another
// register's rows under the same numbers. Every file is checked against the description file index.xml as
// this test reads it (names, header, columns, number and text forms, lengths), the money is added up per
// receipt and per closing, and the failures leave the previous set alone. The number forms and the
// network address on their own.
#include "register/dsfexport/dsf_export.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/state/context.h"
#include "register/lookup/pickers.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "register/state/text.h"
#include "register/testing/demo_register.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/closing_table.h"
#include "tools/demo_data.h"
#include "tools/demo_install.h"

namespace reg {
namespace {

namespace fs = std::filesystem;
using xbase::Value;

std::string read_all(const std::string& path) { return testing_support::slurp(path); }

// ---- The description file, read by the test itself -------------------------------------------------

struct XmlColumn {
  std::string name;
  bool numeric = false;
  int accuracy = 0;  // numeric: decimals (none declared: whole number)
  int max_length = 0;
};
struct XmlTable {
  std::string url;
  std::string decimal, grouping, column_delimiter, record_delimiter, encapsulator;
  bool utf8 = false;
  int from = 1;
  std::vector<XmlColumn> columns;
};

std::string tag(const std::string& block, const std::string& name) {
  std::smatch m;
  if (std::regex_search(block, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return m[1];
  return "";
}

std::string unescape(std::string s) {
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&#xD;", "\r"}, {"&#xA;", "\n"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  }
  return s;
}

std::vector<XmlTable> read_index(const std::string& xml) {
  std::vector<XmlTable> out;
  size_t pos = 0;
  while ((pos = xml.find("<Table>", pos)) != std::string::npos) {
    size_t end = xml.find("</Table>", pos);
    const std::string block = xml.substr(pos, end - pos);
    pos = end;
    XmlTable t;
    t.url = tag(block, "URL");
    t.utf8 = block.find("<UTF8 />") != std::string::npos;
    t.decimal = tag(block, "DecimalSymbol");
    t.grouping = tag(block, "DigitGroupingSymbol");
    t.column_delimiter = unescape(tag(block, "ColumnDelimiter"));
    t.record_delimiter = unescape(tag(block, "RecordDelimiter"));
    t.encapsulator = unescape(tag(block, "TextEncapsulator"));
    t.from = std::atoi(tag(block, "From").c_str());
    size_t c = 0;
    while ((c = block.find("<VariableColumn>", c)) != std::string::npos) {
      size_t ce = block.find("</VariableColumn>", c);
      const std::string col = block.substr(c, ce - c);
      c = ce;
      XmlColumn x;
      x.name = tag(col, "Name");
      x.numeric = col.find("<Numeric") != std::string::npos;
      x.accuracy = std::atoi(tag(col, "Accuracy").c_str());
      x.max_length = std::atoi(tag(col, "MaxLength").c_str());
      t.columns.push_back(x);
    }
    out.push_back(t);
  }
  return out;
}

// ---- The files, read as a reader of the description file reads them ----------------------------------

struct Field {
  std::string text;
  bool quoted = false;
};
using Row = std::vector<Field>;

// Splits a file into rows of fields by the declared delimiters; false when a row is not ended.
bool parse_csv(const std::string& data, const XmlTable& t, std::vector<Row>& rows) {
  const char sep = t.column_delimiter[0], quote = t.encapsulator[0];
  size_t i = 0;
  while (i < data.size()) {
    Row row;
    for (;;) {
      Field f;
      if (i < data.size() && data[i] == quote) {
        f.quoted = true;
        ++i;
        for (;;) {
          if (i >= data.size()) return false;
          if (data[i] == quote) {
            if (i + 1 < data.size() && data[i + 1] == quote) {
              f.text += quote;
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          f.text += data[i++];
        }
      } else {
        while (i < data.size() && data[i] != sep && data.compare(i, t.record_delimiter.size(), t.record_delimiter) != 0) {
          f.text += data[i++];
        }
      }
      row.push_back(f);
      if (i < data.size() && data[i] == sep) {
        ++i;
        continue;
      }
      if (data.compare(i, t.record_delimiter.size(), t.record_delimiter) != 0) return false;
      i += t.record_delimiter.size();
      break;
    }
    rows.push_back(row);
  }
  return true;
}

bool valid_utf8(const std::string& s, size_t* chars) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += len;
  }
  if (chars) *chars = n;
  return true;
}

// A numeric field in the declared form: decimal symbol, exactly the declared decimals, no grouping.
bool parse_number(const std::string& text, const XmlTable& t, int accuracy, double& out) {
  const std::string digits = accuracy > 0 ? "^-?[0-9]+\\" + t.decimal + "[0-9]{" + std::to_string(accuracy) + "}$"
                                          : std::string("^-?[0-9]+$");
  if (!std::regex_match(text, std::regex(digits))) return false;
  std::string c = text;
  if (accuracy > 0) c[c.find(t.decimal)] = '.';
  out = std::strtod(c.c_str(), nullptr);
  return true;
}

// The rows of every file by column name.
struct Export {
  std::map<std::string, std::vector<std::map<std::string, std::string>>> files;
  std::vector<std::map<std::string, std::string>>& operator[](const std::string& f) { return files[f]; }
};

double num(const std::string& text) {
  std::string c = text;
  for (char& ch : c) {
    if (ch == ',') ch = '.';
  }
  return std::strtod(c.c_str(), nullptr);
}

int64_t cents(double v) { return std::llround(v * 100); }

// Checks every file of the folder against the description file and reads it.
void check_against_index(const std::string& folder, const std::vector<XmlTable>& index, Export& out) {
  std::set<std::string> expected;
  for (const XmlTable& t : index) expected.insert(t.url);
  std::set<std::string> present;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name != "index.xml" && name != "gdpdu-01-09-2004.dtd") present.insert(name);
  }
  EXPECT_EQ(present, expected) << "exactly the files the description file names, no temporary ones";
  for (const XmlTable& t : index) {
    SCOPED_TRACE(t.url);
    ASSERT_TRUE(t.utf8);
    ASSERT_EQ(t.from, 2);
    const std::string data = read_all(folder + "/" + t.url);
    ASSERT_TRUE(valid_utf8(data, nullptr));
    ASSERT_FALSE(data.compare(0, 3, "\xEF\xBB\xBF") == 0) << "no byte-order mark";
    std::vector<Row> rows;
    ASSERT_TRUE(parse_csv(data, t, rows)) << "every row ended by the record delimiter";
    ASSERT_GE(rows.size(), 1u);
    // The header: the column names in their order.
    ASSERT_EQ(rows[0].size(), t.columns.size());
    for (size_t i = 0; i < t.columns.size(); ++i) EXPECT_EQ(rows[0][i].text, t.columns[i].name);
    for (size_t r = 1; r < rows.size(); ++r) {
      const Row& row = rows[r];
      ASSERT_EQ(row.size(), t.columns.size()) << "row " << r;
      std::map<std::string, std::string> named;
      for (size_t i = 0; i < row.size(); ++i) {
        const XmlColumn& col = t.columns[i];
        const Field& f = row[i];
        if (col.numeric) {
          EXPECT_FALSE(f.quoted) << col.name;
          double v;
          EXPECT_TRUE(f.text.empty() || parse_number(f.text, t, col.accuracy, v))
              << col.name << " row " << r << ": " << f.text;
        } else {
          EXPECT_TRUE(f.quoted) << col.name << " row " << r;
          size_t chars = 0;
          EXPECT_TRUE(valid_utf8(f.text, &chars));
          EXPECT_LE(chars, static_cast<size_t>(col.max_length)) << col.name << ": " << f.text;
        }
        named[col.name] = f.text;
      }
      out[t.url].push_back(named);
    }
  }
}

// ---- The fixture ----------------------------------------------------------------------------------

struct Line {
  int64_t article;
  double quantity;
  double price;
  double total;  // without sign, as the booking stores it
  int64_t vat;
  std::string text = "";
};

constexpr int64_t kA = tools::kFirstArticleId + 1, kB = tools::kFirstArticleId + 2,
                  kC = tools::kFirstArticleId + 3, kMissing = 9999999;
constexpr int64_t kCash = 999, kCard = 2, kOther = 5;

class DsfExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_.otherwise = 1;
    ASSERT_TRUE(testing_support::open_demo_register(
        dir_, {.articles = articles_, .headless = false, .ui = &ui_, .npath = 2, .kasse = 1}, &folder_));
    ReceiptState& r = ctx().receipt;
    r.NARTBAR = kCash;
    r.NARTEC = kCard;
    r.CPOSUSE = "007-Anna";
    r.CPOSLAG = "999-Hauptlager";
    r.CPOSKUN = "Barkunde";
    r.NPOSKUN = 9999999;
    ckid_ = KASSENID();
    // The installation's export folder with the description file the project ships.
    const char* source = std::getenv("KASSE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    dsf_ = dir_.file("dsf");
    fs::create_directories(dsf_);
    index_xml_ = read_all(std::string(source) + "/dsf/index.xml");
    ASSERT_FALSE(index_xml_.empty());
    fs::copy_file(std::string(source) + "/dsf/index.xml", dsf_ + "/index.xml");
    // A desktop opener that notes what it was asked to open.
    fs::create_directories(dir_.file("bin"));
    {
      std::ofstream s(dir_.file("bin/xdg-open"));
      s << "#!/bin/sh\nprintf '%s' \"$1\" > " << dir_.file("opened.tmp") << " && mv " << dir_.file("opened.tmp")
        << " " << dir_.file("opened") << "\n";
    }
    fs::permissions(dir_.file("bin/xdg-open"), fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }
  std::unique_ptr<dbf::Table> open(const std::string& name, std::vector<std::string> indexes = {}) {
    return testing_support::open_table(folder_ + "/DATEN", folder_ + "/INDEX", name, indexes);
  }
  // `closed_by`: the number of the closing that closed the receipt, as the closing keeps it (0: none kept).
  void header(int64_t number, int64_t type, int64_t state, int64_t kasse = 1, int64_t closed_by = 0) {
    auto kt2 = open("KT2000", {"KT2001", "KT2002"});
    ASSERT_TRUE(kt2->append().ok());
    kt2->put("KT04", Value(number));
    kt2->put("KT05", Value(day1_));
    kt2->put("KT08", Value(type));
    kt2->put("KT10", Value(state));
    if (closed_by > 0) kt2->put("KT14", Value(closed_by));
    kt2->put("KT16", Value(kasse));
    ASSERT_TRUE(kt2->commit().ok());
  }
  void lines(int64_t number, const std::vector<Line>& lines, int64_t kasse = 1) {
    auto kt3 = open("KT3000", {"KT3001"});
    for (const Line& l : lines) {
      ASSERT_TRUE(kt3->append().ok());
      kt3->put("KT04", Value(number));
      kt3->put("KT05", Value(l.article));
      kt3->put("KT06", Value(l.quantity));
      kt3->put("KT07", Value(int64_t{1}));
      kt3->put("KT08", Value(l.price));
      kt3->put("KT09", Value(l.total));
      kt3->put("KT10", Value(l.vat));
      kt3->put("KT12", Value(l.text));
      kt3->put("KT14", Value(kasse));
      ASSERT_TRUE(kt3->commit().ok());
    }
  }
  void book(int64_t number, xbase::Date date, int64_t kind, const std::string& text, double net, double vat_full,
            double gross, int64_t kasse = 1, double vat_reduced = 0, const std::string& time = "12:34:56") {
    auto kt5 = open("KT5000", {"KT5001", "KT5002"});
    ASSERT_TRUE(kt5->append().ok());
    kt5->put("KT01", Value(date));
    kt5->put("KT04", Value(number));
    kt5->put("KT05", Value(time));
    kt5->put("KT10", Value(vat_reduced));
    kt5->put("KT06", Value(kind));
    kt5->put("KT07", Value(text));
    kt5->put("KT08", Value(net));
    kt5->put("KT09", Value(vat_full));
    kt5->put("KT11", Value(gross));
    kt5->put("KT13", Value(kasse));
    ASSERT_TRUE(kt5->commit().ok());
  }
  void redeem(int64_t receipt, int64_t voucher, double amount, int64_t kasse = 1) {
    auto gp = open("GP1000", {"GP1001", "GP1002"});
    ASSERT_TRUE(gp->append().ok());
    gp->put("GP04", Value(voucher));
    gp->put("GP05", Value(receipt));
    gp->put("GP06", Value(kasse));
    gp->put("GP07", Value(amount));
    ASSERT_TRUE(gp->commit().ok());
  }
  void closing(const std::string& id, int64_t number, xbase::Date day, int64_t first, int64_t last, double all,
               double cash, const std::string& time = "") {
    auto kt7 = open("KT7000");
    const std::string d = xbase::date_to_dtos(day);
    const std::string date = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
    ASSERT_TRUE(kt7->append().ok());
    kt7->put("KT00", Value(id));
    kt7->put("KT01", Value(date + "T" + (time.empty() ? "20:00:0" + std::to_string(number) : time)));
    kt7->put("KT02", Value(number));
    kt7->put("KT03", Value(date));
    kt7->put("KT04", Value("2.0"));
    kt7->put("KT05", Value(first));
    kt7->put("KT06", Value(last));
    kt7->put("KT07", Value("M\x81ller \"Laden\" GmbH"));
    kt7->put("KT09", Value("12345"));
    kt7->put("KT11", Value("DEU"));
    kt7->put("KT14", Value(all));
    kt7->put("KT15", Value(cash));
    ASSERT_TRUE(kt7->commit().ok());
  }

  // The fixture period: day1 and day2 with one closing each, documents 96..113; 100 lies before it. The
  // closings were made at 20:00; the documents came before them, the deposit 98 before the first receipt
  // of the day and the payout 113 after the last one, and the receipt 111 after the last closing.
  void write_period() {
    // Closing 1: receipts 101..105; the deposit 98 and the receipt 96 (fractional return, a line without
    // VAT) of the same day.
    book(98, day1_, 3, "Wechselgeld", 100.00, 0, 100.00, 1, 0, "08:00:00");
    header(96, kCash, 1);
    lines(96, {{kA, 1, 11.90, 11.90, 1}, {kB, 1, 5.00, 5.00, 0}, {kC, -0.3, 1.00, 0.30, 1}});
    book(96, day1_, 1, "BON 96", 14.75, 1.85, 16.60, 1, 0, "09:00:00");
    header(101, kCash, 1);
    lines(101, {{kA, 2, 5.95, 11.90, 1}});
    book(101, day1_, 1, "BON 101", 10.00, 1.90, 11.90);
    header(102, kCard, 1);
    lines(102, {{kA, 1, 11.90, 11.90, 1}, {kB, 1, 10.70, 10.70, 2, "Sch\x81rze \"rot\"; gro\xE1"}});
    book(102, day1_, 1, "BON 102", 20.00, 1.90, 22.60, 1, 0.70);
    header(103, kCash, 1);
    lines(103, {{kA, 1, 11.90, 11.90, 1}, {kC, -1, 5.95, 5.95, 1}});
    book(103, day1_, 1, "BON 103", 5.00, 0.95, 5.95);
    book(104, day1_, 3, "Einlage Wechselgeld", 50.00, 0, 50.00);
    header(105, kCash, 1);
    lines(105, {{kA, 1, 11.90, 11.90, 1}, {kB, 1, 10.70, 10.70, 2}});
    redeem(105, 4711, 5.00);
    redeem(105, 4712, 3.00);
    book(105, day1_, 1, "BON 105", 20.00, 1.90, 14.60, 1, 0.70);
    closing(ckid_, 1, day1_, 101, 105, 55.05, 32.45);
    // Closing 2: 106..110.
    header(106, kCash, 1);
    lines(106, {{kA, -1, 11.90, 11.90, 1}});
    book(106, day2_, 2, "BON 106", -10.00, -1.90, -11.90);
    header(107, kOther, 3);
    lines(107, {{kB, 2, 10.70, 21.40, 2}});
    book(107, day2_, 1, "BON 107", 20.00, 0, 21.40, 1, 1.40);
    book(108, day2_, 4, "Auszahlung Porto", -20.00, 0, -20.00);
    header(109, kCard, 1);
    lines(109, {{kMissing, 3, 1.07, 3.21, 2}});
    book(109, day2_, 1, "BON 109", 3.00, 0, 3.21, 1, 0.21);
    book(110, day2_, 5, "Gutschein 4713", 25.00, 0, 25.00);
    book(113, day2_, 4, "Bank", -40.00, 0, -40.00, 1, 0, "19:00:00");
    closing(ckid_, 2, day2_, 106, 110, -8.69, -11.90);
    // After the last closing, and before the period.
    header(111, kCash, 0);
    lines(111, {{kA, 1, 11.90, 11.90, 1}});
    book(111, day2_, 1, "BON 111", 10.00, 1.90, 11.90);
    header(100, kCash, 1);
    lines(100, {{kA, 1, 11.90, 11.90, 1}});
    book(100, first_ - 1, 1, "BON 100", 10.00, 1.90, 11.90);
    // Another register of the installation under the same numbers.
    header(101, kCard, 1, 2);
    lines(101, {{kC, 9, 5.95, 53.55, 1}}, 2);
    lines(103, {{kC, 9, 5.95, 53.55, 1}}, 2);
    redeem(103, 9999, 1.00, 2);
    book(101, day1_, 1, "BON 101", 45.00, 8.55, 53.55, 2);
    book(112, day1_, 3, "Einlage Kasse 2", 10.00, 0, 10.00, 2);
    closing(other_, 1, day1_, 101, 112, 53.55, 0);
  }

  void check_period_set();

  int articles_ = 10;  // the lines' few articles are then read in one pass over the article tables
  testing_support::ScriptedUi ui_;
  testing_support::TempDir dir_;
  std::string folder_, dsf_, ckid_, index_xml_, saved_path_;
  const std::string other_ = "QW99990002";
  const xbase::Date day1_ = xbase::Date::from_ymd(2026, 3, 2), day2_ = xbase::Date::from_ymd(2026, 3, 3);
  const xbase::Date first_ = xbase::Date::from_ymd(2026, 1, 1), last_ = xbase::Date::from_ymd(2026, 12, 31);
};

// Every document of transactions.csv under a closing lies within that closing's first and last document.
void expect_every_document_in_its_closings_range(Export& x) {
  std::map<std::string, std::pair<int64_t, int64_t>> range;
  for (const auto& z : x["cashpointclosing.csv"]) {
    range[z.at("Z_NR")] = {std::stoll(z.at("Z_START_ID")), std::stoll(z.at("Z_ENDE_ID"))};
  }
  for (const auto& t : x["transactions.csv"]) {
    if (t.at("Z_NR").empty()) continue;
    ASSERT_EQ(range.count(t.at("Z_NR")), 1u) << t.at("BON_ID");
    const auto [first, last] = range[t.at("Z_NR")];
    const int64_t id = std::stoll(t.at("BON_ID"));
    EXPECT_TRUE(first <= id && id <= last) << "document " << id << " in closing " << t.at("Z_NR") << " outside "
                                           << first << ".." << last;
  }
}

std::vector<std::map<std::string, std::string>> where(const std::vector<std::map<std::string, std::string>>& rows,
                                                      const std::string& column, const std::string& value) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& r : rows) {
    if (r.at(column) == value) out.push_back(r);
  }
  return out;
}

// With many articles in the installation the lines' articles are sought one by one instead.
class DsfExportSoughtArticlesTest : public DsfExportTest {
 protected:
  void SetUp() override {
    articles_ = 200;
    DsfExportTest::SetUp();
  }
};

TEST_F(DsfExportTest, PeriodSetReadsAgainstTheDescriptionFileAndAddsUp) { check_period_set(); }
TEST_F(DsfExportSoughtArticlesTest, PeriodSetReadsAgainstTheDescriptionFileAndAddsUp) { check_period_set(); }

void DsfExportTest::check_period_set() {
  write_period();
  ASSERT_TRUE(SAVEDSF(first_, last_));
  ASSERT_EQ(ui_.alerts, std::vector<std::string>{"DSFinV-K Daten exportiert!"});
  const std::vector<XmlTable> index = read_index(index_xml_);
  ASSERT_EQ(index.size(), 20u);
  Export x;
  check_against_index(dsf_, index, x);
  if (HasFailure()) return;

  // Only this register's documents of the period, once each; the other register's rows nowhere.
  std::set<std::string> ids;
  for (const auto& t : x["transactions.csv"]) ids.insert(t.at("BON_ID"));
  EXPECT_EQ(ids, (std::set<std::string>{"96", "98", "101", "102", "103", "104", "105", "106", "107", "108", "109",
                                        "110", "111", "113"}));
  EXPECT_EQ(x["transactions.csv"].size(), 14u);
  for (const auto& [file, rows] : x.files) {
    for (const auto& r : rows) EXPECT_NE(r.at("Z_KASSE_ID"), other_) << file;
  }
  EXPECT_EQ(where(x["lines.csv"], "BON_ID", "103").size(), 2u);
  EXPECT_EQ(where(x["lines.csv"], "BON_ID", "101").size(), 1u);
  EXPECT_EQ(where(x["datapayment.csv"], "BON_ID", "103").size(), 1u);

  // Per receipt: payments, VAT rows and line VAT rows each give the gross; net plus VAT is the gross.
  std::map<std::string, std::string> closing_of;
  for (const auto& t : x["transactions.csv"]) {
    const std::string id = t.at("BON_ID");
    SCOPED_TRACE("receipt " + id);
    const int64_t gross = cents(num(t.at("UMS_BRUTTO")));
    closing_of[id] = t.at("Z_NR");
    int64_t paid = 0, vat_rows = 0, line_rows = 0;
    for (const auto& p : where(x["datapayment.csv"], "BON_ID", id)) {
      paid += cents(num(p.at("ZAHLWAEH_BETRAG")));
      EXPECT_EQ(p.at("ZAHLWAEH_BETRAG"), p.at("BASISWAEH_BETRAG"));
    }
    for (const auto& v : where(x["transactions_vat.csv"], "BON_ID", id)) {
      vat_rows += cents(num(v.at("BON_BRUTTO")));
      EXPECT_EQ(cents(num(v.at("BON_NETTO"))) + cents(num(v.at("BON_UST"))), cents(num(v.at("BON_BRUTTO"))));
    }
    for (const auto& v : where(x["lines_vat.csv"], "BON_ID", id)) {
      line_rows += cents(num(v.at("POS_BRUTTO")));
      EXPECT_EQ(cents(num(v.at("POS_NETTO"))) + cents(num(v.at("POS_UST"))), cents(num(v.at("POS_BRUTTO"))));
    }
    EXPECT_EQ(paid, gross);
    EXPECT_EQ(vat_rows, gross);
    EXPECT_EQ(line_rows, gross);
  }
  EXPECT_EQ(closing_of["101"], "1");
  EXPECT_EQ(closing_of["105"], "1");
  EXPECT_EQ(closing_of["106"], "2");
  EXPECT_EQ(closing_of["110"], "2");
  EXPECT_EQ(closing_of["111"], "");
  // Every document in the first closing after it, whatever its number.
  EXPECT_EQ(closing_of["96"], "1");
  EXPECT_EQ(closing_of["98"], "1");
  EXPECT_EQ(closing_of["113"], "2");

  // Per closing: its payments are its record's (receipts only: the receipt 96 outside its range and the
  // delivery note 107 are not among them) and its cash movements as datapayment lists them, which are cash,
  // in Z_SE_BARZAHLUNGEN, payment.csv and cash_per_currency; the other payments are the card row. Its
  // business cases are its documents' lines by type and key, with the receipts' own VAT.
  ASSERT_EQ(x["cashpointclosing.csv"].size(), 2u);
  const std::map<std::string, std::pair<int64_t, int64_t>> records = {{"1", {5505, 3245}}, {"2", {-869, -1190}}};
  for (const auto& z : x["cashpointclosing.csv"]) {
    const std::string nr = z.at("Z_NR");
    SCOPED_TRACE("closing " + nr);
    EXPECT_EQ(z.at("Z_KASSE_ID"), ckid_);
    int64_t movements = 0;
    for (const auto& p : where(x["datapayment.csv"], "Z_NR", nr)) {
      if (where(x["transactions.csv"], "BON_ID", p.at("BON_ID"))[0].at("BON_TYP") != "AVSonstige") continue;
      EXPECT_EQ(p.at("ZAHLART_TYP"), "Bar");
      movements += cents(num(p.at("ZAHLWAEH_BETRAG")));
    }
    const auto [record_all, record_cash] = records.at(nr);
    const int64_t cash = record_cash + movements, all = record_all + movements;
    EXPECT_EQ(cash, cents(num(z.at("Z_SE_BARZAHLUNGEN"))));
    EXPECT_EQ(all, cents(num(z.at("Z_SE_ZAHLUNGEN"))));
    std::map<std::pair<std::string, std::string>, int64_t> payment_rows;
    for (const auto& p : where(x["payment.csv"], "Z_NR", nr)) {
      payment_rows[{p.at("ZAHLART_TYP"), p.at("ZAHLART_NAME")}] += cents(num(p.at("Z_ZAHLART_BETRAG")));
    }
    const std::string cash_name = trim(ZATEXT(kCash)), card_name = trim(ZATEXT(kCard));
    EXPECT_EQ(payment_rows, (std::map<std::pair<std::string, std::string>, int64_t>{
                                {{"Bar", cash_name}, cash}, {{"ECKarte", card_name}, all - cash}}));
    auto currency = where(x["cash_per_currency.csv"], "Z_NR", nr);
    ASSERT_EQ(currency.size(), 1u);
    EXPECT_EQ(cents(num(currency[0].at("ZAHLART_BETRAG_WAEH"))), cash);
    std::map<std::string, int64_t> by_key, vat_by_key;
    for (const auto& v : where(x["transactions_vat.csv"], "Z_NR", nr)) {
      by_key[v.at("UST_SCHLUESSEL")] += cents(num(v.at("BON_BRUTTO")));
      vat_by_key[v.at("UST_SCHLUESSEL")] += cents(num(v.at("BON_UST")));
    }
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> line_cases;
    const auto closing_lines = where(x["lines.csv"], "Z_NR", nr);
    const auto closing_line_vat = where(x["lines_vat.csv"], "Z_NR", nr);
    ASSERT_EQ(closing_lines.size(), closing_line_vat.size());
    for (size_t i = 0; i < closing_lines.size(); ++i) {
      ASSERT_EQ(closing_lines[i].at("BON_ID"), closing_line_vat[i].at("BON_ID"));
      auto& c = line_cases[{closing_lines[i].at("GV_TYP"), closing_line_vat[i].at("UST_SCHLUESSEL")}];
      c.first += cents(num(closing_line_vat[i].at("POS_BRUTTO")));
      c.second += cents(num(closing_line_vat[i].at("POS_UST")));
    }
    std::map<std::string, int64_t> cases, case_vat;
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> business;
    for (const auto& b : where(x["businesscases.csv"], "Z_NR", nr)) {
      cases[b.at("UST_SCHLUESSEL")] += cents(num(b.at("Z_UMS_BRUTTO")));
      case_vat[b.at("UST_SCHLUESSEL")] += cents(num(b.at("Z_UST")));
      auto& c = business[{b.at("GV_TYP"), b.at("UST_SCHLUESSEL")}];
      c.first += cents(num(b.at("Z_UMS_BRUTTO")));
      c.second += cents(num(b.at("Z_UST")));
      EXPECT_EQ(cents(num(b.at("Z_UMS_NETTO"))) + cents(num(b.at("Z_UST"))), cents(num(b.at("Z_UMS_BRUTTO"))));
    }
    EXPECT_EQ(cases, by_key);
    EXPECT_EQ(case_vat, vat_by_key);
    EXPECT_EQ(business, line_cases);
    EXPECT_EQ(where(x["vat.csv"], "Z_NR", nr).size(), by_key.size());
    EXPECT_EQ(where(x["location.csv"], "Z_NR", nr).size(), 1u);
    EXPECT_EQ(where(x["cashregister.csv"], "Z_NR", nr).size(), 1u);
    // The first and last document of the closing: its cash movements and the receipt before its record's
    // range included.
    EXPECT_EQ(z.at("Z_START_ID"), nr == "1" ? "96" : "106");
    EXPECT_EQ(z.at("Z_ENDE_ID"), nr == "1" ? "105" : "113");
  }
  expect_every_document_in_its_closings_range(x);
  // Deposits, payouts and voucher sales are no turnover: business cases of their own.
  auto cases1 = where(x["businesscases.csv"], "Z_NR", "1");
  auto case_of = [](const std::vector<std::map<std::string, std::string>>& rows, const std::string& type) {
    std::string keys;
    for (const auto& r : rows) {
      if (r.at("GV_TYP") == type) keys += r.at("UST_SCHLUESSEL") + "=" + r.at("Z_UMS_BRUTTO") + " ";
    }
    return keys;
  };
  EXPECT_EQ(case_of(cases1, "Einzahlung"), "6=150,00000 ");
  EXPECT_EQ(case_of(cases1, "MehrzweckgutscheinEinloesung"), "6=-8,00000 ");
  EXPECT_EQ(case_of(cases1, "Umsatz"), "1=53,25000 2=21,40000 6=5,00000 ");
  auto cases2 = where(x["businesscases.csv"], "Z_NR", "2");
  EXPECT_EQ(case_of(cases2, "Auszahlung"), "6=-60,00000 ");
  EXPECT_EQ(case_of(cases2, "MehrzweckgutscheinKauf"), "6=25,00000 ");
  EXPECT_EQ(x["cashpointclosing.csv"][0].at("NAME"), "M\u00fcller \"Laden\" GmbH");

  // The receipts of the mends and the kinds, row by row.
  auto one = [&](const std::string& file, const std::string& id) {
    auto rows = where(x[file], "BON_ID", id);
    EXPECT_EQ(rows.size(), 1u) << file << " " << id;
    return rows.empty() ? std::map<std::string, std::string>{} : rows[0];
  };
  // Two vouchers on one receipt: one redemption line with their sum, no VAT; the receipt's gross and its
  // payment are the amount paid.
  EXPECT_EQ(one("transactions.csv", "105").at("UMS_BRUTTO"), "14,60");
  EXPECT_EQ(one("datapayment.csv", "105").at("ZAHLART_TYP"), "Bar");
  EXPECT_EQ(one("datapayment.csv", "105").at("ZAHLWAEH_BETRAG"), "14,60");
  auto lines105 = where(x["lines.csv"], "BON_ID", "105");
  ASSERT_EQ(lines105.size(), 3u);
  EXPECT_EQ(lines105[2].at("GV_TYP"), "MehrzweckgutscheinEinloesung");
  EXPECT_EQ(lines105[2].at("POS_ZEILE"), "3");
  EXPECT_EQ(where(x["lines_vat.csv"], "BON_ID", "105")[2].at("POS_BRUTTO"), "-8,00000");
  EXPECT_EQ(where(x["lines_vat.csv"], "BON_ID", "105")[2].at("UST_SCHLUESSEL"), "6");
  // A VAT-free line under the key without VAT, a fractional return with its decimals; the receipt's VAT is
  // what it booked, shared over its lines.
  auto vat96 = where(x["transactions_vat.csv"], "BON_ID", "96");
  ASSERT_EQ(vat96.size(), 2u);
  EXPECT_EQ(vat96[0].at("UST_SCHLUESSEL"), "1");
  EXPECT_EQ(vat96[0].at("BON_BRUTTO"), "11,60000");
  EXPECT_EQ(vat96[0].at("BON_UST"), "1,85000");
  EXPECT_EQ(vat96[1].at("UST_SCHLUESSEL"), "6");
  EXPECT_EQ(vat96[1].at("BON_BRUTTO"), "5,00000");
  EXPECT_EQ(vat96[1].at("BON_UST"), "0,00000");
  auto lines96 = where(x["lines.csv"], "BON_ID", "96");
  ASSERT_EQ(lines96.size(), 3u);
  EXPECT_EQ(lines96[2].at("MENGE"), "-0,300");
  auto line_vat96 = where(x["lines_vat.csv"], "BON_ID", "96");
  EXPECT_EQ(line_vat96[1].at("UST_SCHLUESSEL"), "6");
  EXPECT_EQ(line_vat96[2].at("POS_BRUTTO"), "-0,30000");
  EXPECT_EQ(cents(num(line_vat96[0].at("POS_UST"))) + cents(num(line_vat96[2].at("POS_UST"))), 185);
  // The start and end of a document: date and time.
  EXPECT_EQ(one("transactions.csv", "101").at("BON_START"), "2026-03-02T12:34:56");
  EXPECT_EQ(one("transactions.csv", "101").at("BON_ENDE"), "2026-03-02T12:34:56");
  // A deposit and a payout carry the key without VAT everywhere.
  for (const char* id : {"104", "108"}) {
    EXPECT_EQ(one("transactions.csv", id).at("BON_TYP"), "AVSonstige");
    EXPECT_EQ(one("transactions_vat.csv", id).at("UST_SCHLUESSEL"), "6");
    EXPECT_EQ(one("transactions_vat.csv", id).at("BON_UST"), "0,00000");
    EXPECT_EQ(one("lines_vat.csv", id).at("UST_SCHLUESSEL"), "6");
    EXPECT_EQ(one("datapayment.csv", id).at("ZAHLART_TYP"), "Bar");  // cash into or out of the drawer
  }
  EXPECT_EQ(one("transactions.csv", "104").at("BON_NAME"), "Einlage Wechselgeld");
  EXPECT_EQ(one("lines.csv", "104").at("GV_TYP"), "Einzahlung");
  EXPECT_EQ(one("lines.csv", "108").at("GV_TYP"), "Auszahlung");
  EXPECT_EQ(one("lines.csv", "110").at("GV_TYP"), "MehrzweckgutscheinKauf");
  EXPECT_EQ(one("transactions.csv", "107").at("BON_TYP"), "AVTransfer");
  EXPECT_EQ(one("transactions.csv", "101").at("BON_TYP"), "Beleg");
  EXPECT_EQ(one("datapayment.csv", "102").at("ZAHLART_TYP"), "ECKarte");
  EXPECT_EQ(one("datapayment.csv", "107").at("ZAHLART_TYP"), "Keine");
  // A mixed receipt splits by its lines; a return line is negative.
  auto vat102 = where(x["transactions_vat.csv"], "BON_ID", "102");
  ASSERT_EQ(vat102.size(), 2u);
  EXPECT_EQ(vat102[0].at("UST_SCHLUESSEL"), "1");
  EXPECT_EQ(vat102[0].at("BON_NETTO"), "10,00000");
  EXPECT_EQ(vat102[1].at("UST_SCHLUESSEL"), "2");
  EXPECT_EQ(vat102[1].at("BON_UST"), "0,70000");
  auto lines103 = where(x["lines_vat.csv"], "BON_ID", "103");
  EXPECT_EQ(lines103[1].at("POS_BRUTTO"), "-5,95000");
  EXPECT_EQ(where(x["lines.csv"], "BON_ID", "103")[1].at("MENGE"), "-1,000");
  // The line text in UTF-8 with its quotes, the article's code and group; the fallback for a missing one.
  auto lines102 = where(x["lines.csv"], "BON_ID", "102");
  EXPECT_EQ(lines102[1].at("ARTIKELTEXT"), "Sch\u00fcrze \"rot\"; gro\u00df");
  EXPECT_EQ(lines102[1].at("POS_ZEILE"), "2");
  EXPECT_EQ(lines102[1].at("STK_BR"), "10,70000");
  EXPECT_EQ(one("lines.csv", "109").at("ART_NR"), "div");
  EXPECT_EQ(one("lines.csv", "109").at("WARENGR"), "SONSTIGE");
  EXPECT_NE(lines102[0].at("ART_NR"), "div");
  EXPECT_EQ(lines102[0].at("WARENGR_ID").size(), 3u);
  // After the last closing: no closing number or time, this register's id.
  auto t111 = one("transactions.csv", "111");
  EXPECT_EQ(t111.at("Z_NR"), "");
  EXPECT_EQ(t111.at("Z_ERSTELLUNG"), "");
  EXPECT_EQ(t111.at("Z_KASSE_ID"), ckid_);
  EXPECT_EQ(t111.at("BEDIENER_ID"), "7");
  EXPECT_EQ(t111.at("BEDIENER_NAME"), "Anna");
  EXPECT_EQ(one("allocation_groups.csv", "111").at("ABRECHNUNGSKREIS"), "Hauptlager");

  // The description file opened on the desktop afterwards, and left as it was.
  for (int i = 0; i < 500 && !fs::exists(dir_.file("opened")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_all(dir_.file("opened")), sys::resolve(dsf_ + "/index.xml"));
  EXPECT_EQ(read_all(dsf_ + "/index.xml"), index_xml_);
}

// The export shows in the status box which table it reads, then the documents it writes and the
// closings; the box is gone before the result is told (an error the same way).
TEST_F(DsfExportTest, TheExportShowsItsStepsWhileItRunsAndClearsThem) {
  write_period();
  console::Headless& h = console::start_headless();
  bool box_at_alert = true;
  ui_.on_alert = [&](const std::string&) {
    box_at_alert = testing_support::StatusBoxTexts::shown(console::con().screen());
  };
  const std::vector<std::string> steps = {"DSFinV-K Export...", "DSFinV-K Export KT7000", "DSFinV-K Export KT5000",
                                          "DSFinV-K Export KT2000", "DSFinV-K Export KT3000",
                                          "DSFinV-K Export Belege", "DSFinV-K Export Abschl\x81sse"};
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "KT3000 missing" : "complete");
    const std::string kt3 = folder_ + "/DATEN/KT3000.DBF";
    if (fails) fs::rename(kt3, kt3 + ".away");
    testing_support::StatusBoxTexts shown(h);
    EXPECT_EQ(SAVEDSF(first_, last_), !fails);
    if (fails) fs::rename(kt3 + ".away", kt3);
    EXPECT_EQ(shown.in_order(steps), fails ? 1u : steps.size()) << testing::PrintToString(shown.texts);
    EXPECT_FALSE(box_at_alert);
    EXPECT_FALSE(testing_support::StatusBoxTexts::shown(console::con().screen()));
  }
}

TEST_F(DsfExportTest, FailuresLeaveThePreviousSetAsItWas) {
  write_period();
  ASSERT_TRUE(SAVEDSF(first_, last_));
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(dsf_)) before[e.path().filename().string()] = read_all(e.path());
  ASSERT_EQ(before.size(), 21u);
  book(120, day2_, 1, "BON 120", 10.00, 1.90, 11.90);  // would change the set
  for (const char* table : {"GP1000", "KT7000", "KT3000"}) {
    SCOPED_TRACE(table);
    const std::string path = folder_ + "/DATEN/" + table + ".DBF";
    fs::rename(path, path + ".away");
    ui_.alerts.clear();
    EXPECT_FALSE(SAVEDSF(first_, last_));
    fs::rename(path + ".away", path);
    ASSERT_FALSE(ui_.alerts.empty());
    EXPECT_EQ(ui_.alerts.back(), "ERROR DSFinV-K Schnittstelle!");
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(dsf_)) after[e.path().filename().string()] = read_all(e.path());
    EXPECT_EQ(after, before);
  }
  // Without the description file nothing is written.
  fs::remove(dsf_ + "/index.xml");
  for (const auto& e : fs::directory_iterator(dsf_)) fs::remove(e.path());
  ui_.alerts.clear();
  EXPECT_FALSE(SAVEDSF(first_, last_));
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"ERROR DSFinV-K Schnittstelle!"});
  EXPECT_TRUE(fs::is_empty(dsf_));
}

// Every document sits in the closing that counted it: a receipt the first closing skipped (another program
// held it) and the second counted is the second's, also when the closings were made within one second; a
// cash movement goes to the first closing made after it, a receipt still open to none.
TEST_F(DsfExportTest, EachReceiptSitsInTheClosingThatCountedIt) {
  header(201, kCash, 1, 1, 1);
  lines(201, {{kA, 1, 11.90, 11.90, 1}});
  book(201, day1_, 1, "BON 201", 10.00, 1.90, 11.90, 1, 0, "10:00:00");
  header(202, kCash, 1, 1, 2);  // skipped by closing 1
  lines(202, {{kA, 3, 11.90, 35.70, 1}});
  book(202, day1_, 1, "BON 202", 30.00, 5.70, 35.70, 1, 0, "10:00:01");
  book(203, day1_, 3, "Einlage", 50.00, 0, 50.00, 1, 0, "10:00:02");
  closing(ckid_, 1, day1_, 201, 201, 11.90, 11.90, "10:00:05");
  header(204, kCard, 1, 1, 3);
  lines(204, {{kB, 1, 10.70, 10.70, 2}});
  book(204, day1_, 1, "BON 204", 10.00, 0, 10.70, 1, 0.70, "10:00:05");
  closing(ckid_, 2, day1_, 202, 202, 35.70, 35.70, "10:00:05");
  closing(ckid_, 3, day1_, 204, 204, 10.70, 0, "10:00:05");
  header(205, kCash, 0);
  lines(205, {{kA, 1, 11.90, 11.90, 1}});
  book(205, day1_, 1, "BON 205", 10.00, 1.90, 11.90, 1, 0, "10:00:06");
  ASSERT_TRUE(SAVEDSF(first_, last_));
  Export x;
  check_against_index(dsf_, read_index(index_xml_), x);
  std::map<std::string, std::string> closing_of;
  for (const auto& t : x["transactions.csv"]) closing_of[t.at("BON_ID")] = t.at("Z_NR");
  EXPECT_EQ(closing_of, (std::map<std::string, std::string>{
                            {"201", "1"}, {"202", "2"}, {"203", "1"}, {"204", "3"}, {"205", ""}}));
  // Each closing's turnover is what it counted (and the deposit's cash in the first).
  std::map<std::string, int64_t> turnover, paid;
  for (const auto& b : x["businesscases.csv"]) {
    if (b.at("GV_TYP") == "Umsatz") turnover[b.at("Z_NR")] += cents(num(b.at("Z_UMS_BRUTTO")));
  }
  for (const auto& z : x["cashpointclosing.csv"]) paid[z.at("Z_NR")] = cents(num(z.at("Z_SE_ZAHLUNGEN")));
  EXPECT_EQ(turnover, (std::map<std::string, int64_t>{{"1", 1190}, {"2", 3570}, {"3", 1070}}));
  EXPECT_EQ(paid, (std::map<std::string, int64_t>{{"1", 6190}, {"2", 3570}, {"3", 1070}}));
}

// What another program may write into the closing number a closed receipt keeps: any number, straight
// into the field.
void scribble_closing_number(const std::function<std::unique_ptr<dbf::Table>()>& open_headers, int64_t receipt,
                             double value) {
  auto kt2 = open_headers();
  for (uint32_t r = 1; r <= kt2->reccount(); ++r) {
    ASSERT_TRUE(kt2->go_to(r).ok());
    if (kt2->get("KT04").as_integer() != receipt || kt2->get("KT16").as_integer() != 1) continue;
    ASSERT_TRUE(kt2->lock_record());
    ASSERT_TRUE(kt2->put("KT14", Value(value)).ok());
    ASSERT_TRUE(kt2->commit().ok());
    kt2->unlock_all();
    return;
  }
  FAIL() << "no receipt " << receipt;
}

// The error log's entries written since `before` (its length then).
std::string errors_since(size_t before) {
  const std::string all = read_all(shared::log_file(".err"));
  return all.size() > before ? all.substr(before) : "";
}

// Every file of the installation and beside the program but the logs, the export folder and what the
// desktop opener notes: the export only reads the tables.
std::map<std::string, std::string> installation_files(const std::string& root) {
  std::set<std::string> skip{"opened", "opened.tmp"};
  for (const char* ext : {".log", ".err", ".deb", ".tse"}) {
    skip.insert(fs::path(shared::log_file(ext)).filename().string());
  }
  auto files = testing_support::files_below(root, skip);
  std::erase_if(files, [](const auto& f) { return f.first.rfind("dsf/", 0) == 0; });
  EXPECT_TRUE(files.count("QDN/DATEN/KT2000.DBF") && files.count("QDN/INDEX/KT2001.NTX")) << "the tables are seen";
  return files;
}

// Two receipts of one day: 1 (30.00 cash) counted by closing 1, 2 (12.00 card) held by another program
// during closing 1 and so counted by closing 2. Another register's closing 3 encloses both numbers. Then
// another program writes into the closing number a closed receipt keeps: whatever it wrote, each receipt
// stays in the closing that counted it and each closing's figures are its record's.
TEST_F(DsfExportTest, ReceiptsStayInTheClosingThatCountedThemWhateverWasWrittenIntoTheirClosingNumber) {
  struct Record {
    int64_t number, first, last;
    double all, cash;
    const char* made;
  };
  const Record records[] = {{1, 1, 1, 30.00, 30.00, "10:00:05"}, {2, 2, 2, 12.00, 0.00, "10:00:10"}};
  header(1, kCash, 1, 1, 1);
  lines(1, {{kA, 1, 30.00, 30.00, 1}});
  book(1, day1_, 1, "BON 1", 25.21, 4.79, 30.00, 1, 0, "10:00:00");
  header(2, kCard, 1, 1, 2);
  lines(2, {{kB, 1, 12.00, 12.00, 2}});
  book(2, day1_, 1, "BON 2", 11.21, 0, 12.00, 1, 0.79, "10:00:01");
  for (const Record& z : records) closing(ckid_, z.number, day1_, z.first, z.last, z.all, z.cash, z.made);
  closing(other_, 3, day1_, 1, 9, 99.00, 99.00, "10:00:07");
  const auto kt2 = [&] { return open("KT2000", {"KT2001", "KT2002"}); };

  struct Case {
    const char* what;
    int64_t receipt;
    double written;
  } cases[] = {
      {"another closing's number", 1, 2.00},
      {"another closing's number with a fraction", 1, 2.50},
      {"the other closing's number on the skipped receipt", 2, 1.00},
      {"a negative number", 2, -2.00},
      {"a number no closing has", 2, 7.00},
      {"another register's closing", 2, 3.00},
      {"a fraction of its own closing's number", 2, 2.25},
      {"nothing", 1, 0.00},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.what) + ": " + std::to_string(k.written) + " on receipt " + std::to_string(k.receipt));
    scribble_closing_number(kt2, 1, 1);
    scribble_closing_number(kt2, 2, 2);
    scribble_closing_number(kt2, k.receipt, k.written);
    dbf::workspace().close_all();
    const auto before = installation_files(dir_.path());
    const size_t errors = read_all(shared::log_file(".err")).size();
    ui_.alerts.clear();
    ASSERT_TRUE(SAVEDSF(first_, last_));
    EXPECT_EQ(testing_support::changed_files(before, installation_files(dir_.path())), std::vector<std::string>{});
    EXPECT_EQ(errors_since(errors).find("DSF ABSCHLUSS"), std::string::npos) << errors_since(errors);
    Export x;
    check_against_index(dsf_, read_index(index_xml_), x);
    std::map<std::string, std::string> closing_of;
    for (const auto& t : x["transactions.csv"]) closing_of[t.at("BON_ID")] = t.at("Z_NR");
    EXPECT_EQ(closing_of, (std::map<std::string, std::string>{{"1", "1"}, {"2", "2"}}));
    for (const auto& file : {"transactions_vat.csv", "datapayment.csv", "lines.csv", "lines_vat.csv"}) {
      for (const auto& row : x[file]) EXPECT_EQ(row.at("Z_NR"), row.at("BON_ID")) << file;
    }
    ASSERT_EQ(x["cashpointclosing.csv"].size(), 2u);
    for (const Record& z : records) {
      const std::string nr = std::to_string(z.number);
      SCOPED_TRACE("closing " + nr);
      const auto row = where(x["cashpointclosing.csv"], "Z_NR", nr);
      ASSERT_EQ(row.size(), 1u);
      EXPECT_EQ(row[0].at("Z_START_ID"), std::to_string(z.first));
      EXPECT_EQ(row[0].at("Z_ENDE_ID"), std::to_string(z.last));
      EXPECT_EQ(cents(num(row[0].at("Z_SE_ZAHLUNGEN"))), cents(z.all));
      EXPECT_EQ(cents(num(row[0].at("Z_SE_BARZAHLUNGEN"))), cents(z.cash));
      int64_t paid = 0, turnover = 0, cash = 0;
      for (const auto& p : where(x["payment.csv"], "Z_NR", nr)) paid += cents(num(p.at("Z_ZAHLART_BETRAG")));
      for (const auto& b : where(x["businesscases.csv"], "Z_NR", nr)) turnover += cents(num(b.at("Z_UMS_BRUTTO")));
      for (const auto& c : where(x["cash_per_currency.csv"], "Z_NR", nr)) {
        cash += cents(num(c.at("ZAHLART_BETRAG_WAEH")));
      }
      EXPECT_EQ(paid, cents(z.all));
      EXPECT_EQ(turnover, cents(z.all));
      EXPECT_EQ(cash, cents(z.cash));
    }
  }
}

// Where the receipts the export files under a closing do not add up to its record, the error log names the
// closing, what its record says and the receipts filed under it. Receipt 2 was held by another program
// during closing 1 (which counted 1 and 3) and counted by closing 2 (with 4); with its closing number
// overwritten, both closings' receipt ranges enclose it and it falls to the first, closing 1.
TEST_F(DsfExportTest, ReceiptsThatDisagreeWithTheirClosingRecordAreNamedInTheErrorLog) {
  header(1, kCash, 1, 1, 1);
  lines(1, {{kA, 1, 30.00, 30.00, 1}});
  book(1, day1_, 1, "BON 1", 25.21, 4.79, 30.00, 1, 0, "10:00:00");
  header(2, kCard, 1, 1, 2);
  lines(2, {{kB, 1, 12.00, 12.00, 2}});
  book(2, day1_, 1, "BON 2", 11.21, 0, 12.00, 1, 0.79, "10:00:01");
  header(3, kCash, 1, 1, 1);
  lines(3, {{kA, 1, 5.00, 5.00, 1}});
  book(3, day1_, 1, "BON 3", 4.20, 0.80, 5.00, 1, 0, "10:00:02");
  book(4, day1_, 3, "Einlage", 50.00, 0, 50.00, 1, 0, "10:00:03");
  header(5, kCard, 1, 1, 2);
  lines(5, {{kA, 1, 8.00, 8.00, 1}});
  book(5, day1_, 1, "BON 5", 6.72, 1.28, 8.00, 1, 0, "10:00:06");
  closing(ckid_, 1, day1_, 1, 3, 35.00, 35.00, "10:00:05");
  closing(ckid_, 2, day1_, 2, 5, 20.00, 0.00, "10:00:10");
  scribble_closing_number([&] { return open("KT2000", {"KT2001", "KT2002"}); }, 2, -1.00);
  dbf::workspace().close_all();
  const auto before = installation_files(dir_.path());
  const size_t errors = read_all(shared::log_file(".err")).size();
  ASSERT_TRUE(SAVEDSF(first_, last_));
  EXPECT_EQ(testing_support::changed_files(before, installation_files(dir_.path())), std::vector<std::string>{});
  const std::string logged = errors_since(errors);
  EXPECT_NE(logged.find(" DSF ABSCHLUSS 1 KT7000 1 bis 3 35.00 BAR 35.00, BELEGE 1-3 47.00 BAR 35.00\r\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" DSF ABSCHLUSS 2 KT7000 2 bis 5 20.00 BAR 0.00, BELEGE 5 8.00 BAR 0.00\r\n"),
            std::string::npos)
      << logged;
  // The closing-level rows keep their records' first and last receipt.
  Export x;
  check_against_index(dsf_, read_index(index_xml_), x);
  const auto z2 = where(x["cashpointclosing.csv"], "Z_NR", "2");
  ASSERT_EQ(z2.size(), 1u);
  EXPECT_EQ(z2[0].at("Z_START_ID"), "2");
  EXPECT_EQ(z2[0].at("Z_ENDE_ID"), "5");
}

// A day whose cash movements lie outside its closing's receipts: a payout and a voucher sale before the
// first receipt and after the last one (receipt 4 also redeems a voucher); then a day of cash movements
// alone, whose closing counted no receipt. Each closing's first and last document are those of every
// document filed under it, and its payments are its record's plus its cash movements, in cash.
TEST_F(DsfExportTest, EachClosingSpansEveryDocumentFiledUnderIt) {
  book(1, day1_, 4, "Porto", -10.00, 0, -10.00, 1, 0, "08:00:00");
  book(2, day1_, 5, "Gutschein 4711", 20.00, 0, 20.00, 1, 0, "08:05:00");
  header(3, kCash, 1, 1, 1);
  lines(3, {{kA, 1, 11.90, 11.90, 1}});
  book(3, day1_, 1, "BON 3", 10.00, 1.90, 11.90, 1, 0, "09:00:00");
  header(4, kCard, 1, 1, 1);
  lines(4, {{kB, 1, 10.70, 10.70, 2}});
  redeem(4, 4700, 5.00);
  book(4, day1_, 1, "BON 4", 10.00, 0, 5.70, 1, 0.70, "10:00:00");
  book(5, day1_, 4, "Porto", -30.00, 0, -30.00, 1, 0, "18:00:00");
  book(6, day1_, 5, "Gutschein 4712", 25.00, 0, 25.00, 1, 0, "18:05:00");
  closing(ckid_, 1, day1_, 3, 4, 17.60, 11.90, "20:00:00");
  book(7, day2_, 3, "Wechselgeld", 100.00, 0, 100.00, 1, 0, "08:00:00");
  book(8, day2_, 4, "Bank", -40.00, 0, -40.00, 1, 0, "19:00:00");
  closing(ckid_, 2, day2_, 0, 0, 0, 0, "20:00:00");
  const size_t errors = read_all(shared::log_file(".err")).size();
  ASSERT_TRUE(SAVEDSF(first_, last_));
  EXPECT_EQ(errors_since(errors).find("DSF ABSCHLUSS"), std::string::npos) << errors_since(errors);
  Export x;
  check_against_index(dsf_, read_index(index_xml_), x);
  std::map<std::string, std::string> closing_of;
  for (const auto& t : x["transactions.csv"]) closing_of[t.at("BON_ID")] = t.at("Z_NR");
  EXPECT_EQ(closing_of, (std::map<std::string, std::string>{{"1", "1"}, {"2", "1"}, {"3", "1"}, {"4", "1"},
                                                             {"5", "1"}, {"6", "1"}, {"7", "2"}, {"8", "2"}}));
  expect_every_document_in_its_closings_range(x);
  struct Expected {
    const char* nr;
    const char* first;
    const char* last;
    int64_t paid, cash;  // the record's, plus the cash movements
  } expected[] = {{"1", "1", "6", 1760 + 500, 1190 + 500}, {"2", "7", "8", 6000, 6000}};
  ASSERT_EQ(x["cashpointclosing.csv"].size(), 2u);
  for (const Expected& e : expected) {
    SCOPED_TRACE(std::string("closing ") + e.nr);
    const auto z = where(x["cashpointclosing.csv"], "Z_NR", e.nr);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0].at("Z_START_ID"), e.first);
    EXPECT_EQ(z[0].at("Z_ENDE_ID"), e.last);
    EXPECT_EQ(cents(num(z[0].at("Z_SE_ZAHLUNGEN"))), e.paid);
    EXPECT_EQ(cents(num(z[0].at("Z_SE_BARZAHLUNGEN"))), e.cash);
    int64_t paid = 0, cash = 0, cases = 0, currency = 0;
    for (const auto& p : where(x["payment.csv"], "Z_NR", e.nr)) {
      paid += cents(num(p.at("Z_ZAHLART_BETRAG")));
      if (p.at("ZAHLART_TYP") == "Bar") cash += cents(num(p.at("Z_ZAHLART_BETRAG")));
    }
    for (const auto& b : where(x["businesscases.csv"], "Z_NR", e.nr)) cases += cents(num(b.at("Z_UMS_BRUTTO")));
    for (const auto& c : where(x["cash_per_currency.csv"], "Z_NR", e.nr)) {
      currency += cents(num(c.at("ZAHLART_BETRAG_WAEH")));
    }
    EXPECT_EQ(paid, e.paid);
    EXPECT_EQ(cash, e.cash);
    EXPECT_EQ(cases, e.paid);
    EXPECT_EQ(currency, e.cash);
  }
}

// Each closing's payment figures are its record's and the cash movements filed under it, whatever the
// export period holds: a delivery note is no payment, of whatever payment type, and a closing made after
// midnight keeps the receipts and the payout of the evening before. Closing 1 at 00:10 on 1 March (its
// receipts and a payout on 28 February, a deposit after midnight); closing 2 with a delivery note of
// another payment type; closing 3 with one of the cash payment type and a voucher sold. Exported for March
// and for February, the month before, whose documents name closing 1 but hold no closing of their own.
TEST_F(DsfExportTest, EachClosingsPaymentsAreItsRecordsAndItsCashMovements) {
  const xbase::Date feb28 = xbase::Date::from_ymd(2026, 2, 28), mar1 = xbase::Date::from_ymd(2026, 3, 1);
  header(1, kCash, 1, 1, 1);
  lines(1, {{kA, 1, 19.50, 19.50, 1}});
  book(1, feb28, 1, "BON 1", 16.39, 3.11, 19.50, 1, 0, "10:00:00");
  header(2, kCard, 1, 1, 1);
  lines(2, {{kA, 1, 40.00, 40.00, 1}});
  book(2, feb28, 1, "BON 2", 33.61, 6.39, 40.00, 1, 0, "23:30:00");
  book(3, feb28, 4, "Porto", -30.00, 0, -30.00, 1, 0, "23:45:00");
  book(4, mar1, 3, "Wechselgeld", 50.00, 0, 50.00, 1, 0, "00:05:00");
  closing(ckid_, 1, mar1, 1, 2, 59.50, 19.50, "00:10:00");
  header(5, kCash, 1, 1, 2);
  lines(5, {{kA, 1, 22.99, 22.99, 1}});
  book(5, day1_, 1, "BON 5", 19.32, 3.67, 22.99, 1, 0, "09:00:00");
  header(6, kOther, 3);
  lines(6, {{kB, 1, 16.99, 16.99, 1}});
  book(6, day1_, 1, "BON 6", 14.28, 2.71, 16.99, 1, 0, "10:00:00");
  book(7, day1_, 4, "Bank", -20.00, 0, -20.00, 1, 0, "18:00:00");
  closing(ckid_, 2, day1_, 5, 5, 22.99, 22.99, "20:00:00");
  header(8, kCard, 1, 1, 3);
  lines(8, {{kB, 1, 10.70, 10.70, 2}});
  book(8, day2_, 1, "BON 8", 10.00, 0, 10.70, 1, 0.70, "09:00:00");
  header(9, kCash, 3);
  lines(9, {{kA, 1, 15.00, 15.00, 1}});
  book(9, day2_, 1, "BON 9", 12.61, 2.39, 15.00, 1, 0, "10:00:00");
  book(10, day2_, 5, "Gutschein 4713", 25.00, 0, 25.00, 1, 0, "11:00:00");
  closing(ckid_, 3, day2_, 8, 8, 10.70, 0.00, "20:00:00");

  struct Closing {
    const char* nr;
    int64_t all, cash;  // the record's, plus its cash movements
    const char* first;
    const char* last;
  };
  struct Run {
    const char* what;
    xbase::Date from, to;
    std::vector<Closing> closings;
    std::map<std::string, std::string> filed;  // document -> closing number
  } runs[] = {
      {"March",
       mar1,
       xbase::Date::from_ymd(2026, 3, 31),
       {{"1", 5950 - 3000 + 5000, 1950 - 3000 + 5000, "1", "4"},
        {"2", 2299 - 2000, 2299 - 2000, "5", "7"},
        {"3", 1070 + 2500, 0 + 2500, "8", "10"}},
       {{"4", "1"}, {"5", "2"}, {"6", "2"}, {"7", "2"}, {"8", "3"}, {"9", "3"}, {"10", "3"}}},
      {"February", xbase::Date::from_ymd(2026, 2, 1), feb28, {}, {{"1", "1"}, {"2", "1"}, {"3", "1"}}},
  };
  for (const Run& e : runs) {
    SCOPED_TRACE(e.what);
    const size_t errors = read_all(shared::log_file(".err")).size();
    ui_.alerts.clear();
    ASSERT_TRUE(SAVEDSF(e.from, e.to));
    EXPECT_EQ(ui_.alerts, std::vector<std::string>{"DSFinV-K Daten exportiert!"});
    EXPECT_EQ(errors_since(errors).find("DSF ABSCHLUSS"), std::string::npos) << errors_since(errors);
    Export x;
    check_against_index(dsf_, read_index(index_xml_), x);
    std::map<std::string, std::string> filed;
    for (const auto& t : x["transactions.csv"]) filed[t.at("BON_ID")] = t.at("Z_NR");
    EXPECT_EQ(filed, e.filed);
    // Every closing-level row has its closing's row.
    std::set<std::string> closings;
    for (const auto& z : x["cashpointclosing.csv"]) closings.insert(z.at("Z_NR"));
    for (const char* file : {"location.csv", "cashregister.csv", "vat.csv", "businesscases.csv", "payment.csv",
                             "cash_per_currency.csv"}) {
      for (const auto& row : x[file]) EXPECT_EQ(closings.count(row.at("Z_NR")), 1u) << file << " " << row.at("Z_NR");
    }
    ASSERT_EQ(x["cashpointclosing.csv"].size(), e.closings.size());
    for (const Closing& c : e.closings) {
      SCOPED_TRACE(std::string("closing ") + c.nr);
      const auto z = where(x["cashpointclosing.csv"], "Z_NR", c.nr);
      ASSERT_EQ(z.size(), 1u);
      EXPECT_EQ(cents(num(z[0].at("Z_SE_ZAHLUNGEN"))), c.all);
      EXPECT_EQ(cents(num(z[0].at("Z_SE_BARZAHLUNGEN"))), c.cash);
      EXPECT_EQ(z[0].at("Z_START_ID"), c.first);
      EXPECT_EQ(z[0].at("Z_ENDE_ID"), c.last);
      std::map<std::string, int64_t> payments;
      for (const auto& p : where(x["payment.csv"], "Z_NR", c.nr)) {
        payments[p.at("ZAHLART_TYP")] += cents(num(p.at("Z_ZAHLART_BETRAG")));
      }
      std::map<std::string, int64_t> expected;
      if (c.cash != 0) expected["Bar"] = c.cash;
      if (c.all != c.cash) expected["ECKarte"] = c.all - c.cash;
      EXPECT_EQ(payments, expected);
      const auto currency = where(x["cash_per_currency.csv"], "Z_NR", c.nr);
      ASSERT_EQ(currency.size(), 1u);
      EXPECT_EQ(cents(num(currency[0].at("ZAHLART_BETRAG_WAEH"))), c.cash);
    }
    // The delivery notes keep their receipt-level rows: no payment of the closing, a payment of the document.
    if (e.closings.empty()) continue;
    const auto note6 = where(x["datapayment.csv"], "BON_ID", "6"), note9 = where(x["datapayment.csv"], "BON_ID", "9");
    ASSERT_EQ(note6.size(), 1u);
    ASSERT_EQ(note9.size(), 1u);
    EXPECT_EQ(note6[0].at("ZAHLART_TYP"), "Keine");
    EXPECT_EQ(note9[0].at("ZAHLART_TYP"), "Bar");
    EXPECT_EQ(where(x["transactions.csv"], "BON_ID", "9")[0].at("BON_TYP"), "AVTransfer");
  }
}

TEST_F(DsfExportTest, PeriodWithoutClosingsWritesHeadersOnlyForTheClosingFiles) {
  write_period();
  ASSERT_TRUE(SAVEDSF(day2_ + 1, last_));
  Export x;
  check_against_index(dsf_, read_index(index_xml_), x);
  EXPECT_TRUE(x["cashpointclosing.csv"].empty());
  EXPECT_TRUE(x["businesscases.csv"].empty());
  EXPECT_TRUE(x["transactions.csv"].empty());
  EXPECT_EQ(read_all(dsf_ + "/slaves.csv"), std::string(dsf::header_row(*dsf::layout("slaves.csv"))));
}

TEST(DsfNumbers, FormsOfTheDeclaredColumns) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {{12.5, 2, "12,50"},      {-3, 2, "-3,00"},          {0, 5, "0,00000"},   {0.1 + 0.2, 5, "0,30000"},
               {-0.004, 2, "0,00"},     {12345678.9, 2, "12345678,90"}, {2, 3, "2,000"}, {-1, 3, "-1,000"},
               {7, 0, "7"},             {-0.05, 5, "-0,05000"},    {1234567.891, 5, "1234567,89000"}};
  for (const Case& c : cases) EXPECT_EQ(dsf::number_text(c.value, c.decimals), c.text) << c.value;
  std::string row;
  dsf::Layout l{"x.csv", {{"A", false, 4, 0}, {"B", true, 0, 2}, {"C", false, 10, 0}, {"D", true, 0, 0}}};
  dsf::append_row(row, l, {dsf::T("ab\"cdef"), dsf::N(1.5), dsf::N(42), dsf::E()});
  EXPECT_EQ(row, "\"ab\"\"c\";1,50;\"42\";\r\n");
}

TEST(DsfNetworkAddress, SkipsLoopbackAndZeroInNameOrder) {
  testing_support::TempDir dir;
  auto iface = [&](const std::string& name, const std::string& address, const std::string& type) {
    fs::create_directories(dir.file(name));
    std::ofstream(dir.file(name + "/address")) << address << "\n";
    std::ofstream(dir.file(name + "/type")) << type << "\n";
  };
  EXPECT_EQ(GETMAC(dir.file("none")), "");
  iface("lo", "00:00:00:00:00:00", "772");
  EXPECT_EQ(GETMAC(dir.path()), "");
  iface("wlan0", "a4:5e:60:01:02:03", "1");
  iface("eth0", "52:54:00:ab:cd:ef", "1");
  iface("dummy0", "00:00:00:00:00:00", "1");
  iface("zloop", "02:00:00:00:00:09", "772");
  EXPECT_EQ(GETMAC(dir.path()), "A45E60010203");  // eth0 < wlan0: the last in name order
}

TEST(DsfKeys, VatCodesToKeys) {
  EXPECT_EQ(UST2DSF(0), 6);
  EXPECT_EQ(UST2DSF(1), 1);
  EXPECT_EQ(UST2DSF(2), 2);
  EXPECT_EQ(UST2DSF(3), 6);  // any other code is without VAT
  EXPECT_EQ(UST2DSF(9), 6);
}

TEST(DsfLayouts, TwentyFilesInTheDescriptionFilesColumns) {
  const char* source = std::getenv("KASSE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::vector<XmlTable> index = read_index(read_all(std::string(source) + "/dsf/index.xml"));
  ASSERT_EQ(index.size(), dsf::layouts().size());
  for (const XmlTable& t : index) {
    const dsf::Layout* l = dsf::layout(t.url);
    ASSERT_NE(l, nullptr) << t.url;
    ASSERT_EQ(l->columns.size(), t.columns.size()) << t.url;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      EXPECT_EQ(l->columns[i].name, t.columns[i].name);
      EXPECT_EQ(l->columns[i].numeric, t.columns[i].numeric);
      if (t.columns[i].numeric) {
        EXPECT_EQ(l->columns[i].decimals, t.columns[i].accuracy);
      } else {
        EXPECT_EQ(l->columns[i].max_length, t.columns[i].max_length);
      }
    }
  }
}

}  // namespace
}  // namespace reg
