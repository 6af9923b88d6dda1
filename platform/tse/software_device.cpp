#include "platform/tse/software_device.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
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

bool parse_count(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// A credential is kept as "scrypt:<N>:<r>:<p>:<salt>:<hash>" (salt and hash in hex): a slow, memory-hard key
// derivation, so that the short PINs cannot be tried out from a copy of STATE in a moment. Devices of the
// first version kept "<salt>:<hash>", one salted SHA-256; that form is still accepted and replaced by the slow
// form at its first successful check.
constexpr char kCredentialScheme[] = "scrypt";
// 16 MiB and about 80 ms per derivation on a current machine; a check is made once per driver object.
constexpr uint64_t kScryptN = 1 << 14;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;

std::string scrypt(std::string_view secret, std::string_view salt, uint64_t n, uint64_t r, uint64_t p) {
  unsigned char out[32];
  uint64_t maxmem = 2 * 128 * n * r * p + (1u << 20);
  if (EVP_PBE_scrypt(secret.data(), secret.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, maxmem, out, sizeof out) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hash_credential(std::string_view secret) {
  std::string salt = random_bytes(16);
  std::string derived = scrypt(secret, salt, kScryptN, kScryptR, kScryptP);
  if (salt.empty() || derived.empty()) return {};
  return std::string(kCredentialScheme) + ":" + std::to_string(kScryptN) + ":" + std::to_string(kScryptR) + ":" +
         std::to_string(kScryptP) + ":" + hex(salt) + ":" + hex(derived);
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

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t p = 0;
  while (true) {
    size_t at = text.find(sep, p);
    parts.push_back(text.substr(p, at == std::string_view::npos ? std::string_view::npos : at - p));
    if (at == std::string_view::npos) return parts;
    p = at + 1;
  }
}

enum class CredentialMatch { kNo, kYes, kYesOldForm };

CredentialMatch credential_matches(const std::string& stored, std::string_view secret) {
  auto parts = split(stored, ':');
  std::string salt, want, got;
  bool old_form = parts.size() == 2;
  if (old_form) {
    if (!unhex(parts[0], salt) || !unhex(parts[1], want)) return CredentialMatch::kNo;
    got = sha256(salt + std::string(secret));
  } else {
    // The cost parameters come from the file; they are bounded so that a spoiled file cannot stall the device.
    int64_t n = 0, r = 0, p = 0;
    if (parts.size() != 6 || parts[0] != kCredentialScheme || !parse_count(parts[1], n) ||
        !parse_count(parts[2], r) || !parse_count(parts[3], p) || n < 2 || n > (1 << 20) || (n & (n - 1)) != 0 ||
        r < 1 || r > 16 || p < 1 || p > 4 || !unhex(parts[4], salt) || !unhex(parts[5], want)) {
      return CredentialMatch::kNo;
    }
    got = scrypt(secret, salt, static_cast<uint64_t>(n), static_cast<uint64_t>(r), static_cast<uint64_t>(p));
  }
  if (got.empty() || got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), got.size()) != 0) {
    return CredentialMatch::kNo;
  }
  return old_form ? CredentialMatch::kYesOldForm : CredentialMatch::kYes;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct State {
  std::string init_state = kUninitialized;
  std::string device_id;
  std::string expires;  // YYYYMMDD
  // Upper bounds of the transaction number and the signature counter handed out so far: numbers are
  // reserved here in blocks before use, the last ones used are those of the journal's last entry.
  int64_t transaction = 0;
  int64_t counter = 0;
  std::vector<std::string> clients;
  std::string puk, adminpin, timeadminpin, secretkey;  // salted hashes, empty before the set-up
  std::string time_set;                                // last time update, 17 digits
  // The signature counter of the journal's last entry when STATE was written: the journal never ends
  // before it. Files of the first version lack it; their counter was the last one used, or one more.
  int64_t journal_counter = 0;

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
  line("journal", std::to_string(s.journal_counter));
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
  bool has_journal_counter = false;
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
    if (key == "journal") has_journal_counter = true;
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
    } else if (key == "journal") {
      if (!parse_count(value, s.journal_counter)) return false;
    } else {
      return false;
    }
  }
  if (seen == 11 && !has_journal_counter) s.journal_counter = s.counter > 0 ? s.counter - 1 : 0;
  return (seen == 12 || (seen == 11 && !has_journal_counter)) && !s.device_id.empty();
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

bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void sync_folder(const std::string& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Writes `data` as the file `name` of `folder` with `mode` from its first byte: through a temporary file of
// an unpredictable name, created exclusively and never through a link, flushed, then renamed over the old
// file (`replace`) or linked to the name only when it does not exist yet. A crash leaves the old file or
// the new one.
bool write_device_file(const std::string& folder, const char* name, std::string_view data, mode_t mode,
                       bool replace) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    std::string suffix = random_bytes(8);
    if (suffix.empty()) return false;
    tmp = folder + "/." + name + "." + hex(suffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  std::string target = folder + "/" + name;
  if (ok) {
    ok = replace ? ::rename(tmp.c_str(), target.c_str()) == 0 : ::link(tmp.c_str(), target.c_str()) == 0;
  }
  if (!ok || !replace) ::unlink(tmp.c_str());
  if (ok) sync_folder(folder);
  return ok;
}

// Appends `line` to the existing file `path` and flushes it to disk: the one flush a signature waits for.
// A write that fails part of the way (a full disk) is cut off again, so that the file ends at its last
// whole line and the next append, once there is room, goes on from there.
bool append_durably(const std::string& path, std::string_view line) {
  int fd = sys::open_own_file(path, O_WRONLY | O_APPEND);
  if (fd < 0) return false;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  bool ok = sized && write_all(fd, line) && ::fdatasync(fd) == 0;
  if (!ok && sized && ::ftruncate(fd, st.st_size) == 0) ::fdatasync(fd);
  if (::close(fd) != 0) ok = false;
  return ok;
}

// The end of the journal as found on disk.
struct JournalEnd {
  bool exists = false;
  int64_t transaction = 0;  // of the last complete entry; 0 when there is none
  int64_t counter = 0;
  off_t complete_size = 0;  // bytes up to the end of the last complete entry
  std::string torn;         // bytes after it: an entry cut short by a crash
  std::string error;        // why the end could not be read
};

JournalEnd read_journal_end(const std::string& path) {
  JournalEnd end;
  // Opened as the device's own regular file: a FIFO in its place would hold the device lock for ever.
  bool foreign = false;
  int fd = sys::open_own_file(path, O_RDONLY, 0, &foreign);
  if (fd < 0) {
    if (foreign) {
      end.error = "it is not a file";
    } else if (errno != ENOENT) {
      end.error = std::string("cannot open it: ") + std::strerror(errno);
    }
    return end;
  }
  end.exists = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    end.error = "cannot read it";
    ::close(fd);
    return end;
  }
  // Read backwards in growing pieces until the last two line ends (or the start of the file) are in view.
  std::string tail;
  off_t size = st.st_size;
  for (off_t want = 4096;; want *= 4) {
    off_t from = size > want ? size - want : 0;
    tail.assign(static_cast<size_t>(size - from), '\0');
    size_t got = 0;
    while (got < tail.size()) {
      ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != tail.size()) {
      end.error = "cannot read it";
      ::close(fd);
      return end;
    }
    size_t last_nl = tail.rfind('\n');
    bool enough = from == 0 || (last_nl != std::string::npos && last_nl > 0 &&
                                tail.rfind('\n', last_nl - 1) != std::string::npos);
    if (!enough) continue;
    ::close(fd);
    if (last_nl == std::string::npos) {  // not one complete entry
      end.torn = tail;
      return end;
    }
    end.torn = tail.substr(last_nl + 1);
    end.complete_size = from + static_cast<off_t>(last_nl) + 1;
    size_t begin = last_nl == 0 ? std::string::npos : tail.rfind('\n', last_nl - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    auto fields = split(std::string_view(tail).substr(begin, last_nl - begin), '\t');
    if (fields.size() < 8 || !parse_count(fields[0], end.transaction) || !parse_count(fields[1], end.counter)) {
      end.error = "its last entry is damaged";
    }
    return end;
  }
}

// Holds the device's LOCK file for one operation.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = sys::open_own_file(folder + "/" + kLockFile, O_RDWR | O_CREAT, 0600);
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

// Signature counters and transaction numbers are reserved in STATE this many at a time, so that a signature
// waits for one flush only (its journal entry) and STATE is rewritten once per block.
constexpr int64_t kReserveBlock = 100;

bool exists_any(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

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
    // The key pair is proven at start; a device whose key fails the proof refuses every signature.
    if (lock.ok()) load_key("connect");
    CERRORLIST.clear();
  }

  ~SoftwareDevice() override {
    try {
      checkpoint();
    } catch (...) {  // a device that cannot be written keeps its last STATE
    }
  }

  int TSECONNECTOPENSEND(const std::string& command) override {
    Operation op(*this, "TSECONNECTOPENSEND");
    if (!op.ok()) return 0;
    if (command != "GetStorageInfo") return fail("TSECONNECTOPENSEND: unknown command " + command);
    // A new device answers without credentials, so that its owner can see that it needs the set-up.
    if (op.state.init_state == kInitialized && !check_secret(op)) return 0;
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
    if (next.puk.empty() || next.adminpin.empty() || next.timeadminpin.empty() || next.secretkey.empty()) {
      return fail("STACK_SETUP: cannot derive the credential hashes");
    }
    next.init_state = kInitialized;
    return save(next) ? 1 : 0;
  }

  int STACK_RUNTSESELFTEST() override {
    const char* method = "STACK_RUNTSESELFTEST";
    Operation op(*this, method);
    if (!op.ok() || !require_initialized(op.state, method)) return 0;
    // The test covers the credentials the caller holds, so a wrong setting shows up in the daily check.
    if (!check_secret(op) || !check(op, &State::adminpin, TSE_ADMINPIN, "admin PIN") ||
        !check(op, &State::timeadminpin, TSE_TIMEADMINPIN, "time admin PIN") ||
        !check(op, &State::puk, TSE_PUK, "PUK")) {
      return 0;
    }
    // The key files are read again, so that a key changed on disk shows up here and stops the signing.
    JournalEnd end;
    if (!load_key(method) || !journal_in_order(op.state, method, end)) return 0;
    return 1;
  }

  int STACK_UPDATETIME() override {
    Operation op(*this, "STACK_UPDATETIME");
    if (!op.ok() || !require_initialized(op.state, "STACK_UPDATETIME") ||
        !check(op, &State::timeadminpin, TSE_TIMEADMINPIN, "time admin PIN")) {
      return 0;
    }
    State next = op.state;
    next.time_set = timestamp_text17(xbase::Timestamp::now());
    return save(next) ? 1 : 0;
  }

  int STACK_GETREGISTEREDCLIENTLIST() override {
    Operation op(*this, "STACK_GETREGISTEREDCLIENTLIST");
    if (!op.ok() || !require_initialized(op.state, "STACK_GETREGISTEREDCLIENTLIST") || !check_secret(op)) {
      return 0;
    }
    CREGISTEREDCLIENTLIST = op.state.client_list();
    return 1;
  }

  int STACK_REGISTERNEWCLIENT() override {
    Operation op(*this, "STACK_REGISTERNEWCLIENT");
    if (!op.ok() || !require_initialized(op.state, "STACK_REGISTERNEWCLIENT") ||
        !check(op, &State::adminpin, TSE_ADMINPIN, "admin PIN")) {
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
    const char* method = "STACK_STARTFINISHTRANSACTION";
    Operation op(*this, method);
    if (!op.ok() || !require_initialized(op.state, method) || !check_secret(op)) {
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
    EVP_PKEY* key = private_key(method);
    if (!key) return 0;

    // The journal's last entry holds the last numbers handed out. It exists before the first numbers are
    // reserved, so a missing journal beside reserved numbers always means a lost one.
    JournalEnd end;
    if (!journal_in_order(op.state, method, end)) return 0;
    if (!end.exists && !write_device_file(folder_, kJournalFile, "", 0600, false)) {
      return fail(std::string(method) + ": cannot create the TSE journal " + path(kJournalFile));
    }
    t.transaction = end.transaction + 1;
    t.counter = end.counter + 1;
    // Numbers beyond the reserved block are reserved on disk before use, so that a STATE that falls behind
    // the journal can only be an older copy.
    if (t.transaction > op.state.transaction || t.counter > op.state.counter) {
      State next = op.state;
      next.transaction = t.transaction + kReserveBlock - 1;
      next.counter = t.counter + kReserveBlock - 1;
      if (!save(next)) return 0;
    }

    xbase::Timestamp start = xbase::Timestamp::now();
    xbase::Timestamp finish = xbase::Timestamp::now();
    t.device_id = op.state.device_id;
    t.client_id = TSE_CLIENTID;
    t.start17 = timestamp_text17(start);
    t.finish17 = timestamp_text17(finish);
    t.process = process;
    std::string der = sign_data(key, transaction_data(t));
    if (der.empty()) return fail("STACK_STARTFINISHTRANSACTION: signing failed");
    std::string signature = xbase::base64_encode(der);

    // The entry is on disk before the signature is given: a crash loses at most a signature nobody has,
    // and its numbers are used again only when its entry never reached the journal whole.
    std::string line = std::to_string(t.transaction) + "\t" + std::to_string(t.counter) + "\t" + t.client_id +
                       "\t" + t.start17 + "\t" + t.finish17 + "\t" + t.process + "\t" + values_text(t.values) +
                       "\t" + signature + "\n";
    if (!append_durably(path(kJournalFile), line)) {
      return fail("STACK_STARTFINISHTRANSACTION: cannot write the journal " + path(kJournalFile));
    }
    seen_counter_ = t.counter;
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
        !check(op, &State::adminpin, TSE_ADMINPIN, "admin PIN")) {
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
  bool refuse(const std::string& text) {
    CERRORLIST = text;
    return false;
  }

  bool load(State& s, const char* method) {
    std::string text;
    if (!is_file(path(kStateFile))) {
      return refuse(std::string(method) + ": TSE state file " + path(kStateFile) +
                    " is missing, the device is damaged");
    }
    if (!sys::read_file(path(kStateFile), text)) {
      return refuse(std::string(method) + ": cannot read the TSE state file " + path(kStateFile));
    }
    if (!parse_state(text, s)) {
      return refuse(std::string(method) + ": TSE state file " + path(kStateFile) + " is damaged");
    }
    return true;
  }

  // Every write of STATE also records how far the journal reaches, never less than before.
  bool write_state(State s) {
    JournalEnd end = read_journal_end(path(kJournalFile));
    if (end.error.empty() && end.counter > s.journal_counter) s.journal_counter = end.counter;
    return write_device_file(folder_, kStateFile, state_text(s), 0600, true);
  }
  bool save(const State& s) {
    return write_state(s) || refuse("cannot write the TSE state file " + path(kStateFile));
  }

  // At the end of the object the journal's reach is recorded, so that a journal cut back at a line end
  // while the device rests is found at the next start.
  void checkpoint() {
    if (!is_directory(folder_)) return;
    FolderLock lock(folder_);
    State st;
    if (!lock.ok() || !load(st, "close")) return;
    JournalEnd end = read_journal_end(path(kJournalFile));
    if (end.error.empty() && end.torn.empty() && end.counter > st.journal_counter && end.counter <= st.counter) {
      write_state(st);
    }
  }

  // The journal against STATE: the journal must be there once numbers were reserved, its last entry whole
  // and within the reserved numbers. An entry cut short by a crash was never handed out: it is moved to the
  // side file and this call reports it (the next one goes on).
  bool journal_in_order(const State& s, const char* method, JournalEnd& end) {
    std::string journal = path(kJournalFile);
    end = read_journal_end(journal);
    if (!end.error.empty()) {
      return refuse(std::string(method) + ": TSE journal " + journal + ": " + end.error + ", the device is damaged");
    }
    if (!end.exists) {
      if (s.counter > 0 || s.transaction > 0) {
        return refuse(std::string(method) + ": TSE journal " + journal +
                      " is missing while the state file records signatures, the device is damaged");
      }
      return true;
    }
    if (!end.torn.empty()) {
      if (!set_torn_entry_aside(end)) {
        return refuse(std::string(method) + ": TSE journal " + journal +
                      " ends in an entry cut short that cannot be moved to " + path(kTornJournalFile));
      }
      return refuse(std::string(method) + ": TSE journal " + journal + " ended in an entry cut short (" +
                    std::to_string(end.torn.size()) + " bytes, never handed out); moved to " +
                    path(kTornJournalFile));
    }
    // Entries that were on disk once and are gone now: a journal cut back at a line end or an older copy.
    int64_t reached = std::max(s.journal_counter, seen_counter_);
    if (end.counter < reached) {
      return refuse(std::string(method) + ": TSE journal " + journal + " has lost entries (its last entry has " +
                    "counter " + std::to_string(end.counter) + ", it reached " + std::to_string(reached) +
                    " before), the device is damaged");
    }
    seen_counter_ = end.counter;
    if (end.counter > s.counter || end.transaction > s.transaction) {
      return refuse(std::string(method) + ": TSE state file " + path(kStateFile) + " is behind the journal " +
                    "(counter " + std::to_string(s.counter) + ", journal's last entry " +
                    std::to_string(end.counter) + "): an older state file, the device is damaged");
    }
    return true;
  }

  // Appends the torn bytes as one line to the side file, then cuts them off the journal.
  bool set_torn_entry_aside(const JournalEnd& end) {
    std::string side = path(kTornJournalFile);
    bool created = !exists_any(side);
    int fd = sys::open_own_file(side, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return false;
    bool ok = write_all(fd, end.torn + "\n") && ::fdatasync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) return false;
    if (created) sync_folder(folder_);
    fd = sys::open_own_file(path(kJournalFile), O_WRONLY);
    if (fd < 0) return false;
    ok = ::ftruncate(fd, end.complete_size) == 0 && ::fdatasync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    return ok;
  }

  bool require_initialized(const State& s, const char* method) {
    if (s.init_state == kInitialized) return true;
    fail(std::string(method) + ": device is not initialised");
    return false;
  }

  // Checks `given` against the credential `field` of the operation's state. A credential that passed once
  // is not derived again while this object lives; one of the old fast form is rewritten in the slow form.
  bool check(Operation& op, std::string State::*field, const std::string& given, const char* what) {
    if (given.empty()) return refuse(std::string(what) + " missing");
    std::string& stored = op.state.*field;
    auto hit = verified_.find(stored);
    if (hit != verified_.end() && hit->second.size() == given.size() &&
        CRYPTO_memcmp(hit->second.data(), given.data(), given.size()) == 0) {
      return true;
    }
    CredentialMatch m = credential_matches(stored, given);
    if (m == CredentialMatch::kNo) return refuse(std::string(what) + " wrong");
    if (m == CredentialMatch::kYesOldForm) {
      std::string upgraded = hash_credential(given);
      State next = op.state;
      next.*field = upgraded;
      // When the state cannot be written now, the old form stays and is replaced at a later check.
      if (!upgraded.empty() && write_state(next)) stored = upgraded;
    }
    verified_[stored] = given;
    return true;
  }
  bool check_secret(Operation& op) { return check(op, &State::secretkey, TSE_SECRETKEY, "secret key"); }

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

  // Reads the key pair from disk and proves that KEY.PEM belongs to PUBLIC.PEM, by which every signature is
  // checked: a probe signed with the one must verify with the other. Without the proof there is no key.
  bool load_key(const char* method) {
    key_.reset();
    std::string m = std::string(method) + ": ";
    std::string pem, pub;
    if (!sys::read_file(path(kKeyFile), pem)) {
      return refuse(m + "cannot read the TSE key file " + path(kKeyFile) + ", the device cannot sign");
    }
    if (!sys::read_file(path(kPublicKeyFile), pub)) {
      return refuse(m + "cannot read the TSE public key file " + path(kPublicKeyFile) + ", the device cannot sign");
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    if (!key) return refuse(m + "TSE key file " + path(kKeyFile) + " is damaged, the device cannot sign");
    SignatureChecker checker(pub);
    if (!checker.valid()) {
      return refuse(m + "TSE public key file " + path(kPublicKeyFile) + " is damaged, the device cannot sign");
    }
    std::string probe = "TSE-KEYCHECK|" + folder_;
    std::string der = sign_data(key.get(), probe);
    if (der.empty() || !checker.verify(probe, xbase::base64_encode(der))) {
      return refuse(m + "TSE key file " + path(kKeyFile) + " does not match the public key " +
                    path(kPublicKeyFile) + ", the device cannot sign");
    }
    key_ = std::move(key);
    return true;
  }
  EVP_PKEY* private_key(const char* method) { return key_ || load_key(method) ? key_.get() : nullptr; }

  // Only an empty folder is a new device. Every file is created owner-only from its first byte (the public
  // key excepted), and none of them ever replaces an existing one.
  void provision_if_new() {
    FolderLock lock(folder_);
    if (!lock.ok()) return;
    for (const char* name : {kStateFile, kKeyFile, kPublicKeyFile, kJournalFile, kTornJournalFile}) {
      if (exists_any(path(name))) return;
    }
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
    if (!write_device_file(folder_, kKeyFile, priv, 0600, false)) return;
    if (!write_device_file(folder_, kPublicKeyFile, pub, 0644, false)) return;
    write_device_file(folder_, kStateFile, state_text(s), 0600, false);
  }

  std::string folder_;
  PkeyPtr key_;
  std::map<std::string, std::string> verified_;  // stored credential -> the secret that matched it
  int64_t seen_counter_ = 0;                     // the highest journal counter this object has seen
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
