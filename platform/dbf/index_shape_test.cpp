// The shape of index trees under removals: every leaf at one depth, no inner page with a zero child
// pointer, no empty page but the root of an empty index, as every writer of these files keeps them (other
// programs' writers fail on anything else). Removals that empty or thin out pages borrow from a sibling or
// merge with it; a writer cut off at any write of that leaves the old tree or the new one; the index check
// calls a tree out of that shape damaged, so that it is rebuilt.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dbf/endian.h"
#include "platform/dbf/io.h"
#include "platform/dbf/ntx.h"
#include "platform/dbf/table.h"
#include "platform/dbf/test_files.h"

namespace dbf {
namespace {

using xbase::Value;
namespace fs = std::filesystem;

using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;

// What a walk of the file's bytes finds, read without the index code.
struct Shape {
  std::set<int> leaf_depths;
  int empty = 0;    // empty pages other than the root
  int mixed = 0;    // pages with some zero and some non-zero child pointers
  int twice = 0;    // pages reached twice (or beyond the file's end)
  std::vector<std::pair<std::string, uint32_t>> entries;  // in stored order
  std::set<uint32_t> pages;
  uint32_t root = 0;
  bool sound() const { return leaf_depths.size() == 1 && empty == 0 && mixed == 0 && twice == 0; }
  int depth() const { return leaf_depths.empty() ? 0 : *leaf_depths.rbegin() + 1; }
  std::string text() const {
    std::string t = "leaf depths";
    for (int d : leaf_depths) t += " " + std::to_string(d);
    return t + ", empty " + std::to_string(empty) + ", mixed " + std::to_string(mixed) + ", twice " +
           std::to_string(twice) + ", entries " + std::to_string(entries.size());
  }
};

Shape tree_shape(const std::string& path) {
  const std::string b = read_bytes(path);
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  Shape sh;
  sh.root = get32(u + 4);
  const uint32_t k = get16(u + 14);
  std::function<void(uint32_t, int)> rec = [&](uint32_t off, int depth) {
    if (off % 1024 != 0 || off + 1024 > b.size() || depth > 64 || !sh.pages.insert(off).second) {
      ++sh.twice;
      return;
    }
    const unsigned char* p = u + off;
    const int n = get16(p);
    auto item = [&](int i) { return p + get16(p + 2 + 2 * i); };
    int zeros = 0;
    for (int i = 0; i <= n; ++i) zeros += get32(item(i)) == 0;
    if (n == 0 && depth > 0) ++sh.empty;
    if (zeros != 0 && zeros != n + 1) ++sh.mixed;
    if (zeros == n + 1) sh.leaf_depths.insert(depth);
    for (int i = 0; i <= n; ++i) {
      if (get32(item(i)) != 0) rec(get32(item(i)), depth + 1);
      if (i < n) sh.entries.emplace_back(std::string(reinterpret_cast<const char*>(item(i) + 8), k), get32(item(i) + 4));
    }
  };
  rec(sh.root, 0);
  return sh;
}

// The free list as another xBase writer takes pages from it: the head the header names, then the child
// pointer of each page's first slot as the next, whatever the page's key count (such a writer never looks
// at the count). Stops at a page seen before, beyond the file's end, or after `limit` pages.
std::vector<uint32_t> free_list_as_others_take_it(const std::string& path, size_t limit = 64) {
  const std::string b = read_bytes(path);
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  for (uint32_t off = get32(u + 8); off != 0 && off % 1024 == 0 && off + 1024 <= b.size() && out.size() < limit &&
                                    seen.insert(off).second;
       off = get32(u + off + get16(u + off + 2))) {
    out.push_back(off);
  }
  return out;
}

std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// Random appends, key changes and condition changes over a table of every kind of index, with keys wide
// enough for a dozen entries a page: leaves fill, thin out as keys move on to other ranges and empty as the
// condition index drains and fills again. After every batch each index has exactly the records' entries,
// every record is found by seeking its key, and the tree keeps its shape; the trees grow three levels deep
// and the condition index shrinks back to its root.
TEST(DbfIndexShape, RemovalsKeepEveryLeafAtOneDepthInEveryKindOfIndex) {
  TempDir dir;
  const std::string path = dir.file("SH.DBF");
  ASSERT_TRUE(Table::create(path, {{"NAME", 'C', 60, 0}, {"N", 'N', 6, 0}, {"OK", 'L', 1, 0}}).ok());
  struct Kind {
    const char* file;
    const char* key;
    const char* cond;
    bool descending;
  };
  const Kind kinds[] = {{"SH1.NTX", "NAME", "", false},
                        {"SH2.NTX", "UPPER(NAME)", "", false},
                        {"SH3.NTX", "NAME", "OK", false},
                        {"SH4.NTX", "NAME+STR(N,6)", "", false},
                        {"SH5.NTX", "NAME", "", true}};
  constexpr int kKinds = 5;
  struct Rec {
    std::string name;
    int n = 0;
    bool ok = true;
  };
  std::map<uint32_t, Rec> model;
  auto key_of = [&](int kind, const Rec& r) -> std::optional<std::string> {
    std::string name = pad(r.name, 60);
    switch (kind) {
      case 1:
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
      case 2:
        if (!r.ok) return std::nullopt;
        return name;
      case 3: {
        char num[16];
        std::snprintf(num, sizeof num, "%6d", r.n);
        return name + num;
      }
      default:
        return name;
    }
  };
  std::mt19937 rng(20261215);
  int band = 0;
  auto random_name = [&]() {
    // A tenth are names many records share; the rest lie in the current band, which moves on.
    if (rng() % 10 == 0) return std::string(rng() % 2 ? "Same" : "same") + " name";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %c%05u", rng() % 2 ? "Name" : "name", 'A' + band % 6, static_cast<unsigned>(rng() % 100000));
    return std::string(buf);
  };
  auto t = std::unique_ptr<Table>();
  ASSERT_TRUE(Table::open(path, false, t).ok());
  auto append = [&](Rec r) {
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("NAME", Value(r.name)).ok());
    ASSERT_TRUE(t->put("N", Value(r.n)).ok());
    ASSERT_TRUE(t->put("OK", Value(r.ok)).ok());
    ASSERT_TRUE(t->commit().ok());
    model[t->recno()] = r;
  };
  for (int i = 0; i < 150; ++i) append({random_name(), static_cast<int>(rng() % 1000), true});
  for (const Kind& k : kinds) ASSERT_TRUE(t->create_index(dir.file(k.file), k.key, k.cond, false, k.descending).ok());
  for (int i = 0; i < 150; ++i) append({random_name(), static_cast<int>(rng() % 1000), true});

  int deepest = 0, cond_shallowest = 99;
  for (int batch = 0; batch < 24; ++batch) {
    band = batch / 3;
    const bool drain = batch % 12 < 6;  // the condition index empties, then fills again
    for (int op = 0; op < 100; ++op) {
      const int what = static_cast<int>(rng() % 100);
      if (what < 8) {
        append({random_name(), static_cast<int>(rng() % 1000), !drain});
        continue;
      }
      uint32_t r = 1 + static_cast<uint32_t>(rng() % model.size());
      if (what < 60) {
        // Toward the condition's phase: a record whose condition flips.
        std::vector<uint32_t> flip;
        for (const auto& [q, rec] : model) {
          if (rec.ok == drain) flip.push_back(q);
        }
        if (!flip.empty()) r = flip[rng() % flip.size()];
      }
      Rec next = model[r];
      if (what < 60) next.ok = !drain;
      if (what >= 40) next.name = random_name();
      if (what >= 80) next.n = static_cast<int>(rng() % 1000);
      ASSERT_TRUE(t->go_to(r).ok());
      ASSERT_TRUE(t->lock_record());
      ASSERT_TRUE(t->put("NAME", Value(next.name)).ok());
      ASSERT_TRUE(t->put("N", Value(next.n)).ok());
      ASSERT_TRUE(t->put("OK", Value(next.ok)).ok());
      ASSERT_TRUE(t->commit().ok());
      model[r] = next;
    }
    ASSERT_TRUE(t->unlock_all().ok());
    for (int i = 0; i < kKinds; ++i) {
      const std::string where = std::string("batch ") + std::to_string(batch) + " " + kinds[i].file;
      Shape sh = tree_shape(dir.file(kinds[i].file));
      ASSERT_TRUE(sh.sound()) << where << ": " << sh.text();
      std::vector<std::pair<std::string, uint32_t>> want;
      for (const auto& [r, rec] : model) {
        if (auto key = key_of(i, rec)) want.emplace_back(*key, r);
      }
      std::sort(want.begin(), want.end());
      std::vector<std::pair<std::string, uint32_t>> have = sh.entries;
      std::sort(have.begin(), have.end());
      ASSERT_EQ(have, want) << where;
      deepest = std::max(deepest, sh.depth());
      if (i == 2) cond_shallowest = std::min(cond_shallowest, sh.depth());
      Status s = t->check_index(i + 1);
      ASSERT_TRUE(s.ok()) << where << ": " << s.message();
      ASSERT_TRUE(t->set_order(i + 1).ok());
      for (const auto& [r, rec] : model) {
        auto key = key_of(i, rec);
        if (!key) continue;
        ASSERT_TRUE(t->seek(Value(*key), SeekMode::kExact).ok());
        ASSERT_TRUE(t->found()) << where << ": record " << r;
        bool seen = false;
        while (!t->eof() && !seen) {
          auto k = key_of(i, model[t->recno()]);
          if (!k || *k != *key) break;
          seen = t->recno() == r;
          ASSERT_TRUE(t->skip(1).ok());
        }
        ASSERT_TRUE(seen) << where << ": record " << r << " not among its key's entries";
      }
      ASSERT_TRUE(t->set_order(0).ok());
    }
  }
  EXPECT_GE(deepest, 3);
  EXPECT_EQ(cond_shallowest, 1);
}


std::string entry_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return pad(buf, 100);
}

// An index of 100-byte keys (8 a page, three levels) loses its entries one by one in random order; its
// writer is cut off at every write of each removal (that write and all after it fail, as when the process
// dies there), among them removals that borrow from a sibling, merge leaves, merge an inner page's
// predecessor leaf and shrink the root. As cut, the tree keeps its shape, no page is reached twice and
// every entry but the removed one stands exactly once and is found; the removed one at most once; and the
// free list, as another program's writer follows it, reaches no page of the tree. The next writer's removal
// of the same entry leaves the tree exact.
TEST(DbfIndexShape, AWriterCutOffAtAnyWriteOfABorrowOrMergeLosesNoEntry) {
  TempDir dir;
  const std::string base = dir.file("CUT.NTX");
  NtxSpec spec;
  spec.key_text = "K";
  spec.key_size = 100;
  std::vector<NtxEntry> entries;
  constexpr int kEntries = 100;
  for (int i = 0; i < kEntries; ++i) entries.push_back({entry_key(i), static_cast<uint32_t>(i + 1)});
  ASSERT_TRUE(NtxIndex::create(base, spec, entries).ok());
  ASSERT_EQ(tree_shape(base).depth(), 3);
  std::vector<int> order(kEntries);
  for (int i = 0; i < kEntries; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  auto remove_one = [](const std::string& path, int i, Status& end) -> Status {
    NtxIndex ix;
    Status s = ix.open(path, false);
    if (s.ok()) s = ix.begin_write();
    if (!s.ok()) return s;
    bool removed = false;
    s = ix.remove(entry_key(i), static_cast<uint32_t>(i + 1), &removed);
    if (s.ok() && !removed) s = Status::not_found("no entry");
    if (!s.ok()) {
      ix.abort_write();
      return s;
    }
    end = ix.end_write();
    return s;
  };

  // The uncut run: the file before each removal, its writes, and what each removal did to the tree.
  std::vector<std::string> before;
  std::vector<int> writes;
  int borrows = 0, leaf_merges = 0, inner_merges = 0, root_moves = 0;
  for (int j = 0; j < kEntries; ++j) {
    before.push_back(read_bytes(base));
    const Shape was = tree_shape(base);
    bool in_leaf = false;
    {
      // Whether the entry sits in a leaf: a plain removal from a leaf changes no page but that leaf.
      const auto* u = reinterpret_cast<const unsigned char*>(before.back().data());
      for (uint32_t off : was.pages) {
        const unsigned char* p = u + off;
        const int n = get16(p);
        for (int k = 0; k < n; ++k) {
          const unsigned char* it = p + get16(p + 2 + 2 * k);
          if (get32(it + 4) == static_cast<uint32_t>(order[j] + 1)) in_leaf = get32(it) == 0;
        }
      }
    }
    int count = 0;
    set_write_hook([&](FileOp op, const std::string&, uint64_t, size_t) {
      count += op == FileOp::kWrite;
      return true;
    });
    Status end;
    Status s = remove_one(base, order[j], end);
    set_write_hook(nullptr);
    ASSERT_TRUE(s.ok() && end.ok()) << s.message() << end.message();
    writes.push_back(count);
    const Shape now = tree_shape(base);
    ASSERT_TRUE(now.sound()) << "removal " << j << ": " << now.text();
    const bool fewer = now.pages.size() < was.pages.size();
    borrows += in_leaf && !fewer && now.pages != was.pages;
    leaf_merges += in_leaf && fewer;
    inner_merges += !in_leaf && fewer;
    root_moves += now.root != was.root;
  }
  EXPECT_GT(borrows, 0);
  EXPECT_GT(leaf_merges, 0);
  EXPECT_GT(inner_merges, 0);
  EXPECT_GE(root_moves, 2);  // three levels down to one

  int cuts = 0;
  for (int j = 0; j < kEntries; ++j) {
    const int gone = order[j];
    std::vector<std::pair<std::string, uint32_t>> want;
    for (int i = 0; i < kEntries; ++i) {
      if (std::find(order.begin(), order.begin() + j, i) == order.begin() + j && i != gone) {
        want.emplace_back(entry_key(i), static_cast<uint32_t>(i + 1));
      }
    }
    for (int n = 0; n < writes[j]; ++n, ++cuts) {
      const std::string where = "removal " + std::to_string(j) + " cut at write " + std::to_string(n + 1);
      const std::string run = dir.file("R" + std::to_string(j) + "_" + std::to_string(n) + ".NTX");
      write_bytes(run, before[j]);
      int seen = 0;
      set_write_hook([&](FileOp op, const std::string&, uint64_t, size_t) { return op != FileOp::kWrite || ++seen <= n; });
      Status end;
      Status s = remove_one(run, gone, end);
      set_write_hook(nullptr);
      ASSERT_TRUE(s.ok()) << where << ": " << s.message();
      ASSERT_FALSE(end.ok()) << where;
      // As the cut left it, before anyone repairs anything.
      Shape sh = tree_shape(run);
      ASSERT_EQ(sh.twice, 0) << where;
      ASSERT_TRUE(sh.sound()) << where << ": " << sh.text();
      // Another program's writer coming first after the crash takes pages from the free list as it
      // follows it: none of them may be a page of the tree.
      for (uint32_t off : free_list_as_others_take_it(run)) {
        ASSERT_EQ(sh.pages.count(off), 0u) << where << ": page " << off << " of the tree is on the free list";
      }
      std::vector<std::pair<std::string, uint32_t>> have = sh.entries, rest;
      for (const auto& e : have) {
        if (e.second != static_cast<uint32_t>(gone + 1)) rest.push_back(e);
      }
      std::sort(rest.begin(), rest.end());
      ASSERT_EQ(rest, want) << where;
      ASSERT_LE(have.size() - rest.size(), 1u) << where;
      {
        NtxIndex ix;
        ASSERT_TRUE(ix.open(run, false).ok()) << where;
        ASSERT_TRUE(ix.begin_read().ok());
        ASSERT_TRUE(ix.walk([](const NtxEntry&) {}).ok()) << where;
        for (const auto& [key, recno] : want) {
          bool ok = false;
          ASSERT_TRUE(ix.locate(key, recno, ok).ok());
          ASSERT_TRUE(ok) << where << ": entry " << recno << " not found";
        }
        ix.end_read();
      }
      // The next writer takes the entry out (when the cut left it in): the tree is exact.
      ASSERT_TRUE(remove_one(run, gone, end).ok() || have.size() == rest.size()) << where;
      sh = tree_shape(run);
      ASSERT_TRUE(sh.sound()) << where << " repaired: " << sh.text();
      have = sh.entries;
      std::sort(have.begin(), have.end());
      ASSERT_EQ(have, want) << where << " repaired";
      fs::remove(run);
    }
  }
  EXPECT_GT(cuts, 300);
}

// A table's index that an earlier writer left out of shape: leaves at two depths, an inner page with a
// zero child pointer, an empty page under the root. The index check calls each damaged, naming the file
// (the register rebuilds an index its check calls damaged), while the same entries in a tree of the right
// shape pass; a rebuild makes it sound.
TEST(DbfIndexShape, TheIndexCheckCallsATreeOutOfShapeDamaged) {
  TempDir dir;
  const std::string path = dir.file("OS.DBF");
  ASSERT_TRUE(Table::create(path, {{"K", 'C', 10, 0}}).ok());
  const std::string ntx = dir.file("OS1.NTX");
  {
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::open(path, false, t).ok());
    for (char c = 'a'; c <= 'g'; ++c) {
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("K", Value(std::string(1, c))).ok());
      ASSERT_TRUE(t->commit().ok());
    }
    ASSERT_TRUE(t->create_index(ntx, "K").ok());
    ASSERT_TRUE(t->close().ok());
  }
  const std::string header = read_bytes(ntx).substr(0, 1024);
  const int m = static_cast<unsigned char>(header[18]);
  // A page: its entries (record numbers 1..7 stand for keys a..g), the child before each and the last one
  // (page numbers; 0 = none).
  struct P {
    std::vector<int> recs;
    std::vector<int> kids;  // recs.size() + 1 page numbers
  };
  auto file_of = [&](int root, const std::vector<P>& pages) {
    std::string b = header;
    put32(reinterpret_cast<unsigned char*>(b.data()) + 4, static_cast<uint32_t>(root * 1024));
    put32(reinterpret_cast<unsigned char*>(b.data()) + 8, 0);
    for (const P& p : pages) {
      std::string page(1024, '\0');
      auto* u = reinterpret_cast<unsigned char*>(page.data());
      const int base = 2 * (m + 2);
      put16(u, static_cast<uint16_t>(p.recs.size()));
      for (int i = 0; i <= m; ++i) put16(u + 2 + 2 * i, static_cast<uint16_t>(base + i * 18));
      for (size_t i = 0; i <= p.recs.size(); ++i) {
        unsigned char* it = u + base + i * 18;
        put32(it, static_cast<uint32_t>(p.kids[i] * 1024));
        if (i < p.recs.size()) {
          put32(it + 4, static_cast<uint32_t>(p.recs[i]));
          std::memset(it + 8, ' ', 10);
          it[8] = static_cast<unsigned char>('a' + p.recs[i] - 1);
        }
      }
      b += page;
    }
    return b;
  };
  struct Case {
    const char* what;
    int root;
    std::vector<P> pages;  // page 1, 2, ...
    bool sound;
  } cases[] = {
      {"one leaf depth", 1, {{{4}, {2, 3}}, {{1, 2, 3}, {0, 0, 0, 0}}, {{5, 6, 7}, {0, 0, 0, 0}}}, true},
      {"leaves at two depths",
       1,
       {{{3}, {2, 3}}, {{1, 2}, {0, 0, 0}}, {{5}, {4, 5}}, {{4}, {0, 0}}, {{6, 7}, {0, 0, 0}}},
       false},
      {"a zero child pointer", 1, {{{3, 7}, {2, 3, 0}}, {{1, 2}, {0, 0, 0}}, {{4, 5, 6}, {0, 0, 0, 0}}}, false},
      {"an empty page", 1, {{{4, 5}, {2, 3, 4}}, {{1, 2, 3}, {0, 0, 0, 0}}, {{}, {0}}, {{6, 7}, {0, 0, 0}}}, false},
  };
  for (const Case& c : cases) {
    std::vector<P> pages = c.pages;
    write_bytes(ntx, file_of(c.root, pages));
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::open(path, false, t).ok());
    ASSERT_TRUE(t->add_index(ntx).ok()) << c.what;
    Status s = t->check_index(1);
    if (c.sound) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.message();
    } else {
      EXPECT_EQ(s.code(), Status::Code::kCorrupt) << c.what;
      EXPECT_NE(s.message().find("OS1.NTX"), std::string::npos) << c.what << ": " << s.message();
      EXPECT_NE(s.message().find("out of shape"), std::string::npos) << c.what << ": " << s.message();
      // Until it is rebuilt, removals from it still lose no other entry and reach no page twice.
      const std::string copy = dir.file("COPY.NTX");
      write_bytes(copy, read_bytes(ntx));
      for (int r = 1; r <= 7; ++r) {
        NtxIndex ix;
        ASSERT_TRUE(ix.open(copy, false).ok());
        ASSERT_TRUE(ix.begin_write().ok());
        bool removed = false;
        ASSERT_TRUE(ix.remove(pad(std::string(1, static_cast<char>('a' + r - 1)), 10), r, &removed).ok()) << c.what;
        EXPECT_TRUE(removed) << c.what << " " << r;
        ASSERT_TRUE(ix.end_write().ok());
        Shape sh = tree_shape(copy);
        EXPECT_EQ(sh.twice, 0) << c.what << " " << r;
        std::vector<uint32_t> have, want;
        for (const auto& e : sh.entries) have.push_back(e.second);
        for (int q = r + 1; q <= 7; ++q) want.push_back(static_cast<uint32_t>(q));
        EXPECT_EQ(have, want) << c.what << " after removing " << r;
      }
      ASSERT_TRUE(t->clear_indexes().ok());
      ASSERT_TRUE(t->create_index(ntx, "K").ok());
      EXPECT_TRUE(t->check_index(1).ok()) << c.what;
      EXPECT_TRUE(tree_shape(ntx).sound()) << c.what;
    }
    ASSERT_TRUE(t->close().ok());
  }
}

}  // namespace
}  // namespace dbf
