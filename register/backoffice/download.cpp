#include "register/backoffice/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/dbf/endian.h"
#include "platform/dbf/ntx.h"
#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/expr.h"
#include "register/state/tables.h"
#include "shared/console_ui.h"
#include "shared/logs.h"

namespace reg {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string upper_stem(const std::string& name) {
  std::string stem = fs::path(name).stem().string();
  return xbase::cp850_upper(stem);
}

// Writes one entry's data to a new file `out.temp`; false when the data is damaged or short, or when it
// would take more than `budget` bytes (`too_big` is then set; what it took is subtracted).
bool extract_entry(archive* a, archive_entry* entry, CheckedEntry& out, uint64_t& budget, bool& too_big) {
  int fd = ::open(out.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // also a name the archive holds twice
  int64_t written = 0;
  bool ok = true;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    // Any warning counts: the zip reader reports a checksum mismatch as a warning.
    too_big = n > 0 && static_cast<uint64_t>(n) > budget;
    if (n < 0 || too_big || !write_all(fd, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    budget -= static_cast<uint64_t>(n);
    written += n;
  }
  if (ok && archive_entry_size_is_set(entry) && written != archive_entry_size(entry)) ok = false;
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (archive_entry_mtime_is_set(entry)) {
    out.mtime = archive_entry_mtime(entry);
    out.has_mtime = true;
  }
  return ok;
}

// Reads one entry's data to its end without keeping it; false when the data is damaged or short, or
// longer than `budget` bytes (`too_big` is then set; what it took is subtracted).
bool check_entry(archive* a, archive_entry* entry, uint64_t& budget, bool& too_big) {
  int64_t read = 0;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    too_big = n > 0 && static_cast<uint64_t>(n) > budget;
    if (n < 0 || too_big) return false;
    budget -= static_cast<uint64_t>(n);
    read += n;
  }
  return !archive_entry_size_is_set(entry) || read == archive_entry_size(entry);
}

// A name as it may stand in a log line: bytes outside printable ASCII as \xNN.
std::string shown_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string upper_ext(const std::string& name) { return xbase::cp850_upper(fs::path(name).extension().string()); }

// The kept entry named `stem` + `ext` (upper case), nullptr when the archive has none.
const CheckedEntry* entry_named(const std::vector<CheckedEntry>& entries, const std::string& stem, const std::string& ext) {
  for (const auto& e : entries) {
    if (upper_stem(e.name) == stem && upper_ext(e.name) == ext) return &e;
  }
  return nullptr;
}

// Why the unpacked table `e` is no sound table ("" when it is one): its header must open, its record count
// and length must account for the file's size, its memo file must have come with it with a header inside
// the file and every memo must read.
std::string unsound_table(const CheckedEntry& e, const std::vector<CheckedEntry>& entries) {
  std::unique_ptr<dbf::Table> t;
  dbf::Status s = dbf::Table::open(e.temp, true, t);
  if (!s.ok()) return e.name + ": " + s.message();
  unsigned char h[12] = {};
  std::error_code ec;
  const uint64_t size = fs::file_size(e.temp, ec);
  {
    std::ifstream in(e.temp, std::ios::binary);
    in.read(reinterpret_cast<char*>(h), sizeof h);
  }
  const uint64_t records = uint64_t(dbf::get16(h + 8)) + uint64_t(dbf::get32(h + 4)) * dbf::get16(h + 10);
  // The end-of-file mark after the records is optional.
  if (ec || (size != records && size != records + 1)) {
    t->close();
    return e.name + ": the header's record count does not match the file's size";
  }
  std::vector<int> memos;
  for (int i = 0; i < t->field_count(); ++i) {
    if (t->field(i).type == 'M') memos.push_back(i);
  }
  std::string why;
  if (!memos.empty()) {
    const CheckedEntry* dbt = entry_named(entries, upper_stem(e.name), ".DBT");
    unsigned char m[4] = {};
    uint64_t memo_size = 0;
    if (dbt) {
      std::ifstream in(dbt->temp, std::ios::binary);
      in.read(reinterpret_cast<char*>(m), sizeof m);
      memo_size = fs::file_size(dbt->temp, ec);
    }
    if (!dbt) {
      why = e.name + ": its memo file is not in the archive";
    } else if (ec || dbf::get32(m) == 0 || dbf::get32(m) > (memo_size + dbf::kMemoBlock - 1) / dbf::kMemoBlock) {
      why = dbt->name + ": memo file header is damaged";
    }
    for (uint32_t r = 1; why.empty() && r <= t->reccount(); ++r) {
      if (!t->go_to(r).ok()) why = e.name + ": record " + std::to_string(r) + " cannot be read";
      for (int i : memos) {
        if (why.empty() && t->get(i).is_nil()) why = e.name + ": memo of record " + std::to_string(r) + " cannot be read";
      }
    }
  }
  t->close();
  return why;
}

std::string table_of(const std::string& name);

// Names in a key: the fields of the table's current record (blank ones at the end of the table).
class CurrentRecord : public xbase::ExprContext {
 public:
  explicit CurrentRecord(const dbf::Table& t) : t_(t) {}
  std::optional<xbase::Value> lookup(std::string_view alias, std::string_view name) override {
    if (!alias.empty() && xbase::cp850_upper(std::string(alias)) != xbase::cp850_upper(t_.alias())) return std::nullopt;
    const int i = t_.field_index(name);
    if (i < 0) return std::nullopt;
    return t_.get(i);
  }
  bool deleted() override { return t_.deleted(); }
  int64_t recno() override { return t_.recno(); }

 private:
  const dbf::Table& t_;
};

// The type letter of a key's value (C, N, D, L); 0 for any other value.
char key_type(const xbase::Value& v) {
  return v.is_text() ? 'C' : v.is_numeric() ? 'N' : v.is_date() ? 'D' : v.is_logical() ? 'L' : 0;
}

// Why the key of `spec` gives on a blank record another type than on the table's first row, or none ("" when
// the same). An append makes a blank record, and every index of the table takes its key, before the fields
// are filled: a key whose type changes with the record's contents breaks the index with the next append,
// however well it fits the rows there are now. The rebuild check has seen every row give the first's type.
std::string blank_key_differs(dbf::Table& t, const dbf::NtxSpec& spec) {
  if (t.reccount() == 0) return {};  // the rebuild check took its type from a blank record
  const std::optional<xbase::Expr> key = xbase::Expr::compile(spec.key_text);
  xbase::Value first, blank;
  std::string error;
  CurrentRecord at(t);
  if (!key || !t.go_to(1).ok() || !key->eval(at, first, &error)) return "key \"" + spec.key_text + "\": " + error;
  if (!t.go_to(0).ok() || !key->eval(at, blank, &error)) {
    return "key \"" + spec.key_text + "\" on a blank record: " + error;
  }
  if (key_type(blank) != key_type(first)) return "key \"" + spec.key_text + "\" gives another type on a blank record";
  return {};
}

// Why the unpacked index `e` is not fit to be installed ("" when it is): its header must read, a rebuild
// from its own key and condition over its table must be accepted, so that no index the register itself
// would refuse to build stays in place, and its key must give one type on the rows and on a blank record.
// Its table is the one that came with it, else the one in `folder`.
std::string unfit_index(const CheckedEntry& e, const std::vector<CheckedEntry>& entries, const std::string& folder) {
  dbf::NtxIndex ntx;
  dbf::Status s = ntx.open(e.temp, true);
  const dbf::NtxSpec spec = ntx.spec();
  ntx.close();
  if (!s.ok()) return e.name + ": " + s.message();
  const CheckedEntry* came = entry_named(entries, table_of(e.name), ".DBF");
  const std::string table = came ? came->temp : sys::resolve(folder + "/" + table_of(e.name) + ".DBF");
  if (!came && !sys::exists(table)) return {};
  std::unique_ptr<dbf::Table> t;
  // Opened only to be read; the register may have its own table open meanwhile.
  s = dbf::Table::open(table, came != nullptr, t);
  if (!s.ok()) return came ? e.name + ": " + s.message() : std::string();
  s = t->check_rebuild(e.temp, spec.key_text, spec.for_text);
  const std::string blank = s.ok() ? blank_key_differs(*t, spec) : std::string();
  t->close();
  if (!blank.empty()) return e.name + ": " + blank;
  return s.ok() ? std::string() : e.name + ": " + s.message();
}

// Why the kept entries are not all sound ("" when they are); `folder` holds the tables already installed.
std::string unsound_entries(const std::vector<CheckedEntry>& entries, const std::string& folder) {
  for (const auto& e : entries) {
    const std::string ext = upper_ext(e.name);
    const std::string why = ext == ".DBF" ? unsound_table(e, entries) : ext == ".NTX" ? unfit_index(e, entries, folder) : "";
    if (!why.empty()) return why;
  }
  return {};
}

// Closes every open table whose file has the stem `stem` (its index files go with it).
void close_tables_named(const std::string& stem) {
  dbf::Workspace& ws = dbf::workspace();
  for (int area = 1; area <= dbf::Workspace::kMaxAreas; ++area) {
    dbf::Table* t = ws.table(area);
    if (t && upper_stem(t->path()) == stem) ws.close(area);
  }
}

// The table a file belongs to: an index file "KT2001.NTX" to "KT2000", a table or memo file to its own
// stem.
std::string table_of(const std::string& name) {
  const std::string stem = upper_stem(name);
  const std::string ext = xbase::cp850_upper(fs::path(name).extension().string());
  if (ext == ".NTX" && stem.size() == 6) return stem.substr(0, 4) + "00";
  return stem;
}

// Whether the index file `ntx` (a stem) belongs to the table `table` (a stem): the same first four
// characters, as "LA1004" belongs to "LA1000".
bool index_of(const std::string& ntx, const std::string& table) {
  return ntx.size() == 6 && table.size() == 6 && ntx != table && ntx.compare(0, 4, table, 0, 4) == 0;
}

// Checks every index file in `folder` of the table file `table_path`, which has just been replaced, and
// rebuilds from its own key each one that does not fit the new rows; a register table's index whose
// header cannot be read is made anew from the register's layout. What cannot be done goes to the error log.
void refresh_indexes(const std::string& folder, const std::string& table_path) {
  const std::string table = upper_stem(table_path);
  std::error_code ec;
  std::vector<std::string> indexes;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (xbase::cp850_upper(e.path().extension().string()) == ".NTX" && index_of(upper_stem(name), table)) {
      indexes.push_back(e.path().string());
    }
  }
  std::sort(indexes.begin(), indexes.end());
  for (const std::string& path : indexes) {
    std::unique_ptr<dbf::Table> t;
    dbf::Status s = dbf::Table::open(table_path, false, t);
    if (s.ok()) {
      dbf::NtxSpec spec;
      s = t->add_index(path);
      if (s.ok()) {
        spec = t->index(1).spec();
        if (t->check_index(1).ok()) continue;
        s = t->clear_indexes();
      } else {
        s = dbf::Status::corrupt(path + ": " + s.message());
        for (const OwnTable& own : own_tables()) {
          for (const OwnIndex& ix : own.indexes) {
            if (ix.name == upper_stem(path)) {
              spec.key_text = ix.key;
              spec.for_text = ix.condition;
              s = dbf::Status();
            }
          }
        }
      }
      if (s.ok()) s = t->create_index(path, spec.key_text, spec.for_text, spec.unique, spec.descending);
      t->close();
    }
    if (!s.ok()) shared::ERRBUCH("INDEX " + upper_stem(path) + " " + s.message());
  }
}

}  // namespace

std::string archive_stamp(xbase::Timestamp t) {
  int y = 0, mo = 0, d = 0;
  t.date().to_ymd(y, mo, d);
  const int ms = t.ms % 1000, s = t.ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, s / 3600, (s / 60) % 60, s % 60, ms);
  return buf;
}

bool own_table_file(const std::string& name) {
  if (name.size() < 2) return false;
  const std::string head = xbase::cp850_upper(name.substr(0, 2));
  return head == "KT" || head == "GU" || head == "GP";
}

bool plain_entry_name(const std::string& name) {
  // A leading dot would make a hidden file (and covers "." and ".."); a blank, a line end or an escape
  // byte would reach file lists and logs as they stand.
  if (name.empty() || name[0] == '.') return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '$' || c == '~' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool extract_checked(const std::string& path, const std::string& folder, const std::string& password,
                     const std::function<bool(const std::string& name)>& keep, std::vector<CheckedEntry>& out,
                     std::string* why, const ArchiveLimits& limits) {
  out.clear();
  auto fail = [&](const std::string& text) {
    discard_checked(out);
    out.clear();
    if (why) *why = text;
    return false;
  };
  // The archive lies in a shared folder: only a regular file is read, never through a link, and a FIFO
  // under its name ends the run at once instead of waiting for a writer with the till held.
  bool foreign = false;
  const int fd = sys::open_own_file(path, O_RDONLY, 0, &foreign);
  if (fd < 0) return fail(path + (foreign ? ": not a plain file" : ": cannot be read"));
  // Declared before the reader, so that it is closed after the reader is freed.
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail(path + ": cannot be read");
  // Only the reader that starts from the central directory: an archive cut short has none and fails,
  // where a reader going from the front would take the entries before the cut as the whole archive.
  archive_read_support_format_zip_seekable(a.get());
  if (!password.empty() && archive_read_add_passphrase(a.get(), password.c_str()) != ARCHIVE_OK) {
    return fail(path + ": cannot be read");
  }
  if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK) return fail(path + ": no complete zip archive");
  // Every kept entry goes into one new folder of its own under its stored name, so that a table is checked
  // with its memo and index files beside it before anything is replaced.
  std::string temp_folder;
  uint64_t budget = limits.max_bytes;
  size_t count = 0;
  // The names read so far, in upper case: the register finds its files ignoring case, so two entries whose
  // names differ only in case would be two files of which the check reads one and the register opens the
  // other.
  std::set<std::string> names;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (++count > limits.max_entries) return fail(path + ": more than " + std::to_string(limits.max_entries) + " entries");
    const char* raw = rc == ARCHIVE_OK ? archive_entry_pathname(entry) : nullptr;
    CheckedEntry e;
    e.name = raw ? raw : "";
    if (!raw || !plain_entry_name(e.name) || archive_entry_filetype(entry) != AE_IFREG) {
      return fail(path + ": entry \"" + shown_name(e.name) + "\" is no plain file");
    }
    if (!names.insert(xbase::cp850_upper(e.name)).second) {
      return fail(path + ": entry " + e.name + " is there twice (case ignored)");
    }
    // With a password, an entry stored without encryption is none of ours.
    if (!password.empty() && !archive_entry_is_data_encrypted(entry)) {
      return fail(path + ": entry " + e.name + " is not encrypted");
    }
    const std::string too_big_text = path + ": unpacked larger than " + std::to_string(limits.max_bytes) + " bytes";
    bool too_big = archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > budget;
    if (too_big) return fail(too_big_text);
    bool ok;
    shared::StatusBox::step("Daten entpacken " + e.name);
    // A table's change notes belong to the folder they were written in and are never taken from an archive.
    if ((!keep || keep(e.name)) && upper_ext(e.name) != ".NTJ") {
      if (temp_folder.empty()) {
        temp_folder = folder + "/.download-XXXXXX";
        if (!::mkdtemp(temp_folder.data())) return fail(folder + ": no temporary folder");
      }
      e.temp = temp_folder + "/" + e.name;
      out.push_back(e);
      ok = extract_entry(a.get(), entry, out.back(), budget, too_big);
    } else {
      ok = check_entry(a.get(), entry, budget, too_big);
    }
    if (!ok) return fail(too_big ? too_big_text : path + ": entry " + e.name + " is damaged");
  }
  const std::string unsound = unsound_entries(out, folder);
  if (!unsound.empty()) return fail(unsound);
  return true;
}

namespace {

// The checked entries' temporary folder goes whole: checking a table there opens it, which may leave
// files the archive did not hold (its change-note file), and a folder left behind would stay in the
// data folder for good.
void remove_temp_folder(const std::vector<CheckedEntry>& entries) {
  if (entries.empty()) return;
  std::error_code ec;
  fs::remove_all(fs::path(entries.front().temp).parent_path(), ec);
}

}  // namespace

void discard_checked(const std::vector<CheckedEntry>& entries) { remove_temp_folder(entries); }

bool replace_with_checked(const std::vector<CheckedEntry>& entries, const std::string& folder) {
  for (const auto& e : entries) close_tables_named(upper_stem(e.name));
  bool ok = true;
  for (const auto& e : entries) {
    // An entry replaces the file the register opens under its name, whatever the case it is spelled in.
    const std::string target = sys::resolve(folder + "/" + e.name);
    if (e.has_mtime) {
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = e.mtime;
      times[0].tv_nsec = times[1].tv_nsec = 0;
      ::utimensat(AT_FDCWD, e.temp.c_str(), times, 0);
    }
    ::chmod(e.temp.c_str(), 0644);
    if (::rename(e.temp.c_str(), target.c_str()) != 0) {
      ::unlink(e.temp.c_str());
      ok = false;
    }
  }
  // A table may come without its index files, or with some, and an index file without its table: the
  // index files found must fit the table's rows.
  std::set<std::string> tables;
  for (const auto& e : entries) {
    const std::string ext = xbase::cp850_upper(fs::path(e.name).extension().string());
    if (ext == ".DBF" || ext == ".NTX") tables.insert(table_of(e.name));
  }
  for (const std::string& table : tables) {
    const std::string path = sys::resolve(folder + "/" + table + ".DBF");
    shared::StatusBox::step("Index pr\x81" "fen " + table);
    if (sys::exists(path)) refresh_indexes(folder, path);
  }
  remove_temp_folder(entries);
  return ok;
}

bool unpack_download(const std::string& path, const std::string& folder, std::string* why) {
  std::vector<CheckedEntry> done;
  // The register's own tables hold what only it has (its counters, receipts not sent, vouchers, stored
  // orders, signatures): a table it already has is never replaced; one it lacks is taken.
  auto keep = [&folder](const std::string& name) {
    return !own_table_file(name) || !sys::exists(folder + "/" + table_of(name) + ".DBF");
  };
  if (!extract_checked(path, folder, "", keep, done, why)) return false;
  // Everything arrived intact: now the tables are replaced.
  return replace_with_checked(done, folder);
}

bool move_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  // Another file system: copy, flush, and only then give up the source.
  std::error_code ec;
  const std::string temp = to + ".part";
  if (!fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec)) return false;
  int fd = ::open(temp.c_str(), O_RDONLY);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok || ::rename(temp.c_str(), to.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return ::unlink(from.c_str()) == 0;
}

}  // namespace reg
