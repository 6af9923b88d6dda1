// What the job writer and the list printer share: the variables a form may name (created for the
// duration of one call, besides every text global of the register), the expansion of &NAME references,
// the evaluation of a line template, TXT2GDI, memo lines and the opening of a finished file. One thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xbase/expr.h"
#include "platform/xbase/value.h"

namespace documents {

// The variables of one call. Names ignore case. Lookups fall back to the register's text globals; names
// written with an alias ("SATZ->EIN") read the field of the table open under that alias.
class FormVars : public xbase::ExprContext {
 public:
  void set(std::string_view name, xbase::Value value);
  // The variable's value; nullopt when there is none (text globals included).
  std::optional<xbase::Value> get(std::string_view name) const;
  std::optional<xbase::Value> lookup(std::string_view alias, std::string_view name) override;

 private:
  std::map<std::string, xbase::Value> vars_;
};

// Expands every &NAME reference (with one "." directly behind the name) whose variable holds a text; the
// inserted text is scanned again. A reference to a variable whose expansion is in progress is left as
// it stands, and expansion stops growing the text beyond `kMaxExpandedLength`; both are logged once.
inline constexpr size_t kMaxExpandedLength = 4 * 1024 * 1024;
std::string EXPAND(std::string_view text, const FormVars& vars);

// Evaluates a line template; a template that cannot be compiled or evaluated, or gives no text, is
// logged and gives an empty line.
std::string eval_template(std::string_view text, FormVars& vars);

// The text with every double quote replaced by a blank.
std::string TXT2GDI(std::string_view text);

// The lines of a memo text wrapped at `width` (at the last blank that fits, else hard), line ends
// breaking lines; a line end at the very end adds no line. Lines are not padded.
std::vector<std::string> memo_lines(std::string_view text, size_t width);

// Small text helpers of the documents.
std::string pad_right(std::string_view text, size_t width);  // cut or filled with blanks
std::string pad_left(std::string_view text, size_t width);   // right-aligned, cut from the left
std::string trim(std::string_view text);                     // blanks at both ends removed
std::string rtrim(std::string_view text);
// A number in `width` characters with `decimals` ("*" x width when it does not fit), as STR() does.
std::string str_num(double value, int width, int decimals);

// Opens a finished file with the desktop's program for it (xdg-open, the path as its one argument, no
// shell), detached. Tests replace the opener.
using ShellOpen = std::function<void(const std::string& path)>;
void shell_open(const std::string& path);
void set_shell_open(ShellOpen opener);  // empty: the desktop opener again

}  // namespace documents
