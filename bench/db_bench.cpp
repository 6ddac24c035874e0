// The table layer against the SQLite C API doing the same statements.
//
//   BM_LocalItemInsertAndReadBack        100k local_item rows inserted in one transaction (the commit
//                                        counted), then every row read back as row objects
//   BM_LocalItemInsertAndReadBack_Floor  the same INSERT and SELECT through prepared statements of the
//                                        C API, reading every column of every row
//   BM_LocalItemRowsKept                 the same work as BM_LocalItemInsertAndReadBack
//   BM_LocalItemRowsKept_Floor           the same INSERT and SELECT through the C API, every row kept as
//                                        a plain struct of the same columns (integers, and the texts
//                                        as strings): what a hand-written layer returning the rows does
//   BM_LocalItemFindByKey                one row found by its primary key, among 100k
//   BM_LocalItemFindByKey_Floor          the same SELECT, reading every column of the row
//
// Both sides use a file of the same kind ("sync.db": write-ahead log, exclusive locking) made by
// the same table statements; opening, closing and removing the file are not counted. The process
// treats freed memory as the program does from its start (`keep_freed_memory_for_reuse`), for both
// sides alike.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "db_model/db_model.h"
#include "desktop_utils/process_utils.h"
#include "table_schemas/local_item.h"

namespace quarn {
namespace {

constexpr int kRows = 100000;
constexpr std::string_view kChecksum = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

using bench::BenchFolder;

std::uint64_t inode_of(std::int64_t id) { return std::uint64_t{18446744073709551615u} - static_cast<std::uint64_t>(id); }

DBFields local_item_fields(std::int64_t id) {
  return {{"local_id", id},
          {"native_item_type", kNativeItemTypeFile},
          {"parent_item_id", id / 100},
          {"name", "file-" + std::to_string(id) + ".txt"},
          {"content_created_at", 1700000000 + id},
          {"content_updated_at", 1700000500 + id},
          {"size", id * 3},
          {"is_deleted", 0},
          {"inode", inode_of(id)},
          {"checksum", kChecksum}};
}

// ---- The table layer ---------------------------------------------------------------------------

// Opens the file as the program's "sync.db".
void open_sync_db(const std::string& sys_path) {
  DBFilePolicies::set_location(DBFileKind::DATABASE_FILE, sys_path);
  DBModel::init(sys_path, {&LocalItem::model_class()});
}

void fill_local_items(int rows) {
  DBModel::transaction([rows] {
    for (int id = 1; id <= rows; ++id) LocalItem{local_item_fields(id)};
  });
}

void BM_LocalItemInsertAndReadBack(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<BenchFolder>("quarn-db-bench");
    open_sync_db(folder->file("sync.db"));
    state.ResumeTiming();

    fill_local_items(kRows);
    const auto items = LocalItem::find_all();
    benchmark::DoNotOptimize(items.data());
    if (items.size() != static_cast<std::size_t>(kRows)) state.SkipWithError("rows lost");

    state.PauseTiming();
    DBModel::close();
    folder.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LocalItemInsertAndReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalItemRowsKept(benchmark::State& state) { BM_LocalItemInsertAndReadBack(state); }
BENCHMARK(BM_LocalItemRowsKept)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalItemFindByKey(benchmark::State& state) {
  BenchFolder folder("quarn-db-bench");
  open_sync_db(folder.file("sync.db"));
  fill_local_items(kRows);
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> pick(1, kRows);
  for (auto _ : state) {
    auto item = LocalItem::find(pick(random));
    benchmark::DoNotOptimize(item);
  }
  DBModel::close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalItemFindByKey)->UseRealTime();

// ---- The floor: the C API ----------------------------------------------------------------------

// The statements the table layer runs, as it makes them.
constexpr const char* kInsert =
    "INSERT INTO \"local_item\"(\"local_id\", \"native_item_type\", \"parent_item_id\", \"name\", "
    "\"content_created_at\", \"content_updated_at\", \"size\", \"is_deleted\", \"inode\", \"checksum\") "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelectAll = "SELECT * FROM \"local_item\"";
constexpr const char* kSelectByKey = "SELECT * FROM \"local_item\" WHERE \"local_id\"=?";

void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) std::abort();
  return statement;
}

// A file like "sync.db", with the table made by the table layer's own statements.
sqlite3* open_raw(const std::string& sys_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(sys_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_busy_timeout(db, 10000);
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  for (const std::string& statement : LocalItem::model_class().model().create_statements()) exec(db, statement);
  return db;
}

void raw_fill(sqlite3* db, int rows) {
  sqlite3_stmt* insert = prepare(db, kInsert);
  exec(db, "BEGIN");
  for (int id = 1; id <= rows; ++id) {
    const std::string name = "file-" + std::to_string(id) + ".txt";
    const std::string inode = std::to_string(inode_of(id));
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_int64(insert, 2, kNativeItemTypeFile);
    sqlite3_bind_int64(insert, 3, id / 100);
    sqlite3_bind_text(insert, 4, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 1700000000 + id);
    sqlite3_bind_int64(insert, 6, 1700000500 + id);
    sqlite3_bind_int64(insert, 7, id * 3);
    sqlite3_bind_int64(insert, 8, 0);
    sqlite3_bind_text(insert, 9, inode.data(), static_cast<int>(inode.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 10, kChecksum.data(), static_cast<int>(kChecksum.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  exec(db, "COMMIT");
  sqlite3_finalize(insert);
}

// Reads every column of the current row: integers as integers, texts copied out.
void read_columns(sqlite3_stmt* statement, std::string& text) {
  const int columns = sqlite3_column_count(statement);
  for (int c = 0; c < columns; ++c) {
    if (sqlite3_column_type(statement, c) == SQLITE_TEXT) {
      text.assign(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                  static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
      benchmark::DoNotOptimize(text.data());
    } else {
      benchmark::DoNotOptimize(sqlite3_column_int64(statement, c));
    }
  }
}

// The floor's frame: a fresh file per repetition (not counted), then `kRows` inserted in one
// transaction and read back with `read_rows`, which gives the number of rows it read.
template <typename ReadRows>
void run_raw_insert_and_read_back(benchmark::State& state, ReadRows read_rows) {
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<BenchFolder>("quarn-db-bench");
    sqlite3* db = open_raw(folder->file("raw.db"));
    state.ResumeTiming();

    raw_fill(db, kRows);
    sqlite3_stmt* select = prepare(db, kSelectAll);
    const std::size_t rows = read_rows(select);
    sqlite3_finalize(select);
    if (rows != static_cast<std::size_t>(kRows)) state.SkipWithError("rows lost");

    state.PauseTiming();
    sqlite3_close_v2(db);
    folder.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LocalItemInsertAndReadBack_Floor(benchmark::State& state) {
  run_raw_insert_and_read_back(state, [](sqlite3_stmt* select) {
    std::size_t rows = 0;
    std::string text;
    while (sqlite3_step(select) == SQLITE_ROW) {
      read_columns(select, text);
      ++rows;
    }
    return rows;
  });
}
BENCHMARK(BM_LocalItemInsertAndReadBack_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// One row of local_item as a hand-written layer would keep it.
struct PlainLocalItem {
  std::int64_t local_id = 0;
  std::int64_t native_item_type = 0;
  std::int64_t parent_item_id = 0;
  std::string name;
  std::int64_t content_created_at = 0;
  std::int64_t content_updated_at = 0;
  std::int64_t size = 0;
  std::int64_t is_deleted = 0;
  std::string inode;
  std::string checksum;
};

std::string column_text(sqlite3_stmt* statement, int column) {
  return {reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
          static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

void BM_LocalItemRowsKept_Floor(benchmark::State& state) {
  run_raw_insert_and_read_back(state, [](sqlite3_stmt* select) {
    std::vector<PlainLocalItem> items;
    while (sqlite3_step(select) == SQLITE_ROW) {
      items.push_back(PlainLocalItem{.local_id = sqlite3_column_int64(select, 0),
                                     .native_item_type = sqlite3_column_int64(select, 1),
                                     .parent_item_id = sqlite3_column_int64(select, 2),
                                     .name = column_text(select, 3),
                                     .content_created_at = sqlite3_column_int64(select, 4),
                                     .content_updated_at = sqlite3_column_int64(select, 5),
                                     .size = sqlite3_column_int64(select, 6),
                                     .is_deleted = sqlite3_column_int64(select, 7),
                                     .inode = column_text(select, 8),
                                     .checksum = column_text(select, 9)});
    }
    benchmark::DoNotOptimize(items.data());
    return items.size();
  });
}
BENCHMARK(BM_LocalItemRowsKept_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalItemFindByKey_Floor(benchmark::State& state) {
  BenchFolder folder("quarn-db-bench");
  sqlite3* db = open_raw(folder.file("raw.db"));
  raw_fill(db, kRows);
  sqlite3_stmt* select = prepare(db, kSelectByKey);
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> pick(1, kRows);
  std::string text;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, pick(random));
    if (sqlite3_step(select) == SQLITE_ROW) read_columns(select, text);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalItemFindByKey_Floor)->UseRealTime();

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  quarn::keep_freed_memory_for_reuse();  // as the program's main does before anything else
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
