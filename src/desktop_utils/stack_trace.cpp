#include "desktop_utils/stack_trace.h"

#include "desktop_utils/type_name.h"

#include <backtrace.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace quarn {
namespace {

constexpr std::size_t kMaxFrames = 128;
// Frames that may stand before the capture's caller: the capture itself and wrappers of backtrace.
constexpr std::size_t kLeadingFrames = 8;

void ignore_error(void*, const char*, int) {}

// The symbolizer over the program's own debug information, made once. libbacktrace keeps its
// state for the life of the process and is safe for concurrent use once created.
backtrace_state* symbolizer() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, &ignore_error, nullptr);
  return state;
}

std::string demangled(const char* name) { return name == nullptr ? std::string("??") : demangle(name); }

struct FrameLines {
  std::vector<std::string> lines;  // innermost first for one address (inlined calls first)
};

int on_line(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  if (file == nullptr && function == nullptr) return 0;
  auto* out = static_cast<FrameLines*>(data);
  out->lines.push_back(fmt::format("File \"{}\", line {}, in {}", file ? file : "??", line, demangled(function)));
  return 0;
}

void on_symbol(void* data, std::uintptr_t pc, const char* symbol, std::uintptr_t, std::uintptr_t) {
  auto* out = static_cast<FrameLines*>(data);
  out->lines.push_back(symbol ? fmt::format("File \"??\", in {}", demangled(symbol))
                              : fmt::format("File \"??\", at {:#x}", pc));
}

}  // namespace

void prepare_stack_capture() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm_up[2];
    backtrace(warm_up, 2);  // the first call loads the unwinder, which allocates
    symbolizer();
  });
}

namespace {

// Index of `address` among the first `count` frames; `otherwise` when it is not there.
std::size_t index_of(void* const* frames, std::size_t count, void* address, std::size_t otherwise) {
  for (std::size_t i = 0; i < count; ++i) {
    if (frames[i] == address) return i;
  }
  return std::min(otherwise, count);
}

}  // namespace

// Both functions start their result at the return address into their caller, found by value: what
// stands before it (the function itself, a sanitizer's wrapper of backtrace) is left out whatever
// the build. Neither may be inlined, or "their caller" would be their caller's caller.
[[gnu::noinline]] std::size_t capture_stack(std::span<void*> frames) {
  if (frames.empty()) return 0;
  void* raw[kMaxFrames + kLeadingFrames];
  const int captured = backtrace(raw, static_cast<int>(std::min(frames.size(), kMaxFrames) + kLeadingFrames));
  const auto count = static_cast<std::size_t>(std::max(captured, 0));
  std::size_t first = index_of(raw, count, __builtin_return_address(0), 1);
  std::size_t stored = 0;
  for (std::size_t i = first; i < count && stored < frames.size(); ++i) frames[stored++] = raw[i];
  return stored;
}

[[gnu::noinline]] std::vector<void*> current_stack(std::size_t skip) {
  prepare_stack_capture();
  std::vector<void*> frames(kMaxFrames);
  std::size_t count = capture_stack(frames);
  frames.resize(count);
  // frames[0] lies in this function; the caller's frame is the one this function returns to.
  std::size_t first = index_of(frames.data(), count, __builtin_return_address(0), 1) + skip;
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(std::min(first, frames.size())));
  return frames;
}

std::string format_stack(std::span<void* const> frames) {
  std::vector<std::string> lines;
  for (void* frame : frames) {
    // A return address points after the call; the call itself is one byte before.
    auto pc = reinterpret_cast<std::uintptr_t>(frame) - 1;
    FrameLines found;
    backtrace_pcinfo(symbolizer(), pc, &on_line, &ignore_error, &found);
    if (found.lines.empty()) backtrace_syminfo(symbolizer(), pc, &on_symbol, &ignore_error, &found);
    if (found.lines.empty()) found.lines.push_back(fmt::format("File \"??\", at {:#x}", pc));
    lines.insert(lines.end(), found.lines.begin(), found.lines.end());
  }
  std::string text;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!text.empty()) text += '\n';
    text += *it;
  }
  return text;
}

std::string current_stack_text() {
  auto frames = current_stack(1);
  return format_stack(frames);
}

}  // namespace quarn
