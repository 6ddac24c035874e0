#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace quarn::os {

namespace {

// The pidfd system calls, called directly (the C library's header for them lacks C linkage in C++).
int pidfd_open(pid_t pid, unsigned int flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

int pidfd_send_signal(int pidfd, int signal_number, siginfo_t* info, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, info, flags));
}

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int fd = pidfd_open(pid, 0);
  if (fd < 0) {
    if (errno == ESRCH) return std::nullopt;
    throw_errno(errno, "pidfd_open of process " + std::to_string(pid));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ProcessHandle(pid, UniqueFd(fd));
}

std::optional<ProcessHandle> ProcessHandle::adopt(UniqueFd fd) {
  // A pidfd's fdinfo has a "Pid:" line; no other kind of descriptor has one.
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd.get()));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pid:")) {
      const long pid = std::strtol(line.c_str() + 4, nullptr, 10);
      ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
      return ProcessHandle(static_cast<pid_t>(pid), std::move(fd));
    }
  }
  return std::nullopt;
}

bool ProcessHandle::wait_for_exit(std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd entry{fd_.get(), POLLIN, 0};
    int rc = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1LL << 30)));
    if (rc > 0) return true;
    if (rc == 0) {
      if (Clock::now() >= deadline) return false;
      continue;  // poll waits at most 2^30 ms at a time
    }
    if (errno != EINTR) throw_errno(errno, "poll of the pidfd of process " + std::to_string(pid_));
  }
}

bool ProcessHandle::send_signal(int signal_number) const {
  if (pidfd_send_signal(fd_.get(), signal_number, nullptr, 0) == 0) return true;
  if (errno == ESRCH) return false;
  throw_errno(errno, "signal " + std::to_string(signal_number) + " to process " + std::to_string(pid_));
}

ChildProcess::~ChildProcess() {
  if (status_ || handle_.fd() < 0) return;
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle_.fd()), &info, WEXITED | WNOHANG);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (!handle_.wait_for_exit(timeout)) return std::nullopt;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(handle_.pid(), &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw_errno(errno, "waitpid of process " + std::to_string(handle_.pid()));
  status_ = status;
  return status_;
}

std::optional<std::string> process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses; the fields after the last
  // ")" are plain. The start time is field 22: the state (field 3) and 18 more come before it.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 0; i < 19; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::optional<std::string> find_program_on_path(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(folder) / program;
      std::error_code error;
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, error)) {
        return candidate.string();
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

ChildProcess spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::invalid_argument("spawn_process needs at least the program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  struct Cleanup {
    posix_spawnattr_t* attr;
    posix_spawn_file_actions_t* actions;
    ~Cleanup() {
      posix_spawnattr_destroy(attr);
      posix_spawn_file_actions_destroy(actions);
    }
  } cleanup{&attr, &actions};

  // The program ignores SIGPIPE for itself; a child starts with the default action, as any
  // program expects.
  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Only the signals asked for are blocked in the child, whatever this thread blocks (the program
  // blocks its end signals in every thread for the main thread's wait).
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : options.blocked_signals) sigaddset(&mask, s);
  posix_spawnattr_setsigmask(&attr, &mask);
  flags |= POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  if (options.discard_output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, STDIN_FILENO);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
  // (The C library clears close-on-exec for a descriptor duplicated onto itself.)
  for (const auto& [here, there] : options.passed_fds) posix_spawn_file_actions_adddup2(&actions, here, there);
  // The child gets the standard descriptors and the passed ones, nothing else this process holds.
  std::vector<int> numbers;
  for (const auto& passed : options.passed_fds) numbers.push_back(passed.second);
  std::sort(numbers.begin(), numbers.end());
  const int first_closed = STDERR_FILENO + 1 + static_cast<int>(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] != STDERR_FILENO + 1 + static_cast<int>(i)) {
      throw std::invalid_argument("descriptors passed to a child are numbered from 3 on without a gap");
    }
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, first_closed); rc != 0) {
    throw_errno(rc, "cannot start " + argv[0]);
  }

  pid_t pid = 0;
  const bool has_path = argv[0].find('/') != std::string::npos;
  int rc = has_path ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ)
                    : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  if (rc != 0) throw_errno(rc, "cannot start " + argv[0]);
  // The child is ours and not yet reaped, so its id cannot have been reused here.
  std::optional<ProcessHandle> handle = ProcessHandle::open(pid);
  if (!handle) throw_errno(ESRCH, "child process " + std::to_string(pid) + " vanished");
  return ChildProcess(std::move(*handle));
}

}  // namespace quarn::os
