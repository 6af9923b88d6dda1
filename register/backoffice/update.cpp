#include "register/backoffice/update.h"

#include <fcntl.h>
#include <strings.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "platform/console/console.h"
#include "platform/console/terminal.h"
#include "platform/http/client.h"
#include "platform/system/paths.h"
#include "register/backoffice/sync.h"
#include "register/state/context.h"
#include "register/state/setup.h"
#include "shared/logs.h"
#include "shared/settings.h"

namespace reg {

// The publisher key of the program. Its private half never lies in the source tree; a register that
// takes its programs from another publisher names that publisher's key with key KEYFILE of section UPDATE.
const char* const kUpdatePublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAQ98QmuanRKG3u2C8IS+xFDFMc51zVeeJ6obv9iRZ2UY=\n"
    "-----END PUBLIC KEY-----\n";

namespace {

using xbase::Date;
using xbase::Value;

constexpr long kConnectMs = 10000;
constexpr long kVersionMs = 30000;
constexpr long kProgramMs = 600000;
constexpr long kManualMs = 300000;
constexpr size_t kSignatureSize = 64;
// Far above the real files; a longer reply is no update.
constexpr uint64_t kMaxVersionFile = uint64_t{1} << 20;
constexpr uint64_t kMaxProgram = uint64_t{512} << 20;
constexpr uint64_t kMaxManual = uint64_t{256} << 20;

std::function<void(const std::string&)>& starter() {
  static std::function<void(const std::string&)> f;
  return f;
}

// A side file: an existing one found ignoring case, else the exact name beside the program.
std::string side(std::string_view ext) {
  std::string exact = sys::side_file(ext);
  std::string found = sys::resolve(exact);
  return sys::exists(found) ? found : exact;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The local date of a file's last change; the empty date when the file cannot be examined.
Date file_date(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  std::tm t{};
  if (!::localtime_r(&st.st_mtime, &t)) return {};
  return Date::from_ymd(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// One HTTPS GET of at most `max` bytes; true with the body when a complete 2xx answer arrived. With `file`
// set the body goes there instead of into `body` (a failed download leaves no file).
bool download(const std::string& url, long total_ms, uint64_t max, std::string& body, const std::string& file = "") {
  http::ClientRequest r;
  r.url = url;
  r.headers = {std::string("User-Agent: kasse ") + kSoftwareVersion};
  r.connect_timeout_ms = kConnectMs;
  r.total_timeout_ms = total_ms;
  r.max_body_bytes = max;
  r.body_file = file;
  http::ClientResponse a = http::fetch(r);
  if (!a.success()) {
    if (!file.empty()) ::unlink(file.c_str());
    return false;
  }
  body = std::move(a.body);
  return true;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// Gives `path` the version date `d` as its date (noon, local time), so that the waiting program carries
// the version its signature was checked with.
bool set_file_date(const std::string& path, Date d) {
  int y = 0, m = 0, day = 0;
  d.to_ymd(y, m, day);
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  timespec times[2] = {{when, 0}, {when, 0}};
  return when != -1 && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Copies the file `from` a block at a time to `to` (when not empty; created with `mode`, flushed) and
// gives the SHA-256 of the bytes as 64 lower-case hex digits; "" when a read or write fails.
std::string copy_and_hash(const std::string& from, const std::string& to, mode_t mode) {
  // Only a regular file, never waited on: a FIFO as the waiting program would hold the start.
  int in = sys::open_own_file(from, O_RDONLY);
  if (in < 0) return "";
  int out = -1;
  if (!to.empty()) {
    ::unlink(to.c_str());
    out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = md && (to.empty() || out >= 0) && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n)) == 1;
    for (ssize_t done = 0; ok && out >= 0 && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  ::close(in);
  if (out >= 0) {
    // The umask may have taken bits away: the mode is set explicitly.
    ok = ok && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
    if (::close(out) != 0) ok = false;
    if (!ok) ::unlink(to.c_str());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// True when `signature` signs the manifest of version `version` and the program file whose SHA-256 is
// `hash`, and that version is later than the running program's date.
bool verified_newer(Date version, const std::string& hash, const std::string& signature, Date program_date) {
  return !version.empty() && !hash.empty() && !program_date.empty() && version > program_date &&
         verify_program_signature(update_manifest(version, hash), signature, update_public_key());
}

// Makes the renames in the program's folder durable.
void sync_folder() {
  std::string dir = sys::program_dir();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Steps 2 to 5 of the daily check: asks the server and keeps a newer program only when it verifies.
// True when a program was downloaded and stored as the waiting program.
bool check_server(const std::string& program) {
  const Date program_date = file_date(program);
  std::string base = trim(shared::GETINISTR("UPDATE", "HOST", "", shared::settings_file()));
  // Only HTTPS: the server must prove its name before anything it says counts.
  if (base.size() <= 8 || strncasecmp(base.c_str(), "https://", 8) != 0) return false;
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::string version;
  if (!download(base + kUpdateVersionFile, kVersionMs, kMaxVersionFile, version) || version.empty()) return false;
  const Date offered = update_version_date(version);
  if (offered.empty() || program_date.empty() || offered <= program_date) return false;

  // Program and manual go to files of their own, never whole into memory; each becomes a side file only
  // once the program verified.
  const std::string fetched_program = program + ".new-upd" + std::to_string(::getpid());
  const std::string fetched_manual = program + ".new-pdf" + std::to_string(::getpid());
  std::string body, signature;
  const bool fetched = download(base + kUpdateProgramFile, kProgramMs, kMaxProgram, body, fetched_program) &&
                       download(base + kUpdateSignatureFile, kVersionMs, kSignatureSize, signature);
  const bool manual = download(base + kUpdateManualFile, kManualMs, kMaxManual, body, fetched_manual);
  // An unsigned, wrongly signed, incomplete or not newer program is never stored. The signature covers
  // the version date with the program's hash: a validly signed older release offered under a later date
  // does not verify.
  std::error_code ec;
  const bool verified = fetched && std::filesystem::file_size(fetched_program, ec) > 0 && !ec &&
                        verified_newer(offered, copy_and_hash(fetched_program, "", 0), signature, program_date);
  if (!verified) {
    remove_file(fetched_program);
    remove_file(fetched_manual);
    return false;
  }
  // The manual is replaced only by a complete download of a verified update; a failed one does not stop it.
  if (manual && std::filesystem::file_size(fetched_manual, ec) > 0 && !ec &&
      ::rename(fetched_manual.c_str(), update_manual_file().c_str()) == 0) {
    sync_folder();
  } else {
    remove_file(fetched_manual);
  }
  // The signature goes first: a waiting program is never there without the signature it is checked with.
  // The waiting program carries its version as its date.
  const std::string waiting = update_waiting_file();
  if (!sys::write_file_atomic(update_signature_file(), signature) || !set_file_date(fetched_program, offered) ||
      ::rename(fetched_program.c_str(), waiting.c_str()) != 0) {
    remove_file(fetched_program);
    remove_file(waiting);
    return false;
  }
  sync_folder();
  return true;
}

// Starts the installed program in place of this process; returns only when that failed.
void start_program(const std::string& program) {
  if (starter()) {
    starter()(program);
    return;
  }
  const bool terminal = dynamic_cast<console::Headless*>(&console::con().backend()) == nullptr;
  // The terminal is given back first, so the new program finds it as any start does.
  console::stop_terminal();
  std::fflush(nullptr);
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  const int error = errno;
  if (terminal) console::start_terminal();
  errno = error;
}

// Step 6: installs a waiting program that verifies and starts it; deletes one that does not verify.
void install_waiting(const std::string& program) {
  const std::string waiting = update_waiting_file(), sig = update_signature_file();
  if (!sys::exists(waiting)) return;
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return;
  // The verified bytes themselves are installed, so a file swapped in after the check cannot slip in: the
  // copy is hashed as it is written, and it is the copy's hash the signature must cover, with the version
  // the waiting program carries as its date, which must be later than the running program's.
  const mode_t mode = (st.st_mode & 0777) | S_IXUSR | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                      ((st.st_mode & S_IROTH) ? S_IXOTH : 0);
  const std::string fresh = program + ".new" + std::to_string(::getpid());
  const std::string hash = copy_and_hash(waiting, fresh, mode);
  std::string signature;
  const Date version = file_date(waiting);
  if (hash.empty() || !sys::read_file(sig, signature) || !verified_newer(version, hash, signature, file_date(program))) {
    remove_file(fresh);
    remove_file(waiting);
    remove_file(sig);
    return;
  }
  shared::LOGBUCH("UPDATE " + xbase::date_to_dmy(version));
  // The old program is kept as ".old" while it stays the program file; then one rename puts the new
  // one in its place.
  const std::string old = update_old_file();
  remove_file(old);
  if (::link(program.c_str(), old.c_str()) != 0) {
    // No hard links on this file system: a copy of the program becomes ".old".
    const std::string copy = old + ".new" + std::to_string(::getpid());
    if (copy_and_hash(program, copy, st.st_mode & 0777).empty() || ::rename(copy.c_str(), old.c_str()) != 0) {
      remove_file(copy);
      remove_file(fresh);
      return;
    }
  }
  if (::rename(fresh.c_str(), program.c_str()) != 0) {
    remove_file(fresh);
    return;
  }
  remove_file(waiting);
  remove_file(sig);
  sync_folder();

  // The new program takes the run lock at its own start.
  PathState& paths = ctx().paths;
  const bool held = paths.NRUN >= 0;
  if (held) release_run_lock(paths);
  start_program(program);
  // The new program could not be started: the old one goes back, and this run carries on.
  shared::ERRBUCH(std::string("UPDATE START ") + std::strerror(errno));
  ::rename(old.c_str(), program.c_str());
  sync_folder();
  if (held) take_run_lock(paths);
}

}  // namespace

xbase::Date update_version_date(std::string_view text) {
  // Both tags as they first occur; an end tag before the start tag gives no date.
  const size_t open = text.find("<date>"), close = text.find("</date>");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 6) return {};
  return xbase::date_from_dtos(text.substr(open + 6, close - open - 6));
}

bool verify_program_signature(std::string_view data, std::string_view signature, std::string_view public_key_pem) {
  if (signature.size() != kSignatureSize || public_key_pem.empty()) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  bool ok = false;
  if (key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ok = md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  ERR_clear_error();
  return ok;
}

std::string update_manifest(xbase::Date version, std::string_view sha256_hex) {
  return "kasse " + xbase::date_to_dtos(version) + " " + std::string(sha256_hex) + "\n";
}

std::string update_public_key() {
  std::string file = trim(shared::GETINISTR("UPDATE", "KEYFILE", "", shared::settings_file()));
  if (file.empty()) return kUpdatePublicKey;
  std::string pem;
  if (!sys::read_file(sys::resolve(file), pem, SIZE_MAX, true)) return "";
  return pem;
}

std::string update_waiting_file() { return side(".upd"); }
std::string update_signature_file() { return side(".sig"); }
std::string update_old_file() { return side(".old"); }
std::string update_manual_file() { return side(".pdf"); }

void set_update_starter(std::function<void(const std::string& program)> f) { starter() = std::move(f); }

bool UPDATE() {
  const std::string program = sys::program_path();
  bool downloaded = false;
  const Date today = Date::today();
  const Date last = shared::GETINI("UPDATE", "DATE", Value(Date{})).as_date();
  if (!last.empty() && last != today) {
    // Written before asking, so that a check that fails is not repeated the same day.
    shared::SETINI("UPDATE", "DATE", Value(today));
    downloaded = check_server(program);
  }
  // Also a program left waiting by an earlier start; it is checked again before it is installed.
  install_waiting(program);
  return downloaded;
}

}  // namespace reg
