// The twenty files of the fiscal export set, each written exactly as the description file "index.xml" of
// the export folder declares it: the file name as its URL gives it, a header row of the column names,
// ";" between fields, CR LF after every row, UTF-8, texts in double quotes with inner quotes doubled and
// cut to the column's maximum length, numbers with a decimal comma, no digit grouping and as many decimals
// as the column declares (none for a whole number). The values handed in are the tables' own: texts in
// code page 850, converted here.
// A set is written under temporary names and takes the real names only when every file is complete
// (commit); an abandoned set removes its temporary files and leaves the previous set as it was.
// One thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace reg::dsf {

// A column as the description file declares it: alphanumeric with a maximum length, or numeric with a
// number of decimals (0: whole number).
struct Column {
  std::string name;
  bool numeric = false;
  int max_length = 0;  // alphanumeric columns
  int decimals = 0;    // numeric columns
};

struct Layout {
  std::string file;  // "transactions.csv"
  std::vector<Column> columns;
};

// The twenty layouts in the order the export writes them.
const std::vector<Layout>& layouts();
// One layout by file name; nullptr when unknown.
const Layout* layout(std::string_view file);

// One field value: empty, a text (code page 850) or a number. A number in an alphanumeric column is
// written as a whole number; a text in a numeric column is written empty. A text value refers to the
// caller's text, which must outlive the row's write (a row is built and written in one expression).
struct Value {
  enum class Kind { kEmpty, kText, kNumber } kind = Kind::kEmpty;
  std::string_view text;
  double number = 0;
};
inline Value E() { return {}; }
inline Value T(std::string_view text) { return {Value::Kind::kText, text, 0}; }
inline Value N(double number) { return {Value::Kind::kNumber, {}, number}; }

// The header row of a layout, CR LF included.
std::string header_row(const Layout& layout);
// One row in the layout's forms, CR LF included. Missing trailing values are written empty; surplus
// values are dropped.
void append_row(std::string& out, const Layout& layout, std::initializer_list<Value> values);
// A number in a numeric column's form: decimal comma, `decimals` places, no grouping, no width limit.
std::string number_text(double number, int decimals);

// The file set being written into one folder.
class FileSet {
 public:
  explicit FileSet(std::string folder);
  ~FileSet();  // abandons what was not committed
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // Creates every temporary file with its header row; false when one cannot be created.
  bool start();
  // Appends one row to the named file.
  void row(std::string_view file, std::initializer_list<Value> values);
  // Finishes every file and gives each its real name; false (and the set abandoned) when a write or a
  // rename failed.
  bool commit();
  // Removes the temporary files.
  void abandon();

  static std::string temporary_name(const std::string& file) { return "." + file + ".part"; }

 private:
  struct Out;
  std::string folder_;
  std::vector<std::unique_ptr<Out>> outs_;
  bool failed_ = false;
};

}  // namespace reg::dsf
