// For tests: the layout and the rows of SQLite tables as text, to compare a migrated file with a
// fresh one.
//
//   schema_of: one line per table, column and index: "table t", "  name TYPE [NOT NULL] [pk N]",
//              "  index name (unique|non-unique, origin): columns" (automatic indexes unnamed).
//   rows_of:   "table t" and one line per row, every value with its SQLite type, rows sorted.
#pragma once

#include <string>
#include <vector>

#include "db_model/db.h"

namespace quarn::test_support {

// Every table of the file (no names), or the named ones, in name order.
std::string schema_of(DB& db, const std::vector<std::string>& tables = {});
std::string rows_of(DB& db, const std::vector<std::string>& tables = {});

}  // namespace quarn::test_support
