// For tests: runs a program as a child process (posix_spawn with an argument vector, never a shell)
// and collects its exit status and output. Any thread may call; each call owns its child.
#pragma once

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

// Runs `path` with the arguments. The child gets this process's environment with `environment`
// applied on top: a value sets the variable, no value removes it. Throws std::system_error when the
// child cannot be started.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::optional<std::string>>& environment = {});

// Reads a pipe until `until` has appeared (for an empty `until`, until the writers have closed it),
// for at most `timeout`; returns everything read.
std::string read_pipe(int fd, const std::string& until, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The path of a program built into the build tree (QUARN_TEST_BINARY_DIR + "/" + name).
std::string built_program_path(const std::string& name);

}  // namespace quarn::test_support
