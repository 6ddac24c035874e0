// The loopback service's HTTPS listener: TLS 1.2 and later, HTTP/1.1 keep-alive, requests read
// whole (any method may carry a body), answers written in request order, long polls held without
// a thread each. Owns its I/O threads. Public members may be called from any thread; the session
// registry is guarded by sessions_mutex_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "local_service/http_message.h"
#include "local_service/tls_identity.h"

namespace quarn::local_service {

struct ServerCounters {
  std::uint64_t connections = 0;     // TCP connections accepted
  std::uint64_t tls_handshakes = 0;  // TLS handshakes completed
  std::uint64_t requests = 0;        // requests read
  std::uint64_t open_connections = 0;  // connections being served now
  std::uint64_t peak_connections = 0;  // the most served at one time
};

class HttpServer {
 public:
  HttpServer(const TlsIdentity& identity, RequestHandler handler, int io_threads);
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

  // Runs `task` on an I/O thread after `delay`; the returned function cancels it (then the task
  // does not run). Both may be called from any thread.
  std::function<void()> schedule(std::chrono::milliseconds delay, std::function<void()> task);

  struct Impl;  // defined in the source; public only so that its connection classes can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::local_service
