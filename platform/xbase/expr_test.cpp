/*
 * Checks the expression compiler and evaluator against a fake record. Each case compiles a text
 * with Expr::compile, evaluates it against TestContext and compares both the value and its kind.
 * TestContext answers names, aliases, DELETED(), RECNO() and the exact-comparison flag from fixed
 * data, and some tests change its flags between batches to see results change. Further tests cover
 * compile errors and their messages, run-time errors that must leave the output untouched, copies,
 * and key_parts, which splits index keys into named parts.
 */
#include "platform/xbase/expr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/xbase/codepage.h"

namespace xbase {
namespace {

// A record of an article table LA1000 plus one variable.
class TestContext : public ExprContext {
 public:
  // Folds alias and name with cp850_upper, so lookups ignore case. An alias other than empty,
  // LA1000 or FIELD answers nullopt, which the tests expect to become an unknown-name error.
  // CPOSINF exists only without an alias, so LA1000->CPOSINF finds nothing.
  std::optional<Value> lookup(std::string_view alias, std::string_view name) override {
    std::string a = cp850_upper(alias), n = cp850_upper(name);
    if (!a.empty() && a != "LA1000" && a != "FIELD") return std::nullopt;
    if (a.empty() && n == "CPOSINF") return Value("Kasse 1");
    auto it = fields.find(n);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
  bool deleted() override { return is_deleted; }
  // A fixed record number, so RECNO() has the known answer 17.
  int64_t recno() override { return 17; }
  // Lets a test switch comparisons to exact mode by setting exact_mode between batches on the same
  // context.
  bool exact() override { return exact_mode; }

  // Keys must be upper case, because lookup folds the requested name before find. LA07 and LA08
  // carry width 8 and 2 decimals, which STR() uses when no width is given. LA12 is an empty date
  // and LA13 is all blanks, for the EMPTY() cases.
  std::map<std::string, Value> fields = {
      {"LA05", Value("4711      ")},
      {"LA06", Value("M\x81ller Stra\xE1" "e")},  // CP850 "Müller Straße"
      {"LA07", Value::number(12.5, 8, 2)},
      {"LA08", Value::number(-3.25, 8, 2)},
      {"LA01", Value(int64_t{42})},
      {"LA10", Value(Date::from_ymd(2024, 3, 5))},
      {"LA11", Value(true)},
      {"LA12", Value(Date{})},
      {"LA13", Value("          ")},
  };
  bool is_deleted = false;
  bool exact_mode = false;
};

// One expression text and the value it must give.
struct Case {
  const char* expr;
  Value expected;
};

// Compiles and evaluates every case against the same context. ASSERT_TRUE returns from this helper
// on the first compile or eval failure, so the later cases of that batch do not run. EXPECT_EQ
// alone would accept 2 for 2.0, because Value equality compares numbers across kinds; hence the
// separate kind check.
void expect_cases(const std::vector<Case>& cases, TestContext& ctx) {
  for (const auto& c : cases) {
    std::string error;
    auto e = Expr::compile(c.expr, &error);
    ASSERT_TRUE(e) << c.expr << ": " << error;
    Value out;
    ASSERT_TRUE(e->eval(ctx, out, &error)) << c.expr << ": " << error;
    EXPECT_EQ(out, c.expected) << c.expr << " gave " << out.debug_string();
    // Integer stays integer; floating stays floating.
    EXPECT_EQ(out.kind(), c.expected.kind()) << c.expr << " gave " << out.debug_string();
  }
}

// Integer operands give integer results for +, -, * and %, while /, ^ and ** give floating ones
// even when exact, as in 6 / 3 giving 2.0. Division and modulo by zero give 0 instead of an error.
// 9223372036854775807 + 1 must turn into the floating 2^63 instead of wrapping.
TEST(Expr, ArithmeticAndNumberKinds) {
  TestContext ctx;
  expect_cases(
      {
          {"1 + 2", Value(int64_t{3})},
          {"2 + 3 * 4", Value(int64_t{14})},
          {"(2 + 3) * 4", Value(int64_t{20})},
          {"7 - 10", Value(int64_t{-3})},
          {"-LA01 + 2", Value(int64_t{-40})},
          {"- -5", Value(int64_t{5})},
          {"+5", Value(int64_t{5})},
          {"7 / 2", Value(3.5)},
          {"6 / 3", Value(2.0)},
          {"5 / 0", Value(0.0)},
          {"5 % 0", Value(int64_t{0})},
          {"7 % 3", Value(int64_t{1})},
          {"2 ^ 10", Value(1024.0)},
          {"2 ** 3", Value(8.0)},
          {"LA07 * 2", Value(25.0)},
          {"LA07 + LA08", Value(9.25)},
          {"1.5 + 1", Value(2.5)},
          {".5 * 4", Value(2.0)},
          {"9223372036854775807 + 1", Value(9223372036854775808.0)},
      },
      ctx);
}

// + joins texts as they are, while - moves the left text's trailing blanks to the end: '4711
// ' - '|' gives '4711|      '. Days may be added from either side. LA10 (2024-03-05) minus 5
// crosses the leap day to 20240229, and a date minus a date gives an integer day count, here 4. An
// empty date plus 1 stays empty, so DTOS gives eight blanks.
TEST(Expr, TextAndDateOperators) {
  TestContext ctx;
  expect_cases(
      {
          {"\"ab\" + 'cd' + [ef]", Value("abcdef")},
          {"LA05 + \"|\"", Value("4711      |")},
          {"LA05 - \"|\"", Value("4711|      ")},
          {"\"ab  \" - \"cd  \"", Value("abcd    ")},
          {"DTOS(LA10 + 30)", Value("20240404")},
          {"DTOS(1 + LA10)", Value("20240306")},
          {"DTOS(LA10 - 5)", Value("20240229")},
          {"LA10 - CTOD('01.03.24')", Value(int64_t{4})},
          {"DTOS(LA12 + 1)", Value("        ")},
          {"DTOC(LA10)", Value("05.03.24")},
      },
      ctx);
}

// Without exact mode, = on texts compares only as many characters as the right operand has, so
// 'ABC' = '' is true; > and >= stop at the same length. == compares whole texts. $ is true when
// the left text occurs in the right one, and false for an empty left text.
TEST(Expr, ComparisonsFollowXBase) {
  TestContext ctx;
  expect_cases(
      {
          {"'ABC' = 'AB'", Value(true)},    // prefix of the right operand's length
          {"'AB' = 'ABC'", Value(false)},
          {"'ABC' = ''", Value(true)},
          {"'ABC' == 'AB'", Value(false)},  // exact
          {"'AB ' == 'AB'", Value(false)},
          {"'ABC' # 'AB'", Value(false)},
          {"'ABC' != 'ABD'", Value(true)},
          {"'ABC' <> 'ABD'", Value(true)},
          {"'ABC' > 'AB'", Value(false)},   // compared only as far as the right text reaches
          {"'ABC' >= 'AB'", Value(true)},
          {"'ABD' > 'ABC'", Value(true)},
          {"'a' > 'Z'", Value(true)},
          // Code page 850 weights: Ä (0x8E) sorts right after A, before B.
          {"'\x8E' < 'B'", Value(true)},
          {"'\x8E' > 'A'", Value(true)},
          {"'\x84' < 'b'", Value(true)},  // ä before b
          {"'11' $ LA05", Value(true)},
          {"'' $ LA05", Value(false)},
          {"'x' $ LA05", Value(false)},
          {"1 = 1.0", Value(true)},
          {"LA07 > 12", Value(true)},
          {"LA08 < 0", Value(true)},
          {"2 <= 2", Value(true)},
          {"3 >= 4", Value(false)},
          {"LA10 > CTOD('04.03.2024')", Value(true)},
          {"LA12 < LA10", Value(true)},
          {".T. = LA11", Value(true)},
          {".F. < .T.", Value(true)},
      },
      ctx);
  // In exact mode, = ignores trailing blanks but compares the full length, so 'AB  ' = 'AB' holds
  // and 'ABC' = 'AB' does not.
  ctx.exact_mode = true;
  expect_cases(
      {
          {"'ABC' = 'AB'", Value(false)},
          {"'AB  ' = 'AB'", Value(true)},
          {"'ABC' > 'AB'", Value(true)},
      },
      ctx);
}

// Checks precedence and that .AND., .OR., IIF and IF skip the operand they do not need. Evaluating
// NOSUCH would fail with an unknown-name error, and the eval assertion in expect_cases would
// report it.
TEST(Expr, LogicalOperatorsPrecedenceAndShortCircuit) {
  TestContext ctx;
  expect_cases(
      {
          {".T. .AND. .F.", Value(false)},
          {".t. .or. .f.", Value(true)},
          {".NOT. .T.", Value(false)},
          {"!LA11", Value(false)},
          {"!.F. .AND. .T.", Value(true)},
          {".NOT. 1 = 2", Value(true)},  // .NOT. binds looser than comparisons
          {".T. .OR. .F. .AND. .F.", Value(true)},  // .AND. before .OR.
          {"1 + 1 = 2 .AND. 'A' $ 'BAC'", Value(true)},
          // The right side is not evaluated when the left decides: no unknown-name error.
          {".F. .AND. NOSUCH", Value(false)},
          {".T. .OR. NOSUCH", Value(true)},
          {"IIF(LA11, 'ja', NOSUCH)", Value("ja")},
          {"IF(.F., NOSUCH, 'nein')", Value("nein")},
          {"!DELETED()", Value(true)},
      },
      ctx);
}

// Names and aliases match regardless of case and of blanks around ->, and FIELD serves as an alias
// like the table name. Setting is_deleted afterwards shows that DELETED() follows the context.
TEST(Expr, NamesAndAliases) {
  TestContext ctx;
  expect_cases(
      {
          {"la05", Value("4711      ")},
          {"LA1000->LA05", Value("4711      ")},
          {"la1000 -> la01", Value(int64_t{42})},
          {"FIELD->LA01", Value(int64_t{42})},
          {"CPOSINF", Value("Kasse 1")},
          {"RECNO()", Value(int64_t{17})},
      },
      ctx);
  ctx.is_deleted = true;
  expect_cases({{"DELETED()", Value(true)}}, ctx);
}

// STR without a width uses 10 characters, or a field's own width and decimals. It rounds halves
// away from zero and gives a row of '*' when the number does not fit. STRZERO puts the sign before
// the zeros. CTOD of an impossible day such as 31.02.2024 gives an empty date. SUBSTR counts from
// 1, takes a negative start from the end and treats 0 like 1. VAL keeps the integer kind when the
// text has no point.
TEST(Expr, Functions) {
  TestContext ctx;
  expect_cases(
      {
          {"STR(42)", Value("        42")},
          {"STR(LA01, 5)", Value("   42")},
          {"STR(LA07)", Value("   12.50")},  // a field's width and decimals
          {"STR(LA07, 6, 1)", Value("  12.5")},
          {"STR(2.675, 6, 2)", Value("  2.68")},  // commercial rounding
          {"STR(-2.5, 3)", Value(" -3")},
          {"STR(123456, 5)", Value("*****")},
          {"STR(7 / 2, 5, 2)", Value(" 3.50")},
          {"STR(LA01, 0)", Value("")},
          {"STRZERO(42, 6)", Value("000042")},
          {"STRZERO(-5, 5)", Value("-0005")},
          {"STRZERO(LA07, 8, 2)", Value("00012.50")},
          {"STRZERO(123456, 3)", Value("***")},
          {"DTOS(LA10)", Value("20240305")},
          {"DTOS(LA12)", Value("        ")},
          {"DTOS(CTOD('31.12.1999'))", Value("19991231")},
          {"DTOS(CTOD('31.02.2024'))", Value("        ")},
          {"DTOS(CTOD('01.01.0001') - 0)", Value("00010101")},
          {"DTOS(CTOD('31.12.9999') + 0)", Value("99991231")},
          {"DTOS(LA10 + 2900000)", Value("99640209")},
          {"UPPER(LA06)", Value("M\x9ALLER STRA\xE1" "E")},  // Ü, ß stays
          {"LOWER('\x8E\x99\x9A')", Value("\x84\x94\x81")},
          // Only a-z and the umlauts change case; é, ñ, ç, å and their capitals keep their bytes.
          {"UPPER('Caf\x82 Se\xA4ora \x87\x86')", Value("CAF\x82 SE\xA4ORA \x87\x86")},
          {"LOWER('\x90\xA5\x80\x8F\x9D')", Value("\x90\xA5\x80\x8F\x9D")},
          {"LEFT(LA05, 2)", Value("47")},
          {"LEFT(LA05, 50)", Value("4711      ")},
          {"LEFT(LA05, -1)", Value("")},
          {"RIGHT('abcdef', 2)", Value("ef")},
          {"SUBSTR('abcdef', 2, 3)", Value("bcd")},
          {"SUBSTR('abcdef', 4)", Value("def")},
          {"SUBSTR('abcdef', -2)", Value("ef")},
          {"SUBSTR('abcdef', 0, 2)", Value("ab")},
          {"SUBSTR('abcdef', 9)", Value("")},
          {"SUBSTR('abcdef', 5, 10)", Value("ef")},
          {"TRIM(LA05)", Value("4711")},
          {"RTRIM('  a  ')", Value("  a")},
          {"LTRIM('  a  ')", Value("a  ")},
          {"ALLTRIM('  a  ')", Value("a")},
          {"ALLTRIM(LA13)", Value("")},
          {"PADL('7', 3, '0')", Value("007")},
          {"PADR('ab', 4)", Value("ab  ")},
          {"PADR('abcdef', 3)", Value("abc")},
          {"PADL(LA01, 5)", Value("   42")},
          {"PADR(LA07, 7, '*')", Value("12.50**")},
          {"VAL('  12')", Value(int64_t{12})},
          {"VAL('12.50')", Value(12.5)},
          {"VAL('-3.5x')", Value(-3.5)},
          {"VAL('abc')", Value(int64_t{0})},
          {"EMPTY(LA13)", Value(true)},
          {"EMPTY(LA05)", Value(false)},
          {"EMPTY(0)", Value(true)},
          {"EMPTY(LA12)", Value(true)},
          {"EMPTY(.F.)", Value(true)},
          {"SPACE(3) + 'x'", Value("   x")},
          {"IIF(LA01 > 40, 'gross', 'klein')", Value("gross")},
          // Names are case-insensitive and abbreviable to four letters.
          {"substr('abc', 2)", Value("bc")},
          {"SUBS('abc', 2)", Value("bc")},
          {"STRZ(7, 2)", Value("07")},
          {"ALLT(' x ')", Value("x")},
          // Typical index keys.
          {"UPPER(LA06) + STR(LA01, 6)", Value("M\x9ALLER STRA\xE1" "E    42")},
          {"LA05 + DTOS(LA10)", Value("4711      20240305")},
      },
      ctx);
}

// @E swaps point and comma, and a comma separates groups only between digits, so 0.5 shows no
// comma. A number that is too large turns every digit place into '*' but keeps the separators. @Z
// blanks a zero, @B aligns left and @! folds to upper case. In a text picture, ! upper-cases one
// character, X and 9 copy one, and other characters are inserted: 'abcd' with '!X-99' gives
// 'Ab-cd'.
TEST(Expr, TransformPictures) {
  TestContext ctx;
  expect_cases(
      {
          {"TRANSFORM(1234.5, '@E 999,999.99')", Value("  1.234,50")},
          {"TRANSFORM(0.5, '@E 999,999.99')", Value("      0,50")},
          {"TRANSFORM(-12.345, '999,999.99')", Value("    -12.35")},
          {"TRANSFORM(-1234.5, '@E 999,999.99')", Value(" -1.234,50")},
          {"TRANSFORM(1234567, '999,999.99')", Value("***,***.**")},
          {"TRANSFORM(42, '9999')", Value("  42")},
          {"TRANSFORM(0, '@Z 999.99')", Value("      ")},
          {"TRANSFORM(5, '@B 999')", Value("5  ")},
          {"TRANSFORM(LA07, '')", Value("   12.50")},
          {"TRANSFORM('abc', '@!')", Value("ABC")},
          {"TRANSFORM('\x82\x84', '@!')", Value("\x82\x8E")},
          {"TRANSFORM('abcd', '!X-99')", Value("Ab-cd")},
          // What a form line template looks like after its placeholders were replaced.
          {"' 1' + ' ' + '4711' + ' ' + +'  ' + TRANSFORM(3.50, '@E 999,999.99')", Value(" 1 4711   " "      3,50")},
          {"SPACE(2) + CPOSINF", Value("  Kasse 1")},
      },
      ctx);
}

// Every text in bad must fail to compile and leave a message. Function names and argument counts
// are checked when compiling, so NOSUCHFN(1) and STR() fail here and not at evaluation.
TEST(Expr, CompileErrors) {
  const char* bad[] = {
      "",  "1 +", "(1 + 2", "'abc", "NOSUCHFN(1)", "STR()", "STR(1,2,3,4)", "LEFT('a')", "1 2", "LA1000->",
      "a ? b", ".X.", "SUB('a', 1)",  // abbreviation shorter than four letters
      "PAD('a', 2)",                  // ambiguous: PADL or PADR
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(Expr::compile(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // Nesting that would exhaust the stack is refused; ordinary depth is fine.
  std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  // Chains of 100000 parentheses, minus signs or ! must be refused, while 50 levels must still
  // compile.
  EXPECT_FALSE(Expr::compile(deep));
  EXPECT_FALSE(Expr::compile(std::string(100000, '-') + "1"));
  EXPECT_FALSE(Expr::compile(std::string(100000, '!') + ".T."));
  EXPECT_TRUE(Expr::compile(std::string(50, '(') + "1" + std::string(50, ')')));
  std::string error;
  EXPECT_FALSE(Expr::compile("1 + )", &error));
  // The position counts from 1: the ')' is the fifth character of "1 + )".
  EXPECT_NE(error.find("position 5"), std::string::npos) << error;
}

// Each text compiles but fails when evaluated. The test checks part of the message and that out
// keeps its earlier value, so a caller may rely on the output being untouched after a failure. Day
// counts beyond 32 bits, such as 3000000000, must also give "date out of range".
TEST(Expr, RunTimeErrorsLeaveOutputUnchanged) {
  TestContext ctx;
  struct Bad {
    const char* expr;
    const char* message_part;
  } bad[] = {
      {"NOSUCH", "unknown name NOSUCH"},
      {"XX->LA05", "unknown name XX->LA05"},
      {"'a' + 1", "type mismatch"},
      {"LA10 + LA10", "type mismatch"},
      {"'a' * 2", "type mismatch"},
      {"'a' = 1", "type mismatch"},
      {"1 .AND. .T.", "type mismatch"},
      {".NOT. 'a'", "type mismatch"},
      {"-'a'", "type mismatch"},
      {"UPPER(1)", "UPPER"},
      {"DTOS('20240101')", "DTOS"},
      {"STR('1')", "STR"},
      {"IIF(1, 2, 3)", "IIF"},
      {"SPACE(100000000)", "too long"},
      {"1 $ 'a'", "type mismatch"},
      // Dates beyond the years 1 to 9999, however far, are errors, never a wrapped day count.
      {"LA10 + 9999999999", "date out of range"},
      {"2147483647 + LA10", "date out of range"},
      {"LA10 - 3000000000", "date out of range"},
      {"LA10 + 3000000", "date out of range"},
      {"LA10 - 2500000", "date out of range"},
      {"DTOS(LA10 + 3000000)", "date out of range"},
  };
  for (const auto& b : bad) {
    auto e = Expr::compile(b.expr);
    ASSERT_TRUE(e) << b.expr;
    Value out("unchanged");
    std::string error;
    EXPECT_FALSE(e->eval(ctx, out, &error)) << b.expr;
    EXPECT_NE(error.find(b.message_part), std::string::npos) << b.expr << ": " << error;
    EXPECT_EQ(out, Value("unchanged")) << b.expr;
  }
}

// A copy keeps the source text and gives the same result as the original.
TEST(Expr, CopiesShareTheTreeAndKeepTheText) {
  auto e = Expr::compile("UPPER(LA06)");
  ASSERT_TRUE(e);
  Expr copy = *e;
  EXPECT_EQ(copy.text(), "UPPER(LA06)");
  TestContext ctx;
  Value a, b;
  ASSERT_TRUE(e->eval(ctx, a));
  ASSERT_TRUE(copy.eval(ctx, b));
  EXPECT_EQ(a, b);
}

// Keys made of names, alone, folded or as STR()/STRZERO() with written widths, joined with "+", are
// taken apart; anything else is not.
TEST(Expr, TakesKeysOfNamesApart) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;  // name:fn:width:decimals; none when not taken apart
  };
  // Parts read name:fn:width:decimals, with fn U, L, S or Z and -1 where no width or decimals were
  // written. The name keeps the case it was written in. Aliases, nested calls, other functions, -
  // joins, literals and widths that are not plain positive integers all prevent the split.
  const Case cases[] = {
      {"LA05", {"LA05:0:-1:-1"}},
      {" la05 ", {"la05:0:-1:-1"}},
      {"(LA05)", {"LA05:0:-1:-1"}},
      {"LOWER(LA05)", {"LA05:L:-1:-1"}},
      {"uppe(la06)", {"la06:U:-1:-1"}},
      {"STR(KP04,7)+STR(KP05,10,2)", {"KP04:S:7:-1", "KP05:S:10:2"}},
      {"STRZERO(LM04,10)+LOWER(LA06)+LA05", {"LM04:Z:10:-1", "LA06:L:-1:-1", "LA05:0:-1:-1"}},
      {"LA1000->LA05", {}},
      {"LOWER(LA1000->LA05)", {}},
      {"LOWER(LA05+LA06)", {}},
      {"TRIM(LA05)", {}},
      {"UPPER(LOWER(LA05))", {}},
      {"\"LA05\"", {}},
      {"LA05-LA06", {}},
      {"STR(LA04)", {}},
      {"STR(LA04,LA20)", {}},
      {"STR(LA04,-7)", {}},
      {"STR(LA04,7.5)", {}},
      {"LA05+DTOS(LA01)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = Expr::compile(c.text);
    ASSERT_TRUE(e);
    std::vector<Expr::Part> parts;
    // key_parts must return false for every key that is not taken apart, not just leave parts
    // empty.
    EXPECT_EQ(e->key_parts(parts), !c.parts.empty());
    std::vector<std::string> got;
    for (const auto& p : parts) {
      // A zero fn marks a bare name and is shown as "0".
      got.push_back(p.name + ":" + (p.fn ? std::string(1, p.fn) : "0") + ":" + std::to_string(p.width) + ":" +
                    std::to_string(p.decimals));
    }
    EXPECT_EQ(got, c.parts);
  }
}

}  // namespace
}  // namespace xbase
