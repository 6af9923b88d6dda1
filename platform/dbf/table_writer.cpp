#include "platform/dbf/table_writer.h"

#include <algorithm>

namespace dbf {
namespace {

void add_once(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

}  // namespace

void RecordWriter::forget() {
  pending_ = 0;
  left_.clear();
}

Status RecordWriter::update(const KeyUpkeep& k, uint32_t r, bool retry, std::vector<std::string>& left) {
  // Keys that may stand for r and must go: the old one and whatever an earlier attempt left.
  std::vector<std::string> out;
  if (k.old_in) out.push_back(k.old_key);
  for (const auto& key : left) add_once(out, key);
  if (k.new_in) out.erase(std::remove(out.begin(), out.end(), k.new_key), out.end());

  Status s = k.ntx->begin_write();
  if (!s.ok()) return s;
  for (const auto& key : out) {
    if (!s.ok()) break;
    s = k.ntx->remove(key, r);
  }
  if (s.ok() && k.new_in) {
    bool there = false;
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
      Status s = update(k, r, retry, left_[k.ntx]);
      if (!s.ok()) return s;  // the indexes after it stay as they were: the retry takes them on
    }
    return Status::ok_status();
  };

  Status s;
  if (appended) {
    // Keys first, then the record turns live: a crash in between leaves an invisible record.
    s = update_indexes();
    if (s.ok()) s = file.write(offset, rec.data(), rec.size());
  } else {
    s = file.write(offset, rec.data(), rec.size());
    if (s.ok()) s = update_indexes();
  }
  if (s.ok()) forget();
  return s;
}

}  // namespace dbf
