#include "platform/dbf/table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "platform/dbf/collate.h"
#include "platform/dbf/endian.h"
#include "platform/dbf/table_writer.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/date.h"
#include "platform/xbase/expr.h"
#include "platform/xbase/number.h"

namespace dbf {

using xbase::Value;

namespace {

constexpr size_t kDescriptor = 32;
constexpr size_t kMaxFields = 255;
constexpr size_t kScanChunk = 1 << 20;
constexpr size_t kHeaderGuess = 4096;  // bytes read at once when a table's header is loaded

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // names are mostly written as stored
  for (size_t i = 0; i < a.size(); ++i) {
    if (xbase::cp850_upper(static_cast<unsigned char>(a[i])) != xbase::cp850_upper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The memo file beside a table as spelled: the same name with the extension's last letter T (case kept).
std::string memo_spelled(const std::string& table) {
  size_t slash = table.find_last_of('/');
  size_t dot = table.find_last_of('.');
  std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? table.substr(0, dot) : table;
  bool lower = dot != std::string::npos && dot + 1 < table.size() && table[dot + 1] >= 'a' && table[dot + 1] <= 'z';
  return stem + (lower ? ".dbt" : ".DBT");
}

// The memo file beside a table, found ignoring case.
std::string memo_path(const std::string& table) { return sys::resolve(memo_spelled(table)); }

std::string file_stem(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.resize(dot);
  return xbase::cp850_upper(name);
}

// Glob match of `pattern` against the start of `key` (trailing blanks of the key ignored).
bool wild_match(std::string_view pattern, std::string_view key) {
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  size_t p = 0, k = 0, star = std::string_view::npos, mark = 0;
  for (;;) {
    if (p == pattern.size()) return true;  // the pattern only has to match the beginning
    if (pattern[p] == '*') {
      star = p++;
      mark = k;
      continue;
    }
    if (k < key.size() && (pattern[p] == '?' || pattern[p] == key[k])) {
      ++p;
      ++k;
      continue;
    }
    if (star == std::string_view::npos || mark >= key.size()) return false;
    p = star + 1;
    k = ++mark;
  }
}

Status compile(const std::string& where, std::string_view text, std::shared_ptr<xbase::Expr>& out) {
  std::string error;
  auto e = xbase::Expr::compile(text, &error);
  if (!e) return Status::invalid(where + ": cannot read expression \"" + std::string(text) + "\": " + error);
  out = std::make_shared<xbase::Expr>(std::move(*e));
  return Status::ok_status();
}

}  // namespace

struct Table::Order {
  std::unique_ptr<NtxIndex> ntx;
  std::shared_ptr<xbase::Expr> key;
  std::shared_ptr<xbase::Expr> cond;
  char type = 'C';
  // The key as pieces of the record's fields (xbase::Expr::key_parts), when every piece is one that
  // holds_key can read from the stored bytes: a field alone (C, N, D or L), a C field among others or in
  // UPPER() or LOWER(), an N field in STR() or STRZERO() with its own decimals. Empty otherwise.
  struct Piece {
    int field;
    char fn;
    int width;  // of STR() and STRZERO()
  };
  std::vector<Piece> plan;
};

// Names in expressions: fields of the record being evaluated, or ALIAS->FIELD of another work area.
class Table::Context : public xbase::ExprContext {
 public:
  Context(Table& t, const std::string& rec, uint32_t recno) : t_(t), rec_(rec), recno_(recno) {}
  std::optional<Value> lookup(std::string_view alias, std::string_view name) override {
    if (alias.empty() || iequal(alias, t_.alias_)) {
      int i = t_.field_index(name);
      if (i >= 0) return t_.decode(rec_, i);
      if (!alias.empty()) return std::nullopt;
    }
    return t_.lookup(alias, name);
  }
  bool deleted() override { return !rec_.empty() && rec_[0] == '*'; }
  int64_t recno() override { return recno_; }

 private:
  Table& t_;
  const std::string& rec_;
  uint32_t recno_;
};

Table::Table() = default;

Table::~Table() { close(); }

Status Table::create(const std::string& path, const std::vector<FieldDef>& fields_in) {
  if (fields_in.empty() || fields_in.size() > kMaxFields) return Status::invalid(path + ": a table needs 1 to 255 fields");
  std::vector<FieldDef> fields = fields_in;
  size_t record_len = 1;
  bool memo = false;
  for (auto& f : fields) {
    f.name = xbase::cp850_upper(f.name);
    if (f.name.empty() || f.name.size() > 10) return Status::invalid(path + ": field name \"" + f.name + "\" must have 1 to 10 characters");
    switch (f.type) {
      case 'C':
        if (f.length < 1 || f.length > 255) return Status::invalid(path + ": field " + f.name + ": length must be 1 to 255");
        f.decimals = 0;
        break;
      case 'N':
        if (f.length < 1 || f.length > 20 || f.decimals < 0 || (f.decimals > 0 && f.decimals > f.length - 2)) {
          return Status::invalid(path + ": field " + f.name + ": invalid width or decimals");
        }
        break;
      case 'D': f.length = 8; f.decimals = 0; break;
      case 'L': f.length = 1; f.decimals = 0; break;
      case 'M': f.length = 10; f.decimals = 0; memo = true; break;
      default: return Status::invalid(path + ": field " + f.name + ": unknown type " + std::string(1, f.type));
    }
    record_len += f.length;
  }
  if (record_len > 65535) return Status::invalid(path + ": record too long");
  size_t header_len = kDescriptor + kDescriptor * fields.size() + 2;
  std::string h(header_len + 1, '\0');
  auto* u = reinterpret_cast<unsigned char*>(h.data());
  xbase::Date today = xbase::Date::today();
  u[0] = memo ? 0x83 : 0x03;
  u[1] = static_cast<unsigned char>(today.year() - 1900);
  u[2] = static_cast<unsigned char>(today.month());
  u[3] = static_cast<unsigned char>(today.day());
  put32(u + 4, 0);
  put16(u + 8, static_cast<uint16_t>(header_len));
  put16(u + 10, static_cast<uint16_t>(record_len));
  for (size_t i = 0; i < fields.size(); ++i) {
    unsigned char* d = u + kDescriptor * (i + 1);
    std::memcpy(d, fields[i].name.data(), fields[i].name.size());
    d[11] = static_cast<unsigned char>(fields[i].type);
    d[16] = static_cast<unsigned char>(fields[i].length);
    d[17] = static_cast<unsigned char>(fields[i].decimals);
  }
  u[kDescriptor * (fields.size() + 1)] = 0x0D;
  u[header_len] = 0x1A;
  std::string dbt;
  if (memo) {
    dbt = memo_path(path);
    Status s = MemoFile::create(dbt);
    if (!s.ok()) return s;
  }
  File f;
  Status s = f.open(path, true);
  if (s.ok() && !f.flock_exclusive()) s = Status::locked(path + ": held by another program");
  if (s.ok()) s = f.write(0, h.data(), h.size());
  if (!s.ok() && memo) ::unlink(dbt.c_str());
  return s;
}

Status Table::open(const std::string& path, bool exclusive, std::unique_ptr<Table>& out) {
  std::unique_ptr<Table> t(new Table());
  t->path_ = path;
  t->exclusive_ = exclusive;
  t->alias_ = file_stem(path);
  Status s = t->file_.open(path);
  if (!s.ok()) return s;
  if (!(exclusive ? t->file_.flock_exclusive() : t->file_.flock_shared())) {
    return Status::locked(path + ": held by another program");
  }
  s = t->load_header();
  if (!s.ok()) return s;
  bool memo = std::any_of(t->fields_.begin(), t->fields_.end(), [](const FieldDef& f) { return f.type == 'M'; });
  if (memo) {
    // The name as spelled is the usual case and opens without a search; only when no file has that exact
    // name is it looked for ignoring case (the search would give the spelled name whenever it exists).
    std::string dbt = memo_spelled(path);
    s = t->memo_.open(dbt, exclusive);
    if (s.code() == Status::Code::kNotFound) {
      std::string found = sys::resolve(dbt);
      if (found != dbt) s = t->memo_.open(found, exclusive);
    }
    if (!s.ok()) return s;
  }
  s = t->go_top();
  t->count_just_read_ = false;
  if (!s.ok()) return s;
  out = std::move(t);
  return Status::ok_status();
}

Status Table::load_header() {
  // One read takes the fixed part together with the field descriptors of any table of up to 126 fields;
  // only a longer header needs a second read.
  std::string h(kHeaderGuess, '\0');
  size_t got = 0;
  Status s = file_.read_once(0, h.data(), h.size(), got);
  if (s.ok() && got < kDescriptor) {
    s = file_.read(0, h.data(), kDescriptor);
    got = kDescriptor;
  }
  if (!s.ok()) return Status::corrupt(path_ + ": table header is truncated");
  auto bad = [&](const std::string& why) { return Status::corrupt(path_ + ": table header is damaged (" + why + ")"); };
  const auto* fixed = reinterpret_cast<const unsigned char*>(h.data());
  version_ = fixed[0];
  if ((version_ & 0x7F) != 0x03 && (version_ & 0x7F) != 0x07) return bad("version byte");
  uint32_t header_count = get32(fixed + 4);
  header_len_ = get16(fixed + 8);
  record_len_ = get16(fixed + 10);
  if (header_len_ < kDescriptor * 2 + 1 || record_len_ < 2) return bad("header or record length");
  if (got < header_len_) {  // a longer header (or a short read): all of it again
    h.assign(header_len_, '\0');
    s = file_.read(0, h.data(), h.size());
    if (!s.ok()) return Status::corrupt(path_ + ": table header is truncated");
  }
  h.resize(header_len_);
  const auto* u = reinterpret_cast<const unsigned char*>(h.data());
  fields_.clear();
  offsets_.clear();
  uint32_t off = 1;
  for (size_t i = 1; kDescriptor * (i + 1) <= header_len_; ++i) {
    const unsigned char* d = u + kDescriptor * i;
    if (d[0] == 0x0D) break;
    FieldDef f;
    size_t n = 0;
    while (n < 11 && d[n] != 0) ++n;
    f.name.assign(reinterpret_cast<const char*>(d), n);
    if (f.name.empty() || n == 11) return bad("field name");
    for (char c : f.name) {
      if (static_cast<unsigned char>(c) < 0x20) return bad("field name");
    }
    f.type = static_cast<char>(d[11]);
    f.length = d[16];
    f.decimals = d[17];
    switch (f.type) {
      case 'C':
        f.length += 256 * f.decimals;  // the wide-text extension some writers use
        f.decimals = 0;
        break;
      case 'N':
      case 'F':
        f.type = 'N';
        // The decimals and their point lie inside the width.
        if (f.decimals > 0 && f.decimals >= f.length) return bad("field " + f.name + " has more decimals than room");
        break;
      case 'D':
      case 'L':
      case 'M': {
        // Every value of these types has one width; reading and writing rely on it.
        const int width = f.type == 'D' ? 8 : f.type == 'L' ? 1 : 10;
        if (f.length != width) {
          return bad("field " + f.name + " of type " + std::string(1, f.type) + " has length " +
                     std::to_string(f.length) + ", not " + std::to_string(width));
        }
        f.decimals = 0;
        break;
      }
      default:
        return bad("field " + f.name + " has unknown type");
    }
    if (f.length == 0) return bad("field " + f.name + " has length 0");
    fields_.push_back(f);
    offsets_.push_back(off);
    off += f.length;
  }
  if (fields_.empty()) return bad("no fields");
  if (off != record_len_) return bad("record length does not match the fields");
  uint64_t size = 0;
  s = file_.size(size);
  if (!s.ok()) return s;
  if (size < header_len_) return Status::corrupt(path_ + ": table file is truncated");
  count_ = static_cast<uint32_t>((size - header_len_) / record_len_);
  count_known_ = true;
  count_just_read_ = true;
  if (header_count > count_) {
    return Status::corrupt(path_ + ": table file is truncated (header says " + std::to_string(header_count) +
                           " records, the file holds " + std::to_string(count_) + ")");
  }
  return Status::ok_status();
}

Status Table::close() {
  Status s;
  if (file_.is_open()) {
    s = flush();  // a change that cannot be written now is lost: the status says so
    writer_.forget();
    dirty_ = false;
    appended_ = false;
    rel_expr_.reset();
    orders_.clear();
    notes_.close();
    file_.close();
    memo_.close();
    locks_.clear();
    held_.clear();
    file_locked_ = false;
    unread_ = 0;
  }
  return s;
}

int Table::field_index(std::string_view name) const {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (iequal(fields_[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

Status Table::refresh_count() {
  if (exclusive_ && header_len_ != 0 && count_known_) return Status::ok_status();  // nobody else can append
  if (count_just_read_) {
    // Opening asked the file for its size a moment ago: the first move after it uses that answer.
    count_just_read_ = false;
    return Status::ok_status();
  }
  uint64_t size = 0;
  Status s = file_.size(size);
  if (!s.ok()) return s;
  count_ = size < header_len_ ? 0 : static_cast<uint32_t>((size - header_len_) / record_len_);
  count_known_ = true;
  return s;
}

uint32_t Table::reccount() {
  refresh_count();
  return count_;
}

void Table::blank_buffer() {
  unread_ = 0;
  rec_.assign(record_len_, ' ');
  orig_ = rec_;
}

Status Table::read_record(uint32_t r) {
  orig_.resize(record_len_);
  Status s = file_.read(header_len_ + uint64_t(r - 1) * record_len_, orig_.data(), orig_.size());
  if (!s.ok()) {
    orig_ = rec_;
    return s;
  }
  rec_ = orig_;
  recno_ = r;
  unread_ = 0;
  return s;
}

void Table::load() const {
  if (unread_ == 0) return;
  const uint32_t r = unread_;
  unread_ = 0;
  orig_.resize(record_len_);
  if (!file_.read(header_len_ + uint64_t(r - 1) * record_len_, orig_.data(), orig_.size()).ok()) {
    orig_.assign(record_len_, ' ');
  }
  rec_ = orig_;
}

bool Table::visible() const {
  load();
  if (rec_.empty() || rec_[0] == '*') return false;
  return !filter_ || filter_->count(recno_) > 0;
}

Value Table::decode(const std::string& rec, int i) const {
  const FieldDef& f = fields_[i];
  std::string_view raw(rec.data() + offsets_[i], f.length);
  switch (f.type) {
    case 'C':
      return Value(std::string(raw));
    case 'N': {
      double d = xbase::text_to_num(raw);
      // A field of 19 or more digits can hold more than a 64-bit integer: that stays a floating number.
      if (f.decimals == 0 && xbase::fits_int64(d)) return Value(static_cast<int64_t>(d));
      return Value::number(d, f.length, f.decimals);
    }
    case 'D':
      return Value(xbase::date_from_dtos(raw));
    case 'L': {
      char c = raw[0];
      return Value(c == 'T' || c == 't' || c == 'Y' || c == 'y');
    }
    case 'M': {
      if (raw[0] == '\0') return Value(std::string());
      double number = xbase::text_to_num(raw);
      if (number == 0 || !memo_.is_open()) return Value(std::string());
      // Ten digits reach beyond the 32-bit block numbers of the memo file: such a reference is damaged.
      if (!(number >= 1 && number < 4294967296.0)) return Value();
      uint32_t block = static_cast<uint32_t>(number);
      std::string text;
      if (!memo_.read(block, text).ok()) return Value();
      return Value(std::move(text));
    }
  }
  return Value();
}

Value Table::get(int i) const {
  if (i < 0 || i >= field_count()) return Value();
  load();
  return decode(rec_, i);
}

Value Table::get(std::string_view name) const { return get(field_index(name)); }

Status Table::put(std::string_view name, const Value& v) {
  int i = field_index(name);
  if (i < 0) return Status::invalid(path_ + ": no field " + std::string(name));
  return put(i, v);
}

Status Table::put(int i, const Value& v) {
  if (i < 0 || i >= field_count()) return Status::invalid(path_ + ": no field number " + std::to_string(i + 1));
  const FieldDef& f = fields_[i];
  if (eof_ || recno_ == 0 || recno_ > count_) return Status::invalid(path_ + ": no current record to change");
  if (!is_record_locked(recno_)) {
    return Status::invalid(path_ + ": record " + std::to_string(recno_) + " is not locked");
  }
  std::string text;
  switch (f.type) {
    case 'C':
      if (!v.is_text()) return Status::invalid(path_ + ": field " + f.name + " needs a text");
      text = v.as_text();
      text.resize(f.length, ' ');
      break;
    case 'N':
      if (!v.is_numeric()) return Status::invalid(path_ + ": field " + f.name + " needs a number");
      text = xbase::num_to_text(v.as_number(), f.length, f.decimals);
      // Infinity and NaN have no digits: their texts would read back as 0.
      if (!std::isfinite(v.as_number()) || text.find('*') != std::string::npos) {
        return Status::invalid(path_ + ": field " + f.name + ": value " + v.debug_string() + " does not fit");
      }
      break;
    case 'D':
      if (!v.is_date()) return Status::invalid(path_ + ": field " + f.name + " needs a date");
      text = xbase::date_to_dtos(v.as_date());
      break;
    case 'L':
      if (!v.is_logical()) return Status::invalid(path_ + ": field " + f.name + " needs a logical value");
      text = v.as_logical() ? "T" : "F";
      break;
    case 'M': {
      if (!v.is_text()) return Status::invalid(path_ + ": field " + f.name + " needs a text");
      if (v.as_text().empty()) {
        text.assign(10, ' ');
        break;
      }
      uint32_t block = 0;
      Status s = memo_.write(v.as_text(), block);
      if (!s.ok()) return s;
      text = std::to_string(block);
      text.insert(0, 10 - std::min<size_t>(10, text.size()), ' ');
      break;
    }
  }
  load();
  std::memcpy(rec_.data() + offsets_[i], text.data(), f.length);
  dirty_ = true;
  return Status::ok_status();
}

Status Table::put_raw(int i, std::string_view bytes) {
  if (i < 0 || i >= field_count()) return Status::invalid(path_ + ": no field number " + std::to_string(i + 1));
  const FieldDef& f = fields_[i];
  if (f.type == 'M' || bytes.size() != static_cast<size_t>(f.length)) {
    return Status::invalid(path_ + ": field " + f.name + ": no stored value of its width");
  }
  if (eof_ || recno_ == 0 || recno_ > count_) return Status::invalid(path_ + ": no current record to change");
  if (!is_record_locked(recno_)) {
    return Status::invalid(path_ + ": record " + std::to_string(recno_) + " is not locked");
  }
  load();
  std::memcpy(rec_.data() + offsets_[i], bytes.data(), bytes.size());
  dirty_ = true;
  return Status::ok_status();
}

std::optional<Value> Table::lookup(std::string_view alias, std::string_view name) {
  if (!ws_ || alias.empty()) return std::nullopt;
  Table* other = ws_->find(alias);
  if (!other || other->field_index(name) < 0) return std::nullopt;
  return other->get(name);
}

Status Table::eval(std::string_view text, Value& out) {
  std::shared_ptr<xbase::Expr> e;
  Status s = compile(path_, text, e);
  if (!s.ok()) return s;
  load();
  Context ctx(*this, rec_, recno_);
  std::string error;
  if (!e->eval(ctx, out, &error)) return Status::invalid(path_ + ": " + std::string(text) + ": " + error);
  return s;
}

Status Table::make_key(const Order& o, const Value& v, std::string& key) const {
  const size_t k = o.ntx->key_size();
  switch (o.type) {
    case 'C':
      if (!v.is_text()) break;
      key = v.as_text();
      key.resize(k, ' ');
      return Status::ok_status();
    case 'N':
      if (!v.is_numeric()) break;
      key = ntx_number_key(v.as_number(), static_cast<int>(k), o.ntx->spec().key_decimals);
      return Status::ok_status();
    case 'D':
      if (!v.is_date()) break;
      key = xbase::date_to_dtos(v.as_date());
      key.resize(k, ' ');
      return Status::ok_status();
    case 'L':
      if (!v.is_logical()) break;
      key.assign(k, ' ');
      key[0] = v.as_logical() ? 'T' : 'F';
      return Status::ok_status();
  }
  return Status::invalid(o.ntx->path() + ": key expression gives a value of another type (" + v.debug_string() + ")");
}

Status Table::seek_key(const Order& o, const Value& v, SeekMode mode, std::string& key) const {
  if (o.type == 'C' && v.is_text()) {
    key = v.as_text();
    if (key.size() > o.ntx->key_size()) key.resize(o.ntx->key_size());
    if (mode == SeekMode::kExact) key.resize(o.ntx->key_size(), ' ');
    return Status::ok_status();
  }
  Status s = make_key(o, v, key);
  if (!s.ok()) return Status::invalid(o.ntx->path() + ": search value " + v.debug_string() + " does not suit the key");
  return s;
}

Status Table::order_key(Order& o, const std::string& rec, uint32_t r, std::string& key, bool& included) {
  Context ctx(*this, rec, r);
  std::string error;
  Value v;
  included = true;
  if (o.cond) {
    if (!o.cond->eval(ctx, v, &error)) {
      return Status::invalid(o.ntx->path() + ": condition \"" + o.cond->text() + "\": " + error);
    }
    included = v.as_logical();
  }
  if (!o.key->eval(ctx, v, &error)) {
    return Status::invalid(o.ntx->path() + ": key \"" + o.key->text() + "\": " + error);
  }
  return make_key(o, v, key);
}

Status Table::write_header_count(uint32_t count) {
  unsigned char h[8];
  xbase::Date today = xbase::Date::today();
  h[0] = version_;
  h[1] = static_cast<unsigned char>(today.year() - 1900);
  h[2] = static_cast<unsigned char>(today.month());
  h[3] = static_cast<unsigned char>(today.day());
  put32(h + 4, count);
  return file_.write(0, h, sizeof h);
}

Status Table::flush() {
  if (!dirty_) return Status::ok_status();
  release_reads();
  if (recno_ == 0 || recno_ > count_) {
    dirty_ = false;
    return Status::ok_status();
  }
  const uint32_t r = recno_;
  std::vector<KeyUpkeep> keys(orders_.size());
  for (size_t i = 0; i < orders_.size(); ++i) {
    Order& o = *orders_[i];
    KeyUpkeep& k = keys[i];
    k.ntx = o.ntx.get();
    Status s = order_key(o, rec_, r, k.new_key, k.new_in);
    if (s.ok() && !appended_) s = order_key(o, orig_, r, k.old_key, k.old_in);
    if (!s.ok()) {
      // A key that cannot be computed: the change is dropped (it could not be kept in the indexes).
      rec_ = orig_;
      appended_ = false;
      dirty_ = false;
      writer_.forget();
      return s;
    }
  }
  bool indexes_written = false;
  Status s = writer_.commit(file_, header_len_ + uint64_t(r - 1) * record_len_, r, rec_, appended_, keys,
                            indexes_written);
  if (indexes_written) cursor_ok_ = false;  // index changes moved the cursors
  auto held = held_.find(r);
  if (!s.ok()) {
    if (held != held_.end()) held_.erase(held);  // the file may hold either: read it again
    return s;  // still dirty: the next commit tries again
  }
  dirty_ = false;
  appended_ = false;
  orig_ = rec_;
  if (held != held_.end()) held->second = rec_;
  return s;
}

Status Table::commit() { return flush(); }

Status Table::after_move() {
  if (!rel_expr_ || !ws_ || no_relation_) return Status::ok_status();
  Table* child = ws_->find(rel_alias_);
  if (!child || child == this) return Status::ok_status();
  if (eof_) return child->go_to(child->reccount() + 1);
  load();
  Context ctx(*this, rec_, recno_);
  Value v;
  std::string error;
  if (!rel_expr_->eval(ctx, v, &error)) return Status::invalid(path_ + ": relation \"" + rel_text_ + "\": " + error);
  if (child->order() > 0) return child->seek(v);
  return child->go_to(static_cast<uint32_t>(std::max<int64_t>(0, v.as_integer())));
}

Status Table::go_to(uint32_t r, bool read_now) {
  Status s = flush();
  if (!s.ok()) return s;
  found_ = false;
  bof_ = false;
  cursor_ok_ = false;
  if (r == 0 || r > count_) {
    s = refresh_count();
    if (!s.ok()) return s;
  }
  if (r == 0 || r > count_) {
    recno_ = count_ + 1;
    eof_ = true;
    blank_buffer();
  } else if (auto held = held_.find(r); held != held_.end()) {
    orig_ = held->second;
    rec_ = orig_;
    recno_ = r;
    unread_ = 0;
    eof_ = false;
  } else if (!read_now) {
    recno_ = r;
    unread_ = r;
    eof_ = false;
  } else {
    s = read_record(r);
    if (!s.ok()) return s;
    eof_ = false;
  }
  return after_move();
}

Status Table::settle(bool forward) {
  // Natural order: from recno_ (already read) move until a visible record or the end.
  Status s;
  for (;;) {
    if (visible()) return s;
    uint32_t r = forward ? recno_ + 1 : recno_ - 1;
    if (r == 0 || r > count_) {
      s = refresh_count();
      if (!s.ok()) return s;
      if (r == 0 || r > count_) {
        eof_ = forward;
        if (forward) {
          recno_ = count_ + 1;
          blank_buffer();
        } else {
          bof_ = true;
        }
        return s;
      }
    }
    s = read_record(r);
    if (!s.ok()) return s;
  }
}

Status Table::position_from_index(Order& o, bool ok, bool forward, std::vector<NtxEntry>* stale) {
  // Moves along the index from its current entry until a visible record (with `stale`: one that holds
  // the entry's key; entries of records that do not are passed over and collected).
  Status s;
  while (ok) {
    uint32_t r = o.ntx->current().recno;
    bool candidate = r > 0 && (!filter_ || filter_->count(r) > 0);
    if (candidate && r > count_) {
      s = refresh_count();
      if (!s.ok()) return s;
      candidate = r <= count_;
    }
    if (candidate) {
      s = read_record(r);
      if (!s.ok()) return s;
      bool holds = rec_[0] != '*';
      if (holds && stale) {
        s = holds_key(o, rec_, r, o.ntx->current().key, holds);
        if (!s.ok()) return s;
        if (!holds) stale->push_back(o.ntx->current());
      }
      if (holds) {
        eof_ = false;
        cursor_ok_ = true;
        return s;
      }
    }
    s = forward ? o.ntx->next(ok) : o.ntx->prev(ok);
    if (!s.ok()) return s;
  }
  cursor_ok_ = false;
  s = refresh_count();
  recno_ = count_ + 1;
  eof_ = true;
  blank_buffer();
  return s;
}

namespace {

// Whether the stored text of a number field is as this system writes it: blanks, then digits, with
// decimals the point and all of them, at most 15 digits (exact in a double). `strict`: also a minus sign
// before a number other than 0, but no leading zeros (save the one before the point). A strict text is
// what STR() gives for its value at the field's width and decimals; one that is not strict has no sign,
// and with its blanks as zeros it is what STRZERO() and the number key give.
bool plain_number(std::string_view raw, int decimals, bool strict) {
  const size_t n = raw.size();
  if (decimals > 0 && static_cast<size_t>(decimals) + 2 > n) return false;
  const size_t int_end = decimals > 0 ? n - decimals - 1 : n;
  size_t i = 0;
  while (i < n && raw[i] == ' ') ++i;
  const bool negative = strict && i < n && raw[i] == '-';
  if (negative) ++i;
  if (i >= int_end || (decimals > 0 && raw[int_end] != '.')) return false;
  if (strict && raw[i] == '0' && i + 1 < int_end) return false;
  size_t digits = 0;
  bool zero = true;
  for (size_t j = i; j < n; ++j) {
    if (j == int_end && decimals > 0) continue;
    if (raw[j] < '0' || raw[j] > '9') return false;
    zero = zero && raw[j] == '0';
    ++digits;
  }
  return digits <= 15 && !(negative && zero);
}

// The case fold of UPPER() ('U') or LOWER() ('L') as a table of the 256 characters.
const unsigned char* fold_table(char fn) {
  static const auto tables = [] {
    std::array<std::array<unsigned char, 256>, 2> t;
    for (int c = 0; c < 256; ++c) {
      t[0][c] = xbase::cp850_lower(static_cast<unsigned char>(c));
      t[1][c] = xbase::cp850_upper(static_cast<unsigned char>(c));
    }
    return t;
  }();
  return tables[fn == 'L' ? 0 : 1].data();
}

}  // namespace

int Table::plan_holds(const Order& o, const std::string& rec, const std::string& key) const {
  const size_t k = key.size();
  if (o.plan.size() == 1 && fields_[o.plan[0].field].type != 'C' && o.plan[0].fn == 0) {
    // A number, date or logical field as the key.
    const int i = o.plan[0].field;
    const FieldDef& f = fields_[i];
    std::string_view raw(rec.data() + offsets_[i], f.length);
    if (f.type == 'N' && raw.size() == k && f.decimals == o.ntx->spec().key_decimals &&
        plain_number(raw, f.decimals, false)) {
      for (size_t j = 0; j < k; ++j) {
        if (key[j] != (raw[j] == ' ' ? '0' : raw[j])) return 0;
      }
      return 1;
    }
    std::string own;
    if (!make_key(o, decode(rec, i), own).ok()) return -1;
    return own == key ? 1 : 0;
  }
  // Texts joined, cut or padded with blanks to the key's size.
  size_t pos = 0;
  for (const Order::Piece& p : o.plan) {
    const FieldDef& f = fields_[p.field];
    std::string_view raw(rec.data() + offsets_[p.field], f.length);
    if (p.fn == 'S' || p.fn == 'Z') {
      // The text right-aligned in the width asked for, when it fits.
      if (!plain_number(raw, f.decimals, p.fn == 'S')) return -1;
      const size_t w = static_cast<size_t>(p.width);
      if (w < raw.size()) {
        if (raw.find_first_not_of(' ') < raw.size() - w) return -1;
        raw.remove_prefix(raw.size() - w);
      }
      for (size_t j = raw.size(); j < w && pos < k; ++j, ++pos) {
        if (key[pos] != (p.fn == 'Z' ? '0' : ' ')) return 0;
      }
    }
    if (p.fn == 0 || p.fn == 'S') {
      const size_t m = std::min(raw.size(), k - pos);
      if (std::memcmp(key.data() + pos, raw.data(), m) != 0) return 0;
      pos += m;
      continue;
    }
    if (p.fn == 'Z') {
      for (size_t j = 0; j < raw.size() && pos < k; ++j, ++pos) {
        if (key[pos] != (raw[j] == ' ' ? '0' : raw[j])) return 0;
      }
      continue;
    }
    const unsigned char* fold = fold_table(p.fn);
    for (size_t j = 0; j < raw.size() && pos < k; ++j, ++pos) {
      if (static_cast<unsigned char>(key[pos]) != fold[static_cast<unsigned char>(raw[j])]) return 0;
    }
  }
  for (; pos < k; ++pos) {
    if (key[pos] != ' ') return 0;
  }
  return 1;
}

Status Table::holds_key(Order& o, const std::string& rec, uint32_t r, const std::string& key, bool& holds) {
  // Read from the fields' stored bytes where the key's plan tells it, else evaluated.
  const int known = o.plan.empty() || key.size() != o.ntx->key_size() ? -1 : plan_holds(o, rec, key);
  if (known < 0) {
    std::string own;
    bool included = false;
    Status s = order_key(o, rec, r, own, included);
    if (!s.ok()) return s;
    holds = included && own == key;
    return s;
  }
  holds = known == 1;
  if (!holds || !o.cond) return Status::ok_status();
  Context ctx(*this, rec, r);
  std::string error;
  Value v;
  if (!o.cond->eval(ctx, v, &error)) {
    return Status::invalid(o.ntx->path() + ": condition \"" + o.cond->text() + "\": " + error);
  }
  holds = v.as_logical();
  return Status::ok_status();
}

Status Table::remove_stale(Order& o, const std::vector<NtxEntry>& stale) {
  // An entry whose record holds another key is left by a writer that is changing the record now (its new
  // key goes in before the record, its old one out after) or that died doing so. Under the record's lock
  // nobody is changing it: the entry is then extra for good and goes. A record locked by another writer
  // keeps its entries for that writer.
  Status s;
  // A key that reads another table can stand outdated by design (that table changed): passed over, kept.
  if (o.key->text().find("->") != std::string::npos) return s;
  for (const NtxEntry& e : stale) {
    const bool held = exclusive_ || file_locked_ || locks_.count(e.recno) > 0;
    if (!held && !file_.lock(kLockBase + e.recno, 1, true, false)) continue;
    std::string rec(record_len_, ' ');
    std::string key;
    bool included = false;
    s = file_.read(header_len_ + uint64_t(e.recno - 1) * record_len_, rec.data(), rec.size());
    if (s.ok()) s = order_key(o, rec, e.recno, key, included);
    if (s.ok() && !(included && key == e.key)) {
      bool removed = false;
      s = o.ntx->begin_write();
      if (s.ok()) s = o.ntx->remove(e.key, e.recno, &removed);
      if (s.ok()) {
        s = o.ntx->end_write();
      } else {
        o.ntx->abort_write();
      }
      if (s.ok() && removed) {
        cursor_ok_ = false;
        repair_log("INDEX " + ChangeNotes::index_name(o.ntx->path()) + " RECORD " + std::to_string(e.recno) + " TABLE " +
                   ChangeNotes::index_name(path_) + ": an entry under another key than the record's removed");
      }
    }
    if (!held) file_.unlock(kLockBase + e.recno, 1);
    if (!s.ok()) return s;
  }
  return s;
}

Status Table::go_top() {
  Status s = flush();
  if (!s.ok()) return s;
  found_ = false;
  bof_ = false;
  if (order_ == 0) {
    s = refresh_count();
    if (!s.ok()) return s;
    if (count_ == 0) {
      recno_ = 1;
      eof_ = true;
      bof_ = true;
      blank_buffer();
      return after_move();
    }
    s = read_record(1);
    if (!s.ok()) return s;
    eof_ = false;
    s = settle(true);
  } else {
    Order& o = *orders_[order_ - 1];
    s = o.ntx->begin_read();
    if (!s.ok()) return s;
    bool ok = false;
    s = o.ntx->first(ok);
    if (s.ok()) s = position_from_index(o, ok, true);
    o.ntx->end_read();
  }
  if (!s.ok()) return s;
  if (eof_) bof_ = true;  // nothing visible: both ends at once
  return after_move();
}

Status Table::go_bottom_natural() {
  Status s = refresh_count();
  if (!s.ok()) return s;
  if (count_ == 0) {
    recno_ = 1;
    eof_ = true;
    blank_buffer();
    return s;
  }
  s = read_record(count_);
  if (!s.ok()) return s;
  eof_ = false;
  s = settle(false);
  if (s.ok() && bof_) {  // nothing visible at all
    bof_ = false;
    recno_ = count_ + 1;
    eof_ = true;
    blank_buffer();
  }
  return s;
}

Status Table::go_bottom() {
  Status s = flush();
  if (!s.ok()) return s;
  found_ = false;
  bof_ = false;
  if (order_ == 0) {
    s = go_bottom_natural();
  } else {
    Order& o = *orders_[order_ - 1];
    s = o.ntx->begin_read();
    if (!s.ok()) return s;
    bool ok = false;
    s = refresh_count();
    if (s.ok()) s = o.ntx->last(ok);
    if (s.ok()) s = position_from_index(o, ok, false);
    o.ntx->end_read();
  }
  if (!s.ok()) return s;
  return after_move();
}

Status Table::sync_order_cursor(Order& o, bool& exact, bool& on_entry) {
  // Puts the index cursor on the current record; `exact` false when its entry was not found and the
  // cursor stands on the first entry after where it would be (`on_entry` false: there is none).
  exact = true;
  on_entry = true;
  if (cursor_ok_ && o.ntx->current().recno == recno_) return Status::ok_status();
  std::string key;
  bool included = false;
  load();
  Status s = order_key(o, rec_, recno_, key, included);
  if (!s.ok()) return s;
  bool ok = false;
  if (included) {
    s = o.ntx->locate(key, recno_, ok);
    if (!s.ok()) return s;
  }
  if (!ok) {
    exact = false;
    s = o.ntx->seek(key, on_entry);
  }
  return s;
}

Status Table::skip(int64_t n) {
  Status s = flush();
  if (!s.ok()) return s;
  found_ = false;
  bof_ = false;
  if (n == 0) {
    if (!eof_) s = read_record(recno_);
    if (!s.ok()) return s;
    return after_move();
  }
  const bool forward = n > 0;
  uint64_t steps = static_cast<uint64_t>(forward ? n : -n);
  if (order_ == 0) {
    for (uint64_t i = 0; i < steps; ++i) {
      if (forward) {
        if (eof_) break;
        uint32_t r = recno_ + 1;
        if (r > count_) {
          s = refresh_count();
          if (!s.ok()) return s;
        }
        if (r > count_) {
          recno_ = count_ + 1;
          eof_ = true;
          blank_buffer();
          break;
        }
        s = read_record(r);
        if (s.ok()) s = settle(true);
      } else {
        if (eof_) {
          s = go_bottom_natural();
          if (!s.ok()) return s;
          if (eof_) break;
          continue;
        }
        if (recno_ <= 1) {
          bof_ = true;
        } else {
          s = read_record(recno_ - 1);
          if (s.ok()) s = settle(false);
        }
        if (s.ok() && bof_) {
          s = go_top();
          bof_ = true;
          if (!s.ok()) return s;
          break;
        }
      }
      if (!s.ok()) return s;
    }
    return after_move();
  }
  Order& o = *orders_[order_ - 1];
  s = o.ntx->begin_read();
  if (!s.ok()) return s;
  bool hit_bof = false;
  for (uint64_t i = 0; i < steps && s.ok(); ++i) {
    bool ok = false;
    if (eof_) {
      if (forward) break;
      s = refresh_count();
      if (s.ok()) s = o.ntx->last(ok);
    } else {
      bool exact = true, on_entry = true;
      s = sync_order_cursor(o, exact, on_entry);
      if (!s.ok()) break;
      if (exact) {
        s = forward ? o.ntx->next(ok) : o.ntx->prev(ok);
      } else if (forward) {
        ok = on_entry;
      } else if (on_entry) {
        s = o.ntx->prev(ok);
      } else {
        s = o.ntx->last(ok);
      }
    }
    if (!s.ok()) break;
    if (!forward && !ok) {
      hit_bof = true;
      break;
    }
    s = position_from_index(o, ok, forward);
    if (s.ok() && !forward && eof_) {
      hit_bof = true;
      break;
    }
  }
  o.ntx->end_read();
  if (!s.ok()) return s;
  if (hit_bof) {
    s = go_top();
    bof_ = true;
    return s;
  }
  return after_move();
}

Status Table::seek(const Value& value, SeekMode mode, bool soft) {
  Status s = flush();
  if (!s.ok()) return s;
  found_ = false;
  bof_ = false;
  if (order_ == 0) return Status::invalid(path_ + ": seek needs a controlling index");
  Order& o = *orders_[order_ - 1];
  std::string key;
  s = seek_key(o, value, mode, key);
  if (!s.ok()) return s;
  s = o.ntx->begin_read();
  if (!s.ok()) return s;
  bool ok = false;
  std::vector<NtxEntry> stale;
  s = o.ntx->seek(key, ok);
  if (s.ok()) s = position_from_index(o, ok, true, &stale);
  if (s.ok() && !eof_) {
    const NtxEntry& e = o.ntx->current();
    found_ = key_compare_prefix(reinterpret_cast<const unsigned char*>(e.key.data()), e.key.size(), key) == 0;
    if (!found_ && !soft) {
      cursor_ok_ = false;
      recno_ = count_ + 1;
      eof_ = true;
      blank_buffer();
    }
  }
  o.ntx->end_read();
  if (!s.ok()) return s;
  if (!stale.empty()) s = remove_stale(o, stale);
  if (!s.ok()) return s;
  bool was_found = found_;
  s = after_move();
  found_ = was_found;
  return s;
}

Status Table::wild_seek(std::string_view pattern, bool from_top) {
  Status s = flush();
  if (!s.ok()) return s;
  found_ = false;
  bof_ = false;
  if (order_ == 0) return Status::invalid(path_ + ": wildcard seek needs a controlling index");
  Order& o = *orders_[order_ - 1];
  s = o.ntx->begin_read();
  if (!s.ok()) return s;
  bool ok = false;
  if (from_top || eof_) {
    if (from_top) s = o.ntx->first(ok);
  } else {
    bool exact = true, on_entry = true;
    s = sync_order_cursor(o, exact, on_entry);
    if (s.ok()) {
      if (exact) s = o.ntx->next(ok); else ok = on_entry;
    }
  }
  while (s.ok() && ok) {
    const NtxEntry& e = o.ntx->current();
    if (wild_match(pattern, e.key) && visible_at(e.recno)) {
      s = read_record(e.recno);
      if (s.ok()) {
        eof_ = false;
        cursor_ok_ = true;
        found_ = true;
      }
      break;
    }
    s = o.ntx->next(ok);
  }
  if (s.ok() && !found_) {
    cursor_ok_ = false;
    s = refresh_count();
    recno_ = count_ + 1;
    eof_ = true;
    blank_buffer();
  }
  o.ntx->end_read();
  if (!s.ok()) return s;
  bool was_found = found_;
  s = after_move();
  found_ = was_found;
  return s;
}

bool Table::visible_at(uint32_t r) {
  if (r == 0 || (filter_ && filter_->count(r) == 0)) return false;
  if (r > count_ && (!refresh_count().ok() || r > count_)) return false;
  char flag = '*';
  if (!file_.read(header_len_ + uint64_t(r - 1) * record_len_, &flag, 1).ok()) return false;
  return flag != '*';
}

Status Table::wild_collect(std::string_view pattern, std::vector<uint32_t>& out, bool deleted_too) {
  out.clear();
  WildScan scan;
  scan.pattern = std::string(pattern);
  scan.deleted_too = deleted_too;
  return wild_collect_more(scan, out, SIZE_MAX);
}

Status Table::wild_collect_more(WildScan& scan, std::vector<uint32_t>& out, size_t want) {
  Status s = flush();
  if (!s.ok()) return s;
  if (order_ == 0) return Status::invalid(path_ + ": wildcard search needs a controlling index");
  Order& o = *orders_[order_ - 1];
  const std::string_view pattern = scan.pattern;
  // "*text" (a text without wildcards after the one star) asks whether the key holds the text: a plain
  // substring search, much cheaper than the general matcher over a whole order.
  const bool contains = pattern.size() > 1 && pattern[0] == '*' &&
                        pattern.find_first_of("*?", 1) == std::string_view::npos;
  const std::string_view text = contains ? pattern.substr(1) : std::string_view();
  size_t added = 0;
  std::vector<uint32_t> hits;
  while (s.ok() && added < want && !scan.done) {
    s = o.ntx->begin_read();
    if (!s.ok()) return s;
    hits.clear();
    const size_t ask = want - added;
    bool ended = true;
    // Keys repeat (many articles of one name): the answer for the key before is used again.
    std::string last_key;
    bool last_hit = false;
    auto matches = [&](std::string_view key) {
      if (key == last_key) return last_hit;
      last_key.assign(key);
      std::string_view k = key;
      if (contains) {
        while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
        last_hit = k.find(text) != std::string_view::npos;
      } else {
        last_hit = wild_match(pattern, k);
      }
      return last_hit;
    };
    // The order is read straight from the file, without filling the cursor's page cache.
    s = o.ntx->scan(scan.place, [&](std::string_view key, uint32_t recno) {
      if (!matches(key) || recno == 0 || (filter_ && filter_->count(recno) == 0)) return true;
      hits.push_back(recno);
      if (hits.size() < ask) return true;
      ended = false;
      return false;
    }, [&](std::string_view key) { return !matches(key); });
    o.ntx->end_read();
    cursor_ok_ = false;
    if (!s.ok()) return s;
    scan.done = ended;
    // Deleted flags are read after the pass (a read each), so that the index is not held over them.
    for (uint32_t r : hits) {
      if (scan.deleted_too || visible_at(r)) {
        out.push_back(r);
        ++added;
      }
    }
  }
  return s;
}

Status Table::count(uint64_t& out) {
  out = 0;
  Status s = flush();
  if (!s.ok()) return s;
  uint32_t saved = recno_;
  bool saved_eof = eof_;
  no_relation_ = true;
  s = go_top();
  while (s.ok() && !eof_) {
    ++out;
    s = skip(1);
  }
  no_relation_ = false;
  if (!s.ok()) return s;
  return saved_eof ? go_to(count_ + 1) : go_to(saved);
}

Status Table::append() {
  release_reads();
  Status s = flush();
  if (!s.ok()) return s;
  found_ = false;
  bof_ = false;
  cursor_ok_ = false;
  if (!exclusive_) {
    unlock_all();  // the buffer was committed above
    if (!file_.lock(kLockBase, 1, true, true)) return Status::io_error(path_ + ": cannot take the append lock");
  }
  s = refresh_count();
  const uint32_t r = count_ + 1;
  if (s.ok() && !exclusive_ && !file_.lock(kLockBase + r, 1, true, false)) {
    s = Status::locked(path_ + ": new record " + std::to_string(r) + " is locked by another program");
  }
  std::string blank(record_len_, ' ');
  blank[0] = '*';  // reserved: invisible until its data and keys are written
  if (s.ok()) s = file_.write(header_len_ + uint64_t(r - 1) * record_len_, blank.data(), blank.size());
  if (s.ok()) s = write_header_count(r);
  if (!exclusive_) {
    file_.unlock(kLockBase, 1);
    if (!s.ok()) file_.unlock(kLockBase + r, 1);
  }
  if (!s.ok()) return s;
  if (!exclusive_) locks_.insert(r);
  count_ = r;
  recno_ = r;
  unread_ = 0;
  orig_ = blank;
  rec_ = blank;
  rec_[0] = ' ';
  dirty_ = true;
  appended_ = true;
  eof_ = false;
  return after_move();
}

Status Table::delete_record() {
  if (eof_ || recno_ == 0 || recno_ > count_) return Status::invalid(path_ + ": no current record to delete");
  if (!is_record_locked(recno_)) return Status::invalid(path_ + ": record " + std::to_string(recno_) + " is not locked");
  load();
  rec_[0] = '*';
  dirty_ = true;
  return flush();
}

namespace {

bool refuse(Status* why, Status s) {
  if (why) *why = std::move(s);
  return false;
}

}  // namespace

bool Table::lock_record(Status* why) {
  Status s = unlock_all();  // commits the buffer first; when that fails every lock stays
  if (!s.ok()) return refuse(why, s);
  return lock_current(why);
}

bool Table::add_record_lock(Status* why) {
  Status s = flush();
  if (!s.ok()) return refuse(why, s);
  return file_locked_ || lock_current(why);
}

bool Table::lock_current(Status* why) {
  release_reads();  // a writer holding the record may be waiting for them
  if (exclusive_) return true;
  if (eof_ || recno_ == 0 || recno_ > count_) return true;  // no record to lock (changes stay refused)
  const bool held = locks_.count(recno_) > 0;
  if (!held) {
    if (!file_.lock(kLockBase + recno_, 1, true, false)) {
      return refuse(why, Status::locked(path_ + ": record " + std::to_string(recno_) + " is locked by another program"));
    }
    locks_.insert(recno_);
    // A writer of ours killed while changing this record left its note: its entries are put right before
    // the record is read (one read of the note directory, when the note file is there). Notes left on
    // other records, and a note file made since, are looked for at most once per check interval: what a
    // dead writer left are extra entries only, which seeks pass over until then.
    bool any = false;
    const bool due = notes_.due();
    if ((due || notes_.has_file()) && notes_.others(recno_, &any)) {
      Status s = replay_notes(recno_);
      if (!s.ok()) {
        locks_.erase(recno_);
        file_.unlock(kLockBase + recno_, 1);
        return refuse(why, s);
      }
    }
    // Notes left on other records are put right too: every process that has the table open repairs a dead
    // writer's changes (here or in its idle round), not only the next opener. One that cannot be replayed
    // now (its record held by a live writer, who replays it itself) stays for the next.
    if (due && any) replay_notes(0);
  }
  Status s = read_record(recno_);
  if (!s.ok()) {
    held_.erase(recno_);
    if (!held) {
      locks_.erase(recno_);
      file_.unlock(kLockBase + recno_, 1);
    }
    return refuse(why, s);
  }
  held_[recno_] = orig_;
  return true;
}

bool Table::lock_file(Status* why) {
  release_reads();
  Status s = unlock_all();
  if (!s.ok()) return refuse(why, s);
  if (exclusive_) return true;
  if (!file_.lock(kFileLockStart, kFileLockLength, true, false)) {
    return refuse(why, Status::locked(path_ + ": the table is locked by another program"));
  }
  file_locked_ = true;
  if (notes_.others(0)) s = replay_notes(0);
  if (!s.ok() || (!eof_ && recno_ >= 1 && recno_ <= count_)) {
    if (s.ok()) s = read_record(recno_);
    if (!s.ok()) {
      file_locked_ = false;
      file_.unlock(kFileLockStart, kFileLockLength);
      return refuse(why, s);
    }
  }
  return true;
}

void Table::hold_reads() {
  if (exclusive_) return;
  for (auto& o : orders_) {
    if (!o->ntx->hold_reads().ok()) {
      release_reads();  // the reads lock each on their own, as without a hold
      return;
    }
  }
}

void Table::release_reads() {
  for (auto& o : orders_) o->ntx->release_reads();
}

Status Table::unlock_all() {
  Status s = flush();
  if (!s.ok()) return s;  // the pending change keeps its lock until it is written
  if (exclusive_) return s;
  // Every record lock and the file lock lie above the append lock byte, and this open takes no other locks
  // there: one release for all of them.
  if (!locks_.empty() || file_locked_) file_.unlock(kLockBase + 1, 0);
  locks_.clear();
  held_.clear();
  file_locked_ = false;
  return s;
}

Status Table::sync() {
  Status s = flush();
  if (!s.ok()) return s;
  // Memo blocks and keys are written before the records that refer to them; they reach the disk first too.
  if (memo_.is_open()) s = memo_.sync();
  for (auto& o : orders_) {
    if (!s.ok()) break;
    s = o->ntx->sync();
  }
  if (s.ok()) s = file_.sync();
  return s;
}

Status Table::add_index(const std::string& path) {
  Status s = flush();
  if (!s.ok()) return s;
  std::unique_ptr<Order> o;
  s = open_order(path, o);
  if (!s.ok()) return s;
  orders_.push_back(std::move(o));
  if (!notes_.is_open()) {
    // Without the note file (a folder that cannot take it) changes go unnoted, as before it existed.
    if (notes_.open(path_).ok()) writer_.set_notes(&notes_);
  }
  // A note reaches only the indexes attached: what it says of this one is replayed now that it is (without
  // the file there is nothing to replay).
  if (notes_.has_file()) s = replay_notes(0);
  return s;
}

Status Table::repair_notes() {
  if (!notes_.is_open() || !notes_.due() || !notes_.others(0)) return Status::ok_status();
  return replay_notes(0);
}

Status Table::replay_notes(uint32_t r) {
  Status result;
  int slot = -1;
  uint32_t q = 0;
  ChangeNotes::Note note;
  while (notes_.next(r, slot, q)) {
    // The record first, then the note's slot: whoever holds the record (and so may change it) never finds
    // its note taken by another process that replays it meanwhile. Whoever holds the record now has
    // replayed the note when it took the lock, or will at its commit.
    bool took = false;
    if (!exclusive_ && !file_locked_ && !locks_.count(q)) {
      if (!file_.lock(kLockBase + q, 1, true, false)) continue;
      took = true;
    }
    if (notes_.take(slot, q, note)) {
      bool whole = true;
      Status s = replay_note(note, whole);
      // A note naming an index that this open has not attached stays for an open that has it attached.
      notes_.release(slot, s.ok() && whole);
      if (!s.ok() && result.ok()) result = s;
    }
    if (took) file_.unlock(kLockBase + q, 1);
  }
  return result;
}

Status Table::replay_note(const ChangeNotes::Note& note, bool& whole) {
  whole = true;
  const uint32_t q = note.recno;
  Status s = refresh_count();
  if (!s.ok()) return s;
  std::string rec;
  if (q >= 1 && q <= count_) {
    rec.resize(record_len_);
    s = file_.read(header_len_ + uint64_t(q - 1) * record_len_, rec.data(), rec.size());
    if (!s.ok()) return s;
  }
  cursor_ok_ = false;
  for (const auto& ik : note.indexes) {
    // A note names an index by its file name (older ones by the whole path their writer used: only the
    // file name counts), and reaches only an index this table has attached: another file of that name
    // beside the table may be another table's index, whose key this table's record may well give too.
    // A note naming an index not attached here stays for an open that has it attached.
    const std::string name = ChangeNotes::index_name(ik.name);
    if (!ChangeNotes::plain_index_name(name)) continue;
    Order* o = nullptr;
    for (auto& attached : orders_) {
      if (iequal(ChangeNotes::index_name(attached->ntx->path()), name)) o = attached.get();
    }
    if (!o) {
      notes_.skipped(q, name);
      whole = false;
      continue;
    }
    std::string key;
    bool included = false;
    if (!rec.empty()) s = order_key(*o, rec, q, key, included);
    if (!s.ok()) return s;
    // The record's own key once, and none of the other keys the interrupted change may have left.
    std::vector<std::string> out;
    for (const auto& k : ik.keys) {
      if (k.size() == o->ntx->key_size()) out.push_back(k);  // a key of another index's width is none of its
    }
    s = o->ntx->begin_write();
    if (!s.ok()) return s;
    s = settle_entries(*o->ntx, q, included ? &key : nullptr, out);
    if (!s.ok()) {
      o->ntx->abort_write();
      return s;
    }
    s = o->ntx->end_write();
    if (!s.ok()) return s;
  }
  return s;
}

Status Table::open_order(const std::string& path, std::unique_ptr<Order>& out) {
  auto o = std::make_unique<Order>();
  o->ntx = std::make_unique<NtxIndex>();
  Status s = o->ntx->open(path, exclusive_);
  if (!s.ok()) return s;
  s = compile(path, o->ntx->spec().key_text, o->key);
  if (s.ok() && !o->ntx->spec().for_text.empty()) s = compile(path, o->ntx->spec().for_text, o->cond);
  if (!s.ok()) return s;
  // The header has no key type: it is the type of the key's value on a blank record.
  std::string blank(record_len_, ' ');
  Context ctx(*this, blank, 0);
  Value v;
  std::string error;
  if (!o->key->eval(ctx, v, &error)) return Status::invalid(path + ": key \"" + o->key->text() + "\": " + error);
  if (v.is_text()) o->type = 'C';
  else if (v.is_numeric()) o->type = 'N';
  else if (v.is_date()) o->type = 'D';
  else if (v.is_logical()) o->type = 'L';
  else return Status::invalid(path + ": key \"" + o->key->text() + "\" gives no text, number, date or logical value");
  std::vector<xbase::Expr::Part> parts;
  if (o->key->key_parts(parts)) {
    for (const xbase::Expr::Part& p : parts) {
      const int i = field_index(p.name);
      if (i < 0) break;
      const FieldDef& f = fields_[i];
      bool fits = f.type == 'C';
      if (p.fn == 'S' || p.fn == 'Z') {
        fits = f.type == 'N' && p.width > 0 && std::max(p.decimals, 0) == f.decimals && f.decimals <= 15;
      } else if (p.fn == 0 && parts.size() == 1) {
        fits = fits || f.type == 'N' || f.type == 'D' || f.type == 'L';
      }
      if (!fits) break;
      o->plan.push_back({i, p.fn, p.width});
    }
    if (o->plan.size() != parts.size()) o->plan.clear();
  }
  out = std::move(o);
  return s;
}

Status Table::scan(const std::function<Status(uint32_t, const std::string&)>& visit) {
  Status s = refresh_count();
  if (!s.ok()) return s;
  const uint32_t per = std::max<uint32_t>(1, static_cast<uint32_t>(kScanChunk / record_len_));
  std::string buf;
  std::string rec;
  for (uint32_t first = 1; first <= count_; first += per) {
    uint32_t n = std::min(per, count_ - first + 1);
    buf.resize(size_t(n) * record_len_);
    s = file_.read(header_len_ + uint64_t(first - 1) * record_len_, buf.data(), buf.size());
    if (!s.ok()) return s;
    for (uint32_t i = 0; i < n; ++i) {
      rec.assign(buf, size_t(i) * record_len_, record_len_);
      s = visit(first + i, rec);
      if (!s.ok()) return s;
    }
  }
  return s;
}

Status Table::scan_records(const std::function<Status()>& visit) {
  Status s = flush();
  if (!s.ok()) return s;
  found_ = false;
  bof_ = false;
  eof_ = false;
  cursor_ok_ = false;
  s = scan([&](uint32_t r, const std::string& rec) -> Status {
    unread_ = 0;
    orig_ = rec;
    rec_ = rec;
    recno_ = r;
    if (!visible()) return Status::ok_status();
    return visit();
  });
  Status end = go_to(0);
  return s.ok() ? end : s;
}

Status Table::check_rebuild(const std::string& path, std::string_view key_text, std::string_view for_text) {
  Status s = flush();
  if (!s.ok()) return s;
  NtxSpec spec;
  return index_entries(path, key_text, for_text, spec, nullptr);
}

Status Table::index_entries(const std::string& path, std::string_view key_text, std::string_view for_text,
                            NtxSpec& spec, std::vector<NtxEntry>* entries) {
  Status s;
  Order probe;
  s = compile(path, key_text, probe.key);
  if (s.ok() && !for_text.empty()) s = compile(path, for_text, probe.cond);
  if (!s.ok()) return s;
  spec.key_text = std::string(key_text);
  spec.for_text = std::string(for_text);
  // Type and size of the key from its value on the first record (a blank one when the table is empty).
  s = refresh_count();
  if (!s.ok()) return s;
  std::string sample(record_len_, ' ');
  if (count_ > 0) {
    s = file_.read(header_len_, sample.data(), sample.size());
    if (!s.ok()) return s;
  }
  Value v;
  std::string error;
  {
    Context ctx(*this, sample, count_ > 0 ? 1 : 0);
    if (!probe.key->eval(ctx, v, &error)) return Status::invalid(path + ": key \"" + spec.key_text + "\": " + error);
  }
  int field = field_index(key_text);
  if (v.is_text()) {
    probe.type = 'C';
    spec.key_size = static_cast<uint16_t>(std::min<size_t>(v.as_text().size(), 65535));
  } else if (v.is_numeric()) {
    probe.type = 'N';
    if (field >= 0 && fields_[field].type == 'N') {
      spec.key_size = static_cast<uint16_t>(fields_[field].length);
      spec.key_decimals = static_cast<uint16_t>(fields_[field].decimals);
    } else {
      spec.key_size = static_cast<uint16_t>(v.width() > 0 ? v.width() : 10);
      spec.key_decimals = static_cast<uint16_t>(v.decimals() > 0 ? v.decimals() : 0);
    }
  } else if (v.is_date()) {
    probe.type = 'D';
    spec.key_size = 8;
  } else if (v.is_logical()) {
    probe.type = 'L';
    spec.key_size = 1;
  } else {
    return Status::invalid(path + ": key \"" + spec.key_text + "\" gives no text, number, date or logical value");
  }
  if (spec.key_size < 1 || spec.key_size > kNtxMaxKey) {
    return Status::invalid(path + ": key \"" + spec.key_text + "\" is " + std::to_string(spec.key_size) + " bytes long (1 to 256 allowed)");
  }
  if (entries) entries->reserve(count_);
  const uint16_t k = spec.key_size;
  const uint16_t dec = spec.key_decimals;
  s = scan([&](uint32_t r, const std::string& rec) -> Status {
    Context ctx(*this, rec, r);
    Value val;
    std::string err;
    if (probe.cond) {
      if (!probe.cond->eval(ctx, val, &err)) return Status::invalid(path + ": condition \"" + spec.for_text + "\": " + err);
      if (!val.as_logical()) return Status::ok_status();
    }
    if (!probe.key->eval(ctx, val, &err)) return Status::invalid(path + ": key \"" + spec.key_text + "\": " + err);
    NtxEntry e;
    e.recno = r;
    switch (probe.type) {
      case 'C':
        if (!val.is_text()) return Status::invalid(path + ": key gives values of different types");
        e.key = val.as_text();
        break;
      case 'N':
        if (!val.is_numeric()) return Status::invalid(path + ": key gives values of different types");
        e.key = ntx_number_key(val.as_number(), k, dec);
        break;
      case 'D':
        if (!val.is_date()) return Status::invalid(path + ": key gives values of different types");
        e.key = xbase::date_to_dtos(val.as_date());
        break;
      case 'L':
        if (!val.is_logical()) return Status::invalid(path + ": key gives values of different types");
        e.key = val.as_logical() ? "T" : "F";
        break;
    }
    e.key.resize(k, ' ');
    if (entries) entries->push_back(std::move(e));
    return Status::ok_status();
  });
  return s;
}

Status Table::create_index(const std::string& path, std::string_view key_text, std::string_view for_text, bool unique,
                           bool descending) {
  release_reads();
  Status s = flush();
  if (!s.ok()) return s;
  NtxSpec spec;
  spec.unique = unique;
  spec.descending = descending;
  std::vector<NtxEntry> entries;
  s = index_entries(path, key_text, for_text, spec, &entries);
  if (!s.ok()) return s;
  NtxIndex::sort_entries(spec, entries);
  // Rebuilding an index this table has open: it is closed for the rebuild (the file must be open nowhere
  // else) and opened again in its place, the new file or, when the rebuild failed, the old one.
  auto same = std::find_if(orders_.begin(), orders_.end(), [&](const auto& o) { return o->ntx->path() == path; });
  if (same == orders_.end()) {
    s = NtxIndex::create(path, spec, entries);
    if (!s.ok()) return s;
    return add_index(path);
  }
  (*same)->ntx->close();
  cursor_ok_ = false;
  s = NtxIndex::create(path, spec, entries);
  std::unique_ptr<Order> o;
  Status reopened = open_order(path, o);
  if (reopened.ok()) {
    *same = std::move(o);
  } else {
    if (order_ == static_cast<int>(same - orders_.begin()) + 1) order_ = 0;
    else if (order_ > static_cast<int>(same - orders_.begin()) + 1) --order_;
    orders_.erase(same);
  }
  return s.ok() ? reopened : s;
}

const NtxIndex& Table::index(int order) const { return *orders_[order - 1]->ntx; }

Status Table::clear_indexes() {
  Status s = flush();
  if (!s.ok()) return s;  // the pending change still needs its indexes
  orders_.clear();
  order_ = 0;
  cursor_ok_ = false;
  return s;
}

Status Table::set_order(int n) {
  if (n < 0 || n > index_count()) return Status::invalid(path_ + ": no index order " + std::to_string(n));
  Status s = flush();
  order_ = n;
  cursor_ok_ = false;
  return s;
}

Status Table::check_index(int n) {
  if (n < 1 || n > index_count()) return Status::invalid(path_ + ": no index order " + std::to_string(n));
  Status s = flush();
  if (!s.ok()) return s;
  Order& o = *orders_[n - 1];
  const std::string& ip = o.ntx->path();
  std::unordered_map<uint32_t, std::vector<std::string>> entries;
  s = o.ntx->begin_read();
  if (!s.ok()) return s;
  s = o.ntx->walk([&](const NtxEntry& e) { entries[e.recno].push_back(e.key); });
  o.ntx->end_read();
  cursor_ok_ = false;
  if (!s.ok()) return s;
  s = refresh_count();
  if (!s.ok()) return s;
  for (const auto& [r, keys] : entries) {
    if (r == 0 || r > count_) return Status::corrupt(ip + ": entry for record " + std::to_string(r) + ", which does not exist");
  }
  if (o.ntx->spec().unique) {
    std::unordered_set<std::string> seen;
    for (const auto& [r, keys] : entries) {
      for (const auto& k : keys) {
        if (!seen.insert(k).second) return Status::corrupt(ip + ": unique index holds the key \"" + k + "\" twice");
      }
    }
  }
  return scan([&](uint32_t r, const std::string& rec) -> Status {
    auto it = entries.find(r);
    size_t have = it == entries.end() ? 0 : it->second.size();
    std::string where = ip + ": record " + std::to_string(r);
    if (rec[0] == '*') {
      if (have > 1) return Status::corrupt(where + " has " + std::to_string(have) + " entries");
      return Status::ok_status();
    }
    std::string key;
    bool included = false;
    Status st = order_key(o, rec, r, key, included);
    if (!st.ok()) return st;
    if (!included) {
      if (have != 0) return Status::corrupt(where + " has an entry although its condition does not hold");
      return Status::ok_status();
    }
    if (have == 0) {
      // A unique index holds one record per key; after changes other records with that key, or with a key
      // whose holder moved away, stay without an entry (as in every program sharing these files).
      if (o.ntx->spec().unique) return Status::ok_status();
      return Status::corrupt(where + " has no entry");
    }
    if (have > 1) return Status::corrupt(where + " has " + std::to_string(have) + " entries");
    if (it->second[0] != key) return Status::corrupt(where + " has the entry \"" + it->second[0] + "\", its key is \"" + key + "\"");
    return Status::ok_status();
  });
}

Status Table::set_record_filter(const std::vector<uint32_t>& recnos) {
  Status s = flush();
  if (!s.ok()) return s;
  filter_.emplace(recnos.begin(), recnos.end());
  return s;
}

void Table::clear_record_filter() { filter_.reset(); }

Status Table::set_relation(std::string_view child_alias, std::string_view key_text) {
  std::shared_ptr<xbase::Expr> e;
  Status s = compile(path_, key_text, e);
  if (!s.ok()) return s;
  if (ws_) {
    // Moving a table moves its child, and that one its own: a chain leading back here would never end.
    // Every table answering to an alias counts, also one that another of the same alias hides for now.
    std::vector<const Table*> todo;
    std::unordered_set<const Table*> seen;
    auto follow = [&](const Table& from, std::string_view alias) {
      for (int a = 1; a <= Workspace::kMaxAreas; ++a) {
        const Table* t = ws_->table(a);
        if (t && t != &from && iequal(t->alias_, alias) && seen.insert(t).second) todo.push_back(t);
      }
    };
    follow(*this, child_alias);
    while (!todo.empty()) {
      const Table* t = todo.back();
      todo.pop_back();
      if (t == this) {
        return Status::invalid(path_ + ": a relation to " + std::string(child_alias) + " would lead back to " + alias_);
      }
      if (t->rel_expr_) follow(*t, t->rel_alias_);
    }
  }
  rel_alias_ = xbase::cp850_upper(child_alias);
  rel_text_ = std::string(key_text);
  rel_expr_ = std::move(e);
  return after_move();
}

void Table::clear_relations() {
  rel_alias_.clear();
  rel_text_.clear();
  rel_expr_.reset();
}

}  // namespace dbf
