#include "os/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "os/runtime_dir.h"
#include "os/thread_name.h"
#include "os/unix_stream_socket.h"

namespace quarn::os {

namespace {

constexpr std::string_view kSocketName = "instance.sock";
constexpr std::size_t kHeaderBytes = 4;
// How long listen() waits for a socket already there to answer before taking it for stale.
constexpr std::chrono::milliseconds kProbeTimeout{500};

using Clock = std::chrono::steady_clock;

[[noreturn]] void raise_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The milliseconds until `deadline` for poll, rounded up so that a wait never ends early.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

enum class Transfer { done, closed, timed_out, stopped, failed };

const char* describe(Transfer outcome) {
  switch (outcome) {
    case Transfer::done: return "complete";
    case Transfer::closed: return "the peer closed the connection";
    case Transfer::timed_out: return "the peer was too slow";
    case Transfer::stopped: return "the host is stopping";
    case Transfer::failed: return "a socket error";
  }
  return "unknown";
}

// Waits until `fd` is ready for `events`, `wake_fd` (when valid) is readable, or the deadline.
Transfer wait_ready(int fd, short events, int wake_fd, Clock::time_point deadline) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Transfer::failed;
    }
    if (ready == 0) return Transfer::timed_out;
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Transfer::stopped;
    return Transfer::done;  // ready, or an error that the next call on fd reports
  }
}

// Reads exactly `size` bytes of a non-blocking socket.
Transfer read_exact(int fd, char* data, std::size_t size, int wake_fd, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Transfer::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno == ECONNRESET ? Transfer::closed : Transfer::failed;
    if (const Transfer waited = wait_ready(fd, POLLIN, wake_fd, deadline); waited != Transfer::done) return waited;
  }
  return Transfer::done;
}

// Writes all of `data` to a non-blocking socket.
Transfer write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return Transfer::closed;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Transfer::failed;
    if (const Transfer waited = wait_ready(fd, POLLOUT, -1, deadline); waited != Transfer::done) return waited;
  }
  return Transfer::done;
}

// The whole message (header and body) for `arguments`.
std::string encode(const std::vector<std::string>& arguments) {
  std::size_t body_size = 0;
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) {
      throw std::invalid_argument("a command-line argument to hand over holds a NUL byte");
    }
    body_size += argument.size() + 1;
  }
  if (body_size > kMaxHandOverBytes) {
    throw std::invalid_argument("the command line to hand over has " + std::to_string(body_size) +
                                " bytes; the limit is " + std::to_string(kMaxHandOverBytes));
  }
  std::string message;
  message.reserve(kHeaderBytes + body_size);
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((body_size >> shift) & 0xff));
  for (const std::string& argument : arguments) {
    message += argument;
    message.push_back('\0');
  }
  return message;
}

std::uint32_t decode_length(const char (&header)[kHeaderBytes]) {
  std::uint32_t length = 0;
  for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  return length;
}

// The arguments of a body, or none when it does not end with its last argument's NUL.
std::optional<std::vector<std::string>> decode_body(std::string_view body) {
  if (!body.empty() && body.back() != '\0') return std::nullopt;
  std::vector<std::string> arguments;
  while (!body.empty()) {
    const std::size_t end = body.find('\0');
    arguments.emplace_back(body.substr(0, end));
    body.remove_prefix(end + 1);
  }
  return arguments;
}

// Whether a listener answers at `socket_path`: true when it takes a connection (or its queue is
// full), false when nothing is there or the file is a socket nobody listens on.
bool someone_listens(const std::filesystem::path& socket_path) {
  try {
    UniqueFd probe = connect_unix_socket(socket_path, kProbeTimeout);
    return true;
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    if (code == ENOENT || code == ECONNREFUSED) return false;
    if (code == EAGAIN) return true;
    throw;
  }
}

// An exclusive flock on the folder that holds the socket: two hosts starting at once take turns
// to look at the socket file and replace it, so that neither removes the other's live socket.
UniqueFd lock_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) raise_errno(errno, "cannot open " + folder.string());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) raise_errno(errno, "cannot lock " + folder.string());
  }
  return fd;
}

}  // namespace

std::filesystem::path single_instance_socket_path() { return user_runtime_dir() / std::string(kSocketName); }

std::filesystem::path single_instance_socket_path(const std::filesystem::path& data_folder) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::weakly_canonical(data_folder, error);
  if (error) folder = std::filesystem::absolute(data_folder).lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // "a/b/" is "a/b"
  // FNV-1a (64 bits): the same on every build and run, unlike std::hash.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : folder.native()) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  char name[32];
  std::snprintf(name, sizeof(name), "instance-%016llx.sock", static_cast<unsigned long long>(hash));
  return user_runtime_dir() / name;
}

SingleInstanceHost::SingleInstanceHost(SingleInstanceHostOptions options) : options_(std::move(options)) {}

SingleInstanceHost::~SingleInstanceHost() { stop(); }

void SingleInstanceHost::listen(Handler handler) {
  if (listening_.load() || thread_end_) throw std::logic_error("the single-instance host is already listening");
  if (options_.socket_path.empty()) options_.socket_path = single_instance_socket_path();
  if (!wake_fd_) wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) raise_errno(errno, "eventfd");
  {
    const UniqueFd folder_lock = lock_folder(options_.socket_path.parent_path());
    if (someone_listens(options_.socket_path)) {
      raise_errno(EADDRINUSE, "another instance listens on " + options_.socket_path.string());
    }
    listener_ = listen_unix_socket(options_.socket_path, 16);
    struct stat st{};
    if (::stat(options_.socket_path.c_str(), &st) != 0) {
      const int error = errno;
      ::unlink(options_.socket_path.c_str());
      listener_.reset();
      raise_errno(error, "stat " + options_.socket_path.string());
    }
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  handler_ = std::move(handler);
  stopping_ = false;
  thread_end_ = std::make_shared<ThreadEnd>();
  try {
    // Detached: a handler that does not return must not hold up the program's exit.
    std::thread([this, end = thread_end_] {
      set_current_thread_name("SingleInstanceHost");
      try {
        run();
      } catch (const std::exception& error) {
        report(HostReport::Level::error, fmt::format("The single-instance host failed: {}", error.what()));
      } catch (...) {
        report(HostReport::Level::error, "The single-instance host failed");
      }
      std::lock_guard lock(end->mutex);
      end->ended = true;
      end->ended_changed.notify_all();
    }).detach();
  } catch (...) {
    thread_end_.reset();
    ::unlink(options_.socket_path.c_str());
    listener_.reset();
    handler_ = {};
    throw;
  }
  listening_ = true;
}

HostStop SingleInstanceHost::stop() {
  if (!listening_.exchange(false)) return HostStop::not_listening;
  stopping_ = true;
  // Removed while the listener still answers, so no other host takes the file for stale and
  // replaces it in between; a file that another host has put there since is left alone.
  if (socket_file_is_ours()) ::unlink(options_.socket_path.c_str());
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof(one));
  {
    std::unique_lock lock(thread_end_->mutex);
    if (!thread_end_->ended_changed.wait_for(lock, std::chrono::seconds(2), [&] { return thread_end_->ended; })) {
      // The thread still uses our members (a handler that does not return): keep them rather than
      // free them under it; this host cannot listen again.
      return HostStop::thread_still_running;
    }
  }
  thread_end_.reset();
  listener_.reset();
  handler_ = {};
  std::uint64_t count = 0;
  [[maybe_unused]] const auto drained = ::read(wake_fd_.get(), &count, sizeof(count));
  return HostStop::stopped;
}

void SingleInstanceHost::report(HostReport::Level level, std::string text) const {
  if (!options_.report) return;
  try {
    options_.report(HostReport{level, std::move(text)});
  } catch (...) {
    // A report that cannot be told is dropped; the host goes on.
  }
}

bool SingleInstanceHost::socket_file_is_ours() const {
  struct stat st{};
  return ::lstat(options_.socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socket_dev_ &&
         st.st_ino == socket_ino_;
}

void SingleInstanceHost::run() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      report(HostReport::Level::error,
             fmt::format("The single-instance host cannot wait for connections: {}", std::strerror(errno)));
      return;
    }
    if (stopping_.load()) return;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      report(HostReport::Level::error,
             fmt::format("The single-instance host's socket {} failed; other instances can no longer hand over",
                         options_.socket_path.string()));
      return;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      report(HostReport::Level::warning,
             fmt::format("The single-instance host cannot accept a connection: {}", std::strerror(errno)));
      // Out of descriptors or memory: the listener stays readable, so pause instead of spinning.
      pollfd wake{wake_fd_.get(), POLLIN, 0};
      ::poll(&wake, 1, 100);
      continue;
    }
    try {
      serve(std::move(connection));
    } catch (const std::exception& error) {
      report(HostReport::Level::error,
             fmt::format("The single-instance host failed to serve a connection: {}", error.what()));
    }
  }
}

void SingleInstanceHost::serve(UniqueFd connection) {
  const std::optional<uid_t> uid = peer_uid(connection.get());
  const uid_t allowed = options_.allowed_uid.value_or(::geteuid());
  if (!uid || *uid != allowed) {
    report(HostReport::Level::warning, fmt::format("Refused a connection to {} from user id {}",
                                                   options_.socket_path.string(),
                                                   uid ? std::to_string(*uid) : std::string("unknown")));
    return;
  }
  const auto deadline = Clock::now() + options_.read_timeout;
  char header[kHeaderBytes];
  Transfer outcome = read_exact(connection.get(), header, sizeof(header), wake_fd_.get(), deadline);
  if (outcome != Transfer::done) {
    // A host that checks whether this one is alive connects and closes without a word.
    report(HostReport::Level::debug, fmt::format("A connection to {} ended before its message: {}",
                                                 options_.socket_path.string(), describe(outcome)));
    return;
  }
  const std::uint32_t length = decode_length(header);
  if (length > options_.max_message_bytes) {
    report(HostReport::Level::warning,
           fmt::format("Refused a command line of {} bytes from another instance; the limit is {}", length,
                       options_.max_message_bytes));
    return;
  }
  std::string body(length, '\0');
  outcome = read_exact(connection.get(), body.data(), body.size(), wake_fd_.get(), deadline);
  if (outcome != Transfer::done) {
    report(HostReport::Level::warning,
           fmt::format("Refused an incomplete command line from another instance: {}", describe(outcome)));
    return;
  }
  std::optional<std::vector<std::string>> arguments = decode_body(body);
  if (!arguments) {
    report(HostReport::Level::warning, "Refused a malformed command line from another instance");
    return;
  }
  // The arguments may hold a password: only their number is reported.
  const std::size_t count = arguments->size();
  try {
    handler_(std::move(*arguments));
  } catch (const std::exception& error) {
    report(HostReport::Level::error,
           fmt::format("Handling the command line of another instance failed: {}", error.what()));
    return;
  } catch (...) {
    report(HostReport::Level::error, "Handling the command line of another instance failed");
    return;
  }
  outcome = write_all(connection.get(), std::string_view(&kHandOverAccepted, 1), Clock::now() + options_.read_timeout);
  report(HostReport::Level::info, fmt::format("Took over a command line of {} arguments from another instance{}", count,
                                              outcome == Transfer::done ? "" : "; it did not wait for the answer"));
}

HandOverResult hand_over_to_running_instance(const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds timeout,
                                             const std::filesystem::path& socket_path) {
  using Failure = HandOverResult::Failure;
  const std::string message = encode(arguments);
  const auto deadline = Clock::now() + timeout;
  std::filesystem::path path = socket_path;
  UniqueFd connection;
  try {
    if (path.empty()) path = single_instance_socket_path();
    connection = connect_unix_socket(path, timeout);
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    if (code == ENOENT || code == ECONNREFUSED) return {Failure::no_instance, path.string()};
    return {Failure::unreachable, error.what()};
  }
  const int flags = ::fcntl(connection.get(), F_GETFL);
  if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return {Failure::socket_setup, std::strerror(errno)};
  }
  Transfer outcome = write_all(connection.get(), message, deadline);
  char answer = 0;
  if (outcome == Transfer::done) outcome = read_exact(connection.get(), &answer, 1, -1, deadline);
  if (outcome != Transfer::done || answer != kHandOverAccepted) {
    return {Failure::not_taken, outcome == Transfer::done ? "unexpected answer" : describe(outcome)};
  }
  return {};
}

}  // namespace quarn::os
