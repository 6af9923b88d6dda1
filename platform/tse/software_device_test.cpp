/*
 * Tests the software TSE device that create_object("TSE.Device", folder) opens on a folder of
 * files: setup, credential checks, signing with counters that survive restarts, export, file
 * modes, and how damaged, missing, cut-short or full-disk device files are refused. The fixture
 * gives every test a fresh temporary folder, and ready_device brings it to a set-up device with
 * client Kasse1 registered. Most tests then work the files directly through read, write and the
 * state helpers, and open new objects on the same folder to act as a restart. forge_state rebuilds
 * the state's closing check line as the SHA-256 of all text before it, and the device accepts a
 * file forged this way.
 */
#include "platform/tse/software_device.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "platform/system/paths.h"
#include "platform/tse/driver.h"

namespace tse {
namespace {

namespace fs = std::filesystem;

// Two lowercase hex digits per byte, high nibble first; a byte 0xA7 gives "a7".
std::string hex_of(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}
std::string sha256_hex(const std::string& data) {
  // Sized for any digest; EVP_Digest sets len to 32 for SHA-256, so the result has 64 hex
  // characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_of(md, len);
}
std::string unhex(const std::string& h) {
  std::string out;
  // Each pair of hex digits becomes one byte; the loop needs i + 1 < size, so a lone trailing
  // digit is dropped, and std::stoi throws on a pair that is not hex.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
// The value of `key` in a state file's text.
std::string state_value(const std::string& state, const std::string& key) {
  // The leading newline means the key must start a line after the first, and a key that only ends
  // another one is not matched: "pin" does not find "adminpin=".
  size_t at = state.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  // Skips the newline, the key and the '='; for "counter" found at position p the value starts at
  // p + 9.
  at += key.size() + 2;
  // With no newline after the value, find gives npos and substr takes the rest of the text.
  return state.substr(at, state.find('\n', at) - at);
}
// The state text with `key` set to `value` and the check line made anew, as a forger would.
std::string forge_state(const std::string& state, const std::string& key, const std::string& value) {
  // Everything from the last "check=" on is dropped, so the check is always rebuilt from the
  // edited lines.
  std::string body = state.substr(0, state.rfind("check="));
  // The same offset as in state_value; the key must already be in the state.
  size_t at = body.find("\n" + key + "=") + key.size() + 2;
  body.replace(at, body.find('\n', at) - at, value);
  // The check is computed over the edited body, so the forged file is consistent with itself.
  return body + "check=" + sha256_hex(body) + "\n";
}

// Each test runs in its own mkdtemp folder holding an empty TSE-DEVICE folder, and the whole tree
// is removed afterwards.
class SoftwareDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/tse_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    folder_ = root_ + "/TSE-DEVICE";
    fs::create_directory(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The one set of credentials all tests use; the malformed setup cases change one of these values
  // at a time.
  static void credentials(Driver& d) {
    d.TSE_PUK = "123456";
    d.TSE_ADMINPIN = "12345";
    d.TSE_TIMEADMINPIN = "54321";
    d.TSE_SECRETKEY = "ABCDEFGH";
  }
  // A set-up device with client Kasse1 registered. Its credential hashes are then made again at the lowest
  // cost, so that the many checks of the tests stay quick (the set-up's own cost is tested on its own).
  std::unique_ptr<Driver> ready_device(bool cheap = true) {
    auto d = create_object("TSE.Device", folder_);
    credentials(*d);
    EXPECT_EQ(d->STACK_SETUP(), 1) << d->CERRORLIST;
    if (cheap) {
      // Each credential hash in the state is replaced by scrypt with N=16, r=1, p=1 and the four
      // bytes of "salt" (the array's closing NUL is not used), in the same
      // "scrypt:N:r:p:salt:hash" form the device writes.
      std::string state = read(kStateFile);
      for (auto [key, secret] : {std::pair{"puk", "123456"}, {"adminpin", "12345"}, {"timeadminpin", "54321"},
                                 {"secretkey", "ABCDEFGH"}}) {
        unsigned char out[32];
        const unsigned char salt[] = "salt";
        // A maxmem of 0 leaves OpenSSL's default memory limit in place, which the tiny N and r
        // stay far below.
        EXPECT_EQ(EVP_PBE_scrypt(secret, strlen(secret), salt, 4, 16, 1, 1, 0, out, sizeof out), 1);
        state = forge_state(state, key, "scrypt:16:1:1:" + hex_of(salt, 4) + ":" + hex_of(out, sizeof out));
      }
      write(kStateFile, state);
      // A new object is opened so the forged hashes are read from the file; the registration below
      // then checks the admin PIN against the cheap hash.
      d = create_object("TSE.Device", folder_);
      credentials(*d);
    }
    d->TSE_NEWCLIENTID = "Kasse1";
    EXPECT_EQ(d->STACK_REGISTERNEWCLIENT(), 1) << d->CERRORLIST;
    d->TSE_CLIENTID = "Kasse1";
    return d;
  }
  static std::array<xbase::Value, 9> values() {
    // Nine values for each signing; the signing test rebuilds the same numbers to verify a
    // signature.
    return {xbase::Value(1), 1, 19.0, 0, 0, 0, 0, 119.0, 0};
  }
  std::string read(const std::string& name) {
    std::string s;
    sys::read_file(folder_ + "/" + name, s);
    return s;
  }
  void write(const std::string& name, const std::string& content) {
    // An ASSERT inside a helper ends only the helper, so a failed write still lets the calling
    // test go on.
    ASSERT_TRUE(sys::write_file_atomic(folder_ + "/" + name, content));
  }
  // Signs once with a fresh object on the folder, as after a restart; the error text on refusal.
  std::string sign_after_restart(int64_t* counter = nullptr) {
    auto d = create_object("TSE.Device", folder_);
    credentials(*d);
    d->TSE_CLIENTID = "Kasse1";
    d->STACK_STARTFINISHTRANSACTION("", values());
    // The counter is copied even when signing was refused, so callers must check the returned text
    // first.
    if (counter) *counter = d->OTRANSACTIONOBJECTSTART.SIGNATURECOUNTER;
    return d->CERRORLIST;
  }

  std::string root_, folder_;
};

TEST_F(SoftwareDeviceTest, CreatedOnlyForItsProgIdAndAnExistingFolder) {
  // Only the device's prog id gives an object, and only on a folder that exists.
  EXPECT_EQ(create_object("TSE.Other", folder_), nullptr);
  EXPECT_EQ(create_object("TSE.Device", root_ + "/missing"), nullptr);
  // The prog id is matched without regard to case.
  auto d = create_object("tse.device", folder_);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->CVERSION, kVersion);
  ASSERT_EQ(d->TSECONNECTOPENSEND("GetStorageInfo"), 1) << d->CERRORLIST;
  const auto& info = d->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION;
  EXPECT_EQ(info.TSEINITIALIZATIONSTATE, "UNINITIALIZED");
  EXPECT_EQ(info.CDCID.size(), 18u);
  // The certificate must still be valid more than four years from today.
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
  // One object serves every case, so each refused setup must leave the device uninitialised;
  // otherwise the final setup would fail with "already initialised".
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
    // Each secret is looked for right after an '=', where a value written in clear would begin.
    EXPECT_EQ(state.find(std::string("=") + secret), std::string::npos);
  }
}

TEST_F(SoftwareDeviceTest, OperationsRefuseWrongOrMissingCredentials) {
  // Each case first restores all credentials and then spoils one, so the error comes only from the
  // one that was changed; an empty value must be reported as "missing" and another value as
  // "wrong".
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
         // The client is refused, so the client list at the end still holds only Kasse1.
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
  // The refused calls below hand out no numbers: the first signing in the loop must still get
  // transaction and counter 1, since last_txn and last_counter start at 0.
  d->TSE_CLIENTID = "Kasse2";
  EXPECT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 0);
  EXPECT_NE(d->CERRORLIST.find("Kasse2 is not registered"), std::string::npos);
  d->TSE_CLIENTID = "Kasse1";
  auto bad = values();
  // Index 4 is the fifth value, which the message counts from one as "value 5".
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
      // The signed data is rebuilt from what the call returned and checked against the device's
      // public key; changing value 7 from 119 to 118 must break the signature.
      SignedTransaction t{id, "Kasse1", s.TRANSACTIONNUMBER, s.SIGNATURECOUNTER, timestamp_text17(s.LOGTIME),
                          timestamp_text17(d->OTRANSACTIONOBJECTFINISH.LOGTIME), "", {1, 1, 19, 0, 0, 0, 0, 119, 0}};
      EXPECT_TRUE(verify_signature(pub, transaction_data(t), s.SIGNATURE));
      t.values[7] = 118;
      EXPECT_FALSE(verify_signature(pub, transaction_data(t), s.SIGNATURE));
    }
  }
  // One journal line per signature.
  std::string journal = read(kJournalFile);
  // Three signatures in each of the two rounds give six lines; the two refused calls wrote none.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 6);
}

TEST_F(SoftwareDeviceTest, DamagedStateRefusesAndIsNeverRewritten) {
  auto d = ready_device();
  ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1);
  std::string state = read(kStateFile);
  std::string spoiled = state;
  // 13 is the length of "transaction=1"; the value is lowered without renewing the check line.
  spoiled.replace(spoiled.find("transaction=1"), 13, "transaction=0");
  // A counter edited without its check, half the file and an empty file must each be refused and
  // left byte for byte as they were.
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
  // With its folder gone, the object throws a DriverFault that names the method instead of
  // returning 0.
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
  // Nothing is exported to a folder that does not exist.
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
      // The export file is picked out by the first 14 characters of the period's start as
      // timestamp_text17 writes it, and by its .TXT ending.
      if (p.find(timestamp_text17(c.from).substr(0, 14)) != std::string::npos && p.ends_with(".TXT")) name = p;
    }
    ASSERT_NE(name, "");
    std::string text;
    ASSERT_TRUE(sys::read_file(name, text));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + c.lines) << text;
  }
}

TEST_F(SoftwareDeviceTest, KeyAndStateAreOwnerOnlyAndNeverWrittenThroughAPlantedLink) {
  // With umask 022 files would be made 0644 by default, so the 0600 expected below shows that the
  // device sets the mode itself.
  mode_t old_mask = ::umask(022);
  // A link planted where a temporary file of a known name would go must not carry the device's files out.
  std::string victim = root_ + "/victim";
  ASSERT_TRUE(sys::write_file_atomic(victim, "untouched"));
  for (const char* name : {kKeyFile, kStateFile}) {
    // Links are planted at name.tmp<pid>, the temporary name this process would use, and all lead
    // to the one victim file.
    fs::create_symlink(victim, folder_ + "/" + name + ".tmp" + std::to_string(::getpid()));
  }
  // No cheap hashes here, so the key and state are written only by the device's own code.
  auto d = ready_device(false);
  ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1) << d->CERRORLIST;
  ::umask(old_mask);
  for (const char* name : {kKeyFile, kStateFile, kJournalFile}) {
    struct stat st;
    // lstat does not follow a link, so a link left at a final name would fail the regular-file
    // check.
    ASSERT_EQ(::lstat((folder_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::string text;
  ASSERT_TRUE(sys::read_file(victim, text));
  EXPECT_EQ(text, "untouched");
  // No temporary file is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename().string());
  for (const auto& n : names) {
    // Names containing ".tmp" are allowed because the planted links are still there.
    EXPECT_TRUE(n.find(".tmp") != std::string::npos || n == kKeyFile || n == kPublicKeyFile || n == kStateFile ||
                n == kJournalFile || n == kLockFile)
        << n;
  }
}

TEST_F(SoftwareDeviceTest, CredentialsAreKeptAsSlowKeyDerivations) {
  auto d = ready_device(false);
  std::string state = read(kStateFile);
  struct Case {
    const char *key, *secret;
  } cases[] = {{"puk", "123456"}, {"adminpin", "12345"}, {"timeadminpin", "54321"}, {"secretkey", "ABCDEFGH"}};
  for (const auto& c : cases) {
    // "scrypt:<N>:<r>:<p>:<salt>:<hash>" with at least 16 MiB of work memory, and the hash really is that
    // derivation of the secret.
    std::string v = state_value(state, c.key);
    std::vector<std::string> f;
    // The loop runs while p <= size, so an empty last field is counted; at the end q is set to the
    // size, and p = size + 1 stops the loop.
    for (size_t p = 0, q; p <= v.size(); p = q + 1) {
      q = v.find(':', p);
      if (q == std::string::npos) q = v.size();
      f.push_back(v.substr(p, q - p));
    }
    ASSERT_EQ(f.size(), 6u) << v;
    EXPECT_EQ(f[0], "scrypt");
    uint64_t n = std::stoull(f[1]), r = std::stoull(f[2]), par = std::stoull(f[3]);
    // 128 * N * r is scrypt's work memory in bytes; N=16384 with r=8 gives 16777216, exactly 16
    // MiB.
    EXPECT_GE(128 * n * r, 16u << 20) << v;
    std::string salt = unhex(f[4]);
    unsigned char out[32];
    // maxmem of 64 MiB lets OpenSSL redo any derivation up to that size.
    ASSERT_EQ(EVP_PBE_scrypt(c.secret, strlen(c.secret), reinterpret_cast<const unsigned char*>(salt.data()),
                             salt.size(), n, r, par, 64u << 20, out, sizeof out),
              1);
    EXPECT_EQ(f[5], hex_of(out, sizeof out)) << c.key;
  }
}

TEST_F(SoftwareDeviceTest, AnOldFastCredentialHashIsAcceptedAndReplacedAtItsFirstCheck) {
  ready_device();
  // The first version kept "<salt>:<sha256(salt + secret)>".
  std::string salt = "0123456789abcdef0123456789abcdef";
  std::string old_form = salt + ":" + sha256_hex(unhex(salt) + "ABCDEFGH");
  // Forged with a correct check line, so only the hash format differs from a current file.
  write(kStateFile, forge_state(read(kStateFile), "secretkey", old_form));
  auto d = create_object("TSE.Device", folder_);
  credentials(*d);
  d->TSE_SECRETKEY = "ABCDEFGX";
  EXPECT_EQ(d->TSECONNECTOPENSEND("GetStorageInfo"), 0);
  // A wrong secret against the old form is refused and leaves the stored hash as it was.
  EXPECT_EQ(state_value(read(kStateFile), "secretkey"), old_form);
  d->TSE_SECRETKEY = "ABCDEFGH";
  ASSERT_EQ(d->TSECONNECTOPENSEND("GetStorageInfo"), 1) << d->CERRORLIST;
  std::string upgraded = state_value(read(kStateFile), "secretkey");
  // rfind with start 0 tests that the value begins with "scrypt:".
  EXPECT_EQ(upgraded.rfind("scrypt:", 0), 0u) << upgraded;
  // A restart that signs shows the rewritten state passes its own check.
  EXPECT_EQ(sign_after_restart(), "");
}

TEST_F(SoftwareDeviceTest, ASignatureRewritesTheStateOnlyOncePerBlockOfNumbers) {
  auto d = ready_device();
  // The state is read after the first signing, once that signing has stored its block of numbers.
  ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1) << d->CERRORLIST;
  std::string state = read(kStateFile);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1) << d->CERRORLIST;
  // Five more signings leave the state file byte for byte unchanged.
  EXPECT_EQ(read(kStateFile), state);
  // The state stays ahead of every number handed out, and a new object goes on from the journal.
  EXPECT_GE(std::stoll(state_value(state, "counter")), 6);
  int64_t counter = 0;
  EXPECT_EQ(sign_after_restart(&counter), "");
  // Six signings so far, so a new object hands out 7: it goes on from the journal, not from the
  // state's block limit.
  EXPECT_EQ(counter, 7);
}

// Each fault of the device files, made after three signatures, and what the device must then say. The
// device signs nothing while the fault lasts, and the files it depends on are left as the fault left them.
TEST_F(SoftwareDeviceTest, DamagedDeviceFilesRefuseSigningAndNameTheCause) {
  // A valid key that belongs to another device, made in a folder of its own.
  std::string other_key;
  {
    std::string other = root_ + "/OTHER";
    fs::create_directory(other);
    create_object("TSE.Device", other);
    ASSERT_TRUE(sys::read_file(other + "/" + kKeyFile, other_key));
  }
  struct Case {
    const char* name;
    std::function<void(const std::string& state_before_signing)> fault;
    const char* cause;
  } cases[] = {
      {"older state put back", [&](const std::string& before) { write(kStateFile, before); },
       "STATE is behind the journal"},
      {"state forged with a lower counter",
       [&](const std::string&) {
         // Both numbers are forged down to 1 with a valid check line, so only the journal can show
         // the state is behind.
         std::string s = forge_state(read(kStateFile), "counter", "1");
         write(kStateFile, forge_state(s, "transaction", "1"));
       },
       "STATE is behind the journal"},
      {"key replaced by another", [&](const std::string&) { write(kKeyFile, other_key); },
       "KEY.PEM does not match the public key"},
      {"key damaged in one character",
       [&](const std::string&) {
         std::string k = read(kKeyFile);
         // Forty characters past the end of the first line; swapping A and B always changes the
         // character.
         size_t at = k.find('\n') + 40;
         k[at] = k[at] == 'A' ? 'B' : 'A';
         write(kKeyFile, k);
       },
       "KEY.PEM"},
      {"journal cut back by a whole entry",
       [&](const std::string&) {
         std::string j = read(kJournalFile);
         // rfind from size - 2 skips the journal's final newline and finds the one before the last
         // entry, so exactly the last whole entry is cut off.
         write(kJournalFile, j.substr(0, j.rfind('\n', j.size() - 2) + 1));
       },
       "JOURNAL has lost entries"},
      {"journal emptied", [&](const std::string&) { write(kJournalFile, ""); }, "JOURNAL has lost entries"},
      {"journal deleted", [&](const std::string&) { fs::remove(folder_ + "/" + kJournalFile); },
       "JOURNAL is missing"},
      // A FIFO that an open would wait on for ever, with the device lock held.
      {"journal replaced by a FIFO",
       [&](const std::string&) {
         const std::string j = folder_ + "/" + kJournalFile;
         fs::remove(j);
         ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0);
       },
       "JOURNAL: it is not a file"},
      {"state, key and journal lost",
       [&](const std::string&) {
         for (const char* n : {kStateFile, kKeyFile, kJournalFile}) fs::remove(folder_ + "/" + n);
       },
       "STATE is missing"},
  };
  // One device, set up and copied for every case.
  std::string before;
  {
    // The object is destroyed at the end of this block, before its folder is renamed; before holds
    // the state as it was ahead of the three signings.
    auto d = ready_device();
    before = read(kStateFile);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1) << d->CERRORLIST;
  }
  std::string pub = read(kPublicKeyFile);
  std::string model = root_ + "/MODEL";
  // The prepared folder is kept as a model, and every case starts from a new copy of it.
  fs::rename(folder_, model);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::copy(model, folder_);
    c.fault(before);
    // The names are taken after the fault, so the check below shows that neither refusal nor
    // self-test made or removed any file.
    std::set<std::string> files_before;
    for (const auto& e : fs::directory_iterator(folder_)) files_before.insert(e.path().filename().string());

    std::string error = sign_after_restart();
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    // The daily self-test names the same cause.
    auto again = create_object("TSE.Device", folder_);
    credentials(*again);
    EXPECT_EQ(again->STACK_RUNTSESELFTEST(), 0);
    EXPECT_NE(again->CERRORLIST.find(c.cause), std::string::npos) << again->CERRORLIST;
    // Still refusing, with nothing re-created and the public key kept.
    EXPECT_NE(sign_after_restart(), "");
    std::set<std::string> files_after;
    for (const auto& e : fs::directory_iterator(folder_)) files_after.insert(e.path().filename().string());
    EXPECT_EQ(files_after, files_before);
    EXPECT_EQ(read(kPublicKeyFile), pub);
  }
}

TEST_F(SoftwareDeviceTest, AKeyChangedWhileRunningIsFoundByTheSelfTestAndStopsSigning) {
  auto d = ready_device();
  ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1) << d->CERRORLIST;
  std::string other = root_ + "/OTHER";
  fs::create_directory(other);
  create_object("TSE.Device", other);
  write(kKeyFile, read("../OTHER/KEY.PEM"));
  // The object that signed before the change finds the new key in its self-test and then refuses
  // to sign.
  EXPECT_EQ(d->STACK_RUNTSESELFTEST(), 0);
  EXPECT_NE(d->CERRORLIST.find("does not match the public key"), std::string::npos) << d->CERRORLIST;
  EXPECT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 0);
  EXPECT_NE(d->CERRORLIST.find("does not match the public key"), std::string::npos) << d->CERRORLIST;
}

TEST_F(SoftwareDeviceTest, AJournalEntryCutShortIsMovedAsideNotGluedTo) {
  ready_device()->STACK_STARTFINISHTRANSACTION("", values());
  std::string first = read(kJournalFile);
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  // A crash while the second entry was being written left part of it.
  std::string cut = "2\t2\tKasse1\t2026121417";
  write(kJournalFile, first + cut);

  // The call that finds it reports it; the fragment is kept beside the journal.
  auto d = create_object("TSE.Device", folder_);
  credentials(*d);
  d->TSE_CLIENTID = "Kasse1";
  EXPECT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 0);
  EXPECT_NE(d->CERRORLIST.find("JOURNAL ended in an entry cut short"), std::string::npos) << d->CERRORLIST;
  EXPECT_NE(d->CERRORLIST.find("JOURNAL.TORN"), std::string::npos) << d->CERRORLIST;
  // The fragment is kept with a newline added, and the journal is cut back to its last whole
  // entry.
  EXPECT_EQ(read(kTornJournalFile), cut + "\n");
  EXPECT_EQ(read(kJournalFile), first);
  // Then signing goes on after the last whole entry, every entry on its own line.
  ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1) << d->CERRORLIST;
  // The fragment's numbers are not used: the counter goes on from the last whole entry at 2.
  EXPECT_EQ(d->OTRANSACTIONOBJECTSTART.SIGNATURECOUNTER, 2);
  std::string journal = read(kJournalFile);
  ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2);
  std::string second = journal.substr(first.size());
  // Seven tabs, so eight fields in the new entry, which starts with the numbers 2 and 2 and the
  // client.
  EXPECT_EQ(std::count(second.begin(), second.end(), '\t'), 7) << second;
  EXPECT_EQ(second.rfind("2\t2\tKasse1\t", 0), 0u) << second;
}

// A full disk: the journal takes part of an entry and then no more. That signature is refused; once there
// is room again the very next one is given, after the last whole entry.
TEST_F(SoftwareDeviceTest, AfterAFullDiskTheFirstSignatureWithRoomIsGiven) {
  auto d = ready_device();
  ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1) << d->CERRORLIST;
  const std::string first = read(kJournalFile);
  // Files may grow only 20 bytes past the journal's end (the process limit stands in for the full disk;
  // the write that reaches it fails instead of raising the signal).
  struct sigaction ignore {}, old {};
  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of ending the
  // process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit limit {}, saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  // Files may grow to the journal's size plus 20 bytes, so the append writes part of the new entry
  // and then fails.
  limit.rlim_cur = first.size() + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int full = d->STACK_STARTFINISHTRANSACTION("", values());
  const std::string error = d->CERRORLIST;
  // The limit and the handler are restored before any check, so a failed expectation cannot leave
  // them in force for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  EXPECT_EQ(full, 0);
  EXPECT_NE(error.find("cannot write the journal"), std::string::npos) << error;
  // The partial bytes are gone from the journal.
  EXPECT_EQ(read(kJournalFile), first);
  // Room again: the next signature is given at once, by this object and after a restart.
  ASSERT_EQ(d->STACK_STARTFINISHTRANSACTION("", values()), 1) << d->CERRORLIST;
  EXPECT_EQ(d->OTRANSACTIONOBJECTSTART.SIGNATURECOUNTER, 2);
  int64_t counter = 0;
  EXPECT_EQ(sign_after_restart(&counter), "");
  // The refused signing used no counter: this object gets 2, and a restart gets 3.
  EXPECT_EQ(counter, 3);
}

TEST_F(SoftwareDeviceTest, KilledWhileSigningNeitherRepeatsNorLosesACounter) {
  ready_device();
  std::set<int64_t> handed_out;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // signs without end and tells each counter it got
      ::close(fds[0]);
      auto d = create_object("TSE.Device", folder_);
      credentials(*d);
      d->TSE_CLIENTID = "Kasse1";
      for (;;) {
        // After a kill in the middle of an append, the next object reports the torn entry once;
        // the loop then tries again.
        if (d->STACK_STARTFINISHTRANSACTION("", values()) != 1) continue;  // a torn entry is reported once
        int64_t c = d->OTRANSACTIONOBJECTSTART.SIGNATURECOUNTER;
        // Once the parent has stopped reading and killed the child, a short write ends the child.
        if (::write(fds[1], &c, sizeof c) != sizeof c) ::_exit(2);
      }
    }
    ::close(fds[1]);
    // 20, 27 and 34 counters in the three rounds, so each kill comes at a different point; the set
    // catches any counter given twice, across rounds too.
    for (int i = 0; i < 20 + round * 7; ++i) {
      int64_t c = 0;
      ASSERT_EQ(::read(fds[0], &c, sizeof c), static_cast<ssize_t>(sizeof c));
      EXPECT_TRUE(handed_out.insert(c).second) << "counter " << c << " handed out twice";
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(fds[0]);
  }
  // Every counter handed out is in the journal, and the device goes on above all of them.
  std::string journal = read(kJournalFile);
  std::set<int64_t> journaled;
  for (size_t p = 0, q; (q = journal.find('\n', p)) != std::string::npos; p = q + 1) {
    std::string line = journal.substr(p, q - p);
    size_t tab = line.find('\t');
    // The counter is the second tab-separated field of an entry line.
    journaled.insert(std::stoll(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1)));
  }
  for (int64_t c : handed_out) EXPECT_TRUE(journaled.count(c)) << c;
  int64_t next = 0;
  std::string error = sign_after_restart(&next);
  // The last kill may have left a torn entry, which is reported once before signing goes on.
  if (error.find("cut short") != std::string::npos) error = sign_after_restart(&next);
  EXPECT_EQ(error, "");
  EXPECT_GT(next, *journaled.rbegin());
}

}  // namespace
}  // namespace tse
