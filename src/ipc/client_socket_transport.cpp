/*
 * Carries a channel's bytes over a socket that counts as usable only between a successful open and
 * a close. A subclass connects a socket and hands it over through adopt; from then on read and
 * write pass straight to it. A timeout in either direction ends the connection, since the byte
 * stream can no longer be matched to whole messages, while other socket errors reach the caller
 * unchanged.
 */
#include "ipc/client_socket_transport.h"

#include <thrift/transport/TTransportException.h>

#include <fmt/format.h>

#include <utility>

#include "log/log.h"

namespace quarn::ipc {

using ::apache::thrift::transport::TSocket;
using ::apache::thrift::transport::TTransportException;

ClientSocketTransport::ClientSocketTransport(std::chrono::milliseconds receive_timeout)
    : TVirtualTransport(channel_configuration()), receive_timeout_(receive_timeout) {}

ClientSocketTransport::~ClientSocketTransport() = default;

bool ClientSocketTransport::isOpen() const { return socket_ != nullptr && socket_->isOpen(); }

void ClientSocketTransport::close() {
  if (socket_ == nullptr) return;
  socket_->close();
  socket_.reset();
}

void ClientSocketTransport::check_open() const {
  if (!isOpen()) throw TTransportException(TTransportException::NOT_OPEN, "the channel is not connected");
}

void ClientSocketTransport::check_not_open() const {
  if (isOpen()) throw AlreadyOpenError();
}

// One limit serves both directions. The new socket replaces whatever was held, so a caller runs
// check_not_open first.
void ClientSocketTransport::adopt(std::shared_ptr<TSocket> socket) {
  socket->setRecvTimeout(static_cast<int>(receive_timeout_.count()));
  socket->setSendTimeout(static_cast<int>(receive_timeout_.count()));
  socket_ = std::move(socket);
}

uint32_t ClientSocketTransport::read(uint8_t* buffer, uint32_t length) {
  check_open();
  try {
    return socket_->read(buffer, length);
  } catch (const TTransportException& error) {
    if (error.getType() != TTransportException::TIMED_OUT) throw;
    QLOG_WARNING("No answer on the channel within {} ms; the connection is closed", receive_timeout_.count());
    // Closing before the throw means a caller that catches this and tries again gets NOT_OPEN, not
    // the late bytes of the old answer.
    close();
    throw TTransportException(TTransportException::TIMED_OUT,
                              fmt::format("no answer within {} ms; the connection is closed", receive_timeout_.count()));
  }
}

void ClientSocketTransport::write(const uint8_t* buffer, uint32_t length) {
  check_open();
  try {
    socket_->write(buffer, length);
  } catch (const TTransportException& error) {
    if (error.getType() != TTransportException::TIMED_OUT) throw;
    QLOG_WARNING("The channel's peer took nothing for {} ms; the connection is closed", receive_timeout_.count());
    // Part of the buffer may already be on its way, so another write on this connection could land
    // in the middle of a message.
    close();
    throw TTransportException(TTransportException::TIMED_OUT,
                              fmt::format("the peer took nothing for {} ms; the connection is closed",
                                          receive_timeout_.count()));
  }
}

TcpClientTransport::TcpClientTransport(std::string host, int port, std::chrono::milliseconds receive_timeout)
    : ClientSocketTransport(receive_timeout), host_(std::move(host)), port_(port) {}

void TcpClientTransport::open() {
  check_not_open();
  auto socket = std::make_shared<TSocket>(host_, port_, channel_configuration());
  // Connects while the socket is still local: if this throws, socket_ is untouched and open can be
  // tried again.
  socket->open();
  adopt(std::move(socket));
}

}  // namespace quarn::ipc
