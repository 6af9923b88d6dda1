/*
 * Tests the EAN-13 check-digit helpers, the demo schema and the rows the demo generator produces
 * for it. The schema test checks the dBase limits on every field, that every index key and FOR
 * condition compiles, and that the index files the register attaches exist. The row tests generate
 * whole tables into memory and cross-check them: values fit their fields, barcodes and location
 * stock agree with the articles, and serial codes name serial items. Further tests cover payment
 * types, customers and form templates, accented code page 850 letters in names, and equal rows for
 * equal options. Each test builds its own DemoOptions, so tests share no state.
 */
#include "tools/demo_data.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "platform/xbase/codepage.h"
#include "platform/xbase/expr.h"
#include "platform/xbase/number.h"
#include "tools/demo_schema.h"
#include "tools/ean.h"

namespace tools {
namespace {

using xbase::Value;

TEST(Ean13, CheckDigits) {
  // Published example codes and their check digits.
  EXPECT_EQ(ean13_check_digit("400638133393"), '1');
  // The second known code ends in 7, and an all-zero body gives check digit 0.
  EXPECT_EQ(ean13_check_digit("590123412345"), '7');
  EXPECT_EQ(ean13_check_digit("000000000000"), '0');
  EXPECT_TRUE(ean13_valid("4006381333931"));
  EXPECT_TRUE(ean13_valid(ean13_complete("401234567890")));
  // A wrong check digit, a 12-digit code and a non-digit character must each be rejected.
  EXPECT_FALSE(ean13_valid("4006381333932"));
  EXPECT_FALSE(ean13_valid("400638133393"));
  EXPECT_FALSE(ean13_valid("40063813339a1"));
}

// Collects every row of a table. The callback always returns true, so generate_rows must run to
// the end and return true; a false return is recorded as a failure.
std::vector<std::vector<Value>> rows_of(const char* table, const DemoOptions& o) {
  std::vector<std::vector<Value>> rows;
  EXPECT_TRUE(generate_rows(*demo_table(table), o, [&](const std::vector<Value>& r) {
    rows.push_back(r);
    return true;
  }));
  return rows;
}

// An unknown field name records a failure and yields an empty Value instead of reading row[-1].
Value field(const char* table, const std::vector<Value>& row, const char* name) {
  int i = demo_table(table)->field(name);
  EXPECT_GE(i, 0) << table << "." << name;
  return i < 0 ? Value() : row[i];
}

// Strips only trailing spaces; leading spaces stay part of the value.
std::string trimmed(const Value& v) {
  std::string s = v.as_text();
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Field names up to 10 characters, types C, N, D, L or M, and widths up to 254 for C and 20 for
// the others are the dBase limits checked here.
TEST(DemoSchema, EighteenTablesWithValidFieldsAndKeyExpressions) {
  ASSERT_EQ(demo_tables().size(), 18u);
  std::set<std::string> names;
  for (const auto& t : demo_tables()) {
    names.insert(t.name);
    std::set<std::string> fields;
    for (const auto& f : t.fields) {
      EXPECT_TRUE(fields.insert(f.name).second) << t.name << "." << f.name;
      EXPECT_LE(f.name.size(), 10u);
      EXPECT_NE(std::string("CNDLM").find(f.type), std::string::npos) << t.name << "." << f.name;
      EXPECT_GT(f.width, 0);
      EXPECT_LE(f.width, f.type == 'C' ? 254 : 20);
    }
    for (const auto& ix : t.indexes) {
      std::string error;
      EXPECT_TRUE(xbase::Expr::compile(ix.key, &error)) << ix.file << ": " << error;
      // Only a non-empty FOR condition is compiled; its first character decides.
      if (*ix.for_condition) {
        EXPECT_TRUE(xbase::Expr::compile(ix.for_condition, &error)) << ix.file << ": " << error;
      }
      // Each index file name starts with the same two letters as its table, e.g. LA1001 for
      // LA1000.
      EXPECT_EQ(std::string(ix.file).substr(0, 2), std::string(t.name).substr(0, 2));
    }
  }
  // The set size drops below 18 if two tables share a name.
  EXPECT_EQ(names.size(), 18u);
  // The index files the register attaches.
  const char* required[] = {"KS1001", "KS1002", "KS1003", "KS1004", "KS1005", "KS1006", "KS1007", "KS1008",
                            "LA1001", "LA1002", "LA1003", "LA1004", "LA1005", "LA1006", "BC1001", "BC1002",
                            "BC1004", "BN1001", "BN1002", "LL1002", "LM1001", "LM1002", "LM1003", "LM1004",
                            "LS1001", "LS1002", "LS1003", "KP1001", "KP1002", "KP1003", "KP1004", "KW1001",
                            "SP1001", "SP1002", "GR1001", "ZA1001", "LU1001", "US1001", "FM1001", "DK1001"};
  std::set<std::string> files;
  for (const auto& t : demo_tables()) {
    for (const auto& ix : t.indexes) files.insert(ix.file);
  }
  for (const char* f : required) EXPECT_TRUE(files.count(f)) << f;
}

// A '*' in the formatted text is taken to mean the number overflowed the field's width.
TEST(DemoData, RowsMatchTheLayoutsAndFitTheFields) {
  DemoOptions o;
  o.articles = 300;
  for (const auto& t : demo_tables()) {
    int64_t count = 0;
    generate_rows(t, o, [&](const std::vector<Value>& row) {
      ++count;
      EXPECT_EQ(row.size(), t.fields.size()) << t.name;
      for (size_t i = 0; i < row.size() && i < t.fields.size(); ++i) {
        const FieldDef& f = t.fields[i];
        const Value& v = row[i];
        switch (f.type) {
          case 'C':
            EXPECT_TRUE(v.is_text()) << t.name << "." << f.name;
            EXPECT_LE(static_cast<int>(v.as_text().size()), f.width) << t.name << "." << f.name;
            break;
          case 'M': EXPECT_TRUE(v.is_text()) << t.name << "." << f.name; break;
          case 'D': EXPECT_TRUE(v.is_date()) << t.name << "." << f.name; break;
          case 'N': {
            EXPECT_TRUE(f.decimals > 0 ? v.is_float() : v.is_integer()) << t.name << "." << f.name;
            std::string text = xbase::num_to_text(v.as_number(), f.width, f.decimals);
            EXPECT_EQ(text.find('*'), std::string::npos) << t.name << "." << f.name << " " << v.debug_string();
            break;
          }
          default: break;
        }
      }
      return true;
    });
    // AN1000 may legitimately produce no rows; every other table must produce at least one.
    if (std::string(t.name) != "AN1000") {
      EXPECT_GT(count, 0) << t.name;
    }
  }
}

TEST(DemoData, ArticlesBarcodesAndStockAgree) {
  DemoOptions o;
  o.articles = 400;
  auto articles = rows_of("LA1000", o);
  ASSERT_EQ(articles.size(), 400u);
  std::map<int64_t, double> stock;
  std::set<std::string> codes;
  bool serial = false;
  for (const auto& a : articles) {
    stock[field("LA1000", a, "LA04").as_integer()] = field("LA1000", a, "LA16").as_number();
    // Article codes are compared in lower case, so two codes differing only in case count as
    // duplicates.
    EXPECT_TRUE(codes.insert(xbase::cp850_lower(trimmed(field("LA1000", a, "LA05")))).second);
    EXPECT_EQ(field("LA1000", a, "LA09").as_text().substr(3, 1), "-");
    serial |= !trimmed(field("LA1000", a, "LA27")).empty();
  }
  EXPECT_TRUE(serial);
  for (const char* code : {"div", "son7", "son19"}) EXPECT_TRUE(codes.count(code)) << code;

  std::set<std::string> eans;
  int packs = 0, orphans = 0;
  for (const auto& b : rows_of("BC1000", o)) {
    std::string ean = trimmed(field("BC1000", b, "BC05"));
    EXPECT_TRUE(ean13_valid(ean)) << ean;
    EXPECT_TRUE(eans.insert(ean).second) << "duplicate " << ean;
    int64_t id = field("BC1000", b, "BC04").as_integer();
    // Any barcode whose article id is not among the generated articles counts as an orphan;
    // exactly one is expected.
    if (!stock.count(id)) ++orphans;
    if (field("BC1000", b, "BC06").as_integer() > 1) ++packs;
  }
  EXPECT_EQ(orphans, 1);
  EXPECT_GT(packs, 0);

  std::map<int64_t, double> sums;
  std::set<std::string> location_keys;
  // Location rows are summed per article. An article without location rows gets a sum of 0 from
  // the map default, so its total stock must also be 0.
  for (const auto& m : rows_of("LM1000", o)) {
    int64_t id = field("LM1000", m, "LM04").as_integer();
    sums[id] += field("LM1000", m, "LM08").as_number();
    // The article/location pair is the key; a second row for the same pair fails.
    EXPECT_TRUE(location_keys.insert(std::to_string(id) + "/" + std::to_string(field("LM1000", m, "LM05").as_integer())).second);
  }
  for (const auto& [id, total] : stock) EXPECT_EQ(sums[id], total) << id;

  // Serial codes are 11 characters and name serial items that exist.
  std::set<std::string> serials;
  // Every BN1000 serial code must name a serial number present in LS1000.
  for (const auto& s : rows_of("LS1000", o)) serials.insert(trimmed(field("LS1000", s, "LS06")));
  auto codes_rows = rows_of("BN1000", o);
  EXPECT_FALSE(codes_rows.empty());
  for (const auto& b : codes_rows) {
    EXPECT_EQ(field("BN1000", b, "BN00").as_text().size(), 11u);
    EXPECT_TRUE(serials.count(trimmed(field("BN1000", b, "BN02"))));
  }
}

TEST(DemoData, PaymentTypesCustomersAndForms) {
  DemoOptions o;
  o.articles = 100;
  std::map<std::string, int64_t> payment;
  for (const auto& z : rows_of("ZA1000", o)) {
    // Names are converted from code page 850 to UTF-8 so they can be compared with the literals
    // below.
    payment[xbase::cp850_to_utf8(trimmed(field("ZA1000", z, "ZA05")))] = field("ZA1000", z, "ZA04").as_integer();
  }
  for (const char* name : {"Bar", "EC-Karte", "PayPal", "Kreditkarte"}) EXPECT_TRUE(payment.count(name)) << name;
  EXPECT_EQ(payment["Kreditkarte"], 3);

  auto customers = rows_of("KS1000", o);
  // With 100 articles and customers left at 0, the documented rule gives max(100/100, 25) = 25
  // customers.
  EXPECT_EQ(static_cast<int64_t>(customers.size()), o.customer_count());
  std::set<int64_t> numbers;
  for (const auto& c : customers) EXPECT_TRUE(numbers.insert(field("KS1000", c, "KS04").as_integer()).second);
  EXPECT_TRUE(numbers.count(kCashCustomer));
  EXPECT_TRUE(numbers.count(9000001));
  std::string umlauts;
  for (const auto& c : customers) umlauts += field("KS1000", c, "KS07").as_text();
  // Converting to UTF-8 and back must return the same bytes.
  EXPECT_EQ(xbase::utf8_to_cp850(xbase::cp850_to_utf8(umlauts)), umlauts);  // code page 850 throughout

  // Every line template compiles once its placeholders are replaced as the job writer does.
  std::set<int64_t> forms;
  for (const auto& f : rows_of("FM1000", o)) {
    forms.insert(field("FM1000", f, "FM04").as_integer());
    for (const char* name : {"FM13", "FM15"}) {
      std::string tpl = trimmed(field("FM1000", f, name));
      if (tpl.empty()) continue;
      for (auto [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
               {"POS", "\" 1\""}, {"NUM", "\"4711\""}, {"TXT", "\"Text\""}, {"ANZ", "-2"},
               {"+RAB", "+  "},   {"EVP", "1.50"},     {"GVP", "-3.00"}}) {
        // Replaces every occurrence; the search restarts from the start, which ends because no
        // replacement contains its own placeholder.
        for (size_t p; (p = tpl.find(from)) != std::string::npos;) tpl.replace(p, from.size(), to);
      }
      std::string error;
      auto expr = xbase::Expr::compile(tpl, &error);
      ASSERT_TRUE(expr) << tpl << ": " << error;
      // The list forms name fields of the temporary table; every template must give a text.
      struct ListRow : xbase::ExprContext {
        std::optional<Value> lookup(std::string_view alias, std::string_view name) override {
          if (alias != "SATZ") return std::nullopt;
          if (name == "tag") return Value(xbase::Date::from_ymd(2024, 6, 1));
          for (const char* text : {"ein", "aus", "inf", "date", "time", "type", "info"}) {
            if (name == text) return Value("x");
          }
          return Value::number(12.5, 10, 2);
        }
      } ctx;
      Value line;
      ASSERT_TRUE(expr->eval(ctx, line, &error)) << tpl << ": " << error;
      EXPECT_TRUE(line.is_text()) << tpl;
      // Item-line templates that begin with the position must put the position and the number
      // first, and show 1.50 and -3.00 right-aligned with a decimal comma.
      if (std::string(name) == "FM13" && tpl.starts_with("\" 1\"")) {
        EXPECT_TRUE(line.as_text().starts_with(" 1 4711")) << line.as_text();
        EXPECT_NE(line.as_text().find("      1,50      -3,00"), std::string::npos) << line.as_text();
      }
    }
  }
  // Exactly these five form numbers, no more and no fewer.
  EXPECT_EQ(forms, (std::set<int64_t>{39, 40, 42, 43, 45}));
}

// Names carry letters whose case other dBase programs leave alone (é, á, ñ, ç, ø, å) next to a capital
// umlaut, so that every key built with UPPER or LOWER over them meets both kinds.
TEST(DemoData, NamesHaveAccentedLettersInCodePage850) {
  // Default options (60 articles) must already contain every letter in the customer names.
  DemoOptions o;  // the smallest installation has them too
  std::string names;
  for (const auto& c : rows_of("KS1000", o)) names += field("KS1000", c, "KS07").as_text();
  std::string articles;
  // Article names are checked on a larger run, 600 articles, so that all the letters appear.
  o.articles = 600;
  for (const auto& a : rows_of("LA1000", o)) articles += field("LA1000", a, "LA06").as_text();
  for (const char* letter : {"é", "á", "ñ", "ç", "ø", "å", "Ä", "É", "Á", "Ñ", "Ç", "Ø", "Å"}) {
    std::string cp850 = xbase::utf8_to_cp850(letter);
    // Each letter must be a single byte in code page 850.
    ASSERT_EQ(cp850.size(), 1u) << letter;
    EXPECT_NE(names.find(cp850), std::string::npos) << "customer names lack " << letter;
  }
  for (const char* letter : {"é", "á", "ñ", "ç", "ø", "å", "Ä"}) {
    EXPECT_NE(articles.find(xbase::utf8_to_cp850(letter)), std::string::npos) << "article names lack " << letter;
  }
  EXPECT_NE(names.find(xbase::utf8_to_cp850("Café Müller")), std::string::npos);
}

TEST(DemoData, SameOptionsSameRows) {
  DemoOptions o;
  o.articles = 50;
  EXPECT_EQ(rows_of("LA1000", o), rows_of("LA1000", o));
  DemoOptions other = o;
  other.seed = 2;
  // Changing only the seed must change the article rows.
  EXPECT_NE(rows_of("LA1000", o), rows_of("LA1000", other));
}

}  // namespace
}  // namespace tools
