// Client transports of the two channels: a stream socket to the peer's server whose receive timeout
// counts as a broken connection.
//
// ClientSocketTransport is the common part: once connected, reads and writes go to the socket; a
// read that waits longer than the receive timeout for the peer closes the transport (the rest of
// the answer may still arrive and would be read as the next one) and fails with TIMED_OUT; every
// later use fails with NOT_OPEN until it is opened again. The end of the stream fails with
// END_OF_FILE. Writes go out at once (flush does nothing); a write that the peer does not take
// within the same timeout (a peer that stopped reading) closes the transport and fails with
// TIMED_OUT too.
//
// TcpClientTransport connects to a TCP host and port; opening it while nobody listens fails with
// a transport exception (NOT_OPEN).
//
// Not safe for concurrent use: one caller at a time (the channel runtimes serialise their calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "ipc/channel_configuration.h"

namespace quarn::ipc {

// Opening a transport that is already open. The C++ library has no kind of its own for it: this is
// a transport exception of the kind BAD_ARGS, told apart by its type.
class AlreadyOpenError final : public ::apache::thrift::transport::TTransportException {
 public:
  AlreadyOpenError()
      : TTransportException(TTransportException::BAD_ARGS, "the channel is already connected") {}
};

class ClientSocketTransport
    : public ::apache::thrift::transport::TVirtualTransport<ClientSocketTransport> {
 public:
  ClientSocketTransport(const ClientSocketTransport&) = delete;
  ClientSocketTransport& operator=(const ClientSocketTransport&) = delete;
  ~ClientSocketTransport() override;

  bool isOpen() const override;
  // Closes and forgets the socket; nothing when there is none.
  void close() override;
  uint32_t read(uint8_t* buffer, uint32_t length);
  void write(const uint8_t* buffer, uint32_t length);
  void flush() override {}

  std::chrono::milliseconds receive_timeout() const { return receive_timeout_; }

 protected:
  explicit ClientSocketTransport(std::chrono::milliseconds receive_timeout);

  // Fails with AlreadyOpenError when a socket is held.
  void check_not_open() const;
  // Takes the connected socket and gives it the receive timeout.
  void adopt(std::shared_ptr<::apache::thrift::transport::TSocket> socket);

 private:
  void check_open() const;

  std::chrono::milliseconds receive_timeout_;
  std::shared_ptr<::apache::thrift::transport::TSocket> socket_;
};

class TcpClientTransport final : public ClientSocketTransport {
 public:
  TcpClientTransport(std::string host, int port, std::chrono::milliseconds receive_timeout = CLIENT_RECEIVE_TIMEOUT);

  // Connects; AlreadyOpenError when open, NOT_OPEN when the connection cannot be made.
  void open() override;

 private:
  std::string host_;
  int port_;
};

}  // namespace quarn::ipc
