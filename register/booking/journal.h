// The booking journal: what a booking changes, written down before the change, so that a booking is all or
// nothing across a kill, a crash of the machine or a power cut (booking.h). One file beside the program
// (booking_journal_file), one text line per entry, the bookings since the tables last reached the disk one
// after another. Internal to the booking. One thread.
//
// Write order of one booking (its rows are locked and read first, lock_set.h):
//  - begin(), then add() of every stock and voucher step, the receipt number with the receipt tables' row
//    counts, and the records appended before the changes: collected, then flush() writes and syncs them
//    once. Only then may the first row change.
//  - mark(k, row, 1) before and mark(k, row, 2) after each row's write: written, not synced (after a kill
//    the operating system keeps them; after a power cut the rows' values tell). A done mark goes into the
//    file with the next write to it (the next row's begin mark), at the latest with write_marks() once the
//    booking's rows are written: one write per row, and the rows are written one after another.
//  - commit(images): the records the booking appended and its done mark, written and synced once; from
//    then on the booking stays, and only then may anything print.
//  - checkpoint(): every file the bookings changed (note_changed) is flushed, then the journal is emptied
//    (the next generation in its first line, synced); after kCheckpointAfter bookings at the latest, and
//    whenever the register waits for the cashier. Nothing while a booking is in progress; when a file
//    cannot be flushed the journal stays, still the only safe copy of its bookings.
// Reading (the start-up check, recovery.h) stops at a torn line (wrong check value) and at a line of an
// earlier generation; a section without its done mark is the booking in progress. Every durable write
// and row lock of a booking passes write_point() first (the kill tests' points).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dbf/table.h"
#include "platform/system/paths.h"
#include "register/booking/booking.h"
#include "register/booking/stock_steps.h"
#include "register/state/context.h"
#include "shared/logs.h"

namespace reg::booking_internal {

// Every durable write of a booking, and every row lock it takes, passes here first (the kill test's points).
void write_point(const char* kind);
// Commits the current record of `t` (a write point).
bool commit(dbf::Table* t);
// Text forms of the journal's fields: bytes as hex ("x" first, never empty), numbers exactly.
std::string hex(std::string_view s);
std::string unhex(std::string_view s);
std::string num(double v);

// The receipt number a booking takes, with the receipt tables' row counts before its rows.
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

RowImage image_of(dbf::Table* t, std::string name);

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
std::string boot_id();
// Opens every table a booking may change, with all its index files, and syncs them to the disk.
bool sync_booking_tables();
// Syncs the folder entry of `file`.
bool sync_folder_of(const std::string& file);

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
    done_marks_.clear();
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
    if (!write_at_end(done_marks_ + pending_)) return false;
    done_marks_.clear();
    pending_.clear();
    write_point("journal sync");
    return ::fdatasync(fd_) == 0;
  }
  // Marks the write of a row of step `k` of the booking in progress (`row` A article, L location, S serial;
  // of voucher step `k`: G the voucher, P its redemption)
  // as begun (phase 1) or done (2). Not synced: the marks tell the start-up check after a kill which
  // rows the booking had written (the operating system keeps the write); after a power cut the values
  // tell. Without the journal open nothing is marked, and the booking stops before the row's write.
  // A done mark waits for the next write to the journal: the next row's begin mark, write_marks(), the
  // next flush() or the commit.
  bool mark(size_t k, char row, int phase) {
    if (fd_ < 0 || !in_progress_) return false;
    const std::string l = line("M", std::to_string(k) + " " + row + " " + std::to_string(phase));
    if (phase == 2) {
      done_marks_ += l;
      return true;
    }
    std::string text = std::move(done_marks_);
    done_marks_.clear();
    return write_at_end(text + l);
  }
  // Writes the done marks still waiting (not synced, as every mark).
  bool write_marks() {
    if (done_marks_.empty()) return true;
    if (fd_ < 0 || !in_progress_ || !write_at_end(done_marks_)) return false;
    done_marks_.clear();
    return true;
  }
  // The booking's appended records and its done mark, synced: the booking is complete and stays, whatever
  // happens next.
  bool commit(const std::vector<RowImage>& images) {
    if (fd_ < 0 || !in_progress_) return false;
    std::string text = done_marks_ + pending_;
    for (const RowImage& im : images) text += image_line(im);
    text += line("D", "");
    write_point("journal");
    if (!write_at_end(text)) return false;
    write_point("journal sync");
    if (::fdatasync(fd_) != 0) return false;
    pending_.clear();
    done_marks_.clear();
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
    done_marks_.clear();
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
    bool foreign = false;
    fd_ = sys::open_own_file(file, O_RDWR, 0644, &foreign);
    if (foreign) {
      // A link, FIFO or folder in the journal's place is none of the register's: named, left as it is, and
      // no booking goes without its journal.
      shared::ERRBUCH("BUCHUNGSJOURNAL " + file + " ERROR");
      return false;
    }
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
  std::string done_marks_;  // done marks not yet written (see mark)
};

Journal& journal();

// The records the booking in progress appended, for its commit.
extern std::vector<RowImage> g_images;

// Notes the files of `t` a booking changes: the table, with `indexes` every index file attached, and its
// memo file when `memo` and the table has a memo field.
void note_changed(dbf::Table* t, bool indexes, bool memo);

// Bookings committed since the last checkpoint, at most, before one is made at the end of a booking (the
// register makes one whenever it waits for the cashier, too).
constexpr int kCheckpointAfter = 16;

// Flushes what bookings changed (every booking table with `all_tables`, else the files they noted) and
// then empties the journal.
bool checkpoint(bool all_tables);

// The receipt number about to be taken, with the receipt tables' row counts before its rows.
NumberStep number_step(int64_t number, dbf::Table* kt2, dbf::Table* kt3, dbf::Table* kt5);

}  // namespace reg::booking_internal
