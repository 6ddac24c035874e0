/*
 * Runs an Xvfb server for the life of an XDisplay. start hands the server the write end of a pipe
 * as descriptor 3 and reads the chosen display number from the other end, for at most about 30
 * seconds. Without a number it kills and reaps the server and returns none.
 */
#include "support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <stdexcept>

namespace quarn::test_support {

std::optional<XDisplay> XDisplay::start() {
  if (!os::find_program_on_path("Xvfb")) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Cannot make a pipe for Xvfb");
  // -displayfd: the server chooses a free display number and writes it once it accepts clients.
  os::ChildProcess server = os::spawn_process(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-noreset"},
      {.discard_output = true, .passed_fds = {{fds[1], 3}}, .new_session = true});
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{.fd = fds[0], .events = POLLIN, .revents = 0};
    // Waits in steps of 200 ms, so that the deadline is looked at again even when the server stays
    // silent.
    if (::poll(&readable, 1, 200) <= 0) continue;
    char buffer[16];
    const ssize_t read = ::read(fds[0], buffer, sizeof buffer);
    if (read <= 0) break;  // the server ended before it said its number
    // The number may come in pieces; only the newline says that it is whole.
    number.append(buffer, static_cast<std::size_t>(read));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  // "7\n" gives ":7"; a newline with no digits before it counts as a failed start.
  if (const std::size_t end = number.find('\n'); end != std::string::npos && end > 0) {
    return XDisplay(std::move(server), ":" + number.substr(0, end));
  }
  ::kill(server.pid(), SIGKILL);
  server.wait(std::chrono::seconds(10));
  std::cerr << "Xvfb is installed but did not start: the test runs on Qt's offscreen platform\n";
  return std::nullopt;
}

XDisplay::~XDisplay() {
  if (!server_ || server_->pid() <= 0) return;  // moved from
  ::kill(server_->pid(), SIGTERM);
  // SIGTERM lets the server clean up after itself; SIGKILL follows only if it is still there after
  // 10 seconds.
  if (!server_->wait(std::chrono::seconds(10))) {
    ::kill(server_->pid(), SIGKILL);
    server_->wait(std::chrono::seconds(10));
  }
}

}  // namespace quarn::test_support
