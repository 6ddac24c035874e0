#include "desktop_utils/quarn_assert.h"

#include <algorithm>
#include <vector>

#include "desktop_utils/log/log.h"
#include "desktop_utils/stack_trace.h"
#include "desktop_utils/string_utils.h"

namespace quarn {

namespace {

std::atomic<AssertionFailureHook> failure_hook{nullptr};

// Set while this thread runs the hook, so that an assertion failing inside the logging does not
// recurse into it again.
thread_local bool in_failure_hook = false;

// Joins the stripped lines of `text` with "\n".
std::string strip_lines(std::string_view text) {
  std::string result;
  while (true) {
    auto end = text.find('\n');
    if (!result.empty()) result += '\n';
    result += strip(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

}  // namespace

AssertionFailureHook set_assertion_failure_hook(AssertionFailureHook hook) {
  AssertionFailureHook previous = failure_hook.exchange(hook);
  return previous ? previous : &log_assertion_failure;
}

std::string describe_exception(const std::exception& error) {
  return strip_lines(type_name(typeid(error)) + ": " + error.what());
}

std::string format_current_stack(int skip) {
  // current_stack leaves out itself and `skip` + 1 frames of its caller: this function's own, then
  // the caller's `skip`.
  const std::vector<void*> frames = current_stack(static_cast<std::size_t>(std::max(skip, 0)) + 1);
  return strip_lines(format_stack(frames));
}

void log_assertion_failure(const AssertionError& error) {
  QLOG_ERROR("{}\nTraceback (most recent call last):\n{}", describe_exception(error), format_current_stack(1));
}

void VerifyFailureHook<AssertionError>::on_failure(const AssertionError& error) {
  if (in_failure_hook) return;
  in_failure_hook = true;
  try {
    AssertionFailureHook hook = failure_hook.load();
    (hook ? hook : &log_assertion_failure)(error);
  } catch (...) {
    // A hook that fails must not replace the assertion error the caller is about to see.
  }
  in_failure_hook = false;
}

}  // namespace quarn
