#include "platform/tse/software_device.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/system/paths.h"
#include "platform/tse/driver.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"

namespace tse {
namespace {

constexpr char kStateHeader[] = "TSE-STATE 1";
constexpr char kUninitialized[] = "UNINITIALIZED";
constexpr char kInitialized[] = "INITIALIZED";
constexpr int kCertificateYears = 5;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

bool all_of(std::string_view s, size_t len, bool (*ok)(char)) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// "salt:hash" of a credential, both in hex.
std::string hash_credential(std::string_view secret) {
  std::string salt = random_bytes(16);
  return hex(salt) + ":" + hex(sha256(salt + std::string(secret)));
}

bool unhex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[i + k];
      int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return true;
}

bool credential_matches(const std::string& stored, std::string_view secret) {
  size_t colon = stored.find(':');
  std::string salt, want;
  if (colon == std::string::npos || !unhex(std::string_view(stored).substr(0, colon), salt) ||
      !unhex(std::string_view(stored).substr(colon + 1), want)) {
    return false;
  }
  std::string got = sha256(salt + std::string(secret));
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool parse_count(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

struct State {
  std::string init_state = kUninitialized;
  std::string device_id;
  std::string expires;  // YYYYMMDD
  int64_t transaction = 0;
  int64_t counter = 0;
  std::vector<std::string> clients;
  std::string puk, adminpin, timeadminpin, secretkey;  // salted hashes, empty before the set-up
  std::string time_set;                                // last time update, 17 digits

  std::string client_list() const {
    std::string out;
    for (const auto& c : clients) {
      if (!out.empty()) out += ',';
      out += c;
    }
    return out;
  }
  bool has_client(std::string_view id) const {
    for (const auto& c : clients) {
      if (c == id) return true;
    }
    return false;
  }
};

std::string state_text(const State& s) {
  std::string body = std::string(kStateHeader) + "\n";
  auto line = [&](const char* key, const std::string& value) { body += std::string(key) + "=" + value + "\n"; };
  line("state", s.init_state);
  line("device", s.device_id);
  line("expires", s.expires);
  line("transaction", std::to_string(s.transaction));
  line("counter", std::to_string(s.counter));
  line("clients", s.client_list());
  line("puk", s.puk);
  line("adminpin", s.adminpin);
  line("timeadminpin", s.timeadminpin);
  line("secretkey", s.secretkey);
  line("timeset", s.time_set);
  return body + "check=" + hex(sha256(body)) + "\n";
}

// False when the text is not a complete, unchanged state file.
bool parse_state(const std::string& text, State& s) {
  size_t check_at = text.rfind("check=");
  if (check_at == std::string::npos || text.empty() || text.back() != '\n') return false;
  std::string body = text.substr(0, check_at);
  std::string check = text.substr(check_at + 6, text.size() - check_at - 7);
  if (check != hex(sha256(body))) return false;
  size_t pos = 0;
  bool header = true;
  int seen = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) return false;
    std::string line = body.substr(pos, end - pos);
    pos = end + 1;
    if (header) {
      if (line != kStateHeader) return false;
      header = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    ++seen;
    if (key == "state") {
      if (value != kUninitialized && value != kInitialized) return false;
      s.init_state = value;
    } else if (key == "device") {
      s.device_id = value;
    } else if (key == "expires") {
      s.expires = value;
    } else if (key == "transaction") {
      if (!parse_count(value, s.transaction)) return false;
    } else if (key == "counter") {
      if (!parse_count(value, s.counter)) return false;
    } else if (key == "clients") {
      s.clients.clear();
      size_t p = 0;
      while (!value.empty() && p <= value.size()) {
        size_t comma = value.find(',', p);
        if (comma == std::string::npos) comma = value.size();
        s.clients.push_back(value.substr(p, comma - p));
        p = comma + 1;
      }
    } else if (key == "puk") {
      s.puk = value;
    } else if (key == "adminpin") {
      s.adminpin = value;
    } else if (key == "timeadminpin") {
      s.timeadminpin = value;
    } else if (key == "secretkey") {
      s.secretkey = value;
    } else if (key == "timeset") {
      s.time_set = value;
    } else {
      return false;
    }
  }
  return seen == 11 && !s.device_id.empty();
}

xbase::Timestamp timestamp_from_ymd(std::string_view ymd) {
  if (ymd.size() != 8) return {};
  xbase::Date d = xbase::date_from_dtos(ymd);
  return xbase::Timestamp{d.jd, 0};
}

std::string pem_of(EVP_PKEY* key, bool private_part) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio) return {};
  int ok = private_part ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(bio.get(), key);
  if (ok != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string sign_data(EVP_PKEY* key, std::string_view data) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return {};
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return {};
  }
  sig.resize(len);
  return sig;
}

bool verify_with(EVP_PKEY* key, std::string_view data, std::string_view der) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Appends `line` to `path` and flushes it to disk.
bool append_durably(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fdatasync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Holds the device's LOCK file for one operation.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open((folder + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class SoftwareDevice final : public Driver {
 public:
  explicit SoftwareDevice(std::string folder) : folder_(std::move(folder)), key_(nullptr, &EVP_PKEY_free) {
    CVERSION = kVersion;
    provision_if_new();
    // The device tells its id when the object connects; the full storage information needs the call.
    FolderLock lock(folder_);
    State st;
    if (lock.ok() && load(st, "connect")) {
      OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID = st.device_id;
    }
    CERRORLIST.clear();
  }

  int TSECONNECTOPENSEND(const std::string& command) override {
    Operation op(*this, "TSECONNECTOPENSEND");
    if (!op.ok()) return 0;
    if (command != "GetStorageInfo") return fail("TSECONNECTOPENSEND: unknown command " + command);
    // A new device answers without credentials, so that its owner can see that it needs the set-up.
    if (op.state.init_state == kInitialized && !check_secret(op.state)) return 0;
    auto& info = OGETSTORAGEINFO.OUTPUT.TSEINFORMATION;
    info.TSEINITIALIZATIONSTATE = op.state.init_state;
    info.CDCID = op.state.device_id;
    info.CERTIFICATEEXPIRATIONDATE = timestamp_from_ymd(op.state.expires);
    return 1;
  }

  int STACK_SETUP() override {
    Operation op(*this, "STACK_SETUP");
    if (!op.ok()) return 0;
    if (op.state.init_state != kUninitialized) return fail("STACK_SETUP: device is already initialised");
    if (!all_of(TSE_PUK, 6, is_digit)) return fail("STACK_SETUP: PUK missing or not 6 digits");
    if (!all_of(TSE_ADMINPIN, 5, is_digit)) return fail("STACK_SETUP: admin PIN missing or not 5 digits");
    if (!all_of(TSE_TIMEADMINPIN, 5, is_digit)) {
      return fail("STACK_SETUP: time admin PIN missing or not 5 digits");
    }
    if (!all_of(TSE_SECRETKEY, 8, is_upper)) {
      return fail("STACK_SETUP: secret key missing or not 8 upper-case letters");
    }
    State next = op.state;
    next.puk = hash_credential(TSE_PUK);
    next.adminpin = hash_credential(TSE_ADMINPIN);
    next.timeadminpin = hash_credential(TSE_TIMEADMINPIN);
    next.secretkey = hash_credential(TSE_SECRETKEY);
    next.init_state = kInitialized;
    return save(next) ? 1 : 0;
  }

  int STACK_RUNTSESELFTEST() override {
    Operation op(*this, "STACK_RUNTSESELFTEST");
    if (!op.ok() || !require_initialized(op.state, "STACK_RUNTSESELFTEST")) return 0;
    // The test covers the credentials the caller holds, so a wrong setting shows up in the daily check.
    if (!check_secret(op.state) || !check(op.state.adminpin, TSE_ADMINPIN, "admin PIN") ||
        !check(op.state.timeadminpin, TSE_TIMEADMINPIN, "time admin PIN") || !check(op.state.puk, TSE_PUK, "PUK")) {
      return 0;
    }
    EVP_PKEY* key = private_key();
    if (!key) return 0;
    std::string probe = "TSE-SELFTEST|" + op.state.device_id;
    if (!verify_with(key, probe, sign_data(key, probe))) return fail("STACK_RUNTSESELFTEST: key pair failed");
    return 1;
  }

  int STACK_UPDATETIME() override {
    Operation op(*this, "STACK_UPDATETIME");
    if (!op.ok() || !require_initialized(op.state, "STACK_UPDATETIME") ||
        !check(op.state.timeadminpin, TSE_TIMEADMINPIN, "time admin PIN")) {
      return 0;
    }
    State next = op.state;
    next.time_set = timestamp_text17(xbase::Timestamp::now());
    return save(next) ? 1 : 0;
  }

  int STACK_GETREGISTEREDCLIENTLIST() override {
    Operation op(*this, "STACK_GETREGISTEREDCLIENTLIST");
    if (!op.ok() || !require_initialized(op.state, "STACK_GETREGISTEREDCLIENTLIST") || !check_secret(op.state)) {
      return 0;
    }
    CREGISTEREDCLIENTLIST = op.state.client_list();
    return 1;
  }

  int STACK_REGISTERNEWCLIENT() override {
    Operation op(*this, "STACK_REGISTERNEWCLIENT");
    if (!op.ok() || !require_initialized(op.state, "STACK_REGISTERNEWCLIENT") ||
        !check(op.state.adminpin, TSE_ADMINPIN, "admin PIN")) {
      return 0;
    }
    if (!valid_id(TSE_NEWCLIENTID)) {
      return fail("STACK_REGISTERNEWCLIENT: client id must be 1 to 30 letters or digits");
    }
    if (op.state.has_client(TSE_NEWCLIENTID)) return 1;
    State next = op.state;
    next.clients.push_back(TSE_NEWCLIENTID);
    return save(next) ? 1 : 0;
  }

  int STACK_STARTFINISHTRANSACTION(const std::string& process,
                                   const std::array<xbase::Value, 9>& values) override {
    Operation op(*this, "STACK_STARTFINISHTRANSACTION");
    if (!op.ok() || !require_initialized(op.state, "STACK_STARTFINISHTRANSACTION") || !check_secret(op.state)) {
      return 0;
    }
    if (!op.state.has_client(TSE_CLIENTID)) {
      return fail("STACK_STARTFINISHTRANSACTION: client " + TSE_CLIENTID + " is not registered");
    }
    for (char c : process) {
      if (static_cast<unsigned char>(c) < 32 || c == '|') {
        return fail("STACK_STARTFINISHTRANSACTION: process text holds a control character or '|'");
      }
    }
    SignedTransaction t;
    for (size_t i = 0; i < values.size(); ++i) {
      if (!values[i].is_numeric()) {
        return fail("STACK_STARTFINISHTRANSACTION: value " + std::to_string(i + 1) + " is not a number");
      }
      t.values[i] = values[i].as_number();
    }
    EVP_PKEY* key = private_key();
    if (!key) return 0;

    // The counters are on disk before the signature exists, so a crash can leave a gap, never a repeat.
    State next = op.state;
    next.transaction += 1;
    next.counter += 1;
    if (!save(next)) return 0;

    xbase::Timestamp start = xbase::Timestamp::now();
    xbase::Timestamp finish = xbase::Timestamp::now();
    t.device_id = next.device_id;
    t.client_id = TSE_CLIENTID;
    t.transaction = next.transaction;
    t.counter = next.counter;
    t.start17 = timestamp_text17(start);
    t.finish17 = timestamp_text17(finish);
    t.process = process;
    std::string der = sign_data(key, transaction_data(t));
    if (der.empty()) return fail("STACK_STARTFINISHTRANSACTION: signing failed");
    std::string signature = xbase::base64_encode(der);

    std::string line = std::to_string(t.transaction) + "\t" + std::to_string(t.counter) + "\t" + t.client_id +
                       "\t" + t.start17 + "\t" + t.finish17 + "\t" + t.process + "\t" + values_text(t.values) +
                       "\t" + signature + "\n";
    if (!append_durably(path(kJournalFile), line)) {
      return fail("STACK_STARTFINISHTRANSACTION: cannot write the journal " + path(kJournalFile));
    }
    OTRANSACTIONOBJECTSTART.TRANSACTIONNUMBER = t.transaction;
    OTRANSACTIONOBJECTSTART.LOGTIME = start;
    OTRANSACTIONOBJECTSTART.SIGNATURECOUNTER = t.counter;
    OTRANSACTIONOBJECTSTART.SIGNATURE = signature;
    OTRANSACTIONOBJECTFINISH.LOGTIME = finish;
    return 1;
  }

  int STACK_EXPORTFILTEREDBYPERIODOFTIME() override {
    Operation op(*this, "STACK_EXPORTFILTEREDBYPERIODOFTIME");
    if (!op.ok() || !require_initialized(op.state, "STACK_EXPORTFILTEREDBYPERIODOFTIME") ||
        !check(op.state.adminpin, TSE_ADMINPIN, "admin PIN")) {
      return 0;
    }
    if (CEXPORTDIR.empty() || !is_directory(CEXPORTDIR)) {
      return fail("STACK_EXPORTFILTEREDBYPERIODOFTIME: export folder " + CEXPORTDIR + " does not exist");
    }
    std::string from = timestamp_text17(TSE_STARTDATE), to = timestamp_text17(TSE_ENDDATE);
    std::string journal;
    if (is_file(path(kJournalFile)) && !sys::read_file(path(kJournalFile), journal)) {
      return fail("STACK_EXPORTFILTEREDBYPERIODOFTIME: cannot read the journal " + path(kJournalFile));
    }
    std::string out = "device\t" + op.state.device_id + "\n";
    out += "transaction\tcounter\tclient\tstart\tfinish\tprocess\tvalues\tsignature\n";
    size_t pos = 0;
    while (pos < journal.size()) {
      size_t end = journal.find('\n', pos);
      if (end == std::string::npos) break;  // a line cut by a crash was never handed out
      std::string line = journal.substr(pos, end - pos + 1);
      pos = end + 1;
      // The fourth field is the start time.
      size_t f = 0;
      for (int i = 0; i < 3 && f != std::string::npos; ++i) {
        f = line.find('\t', f);
        if (f != std::string::npos) ++f;
      }
      if (f == std::string::npos || line.size() < f + 17) continue;
      std::string start = line.substr(f, 17);
      if (start >= from && start <= to) out += line;
    }
    std::string base = CEXPORTDIR + "/TSE_" + op.state.device_id + "_" + from.substr(0, 14) + "_" + to.substr(0, 14);
    std::string pub;
    if (!sys::read_file(path(kPublicKeyFile), pub) || !sys::write_file_atomic(base + ".TXT", out) ||
        !sys::write_file_atomic(base + ".PEM", pub)) {
      return fail("STACK_EXPORTFILTEREDBYPERIODOFTIME: cannot write the export " + base + ".TXT");
    }
    return 1;
  }

 private:
  // One device operation: fails hard when the device is gone, holds the LOCK file, reads the state.
  class Operation {
   public:
    Operation(SoftwareDevice& dev, const char* method) : lock_(gone_check(dev, method)) {
      dev.CERRORLIST.clear();
      if (!lock_.ok()) {
        dev.fail(std::string(method) + ": cannot lock " + dev.path(kLockFile));
        return;
      }
      ok_ = dev.load(state, method);
    }
    bool ok() const { return ok_; }
    State state;

   private:
    static const std::string& gone_check(SoftwareDevice& dev, const char* method) {
      if (!is_directory(dev.folder_)) throw DriverFault(method, "TSE device folder " + dev.folder_ + " is missing");
      return dev.folder_;
    }
    FolderLock lock_;
    bool ok_ = false;
  };

  std::string path(const char* name) const { return folder_ + "/" + name; }

  int fail(const std::string& text) {
    CERRORLIST = text;
    return 0;
  }

  bool load(State& s, const char* method) {
    std::string text;
    if (!is_file(path(kStateFile))) {
      fail(std::string(method) + ": TSE state file " + path(kStateFile) + " is missing, the device is damaged");
      return false;
    }
    if (!sys::read_file(path(kStateFile), text)) {
      fail(std::string(method) + ": cannot read the TSE state file " + path(kStateFile));
      return false;
    }
    if (!parse_state(text, s)) {
      fail(std::string(method) + ": TSE state file " + path(kStateFile) + " is damaged");
      return false;
    }
    return true;
  }

  bool save(const State& s) {
    if (!sys::write_file_atomic(path(kStateFile), state_text(s))) {
      fail("cannot write the TSE state file " + path(kStateFile));
      return false;
    }
    return true;
  }

  bool require_initialized(const State& s, const char* method) {
    if (s.init_state == kInitialized) return true;
    fail(std::string(method) + ": device is not initialised");
    return false;
  }

  bool check(const std::string& stored, const std::string& given, const char* what) {
    if (given.empty()) {
      fail(std::string(what) + " missing");
      return false;
    }
    if (!credential_matches(stored, given)) {
      fail(std::string(what) + " wrong");
      return false;
    }
    return true;
  }
  bool check_secret(const State& s) { return check(s.secretkey, TSE_SECRETKEY, "secret key"); }

  static bool valid_id(const std::string& id) {
    if (id.empty() || id.size() > 30) return false;
    for (char c : id) {
      if (!is_digit(c) && !is_upper(c) && !(c >= 'a' && c <= 'z') && c != '_' && c != '-') return false;
    }
    return true;
  }

  static std::string values_text(const std::array<double, 9>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ';';
      out += xbase::num_to_plain(values[i]);
    }
    return out;
  }

  EVP_PKEY* private_key() {
    if (key_) return key_.get();
    std::string pem;
    if (!sys::read_file(path(kKeyFile), pem)) {
      fail("cannot read the TSE key file " + path(kKeyFile));
      return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key) {
      fail("TSE key file " + path(kKeyFile) + " is damaged");
      return nullptr;
    }
    key_.reset(key);
    return key;
  }

  // A folder without state, key and journal is a new device.
  void provision_if_new() {
    FolderLock lock(folder_);
    if (!lock.ok() || is_file(path(kStateFile)) || is_file(path(kKeyFile)) || is_file(path(kJournalFile))) return;
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    std::string id_bytes = random_bytes(6);
    if (!key || id_bytes.empty()) return;
    std::string priv = pem_of(key.get(), true), pub = pem_of(key.get(), false);
    if (priv.empty() || pub.empty()) return;
    State s;
    s.device_id = "SWTSE-" + hex(id_bytes);  // 18 characters
    xbase::Date today = xbase::Date::today();
    s.expires = xbase::date_to_dtos(xbase::Date::from_ymd(today.year() + kCertificateYears, today.month(),
                                                          today.month() == 2 && today.day() == 29 ? 28 : today.day()));
    // The key first: a folder with a key but no state reads as damaged, never as new again.
    if (!sys::write_file_atomic(path(kKeyFile), priv)) return;
    ::chmod(path(kKeyFile).c_str(), 0600);
    if (!sys::write_file_atomic(path(kPublicKeyFile), pub)) return;
    sys::write_file_atomic(path(kStateFile), state_text(s));
  }

  std::string folder_;
  PkeyPtr key_;
};

}  // namespace

std::string timestamp_text17(xbase::Timestamp t) {
  int y = 0, m = 0, d = 0;
  t.date().to_ymd(y, m, d);
  int ms = t.ms;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", y % 10000, m, d, ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

std::string transaction_data(const SignedTransaction& t) {
  std::string out = "TSE-TX|" + t.device_id + "|" + t.client_id + "|" + std::to_string(t.transaction) + "|" +
                    std::to_string(t.counter) + "|" + t.start17 + "|" + t.finish17 + "|" + t.process + "|";
  for (size_t i = 0; i < t.values.size(); ++i) {
    if (i) out += ';';
    out += xbase::num_to_plain(t.values[i]);
  }
  return out;
}

bool verify_signature(const std::string& public_key_pem, std::string_view data, std::string_view signature_b64) {
  return SignatureChecker(public_key_pem).verify(data, signature_b64);
}

SignatureChecker::SignatureChecker(const std::string& public_key_pem) {
  BioPtr bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
  if (bio) key_ = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
}

SignatureChecker::~SignatureChecker() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool SignatureChecker::verify(std::string_view data, std::string_view signature_b64) const {
  auto der = xbase::base64_decode(signature_b64);
  return key_ && der && verify_with(static_cast<EVP_PKEY*>(key_), data, *der);
}

std::unique_ptr<Driver> create_object(std::string_view progid, const std::string& device_folder) {
  if (progid.size() != kProgId.size()) return nullptr;
  for (size_t i = 0; i < progid.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(progid[i])) != std::tolower(static_cast<unsigned char>(kProgId[i]))) {
      return nullptr;
    }
  }
  if (device_folder.empty() || !is_directory(device_folder)) return nullptr;
  return std::make_unique<SoftwareDevice>(device_folder);
}

}  // namespace tse
