/*
 * Form variables are kept under upper-cased names and fall back to the register's text globals
 * when a name is not set locally. EXPAND walks the text once from left to right; each inserted
 * value is scanned again in place, and a stack of the regions still being scanned catches
 * self-references. eval_template compiles and evaluates a template expression with FormVars as its
 * context. shell_open calls an opener held in a function-local static, which stays empty until a
 * test installs one.
 */
#include "register/documents/forms.h"

#include <cctype>

#include "platform/dbf/workspace.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"
#include "register/state/context.h"
#include "shared/logs.h"
#include "shared/screen.h"

namespace documents {

namespace {

// Upper-casing goes through code page 850, so names with accented letters also match regardless of
// case.
std::string upper(std::string_view s) { return xbase::cp850_upper(s); }

// The cast to unsigned char is needed because std::isalpha and std::isalnum are undefined for
// negative char values, which bytes above 127 would be.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A function-local static is created on first use and starts empty, so shell_open uses the desktop
// opener until one is set.
ShellOpen& opener() {
  static ShellOpen o;
  return o;
}

}  // namespace

// Setting a name again overwrites its earlier value under the upper-cased key.
void FormVars::set(std::string_view name, xbase::Value value) { vars_[upper(name)] = std::move(value); }

std::optional<xbase::Value> FormVars::get(std::string_view name) const {
  auto it = vars_.find(upper(name));
  if (it != vars_.end()) return it->second;
  // A local variable hides a text global of the same name; the global's text is wrapped as a
  // Value.
  if (auto g = reg::text_global(upper(name))) return xbase::Value(*g);
  return std::nullopt;
}

std::optional<xbase::Value> FormVars::lookup(std::string_view alias, std::string_view name) {
  // No alias, or the alias "M" in any case, means the form's own variables. Any other alias reads
  // a field of the table open under it, and a missing table or field gives nullopt without falling
  // back to the variables.
  if (!alias.empty() && upper(alias) != "M") {
    dbf::Table* t = dbf::workspace().find(alias);
    if (!t || t->field_index(name) < 0) return std::nullopt;
    return t->get(name);
  }
  return get(name);
}

std::string EXPAND(std::string_view text, const FormVars& vars) {
  std::string out(text);
  // The regions of inserted texts still being scanned: [start, end) and the name that inserted them.
  struct Region {
    size_t start, end;
    std::string name;
  };
  std::vector<Region> regions;
  bool logged_loop = false, logged_size = false;
  size_t i = 0;
  while (i < out.size()) {
    while (!regions.empty() && i >= regions.back().end) regions.pop_back();
    // An '&' at the end, or one not followed by a letter or underscore, stays as plain text.
    if (out[i] != '&' || i + 1 >= out.size() || !name_start(out[i + 1])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < out.size() && name_char(out[j])) ++j;
    const std::string name = upper(std::string_view(out).substr(i + 1, j - i - 1));
    std::optional<xbase::Value> v;
    // The bare name "&_" never expands.
    if (name != "_") v = vars.get(name);
    // An unknown or non-text variable leaves the reference unchanged, and scanning resumes behind
    // the name.
    if (!v || !v->is_text()) {
      i = j;
      continue;
    }
    bool looping = false;
    // A name in any open region is still being expanded. For example, if A holds "x&A", the inner
    // &A is left as it stands and logged once.
    for (const auto& r : regions) looping = looping || r.name == name;
    if (looping) {
      if (!logged_loop) shared::LOGBUCH("FORMULAR &" + name + " verweist auf sich selbst");
      logged_loop = true;
      i = j;
      continue;
    }
    const std::string& value = v->as_text();
    // One dot directly behind the name is consumed. With N holding "ab", "&N.txt" becomes "abtxt".
    const size_t end = (j < out.size() && out[j] == '.') ? j + 1 : j;
    // This is the size after the replacement: the current size minus the reference's length plus
    // the value's length.
    if (out.size() - (end - i) + value.size() > kMaxExpandedLength) {
      if (!logged_size) shared::LOGBUCH("FORMULAR &" + name + " zu lang");
      logged_size = true;
      i = j;
      continue;
    }
    // i stays at the start of the inserted text, so the next iterations scan it again.
    out.replace(i, end - i, value);
    const long delta = static_cast<long>(value.size()) - static_cast<long>(end - i);
    // Every open region contains position i, so each end shifts by delta. For example, replacing
    // "&AB." (4 chars) with 10 chars gives delta 6, and an end of 20 becomes 26.
    for (auto& r : regions) r.end = static_cast<size_t>(static_cast<long>(r.end) + delta);
    regions.push_back({i, i + value.size(), name});
  }
  return out;
}

std::string eval_template(std::string_view text, FormVars& vars) {
  std::string error;
  auto expr = xbase::Expr::compile(text, &error);
  xbase::Value out;
  if (expr && expr->eval(vars, out, &error) && out.is_text()) return out.as_text();
  // Compilation or evaluation may fail without a message, and a non-text result also reaches this
  // line.
  if (error.empty()) error = "kein Text";
  shared::LOGBUCH("FORMULAR FEHLER " + error + ": " + std::string(text.substr(0, 200)));
  return "";
}

std::string TXT2GDI(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '"') c = ' ';
  }
  return out;
}

std::vector<std::string> memo_lines(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  // A width of 0 yields no lines at all.
  if (width == 0) return lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view para = text.substr(pos, stop - pos);
    // A CR before the LF is dropped, so CRLF line ends give the same lines.
    if (!para.empty() && para.back() == '\r') para.remove_suffix(1);
    // An empty paragraph still yields one empty line. A newline at the very end moves pos to the
    // end, so the loop stops without adding a line.
    if (para.empty()) lines.emplace_back();
    while (!para.empty()) {
      if (para.size() <= width) {
        lines.emplace_back(para);
        break;
      }
      // Looking at width+1 characters lets a blank just past the width act as the break. With
      // width 5, "abcde fg" breaks at index 5 into "abcde" and "fg".
      size_t cut = para.substr(0, width + 1).rfind(' ');
      // With no blank, or a blank only at position 0, the line is cut hard at the width.
      if (cut == std::string_view::npos || cut == 0) {
        lines.emplace_back(para.substr(0, width));
        para.remove_prefix(width);
      } else {
        lines.emplace_back(para.substr(0, cut));
        // The blank at the break is dropped and not carried onto the next line.
        para.remove_prefix(cut + 1);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  // The last width characters are kept, so "12345" at width 3 gives "345".
  if (text.size() >= width) return std::string(text.substr(text.size() - width));
  return std::string(width - text.size(), ' ') + std::string(text);
}

std::string rtrim(std::string_view text) {
  size_t end = text.find_last_not_of(' ');
  // Only blanks are stripped; tabs and other whitespace stay.
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

std::string trim(std::string_view text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return "";
  return rtrim(text.substr(start));
}

std::string str_num(double value, int width, int decimals) { return xbase::num_to_text(value, width, decimals); }

void shell_open(const std::string& path) {
  // An installed opener replaces the desktop opener entirely.
  if (opener()) {
    opener()(path);
    return;
  }
  shared::open_with_desktop(path);
}

void set_shell_open(ShellOpen o) { opener() = std::move(o); }

}  // namespace documents
