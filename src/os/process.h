// Processes seen through pidfds: waiting for one to end and signalling it without the race of a
// reused process id, and starting children with posix_spawn and an argument vector (never a shell).
//
// A ProcessHandle or ChildProcess is owned by one caller and used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/unique_fd.h"

namespace quarn::os {

// A pidfd of one process: it keeps naming that process even after its id is reused.
class ProcessHandle {
 public:
  // The process with that id, or none when no such process exists. Other failures throw
  // std::system_error.
  static std::optional<ProcessHandle> open(pid_t pid);
  // Takes over a pidfd handed to this process (an inherited descriptor): none when `fd` is not a
  // pidfd. The id is the one the kernel gives for it (-1 once the process has been reaped).
  static std::optional<ProcessHandle> adopt(UniqueFd fd);

  ProcessHandle(ProcessHandle&&) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&&) noexcept = default;

  pid_t pid() const { return pid_; }
  int fd() const { return fd_.get(); }

  // Waits up to `timeout` for the process to end (a zombie counts as ended); true when it has.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;
  bool has_exited() const { return wait_for_exit(std::chrono::milliseconds(0)); }

  // Sends a signal; false when the process is already gone. Other failures (EPERM, ...) throw
  // std::system_error.
  bool send_signal(int signal_number) const;

 private:
  ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  pid_t pid_;
  UniqueFd fd_;
};

struct SpawnOptions {
  // Signals blocked in the child from its start (a blocked SIGTERM is never delivered).
  std::vector<int> blocked_signals;
  // Standard output and standard error go to /dev/null.
  bool discard_output = false;
  // Descriptors that become the child's standard input / output / error (-1: inherited, or
  // /dev/null for an output that is discarded).
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Further descriptors the child gets: {descriptor here, number in the child}, numbered 3, 4, ...
  // in the child without a gap (std::invalid_argument otherwise). Every other descriptor of this
  // process is closed in the child, also one that is not close-on-exec (a descriptor another
  // library, or whoever started this process, left open without it).
  std::vector<std::pair<int, int>> passed_fds;
  // The child starts a session of its own (setsid): signals to this process's terminal or process
  // group do not reach it.
  bool new_session = false;
};

// A child process started by this process; it is reaped by `wait` (or by the destructor when it
// has already ended). A child still running when its owner goes away keeps running.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = delete;
  ~ChildProcess();

  pid_t pid() const { return handle_.pid(); }
  const ProcessHandle& handle() const { return handle_; }

  // Waits up to `timeout` for the child to end and reaps it: its wait status (as waitpid gives it),
  // or none when it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  friend ChildProcess spawn_process(const std::vector<std::string>&, const SpawnOptions&);
  explicit ChildProcess(ProcessHandle handle) : handle_(std::move(handle)) {}

  ProcessHandle handle_;
  std::optional<int> status_;
};

// The short name of a process (/proc/<pid>/comm), or none when it cannot be read.
std::optional<std::string> process_name(pid_t pid);

// When the process started, in clock ticks since boot (/proc/<pid>/stat), or none when it cannot be
// read. A process id that names a process started after this one cannot be an id this process was
// given at its start.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// The first executable file (not a folder) named `program` in the folders of PATH, in order;
// entries that are not absolute (empty ones name the current folder) are passed over. None when
// there is none, or when `program` is not a plain name.
std::optional<std::string> find_program_on_path(std::string_view program);

// Starts argv[0] (looked up in PATH when it holds no "/") with the given arguments and this
// process's environment; SIGPIPE has its default action in the child even though this process
// ignores it. Throws std::system_error when it cannot be started.
ChildProcess spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace quarn::os
