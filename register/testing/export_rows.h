// The files of the fiscal export read back as a reader of their description reads them: the header row's
// column names, ";" between fields, texts in double quotes (a quote doubled inside), rows ended by CR LF,
// amounts with a decimal comma.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "shared/testing/temp_dir.h"

namespace testing_support {

// The rows of an export file by column name.
inline std::vector<std::map<std::string, std::string>> export_rows(const std::string& path) {
  const std::string data = slurp(path);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < data.size(); ++i) {
    const char ch = data[i];
    if (quoted) {
      if (ch == '"' && i + 1 < data.size() && data[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        field += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ';') {
      row.push_back(field);
      field.clear();
    } else if (ch == '\r') {
    } else if (ch == '\n') {
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
    } else {
      field += ch;
    }
  }
  std::vector<std::map<std::string, std::string>> out;
  for (size_t r = 1; r < rows.size(); ++r) {
    std::map<std::string, std::string> named;
    for (size_t c = 0; c < rows[0].size() && c < rows[r].size(); ++c) named[rows[0][c]] = rows[r][c];
    out.push_back(named);
  }
  return out;
}

// An amount of an export file ("-12,50") in cents.
inline int64_t export_cents(const std::string& text) {
  std::string t = text;
  for (char& c : t) {
    if (c == ',') c = '.';
  }
  return std::llround(std::strtod(t.c_str(), nullptr) * 100);
}

}  // namespace testing_support
