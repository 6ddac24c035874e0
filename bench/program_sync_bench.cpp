// The real command-line program, `quarn-sync-cli`, started as a process as a user starts it (its own
// home, signed in to a fresh account of the loopback service over HTTPS, the shipped configuration),
// each case paired with a floor doing the same work plainly in the same run. The service runs in
// this process; the program's figures come from /proc/<pid>/stat and /proc/<pid>/status.
//
//   BM_ProgramUploadSmallFiles        the program's first run, signed in and syncing its new (empty)
//                                     folder, when 2,000 files of 10 KiB in 10 folders are moved in
//                                     (a first run moves a folder it does not know aside): from the
//                                     move until the service holds every file
//   BM_ProgramUploadSmallFiles_Floor  a plain keep-alive libcurl client (bench/plain_upload.h) making
//                                     the folders and uploading the files one by one over one
//                                     connection
//   BM_ProgramUploadTree              the same for the big tree (bench/tree_generator.h): 100,000
//                                     files in 5,000 folders, QUARN_BENCH_TREE_FILES files for a
//                                     quick run
//   BM_ProgramUploadTree_Floor        the plain client on the big tree
//   BM_ProgramSteady                  a run started on the synced big tree, timed until it is quiet
//                                     (two seconds in a row under 1 % of a core, at most
//                                     QUARN_BENCH_SETTLE_SECONDS, 600 by default); then its resident
//                                     memory and its CPU over QUARN_BENCH_IDLE_SECONDS (60) of idling
//   BM_ProgramRestart                 one file of the synced big tree changed while the program was
//                                     stopped: from its start until the service holds the new content
//   BM_ProgramRestart_Floor           the single-threaded getdents64 + statx walk of the same tree
//                                     (bench/plain_walk.h) plus the plain client's upload of the
//                                     changed file
//   BM_ProgramLocalEdit               the program running quiet on the synced tree: a new file
//                                     written in the folder, until the service holds it
//   BM_ProgramServiceUpload           the same: a file uploaded to the service by another client,
//                                     until it is in the folder at its full size
//
// Counters (program cases, of the program's process; floors, of the floor's thread):
//   cpu_s              user + system CPU seconds during the timed part
//   peak_rss_mib       VmHWM: the program's peak resident memory since its start (floors: none;
//                      the floor's client is a thread of this process, beside the service)
//   rss_mib            VmRSS at the end of the timed part
//   requests_per_file  requests the service answered during the timed part, per file sent
//   requests           (restart) requests the service answered during the timed part
//   walk_ms            (restart floor) the walk's share of the time
//   settle_s, steady_rss_mib, idle_cpu_pct, idle_seconds, idle_requests   (steady case)
//
// The big tree is synced once, untimed, by the first case that needs it (or by the last repetition
// of BM_ProgramUploadTree, whose folder it then keeps), and the cases after use it. The program
// runs with no session bus (its session goes to the encrypted file of its own home) and no display.
//
//   bench/run -b program_sync_bench
//   QUARN_BENCH_TREE_FILES=10000 build/release/bench/program_sync_bench --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true      (one command line)
//   QUARN_SYNC_CLI=/path/to/quarn-sync-cli ...     (default: quarn-sync-cli beside the bench's folder)
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local_service/local_service.h"
#include "local_service/service_state.h"
#include "plain_upload.h"
#include "plain_walk.h"
#include "process_figures.h"
#include "service_tree.h"
#include "tree_generator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::local_service::Id;
using quarn::local_service::ItemRow;
using quarn::local_service::LocalService;
using Clock = std::chrono::steady_clock;

double seconds_setting(const char* name, double otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  return std::strtod(text, nullptr);
}

double seconds_between(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }
double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

fs::path program_path() {
  if (const char* path = std::getenv("QUARN_SYNC_CLI"); path != nullptr && *path != '\0') return path;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "quarn-sync-cli";
}

// ---- The service and the inputs.

struct Bench {
  fs::path root;
  std::unique_ptr<LocalService> service;
  quarn::bench::TreePlan small;  // 2,000 x 10 KiB in 10 folders
  quarn::bench::TreePlan tree;   // the big tree
  fs::path small_source;
  fs::path tree_source;
  int machines = 0;

  Bench() {
    std::string pattern = (fs::temp_directory_path() / "program-sync-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    quarn::local_service::LocalServiceOptions options;
    options.data_dir = root / "service";
    options.state.default_space_amount = 1LL << 42;
    service = std::make_unique<LocalService>(std::move(options));
    service->start();
    small = quarn::bench::plan_tree({.files = 2000, .files_per_folder = 200, .min_size = 10 * 1024,
                                     .max_size = 10 * 1024, .seed = 2, .top_folders = false});
    small_source = root / "small";
    fs::create_directories(small_source);
    quarn::bench::write_tree(small_source, small);
    tree = quarn::bench::plan_tree({.files = quarn::bench::tree_files_setting()});
    tree_source = root / "tree";
    fs::create_directories(tree_source);
    quarn::bench::write_tree(tree_source, tree);
    std::fprintf(stderr, "program_sync_bench: big tree of %zu files in %zu folders, %.1f MiB\n", tree.files.size(),
                 tree.folders.size(), static_cast<double>(tree.bytes) / 1048576.0);
  }
  ~Bench() {
    service->stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Bench* bench = nullptr;

std::vector<std::string> file_paths(const quarn::bench::TreePlan& plan) {
  std::vector<std::string> paths;
  paths.reserve(plan.files.size());
  for (const auto& file : plan.files) paths.push_back(file.path);
  return paths;
}

std::map<std::string, std::int64_t> cloud_files(Id user) { return quarn::bench::cloud_files(*bench->service, user); }

std::map<std::string, std::int64_t> planned_files(const quarn::bench::TreePlan& plan) {
  std::map<std::string, std::int64_t> files;
  for (const auto& file : plan.files) files[file.path] = static_cast<std::int64_t>(file.size);
  return files;
}

// Waits until the account holds exactly `expected`: the feed's end is looked at every 50 ms, the
// tree compared once the feed has grown by an event per item. The moment it was first seen, or
// none after `timeout`.
std::optional<Clock::time_point> wait_until_on_service(Id user, std::int64_t feed_start,
                                                       const std::map<std::string, std::int64_t>& expected,
                                                       std::size_t folders, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto items = static_cast<std::int64_t>(expected.size() + folders);
  while (Clock::now() < deadline) {
    const auto now = Clock::now();
    if (bench->service->state().events().stream_end() - feed_start >= items && cloud_files(user) == expected) return now;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// ---- A user's machine: a home of its own with the service's CA as its installation's certificate
// bundle, an account of the service, and the program run in it.

class Machine {
 public:
  Machine() : home_(bench->root / fmt::format("machine-{}", bench->machines++)) {
    login_ = fmt::format("bench-{}@example.com", bench->machines);
    user_ = bench->service->add_user(login_, password_, "Bench");
    fs::create_directories(home_ / "install");
    bench->service->write_ca_file(home_ / "install" / "cacert.pem");
    std::ofstream(home_ / "registry.json")
        << nlohmann::json{{"SOFTWARE\\Quarn\\QuarnSync", {{"InstallPath", (home_ / "install").string()}}}}.dump();
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    {
      std::ofstream(home_ / "password") << password_ << "\n";
    }
    fs::permissions(home_ / "password", fs::perms::owner_read | fs::perms::owner_write);
  }
  ~Machine() {
    stop();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
    purge_files();
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  fs::path folder() const { return home_ / "Quarn Sync"; }
  const fs::path& home() const { return home_; }

  // Waits until the program's log holds `text` (looked at every 50 ms); whether it came in time.
  bool wait_for_log(const std::string& text, std::chrono::seconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && running()) {
      if (quarn::bench::read_text((home_ / "client.log").string()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  Id user() const { return user_; }
  pid_t pid() const { return pid_; }

  // Starts the program: signed in with the password on the first run, with the stored session later.
  void start() {
    std::vector<std::string> arguments{program_path().string(), "-c", "-o", service_overrides(), "-lf",
                                       (home_ / "client.log").string()};
    if (!signed_in_) arguments.insert(arguments.end(), {"-u", login_, "--password-file", (home_ / "password").string()});
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SYNC_ENV",
                             "SYNC_MODE", "QUARN_SYNC_PASSWORD", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      environment.erase(name);
    }
    environment["HOME"] = home_.string();
    environment["XDG_DATA_HOME"] = (home_ / ".local/share").string();
    environment["XDG_CONFIG_HOME"] = (home_ / ".config").string();
    environment["XDG_RUNTIME_DIR"] = (home_ / "run").string();
    environment["QUARN_HKCU_REGISTRY_FILE"] = (home_ / "registry.json").string();
    environment["QUARN_FROZEN_BUILD"] = "0";
    std::vector<std::string> texts;
    for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (home_ / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (home_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      throw std::runtime_error("the program did not start: " + program_path().string());
    }
    signed_in_ = true;
  }

  // Stops the program in order (SIGTERM; SIGKILL after 5 minutes).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 5min;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  quarn::bench::ProcessFigures figures() const {
    return quarn::bench::read_process_figures(pid_).value_or(quarn::bench::ProcessFigures{});
  }

  // Waits until the program is quiet: two one-second windows in a row under 1 % of a core. The time
  // that took, or none after `limit` (or when the program ended).
  std::optional<double> wait_until_quiet(double limit) {
    const auto start = Clock::now();
    int quiet_windows = 0;
    double before = figures().cpu_seconds;
    while (seconds_between(start, Clock::now()) < limit) {
      std::this_thread::sleep_for(1s);
      if (!running()) return std::nullopt;
      const double now = figures().cpu_seconds;
      quiet_windows = now - before < 0.01 ? quiet_windows + 1 : 0;
      before = now;
      if (quiet_windows >= 2) return seconds_between(start, Clock::now());
    }
    return std::nullopt;
  }

  // The end of the log and of the standard error, for a failure's message.
  std::string tails() const {
    const auto tail = [](const fs::path& path) {
      const std::string text = quarn::bench::read_text(path.string());
      return text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
    };
    return "log: " + tail(home_ / "client.log") + "\nstderr: " + tail(home_ / "stderr.txt");
  }

  quarn::bench::PlainUploadClient plain_client() const {
    return quarn::bench::PlainUploadClient(bench->service->ca_file(), bench->service->api_url(),
                                           bench->service->upload_url(), bench->service->issue_tokens(login_).access_token);
  }

 private:
  std::string service_overrides() const {
    const std::string site = bench->service->base_url();
    return fmt::format(
        "api.url={0}2.0/ api.upload_url={0}api/2.0/ api.oauth_url={0}oauth2/ api.oauth_authorize_url={0}api/oauth2/ "
        "api.ping_url={0}ping metrics.collection_url={0}index.php",
        site);
  }
  void purge_files() { quarn::bench::purge_files(*bench->service, user_); }

  fs::path home_;
  std::string login_;
  std::string password_ = "bench password";
  Id user_ = 0;
  pid_t pid_ = -1;
  bool signed_in_ = false;
};

void fail(benchmark::State& state, const std::string& message) { state.SkipWithError(message.c_str()); }

// Looks whether `arrived` holds every 5 ms, for at most `limit` and while the program runs: the
// moment of the look that first saw it, or none.
std::optional<Clock::time_point> first_seen(const Machine& machine, std::chrono::seconds limit,
                                            const std::function<bool()>& arrived) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && machine.running()) {
    const auto now = Clock::now();
    if (arrived()) return now;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

constexpr auto kUploadTimeout = std::chrono::hours(3);

// The program's first run over a folder holding a copy of `source` (planned by `plan`), timed from
// its start until the service holds every file; the machine is left running.
struct FirstUpload {
  std::unique_ptr<Machine> machine;
  std::optional<double> seconds;  // none: the service did not get every file
  quarn::bench::ProcessFigures figures;
  double requests_per_file = 0;
};

FirstUpload program_first_upload(const quarn::bench::TreePlan& plan, const fs::path& source) {
  FirstUpload run{std::make_unique<Machine>()};
  const fs::path staging = run.machine->home() / "staging";
  fs::copy(source, staging, fs::copy_options::recursive);
  const auto expected = planned_files(plan);
  run.machine->start();
  if (!run.machine->wait_for_log("Starting the sync framework...", 10min)) return run;
  const std::int64_t feed_start = bench->service->state().events().stream_end();
  const auto requests_before = bench->service->counters().requests;
  const auto cpu_before = run.machine->figures().cpu_seconds;
  const auto start = Clock::now();
  for (const auto& entry : fs::directory_iterator(staging)) {
    fs::rename(entry.path(), run.machine->folder() / entry.path().filename());
  }
  const auto done = wait_until_on_service(run.machine->user(), feed_start, expected, plan.folders.size(), kUploadTimeout);
  run.figures = run.machine->figures();
  run.figures.cpu_seconds -= cpu_before;
  run.requests_per_file = static_cast<double>(bench->service->counters().requests - requests_before) /
                          static_cast<double>(plan.files.size());
  if (done) run.seconds = seconds_between(start, *done);
  return run;
}

// The same as a case: its time and counters; the machine, or none after a failure.
std::unique_ptr<Machine> program_first_upload(benchmark::State& state, const quarn::bench::TreePlan& plan,
                                              const fs::path& source) {
  FirstUpload run = program_first_upload(plan, source);
  if (!run.seconds) {
    fail(state, "the service did not get every file; " + run.machine->tails());
    return nullptr;
  }
  state.SetIterationTime(*run.seconds);
  state.counters["cpu_s"] = run.figures.cpu_seconds;
  state.counters["peak_rss_mib"] = mib(run.figures.peak_rss_kib);
  state.counters["rss_mib"] = mib(run.figures.rss_kib);
  state.counters["requests_per_file"] = run.requests_per_file;
  return std::move(run.machine);
}

// The plain client uploading `source` (planned by `plan`) to a fresh account.
void floor_first_upload(benchmark::State& state, const quarn::bench::TreePlan& plan, const fs::path& source) {
  Machine machine;
  const auto requests_before = bench->service->counters().requests;
  const double cpu_before = thread_cpu_seconds();
  const auto start = Clock::now();
  auto client = machine.plain_client();
  if (const auto failure = quarn::bench::plain_upload_tree(client, source, plan.folders, file_paths(plan))) {
    return fail(state, *failure);
  }
  state.SetIterationTime(seconds_between(start, Clock::now()));
  state.counters["cpu_s"] = thread_cpu_seconds() - cpu_before;
  state.counters["requests_per_file"] = static_cast<double>(bench->service->counters().requests - requests_before) /
                                        static_cast<double>(plan.files.size());
  if (cloud_files(machine.user()) != planned_files(plan)) fail(state, "the service's tree differs");
}

// The synced big tree the later cases use (the program stopped), made on first use.
std::unique_ptr<Machine> synced_tree;

void keep_as_synced_tree(std::unique_ptr<Machine> machine) {
  machine->wait_until_quiet(seconds_setting("QUARN_BENCH_SETTLE_SECONDS", 600));
  machine->stop();
  synced_tree = std::move(machine);
}

Machine* synced(benchmark::State& state) {
  if (!synced_tree) {
    FirstUpload run = program_first_upload(bench->tree, bench->tree_source);
    if (!run.seconds) {
      fail(state, "the big tree was not synced; " + run.machine->tails());
      return nullptr;
    }
    keep_as_synced_tree(std::move(run.machine));
  }
  return synced_tree.get();
}

void BM_ProgramUploadSmallFiles(benchmark::State& state) {
  for (auto _ : state) program_first_upload(state, bench->small, bench->small_source);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bench->small.files.size()));
}

void BM_ProgramUploadSmallFiles_Floor(benchmark::State& state) {
  for (auto _ : state) floor_first_upload(state, bench->small, bench->small_source);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bench->small.files.size()));
}

void BM_ProgramUploadTree(benchmark::State& state) {
  for (auto _ : state) {
    if (auto machine = program_first_upload(state, bench->tree, bench->tree_source)) {
      // Kept (the program stopped) for the cases that need a synced tree, in place of an older one.
      state.PauseTiming();
      synced_tree.reset();
      keep_as_synced_tree(std::move(machine));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bench->tree.files.size()));
}

void BM_ProgramUploadTree_Floor(benchmark::State& state) {
  for (auto _ : state) floor_first_upload(state, bench->tree, bench->tree_source);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bench->tree.files.size()));
}

void BM_ProgramSteady(benchmark::State& state) {
  for (auto _ : state) {
    Machine* machine = synced(state);
    if (machine == nullptr) return;
    const auto start = Clock::now();
    machine->start();
    const auto settled = machine->wait_until_quiet(seconds_setting("QUARN_BENCH_SETTLE_SECONDS", 600));
    if (!settled) {
      machine->stop();
      return fail(state, "the program was not quiet in time; " + machine->tails());
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
    const auto at_rest = machine->figures();
    const double idle = seconds_setting("QUARN_BENCH_IDLE_SECONDS", 60);
    const auto requests_before = bench->service->counters().requests;
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    const auto after = machine->figures();
    const double elapsed = seconds_between(idle_start, Clock::now());
    state.counters["settle_s"] = *settled;
    state.counters["steady_rss_mib"] = mib(at_rest.rss_kib);
    state.counters["peak_rss_mib"] = mib(after.peak_rss_kib);
    state.counters["idle_cpu_pct"] = 100.0 * (after.cpu_seconds - at_rest.cpu_seconds) / elapsed;
    state.counters["idle_seconds"] = elapsed;
    state.counters["idle_requests"] = static_cast<double>(bench->service->counters().requests - requests_before);
    machine->stop();
  }
}

// The file a restart case changes: the middle one of the tree, its content new for each change.
const quarn::bench::PlannedFile& changed_file() { return bench->tree.files[bench->tree.files.size() / 2]; }

int changes = 0;

std::string new_content() {
  std::string content(static_cast<std::size_t>(changed_file().size), '\0');
  quarn::bench::fill_noise(content, 1000 + static_cast<std::uint64_t>(changes++));
  return content;
}

void BM_ProgramRestart(benchmark::State& state) {
  for (auto _ : state) {
    Machine* machine = synced(state);
    if (machine == nullptr) return;
    const std::string content = new_content();
    std::ofstream(machine->folder() / changed_file().path, std::ios::binary | std::ios::trunc) << content;
    const std::optional<Id> file = bench->service->find(machine->user(), changed_file().path);
    if (!file) return fail(state, "the changed file is not on the service");
    const auto sha1_now = [&] { return bench->service->state().items().find_item(*file).value_or(ItemRow{}).sha1; };
    const auto before_sha1 = sha1_now();
    const auto requests_before = bench->service->counters().requests;
    const auto start = Clock::now();
    machine->start();
    const auto done = first_seen(*machine, 30min, [&] { return sha1_now() != before_sha1; });
    const auto figures = machine->figures();
    const auto requests = bench->service->counters().requests - requests_before;
    if (!done) {
      const std::string tails = machine->tails();
      machine->stop();
      return fail(state, "the change did not reach the service; " + tails);
    }
    state.SetIterationTime(seconds_between(start, *done));
    state.counters["cpu_s"] = figures.cpu_seconds;
    state.counters["peak_rss_mib"] = mib(figures.peak_rss_kib);
    state.counters["rss_mib"] = mib(figures.rss_kib);
    state.counters["requests"] = static_cast<double>(requests);
    // The change recorded before the next case stops the program.
    machine->wait_until_quiet(seconds_setting("QUARN_BENCH_SETTLE_SECONDS", 600));
    machine->stop();
  }
}

void BM_ProgramRestart_Floor(benchmark::State& state) {
  for (auto _ : state) {
    Machine* machine = synced(state);
    if (machine == nullptr) return;
    const std::string content = new_content();
    const auto requests_before = bench->service->counters().requests;
    const double cpu_before = thread_cpu_seconds();
    const auto start = Clock::now();
    const auto walked = quarn::bench::plain_statx_walk(machine->folder());
    const auto walk_end = Clock::now();
    auto client = machine->plain_client();
    const auto answer = client.upload(quarn::bench::plain_upload_metadata(fmt::format("floor-{}.bin", changes), "0"),
                                      "floor.bin", content);
    const auto end = Clock::now();
    if (walked.failed || walked.items < static_cast<std::int64_t>(bench->tree.files.size())) {
      return fail(state, "the walk failed");
    }
    if (!answer) return fail(state, "the upload failed");
    state.SetIterationTime(seconds_between(start, end));
    state.counters["cpu_s"] = thread_cpu_seconds() - cpu_before;
    state.counters["walk_ms"] = 1000.0 * seconds_between(start, walk_end);
    state.counters["requests"] = static_cast<double>(bench->service->counters().requests - requests_before);
  }
}

// A running, quiet program on the synced tree for the latency cases; stopped at the end.
class RunningOnSyncedTree {
 public:
  explicit RunningOnSyncedTree(benchmark::State& state) : machine_(synced(state)) {
    if (machine_ == nullptr) return;
    machine_->start();
    if (!machine_->wait_until_quiet(seconds_setting("QUARN_BENCH_SETTLE_SECONDS", 600))) {
      fail(state, "the program was not quiet in time; " + machine_->tails());
      machine_->stop();
      machine_ = nullptr;
    }
  }
  ~RunningOnSyncedTree() {
    if (machine_ != nullptr) machine_->stop();
  }
  RunningOnSyncedTree(const RunningOnSyncedTree&) = delete;
  RunningOnSyncedTree& operator=(const RunningOnSyncedTree&) = delete;
  Machine* machine() const { return machine_; }

 private:
  Machine* machine_;
};

int latency_files = 0;

void BM_ProgramLocalEdit(benchmark::State& state) {
  const RunningOnSyncedTree running(state);
  if (running.machine() == nullptr) return;
  Machine& machine = *running.machine();
  const std::string folder = bench->tree.folders.back();
  for (auto _ : state) {
    const std::string path = fmt::format("{}/edit-{}.bin", folder, latency_files++);
    std::string content(10 * 1024, '\0');
    quarn::bench::fill_noise(content, static_cast<std::uint64_t>(latency_files));
    const auto start = Clock::now();
    std::ofstream(machine.folder() / path, std::ios::binary) << content;
    const auto done = first_seen(machine, 10min, [&] { return bench->service->find(machine.user(), path).has_value(); });
    if (!done) return fail(state, "the new file did not reach the service; " + machine.tails());
    state.SetIterationTime(seconds_between(start, *done));
  }
}

void BM_ProgramServiceUpload(benchmark::State& state) {
  const RunningOnSyncedTree running(state);
  if (running.machine() == nullptr) return;
  Machine& machine = *running.machine();
  const std::string folder = bench->tree.folders.back();
  const std::optional<Id> folder_id = bench->service->find(machine.user(), folder);
  if (!folder_id) return fail(state, "the folder is not on the service");
  for (auto _ : state) {
    const std::string name = fmt::format("from-the-service-{}.bin", latency_files++);
    std::string content(10 * 1024, '\0');
    quarn::bench::fill_noise(content, static_cast<std::uint64_t>(latency_files));
    const fs::path local = machine.folder() / folder / name;
    const auto start = Clock::now();
    bench->service->upload_file(machine.user(), *folder_id, name, content);
    const auto done = first_seen(machine, 10min, [&] {
      struct stat st {};
      return ::stat(local.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == content.size();
    });
    if (!done) return fail(state, "the file did not reach the folder; " + machine.tails());
    state.SetIterationTime(seconds_between(start, *done));
  }
}

BENCHMARK(BM_ProgramUploadSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProgramUploadSmallFiles_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProgramUploadTree)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProgramUploadTree_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProgramSteady)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProgramRestart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProgramRestart_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProgramLocalEdit)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ProgramServiceUpload)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // The service is on the loopback interface; a proxy named by the environment must not come between.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Bench program;
    bench = &program;
    benchmark::RunSpecifiedBenchmarks();
    synced_tree.reset();
    bench = nullptr;
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
