#include "register/backoffice/exchange_folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/console/console.h"
#include "platform/dbf/table.h"
#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/date.h"
#include "register/backoffice/download.h"
#include "register/backoffice/sync.h"
#include "register/request/exchange.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "shared/logs.h"
#include "shared/settings.h"
#include "shared/ui.h"

namespace reg {

namespace fs = std::filesystem;
using xbase::Value;

namespace {

const char kRegisterArchive[] = "beleg.zip";
const char kStationArchive[] = "daten.zip";

// File systems whose files live on another machine or behind a user-space driver.
const uint32_t kRemoteMagics[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x73757245,  // Coda
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x564C,      // NCP
    0x01161970,  // GFS2
    0x0BD00BD0,  // Lustre
};

// The built-in fixed part of the archive password, kept encoded.
const unsigned char kFixedPart[] = {0x08, 0x2c, 0x62, 0x79, 0x2b, 0x16, 0x37, 0x68, 0x00, 0x2e, 0x6d, 0x2d};
const unsigned char kFixedKey = 0x5a;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The regular files of `folder`, full paths in name order; the program's own temporary files (names
// beginning with ".") and the tables' change notes (which belong to this folder) are no data.
std::vector<std::string> data_files(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !it->is_regular_file(ec)) continue;
    if (xbase::cp850_upper(it->path().extension().string()) == ".NTJ") continue;
    out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> files_where(const std::vector<std::string>& files, bool own) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (own_table_file(fs::path(f).filename().string()) == own) out.push_back(f);
  }
  return out;
}

bool read_whole(const std::string& path, std::string& out, struct stat& st) {
  int fd = sys::open_own_file(path, O_RDONLY);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &st) == 0;
  out.clear();
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

struct WriterCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

bool same_layout(const dbf::Table& a, const dbf::Table& b) {
  if (a.field_count() != b.field_count()) return false;
  for (int i = 0; i < a.field_count(); ++i) {
    const dbf::FieldDef &x = a.field(i), &y = b.field(i);
    if (x.type != y.type || x.length != y.length || x.decimals != y.decimals) return false;
  }
  return true;
}

// Copies the current record of `from` onto the current record of `to`, field by field in order.
bool copy_fields(const dbf::Table& from, dbf::Table& to) {
  for (int i = 0; i < from.field_count(); ++i) {
    if (!to.put(i, from.get(i)).ok()) return false;
  }
  return to.commit().ok();
}

// Appends the current record of `from` to `to`; a row that cannot be written whole is taken out again.
void append_copy(const dbf::Table& from, dbf::Table& to) {
  if (!to.append().ok()) return;
  if (!copy_fields(from, to)) {
    to.delete_record();
    to.commit();
  }
}

// Whether the own table holds the unpacked row's document: its number KT04 of the register the row names
// (any row of the number when either table has no register field `register_field`).
bool own_has(dbf::Table& own, dbf::Table& from, const char* register_field) {
  const int64_t number = from.get("KT04").as_integer();
  const int f = from.field_index(register_field);
  if (f < 0 || own.field_index(register_field) < 0) return seek_document_of(&own, number, "KT04", "", 0);
  return seek_document_of(&own, number, "KT04", register_field, from.get(f).as_integer());
}

// The unpacked tables of the station, by upper-case file name.
class Unpacked {
 public:
  explicit Unpacked(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  // The unpacked table `name`, opened directly, shared, under the alias EXPORT; nullptr when it is not
  // there or does not open.
  std::unique_ptr<dbf::Table> open(const std::string& name) const {
    auto it = files_.find(name + ".DBF");
    std::unique_ptr<dbf::Table> t;
    if (it == files_.end() || !dbf::Table::open(it->second, false, t).ok()) return nullptr;
    t->set_alias("EXPORT");
    return t;
  }

 private:
  std::map<std::string, std::string> files_;
};

// One merge step: the own table `name` with its index list opened through the table layer and the unpacked
// one beside it, of the same layout; `merge` runs with both, then both are closed.
void merge_table(const Unpacked& unpacked, const std::string& name, std::initializer_list<std::string_view> indexes,
                 const std::function<void(dbf::Table& from, dbf::Table& own)>& merge) {
  KeepSelected keep;
  std::unique_ptr<dbf::Table> from = unpacked.open(name);
  if (!from) return;
  WEBINFO("Import File " + name);
  OpenTable own;
  if (own.open(name, indexes)) {
    if (!same_layout(*from, *own.t)) {
      // Copying by position between different layouts would put values into the wrong fields.
      shared::ERRBUCH("ABGLEICH " + name + " Struktur");
    } else {
      if (indexes.size() > 0) own.t->set_order(1);
      merge(*from, *own.t);
      own.t->unlock_all();
    }
  }
  from->close();
}

// Appends each unpacked row whose receipt number KT04 (of its register) the own table does not hold yet.
void merge_new_receipts(dbf::Table& from, dbf::Table& own, const char* register_field) {
  if (!from.go_top().ok()) return;
  while (!from.eof()) {
    if (!own_has(own, from, register_field)) append_copy(from, own);
    if (!from.skip(1).ok()) break;
  }
}

// Appends the lines of each receipt that has no line in the own table yet, all of them together.
void merge_new_lines(dbf::Table& from, dbf::Table& own) {
  if (!from.go_top().ok()) return;
  bool first = true, taking = false;
  int64_t current = 0;
  while (!from.eof()) {
    const int64_t number = from.get("KT04").as_integer();
    if (first || number != current) {
      first = false;
      current = number;
      taking = !own_has(own, from, kLineRegister);
    }
    if (taking) append_copy(from, own);
    if (!from.skip(1).ok()) break;
  }
}

// The record of this register is copied onto the own record of that number, under its record lock.
void merge_register_record(dbf::Table& from, dbf::Table& own) {
  const int64_t n = ctx().settings.NKASSE;
  if (n <= 0 || static_cast<uint32_t>(n) > from.reccount() || static_cast<uint32_t>(n) > own.reccount()) return;
  const uint32_t r = static_cast<uint32_t>(n);
  if (!from.go_to(r).ok() || from.eof() || from.deleted()) return;
  if (!own.go_to(r).ok() || own.eof() || !own.lock_record()) return;
  copy_fields(from, own);
}

// Appends each unpacked closing record whose register id KT00 and closing number KT02 the own table does
// not hold yet, with its upload mark: the register has no line to send it, the station's run sends it.
void merge_new_closings(dbf::Table& from, dbf::Table& own) {
  if (!from.go_top().ok()) return;
  while (!from.eof()) {
    const std::string id = trim(from.get("KT00").as_text());
    const int64_t number = from.get("KT02").as_integer();
    bool present = false;
    for (own.go_top(); !own.eof() && !present; own.skip(1)) {
      present = trim(own.get("KT00").as_text()) == id && own.get("KT02").as_integer() == number;
    }
    if (!present) append_copy(from, own);
    if (!from.skip(1).ok()) break;
  }
}

void merge_all(const Unpacked& unpacked) {
  merge_table(unpacked, "KT1000", {}, merge_register_record);
  auto receipts_of = [](const char* register_field) {
    return [register_field](dbf::Table& from, dbf::Table& own) { merge_new_receipts(from, own, register_field); };
  };
  merge_table(unpacked, "KT2000", {"KT2001", "KT2002"}, receipts_of(kReceiptRegister));
  merge_table(unpacked, "KT3000", {"KT3001"}, merge_new_lines);
  merge_table(unpacked, "KT4000", {"KT4001"}, receipts_of(kAddressRegister));
  merge_table(unpacked, "KT5000", {"KT5001", "KT5002"}, receipts_of(kCashRegister));
  merge_table(unpacked, "KT7000", {}, merge_new_closings);
}

// Packs `files` as the exchange folder's archive `path` in place of the last one. One that cannot be written
// (a folder under its name) is named in the error log; the exchange goes on.
void export_archive(const std::string& path, const std::vector<std::string>& files, const std::string& password) {
  WEBINFO("Export Daten");
  const std::string out = sys::resolve(path);
  ::unlink(out.c_str());
  if (!pack_exchange_archive(out, files, password, [](const std::string& name) { WEBINFO("Export File " + name); })) {
    shared::ERRBUCH(out + " ERROR");
  }
}

// The local register's side: its own tables out, the master data in.
bool exchange_as_register(const std::string& folder, const std::vector<std::string>& files,
                          const std::string& password, std::string& why) {
  shared::LOGBUCH("DATENAUSTAUSCH OFFLINE");
  export_archive(folder + "/" + kRegisterArchive, files_where(files, true), password);
  WEBINFO("Import Daten");
  const std::string in = sys::resolve(folder + "/" + kStationArchive);
  if (!sys::exists(in)) return true;
  // The register's own tables hold receipts not sent yet: an archive never replaces them.
  const std::string data = sys::resolve(ctx().paths.CPATH_DA);
  std::vector<CheckedEntry> entries;
  if (!extract_checked(in, data, password, [](const std::string& name) { return !own_table_file(name); }, entries,
                       &why)) {
    return false;
  }
  if (replace_with_checked(entries, data)) return true;
  why = in + ": not every table could be replaced";
  return false;
}

// The station's side: the server exchange, the master data out, the register's receipts in.
bool exchange_as_station(const std::string& folder, const std::vector<std::string>& files,
                         const std::string& password, std::string& why) {
  shared::LOGBUCH("DATENAUSTAUSCH ONLINE");
  shared::SETINI("ONLINE", "DATE", Value(xbase::Date::today() - 1));
  WEBTEST();
  export_archive(folder + "/" + kStationArchive, files_where(files, false), password);
  WEBINFO("Import Daten");
  const std::string in = sys::resolve(folder + "/" + kRegisterArchive);
  if (!sys::exists(in)) return true;
  // A folder of its own, so that nothing else is ever deleted with the unpacked files.
  std::string own = sys::resolve(ctx().paths.CDIR) + "/.abgleich-XXXXXX";
  if (!::mkdtemp(own.data())) {
    why = own + ": cannot be made";
    return false;
  }
  std::vector<CheckedEntry> entries;
  bool result = extract_checked(in, own, password, {}, entries, &why);
  std::map<std::string, std::string> names;
  std::vector<std::string> extracted;
  for (const auto& e : entries) {
    const std::string target = own + "/" + e.name;
    if (::rename(e.temp.c_str(), target.c_str()) == 0) {
      names[xbase::cp850_upper(e.name)] = target;
      extracted.push_back(target);
    } else {
      ::unlink(e.temp.c_str());
      why = in + ": " + e.name + " could not be moved";
      result = false;
    }
  }
  if (!entries.empty()) ::rmdir(fs::path(entries.front().temp).parent_path().c_str());
  if (result) merge_all(Unpacked(std::move(names)));
  for (const auto& f : extracted) ::unlink(f.c_str());
  ::rmdir(own.c_str());
  return result;
}

bool role_is_local() {
  const std::string v = trim(shared::GETINISTR("ONLINE", "LOCAL", "", shared::settings_file()));
  if (v == "1") return true;
  if (v == "0") return false;
  return on_local_file_system(sys::program_path());
}

}  // namespace

bool on_local_file_system(const std::string& path) {
  fs::path p(path.empty() ? "." : path);
  struct statfs st {};
  for (;;) {
    if (::statfs(p.c_str(), &st) == 0) break;
    if (!p.has_relative_path() && p.has_root_path()) return true;
    fs::path up = p.parent_path();
    if (up == p || up.empty()) return true;
    p = up;
  }
  const uint32_t magic = static_cast<uint32_t>(st.f_type);
  return std::find(std::begin(kRemoteMagics), std::end(kRemoteMagics), magic) == std::end(kRemoteMagics);
}

std::string exchange_password() {
  std::string fixed = shared::GETINISTR("ONLINE", "ZIPPASS", "", shared::settings_file());
  if (fixed.empty()) {
    for (unsigned char c : kFixedPart) fixed.push_back(static_cast<char>(c ^ kFixedKey));
  }
  return ctx().reg.CIDNR + fixed;
}

bool pack_exchange_archive(const std::string& target, const std::vector<std::string>& files,
                           const std::string& password, const std::function<void(const std::string&)>& each) {
  const fs::path t(target);
  std::string temp = t.parent_path().string() + "/." + t.filename().string() + "-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = false;
  {
    std::unique_ptr<archive, WriterCloser> w(archive_write_new());
    ok = w && archive_write_set_format_zip(w.get()) == ARCHIVE_OK &&
         archive_write_set_options(w.get(), "zip:encryption=zipcrypt") == ARCHIVE_OK &&
         archive_write_set_passphrase(w.get(), password.c_str()) == ARCHIVE_OK &&
         archive_write_open_fd(w.get(), fd) == ARCHIVE_OK;
    std::string bytes;
    for (size_t i = 0; ok && i < files.size(); ++i) {
      const std::string name = fs::path(files[i]).filename().string();
      if (each) each(name);
      struct stat st {};
      if (!read_whole(files[i], bytes, st)) continue;
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
      archive_entry_set_mtime(e, st.st_mtime, 0);
      ok = archive_write_header(w.get(), e) == ARCHIVE_OK &&
           (bytes.empty() || archive_write_data(w.get(), bytes.data(), bytes.size()) ==
                                 static_cast<la_ssize_t>(bytes.size())) &&
           archive_write_finish_entry(w.get()) == ARCHIVE_OK;
      archive_entry_free(e);
    }
    if (w && archive_write_close(w.get()) != ARCHIVE_OK) ok = false;
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

bool ISLOCEXP() { return !ctx().settings.CEXPORT.empty() && role_is_local(); }

bool ISNETEXP() { return !ctx().settings.CEXPORT.empty() && !role_is_local(); }

bool ABGLEICH() {
  if (ctx().settings.CEXPORT.empty()) return true;  // no exchange folder: nothing to exchange
  console::SavedArea saved = console::con().screen().save_all();
  const std::vector<std::string> files = data_files(sys::resolve(ctx().paths.CPATH_DA));
  const std::string password = exchange_password();
  const std::string folder = sys::resolve(ctx().settings.CEXPORT);
  std::string why;
  const bool result = ISLOCEXP() ? exchange_as_register(folder, files, password, why)
                                 : exchange_as_station(folder, files, password, why);
  console::con().screen().restore(saved);
  if (!result) {
    // A refused archive is a failure the operator and both logs must see: nothing of it was taken, and the
    // error log is where an administrator looks for what the till could not do.
    shared::LOGBUCH("ERROR DATENAUSTAUSCH " + why);
    shared::ERRBUCH("ERROR DATENAUSTAUSCH " + why);
    shared::ui().alert("Datenaustausch fehlgeschlagen!", {"OK"});
    return result;
  }
  shared::ui().alert("Datenaustausch abgeschlossen!", {"OK"});
  return result;
}

}  // namespace reg
