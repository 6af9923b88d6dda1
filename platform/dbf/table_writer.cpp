#include "platform/dbf/table_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/dbf/endian.h"

namespace dbf {
namespace {

// The note file: a directory of one 8-byte entry per slot (record number in the low half, the valid area
// 1 or 2 above it; 0 = no note), then two note areas per slot. Slots are taken from the first on, so the
// file holds the directory and the areas of as many slots as writers had the table open at one time.
constexpr int kNoteSlots = 512;
constexpr size_t kNoteDirBytes = 4096;  // kNoteSlots entries
constexpr size_t kNoteAreaBytes = 16384;
constexpr size_t kNoteHead = 8;  // length and check sum of the note in an area

uint64_t area_at(int slot, int area) { return kNoteDirBytes + (2 * static_cast<uint64_t>(slot) + area - 1) * kNoteAreaBytes; }

std::atomic<int64_t> g_slot_wait_ms{2000};
std::atomic<int64_t> g_check_interval_ms{kNoteCheckInterval.count()};

std::function<void(const std::string&)>& repair_log_target() {
  static std::function<void(const std::string&)> log;
  return log;
}

uint32_t note_sum(const unsigned char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

std::string note_path(const std::string& table_path) {
  size_t slash = table_path.find_last_of('/');
  size_t dot = table_path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return table_path + ".NTJ";
  const bool lower = dot + 1 < table_path.size() && table_path[dot + 1] >= 'a' && table_path[dot + 1] <= 'z';
  return table_path.substr(0, dot) + (lower ? ".ntj" : ".NTJ");
}

void add_once(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

}  // namespace

void set_repair_log(std::function<void(const std::string&)> log) { repair_log_target() = std::move(log); }

void repair_log(const std::string& text) {
  if (repair_log_target()) repair_log_target()(text);
}

Status settle_entries(NtxIndex& ntx, uint32_t r, const std::string* key, const std::vector<std::string>& others) {
  Status s;
  int have = 0;
  if (key) {
    bool ok = false;
    s = ntx.seek(*key, ok);
    while (s.ok() && ok && ntx.current().key == *key) {
      have += ntx.current().recno == r;
      s = ntx.next(ok);
    }
    if (s.ok() && have == 0) {
      s = ntx.insert(*key, r);
      if (s.ok()) s = ntx.end_write();
      if (s.ok()) s = ntx.begin_write();
    }
  }
  for (; s.ok() && have > 1; --have) s = ntx.remove(*key, r);
  for (const auto& k : others) {
    if (key && k == *key) continue;
    for (bool removed = true; s.ok() && removed;) s = ntx.remove(k, r, &removed);
  }
  return s;
}

void set_note_slot_wait(std::chrono::milliseconds wait) { g_slot_wait_ms = wait.count(); }

void set_note_check_interval(std::chrono::milliseconds interval) { g_check_interval_ms = interval.count(); }

bool ChangeNotes::due() {
  const auto now = std::chrono::steady_clock::now();
  if (now - looked_ < std::chrono::milliseconds(g_check_interval_ms.load())) return false;
  looked_ = now;
  return true;
}

Status ChangeNotes::open(const std::string& table_path) {
  close();
  path_ = note_path(table_path);
  attached_ = true;
  // The file is made by the first writer that needs a note: a table only read (an archive being checked, a
  // copy on a medium) gets none.
  found();
  looked_ = std::chrono::steady_clock::now();  // this was a look: the next is due after the interval
  claimed_ = false;  // a slot is taken only when this table writes its first note
  area_ = 0;
  return Status::ok_status();
}

bool ChangeNotes::found() {
  // Between changes, a note file put in the place of the one open here is the one to look at.
  if (file_.is_open() && (!published_ || done_) && !file_.under_its_name()) leave_replaced();
  if (file_.is_open()) return true;
  return attached_ && open_file().ok();
}

void ChangeNotes::leave_replaced() {
  // Another file was put under the name (by another writer, a restore, anything): notes written here
  // from now on would be read by nobody. This open's slot and note there go, and it notes under the name.
  // A note about a change that may still need it (one that failed half way) stays until the next note,
  // which names the same keys, stands in the file under the name (so does such a note left in a file
  // before this one, while this one holds none).
  repair_log("NOTES " + path_ + ": another note file was put under the name, the changes are noted in it from now on");
  if (published_ && !done_) {
    let_go_replaced();
    replaced_ = std::move(file_);
    replaced_own_ = own_;
    replaced_needed_ = true;
  } else {
    clear_entry(file_, published_ ? own_ : -1);
  }
  own_ = -1;
  claimed_ = false;
  published_ = false;
  done_ = false;
  area_ = 0;
  told_short_ = false;
  told_foreign_ = false;
}

void ChangeNotes::clear_entry(File& f, int slot) {
  if (f.is_open() && slot >= 0) {
    const unsigned char zero[8] = {};
    f.write(uint64_t(slot) * 8, zero, sizeof zero);  // failing, it is replayed as a note left behind
  }
  f.close();
}

void ChangeNotes::let_go_replaced() {
  clear_entry(replaced_, replaced_own_);
  replaced_own_ = -1;
  replaced_needed_ = false;
}

Status ChangeNotes::open_file() {
  // Never through a link, only a plain file; and one whose directory entries each name area 1 or 2 (or
  // none), no longer than a note file grows: a note file as any writer leaves it, also one cut short, or
  // one read while a writer changes an entry (its 8 bytes hold an area either way). A copy of the folder
  // made with links (as backups and snapshots do) gives it a second name: it stays the table's note file,
  // which the writers that have it open go on noting in. A file of several names that holds no directory
  // yet is no note file anyone wrote: it may be any empty file elsewhere.
  File f;
  Status s = f.open_own(path_, false, true);
  uint64_t size = 0, names = 1;
  if (s.ok()) s = f.size(size);
  if (s.ok()) s = f.names(names);
  if (s.ok() && names > 1 && size < kNoteDirBytes) {
    s = Status::corrupt(path_ + ": a file of " + std::to_string(names) + " names");
  }
  if (s.ok() && size > kNoteDirBytes + 2 * uint64_t{kNoteSlots} * kNoteAreaBytes) {
    s = Status::corrupt(path_ + ": longer than a note file");
  }
  if (s.ok()) {
    unsigned char raw[kNoteDirBytes];
    size_t got = 0;
    s = f.read_some(0, raw, sizeof raw, got);
    for (size_t i = 0; s.ok() && i + 8 <= got; i += 8) {
      if (get32(raw + i + 4) > 2) s = Status::corrupt(path_ + ": a file whose directory is not a note file's");
    }
  }
  if (s.ok()) {
    file_ = std::move(f);
    return s;
  }
  if (s.code() == Status::Code::kCorrupt && !told_foreign_) {
    told_foreign_ = true;
    repair_log("NOTES " + s.message() + ", not a note file: neither read nor written");
  }
  return s;
}

Status ChangeNotes::replace_foreign() {
  // A new note file takes the place of what is under the name (a link is replaced itself; what it leads to
  // keeps every byte, and nothing is made where it leads). Writers that find the same do this one at a
  // time, each looking at the name again first: the first replaces it, the others open what it made, so
  // that every writer of the table notes in the same file.
  const std::string fresh = path_ + ".new";
  Status s = with_folder_locked(path_, [&] {
    Status r = open_file();
    if (r.code() == Status::Code::kNotFound) r = file_.open_own(path_, true);  // taken away meanwhile
    if (r.code() != Status::Code::kCorrupt) return r;
    File made;
    r = remove_file(fresh);  // one left by a writer that died here
    if (r.ok()) r = made.open_own(fresh, true);
    made.close();
    if (r.ok()) r = replace_file(fresh, path_);
    if (!r.ok()) {
      remove_file(fresh);
      return r;
    }
    repair_log("NOTES " + path_ + ": a new note file put in its place (the name only; whatever it led to is left as it was)");
    return open_file();
  });
  if (!s.ok()) repair_log("NOTES " + path_ + ": no note file can be made (" + s.message() + "), the change was not written");
  return s;
}

bool ChangeNotes::read_dir(uint64_t* dir) {
  std::memset(dir, 0, kNoteDirBytes);
  if (!found()) return false;
  size_t got = 0;
  unsigned char raw[kNoteDirBytes];
  if (!file_.read_some(0, raw, sizeof raw, got).ok()) return false;
  if (got > 0 && got < sizeof raw && !told_short_) {
    // Cut short (a copy put over the live file): what is missing reads as no note, the notes it lost are
    // gone (the indexes are then checked as after a power cut), and the next note written makes it whole.
    // Nothing here sets its length: a file is only ever made longer by the writes of notes, so that no
    // process cuts off what another has just written (a file just made by another writer is empty).
    told_short_ = true;
    repair_log("NOTES " + path_ + ": damaged (" + std::to_string(got) + " bytes, shorter than its directory), made anew by the next note");
  }
  for (int i = 0; i < kNoteSlots; ++i) dir[i] = get32(raw + 8 * i) | static_cast<uint64_t>(get32(raw + 8 * i + 4)) << 32;
  return true;
}

Status ChangeNotes::claim() {
  if (file_.is_open() && !file_.under_its_name()) leave_replaced();
  if (claimed_) return Status::ok_status();
  if (!attached_) return Status::invalid("no note file");
  if (!file_.is_open()) {
    Status s = file_.open_own(path_, true);
    if (s.code() == Status::Code::kInvalid) s = open_file();  // another process made it meanwhile, or it is none
    if (s.code() == Status::Code::kCorrupt) s = replace_foreign();
    if (!s.ok()) return s;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_slot_wait_ms.load());
  for (bool told = false;; told = true) {
    for (int i = 0; i < kNoteSlots; ++i) {
      if (!file_.lock(i, 1, true, false)) continue;
      // Under the slot's lock nobody changes its entry.
      unsigned char e[8] = {1};
      size_t got = 0;
      if (file_.read_some(uint64_t(i) * 8, e, sizeof e, got).ok() &&
          (got < sizeof e || std::all_of(std::begin(e), std::end(e), [](unsigned char b) { return b == 0; }))) {
        own_ = i;
        claimed_ = true;
        if (told) repair_log("NOTES " + path_ + ": slot " + std::to_string(i) + " free again, the change goes on");
        return Status::ok_status();
      }
      file_.unlock(i, 1);  // a note left behind: for take
    }
    // Every slot is held by a writer or holds a note left behind: a change is never made unnoted.
    if (!told) repair_log("NOTES " + path_ + ": every one of the " + std::to_string(kNoteSlots) + " note slots is taken, the change waits");
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  repair_log("NOTES " + path_ + ": no note slot came free, the change was not written");
  return Status::locked(path_ + ": every note slot is taken");
}

void ChangeNotes::close() {
  clear_entry(file_, published_ ? own_ : -1);
  let_go_replaced();
  own_ = -1;
  done_ = false;
  claimed_ = false;
  attached_ = false;
  published_ = false;
  told_short_ = false;
  told_foreign_ = false;
  told_skipped_.clear();
}

void ChangeNotes::put(const void* data, size_t n) {
  if (overflow_ || note_.size() + n > kNoteAreaBytes - kNoteHead) {
    overflow_ = true;
    return;
  }
  note_.append(static_cast<const char*>(data), n);
}

void ChangeNotes::put16(size_t n) {
  unsigned char b[2];
  dbf::put16(b, static_cast<uint16_t>(n));
  put(b, 2);
}

void ChangeNotes::start(uint32_t recno) {
  note_.clear();
  overflow_ = own_ < 0;
  recno_ = recno;
  unsigned char b[4];
  put32(b, recno);
  put(b, 4);
  put16(0);  // the number of index files, counted up by add_index
}

void ChangeNotes::add_index(const std::string& name) {
  bump(4);
  put16(name.size());
  put(name.data(), name.size());
  count_at_ = note_.size();
  put16(0);  // the number of keys, counted up by add_key
}

void ChangeNotes::add_key(const std::string& key) {
  put16(key.size());
  put(key.data(), key.size());
  bump(count_at_);
}

void ChangeNotes::bump(size_t at) {
  if (overflow_) return;
  auto* p = reinterpret_cast<unsigned char*>(note_.data()) + at;
  dbf::put16(p, static_cast<uint16_t>(get16(p) + 1));
}

Status ChangeNotes::publish() {
  if (overflow_) {
    repair_log("NOTES " + path_ + ": the note of record " + std::to_string(recno_) + " does not fit its slot, the change was not written");
    return Status::invalid(path_ + ": the note of record " + std::to_string(recno_) + " is too long");
  }
  std::string a(kNoteHead, '\0');
  put32(reinterpret_cast<unsigned char*>(a.data()), static_cast<uint32_t>(note_.size()));
  put32(reinterpret_cast<unsigned char*>(a.data()) + 4,
        note_sum(reinterpret_cast<const unsigned char*>(note_.data()), note_.size()));
  a += note_;
  if (published_ && done_) {
    // The note in place is about a change that is complete: the new one takes its place in one write. A
    // writer killed during it leaves a note that fails its check sum, about a change not yet begun.
    Status s = file_.write(area_at(own_, area_), a.data(), a.size());
    if (s.ok()) done_ = false;
    return s;
  }
  // The note in place may be needed (a change that failed half way and is tried again): the new one goes
  // into the other area, complete before the entry names it; the entry changes in one write of 8 bytes,
  // so a killed writer leaves the note before or this one.
  const int area = area_ == 1 ? 2 : 1;
  Status s = file_.write(area_at(own_, area), a.data(), a.size());
  unsigned char e[8];
  put32(e, recno_);
  put32(e + 4, static_cast<uint32_t>(area));
  if (s.ok()) s = file_.write(uint64_t(own_) * 8, e, sizeof e);
  if (!s.ok()) return s;
  if (replaced_needed_) let_go_replaced();
  area_ = area;
  published_ = true;
  done_ = false;
  return s;
}

Status ChangeNotes::clear() {
  // The note stays in place until the next one or the close: a complete change replayed does no harm,
  // and the next note then needs one write instead of three.
  done_ = true;
  return Status::ok_status();
}

uint32_t ChangeNotes::note_record(int slot, uint64_t e) {
  // The entry names the record of the note it was written with; a note written in its place since (after
  // a complete change) names its own, right after its length and check sum.
  const int area = static_cast<int>(e >> 32);
  unsigned char b[4];
  size_t got = 0;
  if ((area == 1 || area == 2) && file_.read_some(area_at(slot, area) + kNoteHead, b, sizeof b, got).ok() && got == sizeof b) {
    return get32(b);
  }
  return static_cast<uint32_t>(e);
}

bool ChangeNotes::others(uint32_t recno, bool* any) {
  if (any) *any = false;
  uint64_t dir[kNoteSlots];
  if (!read_dir(dir)) return false;
  bool found = false;
  for (int i = 0; i < kNoteSlots; ++i) {
    if (dir[i] == 0 || i == own_) continue;
    if (any) *any = true;
    found = found || recno == 0 || note_record(i, dir[i]) == recno;
  }
  return found;
}

bool ChangeNotes::next(uint32_t recno, int& slot, uint32_t& q) {
  uint64_t dir[kNoteSlots];
  if (!read_dir(dir)) return false;
  for (int i = slot < 0 ? 0 : slot + 1; i < kNoteSlots; ++i) {
    const uint64_t e = dir[i];
    if (e == 0 || i == own_) continue;
    const uint32_t r = note_record(i, e);
    if (recno != 0 && r != recno) continue;
    slot = i;
    q = r;
    return true;
  }
  return false;
}

bool ChangeNotes::take(int i, uint32_t q, Note& out) {
  if (!file_.lock(i, 1, true, false)) return false;  // its writer is alive
  // As it stands now that nobody can change it.
  unsigned char raw[8] = {};
  size_t got = 0;
  const uint64_t e = file_.read_some(uint64_t(i) * 8, raw, sizeof raw, got).ok() && got == sizeof raw
          ? get32(raw) | static_cast<uint64_t>(get32(raw + 4)) << 32
          : 0;
  if (e == 0) {  // replayed by another process meanwhile
    file_.unlock(i, 1);
    return false;
  }
  const int area = static_cast<int>(e >> 32);
  bool good = e != 0 && (area == 1 || area == 2);
  unsigned char head[kNoteHead] = {};
  std::string body;
  if (good) good = file_.read_some(area_at(i, area), head, sizeof head, got).ok() && got == sizeof head;
  const size_t len = good ? get32(head) : 0;
  good = good && len >= 6 && len <= kNoteAreaBytes - kNoteHead;
  if (good) {
    body.resize(len);
    good = file_.read_some(area_at(i, area) + kNoteHead, body.data(), len, got).ok() && got == len &&
           get32(head + 4) == note_sum(reinterpret_cast<const unsigned char*>(body.data()), len);
  }
  out = Note();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data());
  const unsigned char* end = p + body.size();
  auto take16 = [&](size_t& v) {
    if (end - p < 2) return false;
    v = get16(p);
    p += 2;
    return true;
  };
  auto take_bytes = [&](size_t n, std::string& v) {
    if (static_cast<size_t>(end - p) < n) return false;
    v.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  };
  if (good) {
    out.recno = get32(p);
    p += 4;
    if (out.recno != q) {  // its writer went on to another record before it died: for a later round
      file_.unlock(i, 1);
      return false;
    }
    size_t n = 0;
    good = good && take16(n);
    for (size_t j = 0; good && j < n; ++j) {
      IndexKeys ik;
      size_t l = 0, keys = 0;
      good = take16(l) && take_bytes(l, ik.name) && take16(keys);
      for (size_t k = 0; good && k < keys; ++k) {
        std::string key;
        good = take16(l) && take_bytes(l, key);
        ik.keys.push_back(std::move(key));
      }
      out.indexes.push_back(std::move(ik));
    }
  }
  if (!good) {
    // Torn by a power cut or cut short: nothing to replay (the indexes are checked as after any power cut).
    if (e != 0) {
      repair_log("NOTES " + path_ + ": damaged note of record " + std::to_string(static_cast<uint32_t>(e)) + " in slot " +
                 std::to_string(i) + " dropped");
      const unsigned char zero[8] = {};
      file_.write(uint64_t(i) * 8, zero, sizeof zero);
    }
    file_.unlock(i, 1);
    return false;
  }
  return true;
}

void ChangeNotes::release(int slot, bool replayed) {
  if (replayed) {
    const unsigned char zero[8] = {};
    file_.write(uint64_t(slot) * 8, zero, sizeof zero);
  }
  file_.unlock(slot, 1);
}

std::string ChangeNotes::index_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ChangeNotes::plain_index_name(const std::string& name) {
  if (name.size() <= 4 || name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return ext == ".NTX";
}

void ChangeNotes::skipped(uint32_t recno, const std::string& name) {
  if (std::find(told_skipped_.begin(), told_skipped_.end(), name) != told_skipped_.end()) return;
  told_skipped_.push_back(name);
  repair_log("NOTES " + path_ + ": the note of record " + std::to_string(recno) + " names " + name +
             ", an index not attached here: left out, for an open that has it attached");
}

void RecordWriter::forget() {
  // A note of a record given up stays until the next note replaces it or the table is closed: until then
  // the one who locks the record next, or opens the table after it was closed, puts its entries right.
  pending_ = 0;
  left_.clear();
}

namespace {

// The keys of every entry of record `r` in `ntx` (inside a write scope): for an index that did not hold the
// record where its key on disk says, whatever stands for it is found by a walk.
Status keys_of(NtxIndex& ntx, uint32_t r, std::vector<std::string>& found) {
  found.clear();
  bool ok = false;
  Status s = ntx.first(ok);
  while (s.ok() && ok) {
    if (ntx.current().recno == r) found.push_back(ntx.current().key);
    s = ntx.next(ok);
  }
  return s;
}

}  // namespace

Status RecordWriter::add_new(const KeyUpkeep& k, bool look) {
  Status s = k.ntx->begin_write();
  if (!s.ok()) return s;
  bool there = false;
  // After a failed attempt the key may be in already; a key is never put in twice for one record.
  if (look) s = k.ntx->locate(k.new_key, pending_, there);
  if (s.ok() && !there) s = k.ntx->insert(k.new_key, pending_);
  if (!s.ok()) {
    k.ntx->abort_write();
    return s;
  }
  return k.ntx->end_write();
}

Status RecordWriter::drop_old(const KeyUpkeep& k, const std::string& table, bool retry, const std::vector<std::string>& left) {
  // Keys that may stand for the record and must go: the old one and whatever an earlier attempt left.
  const uint32_t r = pending_;
  std::vector<std::string> out;
  if (k.old_in) out.push_back(k.old_key);
  for (const auto& key : left) add_once(out, key);
  if (k.new_in) out.erase(std::remove(out.begin(), out.end(), k.new_key), out.end());
  if (out.empty()) return Status::ok_status();

  Status s = k.ntx->begin_write();
  if (!s.ok()) return s;
  bool stale = false;
  for (const auto& key : out) {
    if (!s.ok()) break;
    bool removed = false;
    s = k.ntx->remove(key, r, &removed);
    // The record as it stood on disk had no entry under its key: the index holds a stale entry for it,
    // or none (left by a program that died while changing it). Whatever stands for it goes but its one
    // entry under the new key.
    if (s.ok() && !removed && !retry && k.old_in && key == k.old_key) stale = true;
  }
  if (s.ok() && stale) {
    std::vector<std::string> found;
    s = keys_of(*k.ntx, r, found);
    if (s.ok()) s = settle_entries(*k.ntx, r, k.new_in ? &k.new_key : nullptr, found);
    if (s.ok()) {
      repair_log("INDEX " + ChangeNotes::index_name(k.ntx->path()) + " RECORD " + std::to_string(r) + " TABLE " +
                 ChangeNotes::index_name(table) + ": no entry under its key, the record's entries made anew");
    }
  }
  if (!s.ok()) {
    k.ntx->abort_write();  // nothing of a change that could not be made is written
    return s;
  }
  return k.ntx->end_write();
}

Status RecordWriter::commit(File& file, uint64_t offset, uint32_t r, const std::string& rec, bool appended,
                            const std::vector<KeyUpkeep>& keys, bool& indexes_written) {
  indexes_written = false;
  if (pending_ != r) forget();
  const bool retry = pending_ == r;
  pending_ = r;  // until this attempt has succeeded

  // The indexes this commit changes: the key changed or went in or out, or an earlier attempt left keys.
  std::vector<const KeyUpkeep*> changing;
  for (const auto& k : keys) {
    auto it = left_.find(k.ntx);
    const bool leftovers = it != left_.end() && !it->second.empty();
    const bool changed = appended ? k.new_in : (k.old_in != k.new_in || (k.new_in && k.old_key != k.new_key));
    if (changed || leftovers) changing.push_back(&k);
  }

  // The note goes in before the first write. A change of the indexes is never made unnoted: without a
  // slot, or when the note cannot be written, the commit fails before its first write and stays pending.
  Status s;
  if (notes_ && !changing.empty()) {
    s = notes_->claim();
    if (!s.ok()) return s;
    notes_->start(r);
    for (const KeyUpkeep* k : changing) {
      notes_->add_index(ChangeNotes::index_name(k->ntx->path()));
      if (k->old_in) notes_->add_key(k->old_key);
      if (k->new_in) notes_->add_key(k->new_key);
      auto it = left_.find(k->ntx);
      if (it != left_.end()) {
        for (const auto& key : it->second) notes_->add_key(key);
      }
    }
    s = notes_->publish();
    if (!s.ok()) return s;
  }

  // New keys in, the record, old keys out: at every moment each index holds an entry under the key of
  // the record as it stands on disk, so a writer stopped anywhere leaves extra entries, never a missing
  // one, and another program changing this record finds its key. Whatever a failed write may have left
  // is remembered per index for the retry.
  for (const KeyUpkeep* k : changing) {
    if (!k->new_in) continue;
    auto& left = left_[k->ntx];
    if (k->old_in) add_once(left, k->old_key);
    add_once(left, k->new_key);
    indexes_written = true;
    s = add_new(*k, retry);
    if (!s.ok()) return s;
  }
  s = file.write(offset, rec.data(), rec.size());
  if (!s.ok()) return s;
  for (const KeyUpkeep* k : changing) {
    auto& left = left_[k->ntx];
    if (k->old_in) add_once(left, k->old_key);
    if (k->new_in) add_once(left, k->new_key);
    indexes_written = true;
    s = drop_old(*k, file.path(), retry, left);
    if (!s.ok()) return s;
  }
  if (notes_) s = notes_->clear();
  if (s.ok()) forget();
  return s;
}

}  // namespace dbf
