/*
 * Turns tables into text that does not depend on the order in which tables, indexes or rows were
 * created, so that two databases can be compared as strings. Both dumps take their table list from
 * the same helper and write one block per table. Index and row lines are collected and sorted
 * before they are added, while columns stay in table order, so a different column order shows as a
 * difference.
 */
#include "support/db_schema_dump.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarn::test_support {
namespace {

// An empty list means all tables in sqlite_master. Given names are only sorted: a name given twice
// is dumped twice.
std::vector<std::string> table_names(DB& db, const std::vector<std::string>& tables) {
  if (!tables.empty()) {
    std::vector<std::string> sorted = tables;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  std::vector<std::string> names;
  for (const auto& row : db.select("sqlite_master", {"name"}, "type = 'table'", {}, {{"name", OrderBy::ASCENDING}})) {
    names.push_back(row[0].as_text());
  }
  return names;
}

}  // namespace

std::string schema_of(DB& db, const std::vector<std::string>& tables) {
  std::string text;
  for (const std::string& name : table_names(db, tables)) {
    text += "table " + name + "\n";
    for (const auto& column : db.fetch_all(fmt::format("PRAGMA table_info({})", DB::quote_identifier(name)))) {
      // SQLite's pk is the column's place in the primary key, counted from 1, or 0 outside it:
      // PRIMARY KEY(a, b) gives "pk 1" for a and "pk 2" for b.
      text += fmt::format("  {} {}{}{}\n", column["name"].as_text(), column["type"].as_text(),
                          column["notnull"].as_int64() ? " NOT NULL" : "",
                          column["pk"].as_int64() ? fmt::format(" pk {}", column["pk"].as_int64()) : "");
    }
    std::vector<std::string> lines;
    for (const auto& index : db.fetch_all(fmt::format("PRAGMA index_list({})", DB::quote_identifier(name)))) {
      std::string columns;
      for (const auto& column :
           db.fetch_all(fmt::format("PRAGMA index_info({})", DB::quote_identifier(index["name"].as_text())))) {
        if (!columns.empty()) columns += ", ";
        columns += column["name"].as_text();
      }
      // Origin "c" marks an index made by CREATE INDEX. Others come from UNIQUE or PRIMARY KEY
      // constraints and have names SQLite generates, which say nothing about the layout.
      const std::string index_name = index["origin"].as_text() == "c" ? index["name"].as_text() : "(automatic)";
      lines.push_back(fmt::format("  index {} ({}, {}): {}\n", index_name,
                                  index["unique"].as_int64() ? "unique" : "non-unique", index["origin"].as_text(),
                                  columns));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) text += line;
  }
  return text;
}

std::string rows_of(DB& db, const std::vector<std::string>& tables) {
  std::string text;
  for (const std::string& name : table_names(db, tables)) {
    text += "table " + name + "\n";
    std::vector<std::string> lines;
    for (const auto& row : db.select(name)) {
      std::string line = " ";
      for (std::size_t i = 0; i < row.size(); ++i) {
        line += fmt::format(" {}={}", row.keys()[i], row[i].repr());
      }
      lines.push_back(line + "\n");
    }
    // The select asks for no order. Equal rows each keep their line, so a differing number of
    // duplicates still shows.
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) text += line;
  }
  return text;
}

}  // namespace quarn::test_support
