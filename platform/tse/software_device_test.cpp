#include "platform/tse/software_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/system/paths.h"
#include "platform/tse/driver.h"

namespace tse {
namespace {

namespace fs = std::filesystem;

class SoftwareDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tse_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    folder_ = root_ + "/TSE-DEVICE";
    fs::create_directory(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void credentials(Driver& d) {
    d.TSE_PUK = "123456";
    d.TSE_ADMINPIN = "12345";
    d.TSE_TIMEADMINPIN = "54321";
    d.TSE_SECRETKEY = "ABCDEFGH";
  }
  // A set-up device with client Kasse1 registered.
  std::unique_ptr<Driver> ready_device() {
    auto d = create_object("TSE.Device", folder_);
    credentials(*d);
    EXPECT_EQ(d->STACK_SETUP(), 1) << d->CERRORLIST;
    d->TSE_NEWCLIENTID = "Kasse1";
    EXPECT_EQ(d->STACK_REGISTERNEWCLIENT(), 1) << d->CERRORLIST;
    d->TSE_CLIENTID = "Kasse1";
    return d;
  }
  static std::array<xbase::Value, 9> values() {
    return {xbase::Value(1), 1, 19.0, 0, 0, 0, 0, 119.0, 0};
  }
  std::string read(const std::string& name) {
    std::string s;
    sys::read_file(folder_ + "/" + name, s);
    return s;
  }

  std::string root_, folder_;
};

TEST_F(SoftwareDeviceTest, CreatedOnlyForItsProgIdAndAnExistingFolder) {
  EXPECT_EQ(create_object("TSE.Other", folder_), nullptr);
  EXPECT_EQ(create_object("TSE.Device", root_ + "/missing"), nullptr);
  auto d = create_object("tse.device", folder_);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->CVERSION, kVersion);
  ASSERT_EQ(d->TSECONNECTOPENSEND("GetStorageInfo"), 1) << d->CERRORLIST;
  const auto& info = d->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION;
  EXPECT_EQ(info.TSEINITIALIZATIONSTATE, "UNINITIALIZED");
  EXPECT_EQ(info.CDCID.size(), 18u);
  EXPECT_GT(info.CERTIFICATEEXPIRATIONDATE.jd, xbase::Date::today().jd + 4 * 365);
  EXPECT_EQ(d->TSECONNECTOPENSEND("Other"), 0);
  EXPECT_NE(d->CERRORLIST, "");
  // A second object on the same folder is the same device.
  auto again = create_object("TSE.Device", folder_);
  ASSERT_EQ(again->TSECONNECTOPENSEND("GetStorageInfo"), 1);
  EXPECT_EQ(again->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID, info.CDCID);
}

TEST_F(SoftwareDeviceTest, SetupRefusesMalformedCredentials) {
  struct Case {
    const char *puk, *admin, *time, *secret, *reason;
  } cases[] = {
      {"", "12345", "54321", "ABCDEFGH", "PUK"},
      {"12345", "12345", "54321", "ABCDEFGH", "PUK"},
      {"123456", "1234a", "54321", "ABCDEFGH", "admin PIN"},
      {"123456", "12345", "543210", "ABCDEFGH", "time admin PIN"},
      {"123456", "12345", "54321", "ABCDEFGh", "secret key"},
      {"123456", "12345", "54321", "", "secret key"},
  };
  auto d = create_object("TSE.Device", folder_);
  for (const auto& c : cases) {
    d->TSE_PUK = c.puk;
    d->TSE_ADMINPIN = c.admin;
    d->TSE_TIMEADMINPIN = c.time;
    d->TSE_SECRETKEY = c.secret;
    EXPECT_EQ(d->STACK_SETUP(), 0) << c.reason;
    EXPECT_NE(d->CERRORLIST.find(c.reason), std::string::npos) << d->CERRORLIST;
  }
  credentials(*d);
  ASSERT_EQ(d->STACK_SETUP(), 1) << d->CERRORLIST;
  EXPECT_EQ(d->CERRORLIST, "");
  ASSERT_EQ(d->TSECONNECTOPENSEND("GetStorageInfo"), 1);
  EXPECT_EQ(d->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.TSEINITIALIZATIONSTATE, "INITIALIZED");
  EXPECT_EQ(d->STACK_SETUP(), 0);
  EXPECT_NE(d->CERRORLIST.find("already initialised"), std::string::npos);
  // The state file holds no credential in clear.
  std::string state = read(kStateFile);
  for (const char* secret : {"123456", "12345", "54321", "ABCDEFGH"}) {
    EXPECT_EQ(state.find(std::string("=") + secret), std::string::npos);
  }
}

TEST_F(SoftwareDeviceTest, OperationsRefuseWrongOrMissingCredentials) {
  auto d = ready_device();
  struct Case {
    const char* name;
    void (*spoil)(Driver&);
    int (*call)(Driver&);
    const char* reason;
  } cases[] = {
      {"storage info", [](Driver& x) { x.TSE_SECRETKEY = "ABCDEFGX"; },
       [](Driver& x) { return x.TSECONNECTOPENSEND("GetStorageInfo"); }, "secret key wrong"},
      {"signing", [](Driver& x) { x.TSE_SECRETKEY = ""; },
       [](Driver& x) { return x.STACK_STARTFINISHTRANSACTION("", values()); }, "secret key missing"},
      {"client list", [](Driver& x) { x.TSE_SECRETKEY = "X"; },
       [](Driver& x) { return x.STACK_GETREGISTEREDCLIENTLIST(); }, "secret key wrong"},
      {"register", [](Driver& x) { x.TSE_ADMINPIN = "99999"; },
       [](Driver& x) {
         x.TSE_NEWCLIENTID = "Kasse2";
         return x.STACK_REGISTERNEWCLIENT();
       },
       "admin PIN wrong"},
      {"time", [](Driver& x) { x.TSE_TIMEADMINPIN = ""; }, [](Driver& x) { return x.STACK_UPDATETIME(); },
       "time admin PIN missing"},
      {"self-test", [](Driver& x) { x.TSE_PUK = "654321"; }, [](Driver& x) { return x.STACK_RUNTSESELFTEST(); },
       "PUK wrong"},
      {"export", [](Driver& x) { x.TSE_ADMINPIN = ""; },
       [](Driver& x) { return x.STACK_EXPORTFILTEREDBYPERIODOFTIME(); }, "admin PIN missing"},
  };
  for (const auto& c : cases) {
    credentials(*d);
    c.spoil(*d);
    EXPECT_EQ(c.call(*d), 0) << c.name;
    EXPECT_NE(d->CERRORLIST.find(c.reason), std::string::npos) << c.name << ": " << d->CERRORLIST;
  }
  credentials(*d);
  EXPECT_EQ(d->STACK_RUNTSESELFTEST(), 1) << d->CERRORLIST;
  EXPECT_EQ(d->STACK_UPDATETIME(), 1) << d->CERRORLIST;
  ASSERT_EQ(d->STACK_GETREGISTEREDCLIENTLIST(), 1);
  EXPECT_EQ(d->CREGISTEREDCLIENTLIST, "Kasse1");
}

TEST_F(SoftwareDeviceTest, SignsWithGrowingCountersThatVerifyAndSurviveANewObject) {
  auto d = ready_device();
  d->TSE_CLIENTID = "Kasse2";
  EXPECT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 0);
  EXPECT_NE(d->CERRORLIST.find("Kasse2 is not registered"), std::string::npos);
  d->TSE_CLIENTID = "Kasse1";
  auto bad = values();
  bad[4] = "x";
  EXPECT_EQ(d->STACK_STARTFINISHTRANSACTION("", bad), 0);
  EXPECT_NE(d->CERRORLIST.find("value 5 is not a number"), std::string::npos);

  ASSERT_EQ(d->TSECONNECTOPENSEND("GetStorageInfo"), 1);
  std::string id = d->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID;
  std::string pub = read(kPublicKeyFile);
  int64_t last_txn = 0, last_counter = 0;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {  // the counters live in the device, not in the object
      d = create_object("TSE.Device", folder_);
      credentials(*d);
      d->TSE_CLIENTID = "Kasse1";
    }
    for (int i = 0; i < 3; ++i) {
      d->STACK_STARTFINISHTRANSACTION("", values());
      ASSERT_EQ(d->CERRORLIST, "");
      const auto& s = d->OTRANSACTIONOBJECTSTART;
      EXPECT_EQ(s.TRANSACTIONNUMBER, last_txn + 1);
      EXPECT_EQ(s.SIGNATURECOUNTER, last_counter + 1);
      last_txn = s.TRANSACTIONNUMBER;
      last_counter = s.SIGNATURECOUNTER;
      SignedTransaction t{id, "Kasse1", s.TRANSACTIONNUMBER, s.SIGNATURECOUNTER, timestamp_text17(s.LOGTIME),
                          timestamp_text17(d->OTRANSACTIONOBJECTFINISH.LOGTIME), "", {1, 1, 19, 0, 0, 0, 0, 119, 0}};
      EXPECT_TRUE(verify_signature(pub, transaction_data(t), s.SIGNATURE));
      t.values[7] = 118;
      EXPECT_FALSE(verify_signature(pub, transaction_data(t), s.SIGNATURE));
    }
  }
  // One journal line per signature.
  std::string journal = read(kJournalFile);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 6);
}

TEST_F(SoftwareDeviceTest, DamagedStateRefusesAndIsNeverRewritten) {
  auto d = ready_device();
  ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1);
  std::string state = read(kStateFile);
  std::string spoiled = state;
  spoiled.replace(spoiled.find("transaction=1"), 13, "transaction=0");
  for (const std::string& content : {spoiled, state.substr(0, state.size() / 2), std::string()}) {
    ASSERT_TRUE(sys::write_file_atomic(folder_ + "/" + kStateFile, content));
    EXPECT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 0);
    EXPECT_NE(d->CERRORLIST.find("STATE is damaged"), std::string::npos) << d->CERRORLIST;
    EXPECT_EQ(read(kStateFile), content);
  }
  // A device whose state file vanished beside its key is damaged, not new again.
  fs::remove(folder_ + "/" + kStateFile);
  auto again = create_object("TSE.Device", folder_);
  credentials(*again);
  EXPECT_EQ(again->TSECONNECTOPENSEND("GetStorageInfo"), 0);
  EXPECT_NE(again->CERRORLIST.find("STATE is missing"), std::string::npos) << again->CERRORLIST;
  EXPECT_FALSE(fs::exists(folder_ + "/" + kStateFile));
}

TEST_F(SoftwareDeviceTest, AVanishedDeviceFaults) {
  auto d = ready_device();
  fs::rename(folder_, root_ + "/away");
  try {
    d->STACK_STARTFINISHTRANSACTION("", values());
    FAIL() << "no fault";
  } catch (const DriverFault& f) {
    EXPECT_EQ(f.method, "STACK_STARTFINISHTRANSACTION");
    EXPECT_NE(std::string(f.what()).find("TSE-DEVICE is missing"), std::string::npos);
  }
}

TEST_F(SoftwareDeviceTest, ExportWritesTheTransactionsOfThePeriod) {
  auto d = ready_device();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1);
  std::string out = root_ + "/export";
  d->CEXPORTDIR = out;
  d->NOPENDIRAFTEREXPORT = 1;
  EXPECT_EQ(d->STACK_EXPORTFILTEREDBYPERIODOFTIME(), 0);  // the folder is missing
  fs::create_directory(out);
  xbase::Date today = xbase::Date::today();
  struct Case {
    xbase::Timestamp from, to;
    int lines;
  } cases[] = {
      {{today.jd, 0}, {today.jd + 1, 0}, 2},
      {{today.jd - 2, 0}, {today.jd - 1, 0}, 0},
  };
  for (const auto& c : cases) {
    d->TSE_STARTDATE = c.from;
    d->TSE_ENDDATE = c.to;
    ASSERT_EQ(d->STACK_EXPORTFILTEREDBYPERIODOFTIME(), 1) << d->CERRORLIST;
    std::string name;
    for (const auto& e : fs::directory_iterator(out)) {
      std::string p = e.path().string();
      if (p.find(timestamp_text17(c.from).substr(0, 14)) != std::string::npos && p.ends_with(".TXT")) name = p;
    }
    ASSERT_NE(name, "");
    std::string text;
    ASSERT_TRUE(sys::read_file(name, text));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + c.lines) << text;
  }
}

}  // namespace
}  // namespace tse
