/*
 * Carries Thrift connections over Unix-domain sockets, with a server end and a client end that
 * share the helpers for addresses, sockets and connecting. On the server, listen claims the path
 * through bind_path, acceptImpl then hands out one connection per call, and close gives the path
 * back. Two pipes made at construction carry the interrupts, one for the wait in acceptImpl and
 * one for the reads of the connections it returned. The client end makes a single attempt per open
 * and passes the connected socket to its base class.
 */
#include "ipc/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thrift/transport/TTransportException.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "log/log.h"
#include "os/runtime_dir.h"

namespace quarn::ipc {

namespace {

using ::apache::thrift::transport::TSocket;
using ::apache::thrift::transport::TTransport;
using ::apache::thrift::transport::TTransportException;

constexpr int LISTEN_BACKLOG = 16;

[[noreturn]] void fail(TTransportException::TTransportExceptionType type, const std::string& what, int error) {
  throw TTransportException(type, what + ": " + std::strerror(error));
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating NUL needs room too, so a path exactly as long as sun_path is refused: with the
  // 108 bytes of Linux, 107 characters fit and 108 throw. Cutting the path short instead would
  // name a different socket.
  if (text.size() >= sizeof(address.sun_path)) {
    throw TTransportException(TTransportException::NOT_OPEN, "socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

os::UniqueFd stream_socket() {
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail(TTransportException::NOT_OPEN, "cannot create a socket", errno);
  return fd;
}

// 0 when connected, else the errno of the attempt.
int connect_to(const os::UniqueFd& fd, const std::filesystem::path& path) {
  sockaddr_un address = socket_address(path);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

std::pair<os::UniqueFd, os::UniqueFd> make_pipe() {
  int fds[2];
  // Non-blocking, so that signal_pipe returns at once even when the pipe is full; close-on-exec
  // keeps both ends out of launched programs.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail(TTransportException::UNKNOWN, "cannot create a pipe", errno);
  // pipe2 puts the read end first, but the pair is returned writer first, the order in which the
  // constructor ties it.
  return {os::UniqueFd(fds[1]), os::UniqueFd(fds[0])};
}

void signal_pipe(const os::UniqueFd& writer) {
  const char byte = 1;
  // A full pipe already signals; nothing else can fail here.
  [[maybe_unused]] ssize_t ignored = ::write(writer.get(), &byte, 1);
}

}  // namespace

std::filesystem::path named_pipe_path(std::string_view pipe_name) {
  if (pipe_name.empty() || pipe_name == "." || pipe_name == ".." || pipe_name.find('/') != std::string_view::npos ||
      pipe_name.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("not a pipe name: " + std::string(pipe_name));
  }
  return os::user_runtime_subdir("pipes") / std::string(pipe_name);
}

UnixSocketServerTransport::UnixSocketServerTransport(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)) {
  std::tie(accept_interrupt_writer_, accept_interrupt_reader_) = make_pipe();
  os::UniqueFd children_reader;
  std::tie(children_interrupt_writer_, children_reader) = make_pipe();
  // Each accepted connection shares this descriptor and may outlive the server transport, so the
  // deleter closes it only when the last holder is gone.
  children_interrupt_reader_ = std::shared_ptr<int>(new int(children_reader.release()), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
}

UnixSocketServerTransport::~UnixSocketServerTransport() { close(); }

void UnixSocketServerTransport::bind_path() {
  sockaddr_un address = socket_address(socket_path_);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return;
  // Only a path already in use goes on to the stale-socket check; any other bind error is final.
  if (errno != EADDRINUSE) fail(TTransportException::NOT_OPEN, "cannot bind " + socket_path_.string(), errno);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path counts as no socket and is left
  // in place.
  if (::lstat(socket_path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    throw TTransportException(TTransportException::NOT_OPEN, socket_path_.string() + " exists and is no socket");
  }
  // A socket file outlives its server, so its existence proves nothing; a trial connection tells.
  // Success, or EAGAIN from a full queue, means a live server, and ECONNREFUSED means that nobody
  // listens. Any other error, such as a denied permission, leaves the question open, so the file
  // is kept and listen fails.
  os::UniqueFd probe = stream_socket();
  int error = connect_to(probe, socket_path_);
  if (error == 0 || error == EAGAIN) {
    throw TTransportException(TTransportException::NOT_OPEN, "another server listens on " + socket_path_.string());
  }
  if (error != ECONNREFUSED) fail(TTransportException::NOT_OPEN, "cannot probe " + socket_path_.string(), error);
  QLOG_INFO("Removing the stale socket {}", socket_path_.string());
  // ENOENT is accepted because the path is then free anyway, and the second bind decides.
  if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT) {
    fail(TTransportException::NOT_OPEN, "cannot remove " + socket_path_.string(), errno);
  }
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    fail(TTransportException::NOT_OPEN, "cannot bind " + socket_path_.string(), errno);
  }
}

void UnixSocketServerTransport::listen() {
  if (listener_) return;
  listener_ = stream_socket();
  try {
    bind_path();
  } catch (...) {
    // Without this reset isOpen would report true and the next listen would return early. The path
    // is not unlinked here, since it may belong to another server.
    listener_.reset();
    throw;
  }
  struct stat st {};
  // The mode is set between bind and listen: until listen runs, connections are refused, so no
  // client can get in under the wider mode that bind may have left.
  if (::chmod(socket_path_.c_str(), 0600) != 0 || ::lstat(socket_path_.c_str(), &st) != 0 ||
      ::listen(listener_.get(), LISTEN_BACKLOG) != 0) {
    // Saved first, because unlink and the closing of the listener may overwrite errno.
    int error = errno;
    ::unlink(socket_path_.c_str());
    listener_.reset();
    fail(TTransportException::NOT_OPEN, "cannot listen on " + socket_path_.string(), error);
  }
  // Remembered so that close can tell this socket file from one put at the same path later.
  bound_inode_ = st.st_ino;
}

std::shared_ptr<TTransport> UnixSocketServerTransport::acceptImpl() {
  if (!listener_) throw TTransportException(TTransportException::NOT_OPEN, "the server does not listen");
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {accept_interrupt_reader_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail(TTransportException::UNKNOWN, "cannot wait for a client", errno);
    }
    // Tested before the listener, so an interrupt wins over a client that is also waiting. The
    // byte is never read, so the pipe stays readable and each later accept fails as well.
    if ((fds[1].revents & POLLIN) != 0) throw TTransportException(TTransportException::INTERRUPTED, "interrupted");
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    os::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      // These concern one attempt only, for example a client that gave up while queued, so the
      // wait resumes instead of failing the server.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      fail(TTransportException::UNKNOWN, "cannot accept a client", errno);
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    // The kernel records these credentials when the peer connects, so the peer cannot choose them.
    // On either refusal below, `client` goes out of scope and closes the connection.
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      QLOG_WARNING("Refused a client on {}: its user is unknown ({})", socket_path_.string(), std::strerror(errno));
      continue;
    }
    if (peer.uid != ::geteuid()) {
      QLOG_WARNING("Refused a client on {}: process {} of user {}", socket_path_.string(), peer.pid, peer.uid);
      continue;
    }
    // The TSocket takes over the descriptor and polls the shared pipe beside it while reading,
    // which is how interruptChildren ends a blocked read.
    return std::make_shared<TSocket>(client.release(), children_interrupt_reader_, channel_configuration());
  }
}

void UnixSocketServerTransport::interrupt() { signal_pipe(accept_interrupt_writer_); }

void UnixSocketServerTransport::interruptChildren() { signal_pipe(children_interrupt_writer_); }

void UnixSocketServerTransport::close() {
  // Makes a repeated close harmless, such as the destructor's after the server loop has already
  // closed.
  if (!listener_) return;
  listener_.reset();
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == bound_inode_) ::unlink(socket_path_.c_str());
}

NamedPipeServerTransport::NamedPipeServerTransport(std::string_view pipe_name)
    : UnixSocketServerTransport(named_pipe_path(pipe_name)) {}

UnixSocketClientTransport::UnixSocketClientTransport(std::filesystem::path socket_path,
                                                     std::chrono::milliseconds receive_timeout)
    : ClientSocketTransport(receive_timeout), socket_path_(std::move(socket_path)) {}

void UnixSocketClientTransport::open() {
  check_not_open();
  os::UniqueFd fd = stream_socket();
  int error = connect_to(fd, socket_path_);
  // Returns without adopting the socket, so the transport stays not open and `fd` closes itself; a
  // later open can try again.
  if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN) {
    QLOG_DEBUG("Nobody listens on {}", socket_path_.string());
    return;
  }
  if (error != 0) fail(TTransportException::NOT_OPEN, "cannot connect to " + socket_path_.string(), error);
  adopt(std::make_shared<TSocket>(fd.release(), channel_configuration()));
}

NamedPipeClientTransport::NamedPipeClientTransport(std::string_view pipe_name, std::chrono::milliseconds receive_timeout)
    : UnixSocketClientTransport(named_pipe_path(pipe_name), receive_timeout) {}

}  // namespace quarn::ipc
