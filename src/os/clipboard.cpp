/*
 * Moves clipboard text either through functions installed by a toolkit or by running a
 * command-line tool over a socket pair. Writing needs the calling thread to have opened the
 * clipboard; reading does not check this. A tool gets the text on its standard input or gives it
 * on its standard output, a closed socket marks the end of the data, and the exit status then
 * tells whether it worked. Neither mutex is held while a tool or toolkit function runs.
 */
#include "os/clipboard.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "os/process.h"
#include "os/unique_fd.h"

namespace quarn::os {

namespace {

constexpr std::chrono::milliseconds kToolTimeout{10'000};

std::mutex owner_mutex;                // guards the two below
std::optional<std::thread::id> owner;  // the thread that has the clipboard open

std::mutex toolkit_mutex;          // guards toolkit_clipboard (never held while it runs)
ToolkitClipboard toolkit_clipboard;  // empty: the tools

ToolkitClipboard installed_toolkit_clipboard() {
  std::lock_guard lock(toolkit_mutex);
  return toolkit_clipboard;
}

void check_open_by_caller() {
  std::lock_guard lock(owner_mutex);
  // An empty optional is unequal to any thread id, so this also throws when nobody has the
  // clipboard open.
  if (owner != std::this_thread::get_id()) throw ClipboardError(kErrorClipboardNotOpen, "Thread does not have a clipboard open.");
}

// Both ends of a stream socket: the child's end goes to its standard input or output, and a write
// to it never raises SIGPIPE (send with MSG_NOSIGNAL).
std::pair<UniqueFd, UniqueFd> socket_pair() {
  int fds[2];
  // SOCK_CLOEXEC keeps stray copies of the ends out of other programs the process starts; such a
  // copy would hold back the end of input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw ClipboardError(kErrorFailureToOpen, "Cannot make a channel to the clipboard tool.");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Waits up to 10 seconds, then kills the tool and waits once more for it to end. Death by a signal
// counts as failure, like a nonzero exit status.
void finish(ChildProcess& child, const std::string& program) {
  std::optional<int> status = child.wait(kToolTimeout);
  if (!status) {
    child.handle().send_signal(SIGKILL);
    child.wait(kToolTimeout);
    throw ClipboardError(kErrorFailureToOpen, program + " did not end in time.");
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) throw ClipboardError(kErrorFailureToOpen, program + " failed.");
}

}  // namespace

bool is_on_path(std::string_view program) { return find_program_on_path(program).has_value(); }

ClipboardTool find_clipboard_tool() {
  const ClipboardTool wayland{{"wl-copy"}, {"wl-paste", "--no-newline"}};
  const ClipboardTool xclip{{"xclip", "-selection", "clipboard", "-in"}, {"xclip", "-selection", "clipboard", "-out"}};
  const ClipboardTool xsel{{"xsel", "--clipboard", "--input"}, {"xsel", "--clipboard", "--output"}};
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  std::vector<ClipboardTool> candidates;
  // An empty WAYLAND_DISPLAY counts as unset, which puts the X11 tools first.
  if (wayland_display != nullptr && *wayland_display != '\0') candidates = {wayland, xclip, xsel};
  else candidates = {xclip, xsel, wayland};
  for (const ClipboardTool& tool : candidates) {
    // Both programs of a pair must be found: with wl-copy but no wl-paste, the search moves on. If
    // no pair is complete, the result has empty commands, which callers test for.
    if (is_on_path(tool.copy.front()) && is_on_path(tool.paste.front())) return tool;
  }
  return {};
}

void open_clipboard() {
  {
    std::lock_guard lock(owner_mutex);
    if (owner && *owner != std::this_thread::get_id()) throw ClipboardError(kErrorAccessDenied, "Access is denied.");
  }
  if (!installed_toolkit_clipboard().set_text && find_clipboard_tool().copy.empty()) {
    throw ClipboardError(kErrorFailureToOpen, "No clipboard tool was found.");
  }
  // Checked again because another thread may have opened the clipboard while the lock was released
  // for the tool search. The owner may open it repeatedly, but opens are not counted: one close
  // ends them all.
  std::lock_guard lock(owner_mutex);
  if (owner && *owner != std::this_thread::get_id()) throw ClipboardError(kErrorAccessDenied, "Access is denied.");
  owner = std::this_thread::get_id();
}

void empty_clipboard() { check_open_by_caller(); }

void set_toolkit_clipboard(ToolkitClipboard clipboard) {
  std::lock_guard lock(toolkit_mutex);
  toolkit_clipboard = std::move(clipboard);
}

void set_clipboard_text(std::string_view text) {
  check_open_by_caller();
  // An installed toolkit function is used alone: if it refuses the text, this throws and does not
  // fall back to a tool.
  if (ToolkitClipboard toolkit = installed_toolkit_clipboard(); toolkit.set_text) {
    if (!toolkit.set_text(text)) throw ClipboardError(kErrorFailureToOpen, "The window's clipboard did not take the text.");
    return;
  }
  const ClipboardTool tool = find_clipboard_tool();
  if (tool.copy.empty()) throw ClipboardError(kErrorFailureToOpen, "No clipboard tool was found.");
  auto [ours, theirs] = socket_pair();
  SpawnOptions options;
  options.discard_output = true;  // the tools stay behind to serve the selection
  options.stdin_fd = theirs.get();
  ChildProcess child = spawn_process(tool.copy, options);
  // While our copy of the child's end stayed open, a tool that exits early would not make send
  // fail, and the loop could block on a full buffer.
  theirs.reset();
  while (!text.empty()) {
    ssize_t n = ::send(ours.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the tool went away; its exit status tells
    }
    // send may take only part of the text, so the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing our end is what tells the tool that its input is complete; it has to come before the
  // wait in finish.
  ours.reset();
  finish(child, tool.copy.front());
}

void close_clipboard() {
  std::lock_guard lock(owner_mutex);
  if (owner != std::this_thread::get_id()) throw ClipboardError(kErrorClipboardNotOpen, "Thread does not have a clipboard open.");
  owner.reset();
}

std::string get_clipboard_text() {
  if (ToolkitClipboard toolkit = installed_toolkit_clipboard(); toolkit.text) {
    std::optional<std::string> text = toolkit.text();
    if (!text) throw ClipboardError(kErrorFailureToOpen, "The window's clipboard could not be read.");
    return *text;
  }
  const ClipboardTool tool = find_clipboard_tool();
  if (tool.paste.empty()) throw ClipboardError(kErrorFailureToOpen, "No clipboard tool was found.");
  auto [ours, theirs] = socket_pair();
  SpawnOptions options;
  options.stdout_fd = theirs.get();
  ChildProcess child = spawn_process(tool.paste, options);
  // Without this, our own copy would keep the channel open and the read below would never see the
  // end of the output.
  theirs.reset();
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  char buffer[4096];
  while (true) {
    // One deadline covers the whole read: after 4 seconds of output, poll waits at most 6 more,
    // however the data is split. finish then has its own time limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{ours.get(), POLLIN, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::read(ours.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output. An error ends the loop as well, and the text is returned only
    // if finish accepts the exit status.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ours.reset();
  finish(child, tool.paste.front());
  return text;
}

}  // namespace quarn::os
