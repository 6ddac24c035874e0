// For tests: runs a program as a child process (posix_spawn with an argument vector, never a shell)
// and collects its exit status and output. Any thread may call; each call owns its child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn::test_support {

struct ProgramResult {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended the child
  std::string out;
  std::string err;
};

// Runs `path` with the arguments until it ends. The child gets this process's environment with
// `environment` applied on top (a value sets the variable, no value removes it) and an empty
// standard input. Throws std::system_error when the child cannot be started.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::optional<std::string>>& environment = {});

// A program running in the background: its standard output and standard error are collected as it
// writes them; the test reads until a text appears, signals it, and waits for its end. The child is
// killed (SIGKILL) and reaped when the object goes while it still runs. One thread uses an object.
class RunningProgram {
 public:
  // Starts `path` as run_program does; `standard_input` is written to its standard input, which is
  // then closed.
  RunningProgram(const std::string& path, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment = {},
                 const std::string& standard_input = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Reads until `text` is in the standard output read so far (or the output ends, or the timeout);
  // whether it is there.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  void send_signal(int signal_number);
  // Reads everything left and waits for the end (SIGKILL after the timeout); the result.
  ProgramResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

 private:
  // Reads what is ready within `timeout`; false once both outputs have ended.
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
};

// Runs `path` until `marker` appears on its standard output (or it ends by itself), then sends it
// `signal_number` and collects its result: for a program that runs until told to stop.
ProgramResult run_program_until_output(const std::string& path, const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::optional<std::string>>& environment,
                                       const std::string& marker, int signal_number);

// The processes of this user whose command line holds `argument` exactly (one of its words): a
// program another program started, found by an argument unique to the test (its temporary folder).
std::vector<pid_t> processes_with_argument(const std::string& argument);

// Reads a pipe until `until` has appeared (for an empty `until`, until the writers have closed it),
// for at most `timeout`; returns everything read.
std::string read_pipe(int fd, const std::string& until, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The path of a program built into the build tree (QUARN_TEST_BINARY_DIR + "/" + name).
std::string built_program_path(const std::string& name);

}  // namespace quarn::test_support
