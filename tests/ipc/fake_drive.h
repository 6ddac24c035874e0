// For the drive channel's tests: the fake drive program (tools/fake_drive) in a folder of its own.
// The environment names the folder for the life of the object, so a drive launched meanwhile uses
// it; commands are dropped into it and the drive's record is read back. Waits are bounded (20 s)
// and never timed assertions.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ipc/morvik_ipc.h"
#include "support/run_program.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"

namespace quarn::ipc::test {

class FakeDrive {
 public:
  FakeDrive() : variable_("QUARN_FAKE_DRIVE_DIR", folder_.path().string()) {
    std::filesystem::create_directories(folder_.path() / "commands");
  }

  const std::filesystem::path& path() const { return folder_.path(); }

  // Options that launch the fake drive, with short waits.
  MorvikIPCOptions options() const {
    MorvikIPCOptions options;
    options.executable = test_support::built_program_path("quarn-fake-drive");
    options.sync_server_port = 0;
    options.morvik_host = "localhost";
    options.ready_timeout = std::chrono::seconds(20);
    // Long enough that a loaded machine never fails a call the drive answers; the hung-drive test
    // sets its own.
    options.call_timeout = std::chrono::seconds(15);
    options.relaunch_delay = std::chrono::milliseconds(10);
    options.stop_budget = std::chrono::seconds(5);
    return options;
  }

  void command(const std::string& line) {
    const auto temporary = folder_.path() / "commands" / ".writing";
    {
      std::ofstream out(temporary);
      out << line << '\n';
    }
    std::filesystem::rename(temporary, folder_.path() / "commands" / fmt::format("cmd-{:06}", ++commands_));
  }

  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_.path() / "record");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // The record's lines that start with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (auto& line : record()) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  bool has_line(const std::string& line) const {
    for (auto& l : record()) {
      if (l == line) return true;
    }
    return false;
  }

  // The content received for a download request.
  std::string file(std::int64_t request) const {
    std::ifstream in(folder_.path() / "files" / std::to_string(request), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  test_support::TempDir folder_;
  test_support::ScopedEnvironmentVariable variable_;
  int commands_ = 0;
};

// Polls `condition` until it holds, at most 20 s; whether it held.
inline bool eventually(const std::function<bool()>& condition) {
  return quarn::testing::wait_until(condition, std::chrono::seconds(20), std::chrono::milliseconds(10));
}

}  // namespace quarn::ipc::test
