// Named pipes of the external UI channel, as Unix-domain stream sockets: the pipe "<name>" is the
// socket "<name>" in the folder "pipes" (0700) of the user's runtime folder, so that only the
// user's own processes can reach it; the server also checks the user of every peer.
//
// UnixSocketServerTransport and UnixSocketClientTransport: the two ends at a socket path.
//
// UnixSocketServerTransport:
// - listen: binds the path and listens. A socket left at the path by a server that is gone is
//   removed first; a path where a server still answers, or that is no socket, fails with a
//   transport exception and is left alone. The socket file is made 0600.
// - accept: waits for a client (without a time-out) and returns its connection, a transport with
//   blocking reads; a peer of another user is refused (logged, disconnected) and the wait goes on.
// - interrupt: makes every waiting and later accept fail with INTERRUPTED; interruptChildren does
//   the same to every read of the connections it returned. Both may be called from any thread.
// - close: stops listening and removes the socket file (if it is still the one it made).
// listen, accept and close are called by one thread (the server loop).
//
// NamedPipeServerTransport and NamedPipeClientTransport are the two ends of a named pipe.
// Opening a client while nobody listens (no socket, or a socket nobody serves) leaves it quietly
// not open: the caller learns it from isOpen. Opening it twice fails with AlreadyOpenError.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TSocket.h>

#include "ipc/channel_configuration.h"
#include "ipc/client_socket_transport.h"
#include "os/unique_fd.h"

namespace quarn::ipc {

// The socket path of a pipe name; creates the pipes folder when missing. A name that is not a plain
// file name ("", ".", "..", or one with "/") is std::invalid_argument.
std::filesystem::path named_pipe_path(std::string_view pipe_name);

class UnixSocketServerTransport : public ::apache::thrift::transport::TServerTransport {
 public:
  explicit UnixSocketServerTransport(std::filesystem::path socket_path);
  UnixSocketServerTransport(const UnixSocketServerTransport&) = delete;
  UnixSocketServerTransport& operator=(const UnixSocketServerTransport&) = delete;
  ~UnixSocketServerTransport() override;

  const std::filesystem::path& socket_path() const { return socket_path_; }

  bool isOpen() const override { return listener_.valid(); }
  void listen() override;
  void interrupt() override;
  void interruptChildren() override;
  void close() override;

 protected:
  std::shared_ptr<::apache::thrift::transport::TTransport> acceptImpl() override;

 private:
  // Binds the path, first removing a stale socket; throws when a live server or no socket is there.
  void bind_path();

  std::filesystem::path socket_path_;
  os::UniqueFd listener_;
  ino_t bound_inode_ = 0;
  // interrupt() writes to the first, accept polls the second; interruptChildren() writes to the
  // third, every connection polls the fourth (shared with them). Made at construction.
  os::UniqueFd accept_interrupt_writer_;
  os::UniqueFd accept_interrupt_reader_;
  os::UniqueFd children_interrupt_writer_;
  std::shared_ptr<int> children_interrupt_reader_;
};

class NamedPipeServerTransport final : public UnixSocketServerTransport {
 public:
  explicit NamedPipeServerTransport(std::string_view pipe_name);
};

// The client end at a socket path.
class UnixSocketClientTransport : public ClientSocketTransport {
 public:
  explicit UnixSocketClientTransport(std::filesystem::path socket_path,
                                     std::chrono::milliseconds receive_timeout = CLIENT_RECEIVE_TIMEOUT);

  // Connects to the socket; stays not open when nobody listens there. AlreadyOpenError when open;
  // NOT_OPEN for any other failure to connect (for example a socket this user may not use).
  void open() override;

 private:
  std::filesystem::path socket_path_;
};

class NamedPipeClientTransport final : public UnixSocketClientTransport {
 public:
  explicit NamedPipeClientTransport(std::string_view pipe_name,
                                    std::chrono::milliseconds receive_timeout = CLIENT_RECEIVE_TIMEOUT);
};

}  // namespace quarn::ipc
