// The cost of recording telemetry: application events aggregated into the live "metrics.db".
//
//   BM_RecordAppMetric/iterations:12500/threads:8
//       100k `record_app_metric` calls in all, from 8 threads, over 100 aggregation hashes (the
//       collector, its store and the real SQLite file); counter "drops": records that did not
//       reach their row (the store drops a record after waiting 2 s for its lock)
//   BM_RecordAppMetric_Floor/iterations:12500/threads:8
//       the floor: the same 100k upserts of a row by a precomputed key into one SQLite file with the
//       same journal mode, locking and synchronous setting, one prepared statement under one mutex
//
//   build/release/bench/metrics_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "conf/configuration.h"
#include "remote_logging/metrics_collector.h"
#include "table_schemas/aggregated_metric.h"

namespace {

constexpr int kHashes = 100;
constexpr int kIterationsPerThread = 12500;
constexpr int kThreads = 8;

std::string g_folder;
sqlite3* g_floor_db = nullptr;
sqlite3_stmt* g_floor_upsert = nullptr;
std::mutex g_floor_mutex;

std::int64_t live_total() {
  const quarn::DBValue total = quarn::AggregatedMetric::find_all_aggregate("SUM(count)");
  return total.optional_int64().value_or(0);
}

void BM_RecordAppMetric(benchmark::State& state) {
  quarn::MetricsCollector& collector = quarn::get_metrics_collector();
  if (state.thread_index() == 0) quarn::AggregatedMetric::delete_all();
  const std::string module = "bench";
  int i = state.thread_index();
  for (auto _ : state) {
    collector.record_app_metric("BENCH_EVENT", module, quarn::TSDBType::COUNTER, 1, nlohmann::json::object(), false,
                                {{"slot", i % kHashes}});
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const std::int64_t expected = static_cast<std::int64_t>(state.iterations()) * state.threads();
    state.counters["drops"] = static_cast<double>(expected - live_total());
  }
}
BENCHMARK(BM_RecordAppMetric)->Iterations(kIterationsPerThread)->Threads(kThreads)->UseRealTime();

void BM_RecordAppMetric_Floor(benchmark::State& state) {
  if (state.thread_index() == 0) sqlite3_exec(g_floor_db, "DELETE FROM aggregated_metrics", nullptr, nullptr, nullptr);
  std::array<std::string, kHashes> keys;
  for (int k = 0; k < kHashes; ++k) keys[static_cast<std::size_t>(k)] = fmt::format("{:040x}", k);
  int i = state.thread_index();
  for (auto _ : state) {
    const std::string& key = keys[static_cast<std::size_t>(i % kHashes)];
    {
      std::lock_guard lock(g_floor_mutex);
      sqlite3_bind_text(g_floor_upsert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      if (sqlite3_step(g_floor_upsert) != SQLITE_DONE) std::abort();
      sqlite3_reset(g_floor_upsert);
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["drops"] = 0;
}
BENCHMARK(BM_RecordAppMetric_Floor)->Iterations(kIterationsPerThread)->Threads(kThreads)->UseRealTime();

void open_floor_database() {
  const std::string path = g_folder + "/floor.db";
  if (sqlite3_open(path.c_str(), &g_floor_db) != SQLITE_OK) std::abort();
  sqlite3_exec(g_floor_db, "PRAGMA journal_mode=OFF; PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=OFF", nullptr,
               nullptr, nullptr);
  sqlite3_exec(g_floor_db,
               "CREATE TABLE aggregated_metrics (aggregation_hash VARCHAR PRIMARY KEY, priority INTEGER, "
               "last_timestamp INTEGER, payload VARCHAR, count INTEGER)",
               nullptr, nullptr, nullptr);
  const char* sql =
      "INSERT INTO aggregated_metrics VALUES (?1, 6, strftime('%s','now'), '{}', 1) "
      "ON CONFLICT(aggregation_hash) DO UPDATE SET count = count + 1, last_timestamp = strftime('%s','now')";
  if (sqlite3_prepare_v3(g_floor_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &g_floor_upsert, nullptr) != SQLITE_OK) {
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarn-metrics-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_folder = pattern;
  ::setenv("XDG_DATA_HOME", g_folder.c_str(), 1);
  open_floor_database();
  quarn::get_metrics_collector();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quarn::MetricsCollector::reset_shared_instance();
  quarn::AggregatedMetric::close();
  sqlite3_finalize(g_floor_upsert);
  sqlite3_close(g_floor_db);
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
  return 0;
}
