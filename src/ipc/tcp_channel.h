// The framed TCP stack of the drive channel: each message travels as one frame, preceded by its
// length as a 4-byte big-endian integer.
//
// - TcpServerTransport: a listening socket on "localhost" at a port (0: the system chooses a free
//   one, which port() tells once listening); its connections use the channel settings and
//   blocking reads. Any local user can reach a loopback port, so accept checks that the peer's
//   socket belongs to this user (the kernel's table of TCP sockets tells the owner); a peer of
//   another user, or one whose owner cannot be found, is refused (logged, disconnected) and the
//   wait goes on. Given a connection token (ipc/connection_token), a peer must also present it as
//   its first frame within the handshake time; one that does not is refused the same way, so a
//   silent peer holds the accept up for at most that time. interrupt/interruptChildren may be
//   called from any thread.
// - FramedTransportFactory: wraps each accepted connection in a framed transport with the channel
//   settings (frames up to MAX_MESSAGE_SIZE).
// - framed_client_transport: the outgoing stack, a TcpClientTransport wrapped first in a buffered
//   and then in a framed transport, so that each message is assembled in memory and sent as one
//   frame on flush; not open yet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "ipc/channel_configuration.h"

namespace quarn::ipc {

class TcpServerTransport final : public ::apache::thrift::transport::TServerSocket {
 public:
  explicit TcpServerTransport(int port, std::optional<std::string> connection_token = std::nullopt);

  // The port the socket is bound to (after listen).
  int port() const { return getPort(); }

 protected:
  std::shared_ptr<::apache::thrift::transport::TTransport> acceptImpl() override;
  std::shared_ptr<::apache::thrift::transport::TSocket> createSocket(THRIFT_SOCKET client) override;

 private:
  const std::optional<std::string> connection_token_;
};

// The user that owns the local end of the TCP connection `fd` leads to (the peer's socket), from
// /proc/net/tcp and /proc/net/tcp6; none when it is not found (the peer is gone, or not local).
std::optional<uid_t> tcp_peer_user(int fd);

class FramedTransportFactory final : public ::apache::thrift::transport::TTransportFactory {
 public:
  std::shared_ptr<::apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<::apache::thrift::transport::TTransport> transport) override;
};

std::shared_ptr<::apache::thrift::transport::TTransport> framed_client_transport(
    std::string host, int port, std::chrono::milliseconds receive_timeout = CLIENT_RECEIVE_TIMEOUT);

}  // namespace quarn::ipc
