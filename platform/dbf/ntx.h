// One NTX index file: a single-key B-tree of 1024-byte pages (classic B-tree, real entries in inner
// pages; every page reference a byte offset), the key and FOR expression texts in its header, in the
// standard layout other dBase programs read and write.
//
// Sharing: reads happen inside begin_read()/end_read(), changes inside begin_write()/end_write(), under the
// index locks other programs use on the same file: readers take one random byte of the 64 KiB pool at the
// top of the 32-bit range shared (every 16th read takes the writer's base byte just below it exclusively
// instead); a writer takes the base byte and the whole pool exclusively. At every lock the first 12 header
// bytes are read; when the change counter, root, free list or signature differ from what this process
// saw last, or the file's size or times moved on (the 16-bit counter alone comes round after
// 65,536 changes, which take far longer than the short time after a check in which the counter alone is
// trusted), its cached pages are dropped. A writer increments the change counter by one for every change,
// before it writes any page of it, in the same header write that takes the pages it reuses off the free
// list: a writer that dies half way leaves a counter that tells every other program to read the pages
// again (with its old copies it would change the tree as it was, freeing pages the dead writer's new pages
// refer to), and no page on the free list that the tree may refer to. The header's new root and the
// pages that left the tree follow the pages when they changed. An exclusively opened index takes no locks,
// keeps its cache and writes the header after the pages (first, too, only when it takes pages off the free
// list).
//
// Shape: every leaf lies at one depth, no inner page has a zero child pointer, and no page but the root of
// an empty index is empty, as every writer of these files keeps them (other programs' writers fail on
// trees out of that shape; walk() calls such a tree damaged). A removal that leaves a page other than the
// root below half full (M / 2 entries) evens it out with a sibling through their separator in the parent,
// or merges the two and the separator into one page when they fit; the parent that lost its separator so is
// looked at in turn, and a root left without entries gives way to its only child. An entry of an inner
// page is replaced by its in-order predecessor, which leaves its leaf instead.
//
// Crash safety: every insert and every removal changes at most one page that is already part of the tree
// in place (or only the header, for a new or shrunk root); everything else it needs goes to new pages. A
// full page is split into two new pages. A removal works from the bottom up on copies: every page below
// the topmost one it changes (the leaf, the sibling it borrows from or merges with, the merged page, the
// parents that lost a separator, the pages on the way down to an inner entry's predecessor) goes to a new
// page, and the topmost page alone is changed in place (or the header names the merged page as the root).
// Writes go: the header's counter and free list without the reused pages (shared, or when pages were
// reused), new pages (nothing refers to them yet), then the one existing page per change, then the header
// with a new root (when the root changed), then the pages that left the tree as free pages, then the header
// that puts them on the free list. So each single write leaves the old tree or the new one, each of that
// shape, in which every entry but the one being inserted or removed stands exactly once and no page is
// reached twice, and a free list that reaches no page of that tree, also as other programs' writers follow
// it (from the header's head through the first slot's child pointer of each page, whatever its key count);
// a crash or failed write loses at most pages to the file. A page on the free list that still holds keys is
// never reused.
//
// Rebuilding (create over an existing file) needs the file to be open nowhere else and replaces it in one
// step by a completely written new file; a failed rebuild leaves the old index.
//
// Keys are byte strings of exactly key_size() bytes compared by collate.h. Owned by one Table; one thread.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dbf/io.h"
#include "platform/dbf/status.h"

namespace dbf {

inline constexpr uint32_t kNtxPage = 1024;
inline constexpr uint32_t kNtxHeaderSize = 1024;
inline constexpr size_t kNtxMaxExpr = 255;
inline constexpr uint32_t kNtxMaxKey = 256;

// Index lock regions (see the file comment).
inline constexpr uint64_t kNtxLockBase = 0xFFFEFFFFull;
inline constexpr uint64_t kNtxLockPool = 0xFFFF0000ull;
inline constexpr uint64_t kNtxLockPoolLen = 0x10000ull;

struct NtxEntry {
  std::string key;
  uint32_t recno = 0;
};

struct NtxSpec {
  std::string key_text;
  std::string for_text;   // "" = no condition
  uint16_t key_size = 0;
  uint16_t key_decimals = 0;
  bool unique = false;
  bool descending = false;
};

class NtxIndex {
 public:
  NtxIndex() = default;
  ~NtxIndex() { close(); }
  NtxIndex(const NtxIndex&) = delete;
  NtxIndex& operator=(const NtxIndex&) = delete;

  // Writes a new index file from `entries` (already ordered as the index wants them; see sort_entries).
  // An existing file of that name is replaced only when no one else has it open (kLocked otherwise, the
  // file untouched); requires that this process has it open nowhere either.
  static Status create(const std::string& path, const NtxSpec& spec, const std::vector<NtxEntry>& entries);
  // Sorts entries into index order (key order by collate.h, equal keys by record number), dropping
  // duplicate keys for a unique index (the lowest record number stays).
  static void sort_entries(const NtxSpec& spec, std::vector<NtxEntry>& entries);

  // Opens and validates the header; kLocked when another program holds it exclusively.
  Status open(const std::string& path, bool exclusive);
  void close();
  const std::string& path() const { return file_.path(); }
  const NtxSpec& spec() const { return spec_; }
  uint16_t key_size() const { return spec_.key_size; }

  // Lock scopes. Navigation and changes below require an open scope. end_write() writes the changed
  // pages and the header and releases the lock; its status tells whether the writes succeeded.
  Status begin_read();
  void end_read();
  Status begin_write();
  Status end_write();
  // Ends a write scope without writing anything (after a failed change).
  void abort_write();
  // Keeps a reader's lock from now until release_reads(): the read scopes in between take no lock of their
  // own. Whoever holds it must not wait for anything another writer of this index may hold meanwhile (a
  // record or the table): such a writer waits for this lock. A change scope lets it go first and takes it
  // again after.
  Status hold_reads();
  void release_reads();
  // Flushes what was written to the disk (outside a scope).
  Status sync() { return file_.sync(); }

  // Changes (inside a write scope). insert adds after all equal keys (for a unique index an existing key
  // is left alone); remove deletes the entry with this key and record number (no entry: nothing happens,
  // `removed` false). Both move the cursor.
  Status insert(std::string_view key, uint32_t recno);
  Status remove(std::string_view key, uint32_t recno, bool* removed = nullptr);

  // Cursor (inside a read or write scope). Each sets `ok` false when there is no such entry (end of index).
  // seek: the first entry whose key, compared over the length of `value`, is not below `value`.
  Status first(bool& ok);
  Status last(bool& ok);
  Status seek(std::string_view value, bool& ok);
  Status next(bool& ok);
  Status prev(bool& ok);
  // Positions on the exact entry (key, recno); ok false when it does not exist.
  Status locate(std::string_view key, uint32_t recno, bool& ok);
  const NtxEntry& current() const { return cur_; }

  // Walks every entry in stored order, checking the tree's structure (page counts, slot offsets, child
  // references, no page reached twice, key order) and its shape (every leaf at one depth, no inner page
  // with a zero child pointer, no empty page but an empty root). Inside a read scope. A problem gives a
  // corrupt status naming the file.
  Status walk(const std::function<void(const NtxEntry&)>& visit);
  // Visits every entry in stored order (inside a read scope) for a search over the whole order. The pages
  // are read straight from the file, not through the page cache (which keeps what the cursor uses), and
  // ahead while they lie one after another in the file, as a freshly built index keeps them; scattered
  // pages are read one by one. Each page is checked as the cursor checks it; a damaged page or a tree
  // deeper than any sound one gives a corrupt status naming the file. `visit` gets the key (key size
  // characters) and the record number.
  Status scan(const std::function<void(std::string_view key, uint32_t recno)>& visit);
  // Where a scan stopped: the last key visited and the record numbers of the entries visited with that key.
  struct ScanPlace {
    bool started = false;
    std::string key;
    std::vector<uint32_t> recnos;
  };
  // As scan, but goes on after `place` (from the first entry while it has not started) and stops after an
  // entry for which `visit` returns false; `place` is then where it stopped. The tree is sought anew from
  // the place's key on every call, so writers may change the index between calls: entries with the
  // place's key not yet visited and entries after it are visited, each once; entries added before the
  // place are not.
  // `passes_over` (when given) tells of a key that no entry with exactly that key is wanted: a part of the
  // tree that holds only such entries (a child between two equal keys) is then not read at all.
  Status scan(ScanPlace& place, const std::function<bool(std::string_view key, uint32_t recno)>& visit,
              const std::function<bool(std::string_view key)>& passes_over = nullptr);

  // Number of header reads that found another writer's change (for tests).
  uint64_t reloads() const { return reloads_; }

 private:
  struct Page {
    unsigned char raw[kNtxPage];
  };
  struct Frame {
    uint32_t page;
    int idx;
  };

  Status read_header_full();
  Status refresh_header();
  Status load(uint32_t off, Page*& out);
  Status check_page(uint32_t off, const Page& p) const;
  int count(const Page& p) const;
  uint16_t slot(const Page& p, int i) const;
  uint32_t child(const Page& p, int i) const;
  uint32_t recno_at(const Page& p, int i) const;
  const unsigned char* key_at(const Page& p, int i) const;
  int cmp(const unsigned char* stored, std::string_view value) const;
  void init_page(Page& p) const;
  Status alloc_page(uint32_t& off, Page*& out);
  void free_page(uint32_t off, Page& p);
  void release_page(uint32_t off);
  void mark_dirty(uint32_t off);
  void page_insert(Page& p, int pos, uint32_t child, uint32_t recno, const unsigned char* key);
  void page_remove(Page& p, int pos);
  Status insert_at(std::vector<Frame>& path, uint32_t child_ptr, uint32_t recno, std::string key);
  // Puts `content` on a new page in place of `old` (which leaves the tree), or on `old` itself when this
  // scope made it; `off` is where it went.
  Status rewrite_page(uint32_t old, const Page& content, uint32_t& off);
  Status descend_left(uint32_t child_off);
  Status descend_right(uint32_t child_off);
  Status normalize_forward(bool& ok);
  Status normalize_backward(bool& ok);
  Status set_current(bool& ok);
  Status relocate();
  void drop_cache();
  // Keeps the upper pages of the tree for the next open of this file in this process (at close), and
  // takes them back (at open) when the header and the file's stamp are still those they were good under.
  struct Parked;
  static std::list<Parked>& parked_list();
  void park();
  void unpark();
  void resume_reads();  // takes the hold again that a change scope let go

  File file_;
  NtxSpec spec_;
  bool exclusive_ = false;
  uint16_t signature_ = 6;
  uint16_t version_ = 1;
  uint32_t root_ = 0;
  uint32_t root_at_begin_ = 0;  // the root as the file names it at the start of a write scope
  uint32_t free_at_begin_ = 0;  // the free list's head as the file names it then
  uint32_t free_ = 0;
  uint16_t max_keys_ = 0;
  uint16_t half_ = 0;
  uint32_t item_size_ = 0;
  std::unordered_map<uint32_t, std::unique_ptr<Page>> cache_;
  std::vector<uint32_t> dirty_;   // pages changed in this write scope, in the order they must be written
  std::vector<uint32_t> fresh_;   // pages allocated in this write scope (written first)
  std::vector<uint32_t> released_;  // pages leaving the tree in this write scope (freed at its end)
  uint64_t alloc_end_ = 0;
  bool in_write_ = false;
  bool header_dirty_ = false;
  FileStamp stamp_;               // size and times of the file when the cached pages were last known good
  bool stamp_known_ = false;       // false after our own writes moved the file's time on
  int64_t stamp_wall_ns_ = 0;     // the wall clock when the stamp was last read from the file
  int64_t checked_at_ = 0;        // monotonic time of the last check that found them good
  uint64_t generation_ = 0;       // advances whenever cached pages or the tree shape change
  std::vector<Frame> stack_;
  uint64_t stack_generation_ = ~0ull;
  bool have_current_ = false;
  NtxEntry cur_;
  uint32_t read_count_ = 0;
  uint32_t rng_ = 0;
  bool locked_base_only_ = false;
  bool held_reads_ = false;          // a reader's lock held across read scopes (hold_reads)
  bool resume_after_write_ = false;  // the hold was let go for a change scope
  uint64_t reloads_ = 0;
};

// Numeric key bytes of `value` for a key of `size` bytes with `decimals` (the N-field text with leading
// zeros; negative numbers with every digit d replaced by 0x2C - d, so byte order is numeric order).
std::string ntx_number_key(double value, int size, int decimals);

}  // namespace dbf
