// Helpers for tests of threads and waits: poll for a condition with a generous bound instead of
// sleeping a fixed time, so that tests hold on a loaded machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quarn::testing {

// Polls `condition` every `poll` until it holds or `timeout` passes; returns its last value. Waits
// on another process (a log line, a file it writes) poll less often than waits on a thread.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace quarn::testing
