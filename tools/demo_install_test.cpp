#include "tools/demo_install.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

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

}  // namespace
}  // namespace tools
