#include "os/fatal_signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace quarn::os {
namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The texts, written before the handlers are installed and read only by the handler.
constexpr std::size_t kMostText = 2048;
char g_prefix[kMostText];
char g_suffix[kMostText];
std::atomic<int> g_fd{-1};
std::atomic<bool> g_reporting{false};
struct sigaction g_previous[NSIG];

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "a fatal signal";
  }
}

void write_text(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = ::write(fd, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  // Once: a second fault while writing must not write again.
  if (!g_reporting.exchange(true)) {
    const int fd = g_fd.load();
    if (fd >= 0) {
      write_text(fd, g_prefix);
      write_text(fd, signal_name(signal_number));
      write_text(fd, g_suffix);
      write_text(fd, "\n");
    }
  }
  // The signal takes its course: the previous handler (a sanitizer's, say) or the default.
  ::sigaction(signal_number, &g_previous[signal_number], nullptr);
  errno = saved_errno;
  // A fault of the code comes again when the instruction runs again; a signal that was sent
  // (or raised, as abort does) is sent again.
  if (info == nullptr || info->si_code <= 0 || signal_number == SIGABRT) ::raise(signal_number);
}

void copy_text(char* into, const std::string& text) {
  const std::size_t length = std::min(text.size(), kMostText - 1);
  std::memcpy(into, text.data(), length);
  into[length] = '\0';
}

}  // namespace

void report_fatal_signals(int fd, const std::string& prefix, const std::string& suffix) {
  static bool installed = false;
  // The handlers are off while the texts change.
  if (installed) {
    for (const int signal_number : kFatalSignals) ::sigaction(signal_number, &g_previous[signal_number], nullptr);
  }
  copy_text(g_prefix, prefix);
  copy_text(g_suffix, suffix);
  g_fd = fd;
  // Its own stack: a stack overflow is a SIGSEGV too.
  static std::array<char, 64 * 1024> alternate_stack;
  stack_t stack{};
  stack.ss_sp = alternate_stack.data();
  stack.ss_size = alternate_stack.size();
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kFatalSignals) ::sigaction(signal_number, &action, &g_previous[signal_number]);
  installed = true;
}

}  // namespace quarn::os
