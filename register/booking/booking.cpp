#include "register/booking/booking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/system/paths.h"
#include "platform/xbase/date.h"
#include "platform/xbase/number.h"
#include "register/pricing/totals.h"
#include "register/state/open_table.h"
#include "register/receipt/receipt.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/voucher/voucher.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/ui.h"

namespace reg {

using xbase::Value;

namespace {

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

std::string rjust(std::string s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

std::string qty_text(double q) {
  char buf[64];
  if (q == std::floor(q)) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(q));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", q);
  }
  return buf;
}

bool same(double a, double b) { return std::fabs(a - b) < 0.0005; }  // stock fields keep 3 decimals

int64_t location_number() {
  const std::string& l = ctx().receipt.CPOSLAG;
  return std::atoll(l.substr(0, 3).c_str());
}

bool shared_mode() { return ctx().paths.NPATH == 2; }



// One stock step of a line: the rows it changes with their values before and after.
struct StockStep {
  int64_t article = 0;
  int64_t location = 0;
  double qty = 0;
  uint32_t la_recno = 0;
  double la_before = 0, la_after = 0;
  uint32_t lm_recno = 0;
  double lm_before = 0, lm_after = 0;
  uint32_t ls_recno = 0;  // 0 = no serial row
  std::string ls_old[5];  // LS14 (DTOS), LS15, LS16, LS17, LS18
  std::string ls_new[5];  // the same fields as the booking writes them
  // Known state in this process (the start-up check knows nothing and compares values).
  bool la_done = false, lm_done = false, ls_done = false;
  // A write of this step failed: whether it reached the file is told by the values, as at start-up.
  bool unsure = false;
  // What the journal's marks tell of each row's write (the start-up check): 0 not begun, 1 begun (the
  // write may or may not have reached the row), 2 written.
  int la_mark = 0, lm_mark = 0, ls_mark = 0;
};

// A voucher redeemed on the receipt: its redeemed amount (GU1000.GU07) and its redemption row's state
// (GP1000.GP08, from provisional 2 to booked), before and after.
struct VoucherStep {
  int64_t voucher = 0;
  uint32_t gu_recno = 0;  // 0 = the voucher is not in the table: only the redemption row is booked
  double gu_before = 0, gu_after = 0;
  uint32_t gp_recno = 0;
  double gp_before = 0, gp_after = 0;
  bool gu_done = false, gp_done = false, unsure = false;
  int gu_mark = 0, gp_mark = 0;  // as StockStep's marks
};

struct NumberStep {
  int64_t old_counter = 0, number = 0;
  uint32_t counts[3] = {0, 0, 0};  // KT2000, KT3000, KT5000 rows before the booking
};

// A record a booking appended (a receipt row, a new location row), as it wrote it: redone from the
// journal when a power cut lost it before the table reached the disk.
struct RowImage {
  std::string table;            // its name, e.g. "KT3000"
  uint32_t recno = 0;
  std::string fields;           // the stored bytes of every field but memo fields, one after another
  std::vector<std::string> memos;  // the texts of the memo fields, in field order
};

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

// One booking in the journal: what it changes (written and synced before the first change) and, once it
// is complete, the records it appended and its done mark (written and synced together: the booking's
// commit).
struct Section {
  std::string boot;  // the boot of the operating system it was written in
  bool marked = false;  // its row writes are marked (else an older journal: the values tell)
  std::vector<StockStep> steps;
  std::vector<VoucherStep> vouchers;
  std::optional<NumberStep> number;
  std::vector<RowImage> images;
  bool committed = false;
};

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

bool sync_booking_tables();

bool sync_folder_of(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The booking journal: one text line per entry, bookings one after another since the tables last reached
// the disk (the checkpoint, which empties it). A booking's entries are collected and written together, and
// synced once before the first change they describe; its appended records and done mark ("D") are written
// and synced once it is complete. The tables themselves are flushed at the checkpoint, for many bookings
// at once.
//
// The file keeps its size and is written over in place (a sync then has only the data to flush, not the
// file's growth): it starts with the line "J <generation>", the checkpoint raises the generation, and every
// line carries the generation and a check value. Reading stops at the first line of another generation
// (what an earlier one left further on) or with a wrong check value (torn by a crash while written).
class Journal {
 public:
  static std::string path() { return booking_journal_file(); }

  // Starts a booking's section.
  bool begin() {
    steps.clear();
    vouchers.clear();
    number.reset();
    pending_.clear();
    if (!open_file()) return false;
    in_progress_ = true;
    pending_ = line("B", std::to_string(ctx().receipt.NPOSNUM) + " " + boot_id() + " M");
    return true;
  }
  bool active() const { return in_progress_; }
  int committed() const { return committed_; }

  void add(const StockStep& s) {
    std::string o = std::to_string(s.article) + ' ' + std::to_string(s.location) + ' ' + num(s.qty) + ' ' +
                    std::to_string(s.la_recno) + ' ' + num(s.la_before) + ' ' + num(s.la_after) + ' ' +
                    std::to_string(s.lm_recno) + ' ' + num(s.lm_before) + ' ' + num(s.lm_after) + ' ' +
                    std::to_string(s.ls_recno);
    if (s.ls_recno) {
      for (const auto& v : s.ls_old) o += ' ' + hex(v);
      for (const auto& v : s.ls_new) o += ' ' + hex(v);
    }
    pending_ += line("S", o);
    steps.push_back(s);
  }
  // A record appended for the booking in progress: journaled with its steps, it tells the start-up check
  // after a power cut which indexes may have been caught mid-change.
  void add(const RowImage& im) { pending_ += image_line(im); }
  void add(const VoucherStep& v) {
    pending_ += line("V", std::to_string(v.voucher) + ' ' + std::to_string(v.gu_recno) + ' ' + num(v.gu_before) +
                              ' ' + num(v.gu_after) + ' ' + std::to_string(v.gp_recno) + ' ' + num(v.gp_before) +
                              ' ' + num(v.gp_after));
    vouchers.push_back(v);
  }
  void add(const NumberStep& n) {
    number = n;
    pending_ += line("N", std::to_string(n.old_counter) + " " + std::to_string(n.number) + " " +
                              std::to_string(n.counts[0]) + " " + std::to_string(n.counts[1]) + " " +
                              std::to_string(n.counts[2]));
  }
  // Writes the collected entries and syncs them to the disk: only then may the changes they describe begin.
  bool flush() {
    if (fd_ < 0 || !in_progress_) return false;
    write_point("journal");
    if (!write_at_end(pending_)) return false;
    pending_.clear();
    write_point("journal sync");
    return ::fdatasync(fd_) == 0;
  }
  // Marks the write of a row of step `k` of the booking in progress (`row` A article, L location, S serial;
  // of voucher step `k`: G the voucher, P its redemption)
  // as begun (phase 1) or done (2). Not synced: the marks tell the start-up check after a kill which
  // rows the booking had written (the operating system keeps the write); after a power cut the values
  // tell. Without the journal open nothing is marked, and the booking stops before the row's write.
  bool mark(size_t k, char row, int phase) {
    if (fd_ < 0 || !in_progress_) return false;
    return write_at_end(line("M", std::to_string(k) + " " + row + " " + std::to_string(phase)));
  }
  // The booking's appended records and its done mark, synced: the booking is complete and stays, whatever
  // happens next.
  bool commit(const std::vector<RowImage>& images) {
    if (fd_ < 0 || !in_progress_) return false;
    std::string text = pending_;
    for (const RowImage& im : images) text += image_line(im);
    text += line("D", "");
    write_point("journal");
    if (!write_at_end(text)) return false;
    write_point("journal sync");
    if (::fdatasync(fd_) != 0) return false;
    pending_.clear();
    in_progress_ = false;
    ++committed_;
    steps.clear();
    vouchers.clear();
    number.reset();
    return true;
  }
  // Forgets the booking in progress (after it was given back).
  void drop() {
    in_progress_ = false;
    steps.clear();
    vouchers.clear();
    number.reset();
    pending_.clear();
  }
  // Empties the journal: everything it describes is on the disk. The next generation begins, synced.
  bool clear() {
    drop();
    if (!open_file()) return false;
    const std::string head = header(generation_ + 1);
    if (::pwrite(fd_, head.data(), head.size(), 0) != static_cast<long>(head.size()) || ::fdatasync(fd_) != 0) {
      return false;
    }
    ++generation_;
    end_ = head.size();
    committed_ = 0;
    return true;
  }

  // Reads the journal; false when there is none. `out` gets the bookings of its current generation.
  bool load(std::vector<Section>& out) {
    out.clear();
    std::string text;
    if (!sys::read_file(path(), text)) return false;
    uint64_t generation = 0;
    size_t end = 0;
    parse(text, generation, end, &out);
    return true;
  }
  // Whether the journal holds a booking.
  bool holds_bookings() {
    std::vector<Section> sections;
    return load(sections) && !sections.empty();
  }

  // The booking in progress.
  std::vector<StockStep> steps;
  std::vector<VoucherStep> vouchers;
  std::optional<NumberStep> number;

 private:
  // Room made when the journal is created: many bookings fit before the file has to grow.
  static constexpr size_t kInitialSize = 256 * 1024;

  static uint32_t check_value(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
  }
  static std::string header(uint64_t generation) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "J %020llu\n", static_cast<unsigned long long>(generation));
    return buf;
  }
  std::string line(const char* kind, const std::string& body) const {
    std::string l = std::to_string(generation_) + " " + kind + (body.empty() ? "" : " ") + body;
    char check[16];
    std::snprintf(check, sizeof check, " #%08x\n", check_value(l));
    return l + check;
  }
  std::string image_line(const RowImage& im) const {
    std::string body = im.table + " " + std::to_string(im.recno) + " " + hex(im.fields);
    for (const std::string& m : im.memos) body += " " + hex(m);
    return line("R", body);
  }

  // Splits `text` into the header's generation, the offset after its last valid line and (with `out`)
  // its bookings. False when the header is missing or damaged.
  static bool parse(const std::string& text, uint64_t& generation, size_t& end, std::vector<Section>* out) {
    const size_t head_len = header(0).size();
    if (text.size() < head_len || text.compare(0, 2, "J ") != 0 || text[head_len - 1] != '\n') return false;
    generation = std::strtoull(text.c_str() + 2, nullptr, 10);
    end = head_len;
    const std::string prefix = std::to_string(generation) + " ";
    size_t pos = head_len;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) break;  // a line without its end was torn: what it describes never began
      const std::string_view l(text.data() + pos, nl - pos);
      const size_t mark = l.rfind(" #");
      if (mark == std::string_view::npos || l.compare(0, prefix.size(), prefix) != 0) break;
      char check[16];
      std::snprintf(check, sizeof check, "%08x", check_value(l.substr(0, mark)));
      if (l.substr(mark + 2) != check) break;
      if (out && !parse_entry(std::string(l.substr(prefix.size(), mark - prefix.size())), *out)) break;
      pos = nl + 1;
      end = pos;
    }
    return true;
  }
  static bool parse_entry(const std::string& entry, std::vector<Section>& out) {
    std::istringstream l(entry);
    std::string kind;
    l >> kind;
    if (kind == "B") {
      Section sec;
      std::string number;
      std::string flag;
      l >> number >> sec.boot >> flag;
      sec.marked = flag == "M";
      out.push_back(sec);
      return true;
    }
    if (out.empty() || out.back().committed) return false;  // an entry outside a booking: damaged
    Section& sec = out.back();
    if (kind == "S") {
      StockStep s;
      l >> s.article >> s.location >> s.qty >> s.la_recno >> s.la_before >> s.la_after >> s.lm_recno >>
          s.lm_before >> s.lm_after >> s.ls_recno;
      if (!l) return false;
      if (s.ls_recno) {
        for (auto* vs : {&s.ls_old, &s.ls_new}) {
          for (auto& v : *vs) {
            std::string h;
            l >> h;
            v = unhex(h);
          }
        }
        if (!l) return false;
      }
      sec.steps.push_back(s);
    } else if (kind == "N") {
      NumberStep ns;
      l >> ns.old_counter >> ns.number >> ns.counts[0] >> ns.counts[1] >> ns.counts[2];
      if (!l) return false;
      sec.number = ns;
    } else if (kind == "R") {
      RowImage im;
      std::string h;
      l >> im.table >> im.recno >> h;
      if (!l) return false;
      im.fields = unhex(h);
      while (l >> h) im.memos.push_back(unhex(h));
      sec.images.push_back(std::move(im));
    } else if (kind == "M") {
      size_t k = 0;
      std::string row;
      int phase = 0;
      l >> k >> row >> phase;
      if (!l || row.size() != 1 || phase < 1 || phase > 2) return false;
      const bool voucher = row[0] == 'G' || row[0] == 'P';
      if (k >= (voucher ? sec.vouchers.size() : sec.steps.size())) return false;
      int* m = nullptr;
      if (voucher) {
        m = row[0] == 'G' ? &sec.vouchers[k].gu_mark : &sec.vouchers[k].gp_mark;
      } else {
        StockStep& s = sec.steps[k];
        m = row[0] == 'A' ? &s.la_mark : row[0] == 'L' ? &s.lm_mark : &s.ls_mark;
      }
      *m = std::max(*m, phase);
    } else if (kind == "V") {
      VoucherStep v;
      l >> v.voucher >> v.gu_recno >> v.gu_before >> v.gu_after >> v.gp_recno >> v.gp_before >> v.gp_after;
      if (!l) return false;
      sec.vouchers.push_back(v);
    } else if (kind == "D") {
      sec.committed = true;
    } else {
      return false;
    }
    return true;
  }

  // Opens the journal, made anew (with its room, the file and its folder entry synced, so that a power
  // cut cannot lose it) when there is none; an open journal removed or replaced since is opened again.
  bool open_file() {
    const std::string file = path();
    if (fd_ >= 0) {
      struct stat by_name{}, open{};
      if (file == open_path_ && ::stat(file.c_str(), &by_name) == 0 && ::fstat(fd_, &open) == 0 &&
          by_name.st_ino == open.st_ino && by_name.st_dev == open.st_dev) {
        // Another generation, or lines of this one beyond the end known here, were written by another
        // process of this register (a forked one): the next booking follows what the file holds.
        const std::string head = header(generation_);
        const std::string prefix = std::to_string(generation_) + " ";
        char buf[64] = {};
        if (::pread(fd_, buf, head.size(), 0) == static_cast<long>(head.size()) && head.compare(0, head.size(), buf, head.size()) == 0) {
          const long n = ::pread(fd_, buf, prefix.size(), static_cast<off_t>(end_));
          if (n != static_cast<long>(prefix.size()) || prefix.compare(0, prefix.size(), buf, prefix.size()) != 0) {
            return true;
          }
        }
        std::string text;
        if (sys::read_file(file, text) && parse(text, generation_, end_, nullptr)) return true;
      }
      ::close(fd_);
      fd_ = -1;
      committed_ = 0;
    }
    fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0) {
      // Bookings of its generation stay (the start-up check has not seen them): the next one follows them.
      std::string text;
      if (sys::read_file(file, text) && parse(text, generation_, end_, nullptr)) {
        open_path_ = file;
        return true;
      }
      // A journal whose first line is damaged tells nothing: it is kept aside for the administrator (the
      // tables are flushed first, as nothing of it can be redone) and a new one is made.
      ::close(fd_);
      fd_ = -1;
      shared::ERRBUCH("BUCHUNGSJOURNAL " + file + " ERROR");
      if (!sync_booking_tables() || ::rename(file.c_str(), (file + ".bad").c_str()) != 0) return false;
    } else if (errno != ENOENT) {
      return false;
    }
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    std::string text = header(1);
    text.resize(kInitialSize, '\0');
    generation_ = 1;
    end_ = header(1).size();
    open_path_ = file;
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<long>(text.size()) || ::fdatasync(fd_) != 0 ||
        !sync_folder_of(file)) {
      ::close(fd_);
      fd_ = -1;
      ::unlink(file.c_str());
      return false;
    }
    return true;
  }
  bool write_at_end(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      long w = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(end_ + done));
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    end_ += text.size();
    return true;
  }

  int fd_ = -1;
  std::string open_path_;
  uint64_t generation_ = 0;
  size_t end_ = 0;  // where the next line goes
  bool in_progress_ = false;
  int committed_ = 0;  // bookings committed since the journal was last emptied
  std::string pending_;
};

Journal& journal() {
  static Journal j;
  return j;
}

// Locks the current record of `t` through RECLOCK (with the operator's wait and decision).
bool reclock(dbf::Table* t) {
  dbf::workspace().select(t->alias());
  return shared::RECLOCK();
}

void log_refused(const StockStep& s, const char* what) {
  shared::ERRBUCH("LAID" + rjust(std::to_string(s.article), 10) + " LMID" + rjust(std::to_string(s.location), 3) +
                  " ZAHL" + rjust(qty_text(s.qty), 10) + " " + what);
}

// Gives one stock field back: with `known` the change is known to be done; otherwise the field's value
// tells (after = done, before = never done, anything else = changed by another program since: left alone).
// False when the row cannot be locked or written, or its value tells nothing.
bool restore_field(dbf::Table* t, uint32_t recno, const char* field, double before, double after, bool known) {
  if (recno == 0) return true;
  if (!t->go_to(recno).ok() || t->eof()) return false;
  if (!reclock(t)) return false;
  double v = t->get(field).as_number();
  if (!known) {
    if (same(v, before)) return true;
    if (!same(v, after)) return false;
  }
  if (!t->put(field, Value(v + (before - after))).ok()) return false;
  return commit(t);
}

// Writes the five booked fields of a serial row (LS14 as DTOS text, LS15, LS16, LS17, LS18).
bool put_serial(dbf::Table* t, const std::string (&v)[5]) {
  return t->put("LS14", Value(xbase::date_from_dtos(v[0]))).ok() &&
         t->put("LS15", Value(static_cast<int64_t>(std::atoll(v[1].c_str())))).ok() &&
         t->put("LS16", Value(std::atof(v[2].c_str()))).ok() && t->put("LS17", Value(v[3])).ok() &&
         t->put("LS18", Value(v[4])).ok();
}

bool restore_serial(dbf::Table* t, const StockStep& s) {
  if (s.ls_recno == 0) return true;
  if (!t->go_to(s.ls_recno).ok() || t->eof()) return false;
  if (!reclock(t)) return false;
  return put_serial(t, s.ls_old) && commit(t);
}

// The steps of one stock row, over the journal's bookings, form a chain of values (before the first, after
// each), and the row's value tells how far they got, as long as nobody else changed it since. The row gets
// the value after its last committed step (before its first step when none is committed). A row whose
// value is none of its chain's is left as it is and its steps are logged with `what`; `moved` names rows
// that stand elsewhere now.
void log_refused(const VoucherStep& v, const char* what) {
  shared::ERRBUCH("GUTSCHEIN " + std::to_string(v.voucher) + " " + what);
}

template <class Step = StockStep>
bool settle_stock(const std::vector<Section>& sections, dbf::Table* t, const char* field,
                  uint32_t Step::*recno, double Step::*before, double Step::*after,
                  const std::map<uint32_t, uint32_t>& moved, const char* what,
                  std::vector<Step> Section::*list = &Section::steps) {
  struct Chain {
    std::vector<double> values;
    double target = 0;
    bool committed = false;
    std::vector<const Step*> steps;
  };
  std::map<uint32_t, Chain> rows;
  for (const Section& sec : sections) {
    for (const Step& s : sec.*list) {
      if (s.*recno == 0) continue;
      auto mv = moved.find(s.*recno);
      Chain& c = rows[mv == moved.end() ? s.*recno : mv->second];
      if (c.values.empty()) c.values.push_back(c.target = s.*before);
      c.values.push_back(s.*after);
      if (sec.committed) c.target = s.*after, c.committed = true;
      c.steps.push_back(&s);
    }
  }
  bool ok = true;
  for (const auto& [rec, c] : rows) {
    if (!c.committed && rec > t->reccount()) continue;  // a new row of the booking in progress, lost
    bool row_ok = t->go_to(rec).ok() && !t->eof() && reclock(t);
    if (row_ok) {
      const double v = t->get(field).as_number();
      row_ok = std::any_of(c.values.begin(), c.values.end(), [&](double x) { return same(v, x); });
      if (row_ok && !same(v, c.target)) row_ok = t->put(field, Value(c.target)).ok() && commit(t);
    }
    if (!row_ok) {
      for (const Step* s : c.steps) log_refused(*s, what);
      ok = false;
    }
  }
  return ok;
}

// The start-up check of an interrupted booking's stock rows: each goes back to its value before the
// booking (see settle_stock). Serial rows get the old values of each step, newest first.
bool undo_by_values(const std::vector<StockStep>& steps, dbf::Table* la, dbf::Table* lm, dbf::Table* ls) {
  bool ok = true;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!restore_serial(ls, *it)) {
      log_refused(*it, "ERROR ROLLBACK");
      ok = false;
    }
  }
  std::vector<Section> booking(1);
  booking[0].steps = steps;
  ok &= settle_stock(booking, lm, "LM08", &StockStep::lm_recno, &StockStep::lm_before, &StockStep::lm_after, {},
                     "ERROR ROLLBACK");
  ok &= settle_stock(booking, la, "LA16", &StockStep::la_recno, &StockStep::la_before, &StockStep::la_after, {},
                     "ERROR ROLLBACK");
  return ok;
}

bool serial_holds(dbf::Table* t, const std::string (&v)[5]);

// The start-up check of a booking killed in this boot, from the marks of its row writes: a row written
// gets exactly the booking's difference back under its lock, whatever other programs changed since; a
// row never begun is left. The row whose write was begun but not marked done (the one being written at
// the kill) tells by its value: after = written, before = not; when another program changed it since,
// nobody can tell: it is left as it is (the write counts as not made), logged, and the cashier is told
// to check the article's stock.
void undecided(const StockStep& s, const char* field) {
  log_refused(s, (std::string(field) + " UNKLAR BELASSEN").c_str());
  shared::ui().alert("Bestand von Artikel " + std::to_string(s.article) + " pr\x81" "fen!", {"OK"});
}
void undecided(const VoucherStep& v, const char* field) {
  log_refused(v, (std::string(field) + " UNKLAR BELASSEN").c_str());
  shared::ui().alert("Gutschein " + std::to_string(v.voucher) + " pr\x81" "fen!", {"OK"});
}

// Gives one field back by its journal mark (see undo_by_marks); `step` names the row when it is undecided.
template <class Step>
bool give_back(dbf::Table* t, uint32_t recno, const char* field, double before, double after, int mark,
               const Step& step) {
  if (recno == 0 || mark == 0) return true;
  if (mark == 2) return restore_field(t, recno, field, before, after, true);
  if (!t->go_to(recno).ok() || t->eof() || !reclock(t)) return false;
  const double v = t->get(field).as_number();
  if (same(v, after) && !same(v, before)) return restore_field(t, recno, field, before, after, true);
  if (!same(v, before)) undecided(step, field);
  return true;
}

bool undo_by_marks(const std::vector<StockStep>& steps, dbf::Table* la, dbf::Table* lm, dbf::Table* ls) {
  bool ok = true;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const StockStep& s = *it;
    bool step_ok = true;
    if (s.ls_recno && s.ls_mark > 0) {
      // A serial row is given back where it holds what the booking wrote (or its write was marked done).
      step_ok &= ls->go_to(s.ls_recno).ok() && !ls->eof() && reclock(ls);
      if (step_ok && (s.ls_mark == 2 || serial_holds(ls, s.ls_new))) step_ok &= put_serial(ls, s.ls_old) && commit(ls);
    }
    step_ok &= give_back(lm, s.lm_recno, "LM08", s.lm_before, s.lm_after, s.lm_mark, s);
    step_ok &= give_back(la, s.la_recno, "LA16", s.la_before, s.la_after, s.la_mark, s);
    if (!step_ok) log_refused(s, "ERROR ROLLBACK");
    ok &= step_ok;
  }
  return ok;
}

// Deletes the rows of receipt `number` of this register appended after the first `count` rows.
bool delete_appended(const char* name, std::initializer_list<std::string_view> indexes, int64_t number,
                     uint32_t count, const char* register_field) {
  OpenTable o;
  if (!o.open(name, indexes)) return false;
  dbf::Table* t = o.t;
  t->set_order(0);
  uint32_t total = t->reccount();
  bool ok = true;
  for (uint32_t r = count + 1; r <= total; ++r) {
    if (!t->go_to(r).ok()) {
      ok = false;
      continue;
    }
    if (t->deleted() || t->get("KT04").as_integer() != number) continue;
    int ri = t->field_index(register_field);
    if (ri >= 0 && t->get(ri).as_integer() != ctx().settings.NKASSE) continue;
    if (!reclock(t) || !t->delete_record().ok() || !commit(t)) ok = false;
  }
  return ok;
}

// Undoes what the journal describes, newest first. `known` = this process knows which steps are done
// (the in-process roll-back); the start-up check reads the journal's marks (`marked`), or, for a journal
// without them, compares values.
bool undo(const std::vector<StockStep>& steps, const std::vector<VoucherStep>& vouchers,
          const std::optional<NumberStep>& number, bool known, bool marked = false) {
  KeepSelected keep;
  bool ok = true;
  if (!vouchers.empty()) {
    // The vouchers' debits, newest first: the redemption row provisional again, the amount given back.
    OpenTable gu, gp;
    if (!gu.open("GU1000", {"GU1001", "GU1002"}) || !gp.open("GP1000", {"GP1001", "GP1002"})) {
      for (const VoucherStep& v : vouchers) log_refused(v, "ERROR ROLLBACK");
      ok = false;
    } else {
      for (auto it = vouchers.rbegin(); it != vouchers.rend(); ++it) {
        const VoucherStep& v = *it;
        bool step_ok = true;
        if (known) {
          if (v.gp_done) step_ok &= restore_field(gp.t, v.gp_recno, "GP08", v.gp_before, v.gp_after, !v.unsure);
          if (v.gu_done) step_ok &= restore_field(gu.t, v.gu_recno, "GU07", v.gu_before, v.gu_after, !v.unsure);
        } else if (marked) {
          step_ok &= give_back(gp.t, v.gp_recno, "GP08", v.gp_before, v.gp_after, v.gp_mark, v);
          step_ok &= give_back(gu.t, v.gu_recno, "GU07", v.gu_before, v.gu_after, v.gu_mark, v);
        } else {
          step_ok &= restore_field(gp.t, v.gp_recno, "GP08", v.gp_before, v.gp_after, false);
          step_ok &= restore_field(gu.t, v.gu_recno, "GU07", v.gu_before, v.gu_after, false);
        }
        if (!step_ok) log_refused(v, "ERROR ROLLBACK");
        ok &= step_ok;
      }
    }
  }
  if (number) {
    const NumberStep& n = *number;
    ok &= delete_appended("KT5000", {"KT5001", "KT5002"}, n.number, n.counts[2], "KT13");
    ok &= delete_appended("KT3000", {"KT3001"}, n.number, n.counts[1], "KT14");
    ok &= delete_appended("KT2000", {"KT2001", "KT2002"}, n.number, n.counts[0], "KT16");
    OpenTable kt1;
    if (kt1.open("KT1000", {}) && kt1.t->go_to(static_cast<uint32_t>(ctx().settings.NKASSE)).ok() &&
        !kt1.t->eof()) {
      if (kt1.t->get("KT04").as_integer() == n.number) {
        ok &= reclock(kt1.t) && kt1.t->put("KT04", Value(n.old_counter)).ok() && commit(kt1.t);
      }
    } else {
      ok = false;
    }
  }
  if (!steps.empty()) {
    OpenTable la, lm, ls;
    if (!la.open("LA1000", {"LA1004"}) || !lm.open("LM1000", {"LM1003", "LM1001", "LM1002", "LM1004"}) ||
        !ls.open("LS1000", {"LS1002", "LS1001", "LS1003"})) {
      for (const StockStep& s : steps) log_refused(s, "ERROR ROLLBACK");
      return false;
    }
    if (!known) return (marked ? undo_by_marks(steps, la.t, lm.t, ls.t) : undo_by_values(steps, la.t, lm.t, ls.t)) && ok;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      const StockStep& s = *it;
      bool step_ok = true;
      const bool sure = !s.unsure;
      if (!known || s.ls_done) step_ok &= restore_serial(ls.t, s);
      if (!known || s.lm_done) step_ok &= restore_field(lm.t, s.lm_recno, "LM08", s.lm_before, s.lm_after, sure);
      if (!known || s.la_done) step_ok &= restore_field(la.t, s.la_recno, "LA16", s.la_before, s.la_after, sure);
      if (!step_ok) log_refused(s, "ERROR ROLLBACK");
      ok &= step_ok;
    }
  }
  return ok;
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

// The index files of the tables a booking changes.
std::vector<std::string> booking_indexes(const std::string& table) {
  if (table == "KT2000") return {"KT2001", "KT2002"};
  if (table == "KT3000") return {"KT3001"};
  if (table == "KT5000") return {"KT5001", "KT5002"};
  if (table == "LM1000") return {"LM1001", "LM1002", "LM1003", "LM1004"};
  if (table == "LS1000") return {"LS1001", "LS1002", "LS1003"};
  if (table == "GU1000") return {"GU1001", "GU1002"};
  return {};
}

// Rebuilds the index files of `table` from its records, each from the key its own header names. An index
// whose header cannot be read, or that another program has open, is logged and left.
bool rebuild_indexes(const std::string& table) {
  KeepSelected keep;
  bool ok = true;
  for (const std::string& name : booking_indexes(table)) {
    OpenTable o;
    if (!o.open(table, {})) return false;
    const std::string path = shared::DBFFIND(name, ".NTX");
    dbf::Status s = path.empty() ? dbf::Status::not_found(name + ".NTX: not found") : o.t->add_index(path);
    if (s.ok()) {
      const dbf::NtxSpec spec = o.t->index(1).spec();
      s = o.t->clear_indexes();
      if (s.ok()) s = o.t->create_index(path, spec.key_text, spec.for_text, spec.unique, spec.descending);
    }
    if (!s.ok()) {
      shared::ERRBUCH("INDEX " + name + " " + s.message());
      ok = false;
    }
  }
  return ok;
}

// Whether the serial row `t` stands on holds the five booked fields `v` (as the booking wrote them).
bool serial_holds(dbf::Table* t, const std::string (&v)[5]) {
  auto rtrim = [](std::string x) {
    x.erase(x.find_last_not_of(' ') + 1);
    return x;
  };
  return xbase::date_to_dtos(t->get("LS14").as_date()) == v[0] &&
         t->get("LS15").as_integer() == std::atoll(v[1].c_str()) &&
         std::fabs(t->get("LS16").as_number() - std::atof(v[2].c_str())) < 0.005 &&
         rtrim(t->get("LS17").as_text()) == rtrim(v[3]) && rtrim(t->get("LS18").as_text()) == rtrim(v[4]);
}

// Puts back a record a booking appended, when the disk lost it: a live record of the same key (the
// receipt number, the location row's article) in its place is the record itself, kept as it is now;
// otherwise the image is appended (unless a record equal to it stands further on already). `at` is where
// the record stands afterwards.
bool redo_image(dbf::Table* t, const RowImage& im, uint32_t& at) {
  at = im.recno;
  std::string key_field = im.table.substr(0, 2) + "04";
  const int key = t->field_index(key_field);
  size_t offset = 0, key_offset = 0, key_len = 0, memo_count = 0;
  for (int i = 0; i < t->field_count(); ++i) {
    if (t->field(i).type == 'M') {
      ++memo_count;
      continue;
    }
    if (i == key) key_offset = offset, key_len = static_cast<size_t>(t->field(i).length);
    offset += static_cast<size_t>(t->field(i).length);
  }
  if (key < 0 || offset != im.fields.size() || memo_count != im.memos.size()) {
    shared::ERRBUCH("REDO " + im.table + " " + std::to_string(im.recno) + " ERROR IMAGE");
    return false;
  }
  // The record is known by its key together with the register (another register's receipt of the same
  // number may stand there now) or the stock location (another location row of the same article).
  std::vector<std::pair<int, std::string_view>> ident{{key, std::string_view(im.fields).substr(key_offset, key_len)}};
  const char* second = im.table == "KT2000"   ? kReceiptRegister
                       : im.table == "KT3000" ? kLineRegister
                       : im.table == "KT5000" ? kCashRegister
                       : im.table == "LM1000" ? "LM05"
                                              : nullptr;
  if (const int f = second ? t->field_index(second) : -1; f >= 0) {
    size_t at_field = 0;
    for (int i = 0; i < f; ++i) {
      if (t->field(i).type != 'M') at_field += static_cast<size_t>(t->field(i).length);
    }
    ident.emplace_back(f, std::string_view(im.fields).substr(at_field, static_cast<size_t>(t->field(f).length)));
  }
  if (im.recno <= t->reccount() && t->go_to(im.recno).ok() && !t->eof() && !t->deleted() &&
      std::all_of(ident.begin(), ident.end(), [&](const auto& i) { return t->raw(i.first) == i.second; })) {
    return true;
  }
  // Appended again by an earlier start-up check that could not finish: found further on, as it is.
  const uint32_t count = t->reccount();
  for (uint32_t r = im.recno + 1; r <= count; ++r) {
    if (!t->go_to(r).ok() || t->eof() || t->deleted()) continue;
    std::string stored;
    for (int i = 0; i < t->field_count(); ++i) {
      if (t->field(i).type != 'M') stored += t->raw(i);
    }
    if (stored == im.fields) {
      at = r;
      return true;
    }
  }
  write_point("append");
  if (!t->append().ok()) return false;
  offset = 0;
  size_t m = 0;
  for (int i = 0; i < t->field_count(); ++i) {
    const dbf::FieldDef& f = t->field(i);
    dbf::Status s = f.type == 'M' ? t->put(i, Value(im.memos[m++]))
                                  : t->put_raw(i, std::string_view(im.fields).substr(offset, f.length));
    if (f.type != 'M') offset += static_cast<size_t>(f.length);
    if (!s.ok()) return false;
  }
  at = t->recno();
  return commit(t) && t->unlock_all().ok();
}

// The start-up check after the operating system stopped with bookings in the journal (a power cut or a
// crash of the machine): what the disk kept of the tables is unknown. Committed bookings are redone and
// the one in progress is undone, each change only where the row shows it missing (or present), so that
// a change that did reach the disk is not made twice; the receipt tables' indexes are then rebuilt.
bool recover_lost(const std::vector<Section>& sections) {
  KeepSelected keep;
  bool ok = true;
  const Section* open_booking = !sections.empty() && !sections.back().committed ? &sections.back() : nullptr;
  // 1. The receipt rows of the booking in progress, and the counter it took.
  if (open_booking && open_booking->number) {
    const NumberStep& n = *open_booking->number;
    ok &= delete_appended("KT5000", {}, n.number, n.counts[2], "KT13");
    ok &= delete_appended("KT3000", {}, n.number, n.counts[1], "KT14");
    ok &= delete_appended("KT2000", {}, n.number, n.counts[0], "KT16");
  }
  // 2. The records the committed bookings appended; location rows may come to stand elsewhere.
  std::map<uint32_t, uint32_t> lm_moved;
  std::set<std::string> rebuild;
  int64_t last_number = 0;
  for (const Section& sec : sections) {
    if (!sec.committed) continue;
    if (sec.number) last_number = std::max(last_number, sec.number->number);
    for (const RowImage& im : sec.images) {
      OpenTable o;
      uint32_t at = im.recno;
      if (!o.open(im.table, {}) || !redo_image(o.t, im, at)) {
        shared::ERRBUCH("REDO " + im.table + " " + std::to_string(im.recno) + " ERROR");
        ok = false;
        continue;
      }
      rebuild.insert(im.table);
      if (im.table == "LM1000") lm_moved[im.recno] = at;
    }
  }
  {
    OpenTable kt1;
    if (kt1.open("KT1000", {}) && kt1.t->go_to(static_cast<uint32_t>(ctx().settings.NKASSE)).ok() &&
        !kt1.t->eof()) {
      int64_t counter = kt1.t->get("KT04").as_integer();
      int64_t want = counter;
      if (open_booking && open_booking->number && counter == open_booking->number->number) {
        want = open_booking->number->old_counter;
      }
      want = std::max(want, last_number);
      if (want != counter) ok &= reclock(kt1.t) && kt1.t->put("KT04", Value(want)).ok() && commit(kt1.t);
    } else {
      ok = false;
    }
  }
  // 3. Stock.
  OpenTable la, lm, ls;
  if (!la.open("LA1000", {}) || !lm.open("LM1000", {}) || !ls.open("LS1000", {})) return false;
  ok &= settle_stock(sections, lm.t, "LM08", &StockStep::lm_recno, &StockStep::lm_before, &StockStep::lm_after,
                     lm_moved, "ERROR REDO");
  ok &= settle_stock(sections, la.t, "LA16", &StockStep::la_recno, &StockStep::la_before, &StockStep::la_after, {},
                     "ERROR REDO");
  // Vouchers: the redeemed amount settled as a stock row; each redemption row booked by a committed
  // booking, provisional again for the one in progress, where its value shows the change missing (present).
  bool vouchers = false;
  for (const Section& sec : sections) vouchers = vouchers || !sec.vouchers.empty();
  if (vouchers) {
    OpenTable gu, gp;
    if (!gu.open("GU1000", {}) || !gp.open("GP1000", {})) {
      ok = false;
    } else {
      ok &= settle_stock(sections, gu.t, "GU07", &VoucherStep::gu_recno, &VoucherStep::gu_before,
                         &VoucherStep::gu_after, {}, "ERROR REDO", &Section::vouchers);
      ok &= settle_stock(sections, gp.t, "GP08", &VoucherStep::gp_recno, &VoucherStep::gp_before,
                         &VoucherStep::gp_after, {}, "ERROR REDO", &Section::vouchers);
    }
    rebuild.insert("GU1000");
  }
  // 4. Serial rows: the booking in progress is given back where a row holds what it wrote, newest first;
  // then each committed step is made again where a row still holds what it found.
  bool serials = false;
  auto serial_step = [&](const StockStep& s, bool forward) {
    if (s.ls_recno == 0) return;
    serials = true;
    const auto& from = forward ? s.ls_old : s.ls_new;
    const auto& to = forward ? s.ls_new : s.ls_old;
    if (!ls.t->go_to(s.ls_recno).ok() || ls.t->eof() || !reclock(ls.t)) {
      log_refused(s, "ERROR REDO");
      ok = false;
    } else if (serial_holds(ls.t, from) && !(put_serial(ls.t, to) && commit(ls.t))) {
      log_refused(s, "ERROR REDO");
      ok = false;
    }
  };
  if (open_booking) {
    for (auto it = open_booking->steps.rbegin(); it != open_booking->steps.rend(); ++it) serial_step(*it, false);
  }
  for (const Section& sec : sections) {
    if (!sec.committed) continue;
    for (const StockStep& s : sec.steps) serial_step(s, true);
  }
  la.close();
  lm.close();
  ls.close();
  // 5. The indexes of every table whose records the bookings appended or whose keys they changed.
  if (last_number > 0 || (open_booking && open_booking->number)) rebuild.insert({"KT2000", "KT3000", "KT5000"});
  if (open_booking) {
    for (const RowImage& im : open_booking->images) rebuild.insert(im.table);
  }
  if (serials) rebuild.insert("LS1000");
  for (const std::string& table : rebuild) ok &= rebuild_indexes(table);
  return ok;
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

// Rows kept locked from the moment their values are read until they are written, so that the journal
// holds every change of a booking before the first one is made. The rows of one table are locked through
// that table's one handle, each lock added to those it holds. The booking takes the locks in one order
// (article rows, then location rows, each by ascending record number; serial rows are only tried, never
// waited for), so two registers selling the same articles never wait for each other in a circle.
class HeldRows {
 public:
  HeldRows() = default;
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;
  ~HeldRows() { release(); }

  // Locks row `recno` of `t`, keeping the rows it holds: through RECLOCK (the operator's wait and decision)
  // with `wait`, else with one try. The values of `fields` are kept as read under the lock (nobody else
  // can change them while it is held). The table, standing on the row, or nullptr when refused.
  dbf::Table* lock(dbf::Table* t, uint32_t recno, bool wait, std::initializer_list<const char*> fields = {}) {
    if (dbf::Table* held = find(t, recno)) return held;
    write_point("lock");
    if (!t->go_to(recno).ok() || t->eof()) return nullptr;
    dbf::workspace().select(t->alias());
    if (!(wait ? shared::RECLOCK(true) : t->add_record_lock())) return nullptr;
    Held h{t, recno, {}};
    for (const char* f : fields) h.values.emplace_back(f, t->get(f));
    held_.push_back(std::move(h));
    return t;
  }
  // A kept value of a held row (read from the row when it was not kept).
  Value value(dbf::Table* t, uint32_t recno, std::string_view field) const {
    for (const Held& h : held_) {
      if (h.t != t || h.recno != recno) continue;
      for (const auto& [name, v] : h.values) {
        if (name == field) return v;
      }
    }
    dbf::Table* row = find(t, recno);
    return row ? row->get(field) : Value();
  }
  // The table standing on a held row, or nullptr when the row is not held (or cannot be read).
  dbf::Table* find(dbf::Table* t, uint32_t recno) const {
    for (const Held& h : held_) {
      if (h.t == t && h.recno == recno) return t->recno() == recno || t->go_to(recno).ok() ? t : nullptr;
    }
    return nullptr;
  }
  // Writes what is pending and releases every lock.
  void release() {
    std::set<dbf::Table*> tables;
    for (const Held& h : held_) tables.insert(h.t);
    for (dbf::Table* t : tables) t->unlock_all();
    held_.clear();
  }

 private:
  struct Held {
    dbf::Table* t;
    uint32_t recno;
    std::vector<std::pair<std::string_view, Value>> values;
  };
  std::vector<Held> held_;
};

// The most receipt lines whose rows are held locked at once.
constexpr size_t kLinesPerRound = 32;

// Distinct non-zero record numbers, ascending.
std::vector<uint32_t> ascending(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  v.erase(std::remove(v.begin(), v.end(), 0u), v.end());
  return v;
}

// Bookings committed since the last checkpoint, at most, before one is made at the end of a booking (the
// register makes one whenever it waits for the cashier, too).
constexpr int kCheckpointAfter = 16;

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

// The in-process roll-back of a failed booking; the tables are then flushed, so that the journal no longer
// needs the booking.
void roll_back() {
  Journal& j = journal();
  if (!j.active()) return;
  undo(j.steps, j.vouchers, j.number, true);
  j.drop();
  checkpoint(true);
}

}  // namespace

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

struct BookingTables::Open {
  KeepSelected keep;
  OpenTable kt1, kt2, kt3, kt5;
};

BookingTables::BookingTables() : open_(std::make_unique<Open>()) {
  // A table that does not open here is opened (and its failure told) where it is needed.
  open_->kt1.open("KT1000", {});
  open_->kt2.open("KT2000", {"KT2001", "KT2002"});
  open_->kt3.open("KT3000", {"KT3001"});
  open_->kt5.open("KT5000", {"KT5001", "KT5002"});
}

BookingTables::~BookingTables() = default;

BookingSeams& booking_seams() {
  static BookingSeams seams;
  return seams;
}

bool receipt_booked(int64_t number) {
  KeepSelected keep;
  OpenTable kt2;
  return kt2.open("KT2000", {"KT2001", "KT2002"}) && seek_receipt(kt2.t, number, "KT16");
}

bool POSBUCH() {
  KeepSelected keep;
  ReceiptState& r = ctx().receipt;
  OpenTable la, lm, ls, kt2;
  // The serial table only for a receipt with serial numbers; the location rows with the two orders the
  // choice reads (the others are attached before a new row is appended).
  const bool serials = std::any_of(r.APOS.begin(), r.APOS.end(), [](const PosZeile& p) {
    return p.serial.find_first_not_of(' ') != std::string::npos;
  });
  // The vouchers' tables only for a receipt with vouchers redeemed: their debit is part of the booking.
  const bool vouchers = r.AGUT.size() > 1 && r.AGUT[1] > 0;
  OpenTable gu, gp;
  if (!la.open("LA1000", {"LA1004"}) || !lm.open("LM1000", {"LM1003", "LM1001"}) ||
      (serials && !ls.open("LS1000", {"LS1002", "LS1001", "LS1003"})) || !kt2.open("KT2000", {"KT2001", "KT2002"}) ||
      (vouchers && (!gu.open("GU1000", {"GU1001", "GU1002"}) || !gp.open("GP1000", {"GP1001", "GP1002"})))) {
    return false;
  }
  auto all_lm_indexes = [&] {
    if (lm.t->index_count() > 2) return true;
    for (const char* name : {"LM1002", "LM1004"}) {
      const std::string path = shared::DBFFIND(name, ".NTX");
      dbf::Status st = path.empty() ? dbf::Status::not_found(std::string(name) + ".NTX") : lm.t->add_index(path);
      if (!st.ok()) {
        shared::ERRBUCH("INDEX LM1000 " + st.message());
        return false;
      }
    }
    return true;
  };
  if (seek_receipt(kt2.t, r.NPOSNUM, "KT16")) return true;
  Journal& j = journal();
  if (j.active()) roll_back();  // a booking left unfinished in this process is given back first
  g_images.clear();
  const int64_t loc = location_number();
  const size_t n = r.APOS.size();
  auto refused_article = [](int64_t article) {
    shared::ERRBUCH("LAID" + rjust(std::to_string(article), 10) + " ERROR RLOCK");
  };
  auto refused_location = [&](const PosZeile& p) {
    shared::ERRBUCH("LAID" + rjust(std::to_string(p.article), 10) + " LMID" + rjust(std::to_string(loc), 3) +
                    " ZAHL" + rjust(qty_text(p.quantity), 10));
  };
  // Lines sold over serial numbers whose items are all sold: logged once the stock is booked.
  std::vector<std::string> sold_passed;
  // A receipt of many lines is booked in rounds of a limited number of lines, each with its own row
  // handles and one journal sync, so that the handles stay within the work areas and open files.
  auto book_round = [&](size_t from, size_t to) {
    HeldRows held;
    // 1. The article rows, locked.
    std::vector<uint32_t> la_rec(n, 0);
    for (size_t i = from; i < to; ++i) {
      const PosZeile& p = r.APOS[i];
      if (p.article <= 0) continue;  // the empty line of an empty receipt
      if (!la.t->seek(Value(p.article), dbf::SeekMode::kExact).ok() || !la.t->found()) {
        refused_article(p.article);
        return false;
      }
      la_rec[i] = la.t->recno();
    }
    for (uint32_t rec : ascending(la_rec)) {
      if (!held.lock(la.t, rec, true, {"LA16", "LA43", "LA09"})) {
        refused_article(r.APOS[std::find(la_rec.begin(), la_rec.end(), rec) - la_rec.begin()].article);
        return false;
      }
    }
    auto stock_kept = [&](size_t i) {
      return la_rec[i] != 0 && held.value(la.t, la_rec[i], "LA43").as_integer() != 1;  // 1: no stock keeping
    };
    // 2. The location rows: a sale takes the own location when it holds enough, else the first other one that
    // does, else the own one; a return always goes back to the own location. What earlier lines of the
    // receipt take from a row counts as taken already.
    std::map<uint32_t, double> taken;
    auto holds = [&](double qty) { return lm.t->get("LM08").as_number() - taken[lm.t->recno()] >= qty; };
    std::vector<uint32_t> lm_rec(n, 0);
    for (size_t i = from; i < to; ++i) {
      if (!stock_kept(i)) continue;
      const PosZeile& p = r.APOS[i];
      lm.t->set_order(1);
      char key[32];
      std::snprintf(key, sizeof key, "%010lld%03lld", static_cast<long long>(p.article), static_cast<long long>(loc));
      uint32_t chosen = 0;
      if (lm.t->seek(Value(std::string(key)), dbf::SeekMode::kExact).ok() && lm.t->found() &&
          (p.quantity <= 0 || holds(p.quantity))) {
        chosen = lm.t->recno();
      }
      if (chosen == 0 && p.quantity > 0) {
        uint32_t own = 0, other = 0;
        lm.t->set_order(2);
        if (lm.t->seek(Value(p.article), dbf::SeekMode::kExact).ok() && lm.t->found()) {
          while (!lm.t->eof() && lm.t->get("LM04").as_integer() == p.article) {
            if (lm.t->get("LM05").as_integer() == loc) {
              own = lm.t->recno();
            } else if (other == 0 && holds(p.quantity)) {
              other = lm.t->recno();
            }
            if (!lm.t->skip(1).ok()) break;
          }
        }
        chosen = other ? other : own;
      }
      if (chosen == 0) {
        // A new row of the own location, written complete before its stock changes; it is locked below like
        // every other row.
        write_point("append");
        bool ok = all_lm_indexes() && lm.t->append().ok() && lm.t->put("LM00", Value("POS-KASSE")).ok() &&
                  lm.t->put("LM01", Value(xbase::Date::today())).ok() && lm.t->put("LM04", Value(p.article)).ok() &&
                  lm.t->put("LM05", Value(loc)).ok() &&
                  lm.t->put("LM06", Value(r.CPOSLAG.size() > 4 ? r.CPOSLAG.substr(4) : std::string())).ok() &&
                  lm.t->put("LM08", Value(0.0)).ok() && commit(lm.t) && lm.t->unlock_all().ok();
        if (!ok) {
          refused_location(p);
          return false;
        }
        chosen = lm.t->recno();
        note_changed(lm.t, true, false);
        g_images.push_back(image_of(lm.t, "LM1000"));
      }
      taken[chosen] += p.quantity;
      lm_rec[i] = chosen;
    }
    for (uint32_t rec : ascending(lm_rec)) {
      if (!held.lock(lm.t, rec, true, {"LM05", "LM08"})) {
        refused_location(r.APOS[std::find(lm_rec.begin(), lm_rec.end(), rec) - lm_rec.begin()]);
        return false;
      }
    }
    // 2b. With the first round, the provisional redemptions of the receipt and their vouchers' rows,
    // locked after the stock rows (vouchers, then redemptions): a voucher held elsewhere fails the sale.
    std::vector<VoucherStep> voucher_steps;
    if (from == 0 && vouchers) {
      std::vector<std::pair<uint32_t, double>> redemptions;  // row, amount
      std::vector<uint32_t> gu_rec, gp_rec;
      gp.t->set_order(2);
      if (gp.t->seek(Value(r.NPOSNUM), dbf::SeekMode::kExact).ok() && gp.t->found()) {
        for (; !gp.t->eof() && gp.t->get("GP05").as_integer() == r.NPOSNUM; gp.t->skip(1)) {
          if (gp.t->deleted() || !own_document(gp.t, kRedemptionRegister) || gp.t->get("GP08").as_integer() != 2) {
            continue;  // another register's redemption of its receipt of the same number is not this sale's
          }
          VoucherStep v;
          v.voucher = gp.t->get("GP04").as_integer();
          v.gp_recno = gp.t->recno();
          redemptions.emplace_back(v.gp_recno, gp.t->get("GP07").as_number());
          gu.t->set_order(1);
          if (gu.t->seek(Value(v.voucher), dbf::SeekMode::kExact).ok() && gu.t->found()) v.gu_recno = gu.t->recno();
          gu_rec.push_back(v.gu_recno);
          gp_rec.push_back(v.gp_recno);
          voucher_steps.push_back(v);
        }
      }
      auto refused_voucher = [&](int64_t voucher) {
        shared::ERRBUCH("BON " + std::to_string(r.NPOSNUM) + " GUTSCHEIN " + std::to_string(voucher) +
                        " GESPERRT, NICHT GEBUCHT");
      };
      for (uint32_t rec : ascending(gu_rec)) {
        if (!held.lock(gu.t, rec, true, {"GU07"})) {
          refused_voucher(voucher_steps[std::find(gu_rec.begin(), gu_rec.end(), rec) - gu_rec.begin()].voucher);
          return false;
        }
      }
      for (uint32_t rec : ascending(gp_rec)) {
        if (!held.lock(gp.t, rec, true, {"GP08"})) {
          refused_voucher(voucher_steps[std::find(gp_rec.begin(), gp_rec.end(), rec) - gp_rec.begin()].voucher);
          return false;
        }
      }
      std::map<uint32_t, double> gu_now;
      std::vector<VoucherStep> still;
      for (size_t i = 0; i < voucher_steps.size(); ++i) {
        VoucherStep v = voucher_steps[i];
        if (held.value(gp.t, v.gp_recno, "GP08").as_integer() != 2) continue;  // booked since it was read
        v.gp_before = 2;
        v.gp_after = ctx().paths.NPATH == 1 ? 1 : 0;
        if (v.gu_recno) {
          v.gu_before = gu_now.count(v.gu_recno) ? gu_now[v.gu_recno] : held.value(gu.t, v.gu_recno, "GU07").as_number();
          v.gu_after = gu_now[v.gu_recno] = std::round((v.gu_before + redemptions[i].second) * 100) / 100;
        }
        still.push_back(v);
      }
      voucher_steps = std::move(still);
    }
    // 3. The steps, with the values read under the locks and the values of earlier lines on the same rows.
    std::map<uint32_t, double> la_now, lm_now;
    std::map<uint32_t, std::vector<std::string>> ls_now;
    std::vector<StockStep> steps;
    if (ls.t) ls.t->set_order(1);
    for (size_t i = from; i < to; ++i) {
      if (!stock_kept(i)) continue;
      const PosZeile& p = r.APOS[i];
      auto a = [&](const char* field) { return held.value(la.t, la_rec[i], field); };
      auto m = [&](const char* field) { return held.value(lm.t, lm_rec[i], field); };
      StockStep s;
      s.article = p.article;
      s.qty = p.quantity;
      s.location = m("LM05").as_integer();
      s.la_recno = la_rec[i];
      s.la_before = la_now.count(s.la_recno) ? la_now[s.la_recno] : a("LA16").as_number();
      s.la_after = la_now[s.la_recno] = s.la_before - p.quantity;
      s.lm_recno = lm_rec[i];
      s.lm_before = lm_now.count(s.lm_recno) ? lm_now[s.lm_recno] : m("LM08").as_number();
      s.lm_after = lm_now[s.lm_recno] = s.lm_before - p.quantity;
      std::string serial = p.serial;
      serial.erase(serial.find_last_not_of(' ') + 1);
      serial.erase(0, serial.find_first_not_of(' ') == std::string::npos ? serial.size() : serial.find_first_not_of(' '));
      // The rows of this article with exactly the line's number, in index order, and whether each is sold
      // (a sale date; what an earlier line of this round wrote counts).
      auto sold = [&](dbf::Table* t) {
        if (auto it = ls_now.find(t->recno()); it != ls_now.end()) {
          return !xbase::date_from_dtos(it->second[0]).empty();
        }
        return !t->get("LS14").as_date().empty();
      };
      std::vector<std::pair<uint32_t, bool>> matches;
      if (!serial.empty() && ls.t->seek(Value(serial)).ok() && ls.t->found()) {
        while (!ls.t->eof()) {
          std::string s06 = ls.t->get("LS06").as_text();
          s06.erase(s06.find_last_not_of(' ') + 1);
          s06.erase(0, s06.find_first_not_of(' ') == std::string::npos ? s06.size() : s06.find_first_not_of(' '));
          if (s06.compare(0, serial.size(), serial) != 0) break;
          if (ls.t->get("LS04").as_integer() == p.article && s06 == serial) {
            matches.emplace_back(ls.t->recno(), sold(ls.t));
          }
          if (!ls.t->skip(1).ok()) break;
        }
      }
      // A sale takes the first of them not sold yet, a return the first sold one (else the first of them),
      // each only when its lock is granted. A sale never writes over a sold item: its date, customer and
      // price stay the first sale's. When every row of the number is sold the line is booked without a
      // serial row, and that is logged.
      const bool sale = p.quantity > 0;
      std::vector<uint32_t> tries;
      for (const auto& [rec, is_sold] : matches) {
        if (is_sold != sale) tries.push_back(rec);
      }
      for (const auto& [rec, is_sold] : matches) {
        if (!sale && !is_sold) tries.push_back(rec);
      }
      bool only_sold = sale && !matches.empty();
      for (uint32_t rec : tries) {
        dbf::Table* row = held.lock(ls.t, rec, false);
        if (row == nullptr) {
          only_sold = false;  // passed over: another program holds it
          continue;
        }
        if (sale && sold(row)) continue;  // sold since it was read
        s.ls_recno = row->recno();
        if (auto it = ls_now.find(s.ls_recno); it != ls_now.end()) {
          std::copy(it->second.begin(), it->second.end(), s.ls_old);
        } else {
          s.ls_old[0] = xbase::date_to_dtos(row->get("LS14").as_date());
          s.ls_old[1] = std::to_string(row->get("LS15").as_integer());
          s.ls_old[2] = num(row->get("LS16").as_number());
          s.ls_old[3] = row->get("LS17").as_text();
          s.ls_old[4] = row->get("LS18").as_text();
        }
        s.ls_new[0] = xbase::date_to_dtos(sale ? xbase::Date::today() : xbase::Date{});
        s.ls_new[1] = std::to_string(sale ? r.NPOSKUN : int64_t{0});
        s.ls_new[2] = num(sale ? POSNETTO(p.line_total, p.vat_group) : 0.0);
        s.ls_new[3] = sale ? a("LA09").as_text() : std::string();
        s.ls_new[4] = sale ? std::string() : r.CPOSLAG;
        ls_now[s.ls_recno].assign(std::begin(s.ls_new), std::end(s.ls_new));
        note_changed(ls.t, true, true);
        break;
      }
      if (only_sold && s.ls_recno == 0) {
        sold_passed.push_back("LAID" + rjust(std::to_string(p.article), 10) + " LS06 " + serial + " ERROR SOLD");
      }
      steps.push_back(s);
    }
    // 4. The journal: every step, and (in the first round) the receipt number with the receipt tables' row
    // counts (BONSAVE takes that number next), written and synced once, before the first change.
    if (from == 0 && !j.begin()) {
      j.drop();
      return false;
    }
    const size_t first_step = j.steps.size();
    for (const StockStep& s : steps) j.add(s);
    for (const VoucherStep& v : voucher_steps) j.add(v);
    if (from == 0) {
      if (const int64_t peek = BONIDNR(false); peek > 0) {
        KeepSelected keep_kt;
        OpenTable kt3, kt5;
        if (kt3.open("KT3000", {}) && kt5.open("KT5000", {})) {
          j.add(number_step(peek, kt2.t, kt3.t, kt5.t));
        }
      }
      kt2.close();
    }
    for (const RowImage& im : g_images) j.add(im);  // new location rows, appended above
    g_images.clear();
    if (!j.flush()) return false;
    // 5. The changes, each through the handle that holds its row, each row's write marked in the journal
    // before and after it.
    for (size_t k = first_step; k < j.steps.size(); ++k) {
      StockStep& s = j.steps[k];
      dbf::Table* a = held.find(la.t, s.la_recno);
      dbf::Table* m = held.find(lm.t, s.lm_recno);
      dbf::Table* row = s.ls_recno ? held.find(ls.t, s.ls_recno) : nullptr;
      if (!j.mark(k, 'A', 1)) return false;
      s.la_done = true;
      if (!a->put("LA16", Value(s.la_after)).ok() || !commit(a)) {
        s.unsure = true;
        return false;
      }
      if (!j.mark(k, 'A', 2) || !j.mark(k, 'L', 1)) return false;
      s.lm_done = true;
      if (!m->put("LM08", Value(s.lm_after)).ok() || !commit(m)) {
        s.unsure = true;
        return false;
      }
      if (!j.mark(k, 'L', 2)) return false;
      if (row) {
        if (!j.mark(k, 'S', 1)) return false;
        s.ls_done = true;  // a partly written row is put back as well
        if (!put_serial(row, s.ls_new) || !commit(row) || !j.mark(k, 'S', 2)) return false;
      }
    }
    // The vouchers' debits: the redeemed amount, then the redemption row booked.
    const std::string who = "KASSE " + std::to_string(ctx().settings.NKASSE);
    const xbase::Date today = xbase::Date::today();
    for (size_t k = 0; from == 0 && k < j.vouchers.size(); ++k) {
      VoucherStep& v = j.vouchers[k];
      if (dbf::Table* g = v.gu_recno ? held.find(gu.t, v.gu_recno) : nullptr) {
        if (!j.mark(k, 'G', 1)) return false;
        v.gu_done = true;
        if (!g->put("GU02", Value(who)).ok() || !g->put("GU03", Value(today)).ok() ||
            !g->put("GU07", Value(v.gu_after)).ok() || !g->put("GU08", Value(static_cast<int64_t>(v.gp_after))).ok() ||
            !commit(g)) {
          v.unsure = true;
          return false;
        }
        if (!j.mark(k, 'G', 2)) return false;
      }
      dbf::Table* p = held.find(gp.t, v.gp_recno);
      if (!j.mark(k, 'P', 1)) return false;
      v.gp_done = true;
      if (!p->put("GP02", Value(who)).ok() || !p->put("GP03", Value(today)).ok() ||
          !p->put("GP08", Value(static_cast<int64_t>(v.gp_after))).ok() || !commit(p)) {
        v.unsure = true;
        return false;
      }
      if (!j.mark(k, 'P', 2)) return false;
    }
    if (from == 0 && !j.vouchers.empty()) {
      note_changed(gu.t, true, false);
      note_changed(gp.t, true, false);
    }
    return true;
  };
  bool failed = false;
  for (size_t from = 0; from < n && !failed; from += kLinesPerRound) {
    failed = !book_round(from, std::min(n, from + kLinesPerRound));
  }
  note_changed(la.t, false, false);
  note_changed(lm.t, false, false);
  la.close();
  lm.close();
  ls.close();
  if (failed) {
    roll_back();
    return false;
  }
  for (const std::string& line : sold_passed) shared::ERRBUCH(line);
  return true;
}

bool BONSAVE(bool paid) {
  KeepSelected keep;
  ReceiptState& r = ctx().receipt;
  const int64_t kasse = ctx().settings.NKASSE;
  if (r.APOS.empty()) {
    roll_back();
    return false;
  }
  // The register table stays open while the receipt is written: the receipt counter and the cash payment
  // type are read from it several times, and each reading then finds it open.
  OpenTable kt1, kt2, kt3, kt5;
  if (!kt1.open("KT1000", {}) || !kt2.open("KT2000", {"KT2001", "KT2002"}) || !kt3.open("KT3000", {"KT3001"}) ||
      !kt5.open("KT5000", {"KT5001", "KT5002"})) {
    roll_back();
    return false;
  }
  const int64_t peek = BONIDNR(false);
  r.NPOSNUM = peek;
  if (peek <= 0 || seek_receipt(kt2.t, peek, "KT16")) {
    roll_back();
    return false;
  }
  // Seller: picked from the sellers of the stock location when seller entry is on (NPOSUSE 1).
  const std::string seller =
      ctx().settings.NPOSUSE == 1 && booking_seams().GETUSER ? booking_seams().GETUSER(r.CPOSUSE) : r.CPOSUSE;
  Journal& j = journal();
  if (!j.active()) {
    g_images.clear();
    if (!j.begin()) {
      j.drop();
      return false;
    }
  }
  // The number and row counts are in the journal already when the stock booking noted the number peeked
  // now; otherwise they go there first.
  if (!j.number || j.number->number != peek) {
    j.add(number_step(peek, kt2.t, kt3.t, kt5.t));
    if (!j.flush()) {
      roll_back();
      return false;
    }
  }
  write_point("number");
  const int64_t number = BONIDNR(true);
  if (number <= 0) {
    r.NPOSNUM = peek;
    roll_back();
    return false;
  }
  r.NPOSNUM = number;
  const auto& sum = r.ASUM;
  auto asum = [&](size_t i) { return sum.size() > i ? sum[i] : 0.0; };
  const xbase::Date today = xbase::Date::today();
  const std::string now = xbase::time_now_text();
  const int64_t pay_type = std::atoll(r.CPOSTYP.substr(0, 3).c_str());
  bool ok = true;
  auto put = [&](dbf::Table* t, const char* f, const Value& v) {
    if (ok && !t->put(f, v).ok()) ok = false;
  };
  // Header.
  write_point("append");
  ok = kt2.t->append().ok();
  if (ctx().settings.NPOSUSE == 1) {
    put(kt2.t, "KT00", Value(seller));
    put(kt2.t, "KT01", Value(today));
  }
  put(kt2.t, "KT04", Value(number));
  put(kt2.t, "KT05", Value(today));
  put(kt2.t, "KT06", Value(now));
  put(kt2.t, "KT07", Value(r.NPOSKUN));
  put(kt2.t, "KT08", Value(pay_type));
  put(kt2.t, "KT09", Value(location_number()));
  if (!paid) put(kt2.t, "KT10", Value(int64_t{3}));
  put(kt2.t, "KT11", Value(asum(5)));
  put(kt2.t, "KT12", Value(r.NPOSBAR));
  if (int i = kt2.t->field_index("KT15"); i >= 0 && kt2.t->field(i).type == 'C') put(kt2.t, "KT15", Value(r.CPOSPER));
  put(kt2.t, "KT16", Value(kasse));
  ok = ok && commit(kt2.t);
  if (ok) g_images.push_back(image_of(kt2.t, "KT2000"));
  // Lines.
  const int text_field = kt3.t->field_index("KT12");
  const int memo_field = kt3.t->field_index("KT13");
  const int reg_field = kt3.t->field_index("KT14");
  for (const PosZeile& p : r.APOS) {
    if (!ok) break;
    write_point("append");
    ok = kt3.t->append().ok();
    put(kt3.t, "KT04", Value(number));
    put(kt3.t, "KT05", Value(p.article));
    put(kt3.t, "KT06", Value(stored_quantity(p.quantity, kt3.t->field(kt3.t->field_index("KT06")).decimals)));
    put(kt3.t, "KT07", Value(p.price_unit));
    put(kt3.t, "KT08", Value(p.unit_price));
    put(kt3.t, "KT09", Value(p.line_total));
    put(kt3.t, "KT10", Value(p.vat_group));
    put(kt3.t, "KT11", Value(p.serial));
    if (text_field >= 0 && kt3.t->field(text_field).type == 'C') put(kt3.t, "KT12", Value(p.text));
    if (memo_field >= 0 && kt3.t->field(memo_field).type == 'M') put(kt3.t, "KT13", Value(p.memo));
    if (reg_field >= 0) put(kt3.t, "KT14", Value(kasse));
    ok = ok && commit(kt3.t);
    if (ok) g_images.push_back(image_of(kt3.t, "KT3000"));
  }
  // Cash book, with the drawer balance after this receipt; the balance in memory changes only once the
  // row is written.
  // A redeemed voucher brings no cash: its value went into the drawer when it was sold.
  double balance = ctx().reg.NBESTAND;
  if (pay_type == BARIDNR()) balance += asum(5);
  if (ok) {
    write_point("append");
    ok = kt5.t->append().ok();
    put(kt5.t, "KT00", Value(shared_mode() ? "" : "OFFLINE"));
    put(kt5.t, "KT01", Value(today));
    put(kt5.t, "KT04", Value(number));
    put(kt5.t, "KT05", Value(now));
    put(kt5.t, "KT06", Value(int64_t{asum(5) < 0 ? 2 : 1}));
    char label[40];
    std::snprintf(label, sizeof label, "BON %lld", static_cast<long long>(number));
    put(kt5.t, "KT07", Value(label));
    put(kt5.t, "KT08", Value(asum(2)));
    put(kt5.t, "KT09", Value(asum(3)));
    put(kt5.t, "KT10", Value(asum(4)));
    put(kt5.t, "KT11", Value(asum(5)));
    put(kt5.t, "KT12", Value(balance));
    put(kt5.t, "KT13", Value(kasse));
    ok = ok && commit(kt5.t);
    if (ok) g_images.push_back(image_of(kt5.t, "KT5000"));
  }
  note_changed(kt2.t, true, false);
  note_changed(kt3.t, true, true);
  note_changed(kt5.t, true, false);
  note_changed(kt1.t, false, false);
  kt2.close();
  kt3.close();
  kt5.close();
  // The booking is complete once the journal holds the records it appended and its done mark, synced:
  // from then on it stays (a power cut before the tables reach the disk is made good from the journal at
  // the next start), and only then may the receipt print. The tables reach the disk at the checkpoint.
  const std::vector<VoucherStep> booked_vouchers = j.vouchers;
  ok = ok && j.commit(g_images);
  g_images.clear();
  if (!ok) {
    // Nothing of the receipt stays: rows appended for it, its number and the stock go back.
    roll_back();
    r.NPOSNUM = peek;
    return false;
  }
  ctx().reg.NBESTAND = balance;
  // The journal station's line only for a committed booking: an undone one's number is taken again.
  EXTJOURNAL();
  for (const VoucherStep& v : booked_vouchers) {
    if (v.gu_recno == 0) continue;
    shared::LOGBUCH("BON " + std::to_string(number) + " GUTSCHEIN " + std::to_string(v.voucher) + " BETRAG " +
                    xbase::num_to_trimmed(v.gu_after - v.gu_before, 2));
    if (ctx().paths.NPATH == 1 && ctx().settings.NONLINE == 1 && ctx().settings.CEXPORT.empty()) GUTSEND(v.voucher);
  }
  if (j.committed() >= kCheckpointAfter) checkpoint(false);
  return true;
}

bool booking_checkpoint() { return checkpoint(false); }

bool booking_journal_holds_bookings() { return journal().holds_bookings(); }

void set_booking_boot_id(std::string id) { g_boot_override = std::move(id); }

bool BUCHUNGTEST() {
  Journal& j = journal();
  if (j.active()) return true;
  std::vector<Section> sections;
  if (!j.load(sections) || sections.empty()) return true;
  const Section* open = !sections.empty() && !sections.back().committed ? &sections.back() : nullptr;
  const std::string boot = boot_id();
  const bool same_boot =
      std::all_of(sections.begin(), sections.end(), [&](const Section& sec) { return sec.boot == boot; });
  // In the same boot every write of the bookings is in the files (the operating system keeps them): only
  // a booking interrupted before its done mark is undone. After a power cut the disk may have lost any
  // of them: the journal redoes the committed ones and undoes the interrupted one.
  bool ok = same_boot ? !open || undo(open->steps, open->vouchers, open->number, false, open->marked) : recover_lost(sections);
  if (ok) ok = checkpoint(true);
  if (ok) {
    if (!same_boot) {
      for (const Section& sec : sections) {
        if (sec.committed && sec.number) shared::LOGBUCH("BUCHUNG WIEDERHERGESTELLT " + std::to_string(sec.number->number));
      }
    }
    if (open) shared::LOGBUCH("BUCHUNG ZURUECKGENOMMEN " + std::to_string(open->number ? open->number->number : 0));
  } else {
    shared::ERRBUCH("BUCHUNG NICHT ZURUECKGENOMMEN");
  }
  return ok;
}

bool seek_receipt(dbf::Table* t, int64_t number, const char* register_field) {
  return seek_document(t, number, "KT04", register_field);
}

}  // namespace reg
