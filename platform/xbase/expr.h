// The xBase-style expression evaluator: the key and FOR-condition texts stored in index files, relation
// keys and the line templates of form records. An expression is compiled once into a tree and evaluated
// against an ExprContext that supplies field and variable values by name.
//
// Language: field and variable names, ALIAS->NAME, numbers, texts in "..", '..' or [..], .T. .F.,
// + - * / % ^ **, unary + and -, parentheses, comparisons = == # != <> < > <= >= $, .AND. .OR. .NOT. !,
// and the functions listed in expr.cpp's function table (names case-insensitive, abbreviable to four
// letters when unambiguous). Division by zero gives 0, as the system's run-time answers it.
//
// A compiled Expr is immutable and may be evaluated from several threads at once, each with its own
// context. Copying an Expr is cheap (the tree is shared).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xbase/value.h"

namespace xbase {

// The names an expression refers to, and the record state behind DELETED() and RECNO().
class ExprContext {
 public:
  virtual ~ExprContext() = default;
  // Field or variable value by name; alias "" when the expression wrote none ("LA1000->LA05" gives alias
  // "LA1000"); names as written (implementers compare ignoring case); nullopt when unknown.
  virtual std::optional<Value> lookup(std::string_view alias, std::string_view name) = 0;
  virtual bool deleted() { return false; }  // DELETED()
  virtual int64_t recno() { return 0; }     // RECNO()
  // SET EXACT: when true, "=" on texts compares whole texts ignoring trailing blanks instead of
  // comparing the left text's prefix of the right text's length.
  virtual bool exact() { return false; }
};

struct ExprNode;

class Expr {
 public:
  // Requires nothing. nullopt with a message in `error` (when given) on a syntax error, an unknown
  // function or a wrong number of arguments.
  static std::optional<Expr> compile(std::string_view text, std::string* error = nullptr);
  // False with a message on a run-time error (unknown name, type mismatch); `out` is then unchanged.
  bool eval(ExprContext& ctx, Value& out, std::string* error = nullptr) const;
  // The text as given to compile.
  const std::string& text() const { return text_; }
  // One piece of an expression that key_parts() takes apart.
  struct Part {
    std::string name;   // a name without alias, as written
    char fn = 0;        // 0 the name's value, 'U' UPPER(name), 'L' LOWER(name), 'S' STR(...), 'Z' STRZERO(...)
    int width = -1;     // STR() and STRZERO(): the width and decimals written as whole numbers, -1 when left out
    int decimals = -1;
  };
  // True when the expression is one piece or pieces joined with "+", each a name without alias, alone, in
  // UPPER() or LOWER(), or the first argument of STR() or STRZERO() whose other arguments are whole
  // numbers written out; `parts` gets them in order. (Whether "+" joins texts or adds numbers depends on
  // the values.) For callers that can then take fields' stored bytes instead of evaluating: an index key
  // compared with a record.
  bool key_parts(std::vector<Part>& parts) const;

 private:
  Expr(std::string text, std::shared_ptr<const ExprNode> root) : text_(std::move(text)), root_(std::move(root)) {}
  std::string text_;
  std::shared_ptr<const ExprNode> root_;
};

// The picture formatter of TRANSFORM(): `picture` is an optional "@" function part (E = European
// separators, Z = blank when zero, B = left-aligned, ! = upper case) and a template ("999,999.99" for
// numbers; 9 X A N ! # positions for texts). Exposed for the form printers, which format the same way.
std::string transform(const Value& value, std::string_view picture);

}  // namespace xbase
