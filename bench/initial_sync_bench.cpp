// The initial sync of the assembled engine: the mirror-mode sync framework built as the application
// builds it (tests/support/mirror_framework_setup.h) over a sync folder that already holds the
// files, with fresh databases and a fresh account of the loopback service (in-process, real
// HTTPS), timed from START to settled with everything on the service; against a plain keep-alive
// libcurl client (bench/plain_upload.h) uploading the same files to the same service over one
// connection, in the same run.
//
//   BM_InitialSyncSmallFiles         2,000 files of 10 KiB in 10 folders
//   BM_InitialSyncSmallFiles_Floor   the 10 folders made and the 2,000 files uploaded one by one
//                                    (each read from disk, one multipart POST)
//   BM_InitialSyncLargeFile          one file of 1 GiB (QUARN_BENCH_UPLOAD_SIZE bytes)
//   BM_InitialSyncLargeFile_Floor    the file uploaded in one multipart POST read from disk
//
// "Settled" is the tests' check: the cloud monitor has read the feed to the service's end and no
// monitor or queue has work, and still none once the local side has heard every change made in the
// folder before; the time taken ends where that idle state was first seen (the check looks every
// 10 ms). The service's tree is then compared with the folder (file count and
// sizes); a difference fails the case. The configuration is the shipped one: the application's
// content executors (executor.max_number_upload_threads and _download_threads, 7 and 8) and the
// sides' reorderers holding as their configurations' defaults do (3 s and 180 s);
// QUARN_BENCH_UPLOAD_EXECUTORS sets the local side's content executors for a trial. The cloud
// side's 180 s hold delays "settled" (the echoes of the uploads wait there): all_on_service_ms gives
// when the service first held every file.
//
// Counters of every case and floor:
//   peak_rss_mib    peak resident set of the process during the case: VmHWM of /proc/self/status,
//                   reset (clear_refs 5) just before START; the loopback service runs in the same
//                   process, so the floor's figure is the baseline and the engine's own peak is
//                   the case's figure less the floor's (the service's request log keeps small
//                   bodies, up to 64 MiB: about 20 MiB of the 2,000 files in either)
//   start_rss_mib   VmRSS just before START (the framework built, nothing started); what an
//                   earlier case left resident counts in
//   peak_growth_mib peak_rss_mib less start_rss_mib
//   requests        requests the service answered during the timed part
//   first_upload_ms (engine cases) from START until the service logged the first upload (it logs
//                   a request once its body is in: for one large file, nearly the whole upload)
//   all_on_service_ms (engine cases) from START until the service first held every file
// Of BM_InitialSyncSmallFiles only, after it settled:
//   idle_cpu_pct    user + system CPU time of the whole process (getrusage RUSAGE_SELF: the engine,
//                   the in-process service and the bench's sleeping thread) over the idle period,
//                   in percent of one core; the goal is below 0.5 (no polling loop)
//   idle_seconds    that period: 60 s (QUARN_BENCH_IDLE_SECONDS shortens it for a trial run; only
//                   a 60 s figure is the reported one)
//   idle_requests   requests the service answered during it (the long poll's reconnections)
// The threads that used CPU while idle are listed on stderr (name, tid, ticks), and so are the
// requests of each engine case (method and path).
//
// The framework needs no Secret Service: the access token is handed to it, so the program runs
// without scripts/with-keyring. Its data, settings and caches go below a private folder of the
// run (XDG_*), removed at the end.
//
//   bench/run -b initial_sync_bench
//   QUARN_BENCH_UPLOAD_SIZE=67108864 QUARN_BENCH_IDLE_SECONDS=5 build/release/bench/initial_sync_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_folder.h"
#include "conf/configuration.h"
#include "local_service/local_service.h"
#include "local_service/service_state.h"
#include "oracle/oracle.h"
#include "plain_upload.h"
#include "service_tree.h"
#include "support/db_families.h"
#include "support/mirror_framework_setup.h"
#include "sync/core/sync_config.h"
#include "sync/framework/sync_framework.h"

namespace {

namespace fs = std::filesystem;
using quarn::local_service::Id;
using quarn::local_service::LocalService;

constexpr int kSmallFiles = 2000;
constexpr int kSmallFolders = 10;
constexpr std::uint64_t kSmallSize = 10 * 1024;
constexpr auto kSettleTimeout = std::chrono::minutes(30);

// The shipped configuration: the application's executor counts (the settings sync_app.cpp reads)
// and the sides' own hold times (their configurations' defaults), not the end-to-end tests' ones.
quarn::test_support::FrameworkOptions framework_options() {
  const quarn::Configuration& configuration = quarn::Configuration::get_shared_instance();
  quarn::test_support::FrameworkOptions options;
  options.upload_executors = static_cast<int>(configuration.get_int("executor.max_number_upload_threads"));
  options.download_executors = static_cast<int>(configuration.get_int("executor.max_number_download_threads"));
  options.local_buffer_wait_time = quarn::LocalFSSyncConfig().get_double("event_filter.buffer_wait_time");
  options.quarn_buffer_wait_time = quarn::QuarnFSSyncConfig().get_double("event_filter.buffer_wait_time");
  if (const char* text = std::getenv("QUARN_BENCH_UPLOAD_EXECUTORS"); text != nullptr && *text != '\0') {
    options.upload_executors = std::atoi(text);
  }
  return options;
}

double idle_seconds() {
  const char* text = std::getenv("QUARN_BENCH_IDLE_SECONDS");
  if (text == nullptr || *text == '\0') return 60.0;
  return std::strtod(text, nullptr);
}

// ---- The process's own figures.

// A "<field>: <n> kB" line of /proc/self/status, in KiB.
std::uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each thread's name and user + system clock ticks (/proc/self/task/<tid>/stat).
std::map<std::string, std::pair<std::string, std::uint64_t>> thread_ticks() {
  std::map<std::string, std::pair<std::string, std::uint64_t>> ticks;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (values.size() < 13) continue;  // fields 14 and 15 (utime, stime) are values 11 and 12
    ticks[entry.path().filename().string()] = {text.substr(open + 1, close - open - 1),
                                               std::stoull(values[11]) + std::stoull(values[12])};
  }
  return ticks;
}

// ---- The program's service, inputs and folders.

struct Account {
  Id id = 0;
  std::string token;
};

struct Bench {
  quarn::bench::BenchFolder folder{"initial-sync-bench"};
  fs::path root_of_run;
  std::unique_ptr<LocalService> service;
  fs::path ca_file;
  fs::path small_source;  // the 2,000 files, copied into each case's sync folder
  fs::path large_file;
  std::vector<std::unique_ptr<quarn::ScopedConfigurationOverride>> addresses;
  int accounts = 0;
  int runs = 0;

  Bench() {
    root_of_run = fs::path(folder.file(""));
    // The program's per-user folders below the run's (the data folder holds the databases).
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      fs::create_directories(root_of_run / "home" / name);
      ::setenv(name, (root_of_run / "home" / name).c_str(), 1);
    }
    quarn::local_service::LocalServiceOptions options;
    options.data_dir = root_of_run / "service";
    options.io_threads = 2;
    options.state.default_space_amount = 1LL << 42;  // repetitions of the large upload add up
    service = std::make_unique<LocalService>(std::move(options));
    service->start();
    ca_file = root_of_run / "cacert.pem";
    service->write_ca_file(ca_file);
    addresses.push_back(std::make_unique<quarn::ScopedConfigurationOverride>("api.url", quarn::ConfigValue(service->api_url())));
    addresses.push_back(
        std::make_unique<quarn::ScopedConfigurationOverride>("api.upload_url", quarn::ConfigValue(service->upload_url())));
    addresses.push_back(
        std::make_unique<quarn::ScopedConfigurationOverride>("api.ping_url", quarn::ConfigValue(service->base_url() + "ping")));
    small_source = root_of_run / "small";
    for (int i = 0; i < kSmallFiles; ++i) {
      const fs::path file = small_source / small_file(i);
      fs::create_directories(file.parent_path());
      quarn::bench::write_noise_file(file, kSmallSize, static_cast<std::uint64_t>(i) + 1);
    }
    large_file = root_of_run / "large.bin";
    quarn::bench::write_noise_file(large_file, quarn::bench::large_upload_size());
  }
  ~Bench() {
    addresses.clear();
    service->stop();
  }
  static std::string small_folder(int folder) { return fmt::format("folder-{:02}", folder); }
  static fs::path small_file(int i) { return fs::path(small_folder(i % kSmallFolders)) / fmt::format("file-{:04}.bin", i); }

  Account new_account() {
    const std::string login = fmt::format("user{}@example.com", accounts++);
    service->add_user(login, "bench-pw", "Bench");
    return {service->user_id(login), service->issue_tokens(login).access_token};
  }
  quarn::QuarnSessionOptions session_options() const {
    quarn::QuarnSessionOptions options;
    options.ca_file = ca_file;
    return options;
  }
  std::map<std::string, std::int64_t> cloud_files(Id user) { return quarn::bench::cloud_files(*service, user); }
  void purge_files(Id user) { quarn::bench::purge_files(*service, user); }
};

Bench* bench = nullptr;

std::map<std::string, std::int64_t> local_files(const fs::path& root) {
  std::map<std::string, std::int64_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = static_cast<std::int64_t>(entry.file_size());
    }
  }
  return files;
}

// One case's engine: a fresh account, a fresh sync folder filled by `fill`, fresh databases, the
// framework built (not started). Stops and removes everything when it goes.
class EngineRun {
 public:
  template <typename Fill>
  explicit EngineRun(Fill fill) : account_(bench->new_account()) {
    root_ = bench->root_of_run / fmt::format("run-{}", bench->runs++) / "Quarn Sync";
    fs::create_directories(root_);
    fill(root_);
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) throw std::runtime_error("no sync folder");
    app_ = quarn::test_support::prepare_mirror_application_state(account_.id, root_, static_cast<std::int64_t>(st.st_ino),
                                                                 account_.token, bench->session_options());
    built_ = quarn::test_support::build_mirror_framework({.state = app_,
                                                          .user = account_.id,
                                                          .root = root_,
                                                          .root_inode = static_cast<std::int64_t>(st.st_ino),
                                                          .oracle = oracle_,
                                                          .session_options = bench->session_options()},
                                                         framework_options());
  }
  ~EngineRun() {
    if (built_.framework && built_.framework->has_started() &&
        built_.framework->control_state() != quarn::SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN) {
      built_.framework->control(quarn::SyncControl::STOP, {quarn::SyncControlFlag::WAIT_FOR_THREAD_STOP});
    }
    built_.framework.reset();
    quarn::test_support::close_all_db_families();
    std::error_code ignored;
    fs::remove_all(app_.data, ignored);
    fs::remove_all(root_.parent_path(), ignored);
    bench->purge_files(account_.id);
  }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // Starts the engine and waits until it settled: the time from START to the settled state, or
  // none after the timeout.
  // Also notes when the service saw the first upload begin (first_upload()).
  std::optional<std::chrono::steady_clock::duration> start_and_settle() {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> first_upload;
    std::thread watch([&] {
      if (bench->service->wait_for_request(
              [](const quarn::local_service::LoggedRequest& r) { return r.method == "POST" && r.path.ends_with("/files/content"); },
              std::chrono::minutes(2))) {
        first_upload = std::chrono::steady_clock::now();
      }
    });
    // When the service first holds every file of the folder (looked at every 50 ms).
    const auto expected = local_files(root_);
    std::atomic<bool> stop_looking{false};
    std::optional<std::chrono::steady_clock::time_point> all_on_service;
    std::thread look([&] {
      while (!stop_looking.load()) {
        if (bench->cloud_files(account_.id) == expected) {
          all_on_service = std::chrono::steady_clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    built_.framework->control(quarn::SyncControl::START);
    const auto settled = quarn::test_support::wait_until_mirror_settled(*built_.framework, *bench->service, root_, kSettleTimeout);
    stop_looking = true;
    look.join();
    watch.join();
    if (first_upload) first_upload_ = *first_upload - start;
    if (all_on_service) all_on_service_ = *all_on_service - start;
    if (!settled) return std::nullopt;
    return *settled - start;
  }
  std::optional<std::chrono::steady_clock::duration> first_upload() const { return first_upload_; }
  std::optional<std::chrono::steady_clock::duration> all_on_service() const { return all_on_service_; }
  // Everything in the folder is on the service, with its size.
  bool all_on_the_service() { return bench->cloud_files(account_.id) == local_files(root_); }
  std::string describe() {
    return fmt::format("{} local files, {} on the service, problems: {}", local_files(root_).size(),
                       bench->cloud_files(account_.id).size(), built_.framework->problem_items().size());
  }

 private:
  Account account_;
  fs::path root_;
  quarn::Oracle oracle_;
  quarn::test_support::MirrorApplicationState app_;
  quarn::test_support::MirrorFramework built_;
  std::optional<std::chrono::steady_clock::duration> first_upload_;
  std::optional<std::chrono::steady_clock::duration> all_on_service_;
};

void report_first_upload(benchmark::State& state, const EngineRun& run) {
  if (const auto first = run.first_upload()) {
    state.counters["first_upload_ms"] = std::chrono::duration<double, std::milli>(*first).count();
  }
  if (const auto all = run.all_on_service()) {
    state.counters["all_on_service_ms"] = std::chrono::duration<double, std::milli>(*all).count();
  }
}

void fail(benchmark::State& state, const std::string& message) { state.SkipWithError(message.c_str()); }

void report_memory(benchmark::State& state, std::uint64_t start_rss_kib) {
  const std::uint64_t peak = status_kib("VmHWM:");
  state.counters["peak_rss_mib"] = mib(peak);
  state.counters["start_rss_mib"] = mib(start_rss_kib);
  state.counters["peak_growth_mib"] = mib(peak > start_rss_kib ? peak - start_rss_kib : 0);
}

// The service's requests since they were last cleared, by method and path (numbers as "#"), on
// stderr.
void print_request_mix(const std::string& name) {
  std::map<std::string, int> mix;
  for (const auto& request : bench->service->requests()) {
    std::string path = request.method + " ";
    for (const char c : request.path.substr(0, request.path.find('?'))) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
        path += c;
      } else if (path.back() != '#') {
        path += '#';
      }
    }
    ++mix[path];
  }
  for (const auto& [path, count] : mix) std::fprintf(stderr, "%s: %d x %s\n", name.c_str(), count, path.c_str());
}

// Idles for idle_seconds() with the engine running: its CPU share and the service's requests.
void measure_idle(benchmark::State& state) {
  const double seconds = idle_seconds();
  const auto requests_before = bench->service->counters().requests;
  const auto threads_before = thread_ticks();
  const double cpu_before = process_cpu_seconds();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = process_cpu_seconds() - cpu_before;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const auto threads_after = thread_ticks();
  state.counters["idle_cpu_pct"] = 100.0 * cpu / elapsed;
  state.counters["idle_seconds"] = seconds;
  state.counters["idle_requests"] = static_cast<double>(bench->service->counters().requests - requests_before);
  for (const auto& [tid, after] : threads_after) {
    const auto before = threads_before.find(tid);
    const std::uint64_t used = after.second - (before == threads_before.end() ? 0 : before->second.second);
    if (used > 0) std::fprintf(stderr, "idle: thread %s (%s) %llu ticks\n", after.first.c_str(), tid.c_str(),
                               static_cast<unsigned long long>(used));
  }
}

// One engine case: a fresh engine over the folder `fill` makes, timed from START to settled, with
// its memory and requests; false when it failed (the failure is reported).
bool run_engine_case(benchmark::State& state, const std::function<void(const fs::path& root)>& fill,
                     const char* label) {
  EngineRun run(fill);
  bench->service->clear_requests();
  const auto requests_before = bench->service->counters().requests;
  const auto start_rss = status_kib("VmRSS:");
  reset_peak_rss();
  const auto took = run.start_and_settle();
  report_memory(state, start_rss);
  state.counters["requests"] = static_cast<double>(bench->service->counters().requests - requests_before);
  if (!took) {
    fail(state, "the engine did not settle: " + run.describe());
    return false;
  }
  state.SetIterationTime(std::chrono::duration<double>(*took).count());
  if (!run.all_on_the_service()) {
    fail(state, "the service's tree differs: " + run.describe());
    return false;
  }
  report_first_upload(state, run);
  print_request_mix(label);
  return true;
}

void BM_InitialSyncSmallFiles(benchmark::State& state) {
  for (auto _ : state) {
    const auto fill = [](const fs::path& root) { fs::copy(bench->small_source, root, fs::copy_options::recursive); };
    if (!run_engine_case(state, fill, "small files")) return;
    measure_idle(state);
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}

// One floor case: a fresh account that a plain client fills by `upload` (which names what failed, or
// nothing), timed from the client's making to its last answer, with its memory and requests; the
// service must then hold exactly `expected` (path, size).
void run_floor_case(benchmark::State& state,
                    const std::function<std::optional<std::string>(quarn::bench::PlainUploadClient& client)>& upload,
                    const std::map<std::string, std::int64_t>& expected) {
  const Account account = bench->new_account();
  bench->service->clear_requests();
  const auto requests_before = bench->service->counters().requests;
  const auto start_rss = status_kib("VmRSS:");
  reset_peak_rss();
  const auto start = std::chrono::steady_clock::now();
  quarn::bench::PlainUploadClient client(bench->ca_file, bench->service->api_url(), bench->service->upload_url(),
                                         account.token);
  if (const auto failure = upload(client)) return fail(state, *failure);
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  report_memory(state, start_rss);
  state.counters["requests"] = static_cast<double>(bench->service->counters().requests - requests_before);
  if (bench->cloud_files(account.id) != expected) return fail(state, "the service's tree differs");
  bench->purge_files(account.id);
}

void BM_InitialSyncSmallFiles_Floor(benchmark::State& state) {
  const auto expected = local_files(bench->small_source);
  for (auto _ : state) {
    run_floor_case(
        state,
        [](quarn::bench::PlainUploadClient& client) {
          std::vector<std::string> folders;
          std::vector<std::string> files;
          for (int folder = 0; folder < kSmallFolders; ++folder) folders.push_back(Bench::small_folder(folder));
          for (int i = 0; i < kSmallFiles; ++i) files.push_back(Bench::small_file(i).string());
          return quarn::bench::plain_upload_tree(client, bench->small_source, folders, files);
        },
        expected);
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}

void BM_InitialSyncLargeFile(benchmark::State& state) {
  const auto size = fs::file_size(bench->large_file);
  for (auto _ : state) {
    const auto fill = [](const fs::path& root) { fs::copy_file(bench->large_file, root / "large.bin"); };
    if (!run_engine_case(state, fill, "large file")) return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_InitialSyncLargeFile_Floor(benchmark::State& state) {
  const auto size = fs::file_size(bench->large_file);
  const std::map<std::string, std::int64_t> expected{{"large.bin", static_cast<std::int64_t>(size)}};
  for (auto _ : state) {
    run_floor_case(
        state,
        [](quarn::bench::PlainUploadClient& client) -> std::optional<std::string> {
          if (!client.upload_file(quarn::bench::plain_upload_metadata("large.bin", "0"), "large.bin", bench->large_file))
            return "the upload failed";
          return std::nullopt;
        },
        expected);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_InitialSyncSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InitialSyncSmallFiles_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InitialSyncLargeFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InitialSyncLargeFile_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // The service is on the loopback interface; a proxy named by the environment must not come between.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Bench program;
    bench = &program;
    benchmark::RunSpecifiedBenchmarks();
    bench = nullptr;
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
