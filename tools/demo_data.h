// The rows of a demo back-office installation: articles with groups, EAN-13 barcodes, pack barcodes,
// serial items, supplier numbers, stock per location, customers with price groups, customer and quantity
// prices, payment types, stock locations, sellers, the company record and the document forms. Every row
// is a pure function of the options and its position, so tables can be produced one after the other
// without holding a million articles in memory, and two runs with the same options give the same data.
// Texts are code page 850. Safe from any thread (no shared state).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/xbase/value.h"
#include "tools/demo_schema.h"

namespace tools {

struct DemoOptions {
  int64_t articles = 60;  // at least the five special articles ("div", "son7", "son19", ...)
  int64_t customers = 0;  // 0 = one per hundred articles, at least 25
  uint64_t seed = 1;
  xbase::Date today = xbase::Date::from_ymd(2024, 6, 1);  // creation and price dates are placed around it

  int64_t customer_count() const;
};

// Article ids run from kFirstArticleId upwards (article n has id kFirstArticleId + n).
inline constexpr int64_t kFirstArticleId = 10001;
// Customer numbers of the regular customers start here; the pseudo-customers are 9999999 (cash customer)
// and 9000001 to 9000003 (price levels 1 to 3); the branch customers 5000001 and up print an alternative
// number.
inline constexpr int64_t kFirstCustomer = 10001;
inline constexpr int64_t kCashCustomer = 9999999;
// A barcode row whose article does not exist, as back offices leave them behind after deleting articles.
inline constexpr int64_t kOrphanArticleId = 9999998;

// Produces the rows of `table` in order, each as values in the order of the table's fields (numbers with
// decimals as floating numbers with the field's width and decimals, others as integers; empty dates as
// the empty date). Stops early and returns false when `row` returns false.
using RowFn = std::function<bool(const std::vector<xbase::Value>& row)>;
bool generate_rows(const TableDef& table, const DemoOptions& options, const RowFn& row);

}  // namespace tools
