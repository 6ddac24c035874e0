// The loopback service's HTTPS listener: TLS 1.2 and later, HTTP/1.1 keep-alive, answers written
// in request order, long polls held without a thread each. A request's head is read first; the
// service's body planner then says how its body is taken (kept up to a limit, or streamed to a
// sink), and a body over the limit is refused with the planner's answer. Large answers are
// written from a byte source piece by piece. Heads, bodies and answers that stall, connections
// idle between requests and connections beyond the cap are closed (limits below).
//
// Owns its I/O threads. Public members may be called from any thread; the session registry is
// guarded by sessions_mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "local_service/http_message.h"
#include "local_service/tls_identity.h"

namespace quarn::local_service {

struct ConnectionLimits {
  std::chrono::milliseconds handshake_timeout{30000};
  // A request's head must have come whole this long after its first byte.
  std::chrono::milliseconds header_timeout{60000};
  // A body coming in, or an answer going out, that makes no progress for this long ends the connection.
  std::chrono::milliseconds body_timeout{60000};
  // A kept-alive connection without a request for this long is closed. A connection whose request
  // waits for its answer (a long poll) is never idle.
  std::chrono::milliseconds idle_timeout{60000};
  // Connections served at once (0: as many as the descriptor limit leaves room for, at most 4096).
  // At the cap the connection idle longest makes room; with none idle a new connection is closed.
  std::size_t max_connections = 0;
  // The largest request head (request line and header fields): larger ones hear 431. Never above
  // 64 KiB, the most a single header field may take.
  std::size_t max_header_bytes = 64 * 1024;
  // How long accepting rests when the process has no descriptor left.
  std::chrono::milliseconds accept_pause{100};
};

struct ServerCounters {
  std::uint64_t connections = 0;           // TCP connections accepted
  std::uint64_t tls_handshakes = 0;        // TLS handshakes completed
  std::uint64_t requests = 0;              // requests read
  std::uint64_t open_connections = 0;      // connections being served now
  std::uint64_t peak_connections = 0;      // the most served at one time
  std::uint64_t refused_connections = 0;   // closed at once: the cap was reached and none was idle
  std::uint64_t evicted_connections = 0;   // idle ones closed to make room for a new one
  std::uint64_t timed_out_connections = 0; // closed by a timeout (handshake, head, body, answer, idle)
  std::uint64_t accept_pauses = 0;         // times accepting rested for lack of descriptors
};

class HttpServer {
 public:
  // `planner` may be empty: every body is then kept whole, without a limit.
  HttpServer(const TlsIdentity& identity, RequestHandler handler, BodyPlanner planner, int io_threads,
             ConnectionLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host`:`port` (0 = an ephemeral port) and starts serving. Throws when the bind fails.
  void start(const std::string& host, std::uint16_t port);
  // Closes the listener and every connection and joins the I/O threads (bounded).
  void stop();
  std::uint16_t port() const;

  // Offline: the listener closes (new connections are refused) and open connections are dropped.
  // Online again: the listener re-opens on the same port.
  void set_offline(bool offline);
  bool offline() const;

  ServerCounters counters() const;
  // The connection cap in force (max_connections, or the one derived from the descriptor limit).
  std::size_t connection_cap() const;

  // Runs `task` on an I/O thread after `delay`; the returned function cancels it (then the task
  // does not run). Both may be called from any thread.
  std::function<void()> schedule(std::chrono::milliseconds delay, std::function<void()> task);

  struct Impl;  // defined in the source; public only so that its connection classes can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::local_service
