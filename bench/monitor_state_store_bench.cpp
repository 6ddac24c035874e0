// Clearing the cloud monitor state store's transient rows: 1M scanned items, of which a given
// number are kept (the items that still have pending sync events or echo-backs).
//
//   BM_ClearTransientData        clear_transient_data with the kept native ids, through the store
//   BM_ClearTransientData_Floor  the same rows deleted by one plain statement on their row ids (the
//                                kept rows are the first rows of the table): what deleting those
//                                rows costs SQLite at the least
//
// Both start each iteration from a copy of the same file (made once, copied while the timer is
// paused) and open it the same way (the store's family, the file's own policy).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <unordered_set>

#include "bench_folder.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {
namespace {

constexpr std::int64_t kRows = 1000000;

using bench::BenchFolder;

std::string quarn_id(std::int64_t row) { return std::to_string(100000000000 + row); }

std::shared_ptr<const QuarnNativeStateRowCodec> codec() {
  static const auto shared = std::make_shared<QuarnNativeStateTableCodec>();
  return shared;
}

// The file with kRows scanned items, made once per process.
const std::string& template_file() {
  static BenchFolder folder("quarn-monitor-state-bench");
  static const std::string path = [] {
    const std::string file = folder.file("template.db");
    { QuarnMonitorStateStore store(file, codec()); }
    QuarnMonitorStateDBModel::transaction([&] {
      const auto db = QuarnMonitorStateDBModel::db();
      for (std::int64_t row = 1; row <= kRows; ++row) {
        db->insert(
            "INSERT INTO quarn_scanned_item (quarn_id, item_type, scanned_item_type, parent_quarn_id, name, owner_id, "
            "checksum, size, is_deleted, syncability, sequence_id) VALUES (?, 0, 'NEW_STATE', '0', ?, 'u1', "
            "'da39a3ee5e6b4b0d3255bfef95601890afd80709', 12, 0, 'SYNCABLE', ?)",
            {DBValue(quarn_id(row)), DBValue("file-" + std::to_string(row) + ".txt"), DBValue(row)});
      }
    });
    QuarnMonitorStateDBModel::close();
    return file;
  }();
  return path;
}

// Copies the template and opens the copy with the store's tables.
std::unique_ptr<QuarnMonitorStateStore> fresh_store(const BenchFolder& folder) {
  const std::string file = folder.file("monitor_state.db");
  std::filesystem::copy_file(template_file(), file, std::filesystem::copy_options::overwrite_existing);
  return std::make_unique<QuarnMonitorStateStore>(file, codec());
}

void remaining_rows_must_be(benchmark::State& state, std::int64_t expected) {
  const auto left = QuarnMonitorStateDBModel::db()->fetch_all("SELECT COUNT(*) FROM quarn_scanned_item");
  if (left.front()[0].as_int64() != expected) state.SkipWithError("wrong rows left");
}

// Each iteration: a fresh copy of the file (not counted), `clear` (counted), then a check that
// exactly `kept` rows are left (not counted).
template <typename Clear>
void run_clearing(benchmark::State& state, std::int64_t kept, Clear&& clear) {
  BenchFolder folder("quarn-monitor-state-bench");
  template_file();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = fresh_store(folder);
    state.ResumeTiming();
    clear(*store);
    state.PauseTiming();
    remaining_rows_must_be(state, kept);
    store.reset();
    QuarnMonitorStateDBModel::close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ClearTransientData(benchmark::State& state) {
  const std::int64_t kept = state.range(0);
  std::unordered_set<QuarnNativeID> keep;
  for (std::int64_t row = 1; row <= kept; ++row) keep.emplace(quarn_id(row), 0);
  run_clearing(state, kept, [&](QuarnMonitorStateStore& store) { store.clear_transient_data(keep); });
}
BENCHMARK(BM_ClearTransientData)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClearTransientData_Floor(benchmark::State& state) {
  const std::int64_t kept = state.range(0);
  run_clearing(state, kept, [&](QuarnMonitorStateStore&) {
    QuarnMonitorStateDBModel::transaction([&] {
      QuarnMonitorStateDBModel::db()->delete_rows("DELETE FROM quarn_scanned_item WHERE rowid > ?", {DBValue(kept)});
    });
  });
}
BENCHMARK(BM_ClearTransientData_Floor)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn

BENCHMARK_MAIN();
