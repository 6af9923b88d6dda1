#include "tools/demo_install.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>

#include "platform/dbf/table.h"
#include "platform/xbase/codepage.h"
#include "tools/demo_schema.h"
#include "tools/ean.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using xbase::Value;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kasse-demo-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string path(const std::string& sub = "") const { return sub.empty() ? path_ : path_ + "/" + sub; }

 private:
  std::string path_;
};

// One installation shared by the tests of this file (writing it is the slow part).
class DemoInstallation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    DemoOptions o;
    o.articles = 120;
    std::string error;
    ok_ = write_demo_installation(dir_->path("QDN"), o, false, &error);
    error_ = error;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << error_; }

  static std::string folder() { return dir_->path("QDN"); }

  // Opens a table shared with the given index files attached, order 1 controlling.
  static std::unique_ptr<dbf::Table> open(const char* table, std::initializer_list<const char*> indexes) {
    std::unique_ptr<dbf::Table> t;
    dbf::Status s = dbf::Table::open(demo_table_path(folder(), table), false, t);
    EXPECT_TRUE(s.ok()) << s.message();
    if (!t) return t;
    for (const char* ix : indexes) {
      s = t->add_index(demo_index_path(folder(), ix));
      EXPECT_TRUE(s.ok()) << s.message();
    }
    if (indexes.size() > 0) {
      EXPECT_TRUE(t->set_order(1).ok());
    }
    return t;
  }

  static TempDir* dir_;
  static bool ok_;
  static std::string error_;
};
TempDir* DemoInstallation::dir_ = nullptr;
bool DemoInstallation::ok_ = false;
std::string DemoInstallation::error_;

TEST_F(DemoInstallation, EveryTableOpensAndEveryIndexChecks) {
  std::string error;
  EXPECT_TRUE(check_demo_installation(folder(), &error)) << error;
  for (const auto& t : demo_tables()) {
    EXPECT_TRUE(fs::exists(demo_table_path(folder(), t.name))) << t.name;
    for (const auto& ix : t.indexes) EXPECT_TRUE(fs::exists(demo_index_path(folder(), ix.file))) << ix.file;
  }
}

TEST_F(DemoInstallation, RefusesToOverwriteUnlessAskedToReplace) {
  DemoOptions o;
  o.articles = 10;
  std::string error;
  EXPECT_FALSE(write_demo_installation(folder(), o, false, &error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;

  TempDir other;
  ASSERT_TRUE(write_demo_installation(other.path(), o, false, &error)) << error;
  fs::create_directories(other.path("DATEN/keep"));
  ASSERT_TRUE(write_demo_installation(other.path(), o, true, &error)) << error;
  EXPECT_TRUE(fs::exists(other.path("DATEN/keep")));
  EXPECT_TRUE(check_demo_installation(other.path(), &error)) << error;
}

TEST_F(DemoInstallation, SeeksTheRegisterMakes) {
  // Article by id (LA1004 as order 2 of LA1001, LA1004) and by code in lower case (order 1).
  auto la = open("LA1000", {"LA1001", "LA1004"});
  ASSERT_TRUE(la);
  ASSERT_TRUE(la->set_order(2).ok());
  ASSERT_TRUE(la->seek(Value(int64_t{kFirstArticleId + 7})).ok());
  ASSERT_TRUE(la->found());
  std::string code = la->get("LA05").as_text();
  ASSERT_TRUE(la->set_order(1).ok());
  ASSERT_TRUE(la->seek(Value(xbase::cp850_lower(code))).ok());
  EXPECT_TRUE(la->found());
  EXPECT_EQ(la->get("LA04").as_integer(), kFirstArticleId + 7);
  for (const char* special : {"div", "son7", "son19"}) {
    ASSERT_TRUE(la->seek(Value(special)).ok());
    EXPECT_TRUE(la->found()) << special;
  }

  // Every barcode is a valid EAN-13 and found through BC1002 (order 2 of BC1001, BC1002).
  auto bc = open("BC1000", {"BC1001", "BC1002"});
  ASSERT_TRUE(bc);
  ASSERT_TRUE(bc->set_order(0).ok());
  std::vector<std::string> codes;
  ASSERT_TRUE(bc->go_top().ok());
  while (!bc->eof()) {
    codes.push_back(bc->get("BC05").as_text());
    ASSERT_TRUE(bc->skip(1).ok());
  }
  ASSERT_FALSE(codes.empty());
  ASSERT_TRUE(bc->set_order(2).ok());
  for (const auto& c : codes) {
    std::string trimmed = c.substr(0, c.find(' '));
    EXPECT_TRUE(ean13_valid(trimmed)) << trimmed;
    ASSERT_TRUE(bc->seek(Value(trimmed)).ok());
    EXPECT_TRUE(bc->found()) << trimmed;
  }

  // Stock row by article and location as one zero-filled text (LM1003, order 3).
  auto lm = open("LM1000", {"LM1001", "LM1002", "LM1003", "LM1004"});
  ASSERT_TRUE(lm);
  ASSERT_TRUE(lm->set_order(3).ok());
  char key[32];
  std::snprintf(key, sizeof key, "%010lld%03d", static_cast<long long>(kFirstArticleId + 10), 1);
  ASSERT_TRUE(lm->seek(Value(key)).ok());
  EXPECT_TRUE(lm->found()) << key;

  // Payment types by number, customer by number, form 39 by number.
  auto za = open("ZA1000", {"ZA1001"});
  ASSERT_TRUE(za);
  ASSERT_TRUE(za->seek(Value(int64_t{3})).ok());
  ASSERT_TRUE(za->found());
  EXPECT_EQ(za->get("ZA05").as_text().substr(0, 11), "Kreditkarte");
  auto ks = open("KS1000", {"KS1005", "KS1002", "KS1004", "KS1007"});
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->seek(Value(int64_t{kCashCustomer})).ok());
  EXPECT_TRUE(ks->found());
  auto fm = open("FM1000", {"FM1001"});
  ASSERT_TRUE(fm);
  ASSERT_TRUE(fm->seek(Value(int64_t{39})).ok());
  ASSERT_TRUE(fm->found());
  EXPECT_NE(fm->get("FM10").as_text().find("K A S S E N B O N      "), std::string::npos);
}

TEST_F(DemoInstallation, CustomerPriceKeysHoldTheAllCustomersRow) {
  // KP1004: customer as 7 characters (-1 = all customers), then the article id as 10 characters.
  auto kp = open("KP1000", {"KP1001", "KP1002", "KP1003", "KP1004"});
  ASSERT_TRUE(kp);
  ASSERT_TRUE(kp->set_order(4).ok());
  ASSERT_TRUE(kp->go_top().ok());
  ASSERT_FALSE(kp->eof());
  int64_t customer = kp->get("KP04").as_integer();
  int64_t article = kp->get("KP05").as_integer();
  char key[32];
  std::snprintf(key, sizeof key, "%7lld%10lld", static_cast<long long>(customer), static_cast<long long>(article));
  ASSERT_TRUE(kp->seek(Value(key)).ok());
  EXPECT_TRUE(kp->found()) << key;
  EXPECT_EQ(kp->get("KP05").as_integer(), article);
}

// Upper case as another dBase program under the German code page 850 makes it: a-z, ä, ö, ü only.
std::string other_program_upper(std::string s) {
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 32);
    if (u == 0x84) u = 0x8E;
    if (u == 0x94) u = 0x99;
    if (u == 0x81) u = 0x9A;
    c = static_cast<char>(u);
  }
  return s;
}

// Every entry of an index file as (key, record number), read the way any other program reads it.
std::multiset<std::pair<std::string, uint32_t>> entries_of(const std::string& ntx) {
  std::multiset<std::pair<std::string, uint32_t>> out;
  dbf::NtxIndex ix;
  dbf::Status s = ix.open(ntx, false);
  EXPECT_TRUE(s.ok()) << s.message();
  if (!s.ok() || !ix.begin_read().ok()) return out;
  s = ix.walk([&](const dbf::NtxEntry& e) { out.insert({e.key, e.recno}); });
  EXPECT_TRUE(s.ok()) << s.message();
  ix.end_read();
  return out;
}

// Another program keeps an UPPER(name) index over the demo customers, whose names hold é, á, ñ, ç, ø and å.
// When this store renames a record the old entry must go, and a record it appends must be found under the
// key the other program builds: both only when the two programs change case alike.
TEST(DemoInstallationShared, UpperNameIndexOfAnotherProgramStaysConsistent) {
  TempDir dir;
  DemoOptions o;
  o.articles = 10;
  std::string error;
  ASSERT_TRUE(write_demo_installation(dir.path(), o, false, &error)) << error;
  const std::string table = demo_table_path(dir.path(), "KS1000");
  const std::string ntx = demo_index_path(dir.path(), "KSNAME");

  std::unique_ptr<dbf::Table> t;
  ASSERT_TRUE(dbf::Table::open(table, false, t).ok());
  auto expected_entries = [&] {
    std::multiset<std::pair<std::string, uint32_t>> out;
    EXPECT_TRUE(t->set_order(0).ok());
    EXPECT_TRUE(t->go_top().ok());
    while (!t->eof()) {
      out.insert({other_program_upper(t->get("KS07").as_text()), t->recno()});
      EXPECT_TRUE(t->skip(1).ok());
    }
    return out;
  };
  {
    // The other program's index file.
    auto want = expected_entries();
    std::vector<dbf::NtxEntry> entries;
    for (const auto& [key, recno] : want) entries.push_back({key, recno});
    dbf::NtxSpec spec;
    spec.key_text = "UPPER(KS07)";
    spec.key_size = 40;
    dbf::NtxIndex::sort_entries(spec, entries);
    ASSERT_TRUE(dbf::NtxIndex::create(ntx, spec, entries).ok());
  }
  ASSERT_TRUE(t->add_index(ntx).ok());
  dbf::Status s = t->check_index(1);
  EXPECT_TRUE(s.ok()) << s.message();

  // Renaming "Café Müller".
  ASSERT_TRUE(t->set_order(1).ok());
  ASSERT_TRUE(t->seek(Value(other_program_upper(xbase::utf8_to_cp850("Café Müller")))).ok());
  ASSERT_TRUE(t->found());
  uint32_t renamed = t->recno();
  ASSERT_TRUE(t->lock_record());
  ASSERT_TRUE(t->put("KS07", Value(xbase::utf8_to_cp850("Crêperie Señora Françoise"))).ok());
  ASSERT_TRUE(t->commit().ok());
  t->unlock_all();
  // Appending a customer.
  const std::string appended_name = xbase::utf8_to_cp850("Ålesund Smørrebrød Çafé");
  ASSERT_TRUE(t->append().ok());
  uint32_t appended = t->recno();
  ASSERT_TRUE(t->put("KS04", Value(int64_t{10999})).ok());
  ASSERT_TRUE(t->put("KS07", Value(appended_name)).ok());
  ASSERT_TRUE(t->commit().ok());
  t->unlock_all();

  s = t->check_index(1);
  EXPECT_TRUE(s.ok()) << s.message();
  auto stored = entries_of(ntx);
  EXPECT_EQ(stored, expected_entries());
  int renamed_entries = 0;
  for (const auto& [key, recno] : stored) renamed_entries += recno == renamed;
  EXPECT_EQ(renamed_entries, 1);

  // The other program seeks the appended customer under its own key.
  dbf::NtxIndex other;
  ASSERT_TRUE(other.open(ntx, false).ok());
  ASSERT_TRUE(other.begin_read().ok());
  bool ok = false;
  ASSERT_TRUE(other.seek(other_program_upper(appended_name), ok).ok());
  EXPECT_TRUE(ok && other.current().recno == appended);
  other.end_read();
}

}  // namespace
}  // namespace tools
