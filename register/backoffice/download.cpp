#include "register/backoffice/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/xbase/codepage.h"

namespace reg {

namespace fs = std::filesystem;

namespace {

struct Extracted {
  std::string name;  // as stored in the archive
  std::string temp;  // the temporary file in the target folder
  time_t mtime = 0;
  bool has_mtime = false;
};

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

void remove_all_temps(const std::vector<Extracted>& done) {
  for (const auto& e : done) ::unlink(e.temp.c_str());
}

// Writes one entry's data to a fresh temporary file in `folder`; false when the data is damaged or short.
bool extract_entry(archive* a, archive_entry* entry, const std::string& folder, Extracted& out) {
  std::string templ = folder + "/.download-XXXXXX";
  int fd = ::mkstemp(templ.data());
  if (fd < 0) return false;
  out.temp = templ;
  int64_t written = 0;
  bool ok = true;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    // Any warning counts: the zip reader reports a checksum mismatch as a warning.
    if (n < 0 || !write_all(fd, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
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

// Closes every open table whose file has the stem `stem` (its index files go with it).
void close_tables_named(const std::string& stem) {
  dbf::Workspace& ws = dbf::workspace();
  for (int area = 1; area <= dbf::Workspace::kMaxAreas; ++area) {
    dbf::Table* t = ws.table(area);
    if (t && upper_stem(t->path()) == stem) ws.close(area);
  }
}

// The receipt counter KT04 of record `recno` of the table file `path`; -1 when it cannot be read.
int64_t counter_of(const std::string& path, int64_t recno) {
  std::unique_ptr<dbf::Table> t;
  if (recno <= 0 || !dbf::Table::open(path, false, t).ok()) return -1;
  if (static_cast<uint32_t>(recno) > t->reccount() || !t->go_to(static_cast<uint32_t>(recno)).ok() || t->eof()) {
    t->close();
    return -1;
  }
  int64_t v = t->get("KT04").as_integer();
  t->close();
  return v;
}

bool set_counter(const std::string& path, int64_t recno, int64_t value) {
  std::unique_ptr<dbf::Table> t;
  if (!dbf::Table::open(path, true, t).ok()) return false;
  bool ok = t->go_to(static_cast<uint32_t>(recno)).ok() && t->lock_record() && t->put("KT04", xbase::Value(value)).ok() &&
            t->commit().ok();
  t->unlock_all();
  return t->close().ok() && ok;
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

bool plain_entry_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find(':') == std::string::npos;
}

bool unpack_download(const std::string& path, const std::string& folder, int64_t register_number) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return false;
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) return false;
  std::vector<Extracted> done;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    const char* raw = rc == ARCHIVE_OK ? archive_entry_pathname(entry) : nullptr;
    Extracted e;
    e.name = raw ? raw : "";
    if (!raw || !plain_entry_name(e.name) || archive_entry_filetype(entry) != AE_IFREG ||
        !extract_entry(a.get(), entry, folder, e)) {
      if (!e.temp.empty()) done.push_back(e);
      remove_all_temps(done);
      return false;
    }
    done.push_back(e);
  }
  // Everything arrived intact: now the tables are closed and replaced.
  for (const auto& e : done) close_tables_named(upper_stem(e.name));
  bool ok = true;
  std::string register_file;
  int64_t old_counter = -1;
  for (const auto& e : done) {
    const std::string target = folder + "/" + e.name;
    if (xbase::cp850_upper(e.name) == "KT1000.DBF") {
      register_file = target;
      old_counter = counter_of(target, register_number);
    }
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
  // The table is read once all files are in place (its memo file may have come with it).
  if (!register_file.empty() && old_counter >= 0) {
    const int64_t new_counter = counter_of(register_file, register_number);
    if (new_counter >= 0 && new_counter < old_counter) ok &= set_counter(register_file, register_number, old_counter);
  }
  return ok;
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
