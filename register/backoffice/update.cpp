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
#include <memory>

#include "platform/console/console.h"
#include "platform/console/terminal.h"
#include "platform/http/client.h"
#include "platform/system/paths.h"
#include "register/backoffice/sync.h"
#include "register/startup/context.h"
#include "register/startup/startup.h"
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

// One HTTPS GET; true with the body when a complete 2xx answer arrived.
bool download(const std::string& url, long total_ms, std::string& body) {
  http::ClientRequest r;
  r.url = url;
  r.headers = {std::string("User-Agent: kasse ") + kSoftwareVersion};
  r.connect_timeout_ms = kConnectMs;
  r.total_timeout_ms = total_ms;
  http::ClientResponse a = http::fetch(r);
  if (!a.success()) return false;
  body = std::move(a.body);
  return true;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// Makes the renames in the program's folder durable.
void sync_folder() {
  std::string dir = sys::program_dir();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes `data` to a new temporary file beside `path` with the permissions `mode`, flushed to disk; the
// temporary name on success, "" on failure (nothing left behind).
std::string write_temporary(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".new" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return "";
  size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The umask may have taken bits away: the mode is set explicitly.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return "";
  }
  return tmp;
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
  if (!download(base + kUpdateVersionFile, kVersionMs, version) || version.empty()) return false;
  const Date offered = update_version_date(version);
  if (offered.empty() || program_date.empty() || offered <= program_date) return false;

  std::string data, signature, manual;
  const bool fetched = download(base + kUpdateProgramFile, kProgramMs, data) && !data.empty() &&
                       download(base + kUpdateSignatureFile, kVersionMs, signature);
  // The manual is replaced only by a complete download; a failed one does not stop the update.
  if (download(base + kUpdateManualFile, kManualMs, manual) && !manual.empty()) {
    sys::write_file_atomic(update_manual_file(), manual);
  }
  // An unsigned, wrongly signed or incomplete program is never stored.
  if (!fetched || !verify_program_signature(data, signature, update_public_key())) return false;
  // The signature goes first: a waiting program is never there without the signature it is checked with.
  const std::string waiting = update_waiting_file();
  if (!sys::write_file_atomic(update_signature_file(), signature) || !sys::write_file_atomic(waiting, data)) {
    remove_file(waiting);
    return false;
  }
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
  std::string data, signature;
  if (!sys::read_file(waiting, data) || !sys::read_file(sig, signature) ||
      !verify_program_signature(data, signature, update_public_key())) {
    remove_file(waiting);
    remove_file(sig);
    return;
  }
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return;
  shared::LOGBUCH("UPDATE " + xbase::date_to_dmy(file_date(waiting)));

  // The verified bytes themselves are installed, so a file swapped in after the check cannot slip in.
  const mode_t mode = (st.st_mode & 0777) | S_IXUSR | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                      ((st.st_mode & S_IROTH) ? S_IXOTH : 0);
  const std::string fresh = write_temporary(program, data, mode);
  if (fresh.empty()) return;
  // The old program is kept as ".old" while it stays the program file; then one rename puts the new
  // one in its place.
  const std::string old = update_old_file();
  remove_file(old);
  if (::link(program.c_str(), old.c_str()) != 0) {
    // No hard links on this file system: a copy of the program becomes ".old".
    std::string current, copy;
    if (sys::read_file(program, current)) copy = write_temporary(old, current, st.st_mode & 0777);
    if (copy.empty() || ::rename(copy.c_str(), old.c_str()) != 0) {
      if (!copy.empty()) remove_file(copy);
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

std::string update_public_key() {
  std::string file = trim(shared::GETINISTR("UPDATE", "KEYFILE", "", shared::settings_file()));
  if (file.empty()) return kUpdatePublicKey;
  std::string pem;
  if (!sys::read_file(sys::resolve(file), pem)) return "";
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
