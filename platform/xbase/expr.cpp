/*
 * Compiles xBase expressions such as index keys and templates into an immutable tree and evaluates
 * them against an ExprContext. Text passes through the lexer (Parser::next) one token at a time;
 * the recursive-descent Parser turns those tokens into ExprNode trees shared through
 * shared_ptr<const>, keeping the first error with its position. Evaluator walks a tree and asks
 * the context for field values, the deleted flag, the record number and the EXACT setting; type
 * errors come back as messages, not exceptions. transform formats a value through a picture, and
 * key_parts splits a key expression into the simple field pieces an index can build directly.
 */
#include "platform/xbase/expr.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"

namespace xbase {

// Longest text a function may build (SPACE, REPLICATE, PADL, STR width): a mistyped width must give an
// error, not exhaust memory.
constexpr int64_t kMaxText = 65535;

namespace expr_detail {

// Several function names may map to one Fn, as IIF and IF do; the parse tree stores the Fn, not
// the spelling.
enum class Fn : uint8_t {
  Str, StrZero, Dtos, Dtoc, Ctod, Upper, Lower, Left, Right, Substr, Trim, Rtrim, Ltrim, AllTrim, PadL, PadR,
  Val, Iif, Empty, Deleted, Recno, Space, Transform
};

}  // namespace expr_detail

using expr_detail::Fn;

namespace {

// min_args and max_args bound the argument count that parse_call accepts, so the evaluator can
// index kids without further checks.
struct FnInfo {
  const char* name;
  Fn fn;
  int min_args;
  int max_args;
};

// find_function tries exact names first, so STR stays STR although it is also a prefix of STRZERO.
constexpr FnInfo kFunctions[] = {
    {"STR", Fn::Str, 1, 3},         {"STRZERO", Fn::StrZero, 1, 3}, {"DTOS", Fn::Dtos, 1, 1},
    {"DTOC", Fn::Dtoc, 1, 1},       {"CTOD", Fn::Ctod, 1, 1},       {"UPPER", Fn::Upper, 1, 1},
    {"LOWER", Fn::Lower, 1, 1},     {"LEFT", Fn::Left, 2, 2},       {"RIGHT", Fn::Right, 2, 2},
    {"SUBSTR", Fn::Substr, 2, 3},   {"TRIM", Fn::Trim, 1, 1},       {"RTRIM", Fn::Rtrim, 1, 1},
    {"LTRIM", Fn::Ltrim, 1, 1},     {"ALLTRIM", Fn::AllTrim, 1, 1}, {"PADL", Fn::PadL, 2, 3},
    {"PADR", Fn::PadR, 2, 3},       {"VAL", Fn::Val, 1, 1},         {"IIF", Fn::Iif, 3, 3},
    {"IF", Fn::Iif, 3, 3},          {"EMPTY", Fn::Empty, 1, 1},     {"DELETED", Fn::Deleted, 0, 0},
    {"RECNO", Fn::Recno, 0, 0},     {"SPACE", Fn::Space, 1, 1},     {"TRANSFORM", Fn::Transform, 2, 2},
};

// Folds by std::toupper, so only the letters the current C locale knows change; used for keywords
// and function names, never for data.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A function by name: the exact name, or an abbreviation of at least four letters naming one function.
const FnInfo* find_function(std::string_view name) {
  std::string up = upper_ascii(name);
  for (const auto& f : kFunctions) {
    if (up == f.name) return &f;
  }
  if (up.size() < 4) return nullptr;
  const FnInfo* found = nullptr;
  for (const auto& f : kFunctions) {
    if (std::string_view(f.name).starts_with(up)) {
      // A second match makes the abbreviation ambiguous and yields no function; "STRZ" finds
      // STRZERO, "DELE" finds DELETED.
      if (found) return nullptr;
      found = &f;
    }
  }
  return found;
}

}  // namespace

namespace expr_detail {

// Eq through Contains must stay in this order: compare() indexes its table of operator spellings
// by op - Op::Eq.
enum class Op : uint8_t {
  Literal, Name, Neg, Not, And, Or, Add, Sub, Mul, Div, Mod, Pow,
  Eq, ExactEq, Ne, Lt, Gt, Le, Ge, Contains, Call
};

}  // namespace expr_detail

using expr_detail::Op;

// Which fields matter depends on op: literal for Literal, alias and name for Name, fn and name for
// Call, and kids for the operators and call arguments.
struct ExprNode {
  Op op = Op::Literal;
  Fn fn = Fn::Str;
  Value literal;
  std::string alias;
  std::string name;
  std::vector<std::shared_ptr<const ExprNode>> kids;
};

namespace {

using NodePtr = std::shared_ptr<const ExprNode>;

// ---------------------------------------------------------------------------------------------------
// Lexer and parser

enum class Tok : uint8_t { End, Number, Text, Logical, Ident, Arrow, LParen, RParen, Comma, Oper };

// pos is a 0-based offset in the expression; error messages show it 1-based.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // operator spelling (upper case for .AND. etc.), identifier, text literal
  Value value;       // number or logical literal
  size_t pos = 0;
};

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Precedence from loosest to tightest: .OR., .AND., .NOT., relations, + and -, *, / and %, powers,
// unary signs, primaries. tok_ always holds one token of lookahead: each parse_ function starts on
// its first token and returns with tok_ on the first token after what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  NodePtr parse(std::string* error) {
    // The first token must be read before parsing, since every parse_ function expects tok_ to be
    // filled.
    if (!next()) return fail(error);
    NodePtr root = parse_or();
    // A complete expression followed by more tokens, as in "a b", is an error rather than a
    // silently ignored tail.
    if (root && tok_.kind != Tok::End) {
      set_error("unexpected \"" + tok_.text + "\"", tok_.pos);
      root = nullptr;
    }
    if (!root) return fail(error);
    return root;
  }

 private:
  NodePtr fail(std::string* error) {
    if (error) *error = error_;
    return nullptr;
  }

  void set_error(const std::string& msg, size_t pos) {
    // Only the first message is kept; failures reported while the recursion unwinds would
    // otherwise replace it with a less precise one.
    if (error_.empty()) error_ = msg + " at position " + std::to_string(pos + 1);
  }

  // Reads the next token into tok_; false on a lexical error.
  bool next() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    tok_ = Token{};
    tok_.pos = i_;
    // At the end of the text tok_ stays Tok::End, which is not an error.
    if (i_ >= s_.size()) return true;
    char c = s_[i_];
    auto oper = [&](size_t len) {
      tok_.kind = Tok::Oper;
      tok_.text = upper_ascii(s_.substr(i_, len));
      i_ += len;
      return true;
    };
    // A leading point followed by a digit, as in ".5", is a number; otherwise the point starts a
    // dotted word.
    if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) return lex_number();
    // Text literals have no escapes and end at the first matching closing character; "[" closes
    // with "]", which allows texts that contain both kinds of quote.
    if (c == '"' || c == '\'' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t end = s_.find(close, i_ + 1);
      if (end == std::string_view::npos) {
        set_error("text literal not closed", i_);
        return false;
      }
      tok_.kind = Tok::Text;
      tok_.text = std::string(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
      return true;
    }
    if (is_ident_start(c)) {
      size_t start = i_;
      while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
      tok_.kind = Tok::Ident;
      tok_.text = std::string(s_.substr(start, i_ - start));
      return true;
    }
    // Matching is case-insensitive, so ".t." and ".and." are accepted; any other dotted word is a
    // lexical error.
    if (c == '.') {
      // .T. .F. .Y. .N. .AND. .OR. .NOT.
      size_t end = s_.find('.', i_ + 1);
      if (end != std::string_view::npos) {
        std::string word = upper_ascii(s_.substr(i_ + 1, end - i_ - 1));
        if (word == "T" || word == "Y" || word == "F" || word == "N") {
          tok_.kind = Tok::Logical;
          tok_.value = Value(word == "T" || word == "Y");
          tok_.text = "." + word + ".";
          i_ = end + 1;
          return true;
        }
        // The length end - i_ + 1 takes both dots, so the operator text is ".AND.", ".OR." or
        // ".NOT.".
        if (word == "AND" || word == "OR" || word == "NOT") return oper(end - i_ + 1);
      }
      set_error("unexpected \".\"", i_);
      return false;
    }
    // Two-character operators are tried before single ones so that "<=" is not read as "<"
    // followed by "=".
    std::string_view two = s_.substr(i_, 2);
    if (two == "->") {
      tok_.kind = Tok::Arrow;
      tok_.text = "->";
      i_ += 2;
      return true;
    }
    if (two == "==" || two == "!=" || two == "<>" || two == "<=" || two == ">=" || two == "**") return oper(2);
    switch (c) {
      case '(': tok_.kind = Tok::LParen; tok_.text = "("; ++i_; return true;
      case ')': tok_.kind = Tok::RParen; tok_.text = ")"; ++i_; return true;
      case ',': tok_.kind = Tok::Comma; tok_.text = ","; ++i_; return true;
      case '+': case '-': case '*': case '/': case '%': case '^':
      case '=': case '#': case '<': case '>': case '$': case '!':
        return oper(1);
      default:
        set_error(std::string("unexpected character \"") + c + "\"", i_);
        return false;
    }
  }

  // A point belongs to the number only when a digit follows, so "1.AND.x" reads as 1, then .AND.,
  // then x.
  bool lex_number() {
    size_t start = i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    int decimals = -1;
    if (i_ + 1 < s_.size() && s_[i_] == '.' && is_digit(s_[i_ + 1])) {
      ++i_;
      size_t frac = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      decimals = static_cast<int>(i_ - frac);
    }
    std::string digits(s_.substr(start, i_ - start));
    tok_.kind = Tok::Number;
    tok_.text = digits;
    // Up to 18 digits always fit in int64_t, so such integers stay exact; longer ones and any with
    // a fraction become doubles, e.g. "12.50" is 12.5 carrying 2 decimals.
    if (decimals < 0 && digits.size() <= 18) {
      tok_.value = Value(static_cast<int64_t>(std::strtoll(digits.c_str(), nullptr, 10)));
    } else {
      tok_.value = Value::number(std::strtod(digits.c_str(), nullptr), -1, decimals < 0 ? 0 : decimals);
    }
    return true;
  }

  bool is_oper(const char* spelling) const { return tok_.kind == Tok::Oper && tok_.text == spelling; }

  static NodePtr make(Op op, std::vector<NodePtr> kids) {
    auto n = std::make_shared<ExprNode>();
    n->op = op;
    n->kids = std::move(kids);
    return n;
  }

  // Nesting depth of parentheses, calls and prefix operators: deep enough for any real key or template,
  // shallow enough that neither the parser nor the evaluator can exhaust the stack.
  static constexpr int kMaxDepth = 200;
  // Raises depth_ on construction and lowers it on destruction, so every early return also
  // restores the count.
  struct Depth {
    explicit Depth(Parser& p) : p_(p) { ++p_.depth_; }
    ~Depth() { --p_.depth_; }
    bool too_deep() const { return p_.depth_ > kMaxDepth; }
    Parser& p_;
  };
  NodePtr nested_too_deep() {
    set_error("expression nested too deeply", tok_.pos);
    return nullptr;
  }

  // Parentheses and call arguments re-enter through parse_or, so counting here limits their
  // nesting.
  NodePtr parse_or() {
    Depth depth(*this);
    if (depth.too_deep()) return nested_too_deep();
    NodePtr left = parse_and();
    while (left && is_oper(".OR.")) {
      if (!next()) return nullptr;
      NodePtr right = parse_and();
      if (!right) return nullptr;
      left = make(Op::Or, {left, right});
    }
    return left;
  }

  // Reached only from parse_or, whose depth guard already covers it.
  NodePtr parse_and() {
    NodePtr left = parse_not();
    while (left && is_oper(".AND.")) {
      if (!next()) return nullptr;
      NodePtr right = parse_not();
      if (!right) return nullptr;
      left = make(Op::And, {left, right});
    }
    return left;
  }

  NodePtr parse_not() {
    Depth depth(*this);
    if (depth.too_deep()) return nested_too_deep();
    // "!=" is lexed as one token, so a lone "!" here is always a negation.
    if (is_oper(".NOT.") || is_oper("!")) {
      if (!next()) return nullptr;
      NodePtr operand = parse_not();
      if (!operand) return nullptr;
      return make(Op::Not, {operand});
    }
    return parse_rel();
  }

  NodePtr parse_rel() {
    static const struct {
      const char* spelling;
      Op op;
    } kRel[] = {{"=", Op::Eq}, {"==", Op::ExactEq}, {"#", Op::Ne}, {"!=", Op::Ne}, {"<>", Op::Ne},
                {"<", Op::Lt}, {">", Op::Gt},       {"<=", Op::Le}, {">=", Op::Ge}, {"$", Op::Contains}};
    NodePtr left = parse_add();
    while (left && tok_.kind == Tok::Oper) {
      const Op* op = nullptr;
      for (const auto& r : kRel) {
        // Spellings are unique, so at most one entry matches the current operator.
        if (tok_.text == r.spelling) op = &r.op;
      }
      if (!op) break;
      Op o = *op;
      if (!next()) return nullptr;
      NodePtr right = parse_add();
      if (!right) return nullptr;
      // Relations associate to the left: a < b < c compares the logical result of a < b with c.
      left = make(o, {left, right});
    }
    return left;
  }

  NodePtr parse_add() {
    NodePtr left = parse_mul();
    while (left && (is_oper("+") || is_oper("-"))) {
      Op o = tok_.text == "+" ? Op::Add : Op::Sub;
      if (!next()) return nullptr;
      NodePtr right = parse_mul();
      if (!right) return nullptr;
      left = make(o, {left, right});
    }
    return left;
  }

  NodePtr parse_mul() {
    NodePtr left = parse_pow();
    while (left && (is_oper("*") || is_oper("/") || is_oper("%"))) {
      Op o = tok_.text == "*" ? Op::Mul : tok_.text == "/" ? Op::Div : Op::Mod;
      if (!next()) return nullptr;
      NodePtr right = parse_pow();
      if (!right) return nullptr;
      left = make(o, {left, right});
    }
    return left;
  }

  // Powers associate to the left, and a sign binds tighter: 2^3^2 is (2^3)^2 = 64, and -2^2 is
  // (-2)^2 = 4.
  NodePtr parse_pow() {
    NodePtr left = parse_unary();
    while (left && (is_oper("^") || is_oper("**"))) {
      if (!next()) return nullptr;
      NodePtr right = parse_unary();
      if (!right) return nullptr;
      left = make(Op::Pow, {left, right});
    }
    return left;
  }

  NodePtr parse_unary() {
    Depth depth(*this);
    if (depth.too_deep()) return nested_too_deep();
    if (is_oper("-") || is_oper("+")) {
      bool neg = tok_.text == "-";
      if (!next()) return nullptr;
      NodePtr operand = parse_unary();
      if (!operand) return nullptr;
      // A unary plus adds no node; the operand stands in its place.
      return neg ? make(Op::Neg, {operand}) : operand;
    }
    return parse_primary();
  }

  NodePtr parse_primary() {
    // A copy, because next() below overwrites tok_ while the literal or name is still needed.
    Token t = tok_;
    switch (t.kind) {
      case Tok::Number:
      case Tok::Logical:
      case Tok::Text: {
        auto n = std::make_shared<ExprNode>();
        n->op = Op::Literal;
        n->literal = t.kind == Tok::Text ? Value(t.text) : t.value;
        if (!next()) return nullptr;
        return n;
      }
      case Tok::LParen: {
        if (!next()) return nullptr;
        NodePtr inner = parse_or();
        if (!inner) return nullptr;
        if (tok_.kind != Tok::RParen) {
          set_error("\")\" expected", tok_.pos);
          return nullptr;
        }
        if (!next()) return nullptr;
        return inner;
      }
      case Tok::Ident: {
        if (!next()) return nullptr;
        // An identifier directly followed by "(" is a function call; otherwise it names a field or
        // variable, optionally as alias->name.
        if (tok_.kind == Tok::LParen) return parse_call(t);
        auto n = std::make_shared<ExprNode>();
        n->op = Op::Name;
        if (tok_.kind == Tok::Arrow) {
          if (!next()) return nullptr;
          if (tok_.kind != Tok::Ident) {
            set_error("name expected after \"->\"", tok_.pos);
            return nullptr;
          }
          n->alias = t.text;
          n->name = tok_.text;
          if (!next()) return nullptr;
        } else {
          n->name = t.text;
        }
        return n;
      }
      case Tok::End:
        set_error("unexpected end of expression", t.pos);
        return nullptr;
      default:
        set_error("unexpected \"" + t.text + "\"", t.pos);
        return nullptr;
    }
  }

  NodePtr parse_call(const Token& name) {
    const FnInfo* f = find_function(name.text);
    if (!f) {
      set_error("unknown function " + name.text, name.pos);
      return nullptr;
    }
    if (!next()) return nullptr;  // skip "("
    std::vector<NodePtr> args;
    // An empty list is allowed here; the count check below rejects it for functions that need
    // arguments.
    if (tok_.kind != Tok::RParen) {
      for (;;) {
        NodePtr arg = parse_or();
        if (!arg) return nullptr;
        args.push_back(arg);
        if (tok_.kind == Tok::Comma) {
          if (!next()) return nullptr;
          continue;
        }
        break;
      }
    }
    if (tok_.kind != Tok::RParen) {
      set_error("\")\" expected", tok_.pos);
      return nullptr;
    }
    if (!next()) return nullptr;
    int count = static_cast<int>(args.size());
    // The count is checked only after all arguments parse, and the error points at the function
    // name.
    if (count < f->min_args || count > f->max_args) {
      set_error(std::string(f->name) + " takes " +
                    (f->min_args == f->max_args ? std::to_string(f->min_args)
                                                : std::to_string(f->min_args) + " to " + std::to_string(f->max_args)) +
                    " arguments",
                name.pos);
      return nullptr;
    }
    auto n = std::make_shared<ExprNode>();
    n->op = Op::Call;
    n->fn = f->fn;
    // The canonical name, not the abbreviation typed, so run-time messages always show the full
    // function name.
    n->name = f->name;
    n->kids = std::move(args);
    return n;
  }

  // A view of the caller's text; tokens and nodes copy what they keep, so the tree does not refer
  // to it after parsing.
  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  Token tok_;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------------
// Values

const char* kind_name(const Value& v) {
  // Integers and floating numbers both report "number", since users see one numeric type.
  switch (v.kind()) {
    case Value::Kind::Nil: return "nil";
    case Value::Kind::Logical: return "logical";
    case Value::Kind::Integer:
    case Value::Kind::Number: return "number";
    case Value::Kind::Date: return "date";
    case Value::Kind::Timestamp: return "timestamp";
    case Value::Kind::Text: return "text";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
  }
  return "?";
}

// Decimals a number carries for display: 0 for an integer, the hint of a floating number (-1 unknown).
int decimals_of(const Value& v) { return v.is_integer() ? 0 : v.decimals(); }

// Width -1: the result carries no display width of its own.
Value make_float(double d, int decimals) { return Value::number(d, -1, decimals); }

std::string_view rtrim(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string_view ltrim(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// The shortest text of a number as PADL/PADR and TRANSFORM without template see it.
std::string number_text(const Value& v) {
  // Integers print exactly; a floating number uses its decimals hint when it has one.
  if (v.is_integer()) return std::to_string(v.as_integer());
  return v.decimals() >= 0 ? num_to_trimmed(v.as_number(), v.decimals()) : num_to_plain(v.as_number());
}

// STR() of a number: width and decimals given, or from the number's display hints, else 10 and 0.
std::string str_of(const Value& n, std::optional<int64_t> width, std::optional<int64_t> decimals) {
  // Defaults are width 10 and 0 decimals. An explicit width brings decimals 0 unless they are
  // given too; without a width the number's own width and decimals hints are used.
  int64_t w = 10, d = 0;
  if (width) {
    w = *width;
    d = decimals ? *decimals : 0;
  } else {
    if (n.width() > 0) w = n.width();
    if (decimals_of(n) > 0) d = decimals_of(n);
  }
  // A width of zero or less gives the empty text.
  if (w <= 0) return "";
  d = std::clamp<int64_t>(d, 0, 15);
  if (n.is_integer() && d == 0) {
    std::string t = std::to_string(n.as_integer());
    // An integer wider than the field becomes asterisks: STR(12345, 3) gives "***".
    if (static_cast<int64_t>(t.size()) > w) return std::string(w, '*');
    return std::string(w - t.size(), ' ') + t;
  }
  return num_to_text(n.as_number(), static_cast<int>(w), static_cast<int>(d));
}

// Decides EMPTY(): false logicals, zero numbers, the empty date, a zero timestamp, texts of only
// blanks, tabs and line breaks (including ""), and missing or empty lists and maps.
bool is_empty_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil: return true;
    case Value::Kind::Logical: return !v.as_logical();
    case Value::Kind::Integer:
    case Value::Kind::Number: return v.as_number() == 0;
    case Value::Kind::Date: return v.as_date().empty();
    case Value::Kind::Timestamp: return v.as_timestamp().jd == 0 && v.as_timestamp().ms == 0;
    case Value::Kind::Text:
      return std::all_of(v.as_text().begin(), v.as_text().end(),
                         [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    // A list or map that holds no pointer counts as empty, as does one with no elements.
    case Value::Kind::List: return !v.as_list() || v.as_list()->empty();
    case Value::Kind::Map: return !v.as_map() || v.as_map()->items.empty();
  }
  return true;
}

// The scan only classifies the text; text_to_num does the conversion. "  42" gives the integer 42,
// "3.25" a float carrying 2 decimals.
Value val_of(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  int decimals = 0;
  bool point = i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1]);
  if (point) {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++decimals;
  }
  double d = text_to_num(text);
  // Without a fraction, and with at most 18 integer digits, the result stays an integer value.
  if (!point && int_digits <= 18) return Value(static_cast<int64_t>(d));
  return make_float(d, decimals);
}

// ---------------------------------------------------------------------------------------------------
// Evaluation

class Evaluator {
 public:
  // error may be null; then messages are dropped and only the false result remains.
  Evaluator(ExprContext& ctx, std::string* error) : ctx_(ctx), error_(error) {}

  bool eval(const ExprNode& n, Value& out) {
    switch (n.op) {
      case Op::Literal: out = n.literal; return true;
      case Op::Name: {
        std::optional<Value> v = ctx_.lookup(n.alias, n.name);
        if (!v) return fail("unknown name " + (n.alias.empty() ? n.name : n.alias + "->" + n.name));
        out = std::move(*v);
        return true;
      }
      case Op::Neg: {
        Value a;
        if (!eval(*n.kids[0], a)) return false;
        // INT64_MIN has no negation in int64_t, so it takes the floating path instead.
        if (a.is_integer() && a.as_integer() != INT64_MIN) {
          out = Value(-a.as_integer());
        } else if (a.is_numeric()) {
          out = Value::number(-a.as_number(), a.width(), a.decimals());
        } else {
          return mismatch("-", a);
        }
        return true;
      }
      case Op::Not: {
        Value a;
        if (!eval(*n.kids[0], a)) return false;
        if (!a.is_logical()) return mismatch(".NOT.", a);
        out = Value(!a.as_logical());
        return true;
      }
      case Op::And:
      case Op::Or: {
        const char* name = n.op == Op::And ? ".AND." : ".OR.";
        Value a;
        if (!eval(*n.kids[0], a)) return false;
        if (!a.is_logical()) return mismatch(name, a);
        // Short-circuit, as the xBase run-time does.
        if (a.as_logical() == (n.op == Op::Or)) {
          out = a;
          return true;
        }
        Value b;
        if (!eval(*n.kids[1], b)) return false;
        if (!b.is_logical()) return mismatch(name, b);
        out = b;
        return true;
      }
      case Op::Call: return call(n, out);
      default: break;
    }
    // The remaining binary operators evaluate both sides, left first, before checking kinds.
    Value a, b;
    if (!eval(*n.kids[0], a) || !eval(*n.kids[1], b)) return false;
    switch (n.op) {
      case Op::Add: return add(a, b, out);
      case Op::Sub: return sub(a, b, out);
      case Op::Mul:
      case Op::Div:
      case Op::Mod:
      case Op::Pow: return arith(n.op, a, b, out);
      default: return compare(n.op, a, b, out);
    }
  }

 private:
  bool fail(const std::string& msg) {
    if (error_) *error_ = msg;
    return false;
  }
  bool mismatch(const char* op, const Value& a) { return fail(std::string("type mismatch: ") + op + " " + kind_name(a)); }
  bool mismatch(const char* op, const Value& a, const Value& b) {
    return fail(std::string("type mismatch: ") + kind_name(a) + " " + op + " " + kind_name(b));
  }

  bool add(const Value& a, const Value& b, Value& out) {
    if (a.is_numeric() && b.is_numeric()) {
      int64_t r;
      // Integer sums stay integers until they overflow, then they become doubles; decimals follow
      // the wider operand, so 1.25 + 2.5 carries 2, and unknown on either side makes the result
      // unknown.
      if (a.is_integer() && b.is_integer() && !__builtin_add_overflow(a.as_integer(), b.as_integer(), &r)) {
        out = Value(r);
      } else {
        int da = decimals_of(a), db = decimals_of(b);
        out = make_float(a.as_number() + b.as_number(), da < 0 || db < 0 ? -1 : std::max(da, db));
      }
      return true;
    }
    if (a.is_text() && b.is_text()) {
      // The limit applies before the concatenation is built.
      if (a.as_text().size() + b.as_text().size() > kMaxText) return fail("text too long");
      out = Value(a.as_text() + b.as_text());
      return true;
    }
    // A date plus a number in either order shifts the date by whole days; a fraction of a day is
    // dropped by as_integer.
    if (a.is_date() && b.is_numeric()) return shifted(a.as_date(), b.as_integer(), out);
    if (a.is_numeric() && b.is_date()) return shifted(b.as_date(), a.as_integer(), out);
    return mismatch("+", a, b);
  }

  bool sub(const Value& a, const Value& b, Value& out) {
    if (a.is_numeric() && b.is_numeric()) {
      int64_t r;
      if (a.is_integer() && b.is_integer() && !__builtin_sub_overflow(a.as_integer(), b.as_integer(), &r)) {
        out = Value(r);
      } else {
        int da = decimals_of(a), db = decimals_of(b);
        out = make_float(a.as_number() - b.as_number(), da < 0 || db < 0 ? -1 : std::max(da, db));
      }
      return true;
    }
    if (a.is_text() && b.is_text()) {
      // The left text's trailing blanks move to the end of the result.
      if (a.as_text().size() + b.as_text().size() > kMaxText) return fail("text too long");
      // For example "ab  " - "cd" gives "abcd  ": same length as "+" would give, blanks moved
      // behind.
      std::string_view left = rtrim(a.as_text());
      std::string r(left);
      r += b.as_text();
      r.append(a.as_text().size() - left.size(), ' ');
      out = Value(std::move(r));
      return true;
    }
    if (a.is_date() && b.is_numeric()) {
      const int64_t days = b.as_integer();
      // INT64_MIN cannot be negated; INT64_MAX stands in its place and is rejected by the range
      // check in shifted just the same.
      return shifted(a.as_date(), days == INT64_MIN ? INT64_MAX : -days, out);
    }
    if (a.is_date() && b.is_date()) {
      // Widened to 64 bits, so the difference of two damaged day numbers cannot overflow.
      out = Value(int64_t{a.as_date().jd} - int64_t{b.as_date().jd});
      return true;
    }
    return mismatch("-", a, b);
  }

  // The date `days` after `d` (the empty date stays empty); a day outside the years 1 to 9999 is an error.
  bool shifted(Date d, int64_t days, Value& out) {
    // The bounds are computed once; the comparison below works in 64 bits, so d.jd + days is only
    // formed when it lies within them.
    static const int64_t first = Date::from_ymd(1, 1, 1).jd, last = Date::from_ymd(9999, 12, 31).jd;
    if (d.empty()) {
      out = Value(d);
      return true;
    }
    if (days < first - d.jd || days > last - d.jd) return fail("date out of range");
    out = Value(Date{static_cast<int32_t>(d.jd + days)});
    return true;
  }

  bool arith(Op op, const Value& a, const Value& b, Value& out) {
    static const char* kNames[] = {"*", "/", "%", "^"};
    if (!a.is_numeric() || !b.is_numeric()) {
      // Picks the spelling of the operator for the message, in the order Mul, Div, Mod, Pow.
      return mismatch(kNames[op == Op::Mul ? 0 : op == Op::Div ? 1 : op == Op::Mod ? 2 : 3], a, b);
    }
    double x = a.as_number(), y = b.as_number();
    int da = decimals_of(a), db = decimals_of(b);
    switch (op) {
      case Op::Mul: {
        int64_t r;
        if (a.is_integer() && b.is_integer() && !__builtin_mul_overflow(a.as_integer(), b.as_integer(), &r)) {
          out = Value(r);
        } else {
          // Decimals add up, capped at 15: 1.5 * 2.25 gives 3.375 with 3 decimals.
          out = make_float(x * y, da < 0 || db < 0 ? -1 : std::min(da + db, 15));
        }
        return true;
      }
      // Division always yields a float with unknown decimals, even 6 / 3.
      case Op::Div: out = make_float(safe_div(x, y), -1); return true;
      case Op::Mod:
        if (a.is_integer() && b.is_integer()) {
          int64_t d = b.as_integer();
          // A zero divisor gives 0; so does -1, which is the true remainder and avoids the
          // overflow of INT64_MIN % -1. The sign follows the dividend: -7 % 3 is -1.
          out = Value(d == 0 || d == -1 ? int64_t{0} : a.as_integer() % d);
        } else {
          out = make_float(y == 0 ? 0.0 : std::fmod(x, y), da < 0 || db < 0 ? -1 : std::max(da, db));
        }
        return true;
      default: {
        double r = std::pow(x, y);
        // A non-finite power such as an overflow becomes 0.
        out = make_float(std::isfinite(r) ? r : 0.0, -1);
        return true;
      }
    }
  }

  bool compare(Op op, const Value& a, const Value& b, Value& out) {
    static const char* kNames[] = {"=", "==", "<>", "<", ">", "<=", ">=", "$"};
    // Relies on Eq..Contains keeping their enum order, which matches this table.
    const char* name = kNames[static_cast<int>(op) - static_cast<int>(Op::Eq)];
    if (op == Op::Contains) {
      if (!a.is_text() || !b.is_text()) return mismatch(name, a, b);
      // True when the left text occurs within the right one: "ab" $ "cabd" is .T.; an empty left
      // text is always .F..
      out = Value(!a.as_text().empty() && b.as_text().find(a.as_text()) != std::string::npos);
      return true;
    }
    int cmp = 0;
    if (a.is_numeric() && b.is_numeric()) {
      if (a.is_integer() && b.is_integer()) {
        cmp = a.as_integer() < b.as_integer() ? -1 : a.as_integer() > b.as_integer() ? 1 : 0;
      } else {
        cmp = a.as_number() < b.as_number() ? -1 : a.as_number() > b.as_number() ? 1 : 0;
      }
    } else if (a.is_text() && b.is_text()) {
      if (op == Op::ExactEq) {
        // "==" compares all bytes, trailing blanks included, regardless of the EXACT setting.
        out = Value(a.as_text() == b.as_text());
        return true;
      }
      std::string_view x = a.as_text(), y = b.as_text();
      // With EXACT on, trailing blanks on both sides are ignored. Without it, "Smith" = "Sm" is
      // .T. because the left is cut to two bytes, while "Sm" = "Smith" is .F. since a shorter
      // prefix sorts first.
      if (ctx_.exact()) {
        x = rtrim(x);
        y = rtrim(y);
      } else if (y.size() < x.size()) {
        // Without EXACT the left text is compared only as far as the right one reaches.
        x = x.substr(0, y.size());
      }
      cmp = cp850_compare(x, y);
    } else if (a.is_date() && b.is_date()) {
      cmp = a.as_date() < b.as_date() ? -1 : a.as_date() > b.as_date() ? 1 : 0;
    } else if (a.is_logical() && b.is_logical()) {
      // .F. sorts before .T..
      cmp = static_cast<int>(a.as_logical()) - static_cast<int>(b.as_logical());
    } else if (a.is_timestamp() && b.is_timestamp()) {
      cmp = a.as_timestamp() < b.as_timestamp() ? -1 : a.as_timestamp() > b.as_timestamp() ? 1 : 0;
    } else if (a.is_nil() && b.is_nil()) {
      cmp = 0;
    } else if ((a.is_nil() || b.is_nil()) && (op == Op::Eq || op == Op::ExactEq || op == Op::Ne)) {
      cmp = 1;  // nil equals nothing but nil
    } else {
      return mismatch(name, a, b);
    }
    bool r = false;
    switch (op) {
      case Op::Eq:
      case Op::ExactEq: r = cmp == 0; break;
      case Op::Ne: r = cmp != 0; break;
      case Op::Lt: r = cmp < 0; break;
      case Op::Gt: r = cmp > 0; break;
      case Op::Le: r = cmp <= 0; break;
      default: r = cmp >= 0; break;
    }
    out = Value(r);
    return true;
  }

  // Evaluates argument k into v and checks its kind; false with a message when it differs.
  bool arg(const ExprNode& n, size_t k, Value& v) { return eval(*n.kids[k], v); }
  bool text_arg(const ExprNode& n, size_t k, Value& v) {
    if (!arg(n, k, v)) return false;
    if (!v.is_text()) return fail(n.name + ": argument " + std::to_string(k + 1) + " must be text, is " + kind_name(v));
    return true;
  }
  bool num_arg(const ExprNode& n, size_t k, Value& v) {
    if (!arg(n, k, v)) return false;
    if (!v.is_numeric()) {
      return fail(n.name + ": argument " + std::to_string(k + 1) + " must be a number, is " + kind_name(v));
    }
    return true;
  }
  bool int_arg(const ExprNode& n, size_t k, int64_t& i) {
    Value v;
    if (!num_arg(n, k, v)) return false;
    double d = v.as_number();
    // Clamped to plus or minus 10^15 before conversion, so a huge double cannot overflow int64_t;
    // fractions are cut toward zero, 2.9 gives 2.
    i = d > 1e15 ? int64_t{1000000000000000} : d < -1e15 ? -int64_t{1000000000000000} : static_cast<int64_t>(d);
    return true;
  }
  bool date_arg(const ExprNode& n, size_t k, Value& v) {
    if (!arg(n, k, v)) return false;
    if (!v.is_date()) return fail(n.name + ": argument " + std::to_string(k + 1) + " must be a date, is " + kind_name(v));
    return true;
  }
  bool length_ok(const ExprNode& n, int64_t len) {
    if (len > kMaxText) return fail(n.name + ": result too long");
    return true;
  }

  bool call(const ExprNode& n, Value& out) {
    Value a;
    switch (n.fn) {
      case Fn::Str:
      case Fn::StrZero: {
        if (!num_arg(n, 0, a)) return false;
        std::optional<int64_t> width, decimals;
        if (n.kids.size() > 1) {
          int64_t w;
          if (!int_arg(n, 1, w)) return false;
          width = w;
          // Only the upper bound is checked here; a zero or negative width later gives the empty
          // text in str_of.
          if (!length_ok(n, w)) return false;
        }
        if (n.kids.size() > 2) {
          int64_t d;
          if (!int_arg(n, 2, d)) return false;
          decimals = d;
        }
        std::string s = str_of(a, width, decimals);
        // An overflow of asterisks is left alone. STRZERO(42, 5) turns "   42" into "00042";
        // STRZERO(-5, 4) turns "  -5" into "-005", the sign taking the place of the first blank.
        if (n.fn == Fn::StrZero && !s.empty() && s[0] != '*') {
          size_t first = s.find_first_not_of(' ');
          if (first != std::string::npos && s[first] == '-') {
            s = "-" + std::string(first, '0') + s.substr(first + 1);
          } else {
            std::replace(s.begin(), s.end(), ' ', '0');
          }
        }
        out = Value(std::move(s));
        return true;
      }
      case Fn::Dtos:
        if (!date_arg(n, 0, a)) return false;
        out = Value(date_to_dtos(a.as_date()));
        return true;
      case Fn::Dtoc:
        if (!date_arg(n, 0, a)) return false;
        out = Value(date_to_dmy(a.as_date()));
        return true;
      case Fn::Ctod:
        if (!text_arg(n, 0, a)) return false;
        // CTOD reads with the default two-digit year window from kEpoch.
        out = Value(date_from_dmy(a.as_text()));
        return true;
      case Fn::Upper:
      case Fn::Lower:
        if (!text_arg(n, 0, a)) return false;
        out = Value(n.fn == Fn::Upper ? cp850_upper(a.as_text()) : cp850_lower(a.as_text()));
        return true;
      case Fn::Left:
      case Fn::Right: {
        int64_t count;
        if (!text_arg(n, 0, a) || !int_arg(n, 1, count)) return false;
        const std::string& s = a.as_text();
        // The count is clamped to 0..length, so a negative count gives "" and an excess one the
        // whole text.
        size_t len = static_cast<size_t>(std::clamp<int64_t>(count, 0, static_cast<int64_t>(s.size())));
        out = Value(n.fn == Fn::Left ? s.substr(0, len) : s.substr(s.size() - len));
        return true;
      }
      case Fn::Substr: {
        // Without a third argument, count stays at kMaxText and the rest of the text is taken.
        int64_t start, count = kMaxText;
        if (!text_arg(n, 0, a) || !int_arg(n, 1, start)) return false;
        if (n.kids.size() > 2 && !int_arg(n, 2, count)) return false;
        const int64_t size = static_cast<int64_t>(a.as_text().size());
        // A negative start counts from the end; 0 is taken as 1.
        if (start < 0) start = std::max<int64_t>(size + start + 1, 1);
        if (start == 0) start = 1;
        if (start > size || count <= 0) {
          out = Value("");
        } else {
          out = Value(a.as_text().substr(start - 1, std::min(count, size - start + 1)));
        }
        return true;
      }
      case Fn::Trim:
      case Fn::Rtrim:
      case Fn::Ltrim:
      case Fn::AllTrim: {
        if (!text_arg(n, 0, a)) return false;
        std::string_view s = a.as_text();
        // TRIM is the same as RTRIM.
        if (n.fn != Fn::Ltrim) s = rtrim(s);
        if (n.fn == Fn::Ltrim || n.fn == Fn::AllTrim) s = ltrim(s);
        out = Value(std::string(s));
        return true;
      }
      case Fn::PadL:
      case Fn::PadR: {
        int64_t width;
        // The first argument may be of any kind; it is turned into text below.
        if (!arg(n, 0, a) || !int_arg(n, 1, width) || !length_ok(n, width)) return false;
        char fill = ' ';
        if (n.kids.size() > 2) {
          Value f;
          if (!text_arg(n, 2, f)) return false;
          // Only the first byte of the fill text counts; an empty fill text keeps the blank.
          if (!f.as_text().empty()) fill = f.as_text()[0];
        }
        std::string s;
        if (a.is_text()) {
          s = a.as_text();
        } else if (a.is_numeric()) {
          s = number_text(a);
        } else if (a.is_date()) {
          s = date_to_dmy(a.as_date());
        } else if (a.is_logical()) {
          s = a.as_logical() ? "T" : "F";
        } else if (!a.is_nil()) {
          return fail(n.name + ": argument 1 cannot be padded, is " + std::string(kind_name(a)));
        }
        size_t w = static_cast<size_t>(std::max<int64_t>(width, 0));
        if (s.size() >= w) {
          // Too long a text is cut to the width keeping its left part, for PADL as well as PADR.
          s.resize(w);
        } else if (n.fn == Fn::PadL) {
          s.insert(0, w - s.size(), fill);
        } else {
          s.append(w - s.size(), fill);
        }
        out = Value(std::move(s));
        return true;
      }
      case Fn::Val:
        if (!text_arg(n, 0, a)) return false;
        out = val_of(a.as_text());
        return true;
      case Fn::Iif:
        if (!arg(n, 0, a)) return false;
        if (!a.is_logical()) return fail(n.name + ": condition must be logical, is " + kind_name(a));
        // Only the chosen branch is evaluated, so the other may hold a name or type error without
        // effect.
        return eval(*n.kids[a.as_logical() ? 1 : 2], out);
      case Fn::Empty:
        if (!arg(n, 0, a)) return false;
        out = Value(is_empty_value(a));
        return true;
      case Fn::Deleted: out = Value(ctx_.deleted()); return true;
      case Fn::Recno: out = Value(ctx_.recno()); return true;
      case Fn::Space: {
        int64_t count;
        if (!int_arg(n, 0, count) || !length_ok(n, count)) return false;
        // A negative count gives the empty text.
        out = Value(std::string(static_cast<size_t>(std::max<int64_t>(count, 0)), ' '));
        return true;
      }
      case Fn::Transform: {
        Value pic;
        if (!arg(n, 0, a) || !text_arg(n, 1, pic)) return false;
        out = Value(transform(a, pic.as_text()));
        return true;
      }
    }
    // Reached only for an fn value the switch above does not handle.
    return fail("unknown function " + n.name);
  }

  ExprContext& ctx_;
  std::string* error_;
};

// Positions that take a digit in a numeric template.
bool is_digit_slot(char c) { return c == '9' || c == '#' || c == '*' || c == '$'; }

// A number through a template such as "999,999.99": digits fill the digit positions from the point
// outwards, a comma shows only between digits, the sign stands before the first digit; a number that
// does not fit fills the digit positions with "*".
std::string format_number_template(double value, std::string_view tpl) {
  size_t point = tpl.find('.');
  int decimals = 0;
  if (point != std::string_view::npos) {
    // The number is rounded to as many decimals as the template has digit positions after its
    // point.
    for (size_t k = point + 1; k < tpl.size(); ++k) decimals += is_digit_slot(tpl[k]) ? 1 : 0;
  }
  std::string text = num_to_trimmed(value, decimals);
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  size_t tp = text.find('.');
  std::string int_digits = text.substr(0, tp);
  std::string frac_digits = tp == std::string::npos ? "" : text.substr(tp + 1);
  // A lone zero before the point is dropped first and put back below only if a position is left
  // for it besides the sign.
  if (int_digits == "0" && decimals > 0) int_digits.clear();
  size_t int_end = point == std::string_view::npos ? tpl.size() : point;
  size_t slots = 0;
  for (size_t k = 0; k < int_end; ++k) slots += is_digit_slot(tpl[k]) ? 1 : 0;
  // "0.50" shows its zero when the template has room; an integer part that does not fit is an overflow.
  if (int_digits.empty() && slots > (negative ? 1u : 0u)) int_digits = "0";
  // The sign needs a digit position of its own; an integer part that does not fit turns every
  // digit position into "*".
  if (int_digits.size() + (negative ? 1 : 0) > slots) {
    std::string out(tpl);
    for (char& c : out) {
      if (is_digit_slot(c)) c = '*';
    }
    return out;
  }
  std::string out(tpl);
  // Integer part, right to left.
  size_t remaining = int_digits.size();
  bool sign_placed = !negative;
  // With digits 1234 and 50, "999,999.99" gives "  1,234.50": positions fill from the right, the
  // comma stays because digits remain, and the two unused leading positions become blanks.
  for (size_t k = int_end; k-- > 0;) {
    char c = tpl[k];
    if (is_digit_slot(c)) {
      if (remaining > 0) {
        out[k] = int_digits[--remaining];
      } else if (!sign_placed) {
        out[k] = '-';
        sign_placed = true;
      } else {
        // A "*" position left over keeps its star; other unused positions become blanks.
        out[k] = c == '*' ? '*' : ' ';
      }
    } else if (c == ',') {
      // Once the integer digits are used up a comma turns into a blank, so no comma stands before
      // the first digit.
      out[k] = remaining > 0 ? ',' : (c == '*' ? '*' : ' ');
    }
  }
  // Fraction part, left to right.
  size_t f = 0;
  for (size_t k = int_end + 1; k < tpl.size() && point != std::string_view::npos; ++k) {
    // Fraction positions beyond the digits of the text are filled with "0".
    if (is_digit_slot(tpl[k])) out[k] = f < frac_digits.size() ? frac_digits[f++] : '0';
  }
  return out;
}

}  // namespace

// A picture may begin with "@" and function letters up to the first blank, then the template, as
// in "@E 999,999.99"; E swaps point and comma, Z blanks a zero, B left-aligns and "!" upper-cases
// text.
std::string transform(const Value& value, std::string_view picture) {
  std::string_view functions, tpl = picture;
  if (!picture.empty() && picture[0] == '@') {
    size_t blank = picture.find(' ');
    // Without a blank the whole picture after "@" is function letters and the template is empty.
    functions = picture.substr(1, blank == std::string_view::npos ? std::string_view::npos : blank - 1);
    tpl = blank == std::string_view::npos ? std::string_view{} : picture.substr(blank + 1);
  }
  std::string flags = upper_ascii(functions);
  bool european = flags.find('E') != std::string::npos;
  bool blank_zero = flags.find('Z') != std::string::npos;
  bool left_align = flags.find('B') != std::string::npos;
  bool upper = flags.find('!') != std::string::npos;
  std::string out;
  if (value.is_numeric()) {
    if (tpl.empty()) {
      out = str_of(value, std::nullopt, std::nullopt);
    } else {
      out = format_number_template(value.as_number(), tpl);
    }
    if (european) {
      for (char& c : out) c = c == '.' ? ',' : c == ',' ? '.' : c;
    }
    // The width is kept: a zero becomes as many blanks as its formatted text had characters.
    if (blank_zero && value.as_number() == 0) out.assign(out.size(), ' ');
    if (left_align) {
      std::string_view t = ltrim(out);
      // Leading blanks move to the end, so the width stays the same.
      out = std::string(t) + std::string(out.size() - t.size(), ' ');
    }
    return out;
  }
  if (value.is_text()) {
    const std::string& s = value.as_text();
    if (tpl.empty()) {
      out = s;
    } else {
      size_t k = 0;
      for (char c : tpl) {
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Each template letter takes the next byte of the text, lower-case letters included, and
        // missing bytes become blanks; other characters are copied: "(999) 999" with "123456"
        // gives "(123) 456".
        if (u == '9' || u == 'X' || u == 'A' || u == 'N' || u == '!' || u == '#' || u == 'L' || u == 'Y') {
          char ch = k < s.size() ? s[k] : ' ';
          ++k;
          // A "!" position also upper-cases its byte under the code page 850 rules.
          out += c == '!' ? static_cast<char>(cp850_upper(static_cast<unsigned char>(ch))) : ch;
        } else {
          out += c;
        }
      }
    }
    return upper ? cp850_upper(out) : out;
  }
  // Dates and logicals ignore the picture; nil, timestamps, lists and maps give the empty text.
  if (value.is_date()) return date_to_dmy(value.as_date());
  if (value.is_logical()) return value.as_logical() ? "T" : "F";
  return "";
}

// On failure the parser's first error message goes to error, when that is not null; on success the
// Expr keeps its own copy of the text.
std::optional<Expr> Expr::compile(std::string_view text, std::string* error) {
  Parser parser(text);
  NodePtr root = parser.parse(error);
  if (!root) return std::nullopt;
  return Expr(std::string(text), std::move(root));
}

namespace {

// One piece of key_parts(): false when the node is none.
bool key_part(const ExprNode& n, Expr::Part& part) {
  // Accepts a bare field name, UPPER or LOWER of one, or STR or STRZERO of one with a width and
  // optional decimals; part.fn records 'U', 'L', 'S' or 'Z' for the call forms.
  const ExprNode* name = &n;
  if (n.op == Op::Call) {
    const bool fold = (n.fn == Fn::Upper || n.fn == Fn::Lower) && n.kids.size() == 1;
    // STR with only the number is refused, because the key width must be known from the expression
    // itself.
    const bool str = (n.fn == Fn::Str || n.fn == Fn::StrZero) && n.kids.size() >= 2;
    if (!fold && !str) return false;
    for (size_t k = 1; k < n.kids.size(); ++k) {
      const ExprNode& a = *n.kids[k];
      // Width and decimals must be integer literals in 0..255; a computed width makes the
      // expression unusable as simple key parts.
      if (a.op != Op::Literal || !a.literal.is_integer() || a.literal.as_integer() < 0 ||
          a.literal.as_integer() > 255) {
        return false;
      }
      (k == 1 ? part.width : part.decimals) = static_cast<int>(a.literal.as_integer());
    }
    part.fn = n.fn == Fn::Upper ? 'U' : n.fn == Fn::Lower ? 'L' : n.fn == Fn::Str ? 'S' : 'Z';
    name = n.kids[0].get();
  }
  // A name with an alias refers to another table and cannot be part of this table's key.
  if (name->op != Op::Name || !name->alias.empty()) return false;
  part.name = name->name;
  return true;
}

bool key_parts_of(const ExprNode& n, std::vector<Expr::Part>& parts) {
  // A chain of "+" is flattened left to right: "NAME+STR(NR,5)" gives the parts NAME and NR with
  // width 5.
  if (n.op == Op::Add) return key_parts_of(*n.kids[0], parts) && key_parts_of(*n.kids[1], parts);
  // The part is added before it is checked; the caller discards the whole list on any failure.
  parts.emplace_back();
  return key_part(n, parts.back());
}

}  // namespace

bool Expr::key_parts(std::vector<Part>& parts) const {
  parts.clear();
  if (root_ && key_parts_of(*root_, parts)) return true;
  // A partial list is cleared so callers never see only some of the pieces.
  parts.clear();
  return false;
}

// out changes only on success, because the result is built in a local value first.
bool Expr::eval(ExprContext& ctx, Value& out, std::string* error) const {
  if (!root_) {
    if (error) *error = "empty expression";
    return false;
  }
  Evaluator ev(ctx, error);
  Value result;
  if (!ev.eval(*root_, result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace xbase
