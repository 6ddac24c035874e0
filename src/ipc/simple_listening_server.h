// SimpleListeningServer: the server loop of a channel, serving one client at a time.
//
// It listens as soon as it is constructed, so that a TCP port is bound (and get_port can tell it)
// before the peer is told about it; a client that connects before serve starts waits in the
// listening socket's queue. serve accepts a client, clears any receive time-out of its socket,
// wraps it with the transport factory and the protocol factory (the same for input and output),
// and lets the processor handle one message after another. A transport exception (the peer went
// away) ends the connection silently; any other exception ends it too and is logged with its stack.
// Then the next client is accepted; a second client waits until the first has disconnected.
//
// Threads: serve runs on the one worker thread that the channel runtime starts for it and returns
// only after stop; stop may be called from any thread, also before serve starts. The owner stops
// the server and joins that thread before destroying it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TTransport.h>

namespace quarn::ipc {

class SimpleListeningServer final : public ::apache::thrift::server::TServer {
 public:
  SimpleListeningServer(const std::shared_ptr<::apache::thrift::TProcessor>& processor,
                        const std::shared_ptr<::apache::thrift::transport::TServerTransport>& server_transport,
                        const std::shared_ptr<::apache::thrift::transport::TTransportFactory>& transport_factory,
                        const std::shared_ptr<::apache::thrift::protocol::TProtocolFactory>& protocol_factory);
  SimpleListeningServer(const SimpleListeningServer&) = delete;
  SimpleListeningServer& operator=(const SimpleListeningServer&) = delete;

  // The TCP port the listening socket is bound to (the chosen one when 0 was configured); 0 when
  // the server transport has no port (a named pipe).
  int get_port() const;

  // Serves clients until stop; then closes the server transport.
  void serve() override;

  // Ends serve: interrupts the wait for a client and the connection being served.
  void stop() override;

 private:
  void serve_client(const std::shared_ptr<::apache::thrift::transport::TTransport>& client);
  // After a failed accept: waits a moment (or until stop) so that a lasting failure does not spin.
  void pause_after_failure();

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards nothing but the wait below
  std::condition_variable stopped_;
};

}  // namespace quarn::ipc
