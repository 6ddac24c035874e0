// Logging throughput and the cost of a disabled level.
//
//   BM_RotatingFileRecords/threads:8   records per second from 8 threads into the rotating log file
//   BM_PlainAppendWrites/threads:8     the floor: the same lines written straight to a file
//   BM_DisabledLevel                   a DEBUG statement while the level is INFO
//   BM_EmptyLoop                       the floor of the disabled level: a loop that does nothing
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/config.h"
#include "log/log.h"

namespace {

std::string g_folder;
int g_plain_fd = -1;

void BM_RotatingFileRecords(benchmark::State& state) {
  const std::string name = "uploader";
  std::int64_t i = 0;
  for (auto _ : state) {
    QLOG_INFO("Uploaded {} bytes of {} in {} ms", 4096 + i, name, 12);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RotatingFileRecords)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainAppendWrites(benchmark::State& state) {
  // What a concise line of the benchmark above looks like.
  const std::string line =
      "2024-05-31 23:59:58.042 12345 INFO    Thread-12345         logging_bench         Uploaded 4096 bytes of "
      "uploader in 12 ms\n";
  for (auto _ : state) {
    if (::write(g_plain_fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAppendWrites)->Threads(1)->Threads(8)->UseRealTime();

void BM_DisabledLevel(benchmark::State& state) {
  const std::string name = "uploader";
  for (auto _ : state) {
    QLOG_DEBUG("Uploaded {} bytes of {}", 4096, name);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledLevel);

void BM_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
}
BENCHMARK(BM_EmptyLoop);

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarn-logging-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_folder = pattern;
  g_plain_fd = ::open((g_folder + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  quarn::log::configure_logging({.logging_level = quarn::log::Level::INFO,
                                 .log_file_sys_path = g_folder + "/Quarn Sync-4.0.8127.log",
                                 .log_to_stdout = false,
                                 .redirect_stderr = false});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(g_plain_fd);
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
  return 0;
}
