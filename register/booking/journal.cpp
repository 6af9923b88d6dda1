#include "register/booking/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/system/paths.h"
#include "register/state/context.h"
#include "register/state/open_table.h"
#include "shared/logs.h"

namespace reg {

using xbase::Value;

namespace booking_internal {

int g_kill_at = 0;
int g_writes = 0;
bool g_recording = false;  // the kinds are kept only once a test asked for them
std::vector<std::string> g_write_kinds;

// Every durable write of a booking, and every row lock it takes, passes here first (the kill test's points).
void write_point(const char* kind) {
  ++g_writes;
  if (g_recording) g_write_kinds.emplace_back(kind);
  if (g_kill_at > 0 && g_writes >= g_kill_at) ::raise(SIGKILL);
}

bool commit(dbf::Table* t) {
  write_point("commit");
  return t->commit().ok();
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out = "x";  // never empty, so the fields stay apart
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(std::string_view s) {
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

RowImage image_of(dbf::Table* t, std::string name) {
  RowImage im;
  im.table = std::move(name);
  im.recno = t->recno();
  for (int i = 0; i < t->field_count(); ++i) {
    if (t->field(i).type == 'M') {
      im.memos.push_back(t->get(i).as_text());
    } else {
      im.fields += t->raw(i);
    }
  }
  return im;
}

// The kernel's id of this boot: the page cache, and so every write a program made, lives as long as it.
std::string g_boot_override;
std::string boot_id() {
  if (!g_boot_override.empty()) return g_boot_override;
  static const std::string id = [] {
    std::string text;
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[64];
      long n = ::read(fd, buf, sizeof buf);
      if (n > 0) text.assign(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == ' '; }), text.end());
    return text.empty() ? std::string("-") : text;
  }();
  return id;
}

bool sync_folder_of(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

Journal& journal() {
  static Journal j;
  return j;
}

// Opens every table a booking may change, with all its index files, and syncs them to the disk (the
// start-up check, after an undo).
bool sync_booking_tables() {
  KeepSelected keep;
  OpenTable la, lm, ls, k1, k2, k3, k5;
  bool ok = la.open("LA1000", {}) && k1.open("KT1000", {}) && k2.open("KT2000", {"KT2001", "KT2002"}) &&
            k3.open("KT3000", {"KT3001"}) && k5.open("KT5000", {"KT5001", "KT5002"}) &&
            lm.open("LM1000", {"LM1001", "LM1002", "LM1003", "LM1004"}) &&
            ls.open("LS1000", {"LS1001", "LS1002", "LS1003"});
  if (!ok) return false;
  OpenTable gu, gp;  // the vouchers' tables, where the installation has them
  gu.open("GU1000", {"GU1001", "GU1002"});
  gp.open("GP1000", {"GP1001", "GP1002"});
  write_point("sync");
  for (OpenTable* o : {&la, &lm, &ls, &k1, &k2, &k3, &k5, &gu, &gp}) {
    if (o->t && !o->t->sync().ok()) return false;
  }
  return true;
}

// The files bookings changed since the last checkpoint: flushed to the disk together there.
std::set<std::string> g_changed;
// The records the booking in progress appended, for its commit.
std::vector<RowImage> g_images;
// The memo file beside a table: the same name with the extension's last letter T (case kept).
std::string memo_path(const std::string& table) {
  size_t slash = table.find_last_of('/');
  size_t dot = table.find_last_of('.');
  bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string stem = has_ext ? table.substr(0, dot) : table;
  bool lower = has_ext && dot + 1 < table.size() && table[dot + 1] >= 'a' && table[dot + 1] <= 'z';
  return sys::resolve(stem + (lower ? ".dbt" : ".DBT"));
}

// Notes the files of `t` a booking changes: the table, with `indexes` every index file attached, and its
// memo file when `memo` and the table has a memo field.
void note_changed(dbf::Table* t, bool indexes, bool memo) {
  g_changed.insert(t->path());
  if (indexes) {
    for (int i = 1; i <= t->index_count(); ++i) g_changed.insert(t->index(i).path());
  }
  for (int i = 0; memo && i < t->field_count(); ++i) {
    if (t->field(i).type == 'M') {
      static std::map<std::string, std::string> memo_of;  // the search for the file's spelling, once
      auto it = memo_of.find(t->path());
      if (it == memo_of.end()) it = memo_of.emplace(t->path(), memo_path(t->path())).first;
      g_changed.insert(it->second);
      break;
    }
  }
}

// Flushes the files to the disk: first the writing out of every file is started, so that the disk gets
// their pages together, then each is flushed (fdatasync) in turn, which then mostly waits for writes
// under way. False when a file cannot be opened or flushed.
bool sync_files(const std::set<std::string>& paths) {
  std::vector<int> fds;
  bool ok = true;
  for (const std::string& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;  // removed since (another installation's files)
    if (fd < 0) {
      ok = false;
      break;
    }
    fds.push_back(fd);
  }
  for (size_t i = 0; ok && i < fds.size(); ++i) ::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
  for (size_t i = 0; ok && i < fds.size(); ++i) ok = ::fdatasync(fds[i]) == 0;
  for (int fd : fds) ::close(fd);
  return ok;
}

// Flushes what bookings changed (every booking table with `all_tables`, else the files they noted) and
// then empties the journal. Nothing while a booking is in progress; when a file cannot be flushed the
// journal stays, still the only safe copy of its bookings.
bool checkpoint(bool all_tables) {
  Journal& j = journal();
  if (j.active()) return false;
  if (!all_tables && g_changed.empty() && j.committed() == 0) return true;
  write_point("sync");
  if (!(all_tables ? sync_booking_tables() : sync_files(g_changed))) return false;
  g_changed.clear();
  return j.clear();
}

// The receipt number about to be taken, with the receipt tables' row counts before its rows.
NumberStep number_step(int64_t number, dbf::Table* kt2, dbf::Table* kt3, dbf::Table* kt5) {
  NumberStep ns;
  ns.old_counter = number - 1;
  ns.number = number;
  ns.counts[0] = kt2->reccount();
  ns.counts[1] = kt3->reccount();
  ns.counts[2] = kt5->reccount();
  return ns;
}

}  // namespace booking_internal

using namespace booking_internal;

std::string booking_journal_file() {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".b%02lld", static_cast<long long>(ctx().settings.NKASSE % 100));
  return shared::log_file(buf);
}

void set_booking_kill_point(int n) { g_kill_at = n; }
int booking_writes() { return g_writes; }
void reset_booking_writes() {
  g_writes = 0;
  g_recording = true;
  g_write_kinds.clear();
}
const std::vector<std::string>& booking_write_kinds() { return g_write_kinds; }

bool booking_checkpoint() { return checkpoint(false); }

bool booking_journal_holds_bookings() { return journal().holds_bookings(); }

void set_booking_boot_id(std::string id) { g_boot_override = std::move(id); }

}  // namespace reg
