// The host of a shell-integration service on a per-user Unix stream socket: the file manager's
// extensions (and the command-line client in tools/shell_client) connect, send one request per
// line and get one answer per line, both UTF-8 JSON objects of at most 64 KiB.
//
//   request  {"method": "...", "id": <any, echoed>, ...}
//   answer   {"ok": true, "id": ..., ...the handler's fields...} or {"ok": false, "id": ..., "error": "..."}
//
// A connection of another user than the one the process runs as is closed at once, whatever the
// file modes say (SO_PEERCRED). A request line over the limit gets an error answer and the
// connection is closed; a malformed line gets an error answer. With `subscriptions` on, the request
// {"method": "subscribe"} turns the connection into a listener of `broadcast` events (one JSON
// object per line), which it keeps receiving as long as it stays connected.
//
// A fault of the listener (the listening socket fails, or the socket file is removed or replaced)
// is reported through `on_faulted`, then the listener is rebuilt once at the same path (the
// connections stay) and `on_opened` is called again; a failed rebuild is retried at the next health
// check. Both callbacks run on the host's thread, `on_opened` first on the thread that opens.
//
// When a connection cannot be accepted for lack of descriptors or memory (EMFILE, ENFILE, ...), the
// listener is left alone until the next health check, with one warning, and the connections it has
// are served meanwhile.
//
// Threads: one SyncThread (options.thread_name) polls the listener and every connection and runs
// the handler for each request in turn, so the handler must answer from memory. `open`, `close`
// and `broadcast` may be called from any thread; `broadcast` only queues (under `mutex_`, a leaf)
// and wakes the host's thread (the wake descriptor lives as long as the host). The owner closes the host (or destroys it) before what the handler
// uses goes away; `close` must not be called from the host's own callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/unique_fd.h"
#include "util/lock_rank.h"

namespace quarn {

class SyncThread;

namespace ui {

// A request the handler refuses; its text is the answer's "error".
class ShellRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ShellSocketHostOptions {
  std::filesystem::path socket_path;
  std::string thread_name;
  bool subscriptions = false;
  std::chrono::milliseconds health_check_interval{1000};
  std::size_t max_connections = 64;
  std::size_t max_line_bytes = 64 * 1024;
  // A connection whose unsent answers exceed this is dropped.
  std::size_t max_pending_output_bytes = 1024 * 1024;
};

class ShellSocketHost {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  // The answer's fields for one request object (with a text "method"); ShellRequestError refuses it.
  using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;
  using Event = std::function<void()>;

  ShellSocketHost(ShellSocketHostOptions options, Handler handler, Event on_opened = {}, Event on_faulted = {});
  ~ShellSocketHost();
  ShellSocketHost(const ShellSocketHost&) = delete;
  ShellSocketHost& operator=(const ShellSocketHost&) = delete;

  // Binds the socket and starts the host's thread; std::system_error when the socket cannot be made
  // (nothing is started then). Nothing when already open.
  void open();
  // Stops the thread (joined for at most 2 s), closes every connection and removes the socket file
  // when it is still this host's. Nothing when not open.
  void close();
  bool is_open() const { return open_.load(); }

  // Queues an event line for every subscribed connection.
  void broadcast(nlohmann::json event);
  // How many connections are subscribed now (any thread; the host's thread keeps it up to date).
  std::size_t subscribers() const { return subscribers_.load(); }

  // How many times the listener was rebuilt after a fault.
  std::size_t rebuilds() const { return rebuilds_.load(); }
  const std::filesystem::path& socket_path() const { return options_.socket_path; }

 private:
  struct Connection;

  void run();
  void bind_listener();
  bool listener_is_healthy() const;
  void rebuild_listener();
  void accept_connections();
  void serve(Connection& connection);
  std::string answer_line(const std::string& line, Connection& connection);
  void flush(Connection& connection);
  void wake() const;
  void count_subscribers();

  ShellSocketHostOptions options_;
  Handler handler_;
  Event on_opened_;
  Event on_faulted_;

  // Host thread only (and open/close while the thread does not run).
  os::UniqueFd listener_;
  dev_t listener_dev_ = 0;
  ino_t listener_ino_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  bool accept_paused_ = false;   // accepting lacked resources: the listener waits for the health check
  bool accept_failing_ = false;  // reported once until an accept succeeds

  os::UniqueFd wake_fd_;
  std::unique_ptr<SyncThread> thread_;
  std::atomic<bool> open_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> rebuilds_{0};
  std::atomic<std::size_t> subscribers_{0};

  // Guards pending_events_.
  mutable RankedMutex mutex_{LockLevel::leaf};
  std::vector<std::string> pending_events_;
};

}  // namespace ui
}  // namespace quarn
