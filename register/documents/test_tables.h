// Test support: a register installation in a temporary folder with the tables the documents read,
// filled row by row, and their index files built from the rows.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/value.h"
#include "register/documents/forms.h"
#include "register/documents/seams.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "tools/demo_schema.h"

namespace documents_test {

using Row = std::map<std::string, xbase::Value>;

// One test's installation. Construct it before any table or context is used, because the
// constructor closes every workspace table and resets the context and the seams. shell_open is
// routed into `opened`, so a test sees which paths a document would have opened and no program is
// started.
class Install {
 public:
  Install() {
    dbf::workspace().close_all();
    reg::reset_context();
    documents::reset_seams();
    documents::set_shell_open([this](const std::string& p) { opened.push_back(p); });
    // Own and back-office tables share the folder DATEN under the temporary directory. tmp beside
    // it is the job folder that NAMEJOB uses, since NPATH is 1 here.
    data = dir.file("DATEN");
    ::mkdir(data.c_str(), 0755);
    ::mkdir(dir.file("tmp").c_str(), 0755);
    // The program sits in the temporary directory; log() reads kasse.log from there.
    sys::set_program_path(dir.file("kasse"));
    shared::table_paths() = {data, data};
    auto& c = reg::ctx();
    c.paths.CDIR = dir.path() + "/";
    c.paths.NPATH = 1;
    c.paths.CPATH_DA = data;
    c.paths.CPATH_IN = data;
  }
  // Closes the tables before the members, dir among them, are destroyed. It also puts back the
  // default shell_open and seams, so the next test doesn't inherit this one's connections.
  ~Install() {
    dbf::workspace().close_all();
    documents::set_shell_open({});
    documents::reset_seams();
  }

  // Creates the table (own or back-office layout) with these rows and builds its index files.
  void table(const std::string& name, const std::vector<Row>& rows) {
    std::vector<dbf::FieldDef> fields;
    std::vector<std::pair<std::string, std::string>> indexes;  // file, key (FOR conditions left out)
    std::vector<std::string> conditions;
    // The demo schema comes first; the own tables are searched only when it has no table of that
    // name. FOR conditions are collected in `conditions`, parallel to `indexes`, and passed on to
    // create_index.
    if (const auto* def = tools::demo_table(name)) {
      for (const auto& f : def->fields) fields.push_back({f.name, f.type, f.width, f.decimals});
      for (const auto& i : def->indexes) {
        indexes.push_back({i.file, i.key});
        conditions.push_back(i.for_condition);
      }
    } else {
      for (const auto& own : reg::own_tables()) {
        if (name != own.name) continue;
        fields = own.fields;
        for (const auto& i : own.indexes) {
          indexes.push_back({i.name, i.key});
          conditions.push_back(i.condition);
        }
      }
    }
    // A failed ASSERT here only returns from this helper, so the calling test goes on unless it
    // checks HasFatalFailure.
    ASSERT_FALSE(fields.empty()) << name;
    const std::string path = data + "/" + name + ".DBF";
    ASSERT_TRUE(dbf::Table::create(path, fields).ok()) << name;
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(path, true, t).ok());
    // Each row is appended, filled field by field and committed before the next one. Fields absent
    // from a Row keep whatever append gave them.
    for (const auto& row : rows) {
      ASSERT_TRUE(t->append().ok());
      for (const auto& [field, value] : row) ASSERT_TRUE(t->put(field, value).ok()) << name << "." << field;
      ASSERT_TRUE(t->commit().ok());
    }
    // Indexes are built after every row exists, so each one covers all rows that meet its
    // condition.
    for (size_t i = 0; i < indexes.size(); ++i) {
      ASSERT_TRUE(t->create_index(data + "/" + indexes[i].first + ".NTX", indexes[i].second, conditions[i]).ok())
          << indexes[i].first;
    }
    t->close();
  }

  // The rows of a table made by `table`, in record order, every field.
  std::vector<Row> rows(const std::string& name) {
    std::vector<Row> out;
    std::unique_ptr<dbf::Table> t;
    EXPECT_TRUE(dbf::Table::open(data + "/" + name + ".DBF", false, t).ok()) << name;
    if (!t) return out;
    // Reads by record number from 1 to reccount, which gives physical order and no index order. A
    // failed go_to ends the list early.
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      if (!t->go_to(r).ok()) break;
      Row row;
      for (int i = 0; i < t->field_count(); ++i) row[t->field(i).name] = t->get(i);
      out.push_back(std::move(row));
    }
    return out;
  }

  std::string log() const { return testing_support::slurp(dir.file("kasse.log")); }

  testing_support::TempDir dir;
  std::string data;
  std::vector<std::string> opened;
};

// Shorthands for Row values: number, integer, text and date.
inline xbase::Value N(double v) { return xbase::Value(v); }
inline xbase::Value I(int64_t v) { return xbase::Value(v); }
inline xbase::Value T(const char* s) { return xbase::Value(s); }
inline xbase::Value T(const std::string& s) { return xbase::Value(s); }
inline xbase::Value D(int y, int m, int d) { return xbase::Value(xbase::Date::from_ymd(y, m, d)); }

}  // namespace documents_test
