/*
 * Runs a Thrift server loop that handles clients strictly one after another on the thread that
 * calls serve. The constructor starts listening, serve accepts, and serve_client processes
 * messages until the connection ends. The stopping_ flag ties the parts together: stop sets it and
 * then interrupts whichever wait is in progress, and both loops test it before going on.
 */
#include "ipc/simple_listening_server.h"

#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <chrono>

#include "log/log.h"

namespace quarn::ipc {

using ::apache::thrift::transport::TServerSocket;
using ::apache::thrift::transport::TSocket;
using ::apache::thrift::transport::TTransport;
using ::apache::thrift::transport::TTransportException;

namespace {

constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

void close_quietly(const std::shared_ptr<TTransport>& transport) {
  if (transport == nullptr) return;
  try {
    transport->close();
  } catch (...) {
    QLOG_DEBUG("Closing a channel connection failed");
  }
}

}  // namespace

SimpleListeningServer::SimpleListeningServer(
    const std::shared_ptr<::apache::thrift::TProcessor>& processor,
    const std::shared_ptr<::apache::thrift::transport::TServerTransport>& server_transport,
    const std::shared_ptr<::apache::thrift::transport::TTransportFactory>& transport_factory,
    const std::shared_ptr<::apache::thrift::protocol::TProtocolFactory>& protocol_factory)
    : TServer(processor, server_transport, transport_factory, protocol_factory) {
  // serve does not call listen itself, so the transport must be listening from here on; a failure
  // to bind surfaces as an exception from the constructor.
  serverTransport_->listen();
}

int SimpleListeningServer::get_port() const {
  auto* socket = dynamic_cast<TServerSocket*>(serverTransport_.get());
  return socket != nullptr ? socket->getPort() : 0;
}

void SimpleListeningServer::serve() {
  while (!stopping_.load()) {
    std::shared_ptr<TTransport> client;
    try {
      client = serverTransport_->accept();
    } catch (const TTransportException& error) {
      // stop sets the flag before it interrupts, so an accept it woke ends here without a warning.
      // Other failures are logged and retried after a pause.
      if (stopping_.load()) break;
      QLOG_WARNING("Accepting a channel client failed: {}", error.what());
      pause_after_failure();
      continue;
    }
    if (client == nullptr) continue;
    serve_client(client);
  }
  try {
    serverTransport_->close();
  } catch (...) {
    QLOG_EXCEPTION("Closing the channel server failed");
  }
}

void SimpleListeningServer::serve_client(const std::shared_ptr<TTransport>& client) {
  // Zero means no time limit, so a client may stay idle between messages without losing its
  // connection.
  if (auto socket = std::dynamic_pointer_cast<TSocket>(client)) socket->setRecvTimeout(0);
  std::shared_ptr<TTransport> input;
  std::shared_ptr<TTransport> output;
  try {
    input = inputTransportFactory_->getTransport(client);
    output = outputTransportFactory_->getTransport(client);
    auto input_protocol = inputProtocolFactory_->getProtocol(input);
    auto output_protocol = outputProtocolFactory_->getProtocol(output);
    auto processor = getProcessor(input_protocol, output_protocol, client);
    // Each call handles one message and returns false when the processor wants the connection
    // ended. The flag is tested between messages, so a message already in progress is not cut off
    // by this test.
    while (!stopping_.load() && processor->process(input_protocol, output_protocol, nullptr)) {
    }
  } catch (const TTransportException&) {
    // The peer closed the connection (or the server was stopped).
  } catch (...) {
    QLOG_EXCEPTION("A channel connection ended with an error");
  }
  // The wrappers are closed before the transport beneath them, and each close is guarded
  // separately so that one failure does not skip the rest.
  close_quietly(input);
  close_quietly(output);
  close_quietly(client);
}

void SimpleListeningServer::stop() {
  {
    // Setting the flag under the lock prevents a lost wake-up: otherwise it could change between
    // the predicate test and the sleep in pause_after_failure, which would then last its full 100
    // ms.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    stopped_.notify_all();
  }
  serverTransport_->interrupt();
  serverTransport_->interruptChildren();
}

void SimpleListeningServer::pause_after_failure() {
  std::unique_lock lock(mutex_);
  stopped_.wait_for(lock, ACCEPT_RETRY_PAUSE, [this] { return stopping_.load(); });
}

}  // namespace quarn::ipc
