// The master-data pickers headless on a generated installation, opened through the sales screen's keys with
// scripted keys: the article picker narrowed by typing and by the full-text search, the customer picker
// with its alerts, Enter without a record, and the code texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"
#include "register/lookup/pickers.h"
#include "register/pricing/line_pricing.h"
#include "register/pricing/totals.h"
#include "register/sales/key_dispatch.h"
#include "register/sales/sales_screen.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"
#include "tools/demo_rows.h"

namespace reg {
namespace {

namespace k = console;
using xbase::Value;

class PickersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::open_demo_register(dir, {.articles = 60}, &folder, &headless));
    ctx().settings.CSCREEN = "";
    testing_support::record_screens(&screens);
    POSNEW();
    SCRNEW();
    POSAKT();
  }
  void TearDown() override { dbf::workspace().close_all(); }

  bool shown(const std::string& text) const { return testing_support::any_shows(screens, text); }
  void keys(std::initializer_list<int> list) {
    for (int key : list) {
      headless->push_pause(0.05);
      headless->push_key(key);
    }
  }
  void text(const std::string& s) {
    headless->push_pause(0.05);
    headless->push_text(s);
  }
  // Field values of the first live row of a table for which `match` holds.
  std::unique_ptr<dbf::Table> row_where(const std::string& table, const std::function<bool(const dbf::Table&)>& match,
                                        uint32_t* recno = nullptr) {
    auto rows = tools::find_demo_rows(folder, table, match);
    EXPECT_FALSE(rows.empty());
    auto t = tools::open_demo_table(folder, table);
    if (!rows.empty()) t->go_to(rows[0]);
    if (recno && !rows.empty()) *recno = rows[0];
    return t;
  }

  testing_support::TempDir dir;
  std::string folder;
  console::Headless* headless = nullptr;
  std::vector<std::string> screens;
};

std::string lower_trim(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_F(PickersTest, EnterOnAnEmptyCodeOpensTheArticlePickerTypingNarrowsAndEnterAddsTheArticle) {
  auto la = row_where("LA1000", [](const dbf::Table& t) {
    return t.get("LA04").as_integer() > 10010 && t.get("LA27").as_text().find_first_not_of(' ') == std::string::npos &&
           t.get("LA33").as_number() > 0;
  });
  const int64_t article = la->get("LA04").as_integer();
  const std::string name = lower_trim(la->get("LA06").as_text());
  la.reset();
  keys({k::kRight});  // the name order
  text(name);
  keys({k::kEnter});
  ctx().receipt.CPOS = "";
  EXPECT_TRUE(POSKEY(k::kEnter));
  EXPECT_TRUE(shown("Artikel : " + name));
  ASSERT_EQ(ctx().receipt.APOS.size(), 1u);
  EXPECT_EQ(ctx().receipt.APOS[0].article, article);
  EXPECT_GT(ctx().receipt.APOS[0].unit_price, 0);
}

TEST_F(PickersTest, FullTextSearchFiltersShowsTheMarkAndLastsOnlyWhileThePickerIsOpen) {
  auto la = row_where("LA1000", [](const dbf::Table& t) {
    return t.get("LA04").as_integer() > 10010 && t.get("LA27").as_text().find_first_not_of(' ') == std::string::npos &&
           lower_trim(t.get("LA06").as_text()).size() > 6;
  });
  const int64_t article = la->get("LA04").as_integer();
  const std::string name = lower_trim(la->get("LA06").as_text());
  la.reset();
  const std::string middle = name.substr(name.size() - 5);  // not a prefix of the key
  // An empty search text: the alert, no filter.
  keys({k::kRight, k::F(10), k::kEnter});
  text(middle);
  keys({k::F(10), k::kHome});
  // Every reachable record contains the text; the one sought is among them: walk down until it is under
  // the bar would depend on the data, so the match is checked on the screen and the first record is taken.
  keys({k::kEnter});
  ctx().receipt.CPOS = "";
  POSKEY(k::kEnter);
  EXPECT_TRUE(shown("Suchbegriff nicht eingeben!"));
  EXPECT_TRUE(shown("Artikel*:"));
  ASSERT_EQ(ctx().receipt.APOS.size(), 1u);
  auto t = tools::open_demo_table(folder, "LA1000");
  bool contains = false;
  for (t->go_top(); !t->eof(); t->skip(1)) {
    if (t->get("LA04").as_integer() == ctx().receipt.APOS[0].article) {
      contains = lower_trim(t->get("LA06").as_text()).find(middle) != std::string::npos;
    }
  }
  EXPECT_TRUE(contains);
  (void)article;
  // Opened again on the same work area, the picker shows every record: the first record of the code order.
  screens.clear();
  keys({k::kEsc});
  LASUCH();
  t->set_order(1);
  t->go_top();
  std::string first = t->get("LA05").as_text().substr(0, 12);
  EXPECT_TRUE(shown(first));
  EXPECT_FALSE(shown("Artikel*:"));
}

// The full-text search lists the articles whose name holds the text in name order, passing over one
// deleted after its index entry was written, exactly as the name order walked record by record.
TEST_F(PickersTest, FullTextHitsFollowTheNameOrderWithoutDeletedArticles) {
  auto la = tools::open_demo_table(folder, "LA1000");
  ASSERT_TRUE(la && la->set_order(2).ok());
  // The two letters most names hold.
  std::map<std::string, int> pairs;
  for (la->go_top(); !la->eof(); la->skip(1)) {
    const std::string name = xbase::cp850_lower(lower_trim(la->get("LA06").as_text()));
    std::set<std::string> in_name;
    for (size_t i = 0; i + 2 <= name.size(); ++i) {
      const std::string p = name.substr(i, 2);
      if (std::isalpha(static_cast<unsigned char>(p[0])) && std::isalpha(static_cast<unsigned char>(p[1]))) in_name.insert(p);
    }
    for (const std::string& p : in_name) ++pairs[p];
  }
  const std::string piece =
      std::max_element(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
  std::vector<int64_t> expected;
  std::vector<uint32_t> recnos;
  for (la->go_top(); !la->eof(); la->skip(1)) {
    if (xbase::cp850_lower(la->get("LA06").as_text()).find(piece) == std::string::npos) continue;
    expected.push_back(la->get("LA04").as_integer());
    recnos.push_back(la->recno());
  }
  ASSERT_GE(expected.size(), 5u) << piece;
  ASSERT_TRUE(la->go_to(recnos[1]).ok());
  ASSERT_TRUE(la->lock_record());
  ASSERT_TRUE(la->delete_record().ok());
  ASSERT_TRUE(la->unlock_all().ok());
  la.reset();
  expected.erase(expected.begin() + 1);
  const int last = static_cast<int>(expected.size()) - 1;
  for (int down : {0, 1, 2, last, last + 3}) {
    keys({k::kRight});
    text(piece);
    keys({k::F(10)});
    for (int i = 0; i < down; ++i) keys({k::kDown});
    keys({k::kEnter});
    std::optional<ArtTreffer> hit = LASUCH();
    ASSERT_TRUE(hit.has_value()) << down;
    EXPECT_EQ(hit->article, expected[std::min(down, last)]) << down << " down";
  }
  keys({k::kRight});
  text(piece);
  keys({k::F(10), k::kEnd, k::kPgUp, k::kEnter});
  std::optional<ArtTreffer> hit = LASUCH();
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->article, expected[std::max(0, last - 15)]);  // a page of 15 rows up from the last
}

// After the full-text search, a typed text seeks among the hits, another order shows only the hits, and
// a second search looks among the hits of the first, as with every hit a filter from the start.
TEST_F(PickersTest, FullTextHitsAreSoughtShownInAnotherOrderAndSearchedAgain) {
  auto la = tools::open_demo_table(folder, "LA1000");
  ASSERT_TRUE(la && la->set_order(2).ok());
  struct Row {
    int64_t article;
    std::string name;
  };
  std::vector<Row> rows;  // name order
  for (la->go_top(); !la->eof(); la->skip(1)) {
    rows.push_back({la->get("LA04").as_integer(), xbase::cp850_lower(lower_trim(la->get("LA06").as_text()))});
  }
  la.reset();
  // The two pieces held by most names, and every name holding the first (and the second).
  std::map<std::string, int> pairs;
  for (const Row& r : rows) {
    std::set<std::string> in_name;
    for (size_t i = 0; i + 2 <= r.name.size(); ++i) {
      const std::string p = r.name.substr(i, 2);
      if (std::isalpha(static_cast<unsigned char>(p[0])) && std::isalpha(static_cast<unsigned char>(p[1]))) in_name.insert(p);
    }
    for (const std::string& p : in_name) ++pairs[p];
  }
  std::vector<std::pair<int, std::string>> by_count;
  for (const auto& [p, n] : pairs) by_count.push_back({n, p});
  std::sort(by_count.rbegin(), by_count.rend());
  const std::string piece = by_count[0].second, second = by_count[1].second;
  std::vector<Row> hits, both;
  for (const Row& r : rows) {
    if (r.name.find(piece) == std::string::npos) continue;
    hits.push_back(r);
    if (r.name.find(second) != std::string::npos) both.push_back(r);
  }
  ASSERT_GE(hits.size(), 5u);
  ASSERT_LT(hits.size(), rows.size());
  ASSERT_FALSE(both.empty());
  auto is_hit = [&](int64_t article) {
    return std::any_of(hits.begin(), hits.end(), [&](const Row& r) { return r.article == article; });
  };

  // A typed text seeks among the hits: the last hit's name, its first hit with that name taken.
  const std::string sought = hits.back().name;
  const int64_t first_named =
      std::find_if(hits.begin(), hits.end(), [&](const Row& r) { return r.name == sought; })->article;
  keys({k::kRight});
  text(piece);
  keys({k::F(10)});
  text(sought);
  keys({k::kEnter});
  std::optional<ArtTreffer> hit = LASUCH();
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->article, first_named);
  // The name of an article without the piece is not found among the hits: the bar stays on the first hit.
  const Row other = *std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return !is_hit(r.article); });
  keys({k::kRight});
  text(piece);
  keys({k::F(10)});
  text(other.name);
  keys({k::kEnter});
  hit = LASUCH();
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->article, hits.front().article) << other.name;

  // The code order and the number order show only the hits, from either end.
  for (int key : {k::kLeft, k::kRight}) {
    for (int end : {k::kHome, k::kEnd}) {
      keys({k::kRight});
      text(piece);
      keys({k::F(10), key, end, k::kEnter});
      hit = LASUCH();
      ASSERT_TRUE(hit.has_value());
      EXPECT_TRUE(is_hit(hit->article)) << key << " " << end << ": " << hit->article;
    }
  }

  // A second search among the hits of the first: the first name in name order holding both.
  keys({k::kRight});
  text(piece);
  keys({k::F(10)});
  text(second);
  keys({k::F(10), k::kHome, k::kEnter});
  hit = LASUCH();
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->article, both.front().article);
}

TEST_F(PickersTest, CustomerPickerTakesABlockedCostCentreCustomerAfterTheAlerts) {
  uint32_t recno = 0;
  auto ks = row_where("KS1000", [](const dbf::Table& t) {
    int64_t n = t.get("KS04").as_integer();
    return n > 0 && n < 9000000;
  }, &recno);
  const int64_t customer = ks->get("KS04").as_integer();
  const std::string name = ks->get("KS07").as_text();
  ks.reset();
  ASSERT_TRUE(tools::change_demo_row(folder, "KS1000", recno,
                                     {{"KS30", Value("S")}, {"KS05", Value("123")}, {"KS21", Value("003-Kreditkarte")}}));
  text(std::to_string(customer));
  keys({k::kEnter, k::kEnter, k::kEnter});
  EXPECT_TRUE(POSKEY(k::F(9)));
  EXPECT_EQ(ctx().receipt.NPOSKUN, customer);
  EXPECT_EQ(ctx().receipt.CPOSKUN, name);
  EXPECT_EQ(ctx().receipt.CPOSTYP, "003-Kreditkarte     ");
  std::string trimmed = name.substr(0, name.find_last_not_of(' ') + 1);
  EXPECT_TRUE(shown("Achtung Kunden " + trimmed + " gesperrt!"));
  EXPECT_TRUE(shown("Achtung Kostenstelle 123 !"));
}

TEST_F(PickersTest, ACustomerPickedWithOwnPricesAndADiscountRepricesEveryLine) {
  // A customer of its own (no group, no price rows), two articles nobody has price rows for.
  std::set<int64_t> customers_with_rows, articles_with_rows;
  tools::find_demo_rows(folder, "KP1000", [&](const dbf::Table& t) {
    customers_with_rows.insert(t.get("KP04").as_integer());
    articles_with_rows.insert(t.get("KP05").as_integer());
    return false;
  });
  tools::find_demo_rows(folder, "KW1000", [&](const dbf::Table& t) {
    customers_with_rows.insert(t.get("KW04").as_integer());
    return false;
  });
  tools::find_demo_rows(folder, "GR1000", [&](const dbf::Table& t) {
    customers_with_rows.insert(t.get("GR04").as_integer());
    customers_with_rows.insert(t.get("GR05").as_integer());
    return false;
  });
  uint32_t recno = 0;
  auto ks = row_where("KS1000", [&](const dbf::Table& t) {
    const int64_t n = t.get("KS04").as_integer();
    return n > 0 && !customers_with_rows.count(n);
  }, &recno);
  const int64_t customer = ks->get("KS04").as_integer();
  ks.reset();
  ASSERT_TRUE(tools::change_demo_row(folder, "KS1000", recno,
                                     {{"KS28", Value(10.0)}, {"KS30", Value("")}, {"KS05", Value("")}, {"KS21", Value("")}}));
  std::vector<int64_t> articles;
  std::vector<double> purchase;
  {
    auto rows = tools::find_demo_rows(folder, "LA1000", [&](const dbf::Table& t) {
      return t.get("LA04").as_integer() > 10010 && t.get("LA27").as_text().find_first_not_of(' ') == std::string::npos &&
             t.get("LA33").as_number() > 1 && !articles_with_rows.count(t.get("LA04").as_integer());
    });
    ASSERT_GE(rows.size(), 2u);
    auto la = tools::open_demo_table(folder, "LA1000");
    for (size_t i = 0; i < 2; ++i) {
      la->go_to(rows[i]);
      articles.push_back(la->get("LA04").as_integer());
      purchase.push_back(std::max({la->get("LA22").as_number(), la->get("LA23").as_number(), la->get("LA24").as_number()}));
    }
  }
  // The second article has a price of its own for this customer.
  const double own_net = xbase::round_cents(purchase[1] + 1.37);
  ASSERT_GT(tools::append_demo_row(folder, "KP1000", {{"KP04", Value(customer)}, {"KP05", Value(articles[1])},
                                                      {"KP07", Value(own_net)}}),
            0u);

  // The receipt of a customer without price rows or discount: two lines at list price.
  auto& r = ctx().receipt;
  r.NPOSKUN = 0;
  r.APOS.clear();
  for (int64_t a : articles) {
    PosZeile p;
    p.article = a;
    p.quantity = 1;  // no quantity tier takes part
    p.price_unit = 1;
    p.vat_group = 1;
    r.APOS.push_back(p);
  }
  r.NPOS = 2;
  BONPREIS(0);
  POSBETRAG(false);
  const double list0 = r.APOS[0].unit_price, list1 = r.APOS[1].unit_price;
  ASSERT_GT(list0, 0);
  ASSERT_EQ(r.APOS[0].discount_pct, 0);

  text(std::to_string(customer));
  keys({k::kEnter});
  EXPECT_TRUE(POSKEY(k::F(9)));
  ASSERT_EQ(r.NPOSKUN, customer);
  // Every line priced anew: the customer's discount on both, the own price on the second.
  auto total = [](double unit, double qty, double pct) {
    return xbase::round_cents(unit * qty) - xbase::round_cents(unit * qty * pct / 100);
  };
  EXPECT_DOUBLE_EQ(r.APOS[0].unit_price, list0);
  EXPECT_DOUBLE_EQ(r.APOS[0].discount_pct, 10);
  EXPECT_DOUBLE_EQ(r.APOS[0].line_total, total(list0, 1, 10));
  EXPECT_DOUBLE_EQ(r.APOS[1].unit_price, POSBRUTTO(own_net, 1));
  EXPECT_NE(r.APOS[1].unit_price, list1);
  EXPECT_DOUBLE_EQ(r.APOS[1].discount_pct, 10);
  EXPECT_DOUBLE_EQ(r.APOS[1].line_total, total(POSBRUTTO(own_net, 1), 1, 10));
  EXPECT_DOUBLE_EQ(r.ASUM[5], r.APOS[0].line_total + r.APOS[1].line_total);

  // The same customer picked again changes nothing: the lines keep their prices.
  r.APOS[0].unit_price = list0 + 1;
  text(std::to_string(customer));
  keys({k::kEnter});
  POSKEY(k::F(9));
  EXPECT_DOUBLE_EQ(r.APOS[0].unit_price, list0 + 1);
}

TEST_F(PickersTest, EnterWithoutARecordLeavesLikeEsc) {
  {
    auto za = tools::open_demo_table(folder, "ZA1000");
    for (za->go_top(); !za->eof(); za->skip(1)) {
      ASSERT_TRUE(za->lock_record());
      ASSERT_TRUE(za->delete_record().ok());
    }
    za->unlock_all();
  }
  const std::string before = ctx().receipt.CPOSTYP;
  keys({k::kEnter});
  EXPECT_TRUE(POSKEY(k::F(10)));
  EXPECT_EQ(ctx().receipt.CPOSTYP, before);
}

TEST_F(PickersTest, CodeTexts) {
  auto za = row_where("ZA1000", [](const dbf::Table&) { return true; });
  const int64_t n = za->get("ZA04").as_integer();
  std::string name = za->get("ZA05").as_text();
  za.reset();
  std::string digits = xbase::num_to_text(static_cast<double>(n), 3, 0);
  for (char& c : digits) if (c == ' ') c = '0';
  name = name.substr(0, name.find_last_not_of(' ') + 1);
  std::string expected = digits + "-" + name.substr(0, 16);
  expected.resize(20, ' ');
  EXPECT_EQ(ZATEXT(n), expected);
  EXPECT_EQ(ZATEXT(42), " 42");
  EXPECT_EQ(LUTEXT(998), "998");
}

TEST_F(PickersTest, BarcodeAssignedInThePickerIsScannedAndReadByAnotherDbaseReader) {
  auto bc = row_where("BC1000", [](const dbf::Table& t) { return t.get("BC04").as_integer() > 10010; });
  const int64_t article = bc->get("BC04").as_integer();
  bc.reset();
  auto la = row_where("LA1000", [&](const dbf::Table& t) { return t.get("LA04").as_integer() == article; });
  const std::string code = lower_trim(la->get("LA05").as_text());
  la.reset();
  const std::string ean = "2999000000017";
  text(code);
  keys({k::F(3), k::kEsc});  // the article's barcodes: Esc takes the first as the default
  text(ean);
  keys({k::kEnter, k::kEsc});
  EXPECT_FALSE(LASUCH().has_value());
  // The register waits for keys with no lock held on the new row, though BC1000 stays open.
  {
    auto other = tools::open_demo_table(folder, "BC1000");
    other->go_bottom();
    EXPECT_TRUE(other->lock_record());
    other->unlock_all();
  }
  ctx().receipt.APOS.clear();
  POSNEW();
  ctx().receipt.CPOS = ean;
  EXPECT_TRUE(POSKEY(k::kEnter));
  ASSERT_EQ(ctx().receipt.APOS.size(), 1u);
  EXPECT_EQ(ctx().receipt.APOS[0].article, article);
  // A second assignment of the same code adds no row.
  text(code);
  keys({k::F(3), k::kEsc});
  text(ean);
  keys({k::kEnter, k::kEsc});
  LASUCH();
  EXPECT_EQ(tools::find_demo_rows(folder, "BC1000", [&](const dbf::Table& t) {
              return lower_trim(t.get("BC05").as_text()) == ean;
            }).size(),
            1u);
  dbf::workspace().close_all();

  if (std::system("perl -MXBase -MXBase::Index -e1 2>/dev/null") != 0) GTEST_SKIP() << "Perl XBase missing";
  std::string script = dir.file("read.pl");
  std::ofstream(script) << R"PERL(
use XBase; use XBase::Index;
my ($data, $index, $ean) = @ARGV;
my $t = XBase->new("$data/BC1000.DBF") or die XBase->errstr;
for my $i (0 .. $t->last_record) {
  my @r = $t->get_record($i, "BC00", "BC04", "BC05", "BC06");
  next unless $r[3] eq $ean;
  print "row: ", join("|", @r[1 .. 4]), "\n";
}
my $x = XBase::Index->new("$index/BC1002.NTX", type => "C") or die XBase->errstr;
$x->prepare_select_eq($ean);
my ($k, $v) = $x->fetch;
$k =~ s/\s+$//;
print "index: $k\n";
)PERL";
  std::string out = testing_support::run_command("perl " + script + " " + folder + "/DATEN " + folder + "/INDEX " +
                                                 ean + " 2>&1");
  EXPECT_NE(out.find("row: POS-KASSE|" + std::to_string(article) + "|" + ean + "|1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("index: " + ean + "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace reg
