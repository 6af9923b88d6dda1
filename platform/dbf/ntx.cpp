#include "platform/dbf/ntx.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_set>

#include "platform/dbf/collate.h"
#include "platform/dbf/endian.h"
#include "platform/xbase/number.h"

namespace dbf {
namespace {

constexpr size_t kCacheLimit = 16384;  // pages kept per index before the cache is emptied
constexpr int kMaxDepth = 64;           // deeper than this means a loop in a damaged file
// Within this time of a check no program can have made 65,536 changes of an index (each is a locked write
// of a page and of the header, well over a microsecond apiece, one writer at a time), so the 16-bit change
// counter alone tells whether the cached pages are still good.
constexpr int64_t kCounterSafeNs = 10'000'000;

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Spreads the reader lock bytes of different processes over the pool. Asked of the system once: a
// process forked later keeps its parent's seed, which only makes the two likelier to share a byte (shared
// read locks on one byte never conflict).
uint32_t process_seed() {
  static const uint32_t seed = static_cast<uint32_t>(::getpid()) * 2654435761u;
  return seed;
}

// An index closed in this process keeps the inner pages of its tree that it read (when they are no more
// than this many: a million keys need some eight hundred) for its next open, and so many indexes are kept
// (the one closed longest ago goes first): an index opened for every receipt then reads its upper levels
// once, not at every open.
constexpr size_t kParkedPages = 2048;
constexpr size_t kParkedIndexes = 8;
// File times may advance only once per clock tick (a few milliseconds), and on some file systems only in
// whole seconds (file_time_step_ns): a stamp whose change time lay at least a tick and a step back when
// it was read is surely left behind by any later write, also one that keeps the header, the size and the
// modification time (set back after it), and by any file put in its place.
constexpr int64_t kFileTimeTickNs = 25'000'000;

uint16_t max_keys_for(uint16_t key_size) {
  int m = 1022 / (key_size + 10) - 1;
  if (m > 2 && (m % 2) == 1) --m;
  return static_cast<uint16_t>(m);
}

}  // namespace

std::string ntx_number_key(double value, int size, int decimals) {
  std::string t = xbase::num_to_text(value, size, decimals);
  if (t.size() != static_cast<size_t>(size)) t.resize(size, ' ');
  bool negative = false;
  for (char& c : t) {
    if (c == ' ') {
      c = '0';
    } else if (c == '-') {
      c = '0';
      negative = true;
    }
  }
  if (negative) {
    for (char& c : t) {
      if (c >= '0' && c <= '9') c = static_cast<char>(0x2C - (c - '0'));
    }
  }
  return t;
}

void NtxIndex::sort_entries(const NtxSpec& spec, std::vector<NtxEntry>& entries) {
  size_t k = spec.key_size;
  for (auto& e : entries) e.key.resize(k, ' ');
  std::sort(entries.begin(), entries.end(), [&](const NtxEntry& a, const NtxEntry& b) {
    int c = key_compare(reinterpret_cast<const unsigned char*>(a.key.data()),
                        reinterpret_cast<const unsigned char*>(b.key.data()), k);
    if (spec.descending) c = -c;
    if (c != 0) return c < 0;
    return a.recno < b.recno;
  });
  if (spec.unique) {
    auto same = [&](const NtxEntry& a, const NtxEntry& b) { return a.key == b.key; };
    entries.erase(std::unique(entries.begin(), entries.end(), same), entries.end());
  }
}

Status NtxIndex::create(const std::string& path, const NtxSpec& spec, const std::vector<NtxEntry>& entries) {
  if (spec.key_size < 1 || spec.key_size > kNtxMaxKey) {
    return Status::invalid(path + ": key size " + std::to_string(spec.key_size) + " is outside 1..256");
  }
  if (spec.key_text.empty() || spec.key_text.size() > kNtxMaxExpr || spec.for_text.size() > kNtxMaxExpr) {
    return Status::invalid(path + ": key or condition text empty or longer than 255 characters");
  }
  const uint16_t k = spec.key_size;
  const uint16_t m = max_keys_for(k);
  const uint32_t item = k + 8u;
  const uint32_t base = 2u * (m + 2u);

  std::vector<std::array<unsigned char, kNtxPage>> pages;  // pages[0] is the header
  pages.emplace_back();
  pages[0].fill(0);
  auto new_page = [&]() -> uint32_t {
    pages.emplace_back();
    auto& p = pages.back();
    p.fill(0);
    for (int i = 0; i <= m; ++i) put16(p.data() + 2 + 2 * i, static_cast<uint16_t>(base + i * item));
    return static_cast<uint32_t>((pages.size() - 1) * kNtxPage);
  };
  struct Item {
    uint32_t child;
    uint32_t recno;
    const std::string* key;
  };
  auto fill = [&](uint32_t off, const Item* items, size_t n, uint32_t last_child) {
    auto& p = pages[off / kNtxPage];
    put16(p.data(), static_cast<uint16_t>(n));
    for (size_t i = 0; i <= n; ++i) {
      unsigned char* s = p.data() + get16(p.data() + 2 + 2 * i);
      if (i < n) {
        put32(s, items[i].child);
        put32(s + 4, items[i].recno);
        std::memcpy(s + 8, items[i].key->data(), k);
      } else {
        put32(s, last_child);
      }
    }
  };
  std::vector<Item> level;
  level.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.key.size() != k) return Status::invalid(path + ": key of wrong length");
    level.push_back({0, e.recno, &e.key});
  }
  uint32_t trailing = 0;
  uint32_t root = 0;
  for (;;) {
    size_t n = level.size();
    size_t p = (n + 1 + m) / (m + 1);
    if (p <= 1) {
      root = new_page();
      fill(root, level.data(), n, trailing);
      break;
    }
    size_t keys = n - (p - 1);
    size_t each = keys / p, extra = keys % p;
    std::vector<Item> upper;
    upper.reserve(p - 1);
    size_t idx = 0;
    uint32_t last_page = 0;
    for (size_t j = 0; j < p; ++j) {
      size_t cnt = each + (j < extra ? 1 : 0);
      uint32_t off = new_page();
      uint32_t last_child = (j + 1 < p) ? level[idx + cnt].child : trailing;
      fill(off, level.data() + idx, cnt, last_child);
      if (j + 1 < p) {
        upper.push_back({off, level[idx + cnt].recno, level[idx + cnt].key});
        idx += cnt + 1;
      } else {
        idx += cnt;
      }
      last_page = off;
    }
    level = std::move(upper);
    trailing = last_page;
  }

  unsigned char* h = pages[0].data();
  put16(h, spec.for_text.empty() ? 0x0006 : 0x0007);
  put16(h + 2, 1);
  put32(h + 4, root);
  put32(h + 8, 0);
  put16(h + 12, static_cast<uint16_t>(item));
  put16(h + 14, k);
  put16(h + 16, spec.key_decimals);
  put16(h + 18, m);
  put16(h + 20, static_cast<uint16_t>(m / 2));
  std::memcpy(h + 22, spec.key_text.data(), spec.key_text.size());
  h[278] = spec.unique ? 1 : 0;
  h[280] = spec.descending ? 1 : 0;
  std::memcpy(h + 282, spec.for_text.data(), spec.for_text.size());

  // An existing file is replaced only while nobody else has it open: another station would go on writing
  // its changes into a file that nobody reads any more. Its exclusive open lock is held until the new file
  // has taken its place, so that no one opens the old one meanwhile.
  File old;
  Status s = old.open(path);
  if (s.ok()) {
    if (!old.flock_exclusive()) {
      return Status::locked(path + ": in use by another program; an index is rebuilt only while no one else has it open");
    }
  } else if (s.code() != Status::Code::kNotFound) {
    return s;
  }
  const bool replace = old.is_open();
  // The new index is written completely beside the old one and flushed, then takes its name in one step:
  // a failed or interrupted rebuild leaves the old index as it was.
  std::string target = replace ? path + ".new" : path;
  if (replace) ::unlink(target.c_str());  // left over by an interrupted rebuild (we hold the index exclusively)
  File f;
  s = f.open(target, true);
  if (!s.ok()) return s;  // nothing created, nothing to take back
  if (!f.flock_exclusive()) s = Status::locked(target + ": held by another program");
  std::string buf;
  buf.resize(pages.size() * kNtxPage);
  for (size_t i = 0; i < pages.size(); ++i) std::memcpy(buf.data() + i * kNtxPage, pages[i].data(), kNtxPage);
  if (s.ok()) s = f.write(0, buf.data(), buf.size());
  if (s.ok() && replace) s = f.sync();
  if (s.ok() && replace) s = replace_file(target, path);
  if (!s.ok()) ::unlink(target.c_str());
  return s;
}

Status NtxIndex::open(const std::string& path, bool exclusive) {
  close();
  Status s = file_.open(path);
  if (!s.ok()) return s;
  exclusive_ = exclusive;
  if (!(exclusive ? file_.flock_exclusive() : file_.flock_shared())) {
    file_.close();
    return Status::locked(path + ": held by another program");
  }
  rng_ = process_seed() ^ static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
  if (rng_ == 0) rng_ = 1;
  // The header is read without a lock: its key, sizes and texts change only when the file is rebuilt (a
  // new file, refused while we hold it open), and the change counter, root and free list seen here are
  // read again under the lock of the first read or change, which drops whatever they do not match. A
  // header that looks damaged may be a writer's header write half read: it is read again under a reader's
  // lock before it is called damaged.
  s = read_header_full();
  if (!s.ok() && !exclusive_) {
    file_.lock(kNtxLockPool + (rng_ & 0xFFFF), 1, false, true);
    s = read_header_full();
    file_.unlock(kNtxLockPool + (rng_ & 0xFFFF), 1);
  }
  if (!s.ok()) {
    file_.close();
    return s;
  }
  // Pages this process kept from an earlier open are checked again under the lock of the first read or
  // change, as every cached page is.
  unpark();
  return s;
}

struct NtxIndex::Parked {
  FileStamp stamp;  // the file's (it names the file, too) when the pages were known good
  uint16_t signature = 0, version = 0;
  uint32_t root = 0, free = 0;
  std::unordered_map<uint32_t, std::unique_ptr<Page>> pages;
};

namespace {
std::mutex g_parked_mutex;
}  // namespace

void NtxIndex::park() {
  // Only pages known good under the stamp: after a write of ours the file's time moved on unseen.
  if (!stamp_known_ || in_write_ || cache_.empty() || stamp_.ino == 0) return;
  // Written just before (within the same step of the file's times): a change since is not told apart.
  if (stamp_wall_ns_ - stamp_.ctime_ns < kFileTimeTickNs + file_time_step_ns(stamp_)) return;
  Parked p;
  p.stamp = stamp_;
  p.signature = signature_;
  p.version = version_;
  p.root = root_;
  p.free = free_;
  // The inner pages: a seek reads most of them again, while the leaves it reads are mostly new ones.
  for (auto it = cache_.begin(); it != cache_.end();) {
    it = it->second && child(*it->second, 0) != 0 ? std::next(it) : cache_.erase(it);
  }
  if (cache_.empty() || cache_.size() > kParkedPages) return;
  p.pages = std::move(cache_);
  cache_.clear();
  std::lock_guard<std::mutex> lock(g_parked_mutex);
  auto& list = parked_list();
  list.remove_if([&](const Parked& q) { return q.stamp.dev == p.stamp.dev && q.stamp.ino == p.stamp.ino; });
  list.push_front(std::move(p));
  if (list.size() > kParkedIndexes) list.pop_back();
}

void NtxIndex::unpark() {
  std::lock_guard<std::mutex> lock(g_parked_mutex);
  auto& list = parked_list();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->stamp.dev != stamp_.dev || it->stamp.ino != stamp_.ino) continue;
    // Any change since, by anyone, moved the file's change time on, whatever it did to the header, the size
    // and the modification time; so did a file put in its place, also under the same inode number.
    if (it->stamp == stamp_ && it->signature == signature_ && it->version == version_ && it->root == root_ &&
        it->free == free_) {
      cache_ = std::move(it->pages);
      ++generation_;
    }
    list.erase(it);
    return;
  }
}

// Newest first; never destroyed, so that indexes closed at the exit still find it.
std::list<NtxIndex::Parked>& NtxIndex::parked_list() {
  static auto* list = new std::list<Parked>();
  return *list;
}

void NtxIndex::close() {
  release_reads();
  if (file_.is_open()) park();
  file_.close();
  cache_.clear();
  stack_.clear();
  have_current_ = false;
  ++generation_;
}

Status NtxIndex::read_header_full() {
  unsigned char h[kNtxHeaderSize];
  const std::string& p = file_.path();
  Status s = file_.read(0, h, sizeof h);
  if (!s.ok()) return Status::corrupt(p + ": index header is truncated");
  // The file's size checks the root; with its time it is also the stamp the cached pages are known by.
  FileStamp stamp;
  s = file_.stamp(stamp);
  if (!s.ok()) return s;
  const int64_t stamp_wall = wall_ns();
  const uint64_t size = stamp.size;
  auto bad = [&](const std::string& why) { return Status::corrupt(p + ": index header is damaged (" + why + ")"); };
  uint16_t sig = get16(h);
  if (!((sig & 0x0006) == 0x0006 || sig == 0x0003) || (sig & 0x7000)) return bad("signature");
  uint16_t item = get16(h + 12), k = get16(h + 14), m = get16(h + 18);
  if (k < 1 || k > kNtxMaxKey) return bad("key size");
  if (item != k + 8) return bad("item size");
  if (m < 2 || 2u + (m + 1u) * (k + 10u) > kNtxPage) return bad("keys per page");
  uint32_t root = get32(h + 4), fr = get32(h + 8);
  if (root == 0 || root % kNtxPage || root + kNtxPage > size) return bad("root page");
  if (fr % kNtxPage) return bad("free list");
  if (h[22] < 0x20 || h[22] >= 0x7F) return bad("key expression");
  const char* key = reinterpret_cast<const char*>(h + 22);
  const char* cond = reinterpret_cast<const char*>(h + 282);
  spec_.key_text.assign(key, strnlen(key, 256));
  spec_.for_text.assign(cond, strnlen(cond, 256));
  if (spec_.key_text.size() > kNtxMaxExpr || spec_.for_text.size() > kNtxMaxExpr) return bad("expression length");
  spec_.key_size = k;
  spec_.key_decimals = get16(h + 16);
  spec_.unique = h[278] != 0;
  spec_.descending = h[280] != 0;
  signature_ = sig;
  version_ = get16(h + 2);
  root_ = root;
  free_ = fr;
  max_keys_ = m;
  half_ = get16(h + 20);
  item_size_ = item;
  drop_cache();
  checked_at_ = monotonic_ns();
  stamp_known_ = true;
  stamp_ = stamp;
  stamp_wall_ns_ = stamp_wall;
  return Status::ok_status();
}

void NtxIndex::drop_cache() {
  cache_.clear();
  ++generation_;
}

Status NtxIndex::refresh_header() {
  if (exclusive_) return Status::ok_status();
  unsigned char h[12];
  Status s = file_.read(0, h, sizeof h);
  if (!s.ok()) return Status::corrupt(file_.path() + ": index header is truncated");
  uint16_t sig = get16(h), ver = get16(h + 2);
  uint32_t root = get32(h + 4), fr = get32(h + 8);
  // The change counter has 16 bits: after 65,536 changes it is back where it was. The file's change time,
  // which every change moves on and no program sets back, tells such a change apart (also one whose writer
  // set the modification time back); the stamp is asked for when the last check lies so far back that the
  // counter could have come round since (or when the header tells a change).
  const int64_t checked = monotonic_ns();
  const bool same_header = sig == signature_ && ver == version_ && root == root_ && fr == free_;
  const bool ask = !same_header || checked - checked_at_ >= kCounterSafeNs;
  FileStamp now = stamp_;
  int64_t wall = 0;
  if (ask) {
    s = file_.stamp(now);
    if (!s.ok()) return s;
    wall = wall_ns();
  }
  checked_at_ = checked;
  if (!same_header || (ask && (!stamp_known_ || now != stamp_))) {
    if (root == 0 || root % kNtxPage || fr % kNtxPage) {
      return Status::corrupt(file_.path() + ": index header is damaged (root page)");
    }
    signature_ = sig;
    version_ = ver;
    root_ = root;
    free_ = fr;
    stamp_ = now;
    stamp_known_ = true;
    ++reloads_;
    drop_cache();
  }
  if (ask && stamp_known_ && now == stamp_) stamp_wall_ns_ = wall;
  return Status::ok_status();
}

Status NtxIndex::begin_read() {
  if (!file_.is_open()) return Status::invalid("index is not open");
  if (cache_.size() > kCacheLimit) drop_cache();
  if (held_reads_) return Status::ok_status();  // checked when the hold began; no writer since
  if (!exclusive_) {
    locked_base_only_ = (++read_count_ % 16) == 0;
    if (locked_base_only_) {
      file_.lock(kNtxLockBase, 1, true, true);
    } else {
      rng_ ^= rng_ << 13;
      rng_ ^= rng_ >> 17;
      rng_ ^= rng_ << 5;
      file_.lock(kNtxLockPool + (rng_ & 0xFFFF), 1, false, true);
    }
  }
  Status s = refresh_header();
  if (!s.ok()) end_read();
  return s;
}

void NtxIndex::end_read() {
  if (exclusive_ || held_reads_) return;
  if (locked_base_only_) {
    file_.unlock(kNtxLockBase, 1);
  } else {
    file_.unlock(kNtxLockPool + (rng_ & 0xFFFF), 1);
  }
}

Status NtxIndex::begin_write() {
  if (!file_.is_open()) return Status::invalid("index is not open");
  if (held_reads_) {
    // A writer of another process may hold the writer's byte and wait for this reader's lock: it goes
    // first, and the hold is taken again once the change is written.
    release_reads();
    resume_after_write_ = true;
  }
  if (cache_.size() > kCacheLimit) drop_cache();
  if (!exclusive_) {
    if (!file_.lock(kNtxLockBase, kNtxLockPoolLen + 1, true, false)) {
      file_.lock(kNtxLockBase, 1, true, true);
      file_.lock(kNtxLockPool, kNtxLockPoolLen, true, true);
    }
  }
  Status s = refresh_header();
  alloc_end_ = 0;  // the end of the file is asked for only when a page must be added
  if (!s.ok()) {
    if (!exclusive_) file_.unlock(kNtxLockBase, kNtxLockPoolLen + 1);
    resume_reads();
    return s;
  }
  in_write_ = true;
  root_at_begin_ = root_;
  free_at_begin_ = free_;
  header_dirty_ = false;
  dirty_.clear();
  fresh_.clear();
  released_.clear();
  return s;
}

Status NtxIndex::end_write() {
  Status s;
  if (in_write_) {
    // Pages taken out of the tree join the free list only now, after everything that replaced them.
    std::vector<uint32_t> released = std::move(released_);
    released_.clear();
    const uint32_t free_taken = free_;  // the free list without the pages this change took from it
    for (uint32_t off : released) {
      Page* p = nullptr;
      if (load(off, p).ok()) free_page(off, *p);
    }
    // Order of writes: new pages (nothing references them yet), then the changed pages of the tree
    // (children before parents; an insert changes exactly one), then a new root in the header, then the
    // pages that left the tree as free pages, then the header that puts them on the free list. Another
    // program's writer takes free pages by the header's head and the link in each page, whatever the
    // page holds: so a page joins the list only once it reads as a free page, and it is written as one
    // only once no page of the tree and no root in the header refers to it. A crash at any point leaves
    // a valid tree and a free list outside it; at worst pages are lost to the file.
    std::vector<uint32_t> order = fresh_;
    for (uint32_t off : dirty_) {
      bool is_fresh = std::find(fresh_.begin(), fresh_.end(), off) != fresh_.end();
      bool is_released = std::find(released.begin(), released.end(), off) != released.end();
      if (!is_fresh && !is_released) order.push_back(off);
    }
    auto write_page = [&](uint32_t off) -> Status {
      auto it = cache_.find(off);
      if (it == cache_.end()) return Status::ok_status();
      return file_.write(off, it->second->raw, kNtxPage);
    };
    bool changed = !order.empty() || header_dirty_ || !released.empty();
    const uint16_t next_version = static_cast<uint16_t>(version_ + 1);
    // The first 12 header bytes: signature, the next change counter, root and free list.
    auto write_header = [&](uint32_t root, uint32_t free_head) {
      unsigned char h[12];
      put16(h, signature_);
      put16(h + 2, next_version);
      put32(h + 4, root);
      put32(h + 8, free_head);
      return file_.write(0, h, sizeof h);
    };
    // Exclusively open, no one else reads along; yet pages taken off the free list leave it before they
    // are written into the tree, so that the file never names a page of the tree as free.
    const bool counted_first = changed && (!exclusive_ || free_taken != free_at_begin_);
    if (counted_first) {
      // The change counter goes up before any page is written, and the pages this change takes from the
      // free list leave it in the same write. Should this process die half way, every other program sees
      // at its next lock that the index changed and reads its pages again (holding copies of the pages
      // from before, it would change the tree as it was: free and reuse pages that pages written here
      // refer to, so that entries of records nobody changed are lost or shown twice), and no page that
      // the tree may refer to now is left on the free list: the next change would link its freed pages
      // to it, and once emptied in the tree it would be taken again while still in use. A page taken and
      // not yet referred to is lost to the file at worst.
      s = write_header(root_at_begin_, free_taken);
    }
    for (uint32_t off : order) {
      if (!s.ok()) break;
      s = write_page(off);
    }
    // A root that grew or shrank: until the header names the new one, the old root is in the tree.
    if (s.ok() && root_ != root_at_begin_ && !released.empty()) s = write_header(root_, free_taken);
    for (uint32_t off : released) {
      if (!s.ok()) break;
      s = write_page(off);
    }
    // The header's root and free list, when they changed (the counter is there already when shared).
    if (s.ok() && changed && (!counted_first || header_dirty_ || !released.empty())) {
      s = write_header(root_, free_);
    }
    if (s.ok() && changed) version_ = next_version;
    // The cached pages are what is on disk now; the file's time moved on by our own writes (it is asked
    // for again only should the next check come late, see refresh_header).
    if (s.ok() && changed) {
      checked_at_ = monotonic_ns();
      stamp_known_ = false;
    }
    if (!s.ok()) {
      // What is on disk is unknown now: read everything again next time.
      signature_ = 0;
      drop_cache();
    }
  }
  in_write_ = false;
  dirty_.clear();
  fresh_.clear();
  if (!exclusive_) file_.unlock(kNtxLockBase, kNtxLockPoolLen + 1);
  resume_reads();
  return s;
}

void NtxIndex::abort_write() {
  // Nothing of the scope's changes is written; the cached pages may hold them, so they are dropped.
  in_write_ = false;
  dirty_.clear();
  fresh_.clear();
  released_.clear();
  signature_ = 0;
  drop_cache();
  if (!exclusive_) file_.unlock(kNtxLockBase, kNtxLockPoolLen + 1);
  resume_reads();
}

Status NtxIndex::hold_reads() {
  if (held_reads_ || exclusive_) return Status::ok_status();
  Status s = begin_read();
  held_reads_ = s.ok();
  return s;
}

void NtxIndex::release_reads() {
  resume_after_write_ = false;
  if (!held_reads_) return;
  held_reads_ = false;
  end_read();
}

void NtxIndex::resume_reads() {
  if (!resume_after_write_) return;
  resume_after_write_ = false;
  hold_reads();
}

int NtxIndex::count(const Page& p) const { return get16(p.raw); }
uint16_t NtxIndex::slot(const Page& p, int i) const { return get16(p.raw + 2 + 2 * i); }
uint32_t NtxIndex::child(const Page& p, int i) const { return get32(p.raw + slot(p, i)); }
uint32_t NtxIndex::recno_at(const Page& p, int i) const { return get32(p.raw + slot(p, i) + 4); }
const unsigned char* NtxIndex::key_at(const Page& p, int i) const { return p.raw + slot(p, i) + 8; }

int NtxIndex::cmp(const unsigned char* stored, std::string_view value) const {
  int c = key_compare_prefix(stored, spec_.key_size, value);
  return spec_.descending ? -c : c;
}

Status NtxIndex::check_page(uint32_t off, const Page& p) const {
  int n = count(p);
  auto bad = [&](const std::string& why) {
    return Status::corrupt(file_.path() + ": index page at offset " + std::to_string(off) + " is damaged (" + why + ")");
  };
  if (n > max_keys_) return bad("key count");
  const uint32_t base = 2u * (max_keys_ + 2u);
  // The header check at open keeps max_keys_ + 1 slots of at least 11 bytes inside a page.
  bool seen[kNtxPage / 8] = {};
  for (int i = 0; i <= max_keys_; ++i) {
    uint32_t s = slot(p, i);
    if (s < base || (s - base) % item_size_ != 0 || s + item_size_ > kNtxPage) return bad("slot table");
    uint32_t j = (s - base) / item_size_;
    if (j > max_keys_ || seen[j]) return bad("slot table");
    seen[j] = true;
  }
  for (int i = 0; i <= n; ++i) {
    uint32_t c = child(p, i);
    if (c % kNtxPage != 0 || (c != 0 && c == off)) return bad("child reference");
  }
  return Status::ok_status();
}

Status NtxIndex::load(uint32_t off, Page*& out) {
  auto it = cache_.find(off);
  if (it != cache_.end()) {
    out = it->second.get();
    return Status::ok_status();
  }
  if (off == 0 || off % kNtxPage != 0) {
    return Status::corrupt(file_.path() + ": index refers to a page at offset " + std::to_string(off));
  }
  auto page = std::make_unique<Page>();
  Status s = file_.read(off, page->raw, kNtxPage);
  if (!s.ok()) {
    if (s.code() == Status::Code::kCorrupt) {
      return Status::corrupt(file_.path() + ": index page at offset " + std::to_string(off) + " lies beyond the end of the file");
    }
    return s;
  }
  s = check_page(off, *page);
  if (!s.ok()) return s;
  out = page.get();
  cache_.emplace(off, std::move(page));
  return Status::ok_status();
}

void NtxIndex::init_page(Page& p) const {
  std::memset(p.raw, 0, kNtxPage);
  const uint32_t base = 2u * (max_keys_ + 2u);
  for (int i = 0; i <= max_keys_; ++i) put16(p.raw + 2 + 2 * i, static_cast<uint16_t>(base + i * item_size_));
}

void NtxIndex::mark_dirty(uint32_t off) {
  if (std::find(dirty_.begin(), dirty_.end(), off) == dirty_.end()) dirty_.push_back(off);
}

Status NtxIndex::alloc_page(uint32_t& off, Page*& out) {
  if (free_ != 0) {
    Page* p = nullptr;
    Status s = load(free_, p);
    if (!s.ok()) return s;
    uint32_t next = get32(p->raw + slot(*p, 0));
    if (count(*p) != 0 || next % kNtxPage != 0) {
      // A page on the free list that holds keys may be in use (a crash between a page reuse and the
      // header write, or another program's stale count): never reuse it; drop the free list instead.
      free_ = 0;
      header_dirty_ = true;
      return alloc_page(off, out);
    }
    off = free_;
    free_ = next;
    header_dirty_ = true;
    init_page(*p);
    fresh_.push_back(off);
    out = p;
    return Status::ok_status();
  }
  if (alloc_end_ == 0) {
    uint64_t size = 0;
    Status s = file_.size(size);
    if (!s.ok()) return s;
    alloc_end_ = std::max<uint64_t>(kNtxPage, (size + kNtxPage - 1) / kNtxPage * kNtxPage);
  }
  if (alloc_end_ + kNtxPage > 0xFFFFFFFFull) return Status::invalid(file_.path() + ": index file is full");
  off = static_cast<uint32_t>(alloc_end_);
  alloc_end_ += kNtxPage;
  auto page = std::make_unique<Page>();
  init_page(*page);
  out = page.get();
  cache_[off] = std::move(page);
  fresh_.push_back(off);
  return Status::ok_status();
}

void NtxIndex::free_page(uint32_t off, Page& p) {
  put16(p.raw, 0);
  put32(p.raw + slot(p, 0), free_);
  free_ = off;
  header_dirty_ = true;
  mark_dirty(off);
}

void NtxIndex::page_insert(Page& p, int pos, uint32_t child_ptr, uint32_t recno, const unsigned char* key) {
  int n = count(p);
  uint16_t spare = slot(p, n + 1);
  std::memmove(p.raw + 2 + 2 * (pos + 1), p.raw + 2 + 2 * pos, 2 * (n + 1 - pos));
  put16(p.raw + 2 + 2 * pos, spare);
  put32(p.raw + spare, child_ptr);
  put32(p.raw + spare + 4, recno);
  std::memcpy(p.raw + spare + 8, key, spec_.key_size);
  put16(p.raw, static_cast<uint16_t>(n + 1));
}

void NtxIndex::page_remove(Page& p, int pos) {
  int n = count(p);
  uint16_t freed = slot(p, pos);
  std::memmove(p.raw + 2 + 2 * pos, p.raw + 2 + 2 * (pos + 1), 2 * (n - pos));
  put16(p.raw + 2 + 2 * n, freed);
  put16(p.raw, static_cast<uint16_t>(n - 1));
}

Status NtxIndex::insert(std::string_view key_in, uint32_t recno) {
  if (!in_write_) return Status::invalid(file_.path() + ": insert outside a write lock");
  std::string key(key_in);
  key.resize(spec_.key_size, ' ');
  std::vector<Frame> path;
  uint32_t off = root_;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxDepth) return Status::corrupt(file_.path() + ": index tree is damaged (loop)");
    Page* p = nullptr;
    Status s = load(off, p);
    if (!s.ok()) return s;
    int n = count(*p);
    int lo = 0, hi = n;  // first entry whose key sorts after `key`
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (cmp(key_at(*p, mid), key) <= 0) lo = mid + 1; else hi = mid;
    }
    if (spec_.unique && lo > 0 && cmp(key_at(*p, lo - 1), key) == 0) return Status::ok_status();
    path.push_back({off, lo});
    uint32_t c = child(*p, lo);
    if (c == 0) break;
    off = c;
  }
  ++generation_;
  return insert_at(path, 0, recno, std::move(key));
}

Status NtxIndex::insert_at(std::vector<Frame>& path, uint32_t child_ptr, uint32_t recno, std::string key) {
  // A full page is never changed in place: its entries go to two new pages, and the one existing page that
  // takes the separator (or the header, for a new root) is written last. Until that single write the file
  // holds the old tree unchanged, so a crash during an insert loses nothing and leaves no half-split page.
  uint32_t right_ptr = 0;  // when set: the entry after the new one (which pointed at the split page) gets it
  for (;;) {
    Frame f = path.back();
    path.pop_back();
    Page* p = nullptr;
    Status s = load(f.page, p);
    if (!s.ok()) return s;
    int n = count(*p);
    if (n < max_keys_) {
      page_insert(*p, f.idx, child_ptr, recno, reinterpret_cast<const unsigned char*>(key.data()));
      if (right_ptr != 0) put32(p->raw + slot(*p, f.idx + 1), right_ptr);
      mark_dirty(f.page);
      return Status::ok_status();
    }
    struct Item {
      uint32_t child, recno;
      std::string key;
    };
    std::vector<Item> items;
    items.reserve(n + 1);
    for (int i = 0; i < n; ++i) {
      if (i == f.idx) items.push_back({child_ptr, recno, key});
      items.push_back({child(*p, i), recno_at(*p, i),
                       std::string(reinterpret_cast<const char*>(key_at(*p, i)), spec_.key_size)});
    }
    if (f.idx == n) items.push_back({child_ptr, recno, key});
    uint32_t last_child = child(*p, n);
    if (right_ptr != 0) {
      if (f.idx < n) items[f.idx + 1].child = right_ptr; else last_child = right_ptr;
    }
    // Of the M + 1 entries the first half goes left, the next one up to the parent, the rest right.
    size_t left = (max_keys_ + 1) / 2;
    uint32_t left_off = 0, right_off = 0;
    Page* lp = nullptr;
    Page* rp = nullptr;
    s = alloc_page(left_off, lp);
    if (s.ok()) s = alloc_page(right_off, rp);
    if (!s.ok()) return s;
    for (size_t i = 0; i < left; ++i) {
      page_insert(*lp, static_cast<int>(i), items[i].child, items[i].recno,
                  reinterpret_cast<const unsigned char*>(items[i].key.data()));
    }
    put32(lp->raw + slot(*lp, static_cast<int>(left)), items[left].child);
    for (size_t i = left + 1; i < items.size(); ++i) {
      page_insert(*rp, static_cast<int>(i - left - 1), items[i].child, items[i].recno,
                  reinterpret_cast<const unsigned char*>(items[i].key.data()));
    }
    put32(rp->raw + slot(*rp, count(*rp)), last_child);
    release_page(f.page);
    Item up = std::move(items[left]);
    if (path.empty()) {
      uint32_t root_off = 0;
      Page* top = nullptr;
      s = alloc_page(root_off, top);
      if (!s.ok()) return s;
      page_insert(*top, 0, left_off, up.recno, reinterpret_cast<const unsigned char*>(up.key.data()));
      put32(top->raw + slot(*top, 1), right_off);
      root_ = root_off;
      header_dirty_ = true;
      return Status::ok_status();
    }
    child_ptr = left_off;
    right_ptr = right_off;
    recno = up.recno;
    key = std::move(up.key);
  }
}

void NtxIndex::release_page(uint32_t off) {
  if (std::find(released_.begin(), released_.end(), off) == released_.end()) released_.push_back(off);
}

Status NtxIndex::rewrite_page(uint32_t old, const Page& content, uint32_t& off) {
  Page* p = nullptr;
  if (std::find(fresh_.begin(), fresh_.end(), old) != fresh_.end()) {
    // Made in this scope: nothing on disk refers to it yet.
    off = old;
    Status s = load(old, p);
    if (s.ok()) std::memcpy(p->raw, content.raw, kNtxPage);
    return s;
  }
  Status s = alloc_page(off, p);
  if (!s.ok()) return s;
  std::memcpy(p->raw, content.raw, kNtxPage);
  release_page(old);
  return s;
}

Status NtxIndex::remove(std::string_view key_in, uint32_t recno, bool* removed) {
  if (removed) *removed = false;
  if (!in_write_) return Status::invalid(file_.path() + ": remove outside a write lock");
  std::string key(key_in);
  key.resize(spec_.key_size, ' ');
  bool ok = false;
  Status s = locate(key, recno, ok);
  if (!s.ok() || !ok) return s;
  // path[i]: the page at level i (0 = root) and the child taken there; at the bottom, the entry taken out.
  std::vector<Frame> path = stack_;
  const size_t top = path.size() - 1;  // the level of the entry
  const int at = path[top].idx;
  Page* p = nullptr;
  s = load(path[top].page, p);
  if (!s.ok()) return s;
  const bool inner = child(*p, at) != 0 && child(*p, at + 1) != 0;
  if (inner) {
    // An entry of an inner page is replaced by its in-order predecessor, which leaves its leaf instead.
    s = prev(ok);
    if (!s.ok()) return s;
    if (!ok || stack_.size() <= path.size() || stack_[top].page != path[top].page) {
      return Status::corrupt(file_.path() + ": index tree is damaged (no predecessor at page offset " +
                             std::to_string(path[top].page) + ")");
    }
    path = stack_;
  }
  // The change is made on copies of the pages of the path (and of the siblings it takes in), from the
  // bottom up. Every page below the topmost one it changes goes to a new page; that topmost page is
  // written in place, last (or only the header changes, when the root shrinks): until that single write
  // the file holds the old tree, after it the new one (see end_write).
  const size_t bottom = path.size() - 1;
  std::vector<Page> work(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    s = load(path[i].page, p);
    if (!s.ok()) return s;
    work[i] = *p;
  }
  {
    Page& b = work[bottom];
    const int i = path[bottom].idx;
    const uint32_t pred_left = child(b, i);
    const uint32_t pred_recno = recno_at(b, i);
    const std::string pred_key(reinterpret_cast<const char*>(key_at(b, i)), spec_.key_size);
    page_remove(b, i);
    if (pred_left != 0) put32(b.raw + slot(b, i), pred_left);
    if (inner) {
      unsigned char* e = work[top].raw + slot(work[top], at);
      put32(e + 4, pred_recno);
      std::memcpy(e + 8, pred_key.data(), spec_.key_size);
    }
  }
  struct Item {
    uint32_t child, recno;
    std::string key;
  };
  auto fill = [&](Page& out, const Item* items, int n, uint32_t last_child) {
    init_page(out);
    for (int i = 0; i < n; ++i) {
      page_insert(out, i, items[i].child, items[i].recno, reinterpret_cast<const unsigned char*>(items[i].key.data()));
    }
    put32(out.raw + slot(out, n), last_child);
  };
  // A page that fell below half full (as every other writer of these files keeps them) takes entries from
  // a sibling through their separator in the parent, or merges with it when the two fit one page; the
  // parent that lost a separator so is looked at in turn. Every leaf stays at one depth.
  const int min_fill = std::max(1, max_keys_ / 2);
  std::vector<bool> shrunk(path.size(), false);
  shrunk[bottom] = true;
  for (size_t i = bottom;; --i) {
    Page& w = work[i];
    const uint32_t old = path[i].page;
    if (i > 0 && shrunk[i] && count(w) < min_fill) {
      Page& up = work[i - 1];
      const int pi = path[i - 1].idx;
      const int si = pi < count(up) ? pi + 1 : pi - 1;
      const uint32_t sib = si >= 0 ? child(up, si) : 0;
      if (sib != 0 && sib != old) {
        Page* sp = nullptr;
        s = load(sib, sp);
        if (!s.ok()) return s;
        const Page sw = *sp;
        const bool right = si > pi;
        const Page& lw = right ? w : sw;
        const Page& rw = right ? sw : w;
        const uint32_t loff = right ? old : sib, roff = right ? sib : old;
        const int sep = std::min(pi, si);
        std::vector<Item> items;
        auto take = [&](const Page& q) {
          for (int k = 0; k < count(q); ++k) {
            items.push_back({child(q, k), recno_at(q, k), std::string(reinterpret_cast<const char*>(key_at(q, k)), spec_.key_size)});
          }
        };
        take(lw);
        items.push_back({child(lw, count(lw)), recno_at(up, sep),
                         std::string(reinterpret_cast<const char*>(key_at(up, sep)), spec_.key_size)});
        take(rw);
        const uint32_t last_child = child(rw, count(rw));
        const int total = static_cast<int>(items.size());
        if (total <= max_keys_) {
          // Merge: the left page takes the separator and the right page's entries; the parent loses one.
          Page m;
          fill(m, items.data(), total, last_child);
          uint32_t off = 0;
          s = rewrite_page(loff, m, off);
          if (!s.ok()) return s;
          release_page(roff);
          page_remove(up, sep);
          put32(up.raw + slot(up, sep), off);
          shrunk[i - 1] = true;
        } else {
          // Borrow: the entries of both and their separator are evened out over the two pages.
          const int a = (total - 1) / 2;
          Page nl, nr;
          fill(nl, items.data(), a, items[a].child);
          fill(nr, items.data() + a + 1, total - a - 1, last_child);
          uint32_t lo = 0, ro = 0;
          s = rewrite_page(loff, nl, lo);
          if (s.ok()) s = rewrite_page(roff, nr, ro);
          if (!s.ok()) return s;
          unsigned char* e = up.raw + slot(up, sep);
          put32(e, lo);
          put32(e + 4, items[a].recno);
          std::memcpy(e + 8, items[a].key.data(), spec_.key_size);
          put32(up.raw + slot(up, sep + 1), ro);
        }
        continue;
      }
      if (count(w) == 0) {
        // No sibling to take from (a tree another program left so): the parent takes the page's only child.
        put32(up.raw + slot(up, pi), child(w, 0));
        release_page(old);
        continue;
      }
    }
    if (i == 0 && count(w) == 0 && child(w, 0) != 0) {
      // The root lost its last entry to a merge: its only child becomes the root.
      root_ = child(w, 0);
      header_dirty_ = true;
      release_page(old);
      break;
    }
    if (i > top) {
      // Below the entry's page, on the way to its predecessor: copied, as its parent changes too.
      uint32_t off = 0;
      s = rewrite_page(old, w, off);
      if (!s.ok()) return s;
      put32(work[i - 1].raw + slot(work[i - 1], path[i - 1].idx), off);
      continue;
    }
    s = load(old, p);
    if (!s.ok()) return s;
    std::memcpy(p->raw, w.raw, kNtxPage);
    mark_dirty(old);
    break;
  }
  ++generation_;
  stack_.clear();
  have_current_ = false;
  if (removed) *removed = true;
  return s;
}

Status NtxIndex::set_current(bool& ok) {
  const Frame& f = stack_.back();
  Page* p = nullptr;
  Status s = load(f.page, p);
  if (!s.ok()) return s;
  cur_.recno = recno_at(*p, f.idx);
  cur_.key.assign(reinterpret_cast<const char*>(key_at(*p, f.idx)), spec_.key_size);
  have_current_ = true;
  stack_generation_ = generation_;
  ok = true;
  return s;
}

Status NtxIndex::descend_left(uint32_t off) {
  while (off != 0) {
    if (stack_.size() > kMaxDepth) return Status::corrupt(file_.path() + ": index tree is damaged (loop)");
    Page* p = nullptr;
    Status s = load(off, p);
    if (!s.ok()) return s;
    stack_.push_back({off, 0});
    off = child(*p, 0);
  }
  return Status::ok_status();
}

Status NtxIndex::descend_right(uint32_t off) {
  while (off != 0) {
    if (stack_.size() > kMaxDepth) return Status::corrupt(file_.path() + ": index tree is damaged (loop)");
    Page* p = nullptr;
    Status s = load(off, p);
    if (!s.ok()) return s;
    int n = count(*p);
    stack_.push_back({off, n});
    off = child(*p, n);
  }
  return Status::ok_status();
}

Status NtxIndex::normalize_forward(bool& ok) {
  ok = false;
  while (!stack_.empty()) {
    Page* p = nullptr;
    Status s = load(stack_.back().page, p);
    if (!s.ok()) return s;
    if (stack_.back().idx < count(*p)) return set_current(ok);
    stack_.pop_back();
  }
  have_current_ = false;
  return Status::ok_status();
}

Status NtxIndex::normalize_backward(bool& ok) {
  ok = false;
  while (!stack_.empty()) {
    if (--stack_.back().idx >= 0) return set_current(ok);
    stack_.pop_back();
  }
  have_current_ = false;
  return Status::ok_status();
}

Status NtxIndex::first(bool& ok) {
  stack_.clear();
  Status s = descend_left(root_);
  if (!s.ok()) return s;
  return normalize_forward(ok);
}

Status NtxIndex::last(bool& ok) {
  stack_.clear();
  Status s = descend_right(root_);
  if (!s.ok()) return s;
  return normalize_backward(ok);
}

Status NtxIndex::seek(std::string_view value, bool& ok) {
  if (value.size() > spec_.key_size) value = value.substr(0, spec_.key_size);
  stack_.clear();
  uint32_t off = root_;
  while (off != 0) {
    if (stack_.size() > kMaxDepth) return Status::corrupt(file_.path() + ": index tree is damaged (loop)");
    Page* p = nullptr;
    Status s = load(off, p);
    if (!s.ok()) return s;
    int lo = 0, hi = count(*p);
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (cmp(key_at(*p, mid), value) < 0) lo = mid + 1; else hi = mid;
    }
    stack_.push_back({off, lo});
    off = child(*p, lo);
  }
  return normalize_forward(ok);
}

Status NtxIndex::locate(std::string_view key, uint32_t recno, bool& ok) {
  std::string k(key);
  k.resize(spec_.key_size, ' ');
  Status s = seek(k, ok);
  while (s.ok() && ok) {
    if (cur_.key != k) {
      ok = false;
      break;
    }
    if (cur_.recno == recno) return s;
    s = next(ok);
  }
  return s;
}

Status NtxIndex::relocate() {
  // The tree changed since the cursor was set: find the current entry again.
  NtxEntry was = cur_;
  bool ok = false;
  Status s = locate(was.key, was.recno, ok);
  if (!s.ok()) return s;
  if (!ok) {
    cur_ = was;
    return Status::not_found("");
  }
  return s;
}

Status NtxIndex::next(bool& ok) {
  ok = false;
  if (!have_current_) return Status::ok_status();
  if (stack_generation_ != generation_ || stack_.empty()) {
    Status s = relocate();
    if (s.code() == Status::Code::kNotFound) {
      std::string key = cur_.key;
      return seek(key, ok);  // the first entry at or after it
    }
    if (!s.ok()) return s;
  }
  Frame& f = stack_.back();
  Page* p = nullptr;
  Status s = load(f.page, p);
  if (!s.ok()) return s;
  ++f.idx;
  uint32_t c = child(*p, f.idx);
  s = descend_left(c);
  if (!s.ok()) return s;
  return normalize_forward(ok);
}

Status NtxIndex::prev(bool& ok) {
  ok = false;
  if (!have_current_) return Status::ok_status();
  if (stack_generation_ != generation_ || stack_.empty()) {
    Status s = relocate();
    if (s.code() == Status::Code::kNotFound) {
      NtxEntry was = cur_;
      s = seek(was.key, ok);
      if (!s.ok()) return s;
      if (!ok) return last(ok);
    } else if (!s.ok()) {
      return s;
    }
  }
  Frame& f = stack_.back();
  Page* p = nullptr;
  Status s = load(f.page, p);
  if (!s.ok()) return s;
  uint32_t c = child(*p, f.idx);
  s = descend_right(c);
  if (!s.ok()) return s;
  return normalize_backward(ok);
}

Status NtxIndex::walk(const std::function<void(const NtxEntry&)>& visit) {
  std::unordered_set<uint32_t> seen;
  std::string last;
  bool have_last = false;
  NtxEntry e;
  int leaf_depth = -1;
  // The shape every writer of these files keeps (and other programs' writers rely on): every leaf at one
  // depth, no inner page with a zero child, no empty page but the root of an empty index.
  auto shape = [&](uint32_t off, const std::string& why) {
    return Status::corrupt(file_.path() + ": index tree is out of shape (page at offset " + std::to_string(off) +
                           " " + why + ")");
  };
  std::function<Status(uint32_t, int)> rec = [&](uint32_t off, int depth) -> Status {
    if (depth > kMaxDepth || !seen.insert(off).second) {
      return Status::corrupt(file_.path() + ": index tree is damaged (page at offset " + std::to_string(off) +
                             " reached twice)");
    }
    Page* p = nullptr;
    Status s = load(off, p);
    if (!s.ok()) return s;
    int n = count(*p);
    if (n == 0 && depth > 0) return shape(off, "is empty");
    int zeros = 0;
    for (int i = 0; i <= n; ++i) zeros += child(*p, i) == 0;
    if (zeros != 0 && zeros != n + 1) return shape(off, "has a zero child pointer");
    if (zeros != 0) {
      if (leaf_depth < 0) leaf_depth = depth;
      if (depth != leaf_depth) {
        return shape(off, "is a leaf at depth " + std::to_string(depth) + ", others at " + std::to_string(leaf_depth));
      }
    }
    for (int i = 0; i <= n; ++i) {
      uint32_t c = child(*p, i);
      if (c != 0) {
        s = rec(c, depth + 1);
        if (!s.ok()) return s;
        s = load(off, p);  // the cache may not move pages, but stay safe
        if (!s.ok()) return s;
      }
      if (i == n) break;
      e.recno = recno_at(*p, i);
      e.key.assign(reinterpret_cast<const char*>(key_at(*p, i)), spec_.key_size);
      if (have_last && cmp(reinterpret_cast<const unsigned char*>(last.data()), e.key) > 0) {
        return Status::corrupt(file_.path() + ": index keys out of order at page offset " + std::to_string(off));
      }
      last = e.key;
      have_last = true;
      visit(e);
    }
    return Status::ok_status();
  };
  return rec(root_, 0);
}

Status NtxIndex::scan(const std::function<void(std::string_view key, uint32_t recno)>& visit) {
  ScanPlace place;
  return scan(place, [&visit](std::string_view key, uint32_t recno) {
    visit(key, recno);
    return true;
  });
}

Status NtxIndex::scan(ScanPlace& place, const std::function<bool(std::string_view key, uint32_t recno)>& visit,
                      const std::function<bool(std::string_view key)>& passes_over) {
  constexpr size_t kMaxAhead = 64;  // pages read at once while they follow each other
  std::vector<unsigned char> ahead;
  uint64_t ahead_off = 0;
  size_t ahead_pages = 0, run = 1;
  uint32_t last = 0;
  auto read_page = [&](uint32_t off, Page& out) -> Status {
    if (off == 0 || off % kNtxPage != 0) {
      return Status::corrupt(file_.path() + ": index refers to a page at offset " + std::to_string(off));
    }
    if (off < ahead_off || off >= ahead_off + ahead_pages * kNtxPage) {
      // A page right after the one before doubles the read-ahead; any other starts it anew.
      run = off == last + kNtxPage ? std::min(run * 2, kMaxAhead) : 1;
      ahead.resize(run * kNtxPage);
      size_t got = 0;
      Status s = file_.read_some(off, ahead.data(), ahead.size(), got);
      if (!s.ok()) return s;
      ahead_off = off;
      ahead_pages = got / kNtxPage;
      if (ahead_pages == 0) {
        return Status::corrupt(file_.path() + ": index page at offset " + std::to_string(off) +
                               " lies beyond the end of the file");
      }
    }
    last = off;
    std::memcpy(out.raw, ahead.data() + (off - ahead_off), kNtxPage);
    return check_page(off, out);
  };
  struct Level {
    Page page;
    int idx = 0;  // the next item: descend into its child, then visit it
  };
  std::vector<Level> stack;
  stack.reserve(kMaxDepth + 1);
  // Going on after a place: every page on the way down starts at its first key not below the place's key.
  bool seeking = place.started;
  const std::string from = place.key;
  auto descend = [&](uint32_t off) -> Status {
    if (stack.size() > static_cast<size_t>(kMaxDepth)) {
      return Status::corrupt(file_.path() + ": index tree is damaged (loop)");
    }
    stack.emplace_back();
    Level& l = stack.back();
    Status s = read_page(off, l.page);
    if (s.ok() && seeking) {
      const int n = count(l.page);
      while (l.idx < n && cmp(key_at(l.page, l.idx), from) < 0) ++l.idx;
    }
    return s;
  };
  Status s = descend(root_);
  bool more = true;
  while (s.ok() && more && !stack.empty()) {
    Level& l = stack.back();
    const int n = count(l.page);
    if (l.idx > n) {
      stack.pop_back();
      continue;
    }
    const int i = l.idx;
    // Items left of a child are visited after it: a child not yet entered is entered first.
    if (l.idx >= 0 && child(l.page, i) != 0) {
      l.idx = -(i + 1);  // marks: child of item i entered, item i itself still to visit
      // Every key in a child between two equal keys is that key (the collation gives each byte a weight of
      // its own, so keys that compare equal are the same bytes): a key not wanted spares reading it.
      if (passes_over && i > 0 && i < n) {
        const std::string_view key(reinterpret_cast<const char*>(key_at(l.page, i)), spec_.key_size);
        if (cmp(key_at(l.page, i - 1), key) == 0 && passes_over(key)) continue;
      }
      s = descend(child(l.page, i));
      continue;
    }
    const int item = l.idx < 0 ? -(l.idx + 1) : i;
    l.idx = item + 1;
    if (item == n) continue;
    seeking = false;
    const unsigned char* key = key_at(l.page, item);
    const uint32_t recno = recno_at(l.page, item);
    const bool same = place.started && cmp(key, place.key) == 0;
    if (same && std::find(place.recnos.begin(), place.recnos.end(), recno) != place.recnos.end()) continue;
    if (!same) {
      place.started = true;
      place.key.assign(reinterpret_cast<const char*>(key), spec_.key_size);
      place.recnos.clear();
    }
    place.recnos.push_back(recno);
    more = visit(std::string_view(reinterpret_cast<const char*>(key), spec_.key_size), recno);
  }
  return s;
}

}  // namespace dbf
