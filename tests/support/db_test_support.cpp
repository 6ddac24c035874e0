/*
 * Builds a small SQLite database and then damages chosen bytes of it. The three damage helpers
 * share one path: SQLite is asked for the root page of the table or index, the connection is
 * closed, the whole file is read into memory, the page number is turned into a byte offset, and
 * the changed bytes are written back. The edits go behind SQLite's back, so no other connection
 * should have the file open meanwhile.
 */
#include "support/db_test_support.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "db_model/db_model.h"
#include "table_schemas/aggregated_metric.h"
#include "table_schemas/item_status.h"
#include "table_schemas/local_state.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn::test_support {
namespace {

// SQLite allocates the message, so it is copied into a string and released with sqlite3_free
// before the throw.
void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    throw std::runtime_error("sqlite: " + text);
  }
}

// Pages are numbered from 1, so 0 can stand for "not found". The statement is finalized before
// that check, so the throw does not leak it.
std::int64_t root_page(sqlite3* db, const std::string& name) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  std::int64_t page = 0;
  if (sqlite3_step(statement) == SQLITE_ROW) page = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  if (page == 0) throw std::runtime_error("no root page for " + name);
  return page;
}

std::int64_t root_page_of(const std::string& sys_path, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(sys_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const std::int64_t page = root_page(db, name);
  sqlite3_close_v2(db);
  return page;
}

std::string read_file(const std::string& sys_path) {
  std::ifstream in(sys_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& sys_path, const std::string& bytes) {
  std::ofstream(sys_path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes 16 and 17 of the file header hold the page size, high byte first, and the value 1 means
// 65536. With 0x10 0x00 the size is 4096, so page 3 starts at (3 - 1) * 4096 = 8192. The unsigned
// casts keep a byte of 0x80 or more from turning negative.
std::size_t page_offset(const std::string& bytes, std::int64_t page) {
  const auto size = static_cast<std::size_t>((static_cast<unsigned char>(bytes[16]) << 8) |
                                             static_cast<unsigned char>(bytes[17]));
  return static_cast<std::size_t>(page - 1) * (size == 1 ? 65536 : size);
}

}  // namespace

DBTest::DBTest() {
  close_all_db_families();
  spacing_.emplace("db.min_time_between_lock_attempts", 0.001);
}

// This body runs before the members are destroyed, so the databases are closed while the temporary
// folder still exists.
DBTest::~DBTest() {
  close_all_db_families();
}

void write_sample_database(const std::string& sys_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(sys_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + sys_path);
  }
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name VARCHAR)");
  exec(db, "CREATE INDEX t_name_index ON t(name)");
  // One transaction for all the rows; otherwise each INSERT would be committed on its own.
  exec(db, "BEGIN");
  for (int i = 0; i < 50; ++i) {
    char name[32];
    // Zero padding makes text order equal to insertion order and gives each name 11 characters.
    std::snprintf(name, sizeof name, "name-%06d", i);
    exec(db, std::string("INSERT INTO t(name) VALUES ('") + name + "')");
  }
  exec(db, "COMMIT");
  sqlite3_close_v2(db);
}

void damage_sample_index(const std::string& sys_path) {
  const std::int64_t page = root_page_of(sys_path, "t_name_index");
  std::string bytes = read_file(sys_path);
  const std::size_t start = page_offset(bytes, page);
  // The same name is also stored in the table's own page, so the search starts at the index's
  // page.
  const std::size_t at = bytes.find("name-000025", start);
  if (at == std::string::npos) throw std::runtime_error("index entry not found");
  // Offset 10 is the last digit: "name-000025" becomes "name-00002~". As '~' sorts after the
  // digits, the entry now stands before "name-000026" although it is greater.
  bytes[at + 10] = '~';
  write_file(sys_path, bytes);
}

void damage_sample_table(const std::string& sys_path) {
  const std::int64_t page = root_page_of(sys_path, "t");
  std::string bytes = read_file(sys_path);
  // Page 1 begins with the 100-byte file header, and its own page header follows that.
  const std::size_t header = page_offset(bytes, page) + (page == 1 ? 100 : 0);
  bytes[header + 7] = 40;  // fragmented free bytes on the page
  write_file(sys_path, bytes);
}

void wreck_sample_table(const std::string& sys_path) {
  const std::int64_t page = root_page_of(sys_path, "t");
  // Page 1 also holds the file header and the schema, so overwriting it would ruin the whole
  // database and not just this table.
  if (page == 1) throw std::runtime_error("the table is on the header page");
  std::string bytes = read_file(sys_path);
  const std::size_t start = page_offset(bytes, page);
  // The offset of page 2 equals the length of one page.
  const std::size_t size = page_offset(bytes, 2);
  // The pattern is the same on each run. Page starts are multiples of 256, so the first byte
  // written is 0xA5, which is no valid SQLite page type.
  for (std::size_t i = start; i < start + size && i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
  write_file(sys_path, bytes);
}

void write_bytes(const std::string& sys_path, const std::string& bytes) { write_file(sys_path, bytes); }

std::string read_bytes(const std::string& sys_path) { return read_file(sys_path); }

bool file_exists(const std::string& sys_path) {
  // Any stat failure counts as absent, and a folder counts as existing.
  struct stat info;
  return ::stat(sys_path.c_str(), &info) == 0;
}

}  // namespace quarn::test_support
