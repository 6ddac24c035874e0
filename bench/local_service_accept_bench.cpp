// The processor time the loopback service (the program quarn-local-service) spends while it has no
// descriptor left for the connections waiting in its backlog: its accept loop rests between tries
// rather than trying again at once. Each repetition measures the user and system time the service
// uses over one second, against the same program idle (descriptors to spare, nobody connecting)
// over the same second (the time its threads ran).
//
//   BM_AcceptWithoutDescriptors         the service, out of descriptors, 16 connections waiting
//   BM_AcceptWithoutDescriptors_Floor   the service idle
//
// The program is the one built beside the bench folder (../quarn-local-service from this program's
// folder); the bench target depends on it.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_utils/file_utils.h"
#include "os/process.h"

namespace {

namespace fs = std::filesystem;

fs::path service_program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools/local_service/quarn-local-service"; }

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The time all threads of the process have run so far, in seconds (their schedstat, in
// nanoseconds: finer than the clock ticks of /proc/<pid>/stat).
double cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream fields(read_text(task.path() / "schedstat"));
    double nanoseconds = 0;
    if (fields >> nanoseconds) total += nanoseconds / 1e9;
  }
  return total;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
  return count;
}

int connect_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The service running in a folder of its own, listening on a port it chose; killed at the end.
class Service {
 public:
  Service() : folder_(quarn::create_temp_dir()) {
    child_.emplace(quarn::os::spawn_process({service_program().string(), "--data", (folder_ / "data").string(), "--port", "0"},
                                            {.discard_output = true}));
    // The port it chose is read from the socket it listens on.
    for (int i = 0; i < 6000 && port_ == 0; ++i) {
      port_ = listening_port();
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) throw std::runtime_error("the service did not start listening");
  }
  ~Service() {
    for (int fd : waiting_) ::close(fd);
    child_->handle().send_signal(SIGKILL);
    child_->wait(std::chrono::seconds(10));
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  pid_t pid() const { return child_->pid(); }

  // Leaves the service a few descriptors and connects more clients than it can take.
  void run_out_of_descriptors() {
    rlimit scarce{};
    ::prlimit(pid(), RLIMIT_NOFILE, nullptr, &scarce);
    scarce.rlim_cur = open_descriptors(pid()) + 4;
    ::prlimit(pid(), RLIMIT_NOFILE, &scarce, nullptr);
    for (int i = 0; i < 16; ++i) waiting_.push_back(connect_tcp(port_));
    // Once it holds all it may, the rest wait in the backlog.
    for (int i = 0; i < 6000 && open_descriptors(pid()) < scarce.rlim_cur; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // The TCP port of the socket the service listens on (from /proc/net/tcp), or 0.
  std::uint16_t listening_port() const {
    std::vector<std::string> inodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", error)) {
      const std::string target = fs::read_symlink(entry.path(), error).string();
      if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::istringstream table(read_text("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A") continue;  // listening
      for (const std::string& held : inodes) {
        if (held == inode) return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
    return 0;
  }

  fs::path folder_;
  std::optional<quarn::os::ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::vector<int> waiting_;
};

void measure_one_second(benchmark::State& state, bool out_of_descriptors) {
  Service service;
  if (out_of_descriptors) service.run_out_of_descriptors();
  for (auto _ : state) {
    const double before = cpu_seconds(service.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.SetIterationTime(cpu_seconds(service.pid()) - before);
  }
}

void BM_AcceptWithoutDescriptors(benchmark::State& state) { measure_one_second(state, true); }
void BM_AcceptWithoutDescriptors_Floor(benchmark::State& state) { measure_one_second(state, false); }

BENCHMARK(BM_AcceptWithoutDescriptors)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptWithoutDescriptors_Floor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
