// For tests of what the program prints: a line sink that records every line, waits for lines, and
// can be held on a line to stand for an output nobody reads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line_progress.h"
#include "support/thread_test_utils.h"

namespace quarn::test_support {

// The lines printed, in order, from any thread. While held, the sink stops on the next line (it
// is recorded first) until released, as on a terminal that nobody reads.
class PrintedLines {
 public:
  LineSink sink() {
    return [this](std::string_view line) {
      std::unique_lock lock(mutex_);
      lines_.emplace_back(line);
      if (!held_) return;
      stuck_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      stuck_ = false;
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Waits (bounded) until `line` has been printed `times` times.
  bool wait_for(const std::string& line, std::size_t times = 1) const {
    return quarn::testing::wait_until([&] { return count(line) >= times; });
  }

  void hold() {
    std::lock_guard guard(mutex_);
    held_ = true;
  }
  // Waits (bounded) until the sink has stopped on a line.
  bool wait_until_stuck() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return stuck_; });
  }
  void release() {
    std::lock_guard guard(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false;
  bool stuck_ = false;
};

}  // namespace quarn::test_support
