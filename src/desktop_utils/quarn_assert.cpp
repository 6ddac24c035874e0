#include "desktop_utils/quarn_assert.h"

#include <execinfo.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "desktop_utils/log/log.h"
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

// "module(mangled+0x1f) [0x55d0]" -> "module(readable+0x1f) [0x55d0]".
std::string readable_frame(std::string_view frame) {
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(strip(frame));
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  std::string line(frame.substr(0, open + 1));
  line += demangle(mangled.c_str());
  line += frame.substr(plus);
  return std::string(strip(line));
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
  constexpr int max_frames = 128;
  void* addresses[max_frames];
  int count = ::backtrace(addresses, max_frames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(addresses, count), &std::free);
  if (!symbols) return {};
  int first = std::min(count, 1 + std::max(skip, 0));  // frame 0 is this function
  std::string stack;
  for (int i = count - 1; i >= first; --i) {  // oldest first
    if (!stack.empty()) stack += '\n';
    stack += readable_frame(symbols.get()[i]);
  }
  return stack;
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
