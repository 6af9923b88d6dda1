#include "platform/dbf/memo.h"

#include <cstring>
#include <vector>

#include "platform/dbf/endian.h"

namespace dbf {
namespace {

constexpr uint64_t kMaxMemo = 64u << 20;  // a memo longer than this means a damaged file

}  // namespace

Status MemoFile::create(const std::string& path) {
  File f;
  Status s = f.open(path, true);
  if (!s.ok()) return s;
  unsigned char header[kMemoBlock] = {};
  put32(header, 1);
  header[16] = 0x03;
  return f.write(0, header, sizeof header);
}

Status MemoFile::open(const std::string& path, bool exclusive) {
  Status s = file_.open(path);
  if (!s.ok()) return s;
  exclusive_ = exclusive;
  if (!(exclusive ? file_.flock_exclusive() : file_.flock_shared())) {
    file_.close();
    return Status::locked(path + ": held by another program");
  }
  // A damaged header is refused here, where the table's open names the file to the cashier and the log,
  // and not only at the first memo written, which the caller may not report. Writers write a memo before
  // the header that counts it, so a sound header read now never points past the file's end.
  uint32_t next = 0;
  s = read_next(next);
  if (!s.ok()) {
    file_.close();
    return s;
  }
  return Status::ok_status();
}

Status MemoFile::read_next(uint32_t& next) const {
  unsigned char header[4];
  if (!file_.read(0, header, 4).ok()) {
    return Status::corrupt(file_.path() + ": memo file header is damaged or truncated");
  }
  next = get32(header);
  if (next == 0) return Status::corrupt(file_.path() + ": memo file header is damaged (next block 0)");
  uint64_t size = 0;
  Status s = file_.size(size);
  if (!s.ok()) return s;
  // A next free block beyond the file's end is garbage: writing there would make a huge sparse file.
  if (next > (size + kMemoBlock - 1) / kMemoBlock) {
    return Status::corrupt(file_.path() + ": memo file header is damaged (next block " + std::to_string(next) +
                           " lies beyond the end of the file)");
  }
  return Status::ok_status();
}

Status MemoFile::read(uint32_t block, std::string& out) const {
  out.clear();
  if (block == 0) return Status::corrupt(file_.path() + ": memo field points at the header block");
  uint64_t size = 0;
  Status s = file_.size(size);
  if (!s.ok()) return s;
  uint64_t pos = uint64_t(block) * kMemoBlock;
  if (pos >= size) {
    return Status::corrupt(file_.path() + ": memo block " + std::to_string(block) + " lies beyond the end of the file");
  }
  char buf[4096];
  while (pos < size) {
    size_t got = 0;
    s = file_.read_some(pos, buf, sizeof buf, got);
    if (!s.ok()) return s;
    if (got == 0) break;
    const void* end = std::memchr(buf, 0x1A, got);
    if (end) {
      out.append(buf, static_cast<const char*>(end) - buf);
      return Status::ok_status();
    }
    out.append(buf, got);
    pos += got;
    if (out.size() > kMaxMemo) return Status::corrupt(file_.path() + ": memo without end mark");
  }
  return Status::ok_status();  // a memo cut off by the end of the file: take what is there
}

Status MemoFile::write(std::string_view text, uint32_t& block) {
  std::string data;
  data.reserve(text.size() + 2);
  for (char c : text) {
    if (c != 0x1A) data.push_back(c);
  }
  data.append("\x1A\x1A");
  // Without the lock another writer could take the same free blocks: nothing is written then.
  if (!exclusive_ && !file_.lock(0, 1, true, true)) {
    return Status::locked(file_.path() + ": the memo file's lock was refused");
  }
  // Read again under the lock: another program may have written memos (or damaged the header) since.
  uint32_t next = 0;
  Status s = read_next(next);
  // Every byte of the text and both end marks lie inside the reserved blocks.
  const uint64_t blocks = (data.size() + kMemoBlock - 1) / kMemoBlock;
  if (s.ok() && next + blocks > UINT32_MAX) {
    // The next free block would wrap to the start of the file, where the next memo would overwrite others.
    s = Status::corrupt(file_.path() + ": memo file header is damaged (next block " + std::to_string(next) +
                        " leaves no room for " + std::to_string(blocks) + " blocks)");
  }
  if (s.ok()) {
    s = file_.write(uint64_t(next) * kMemoBlock, data.data(), data.size());
    if (s.ok()) {
      unsigned char header[4];
      put32(header, static_cast<uint32_t>(next + blocks));
      s = file_.write(0, header, 4);
    }
    if (s.ok()) block = next;
  }
  if (!exclusive_) file_.unlock(0, 1);
  return s;
}

}  // namespace dbf
