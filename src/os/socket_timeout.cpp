/*
 * Holds one process-wide timeout in an atomic and writes timeouts to sockets as receive and send
 * limits. A socket gets the default stored at the moment apply_default_socket_timeout runs; a
 * later change does not reach it.
 */
#include "os/socket_timeout.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>

namespace quarn::os {
namespace {

// Milliseconds; 0 stands for "no default".
std::atomic<long long> g_default_timeout_ms{0};

}  // namespace

void set_default_socket_timeout(std::optional<std::chrono::milliseconds> timeout) {
  // Raising the count to at least 1 keeps a given timeout of 0 ms apart from the stored 0.
  g_default_timeout_ms.store(timeout ? std::max<long long>(1, timeout->count()) : 0, std::memory_order_relaxed);
}

std::optional<std::chrono::milliseconds> default_socket_timeout() {
  const long long ms = g_default_timeout_ms.load(std::memory_order_relaxed);
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

bool set_socket_timeout(int socket_fd, std::chrono::milliseconds timeout) {
  // A zero timeval would mean "no timeout".
  const long long ms = std::max<long long>(1, timeout.count());
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us; the remainder keeps tv_usec below one million.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool apply_default_socket_timeout(int socket_fd) {
  const auto timeout = default_socket_timeout();
  if (!timeout) return true;
  return set_socket_timeout(socket_fd, *timeout);
}

}  // namespace quarn::os
