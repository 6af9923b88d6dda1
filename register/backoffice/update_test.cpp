// The program update against a local HTTPS server with a test CA and publisher keys made at test time
// (the openssl lines a publisher uses): a newer signed program is installed and started in place of the
// process; an older or equal version, a missing or wrong signature, a cut-off download, an untrusted
// certificate and a wrong host name leave the program file as it was; a waiting program is checked again
// before it is installed; the server is asked once a day.
#include "register/backoffice/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>

#include "platform/console/console.h"
#include "platform/http/client.h"
#include "platform/http/https_test_server.h"
#include "platform/system/paths.h"
#include "platform/xbase/date.h"
#include "register/backoffice/sync.h"
#include "register/state/context.h"
#include "register/state/setup.h"
#include "shared/logs.h"
#include "shared/settings.h"
#include "shared/testing/temp_dir.h"

namespace reg {
namespace {

namespace tls = http::tls_test;
using testing_support::slurp;
using testing_support::spit;
using xbase::Date;
using xbase::Value;

const std::string kOldProgram = "#!/bin/sh\necho old\nexit 3\n";
// The new program tells how it was started: its process id, its argument count and whether the run lock
// file is still there.
const std::string kNewProgram =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "if [ -e \"$d/kasse.RUN\" ]; then l=held; else l=free; fi\n"
    "printf 'pid %s args %s lock %s\\n' \"$$\" \"$#\" \"$l\" > \"$d/started.txt\"\n"
    "exit 7\n";
const std::string kManual = "%PDF-1.4 the manual\n";

// Test certificates and keys, made once for all tests.
struct Keys {
  std::string dir;
  tls::TestPki pki;
  std::string wrong_name_cert, wrong_name_key;  // trusted CA, but for another host name
  std::string publisher_key, publisher_pub;     // the key the register is told to trust
  std::string rogue_key;                        // a key it does not know
};
Keys* g_keys = nullptr;

// Signs `data` the way a publisher does: openssl pkeyutl -sign -rawin.
std::string sign(const std::string& key, const std::string& data) {
  std::string in = g_keys->dir + "/to-sign", out = g_keys->dir + "/to-sign.sig";
  spit(in, data);
  ::unlink(out.c_str());
  if (!tls::run_openssl("pkeyutl -sign -rawin -inkey " + key + " -in " + in + " -out " + out)) return "";
  return slurp(out);
}

// The SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += "0123456789abcdef"[d[i] >> 4];
    out += "0123456789abcdef"[d[i] & 15];
  }
  return out;
}

// The publisher's signature of a release: its manifest of version date and program hash.
std::string sign_release(const std::string& key, Date version, const std::string& program) {
  return sign(key, update_manifest(version, sha256_hex(program)));
}

Date ymd(const std::string& yyyymmdd) { return xbase::date_from_dtos(yyyymmdd); }

// Gives a file the date `d` (noon, local time).
void set_date(const std::string& path, Date d) {
  int y, m, day;
  d.to_ymd(y, m, day);
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  timespec times[2] = {{std::mktime(&t), 0}, {std::mktime(&t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The files on the download server: path -> answer; other paths are not found.
using Site = std::map<std::string, tls::Reply>;

Site good_site(const std::string& date = "20240111") {
  return {{kUpdateVersionFile, {200, "<?xml version=\"1.0\"?><update><date>" + date + "</date></update>"}},
          {kUpdateProgramFile, {200, kNewProgram}},
          {kUpdateSignatureFile, {200, sign_release(g_keys->publisher_key, ymd(date), kNewProgram)}},
          {kUpdateManualFile, {200, kManual}}};
}

std::unique_ptr<tls::HttpsTestServer> serve(Site site, const std::string& cert, const std::string& key) {
  return std::make_unique<tls::HttpsTestServer>(cert, key, [site](const std::string& target) {
    auto it = site.find(target);
    return it == site.end() ? tls::Reply{404, "not found"} : it->second;
  });
}

Date setting_date() { return shared::GETINI("UPDATE", "DATE", Value(Date{})).as_date(); }

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_keys = new Keys;
    g_keys->dir = (std::filesystem::temp_directory_path() / "kasse-update-keys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(g_keys->dir.data()), nullptr);
    const std::string& d = g_keys->dir;
    ASSERT_TRUE(tls::make_test_pki(d, g_keys->pki)) << "openssl could not make the test certificates";
    ASSERT_TRUE(tls::make_server_cert(d, "wrongname", "testca", "DNS:update.invalid"));
    g_keys->wrong_name_cert = d + "/wrongname.pem";
    g_keys->wrong_name_key = d + "/wrongname.key";
    // A publisher's key pair, made as the README tells.
    g_keys->publisher_key = d + "/publisher.key";
    g_keys->publisher_pub = d + "/publisher.pub";
    g_keys->rogue_key = d + "/rogue-publisher.key";
    ASSERT_TRUE(tls::run_openssl("genpkey -algorithm ed25519 -out " + g_keys->publisher_key));
    ASSERT_TRUE(tls::run_openssl("pkey -in " + g_keys->publisher_key + " -pubout -out " + g_keys->publisher_pub));
    ASSERT_TRUE(tls::run_openssl("genpkey -algorithm ed25519 -out " + g_keys->rogue_key));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(g_keys->dir, ec);
    delete g_keys;
    g_keys = nullptr;
  }

  void SetUp() override {
    reset_context();
    console::start_headless();
    program_ = dir_.file("kasse");
    sys::set_program_path(program_);
    spit(program_, kOldProgram);
    ::chmod(program_.c_str(), 0755);
    // The running program dates from 10 January 2024.
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 0;
    t.tm_mday = 10;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    timespec times[2] = {{std::mktime(&t), 0}, {std::mktime(&t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, program_.c_str(), times, 0), 0);
    shared::SETINI("UPDATE", "DATE", Value(Date::today() - 1));
    shared::SETINI("UPDATE", "KEYFILE", Value(g_keys->publisher_pub));
    http::set_default_ca_file(g_keys->pki.ca);
    // Nothing may be started unless a test asks for the real start.
    set_update_starter([](const std::string& p) { ADD_FAILURE() << "started " << p; });
  }
  void TearDown() override {
    set_update_starter({});
    http::set_default_ca_file("");
    sys::set_program_path("");
  }

  void set_host(uint16_t port, const std::string& host = "127.0.0.1") {
    shared::SETINI("UPDATE", "HOST", Value("https://" + host + ":" + std::to_string(port)));
  }
  bool exists(const std::string& ext) { return sys::exists(dir_.file("kasse" + ext)); }

  // Runs UPDATE in a child process with the real start; the child's exit status (99: UPDATE returned).
  // The child is made before `start` runs here (it starts a server, with a thread of its own, and gives its
  // port): a child forked while another thread holds a lock of the TLS or memory library would wait for
  // it forever. The child then asks that port.
  int update_in_child(pid_t& child, const std::function<uint16_t()>& start = {}) {
    set_update_starter({});
    std::fflush(nullptr);
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) return -2;
    child = ::fork();
    if (child == 0) {
      ::close(port_pipe[1]);
      uint16_t port = 0;
      if (::read(port_pipe[0], &port, sizeof port) == static_cast<long>(sizeof port) && port != 0) set_host(port);
      take_run_lock(ctx().paths);
      UPDATE();
      ::_exit(99);
    }
    ::close(port_pipe[0]);
    const uint16_t port = start ? start() : 0;
    const bool sent = ::write(port_pipe[1], &port, sizeof port) == static_cast<long>(sizeof port);
    ::close(port_pipe[1]);
    if (!sent) ADD_FAILURE() << "the port did not reach the child";
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing_support::TempDir dir_;
  std::string program_;
};

TEST_F(UpdateTest, ANewerSignedProgramIsInstalledAndStartedInPlaceOfTheProcess) {
  std::unique_ptr<tls::HttpsTestServer> server;
  pid_t child = 0;
  ASSERT_EQ(update_in_child(child,
                            [&] {
                              server = serve(good_site(), g_keys->pki.server_cert, g_keys->pki.server_key);
                              return server->ok() ? server->port() : uint16_t{0};
                            }),
            7)
      << "the new program must have replaced the process";
  // Same process, no arguments, the run lock released before the start.
  EXPECT_EQ(slurp(dir_.file("started.txt")), "pid " + std::to_string(child) + " args 0 lock free\n");
  EXPECT_EQ(slurp(program_), kNewProgram);
  EXPECT_EQ(slurp(dir_.file("kasse.old")), kOldProgram);
  struct stat st;
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(exists(".upd"));
  EXPECT_FALSE(exists(".sig"));
  EXPECT_EQ(slurp(dir_.file("kasse.pdf")), kManual);
  // The log names the version installed.
  EXPECT_NE(slurp(dir_.file("kasse.log")).find("UPDATE 11.01.24\r\n"), std::string::npos);
  EXPECT_EQ(setting_date(), Date::today());
  // Nothing temporary is left beside the program.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos) << e.path();
  }
}

TEST_F(UpdateTest, NothingButACompleteNewerProgramWithItsSignatureFromTheTrustedServerIsInstalled) {
  enum class Cert { kTrusted, kUntrusted, kWrongName };
  struct Case {
    const char* what;
    Cert cert;
    std::function<void(Site&)> change;
  } cases[] = {
      {"older version", Cert::kTrusted, [](Site& s) { s = good_site("20240109"); }},
      {"same version", Cert::kTrusted, [](Site& s) { s = good_site("20240110"); }},
      {"end tag first", Cert::kTrusted,
       [](Site& s) { s[kUpdateVersionFile].body = "</date>20240111<date>20240112</date>"; }},
      {"no version date", Cert::kTrusted, [](Site& s) { s[kUpdateVersionFile].body = "<date>2024-01-11</date>"; }},
      {"version file missing", Cert::kTrusted, [](Site& s) { s.erase(kUpdateVersionFile); }},
      {"unsigned program", Cert::kTrusted, [](Site& s) { s.erase(kUpdateSignatureFile); }},
      {"signed by an unknown key", Cert::kTrusted,
       [](Site& s) { s[kUpdateSignatureFile].body = sign_release(g_keys->rogue_key, ymd("20240111"), kNewProgram); }},
      {"an older release signed for its own date offered under a later one", Cert::kTrusted,
       [](Site& s) { s[kUpdateSignatureFile].body = sign_release(g_keys->publisher_key, ymd("20240105"), kNewProgram); }},
      {"signature of the program alone, without its version", Cert::kTrusted,
       [](Site& s) { s[kUpdateSignatureFile].body = sign(g_keys->publisher_key, kNewProgram); }},
      {"signature of another program", Cert::kTrusted,
       [](Site& s) { s[kUpdateProgramFile].body = kNewProgram + "echo changed\n"; }},
      {"download cut off (length says more)", Cert::kTrusted,
       [](Site& s) {
         s[kUpdateProgramFile].body = kNewProgram.substr(0, 40);
         s[kUpdateProgramFile].declared_length = static_cast<long>(kNewProgram.size());
       }},
      {"download cut off (length agrees)", Cert::kTrusted,
       [](Site& s) { s[kUpdateProgramFile].body = kNewProgram.substr(0, 40); }},
      {"program not found", Cert::kTrusted, [](Site& s) { s[kUpdateProgramFile].status = 404; }},
      {"untrusted certificate", Cert::kUntrusted, [](Site&) {}},
      {"wrong host name", Cert::kWrongName, [](Site&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shared::SETINI("UPDATE", "DATE", Value(Date::today() - 1));
    Site site = good_site();
    c.change(site);
    const std::string cert = c.cert == Cert::kTrusted     ? g_keys->pki.server_cert
                             : c.cert == Cert::kUntrusted ? g_keys->pki.rogue_cert
                                                          : g_keys->wrong_name_cert;
    const std::string key = c.cert == Cert::kTrusted     ? g_keys->pki.server_key
                            : c.cert == Cert::kUntrusted ? g_keys->pki.rogue_key
                                                         : g_keys->wrong_name_key;
    auto server = serve(site, cert, key);
    ASSERT_TRUE(server->ok());
    set_host(server->port());
    EXPECT_FALSE(UPDATE());
    EXPECT_EQ(slurp(program_), kOldProgram);
    EXPECT_FALSE(exists(".upd"));
    EXPECT_FALSE(exists(".sig"));
    EXPECT_FALSE(exists(".old"));
    EXPECT_FALSE(exists(".pdf")) << "the manual comes only with a verified program";
    EXPECT_EQ(setting_date(), Date::today());
    if (c.cert != Cert::kTrusted) {
      // The handshake may end after the server's part of it, but no request may follow.
      for (const std::string& head : server->heads()) EXPECT_EQ(head, "") << "nothing may reach that server";
    }
  }
}

TEST_F(UpdateTest, AWaitingProgramIsCheckedAgainBeforeItIsInstalled) {
  // The daily check is off; only what waits beside the program counts.
  shared::SETINI("UPDATE", "DATE", Value(""));
  // A waiting program carries its version as its date.
  const Date version = ymd("20240111");
  const std::string signature = sign_release(g_keys->publisher_key, version, kNewProgram);
  struct Case {
    const char* what;
    std::string program, signature;
    Date date;
  } refused[] = {
      {"changed after it was signed", kNewProgram + "#\n", signature, version},
      {"cut short", kNewProgram.substr(0, 30), signature, version},
      {"no signature", kNewProgram, "", version},
      {"signed by an unknown key", kNewProgram, sign_release(g_keys->rogue_key, version, kNewProgram), version},
      {"dated later than it was signed for", kNewProgram, signature, ymd("20240112")},
      {"the program alone signed", kNewProgram, sign(g_keys->publisher_key, kNewProgram), version},
      {"not newer than the program", kNewProgram, sign_release(g_keys->publisher_key, ymd("20240110"), kNewProgram),
       ymd("20240110")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    spit(dir_.file("kasse.upd"), c.program);
    set_date(dir_.file("kasse.upd"), c.date);
    if (!c.signature.empty()) spit(dir_.file("kasse.sig"), c.signature);
    EXPECT_FALSE(UPDATE());
    EXPECT_EQ(slurp(program_), kOldProgram);
    EXPECT_FALSE(exists(".upd")) << "a program that fails the check is deleted";
    EXPECT_FALSE(exists(".sig"));
    EXPECT_FALSE(exists(".old"));
  }
  // A key file that cannot be read trusts nothing, not even a correctly signed program.
  spit(dir_.file("kasse.upd"), kNewProgram);
  set_date(dir_.file("kasse.upd"), version);
  spit(dir_.file("kasse.sig"), signature);
  shared::SETINI("UPDATE", "KEYFILE", Value(dir_.file("missing.pub")));
  EXPECT_EQ(update_public_key(), "");
  EXPECT_FALSE(UPDATE());
  EXPECT_EQ(slurp(program_), kOldProgram);
  // With the right key the same waiting program is installed at the next start, check or no check.
  shared::SETINI("UPDATE", "KEYFILE", Value(g_keys->publisher_pub));
  spit(dir_.file("kasse.upd"), kNewProgram);
  set_date(dir_.file("kasse.upd"), version);
  spit(dir_.file("kasse.sig"), signature);
  pid_t child = 0;
  ASSERT_EQ(update_in_child(child), 7);
  EXPECT_EQ(slurp(program_), kNewProgram);
  EXPECT_EQ(slurp(dir_.file("kasse.old")), kOldProgram);
  EXPECT_EQ(setting_date(), Date{}) << "the check stays switched off";
}

TEST_F(UpdateTest, TheServerIsAskedOnceADayAndNeverWhenTheCheckIsOff) {
  auto server = serve(good_site("20240101"), g_keys->pki.server_cert, g_keys->pki.server_key);
  ASSERT_TRUE(server->ok());
  set_host(server->port());
  EXPECT_FALSE(UPDATE());
  ASSERT_EQ(server->heads().size(), 1u);
  EXPECT_EQ(server->heads()[0].rfind(std::string("GET ") + kUpdateVersionFile + " HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(setting_date(), Date::today());
  EXPECT_FALSE(UPDATE());
  EXPECT_EQ(server->heads().size(), 1u) << "a second start the same day asks nothing";

  shared::SETINI("UPDATE", "DATE", Value(""));
  EXPECT_FALSE(UPDATE());
  EXPECT_EQ(server->heads().size(), 1u);
  EXPECT_EQ(setting_date(), Date{});

  // Without a server, or with one that is not reached over HTTPS, the day is still taken.
  for (const std::string& host : {std::string(""), "http://127.0.0.1:" + std::to_string(server->port())}) {
    shared::SETINI("UPDATE", "DATE", Value(Date::today() - 3));
    shared::SETINI("UPDATE", "HOST", Value(host));
    EXPECT_FALSE(UPDATE());
    EXPECT_EQ(setting_date(), Date::today());
  }
  EXPECT_EQ(server->heads().size(), 1u);
}

TEST_F(UpdateTest, AProgramThatCannotBeStartedGivesWayToTheOldOne) {
  auto server = serve(good_site(), g_keys->pki.server_cert, g_keys->pki.server_key);
  ASSERT_TRUE(server->ok());
  set_host(server->port());
  ASSERT_TRUE(take_run_lock(ctx().paths));
  // The hook returns: the start failed.
  std::string started;
  bool lock_free_at_start = false;
  set_update_starter([&](const std::string& p) {
    started = p;
    lock_free_at_start = ctx().paths.NRUN < 0 && !exists(".RUN");
    EXPECT_EQ(slurp(program_), kNewProgram);
  });
  EXPECT_TRUE(UPDATE()) << "a program was downloaded in this call";
  EXPECT_EQ(started, program_);
  EXPECT_TRUE(lock_free_at_start);
  // The old program is back, and the run goes on holding its lock.
  EXPECT_EQ(slurp(program_), kOldProgram);
  EXPECT_FALSE(exists(".upd"));
  EXPECT_GE(ctx().paths.NRUN, 0);
  EXPECT_NE(slurp(dir_.file("kasse.err")).find("UPDATE START"), std::string::npos);
  release_run_lock(ctx().paths);
}

TEST(UpdateVersionDate, IsTheTextBetweenTheFirstDateTags) {
  struct Case {
    const char* text;
    Date date;
  } cases[] = {
      {"<update><date>20240111</date></update>", Date::from_ymd(2024, 1, 11)},
      {"<date>20240111</date><date>20250101</date>", Date::from_ymd(2024, 1, 11)},
      {"x</date><date>20240111</date>", {}},
      {"</date>20240111<date>", {}},
      {"<date>20240230</date>", {}},
      {"<date> 20240111</date>", {}},
      {"<date>20240111", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(update_version_date(c.text), c.date) << c.text;
}

TEST_F(UpdateTest, TheSignatureCheckAcceptsOnlyTheExactBytesSignedWithTheKey) {
  const std::string pub = slurp(g_keys->publisher_pub);
  const std::string data = "program bytes\x01\x02";
  const std::string good = sign(g_keys->publisher_key, data);
  ASSERT_EQ(good.size(), 64u);
  std::string flipped = good;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  std::string ec_pub = g_keys->dir + "/ec.pub";
  ASSERT_TRUE(tls::run_openssl("pkey -in " + g_keys->pki.server_key + " -pubout -out " + ec_pub));
  struct Case {
    const char* what;
    std::string data, signature, key;
    bool ok;
  } cases[] = {
      {"signed", data, good, pub, true},
      {"one byte more", data + "x", good, pub, false},
      {"cut", data.substr(1), good, pub, false},
      {"flipped signature bit", data, flipped, pub, false},
      {"short signature", data, good.substr(0, 63), pub, false},
      {"no signature", data, "", pub, false},
      {"another key", data, sign(g_keys->rogue_key, data), pub, false},
      {"not an Ed25519 key", data, good, slurp(ec_pub), false},
      {"no key", data, good, "", false},
      {"the built-in key did not sign it", data, good, kUpdatePublicKey, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_program_signature(c.data, c.signature, c.key), c.ok) << c.what;
}

}  // namespace
}  // namespace reg
