/*
 * Builds a demo installation on disk and checks it afterwards. Writing first creates the DATEN and
 * INDEX folders. It then lists every table, memo and index file that demo_tables() describes and
 * either refuses or deletes the ones already there. Each table is then created empty from its
 * schema, filled through generate_rows, given its indexes and closed. The closing table comes
 * last. Checking reopens each table with the flag false, attaches its index files in schema order,
 * checks each index and counts the live records. Every step stops at the first failure through
 * fail.
 */
#include "tools/demo_install.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/dbf/table.h"
#include "tools/closing_table.h"
#include "tools/demo_schema.h"

namespace tools {

namespace fs = std::filesystem;

std::string demo_table_path(const std::string& folder, const std::string& table) {
  // Example: folder "/x" and table "LA1000" give "/x/DATEN/LA1000.DBF".
  return (fs::path(folder) / "DATEN" / (table + ".DBF")).string();
}

std::string demo_index_path(const std::string& folder, const std::string& index) {
  // Example: folder "/x" and index "LA1001" give "/x/INDEX/LA1001.NTX".
  return (fs::path(folder) / "INDEX" / (index + ".NTX")).string();
}

namespace {

// Lets a caller report and return in one expression; with a null `error` the message is dropped
// and only false remains.
bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

std::string memo_path(const std::string& table_path) {
  // The memo file shares the table's stem, so ".../DATEN/KS1000.DBT" sits beside
  // ".../DATEN/KS1000.DBF".
  return fs::path(table_path).replace_extension(".DBT").string();
}

// Keeps the schema's field order, so position i here is column i for the positional put in
// write_table.
std::vector<dbf::FieldDef> dbf_fields(const TableDef& t) {
  std::vector<dbf::FieldDef> out;
  for (const auto& f : t.fields) {
    dbf::FieldDef d;
    d.name = f.name;
    d.type = f.type;
    d.length = f.width;
    d.decimals = f.decimals;
    out.push_back(d);
  }
  return out;
}

bool write_table(const std::string& folder, const TableDef& t, const DemoOptions& options, std::string* error,
                 const ProgressFn& progress) {
  const std::string path = demo_table_path(folder, t.name);
  dbf::Status s = dbf::Table::create(path, dbf_fields(t));
  if (!s.ok()) return fail(error, s.message());
  std::unique_ptr<dbf::Table> table;
  s = dbf::Table::open(path, true, table);
  if (!s.ok()) return fail(error, s.message());
  int64_t rows = 0;
  // Each generated row is appended, filled by column position and committed. The callback returns
  // false at the first failing status. `rows` counts the failing row too, so the message names it:
  // a failing third row reads "row 3".
  bool ok = generate_rows(t, options, [&](const std::vector<xbase::Value>& row) {
    s = table->append();
    for (int i = 0; s.ok() && i < static_cast<int>(row.size()); ++i) s = table->put(i, row[i]);
    if (s.ok()) s = table->commit();
    ++rows;
    return s.ok();
  });
  if (!ok || !s.ok()) return fail(error, path + ": row " + std::to_string(rows) + ": " + s.message());
  // Indexes are built only after every row is in, so each one is made from the full data.
  for (const auto& ix : t.indexes) {
    s = table->create_index(demo_index_path(folder, ix.file), ix.key, ix.for_condition);
    if (!s.ok()) return fail(error, s.message());
  }
  // The table is closed before progress is reported, so a failing close still fails the whole
  // write.
  s = table->close();
  if (!s.ok()) return fail(error, s.message());
  if (progress) progress(std::string(t.name) + ": " + std::to_string(rows) + " rows, " +
                         std::to_string(t.indexes.size()) + " index files");
  return true;
}

}  // namespace

bool write_demo_installation(const std::string& folder, const DemoOptions& options, bool replace, std::string* error,
                             const ProgressFn& progress) {
  std::error_code ec;
  // create_directories leaves existing folders alone, so a second run only fails on a real error.
  for (const char* sub : {"DATEN", "INDEX"}) {
    fs::create_directories(fs::path(folder) / sub, ec);
    if (ec) return fail(error, (fs::path(folder) / sub).string() + ": " + ec.message());
  }
  // The installation's own files: refuse to overwrite, or remove exactly these when asked.
  std::vector<std::string> files;
  // Listed before anything is removed. Without `replace` the first existing file fails the call,
  // and nothing has been deleted by then.
  for (const auto& t : demo_tables()) {
    files.push_back(demo_table_path(folder, t.name));
    files.push_back(memo_path(demo_table_path(folder, t.name)));
    for (const auto& ix : t.indexes) files.push_back(demo_index_path(folder, ix.file));
  }
  for (const auto& f : files) {
    if (!fs::exists(f, ec)) continue;
    if (!replace) return fail(error, f + ": exists already (use --replace to write the demo data anew)");
    if (!fs::remove(f, ec) || ec) return fail(error, f + ": cannot remove: " + ec.message());
  }
  // Tables are written in demo_tables() order. After a failure the tables already written stay on
  // disk.
  for (const auto& t : demo_tables()) {
    if (!write_table(folder, t, options, error, progress)) return false;
  }
  return write_closing_table(folder, replace, error);
}

bool check_demo_installation(const std::string& folder, std::string* error, const ProgressFn& progress) {
  for (const auto& t : demo_tables()) {
    const std::string path = demo_table_path(folder, t.name);
    std::unique_ptr<dbf::Table> table;
    dbf::Status s = dbf::Table::open(path, false, table);
    if (!s.ok()) return fail(error, s.message());
    for (const auto& ix : t.indexes) {
      s = table->add_index(demo_index_path(folder, ix.file));
      if (!s.ok()) return fail(error, s.message());
    }
    // Index numbers start at 1 and follow the order of add_index above.
    for (int n = 1; n <= table->index_count(); ++n) {
      s = table->check_index(n);
      if (!s.ok()) return fail(error, s.message());
    }
    uint64_t live = 0;
    s = table->count(live);
    if (!s.ok()) return fail(error, s.message());
    if (progress) progress(std::string(t.name) + ": " + std::to_string(live) + " records, indexes checked");
  }
  return true;
}

}  // namespace tools
