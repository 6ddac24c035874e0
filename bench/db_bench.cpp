// The table layer against plain SQLite: inserting and reading back 100k local_item rows in one
// transaction, and point look-ups by key. The "Raw" cases are the floor: the same work through one
// prepared statement of the SQLite C API on the same kind of file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "db_model/db_model.h"
#include "table_schemas/local_item.h"

namespace quarn {
namespace {

constexpr int kRows = 100000;

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-db-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchFolder() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

DBFields local_item_fields(std::int64_t id) {
  return {{"local_id", id},
          {"native_item_type", kNativeItemTypeFile},
          {"parent_item_id", id / 100},
          {"name", "file-" + std::to_string(id) + ".txt"},
          {"content_created_at", 1700000000 + id},
          {"content_updated_at", 1700000500 + id},
          {"size", id * 3},
          {"is_deleted", 0},
          {"inode", std::uint64_t{18446744073709551615u} - static_cast<std::uint64_t>(id)},
          {"checksum", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}};
}

// Opens the file as the program's "sync.db": WAL journal and exclusive locking.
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
    BenchFolder folder;
    open_sync_db(folder.file("sync.db"));
    state.ResumeTiming();

    fill_local_items(kRows);
    const auto items = LocalItem::find_all();
    benchmark::DoNotOptimize(items.data());
    if (items.size() != static_cast<std::size_t>(kRows)) state.SkipWithError("rows lost");

    state.PauseTiming();
    DBModel::close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LocalItemInsertAndReadBack)->Unit(benchmark::kMillisecond);

void BM_LocalItemFindByKey(benchmark::State& state) {
  BenchFolder folder;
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
BENCHMARK(BM_LocalItemFindByKey);

// The floor: plain prepared statements.

sqlite3* open_raw(const std::string& sys_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(sys_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA locking_mode=EXCLUSIVE;"
               "CREATE TABLE local_item (local_id INTEGER NOT NULL, native_item_type INTEGER, parent_item_id INTEGER,"
               " name VARCHAR COLLATE NOCASE, content_created_at INTEGER, content_updated_at INTEGER, size INTEGER,"
               " is_deleted INTEGER, inode VARCHAR, checksum VARCHAR, PRIMARY KEY (local_id));"
               "CREATE INDEX local_item_parent_item_id_index on local_item (parent_item_id);",
               nullptr, nullptr, nullptr);
  return db;
}

void raw_fill(sqlite3* db, int rows) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO local_item VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int id = 1; id <= rows; ++id) {
    const std::string name = "file-" + std::to_string(id) + ".txt";
    const std::string inode = std::to_string(std::uint64_t{18446744073709551615u} - static_cast<std::uint64_t>(id));
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_int64(insert, 2, 0);
    sqlite3_bind_int64(insert, 3, id / 100);
    sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 5, 1700000000 + id);
    sqlite3_bind_int64(insert, 6, 1700000500 + id);
    sqlite3_bind_int64(insert, 7, id * 3);
    sqlite3_bind_int64(insert, 8, 0);
    sqlite3_bind_text(insert, 9, inode.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 10, "da39a3ee5e6b4b0d3255bfef95601890afd80709", -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
}

void BM_RawInsertAndReadBack(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BenchFolder folder;
    sqlite3* db = open_raw(folder.file("raw.db"));
    state.ResumeTiming();

    raw_fill(db, kRows);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM local_item", -1, &select, nullptr);
    std::int64_t rows = 0;
    std::string text;
    while (sqlite3_step(select) == SQLITE_ROW) {
      for (int c = 0; c < 10; ++c) {
        if (sqlite3_column_type(select, c) == SQLITE_TEXT) {
          text.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, c)));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_int64(select, c));
        }
      }
      ++rows;
    }
    sqlite3_finalize(select);
    if (rows != kRows) state.SkipWithError("rows lost");

    state.PauseTiming();
    sqlite3_close_v2(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawInsertAndReadBack)->Unit(benchmark::kMillisecond);

void BM_RawFindByKey(benchmark::State& state) {
  BenchFolder folder;
  sqlite3* db = open_raw(folder.file("raw.db"));
  raw_fill(db, kRows);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM local_item WHERE local_id = ?", -1, &select, nullptr);
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> pick(1, kRows);
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, pick(random));
    if (sqlite3_step(select) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFindByKey);

}  // namespace
}  // namespace quarn

BENCHMARK_MAIN();
