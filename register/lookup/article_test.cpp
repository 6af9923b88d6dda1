// Article resolution on a generated installation: every kind of code, the cases that must not match, the
// orphan barcode rows and the supplier-number prefix search.
#include "register/lookup/article.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/dbf/workspace.h"
#include "platform/http/client.h"
#include "platform/http/https_test_server.h"
#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "register/state/context.h"
#include "register/testing/demo_register.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"
#include "shared/ui.h"
#include "tools/demo_data.h"
#include "tools/demo_rows.h"
#include "tools/ean.h"

namespace reg {
namespace {

namespace fs = std::filesystem;
using xbase::Value;

// Removes trailing blanks only. On an all-blank or empty string find_last_not_of gives npos, and
// npos + 1 wraps to 0, so the whole string is erased.
std::string rtrim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The values one LA1000 article should produce in a hit, read straight from the table rather than
// through the lookup.
struct ArticleRow {
  int64_t id = 0;
  std::string code, name, flag;
  double price_unit = 0, purchase = 0;
  int64_t vat = 0;
};

// Each test gets a fresh generated installation with 60 articles in a temporary folder, a scripted
// user interface and a headless console that records tones.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The operator gives up at the first wait for a record lock; questions get the first button.
    ui_.otherwise = 1;
    // The call fills folder_ and headless_. An ASSERT failure here ends SetUp, and gtest then
    // skips the test body.
    ASSERT_TRUE(testing_support::open_demo_register(
        dir_, {.articles = 60, .ui = &ui_, .context_paths = false, .check_tables = false}, &folder_, &headless_));
  }
  // Closing every work area keeps tables a test left open out of the next test. Clearing the
  // interface stops later code from reaching ui_, which dies with the fixture.
  void TearDown() override {
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }

  // LASCAN takes no argument and reads the typed code from CPOS, so setting CPOS is how a test
  // types a code.
  std::optional<ArtTreffer> scan(const std::string& code) {
    ctx().receipt.CPOS = code;
    return LASCAN();
  }

  // Opens its own handle on the table and seeks the id exactly in order 4. It does not rely on the
  // work areas LASCAN opens and closes. When the id is missing, the EXPECT fails and a row with id
  // 0 comes back.
  ArticleRow article(int64_t id) {
    ArticleRow a;
    auto t = tools::open_demo_table(folder_, "LA1000");
    EXPECT_TRUE(t && t->set_order(4).ok() && t->seek(Value(id), dbf::SeekMode::kExact).ok() && t->found()) << id;
    if (!t || !t->found()) return a;
    a.id = id;
    a.code = rtrim(t->get("LA05").as_text());
    a.name = rtrim(t->get("LA06").as_text());
    a.flag = rtrim(t->get("LA27").as_text());
    a.price_unit = t->get("LA20").as_number();
    int64_t which = t->get("LA25").as_integer();
    // The same choice purchase_price makes: LA25 = 1 gives LA22, 2 gives LA23, any other value
    // gives LA24.
    a.purchase = t->get(which == 1 ? "LA22" : which == 2 ? "LA23" : "LA24").as_number();
    a.vat = t->get("LA26").as_integer();
    return a;
  }

  // The first live row of `table` for which `match` holds: its record and its field values.
  std::unique_ptr<dbf::Table> first_row(const std::string& table, const std::function<bool(const dbf::Table&)>& match) {
    auto rows = tools::find_demo_rows(folder_, table, match);
    EXPECT_FALSE(rows.empty()) << table;
    auto t = tools::open_demo_table(folder_, table);
    // The table moves only when a row matched. With no match the EXPECT above has already failed,
    // and the table stays where opening left it.
    if (!rows.empty()) t->go_to(rows[0]);
    return t;
  }

  // The barcode table's file, compared byte for byte before and after a lookup.
  std::string bc_path() const { return tools::demo_table_path(folder_, "BC1000"); }

  testing_support::TempDir dir_;
  std::string folder_;
  testing_support::ScriptedUi ui_;
  console::Headless* headless_ = nullptr;
};

// Checks all ten hit values. A table hit must carry fixed_price 0, because only the press and
// online rules set it. ASSERT_TRUE returns only from this helper, not from the calling test.
void expect_hit(const std::optional<ArtTreffer>& h, const ArticleRow& a, double quantity, const std::string& serial,
                const std::string& what) {
  ASSERT_TRUE(h.has_value()) << what;
  EXPECT_EQ(h->article, a.id) << what;
  EXPECT_EQ(h->text, a.name) << what;
  EXPECT_EQ(h->quantity, quantity) << what;
  EXPECT_EQ(h->price_unit, a.price_unit) << what;
  EXPECT_DOUBLE_EQ(h->purchase, a.purchase) << what;
  EXPECT_DOUBLE_EQ(h->purchase2, a.purchase) << what;
  EXPECT_EQ(h->vat_group, a.vat) << what;
  EXPECT_EQ(h->serial_flag, a.flag) << what;
  EXPECT_EQ(h->serial, serial) << what;
  EXPECT_EQ(h->fixed_price, 0) << what;
}

TEST_F(LookupTest, EachKindOfCodeFindsItsArticle) {
  // Picks a plain 13-character EAN with pack quantity 1 that does not start with "43". It excludes
  // the orphan article's rows, which would be deleted instead of found.
  auto is_single = [](const dbf::Table& t) {
    std::string c = rtrim(t.get("BC05").as_text());
    return t.get("BC06").as_integer() == 1 && c.size() == 13 && c[0] == '4' && c[1] != '3' &&
           t.get("BC04").as_integer() != tools::kOrphanArticleId;
  };
  auto single = first_row("BC1000", is_single);
  // BC06 = 0 still gives quantity 1, since barcode() uses the pack quantity only when it is above
  // 0.
  auto zero = first_row("BC1000", [](const dbf::Table& t) { return t.get("BC06").as_integer() == 0; });
  auto pack = first_row("BC1000", [](const dbf::Table& t) { return t.get("BC06").as_integer() > 1; });
  // A stored code beginning "00" is typed below without its first zero. The 12-digit rest is not
  // found, so barcode() pads it with 13 − 12 = 1 zero and finds the stored row.
  auto upc = first_row("BC1000", [](const dbf::Table& t) { return t.get("BC05").as_text().starts_with("00"); });
  auto supplier = first_row("LL1000", [](const dbf::Table&) { return true; });
  struct Case {
    std::string what, code;
    int64_t id;
    double quantity;
    std::string serial;
  };
  std::string ean = rtrim(single->get("BC05").as_text());
  std::string number = rtrim(supplier->get("LL06").as_text());
  // A serial code of an item.
  ASSERT_NE(tools::append_demo_row(folder_, "BN1000", {{"BN00", Value("AB123456789")}, {"BN01", Value(int64_t{10012})},
                                                        {"BN02", Value("SN-0815")}}),
            0u);
  // "#" is stripped only for the serial and barcode rules, and blanks are trimmed from CPOS.
  // "80000010015" is 11 characters, is not in BN1000 and starts with '8', so substr(4, 7) =
  // "0010015" gives article 10015. "DIV" and the lower-case supplier number match because both
  // sides are compared in lower case.
  std::vector<Case> cases = {
      {"EAN-13", ean, single->get("BC04").as_integer(), 1, ""},
      {"EAN-13 typed with #", "#" + ean, single->get("BC04").as_integer(), 1, ""},
      {"EAN-13 with blanks around", "  " + ean + " ", single->get("BC04").as_integer(), 1, ""},
      {"barcode row with quantity 0", rtrim(zero->get("BC05").as_text()), zero->get("BC04").as_integer(), 1, ""},
      {"pack EAN", rtrim(pack->get("BC05").as_text()), pack->get("BC04").as_integer(),
       pack->get("BC06").as_number(), ""},
      {"UPC-A stored zero-padded", rtrim(upc->get("BC05").as_text()).substr(1), upc->get("BC04").as_integer(), 1, ""},
      {"serial code", "AB123456789", 10012, 1, "SN-0815"},
      {"internal number", "80000010015", 10015, 1, ""},
      {"article code", "005-0000000", 0, 0, ""},  // replaced below by a real code
      {"article code in upper case", "DIV", 10001, 1, ""},
      {"supplier number", number, supplier->get("LL04").as_integer(), 1, ""},
      {"supplier number in lower case", xbase::cp850_lower(number), supplier->get("LL04").as_integer(), 1, ""},
  };
  // Index 8 is the "article code" placeholder; it gets the real LA05 of article 10020.
  cases[8] = {"article code", article(10020).code, 10020, 1, ""};
  for (const Case& c : cases) {
    headless_->clear_tones();
    expect_hit(scan(c.code), article(c.id), c.quantity, c.serial, c.what + " " + c.code);
  }
  // An empty alert list means no case reached the online rule and no lock wait was given up.
  EXPECT_TRUE(ui_.alerts.empty());
}

// "4190000012508" is 13 characters starting "419", so it resolves to article code "son7". Its
// price is substr(8, 2) = "12" plus substr(10, 2) = "50" / 100, giving 12.50. "4140000001993"
// gives 01 + 99/100 = 1.99. press_code gets the unstripped code, so "#414…" fails the prefix test.
// "419000001250" has only 12 characters.
TEST_F(LookupTest, PressCodesCarryTheirPrice) {
  struct Case {
    std::string code;
    int64_t id;
    double price;
  } cases[] = {{"4190000012508", 10002, 12.50}, {"4140000001993", 10003, 1.99}, {"#414000099991", 0, 0},
               {"419000001250", 0, 0}};
  for (const Case& c : cases) {
    auto h = scan(c.code);
    if (c.id == 0) {
      EXPECT_FALSE(h.has_value()) << c.code;
      continue;
    }
    ASSERT_TRUE(h.has_value()) << c.code;
    ArticleRow a = article(c.id);
    EXPECT_EQ(h->article, c.id);
    EXPECT_EQ(h->text, "B\x81" "cher/Zeitschriften");
    EXPECT_EQ(h->quantity, 1);
    EXPECT_EQ(h->price_unit, a.price_unit);
    EXPECT_EQ(h->vat_group, a.vat);
    EXPECT_DOUBLE_EQ(h->purchase, c.price);
    EXPECT_DOUBLE_EQ(h->purchase2, c.price);
    EXPECT_DOUBLE_EQ(h->fixed_price, c.price);
    EXPECT_EQ(h->serial, "");
  }
}

// "" and "   " trim to empty, so no rule runs. "80000000000" yields id 0, which seek_article
// rejects. "1234567" is shorter than 8 and is never padded. "#div" keeps its "#" for the
// article-code rule. "divx" fails the exact comparison that follows the prefix seek.
TEST_F(LookupTest, CodesThatMustNotMatch) {
  // An 11-character code in the serial codes whose article is missing: the internal-number rule that
  // would find article 10015 is not tried.
  ASSERT_NE(tools::append_demo_row(folder_, "BN1000", {{"BN00", Value("80000010015")}, {"BN01", Value(int64_t{9999997})},
                                                        {"BN02", Value("X")}}),
            0u);
  // A seven-digit code stored zero-padded is never padded; its twelve-digit form would be.
  ASSERT_NE(tools::append_demo_row(folder_, "BC1000", {{"BC04", Value(int64_t{10020})}, {"BC05", Value("0000001234567")},
                                                        {"BC06", Value(int64_t{1})}}),
            0u);
  // The stored 13-digit form of the 11- and 12-digit codes scanned at the end.
  ASSERT_NE(tools::append_demo_row(folder_, "BC1000", {{"BC04", Value(int64_t{10021})}, {"BC05", Value("0012345678901")},
                                                        {"BC06", Value(int64_t{1})}}),
            0u);
  for (const char* code : {"", "   ", "80000010015", "80000000000", "1234567", "#div", "4000000000000", "divx"}) {
    EXPECT_FALSE(scan(code).has_value()) << code;
  }
  // Not a serial code and no leading '8', so the barcode rule pads it with two zeros to
  // "0012345678901".
  EXPECT_EQ(scan("12345678901")->article, 10021) << "an eleven-digit code is padded to 13";
  EXPECT_EQ(scan("012345678901")->article, 10021) << "so is a twelve-digit one";
}

// NBELL 1 sounds tone(0, 0), 2 sounds 300 for five ticks, and 0 or 3 fall to the default with no
// sound. A hit never sounds.
TEST_F(LookupTest, NoHitSoundsTheConfiguredSignalOncePerCode) {
  using Tone = console::Headless::Tone;
  struct Case {
    int64_t bell;
    std::vector<Tone> tones;
  } cases[] = {{0, {}}, {1, {{0, 0}}}, {2, {{300, 5 * console::kTick}}}, {3, {}}};
  for (const Case& c : cases) {
    ctx().settings.NBELL = c.bell;
    headless_->clear_tones();
    EXPECT_FALSE(scan("4000000000000").has_value());
    EXPECT_EQ(headless_->tones(), c.tones) << c.bell;
    headless_->clear_tones();
    EXPECT_TRUE(scan("div").has_value());
    EXPECT_TRUE(headless_->tones().empty()) << c.bell;
  }
}

// LA1000 is already open with three indexes, order 3 and record 7, and KS1000 is selected after
// it. The lookups open LA1000 with their own index list, and the checks show the earlier list,
// order, record and selection are back afterwards.
TEST_F(LookupTest, LookupRestoresTheSelectedAreaAndOpenTables) {
  dbf::Workspace& ws = dbf::workspace();
  shared::DBFSTATUS la = shared::DBFOPEN("LA1000");
  ASSERT_TRUE(shared::DBFINDEX({"LA1001", "LA1002", "LA1003"}).ok());
  dbf::Table* t = ws.current();
  ASSERT_TRUE(t->set_order(3).ok());
  ASSERT_TRUE(t->go_to(7).ok());
  shared::DBFSTATUS ks = shared::DBFOPEN("KS1000");
  ASSERT_TRUE(scan("div").has_value());
  EXPECT_EQ(ws.selected(), ks.area);
  std::vector<uint32_t> hits = LLNRSCAN("bt-");
  EXPECT_FALSE(hits.empty());
  EXPECT_EQ(ws.selected(), ks.area);
  EXPECT_EQ(t->index_count(), 3);
  EXPECT_TRUE(t->index(2).path().ends_with("LA1002.NTX"));
  EXPECT_EQ(t->order(), 3);
  EXPECT_EQ(t->recno(), 7u);
  // Area 0 from area_of means BC1000 is open in no work area.
  EXPECT_EQ(ws.area_of("BC1000"), 0) << "tables opened by the lookup are closed again";
  shared::DBFCLOSE(ks);
  shared::DBFCLOSE(la);
}

// Builds the expected list by visiting every LL1000 row. The callback returns false, so
// find_demo_rows collects nothing and serves only to visit.
TEST_F(LookupTest, SupplierPrefixSearchListsArticlesInSupplierOrder) {
  // Every supplier number that begins with "bt-" (any case), in the order of the lower-case numbers.
  std::vector<std::pair<std::string, int64_t>> expected;
  tools::find_demo_rows(folder_, "LL1000", [&](const dbf::Table& t) {
    std::string n = xbase::cp850_lower(rtrim(t.get("LL06").as_text()));
    if (n.starts_with("bt-")) expected.push_back({n, t.get("LL04").as_integer()});
    return false;
  });
  ASSERT_GE(expected.size(), 2u);
  // Sorting the pairs orders by lower-case number first and then by article id, which is the order
  // LLNRSCAN walks the supplier index.
  std::stable_sort(expected.begin(), expected.end());
  // Upper-case input: LLNRSCAN lowers the search and compares only its first trim(search).size()
  // characters.
  std::vector<uint32_t> got = LLNRSCAN("BT-");
  ASSERT_EQ(got.size(), expected.size());
  auto la = tools::open_demo_table(folder_, "LA1000");
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(la->go_to(got[i]).ok());
    EXPECT_EQ(la->get("LA04").as_integer(), expected[i].second) << i;
  }
  // The seek finds no key, so the result is empty.
  EXPECT_TRUE(LLNRSCAN("zz-nichts").empty());
}

// The orphan barcode rows: deleted under a record lock, visible as deleted to another dBase reader, with
// every other byte of the table unchanged.
class OrphanTest : public LookupTest {
 protected:
  // The demo data holds one barcode row with this code whose article does not exist.
  const std::string code_ = tools::ean13_complete("400999999999");

  // In a dBase header, bytes 8–9 hold the header length and bytes 10–11 hold the record length,
  // both little-endian.
  uint32_t header_length() {
    std::string head = testing_support::slurp(bc_path()).substr(0, 12);
    return static_cast<unsigned char>(head[8]) | static_cast<unsigned char>(head[9]) << 8;
  }
  uint32_t record_length() {
    std::string head = testing_support::slurp(bc_path()).substr(0, 12);
    return static_cast<unsigned char>(head[10]) | static_cast<unsigned char>(head[11]) << 8;
  }
  std::vector<uint32_t> rows_of(const std::string& code) {
    return tools::find_demo_rows(folder_, "BC1000", [&](const dbf::Table& t) { return rtrim(t.get("BC05").as_text()) == code; });
  }
};

TEST_F(OrphanTest, RowsOfMissingArticlesAreDeletedAndTheNextRowCounts) {
  uint32_t second = tools::append_demo_row(folder_, "BC1000", {{"BC04", Value(int64_t{9999997})}, {"BC05", Value(code_)},
                                                                {"BC06", Value(int64_t{1})}});
  // The generated orphan row comes first and the row appended here second.
  std::vector<uint32_t> orphans = rows_of(code_);
  ASSERT_EQ(orphans.size(), 2u);
  ASSERT_EQ(orphans[1], second);
  std::string before = testing_support::slurp(bc_path());

  // The first row is deleted, the code is sought again, the second row is found and deleted, and
  // the next seek finds nothing, so there is no hit.
  EXPECT_FALSE(scan(code_).has_value());
  EXPECT_TRUE(rows_of(code_).empty());

  // Byte for byte: only the deletion marks of the two rows changed.
  std::string expected = before;
  // Record r starts at header + (r − 1) × record length, and its first byte is the deletion mark.
  // For example, header 258, length 50 and r = 3 gives byte 358.
  for (uint32_t r : orphans) expected[header_length() + (r - 1) * record_length()] = '*';
  EXPECT_EQ(testing_support::slurp(bc_path()), expected);

  // The deleted state is checked with an independent dBase reader when Perl's XBase module is
  // installed.
  if (std::system("perl -MXBase -e1 2>/dev/null") != 0) GTEST_SKIP() << "Perl XBase missing";
  std::string script = dir_.file("deleted.pl");
  std::ofstream(script) << R"PERL(
use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
for my $i (0 .. $t->last_record) { my ($del, $code) = $t->get_record($i, "BC05"); print "$i\n" if $del; }
)PERL";
  std::string out = testing_support::run_command("perl " + script + " " + bc_path() + " 2>&1");
  // get_record numbers records from 0 and returns the deletion flag first, hence recno − 1.
  EXPECT_EQ(out, std::to_string(orphans[0] - 1) + "\n" + std::to_string(orphans[1] - 1) + "\n");
}

// The generated orphan row precedes this valid row. The orphan is deleted, this row becomes the
// hit with pack quantity 4, and it alone remains.
TEST_F(OrphanTest, AValidRowAfterTheOrphanIsTheHit) {
  ASSERT_NE(tools::append_demo_row(folder_, "BC1000", {{"BC04", Value(int64_t{10030})}, {"BC05", Value(code_)},
                                                        {"BC06", Value(int64_t{4})}}),
            0u);
  auto h = scan(code_);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->article, 10030);
  EXPECT_EQ(h->quantity, 4);
  EXPECT_EQ(rows_of(code_).size(), 1u);
}

// RECLOCK waits while the other handle holds the record. The scripted answer gives up at the first
// wait, so the row stays, the file is unchanged and there is no hit.
TEST_F(OrphanTest, ARefusedLockKeepsTheRow) {
  std::vector<uint32_t> orphans = rows_of(code_);
  ASSERT_EQ(orphans.size(), 1u);
  auto other = tools::open_demo_table(folder_, "BC1000");  // another station holds the row
  ASSERT_TRUE(other->go_to(orphans[0]).ok());
  ASSERT_TRUE(other->lock_record());
  std::string before = testing_support::slurp(bc_path());
  EXPECT_FALSE(scan(code_).has_value());
  EXPECT_EQ(testing_support::slurp(bc_path()), before);
  EXPECT_EQ(ui_.alerts.size(), 1u) << "the lock wait was given up";
}

// Without BC1002 the barcode table counts as not opened, so LASCAN runs no rule at all. That is
// why even "div", which needs only LA1000, gives no hit until the index is back.
TEST_F(OrphanTest, AMissingIndexCountsAsAnUnopenableTable) {
  // Without the barcode order the article lookup cannot be trusted: no hit, and nothing is deleted.
  fs::rename(tools::demo_index_path(folder_, "BC1002"), dir_.file("BC1002.NTX"));
  std::string before = testing_support::slurp(bc_path());
  EXPECT_FALSE(scan(code_).has_value());
  EXPECT_FALSE(scan("div").has_value());
  EXPECT_EQ(testing_support::slurp(bc_path()), before);
  fs::rename(dir_.file("BC1002.NTX"), tools::demo_index_path(folder_, "BC1002"));
  EXPECT_TRUE(scan("div").has_value());
}

// The online lookup against a local HTTPS page signed by a test CA.
class OnlineTest : public LookupTest {
 protected:
  // The certificates are made once per suite. They live on the heap through static pointers
  // because each test builds its own fixture.
  static void SetUpTestSuite() {
    pki_dir_ = new testing_support::TempDir;
    pki_ = new http::tls_test::TestPki;
    pki_ok_ = http::tls_test::make_test_pki(pki_dir_->path(), *pki_);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }
  void SetUp() override {
    LookupTest::SetUp();
    // Checking pki_ok_ in SetUp makes every test report a certificate failure instead of
    // dereferencing a broken PKI.
    ASSERT_TRUE(pki_ok_) << "openssl could not make the test certificates";
    // The client then trusts the test CA. The short time-outs keep the silent-server case under a
    // second.
    http::set_default_ca_file(pki_->ca);
    gtin_timeouts() = {300, 600};
    ctx().settings.NWWWEAN = 1;
  }
  void TearDown() override {
    http::set_default_ca_file("");
    gtin_timeouts() = {};
    LookupTest::TearDown();
  }
  // Points key WWWHOST of section SYSTEM at the local server.
  void host(uint16_t port) { testing_support::spit(dir_.file("kasse.ini"), "[SYSTEM]\r\nWWWHOST=127.0.0.1:" + std::to_string(port) + "\r\n"); }

  static testing_support::TempDir* pki_dir_;
  static http::tls_test::TestPki* pki_;
  static bool pki_ok_;
  const std::string code_ = "4009999999990";
};
testing_support::TempDir* OnlineTest::pki_dir_ = nullptr;
http::tls_test::TestPki* OnlineTest::pki_ = nullptr;
bool OnlineTest::pki_ok_ = false;

// The heading is 58 characters. "Bio Vollmilch Schokolade mit" is 28, "ganzen" does not fit in 30,
// so line one is padded with 2 blanks. The price cell uses a decimal comma.
const char* const kPage =
    "<html><body>\n<h2>Bio Vollmilch Schokolade mit ganzen Haseln\xc3\xbcssen extra fein</h2>\n"
    "<h4>EAN/GTIN: 4009999999990</h4>\n<table><tr><td>Preis</td><td>12,50EUR</td></tr>"
    "<tr><td>Menge</td><td>100 g</td></tr></table></body></html>";

// The page's first name line replaces the text of the "div" article. Its price becomes
// fixed_price, one alert is shown and exactly one GET is sent.
TEST_F(OnlineTest, AnUnknownEanAnsweredByThePageIsAHitOnDiv) {
  http::tls_test::HttpsTestServer server(pki_->server_cert, pki_->server_key,
                                     [](const std::string&) { return http::tls_test::Reply{200, kPage}; });
  host(server.port());
  auto h = scan(code_);
  ASSERT_TRUE(h.has_value());
  ArticleRow div = article(10001);
  EXPECT_EQ(h->article, 10001);
  EXPECT_EQ(h->text, "Bio Vollmilch Schokolade mit  ");
  EXPECT_EQ(h->quantity, 1);
  EXPECT_EQ(h->price_unit, div.price_unit);
  EXPECT_DOUBLE_EQ(h->purchase, div.purchase);
  EXPECT_EQ(h->vat_group, div.vat);
  EXPECT_EQ(h->serial, "");
  EXPECT_DOUBLE_EQ(h->fixed_price, 12.50);
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Achtung EAN nur \x81" "ber Internet!"});
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET /detail?ean=" + code_ + " HTTP/1.1\r\n", 0), 0u) << heads[0];
}

// Each body leaves the first name line blank, which online() treats as no hit. The request is
// still sent once per case.
TEST_F(OnlineTest, PagesThatGiveNoHit) {
  struct Case {
    const char* what;
    int status;
    std::string body;
  } cases[] = {
      {"two names", 200, "<h2>Eins</h2><h2>Zwei</h2><td>a</td><td>1,00EUR</td><td>b</td><td>c</td>"},
      {"an error page", 404, kPage},
      {"a server error", 500, kPage},
      {"an empty page", 200, ""},
      {"a name across lines", 200, "<h2>Eins\nZwei</h2>"},
  };
  for (const Case& c : cases) {
    http::tls_test::HttpsTestServer server(pki_->server_cert, pki_->server_key,
                                       [&](const std::string&) { return http::tls_test::Reply{c.status, c.body}; });
    host(server.port());
    EXPECT_FALSE(scan(code_).has_value()) << c.what;
    EXPECT_EQ(server.heads().size(), 1u) << c.what;
  }
  EXPECT_TRUE(ui_.alerts.empty());
}

// Three cells give no price, but the name alone is a hit. "Tee grün" is 8 characters in CP850,
// padded with 22 blanks to 30.
TEST_F(OnlineTest, OneNameWithThreeCellsIsAHitWithoutPrice) {
  http::tls_test::HttpsTestServer server(pki_->server_cert, pki_->server_key, [](const std::string&) {
    return http::tls_test::Reply{200, "<h2>Tee gr\xc3\xbcn</h2><td>Preis</td><td>3,00EUR</td><td>x</td>"};
  });
  host(server.port());
  auto h = scan(code_);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->text, std::string("Tee gr\x81n") + std::string(22, ' '));
  EXPECT_EQ(h->fixed_price, 0);
}

// A server certificate outside the test CA fails before any request head arrives. A server that
// never answers is bounded by the 600 ms total time-out.
TEST_F(OnlineTest, AnUntrustedCertificateOrASilentServerGiveNoHit) {
  {
    http::tls_test::HttpsTestServer server(pki_->rogue_cert, pki_->rogue_key,
                                       [](const std::string&) { return http::tls_test::Reply{200, kPage}; });
    host(server.port());
    EXPECT_FALSE(scan(code_).has_value());
    EXPECT_TRUE(server.heads().empty());
  }
  {
    http::tls_test::SilentServer server;
    ASSERT_TRUE(server.ok());
    host(server.port());
    EXPECT_FALSE(scan(code_).has_value());
  }
  EXPECT_TRUE(ui_.alerts.empty());
}

// Neither a switched-off setting nor an empty WWWHOST sends a request.
TEST_F(OnlineTest, TheLookupStaysLocalWhenSwitchedOff) {
  http::tls_test::HttpsTestServer server(pki_->server_cert, pki_->server_key,
                                     [](const std::string&) { return http::tls_test::Reply{200, kPage}; });
  host(server.port());
  ctx().settings.NWWWEAN = 0;
  EXPECT_FALSE(scan(code_).has_value());
  ctx().settings.NWWWEAN = 1;
  testing_support::spit(dir_.file("kasse.ini"), "[SYSTEM]\r\nWWWHOST=\r\n");
  EXPECT_FALSE(scan(code_).has_value());
  EXPECT_TRUE(server.heads().empty());
  // A code that a table knows never asks the page.
  host(server.port());
  EXPECT_TRUE(scan("div").has_value());
  EXPECT_TRUE(server.heads().empty());
}

// Calls the parser directly, without a server.
TEST(GtinPage, FieldsAreTakenStrictly) {
  struct Case {
    const char* what;
    std::string body;
    std::string name1, name2, ean;
    double price;
  } cases[] = {
      {"whole page", kPage, "Bio Vollmilch Schokolade mit  ", "ganzen Haseln\x81ssen extra fein ", "4009999999990", 12.50},
      {"control bytes are dropped", "<h2>Tee\x01\x1b[2J\x7f gr\xc3\xbcn</h2><h4>EAN/GTIN: 40\r0\t1</h4>",
       "Tee[2J gr\x81n" + std::string(19, ' '), std::string(30, ' '), "4001", 0},
      {"a word longer than a line is cut", "<h2>" + std::string(35, 'x') + " y</h2>", std::string(30, 'x'),
       "xxxxx y" + std::string(23, ' '), "", 0},
      {"a price that is not wholly a number", "<td></td><td>1x,50EUR</td><td></td><td></td>", "", "", "", 0},
      {"a negative price", "<td></td><td>-5,00EUR</td><td></td><td></td>", "", "", "", 0},
      {"blanks around the price", "<td></td><td> 7,00 EUR</td><td></td><td></td>", "", "", "", 7.00},
      {"five cells", "<td></td><td>7,00EUR</td><td></td><td></td><td></td>", "", "", "", 0},
      {"two EAN headings", "<h4>1</h4><h4>2</h4>", "", "", "", 0},
  };
  for (const Case& c : cases) {
    GtinResult r = parse_gtin_page(c.body);
    EXPECT_EQ(r.name1, c.name1) << c.what;
    EXPECT_EQ(r.name2, c.name2) << c.what;
    EXPECT_EQ(r.ean, c.ean) << c.what;
    EXPECT_DOUBLE_EQ(r.price, c.price) << c.what;
  }
}

}  // namespace
}  // namespace reg
