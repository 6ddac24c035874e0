// Logging throughput into the program's rotating log file, and the cost of a disabled level.
//
//   BM_RotatingFile/threads:N          INFO records from N threads through the program's logging
//                                      configuration (the midnight-rotating file and the telemetry
//                                      handler), records per second
//   BM_RotatingFile_Floor/threads:N    the floor: the same line text made with fmt, written into one
//                                      FILE* with a 64 KiB buffer under one mutex
//   BM_DisabledLevel                   a DEBUG statement while the level is INFO
//   BM_DisabledLevel_Floor             a loop that does nothing
//
//   build/release/bench/logging_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "desktop_utils/log/flush_timer.h"
#include "desktop_utils/thread_utils.h"
#include "log/config.h"
#include "log/log.h"

namespace {

std::string g_folder;
std::FILE* g_floor_file = nullptr;
std::mutex g_floor_mutex;

void BM_RotatingFile(benchmark::State& state) {
  const std::string name = "uploader";
  std::int64_t i = 0;
  for (auto _ : state) {
    QLOG_INFO("Uploaded {} bytes of {} in {} ms", 4096 + i, name, 12);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) quarn::log::flush_all_handlers();
}
BENCHMARK(BM_RotatingFile)->Threads(1)->Threads(8)->UseRealTime();

// The concise line of the case above, made the plain way: the date text kept per second, the rest
// formatted by fmt into a stack buffer, one fwrite under the mutex.
void BM_RotatingFile_Floor(benchmark::State& state) {
  const std::string name = "uploader";
  const std::string& thread_name = quarn::current_thread_name();
  const int pid = static_cast<int>(::getpid());
  std::time_t cached_second = -1;
  std::array<char, 32> date{};
  std::size_t date_size = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto now = std::chrono::system_clock::now();
    std::time_t second = std::chrono::system_clock::to_time_t(now);
    if (second != cached_second) {
      std::tm parts{};
      ::localtime_r(&second, &parts);
      date_size = std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M:%S", &parts);
      cached_second = second;
    }
    int msecs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{}.{:03d} {} {:<7} {:<20.20} {:<21.21} Uploaded {} bytes of {} in {} ms\n",
                   std::string_view(date.data(), date_size), msecs, pid, "INFO", thread_name, "logging_bench",
                   4096 + i, name, 12);
    {
      std::lock_guard lock(g_floor_mutex);
      std::fwrite(line.data(), 1, line.size(), g_floor_file);
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_floor_mutex);
    std::fflush(g_floor_file);
  }
}
BENCHMARK(BM_RotatingFile_Floor)->Threads(1)->Threads(8)->UseRealTime();

void BM_DisabledLevel(benchmark::State& state) {
  const std::string name = "uploader";
  for (auto _ : state) {
    QLOG_DEBUG("Uploaded {} bytes of {}", 4096, name);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledLevel);

void BM_DisabledLevel_Floor(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
}
BENCHMARK(BM_DisabledLevel_Floor);

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarn-logging-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_folder = pattern;
  g_floor_file = std::fopen((g_folder + "/floor.log").c_str(), "ae");
  if (g_floor_file == nullptr) return 1;
  static std::array<char, 64 * 1024> floor_buffer;
  std::setvbuf(g_floor_file, floor_buffer.data(), _IOFBF, floor_buffer.size());
  quarn::log::configure_logging({.logging_level = quarn::log::Level::INFO,
                                 .log_file_sys_path = g_folder + "/Quarn Sync-4.0.8127.log",
                                 .log_to_stdout = false,
                                 .redirect_stderr = false});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fclose(g_floor_file);
  quarn::log::flush_all_handlers();
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
  return 0;
}
