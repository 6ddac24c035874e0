/*
 * Serves line-based JSON requests for many connections from one poll loop. In each round run()
 * adds queued events to the subscribers' output, then lets serve() read requests and answer_line()
 * append answers, and flush() sends what the socket takes; accepting and the listener's health
 * check come last. Other threads reach the loop only through atomics, the locked event list and
 * the wake descriptor, so the connections need no lock. Methods mark a connection as dead rather
 * than remove it, and run() erases it once the round has gone over them all.
 */
#include "app/ui/shell_socket_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "desktop_utils/log/log.h"
#include "os/bounded_json.h"
#include "os/unix_stream_socket.h"
#include "sync/core/sync_thread.h"

namespace quarn::ui {

struct ShellSocketHost::Connection {
  Connection(os::UniqueFd socket, std::size_t max_line_bytes) : fd(std::move(socket)), lines(max_line_bytes) {}
  os::UniqueFd fd;
  os::LineSplitter lines;
  std::string output;
  bool subscribed = false;
  bool closing = false;  // closed once its output is sent
  bool dead = false;
};

namespace {

// The compact dump escapes line breaks inside strings, so the final newline is the only one and
// ends the message. Invalid UTF-8 is replaced instead of raising, since this also runs outside any
// try block.
std::string dump_line(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::json error_answer(const nlohmann::json& id, std::string_view error) {
  nlohmann::json answer = {{"ok", false}, {"error", error}};
  if (!id.is_null()) answer["id"] = id;
  return answer;
}

}  // namespace

ShellSocketHost::ShellSocketHost(ShellSocketHostOptions options, Handler handler, Event on_opened, Event on_faulted)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      on_opened_(std::move(on_opened)),
      on_faulted_(std::move(on_faulted)) {}

ShellSocketHost::~ShellSocketHost() { close(); }

// Remembers the device and inode of the new socket file, by which listener_is_healthy() later
// tells it from another file at the same path.
void ShellSocketHost::bind_listener() {
  listener_ = os::listen_unix_socket(options_.socket_path);
  struct stat st{};
  if (::stat(options_.socket_path.c_str(), &st) == 0) {
    listener_dev_ = st.st_dev;
    listener_ino_ = st.st_ino;
  }
}

void ShellSocketHost::open() {
  if (open_.load()) return;
  // Made before the listener and kept across close(), so wake() has a descriptor whenever the host
  // is open.
  if (!wake_fd_) wake_fd_ = os::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
  bind_listener();
  // Both flags are set before the thread starts: run() would leave at once on a stale stopping_.
  stopping_ = false;
  open_ = true;
  QLOG_INFO("Shell service listening on {}", options_.socket_path.string());
  thread_ = std::make_unique<SyncThread>([this] { run(); }, options_.thread_name, /*daemon=*/true);
  thread_->start();
  if (on_opened_) on_opened_();
}

void ShellSocketHost::count_subscribers() {
  subscribers_ = static_cast<std::size_t>(std::count_if(
      connections_.begin(), connections_.end(),
      [](const auto& connection) { return connection->subscribed && !connection->dead; }));
}

void ShellSocketHost::close() {
  // The exchange lets one caller through; a second close() returns here without touching the
  // thread.
  if (!open_.exchange(false)) return;
  // Set before the wake, so that the woken loop sees it.
  stopping_ = true;
  wake();
  if (thread_) {
    thread_->join(Seconds(2));
    if (thread_->is_alive()) {
      // The thread still uses our members; keep them rather than free them under it.
      QLOG_ERROR("The shell service thread {} did not end in time", options_.thread_name);
      return;
    }
    thread_.reset();
  }
  connections_.clear();
  subscribers_ = 0;
  // The file is removed only while it is still the one bound here; another host may have put its
  // own socket at the path.
  if (listener_ && listener_is_healthy()) ::unlink(options_.socket_path.c_str());
  listener_.reset();
  {
    std::lock_guard lock(mutex_);
    // Events that were never sent must not reach the subscribers of a later open().
    pending_events_.clear();
  }
  QLOG_INFO("Shell service on {} closed", options_.socket_path.string());
}

void ShellSocketHost::broadcast(nlohmann::json event) {
  if (!open_.load()) return;
  {
    std::lock_guard lock(mutex_);
    pending_events_.push_back(dump_line(event));
  }
  wake();
}

void ShellSocketHost::wake() const {
  if (!wake_fd_) return;
  const std::uint64_t one = 1;
  // The result can be ignored: the write would block only when the counter is full, and then the
  // descriptor is readable already. Several wakes before a read merge into one.
  [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof(one));
}

bool ShellSocketHost::listener_is_healthy() const {
  struct stat st{};
  // lstat does not follow links, so a symbolic link put in the socket's place counts as a fault.
  if (::lstat(options_.socket_path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode) && st.st_dev == listener_dev_ && st.st_ino == listener_ino_;
}

void ShellSocketHost::rebuild_listener() {
  if (on_faulted_) on_faulted_();
  // Closes the old listener first. If binding then fails, listener_ stays empty, which makes run()
  // come back here, and on_faulted_ is called again for each attempt.
  listener_.reset();
  try {
    bind_listener();
  } catch (const std::exception& error) {
    QLOG_ERROR("Rebuilding the shell service listener on {} failed: {}", options_.socket_path.string(), error.what());
    return;
  }
  rebuilds_.fetch_add(1);
  QLOG_INFO("Shell service listening again on {}", options_.socket_path.string());
  if (on_opened_) on_opened_();
}

void ShellSocketHost::run() {
  auto last_check = std::chrono::steady_clock::now();
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    fds.clear();
    // The slots are fixed: 0 is the wake descriptor, 1 the listener, and connection i is at i + 2.
    // A listener left out is entered as -1, which poll ignores, so the positions hold.
    fds.push_back({wake_fd_.get(), POLLIN, 0});
    // While accepting lacks descriptors or memory the listener stays readable: it is left out of the
    // poll until the next health check, so the thread waits instead of spinning.
    fds.push_back({listener_ && !accept_paused_ ? listener_.get() : -1, POLLIN, 0});
    for (const auto& connection : connections_) {
      short events = POLLIN;
      // Asked for only with output waiting; an idle socket is nearly always writable and would end
      // every poll at once.
      if (!connection->output.empty()) events |= POLLOUT;
      fds.push_back({connection->fd.get(), events, 0});
    }
    const int timeout = static_cast<int>(options_.health_check_interval.count());
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      QLOG_ERROR("poll of the shell service {} failed: {}", options_.thread_name, std::strerror(errno));
    }
    if (stopping_.load()) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // The counter is cleared before the events are taken. In the other order, an event queued
      // between the two steps would lose its wake and sit until something else ended the poll.
      [[maybe_unused]] const auto n = ::read(wake_fd_.get(), &count, sizeof(count));
      std::vector<std::string> events;
      {
        std::lock_guard lock(mutex_);
        events.swap(pending_events_);
      }
      for (const auto& connection : connections_) {
        if (!connection->subscribed) continue;
        for (const auto& event : events) connection->output += event;
      }
    }
    // The connections polled this round; those accepted below wait for the next.
    const std::size_t polled = fds.size() - 2;
    for (std::size_t i = 0; i < polled; ++i) {
      Connection& connection = *connections_[i];
      const short revents = fds[i + 2].revents;
      if (revents & POLLIN) serve(connection);
      // With POLLIN also set, the peer may have left requests behind; serve() reads those first
      // and meets the end of the stream itself.
      if ((revents & (POLLERR | POLLHUP)) && !(revents & POLLIN)) connection.dead = true;
      // Runs whatever poll reported, so events and answers added in this round go out without
      // waiting for another.
      flush(connection);
    }
    // Comes before accepting, so the places of dropped connections are free again for the limit
    // check.
    std::erase_if(connections_, [](const auto& connection) { return connection->dead; });
    count_subscribers();
    bool faulted = listener_ && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if (!faulted && listener_ && (fds[1].revents & POLLIN)) accept_connections();
    const auto now = std::chrono::steady_clock::now();
    // An empty listener skips the wait for the interval, so one that accept_connections() has just
    // given up is rebuilt in the same round.
    if (now - last_check >= options_.health_check_interval || !listener_) {
      last_check = now;
      accept_paused_ = false;
      if (!listener_ || !listener_is_healthy()) faulted = true;
    }
    if (faulted) {
      QLOG_WARNING("The shell service listener on {} faulted", options_.socket_path.string());
      rebuild_listener();
    }
  }
}

void ShellSocketHost::accept_connections() {
  while (true) {
    os::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      // Nothing left to accept, or a passing failure: a connection still waiting keeps the
      // listener readable for the next poll.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!accept_failing_) {
          QLOG_WARNING("The shell service {} cannot accept a connection: {}; it tries again at each health check "
                       "and serves the connections it has meanwhile",
                       options_.thread_name, std::strerror(errno));
        }
        accept_failing_ = true;
        accept_paused_ = true;
        return;
      }
      QLOG_ERROR("accept on the shell service {} failed: {}", options_.thread_name, std::strerror(errno));
      listener_.reset();  // rebuilt by the health check of this round
      return;
    }
    if (accept_failing_) QLOG_INFO("The shell service {} accepts connections again", options_.thread_name);
    accept_failing_ = false;
    const std::optional<uid_t> uid = os::peer_uid(fd.get());
    if (!uid || *uid != ::geteuid()) {
      QLOG_WARNING("Refused a connection to {} from user id {}", options_.socket_path.string(),
                   uid ? std::to_string(*uid) : std::string("unknown"));
      continue;
    }
    // Accepted and then dropped, so the peer sees a closed connection instead of hanging in the
    // backlog: with a limit of 64, this happens to the 65th.
    if (connections_.size() >= options_.max_connections) {
      QLOG_WARNING("Refused a connection to {}: {} connections are open", options_.socket_path.string(),
                   connections_.size());
      continue;
    }
    connections_.push_back(std::make_unique<Connection>(std::move(fd), options_.max_line_bytes));
  }
}

// Reads until the socket is empty and answers each complete line in order; the answers only gather
// in the output, and run() calls flush() afterwards.
void ShellSocketHost::serve(Connection& connection) {
  char buffer[16384];
  while (!connection.dead && !connection.closing) {
    const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0) {
      connection.closing = true;  // the peer is done sending; what it asked is still answered
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      connection.dead = true;
      return;
    }
    connection.lines.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto line = connection.lines.next_line()) {
      connection.output += answer_line(*line, connection);
    }
    // Checked after the complete lines were taken, so requests ahead of the overlong one are still
    // answered.
    if (connection.lines.overflowed()) {
      connection.output += dump_line(error_answer(nullptr, "request line longer than the limit"));
      connection.closing = true;
    }
  }
}

// Turns one request line into one answer line. Malformed input, refusals and handler exceptions
// derived from std::exception become error answers, so one bad request does not end the host's
// thread. The handler must return an object or null; null gives an answer with no fields of its
// own.
std::string ShellSocketHost::answer_line(const std::string& line, Connection& connection) {
  nlohmann::json request;
  try {
    request = os::parse_bounded_json(line);
  } catch (const nlohmann::json::exception& error) {
    return dump_line(error_answer(nullptr, std::string("malformed request: ") + error.what()));
  }
  const nlohmann::json id = request.is_object() && request.contains("id") ? request["id"] : nlohmann::json();
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    return dump_line(error_answer(id, "a request is an object with a text \"method\""));
  }
  nlohmann::json answer;
  try {
    // Answered here without the handler; with subscriptions off, the same method goes to the
    // handler like any other.
    if (options_.subscriptions && request["method"] == "subscribe") {
      connection.subscribed = true;
      count_subscribers();
      answer = nlohmann::json::object();
    } else {
      answer = handler_(request);
      if (answer.is_null()) answer = nlohmann::json::object();
    }
  } catch (const ShellRequestError& error) {
    return dump_line(error_answer(id, error.what()));
  } catch (const std::exception& error) {
    QLOG_ERROR("The shell service {} failed to answer {}: {}", options_.thread_name, request["method"].dump(),
               error.what());
    // The peer gets a fixed text; the exception's own message goes to the log only.
    return dump_line(error_answer(id, "internal error"));
  }
  // Written after the handler's fields, so "ok", and "id" when the request has one, replace fields
  // of the same name.
  answer["ok"] = true;
  if (!id.is_null()) answer["id"] = id;
  std::string text = dump_line(answer);
  // The extra 1 is the newline: with a limit of 65536, an object of exactly 65536 bytes still
  // passes.
  if (text.size() > options_.max_line_bytes + 1) return dump_line(error_answer(id, "answer longer than the limit"));
  return text;
}

void ShellSocketHost::flush(Connection& connection) {
  while (!connection.dead && !connection.output.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return, where SIGPIPE could end the
    // process.
    const ssize_t n = ::send(connection.fd.get(), connection.output.data(), connection.output.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) connection.dead = true;
      break;
    }
    connection.output.erase(0, static_cast<std::size_t>(n));
  }
  // Measured after sending, so only what the socket would not take counts against a slow reader.
  if (connection.output.size() > options_.max_pending_output_bytes) connection.dead = true;
  // A closing connection ends here, once its last answer has been handed to the socket.
  if (connection.closing && connection.output.empty()) connection.dead = true;
}

}  // namespace quarn::ui
