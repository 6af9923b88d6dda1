#include "platform/dbf/table_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "platform/dbf/endian.h"

namespace dbf {
namespace {

// The note file: a directory of one 8-byte entry per slot (record number in the low half, the valid area
// 1 or 2 above it; 0 = no note), then two note areas per slot. The file is as long as all of them from the
// start, but holds disk blocks only where notes were written.
constexpr int kNoteSlots = 128;
constexpr size_t kNoteDirBytes = 4096;
constexpr size_t kNoteAreaBytes = 16384;
constexpr size_t kNoteFileBytes = kNoteDirBytes + 2 * kNoteSlots * kNoteAreaBytes;
constexpr size_t kNoteHead = 8;  // length and check sum of the note in an area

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

Status ChangeNotes::open(const std::string& table_path) {
  close();
  path_ = note_path(table_path);
  attached_ = true;
  // The file is made by the first writer that needs a note: a table only read (an archive being checked, a
  // copy on a medium) gets none. One found is grown, should it be shorter (made by a process that died
  // before it grew it), only when a slot is taken or it is mapped: a table only read costs no more than the
  // open and the directory read that looks for notes left behind.
  found();
  sized_ = false;
  // A slot is taken only when this table writes its first note.
  claimed_ = false;
  area_ = 0;
  return Status::ok_status();
}

bool ChangeNotes::found() {
  if (file_.is_open()) return true;
  return attached_ && file_.open(path_).ok();
}

bool ChangeNotes::sized() {
  if (sized_) return true;
  uint64_t size = 0;
  Status s = file_.size(size);
  if (s.ok() && size < kNoteFileBytes) s = file_.truncate(kNoteFileBytes);  // only ever grows: no data is cut
  sized_ = s.ok();
  return sized_;
}

bool ChangeNotes::can_write() {
  if (claimed_) return own_ >= 0;
  if (attached_ && !file_.is_open()) {
    Status s = file_.open(path_, true);
    if (s.code() == Status::Code::kInvalid) s = file_.open(path_);  // another process made it meanwhile
  }
  if (!file_.is_open() || !sized()) return false;
  claimed_ = true;  // with no slot free now, this open goes unnoted (as it did when slots were taken at open)
  for (int i = 0; i < kNoteSlots; ++i) {
    if (!file_.lock(i, 1, true, false)) continue;
    // Under the slot's lock nobody changes its entry.
    unsigned char e[8] = {1};
    if (file_.read(static_cast<uint64_t>(i) * 8, e, sizeof e).ok() &&
        std::all_of(std::begin(e), std::end(e), [](unsigned char b) { return b == 0; })) {
      own_ = i;
      return true;
    }
    file_.unlock(i, 1);  // a note left behind: for take_dead
  }
  return false;
}

bool ChangeNotes::mapped() {
  if (!map_ && found() && sized() && !file_.map(kNoteFileBytes, map_).ok()) map_ = nullptr;
  return map_ != nullptr;
}

void ChangeNotes::close() {
  File::unmap(map_, kNoteFileBytes);
  map_ = nullptr;
  own_ = -1;
  claimed_ = false;
  sized_ = false;
  attached_ = false;
  file_.close();
}

void ChangeNotes::put(const void* data, size_t n) {
  if (overflow_ || fill_ + n > kNoteAreaBytes - kNoteHead) {
    overflow_ = true;
    return;
  }
  const int area = area_ == 1 ? 2 : 1;
  std::memcpy(map_ + kNoteDirBytes + (2 * own_ + area - 1) * kNoteAreaBytes + kNoteHead + fill_, data, n);
  fill_ += n;
}

void ChangeNotes::put16(size_t n) {
  unsigned char b[2];
  dbf::put16(b, static_cast<uint16_t>(n));
  put(b, 2);
}

void ChangeNotes::start(uint32_t recno) {
  fill_ = 0;
  overflow_ = own_ < 0 || !mapped();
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
  count_at_ = fill_;
  put16(0);  // the number of keys, counted up by add_key
}

void ChangeNotes::add_key(const std::string& key) {
  put16(key.size());
  put(key.data(), key.size());
  bump(count_at_);
}

void ChangeNotes::bump(size_t at) {
  if (overflow_) return;
  unsigned char* note = map_ + kNoteDirBytes + (2 * own_ + (area_ == 1 ? 2 : 1) - 1) * kNoteAreaBytes + kNoteHead;
  dbf::put16(note + at, static_cast<uint16_t>(get16(note + at) + 1));
}

bool ChangeNotes::publish() {
  if (overflow_) return false;
  const int area = area_ == 1 ? 2 : 1;
  unsigned char* a = map_ + kNoteDirBytes + (2 * own_ + area - 1) * kNoteAreaBytes;
  put32(a, static_cast<uint32_t>(fill_));
  put32(a + 4, note_sum(a + kNoteHead, fill_));
  // The note is complete before the entry names it.
  std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(map_)[own_])
      .store(recno_ | (static_cast<uint64_t>(area) << 32), std::memory_order_release);
  area_ = area;
  return true;
}

void ChangeNotes::clear() {
  if (own_ < 0 || !map_) return;  // unmapped: nothing was published
  std::atomic_ref<uint64_t> e(reinterpret_cast<uint64_t*>(map_)[own_]);
  if (e.load(std::memory_order_relaxed) != 0) e.store(0, std::memory_order_release);
}

bool ChangeNotes::others(uint32_t recno) {
  if (!mapped()) return false;
  auto* dir = reinterpret_cast<uint64_t*>(map_);
  for (int i = 0; i < kNoteSlots; ++i) {
    uint64_t e = std::atomic_ref<uint64_t>(dir[i]).load(std::memory_order_acquire);
    if (e != 0 && i != own_ && (recno == 0 || static_cast<uint32_t>(e) == recno)) return true;
  }
  return false;
}

bool ChangeNotes::take_dead(uint32_t recno, int& slot, Note& out) {
  if (!map_) {
    // Not mapped yet: the directory read tells whether any note is there at all.
    unsigned char dir[kNoteSlots * 8];
    if (!found() || !file_.read(0, dir, sizeof dir).ok()) return false;
    bool any = false;
    for (int i = 0; i < kNoteSlots && !any; ++i) {
      any = i != own_ && std::any_of(dir + 8 * i, dir + 8 * i + 8, [](unsigned char b) { return b != 0; });
    }
    if (!any || !mapped()) return false;
  }
  auto* dir = reinterpret_cast<uint64_t*>(map_);
  for (int i = slot < 0 ? 0 : slot + 1; i < kNoteSlots; ++i) {
    std::atomic_ref<uint64_t> entry(dir[i]);
    uint64_t e = entry.load(std::memory_order_acquire);
    if (e == 0 || i == own_ || (recno != 0 && static_cast<uint32_t>(e) != recno)) continue;
    if (!file_.lock(i, 1, true, false)) continue;  // its writer is alive
    e = entry.load(std::memory_order_acquire);     // as it stands now that nobody can change it
    const int area = static_cast<int>(e >> 32);
    bool good = e != 0 && (area == 1 || area == 2);
    const unsigned char* a = map_ + kNoteDirBytes + (2 * i + area - 1) * kNoteAreaBytes;
    size_t len = good ? get32(a) : 0;
    good = good && len >= 6 && len <= kNoteAreaBytes - kNoteHead && get32(a + 4) == note_sum(a + kNoteHead, len);
    out = Note();
    const unsigned char* p = a + kNoteHead;
    const unsigned char* end = p + len;
    auto take16 = [&](size_t& v) {
      if (end - p < 2) return false;
      v = get16(p);
      p += 2;
      return true;
    };
    auto take = [&](size_t n, std::string& v) {
      if (static_cast<size_t>(end - p) < n) return false;
      v.assign(reinterpret_cast<const char*>(p), n);
      p += n;
      return true;
    };
    if (good) {
      out.recno = get32(p);
      p += 4;
      good = out.recno == static_cast<uint32_t>(e);
      size_t n = 0;
      good = good && take16(n);
      for (size_t j = 0; good && j < n; ++j) {
        IndexKeys ik;
        size_t l = 0, keys = 0;
        good = take16(l) && take(l, ik.name) && take16(keys);
        for (size_t k = 0; good && k < keys; ++k) {
          std::string key;
          good = take16(l) && take(l, key);
          ik.keys.push_back(std::move(key));
        }
        out.indexes.push_back(std::move(ik));
      }
    }
    if (!good) {
      // Torn by a power cut: nothing to replay (the indexes are checked as after any power cut).
      if (e != 0) entry.store(0, std::memory_order_release);
      file_.unlock(i, 1);
      continue;
    }
    slot = i;
    return true;
  }
  return false;
}

void ChangeNotes::release(int slot, bool replayed) {
  if (replayed) std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(map_)[slot]).store(0, std::memory_order_release);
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

void RecordWriter::forget() {
  // A note of a record given up stays until the next note replaces it or the table is closed: until then
  // the one who locks the record next, or opens the table after it was closed, puts its entries right.
  pending_ = 0;
  left_.clear();
}

namespace {

std::function<void(const std::string&)>& repair_log_target() {
  static std::function<void(const std::string&)> log;
  return log;
}

// Removes every entry of record `r` from `ntx` but one of `keep` (when given); inside a write scope. For an
// index that did not hold the record where its key on disk says: whatever stands for it is found by a walk.
Status remove_all_of(NtxIndex& ntx, uint32_t r, const std::string* keep, bool& kept) {
  kept = false;
  std::vector<std::string> found;
  bool ok = false;
  Status s = ntx.first(ok);
  while (s.ok() && ok) {
    if (ntx.current().recno == r) found.push_back(ntx.current().key);
    s = ntx.next(ok);
  }
  for (const auto& key : found) {
    if (!s.ok()) break;
    if (keep && !kept && key == *keep) {
      kept = true;
      continue;
    }
    s = ntx.remove(key, r);
  }
  return s;
}

}  // namespace

void set_repair_log(std::function<void(const std::string&)> log) { repair_log_target() = std::move(log); }

void repair_log(const std::string& text) {
  if (repair_log_target()) repair_log_target()(text);
}

Status RecordWriter::update(const KeyUpkeep& k, const std::string& table, uint32_t r, bool retry,
                            std::vector<std::string>& left) {
  // Keys that may stand for r and must go: the old one and whatever an earlier attempt left.
  std::vector<std::string> out;
  if (k.old_in) out.push_back(k.old_key);
  for (const auto& key : left) add_once(out, key);
  if (k.new_in) out.erase(std::remove(out.begin(), out.end(), k.new_key), out.end());

  Status s = k.ntx->begin_write();
  if (!s.ok()) return s;
  bool stale = false;
  for (const auto& key : out) {
    if (!s.ok()) break;
    bool removed = false;
    s = k.ntx->remove(key, r, &removed);
    // The record as it stands on disk has no entry under its key: the index holds a stale entry for it,
    // or none (left by a program that died while changing it). Whatever stands for it goes, so that it
    // ends with exactly its one entry.
    if (s.ok() && !removed && !retry && k.old_in && key == k.old_key) stale = true;
  }
  bool there = false;
  if (s.ok() && stale) {
    s = remove_all_of(*k.ntx, r, k.new_in ? &k.new_key : nullptr, there);
    if (s.ok()) {
      repair_log("INDEX " + ChangeNotes::index_name(k.ntx->path()) + " RECORD " + std::to_string(r) + " TABLE " +
                 ChangeNotes::index_name(table) + ": no entry under its key, the record's entries made anew");
    }
  }
  if (s.ok() && k.new_in && !there) {
    if (retry) s = k.ntx->locate(k.new_key, r, there);  // an earlier attempt may have put it in already
    if (s.ok() && !there) s = k.ntx->insert(k.new_key, r);
  }
  if (!s.ok()) {
    k.ntx->abort_write();  // nothing of a change that could not be made is written
  } else {
    s = k.ntx->end_write();
  }
  if (s.ok()) {
    left.clear();
    if (k.new_in) left.push_back(k.new_key);
  } else {
    // Some, all or none of the writes reached the file: any of these keys may stand now.
    if (k.old_in) add_once(left, k.old_key);
    if (k.new_in) add_once(left, k.new_key);
  }
  return s;
}

Status RecordWriter::commit(File& file, uint64_t offset, uint32_t r, const std::string& rec, bool appended,
                            const std::vector<KeyUpkeep>& keys, bool& indexes_written) {
  indexes_written = false;
  if (pending_ != r) forget();
  const bool retry = pending_ == r;
  pending_ = r;  // until this attempt has succeeded

  auto update_indexes = [&]() -> Status {
    for (const auto& k : keys) {
      auto it = left_.find(k.ntx);
      bool leftovers = it != left_.end() && !it->second.empty();
      bool changed = appended ? k.new_in : (k.old_in != k.new_in || (k.new_in && k.old_key != k.new_key));
      if (!changed && !leftovers) continue;
      indexes_written = true;
      Status s = update(k, file.path(), r, retry, left_[k.ntx]);
      if (!s.ok()) return s;  // the indexes after it stay as they were: the retry takes them on
    }
    return Status::ok_status();
  };

  // The note goes in before the first write (also that of the record: the indexes still hold its old keys).
  if (notes_ && notes_->can_write()) {
    bool any = false;
    for (const auto& k : keys) {
      auto it = left_.find(k.ntx);
      bool leftovers = it != left_.end() && !it->second.empty();
      bool changed = appended ? k.new_in : (k.old_in != k.new_in || (k.new_in && k.old_key != k.new_key));
      if (!changed && !leftovers) continue;
      if (!any) notes_->start(r);
      any = true;
      notes_->add_index(ChangeNotes::index_name(k.ntx->path()));
      if (k.old_in) notes_->add_key(k.old_key);
      if (k.new_in) notes_->add_key(k.new_key);
      if (leftovers) {
        for (const auto& key : it->second) notes_->add_key(key);
      }
    }
    if (any) notes_->publish();
  }

  Status s;
  if (appended) {
    // Keys first, then the record turns live: a crash in between leaves an invisible record.
    s = update_indexes();
    if (s.ok()) s = file.write(offset, rec.data(), rec.size());
  } else {
    s = file.write(offset, rec.data(), rec.size());
    if (s.ok()) s = update_indexes();
  }
  if (s.ok()) {
    forget();
    if (notes_) notes_->clear();
  }
  return s;
}

}  // namespace dbf
