#include "shared/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "platform/system/paths.h"
#include "platform/xbase/number.h"
#include "shared/logs.h"

namespace shared {
namespace {

// Writers in this process take turns, so two writes never interleave their read-modify-write.
std::mutex g_write_mutex;

// Writers in different processes take turns through an exclusive flock on a lock file beside the settings
// file ("<file>.lck"; the settings file itself is replaced by every write, so a lock on it would not hold
// across the rename). Held from reading the file to renaming the new one over it. Waits for the lock.
class WriteLock {
 public:
  explicit WriteLock(const std::string& file) {
    fd_ = sys::open_own_file(file + ".lck", O_RDONLY | O_CREAT, 0644);
    if (fd_ < 0) {
      // No write can be made (a link, FIFO or folder in the lock file's place, a folder that cannot be
      // written): said once per run and lock file, or the log would fill with every write. A folder that
      // is not there holds no settings file to write.
      if (errno != ENOENT && reported().insert(file).second) ERRBUCH(file + ".lck ERROR");
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  // Guarded by g_write_mutex, as every lock is taken under it.
  static std::set<std::string>& reported() {
    static std::set<std::string> files;
    return files;
  }
  int fd_ = -1;
};

struct Line {
  std::string raw;   // the line's bytes without its terminator
  std::string eol;   // "\r\n", "\n" or "" for the last line without one
};

std::vector<Line> split_lines(const std::string& data) {
  std::vector<Line> lines;
  size_t i = 0;
  while (i < data.size()) {
    size_t j = data.find('\n', i);
    if (j == std::string::npos) {
      lines.push_back({data.substr(i), ""});
      break;
    }
    bool cr = j > i && data[j - 1] == '\r';
    lines.push_back({data.substr(i, j - i - (cr ? 1 : 0)), cr ? "\r\n" : "\n"});
    i = j + 1;
  }
  return lines;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

// The section name of a header line "[name]", or nullopt for any other line.
std::optional<std::string> section_of(const std::string& raw) {
  std::string t = trim(raw);
  if (t.size() < 2 || t[0] != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  return trim(std::string_view(t).substr(1, close - 1));
}

// The key of a "key=value" line, or nullopt.
std::optional<std::string> key_of(const std::string& raw) {
  size_t eq = raw.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return trim(std::string_view(raw).substr(0, eq));
}

std::string value_of(const std::string& raw) {
  std::string v = trim(std::string_view(raw).substr(raw.find('=') + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  size_t nul = v.find('\0');
  if (nul != std::string::npos) v.erase(nul);
  if (v.size() > kMaxSettingLength) v.resize(kMaxSettingLength);
  return v;
}

// Index range [begin, end) of the body lines of the first section named `section`; begin is the header.
bool find_section(const std::vector<Line>& lines, const std::string& section, size_t& header, size_t& end) {
  for (size_t i = 0; i < lines.size(); ++i) {
    auto s = section_of(lines[i].raw);
    if (!s || !same_name(*s, section)) continue;
    header = i;
    end = i + 1;
    while (end < lines.size() && !section_of(lines[end].raw)) ++end;
    return true;
  }
  return false;
}

// A value must stay on its line: line breaks inside it would start lines of their own.
std::string one_line(std::string_view v) {
  std::string out(v);
  for (auto& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The whole settings file; false when it cannot be read, with `present` (when given) telling whether
// something stands at its name all the same. A link is followed: the file may be kept elsewhere.
bool read_settings_file(const std::string& file, std::string& data, bool* present = nullptr) {
  if (sys::read_file(file, data, SIZE_MAX, true)) return true;
  if (present) {
    // Only "no such name" means a missing file; anything else (a folder on the way that may not be
    // searched) is a file that cannot be read.
    struct stat st;
    *present = ::lstat(file.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
  }
  data.clear();
  return false;
}

}  // namespace

std::string settings_file() { return sys::resolve(sys::side_file(".ini")); }

std::string settings_problem(const std::string& file, int* line) {
  std::string data;
  if (!sys::exists(file) || !sys::read_file(file, data, SIZE_MAX, true)) return {};
  const std::vector<Line> lines = split_lines(data);
  auto at = [&](size_t i, const std::string& what) {
    if (line) *line = static_cast<int>(i + 1);
    return file + " line " + std::to_string(i + 1) + ": " + what;
  };
  bool in_section = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i].raw;
    const std::string t = trim(raw);
    if (raw.find('\0') != std::string::npos) return at(i, "NUL byte");
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      if (!section_of(raw)) return at(i, "section header without \"]\"");
      in_section = true;
    } else if (!key_of(raw)) {
      return at(i, "neither a section, a key nor a comment");
    } else if (!in_section) {
      return at(i, "key before the first section");
    }
  }
  return in_section ? std::string() : at(0, "no section");
}

bool settings_unreadable(const std::string& file) {
  std::string data;
  bool present = false;
  return !read_settings_file(file, data, &present) && present;
}

std::string GETINISTR(const std::string& section, const std::optional<std::string>& key,
                      const std::optional<std::string>& def, const std::string& file) {
  std::string data;
  std::string result;
  if (read_settings_file(file, data)) {
    std::vector<Line> lines = split_lines(data);
    size_t header, end;
    if (find_section(lines, section, header, end)) {
      for (size_t i = header + 1; i < end; ++i) {
        auto k = key_of(lines[i].raw);
        if (!k || k->empty()) continue;
        if (!key) {
          result += *k;
          result += '\0';
        } else if (same_name(*k, *key)) {
          result = value_of(lines[i].raw);
          break;
        }
      }
    }
  }
  if (!result.empty()) return result;
  return def ? def->substr(0, kMaxSettingLength) : std::string();
}

void SETINISTR(const std::string& section, const std::optional<std::string>& key,
               const std::optional<std::string>& value, const std::string& file) {
  std::lock_guard lock(g_write_mutex);
  WriteLock file_lock(file);
  if (!file_lock.held()) return;  // no lock file can be made where the settings file lives: nor a new file
  std::string data;
  if (!sys::read_file(file, data, SIZE_MAX, true) && sys::exists(file)) return;  // present but unreadable: leave it alone
  std::vector<Line> lines = split_lines(data);
  std::string eol = data.find("\r\n") != std::string::npos ? "\r\n"
                    : data.find('\n') != std::string::npos ? "\n"
                                                           : "\r\n";
  size_t header = 0, end = 0;
  bool have_section = find_section(lines, section, header, end);
  if (!key) {
    if (!have_section) return;
    lines.erase(lines.begin() + static_cast<long>(header), lines.begin() + static_cast<long>(end));
  } else {
    std::string k = one_line(*key);
    size_t found = std::string::npos;
    if (have_section) {
      for (size_t i = header + 1; i < end; ++i) {
        auto kk = key_of(lines[i].raw);
        if (kk && same_name(*kk, k)) {
          found = i;
          break;
        }
      }
    }
    if (!value) {
      if (found == std::string::npos) return;
      lines.erase(lines.begin() + static_cast<long>(found));
    } else {
      std::string text = k + "=" + one_line(*value);
      if (found != std::string::npos) {
        lines[found].raw = std::string(trim(lines[found].raw.substr(0, lines[found].raw.find('=')))) + "=" +
                           one_line(*value);
      } else if (have_section) {
        // After the section's last line that is not blank.
        size_t at = end;
        while (at > header + 1 && trim(lines[at - 1].raw).empty()) --at;
        if (at > 0 && lines[at - 1].eol.empty()) lines[at - 1].eol = eol;
        lines.insert(lines.begin() + static_cast<long>(at), Line{text, eol});
      } else {
        if (!lines.empty() && lines.back().eol.empty()) lines.back().eol = eol;
        lines.push_back({"[" + one_line(section) + "]", eol});
        lines.push_back({text, eol});
      }
    }
  }
  std::string out;
  for (const auto& l : lines) out += l.raw + l.eol;
  sys::write_file_atomic(file, out);
}

xbase::Value GETINI(const std::string& section, const std::string& key, const xbase::Value& def,
                    const std::string& file) {
  std::string text = GETINISTR(section, key, def.is_text() ? std::optional(def.as_text()) : std::nullopt, file);
  if (trim(text).empty() && !def.is_nil()) return def;
  if (def.is_numeric()) {
    double n = xbase::text_to_num(text);
    std::string t = trim(text);
    bool has_point = false;
    for (char c : t) {
      if (c == '.') has_point = true;
      if (c != '.' && c != '-' && c != '+' && (c < '0' || c > '9')) break;
    }
    if (!has_point && n >= -9.2e18 && n <= 9.2e18) return xbase::Value(static_cast<int64_t>(n));
    return xbase::Value(n);
  }
  if (def.is_date()) return xbase::Value(xbase::date_from_dtos(text));
  return xbase::Value(text);
}

xbase::Value GETINI(const std::string& section, const std::string& key, const xbase::Value& def) {
  return GETINI(section, key, def, settings_file());
}

void SETINI(const std::string& section, const std::string& key, const xbase::Value& value,
            const std::string& file) {
  std::string text;
  if (value.is_integer()) {
    text = std::to_string(value.as_integer());
  } else if (value.is_float()) {
    text = xbase::num_to_plain(value.as_number());
  } else if (value.is_date()) {
    text = value.as_date().empty() ? "" : xbase::date_to_dtos(value.as_date());
  } else {
    text = value.as_text();
  }
  SETINISTR(section, key, text, file);
}

void SETINI(const std::string& section, const std::string& key, const xbase::Value& value) {
  SETINI(section, key, value, settings_file());
}

}  // namespace shared
