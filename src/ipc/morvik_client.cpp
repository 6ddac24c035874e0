/*
 * Builds, replaces and drops the Thrift connection that the `morvik` template in the header runs
 * its calls on. `connect` assembles a complete stack first and swaps it in under `mutex_`; when a
 * call hits a transport exception, the template runs `drop_locked` under that mutex and
 * `report_broken` after releasing it.
 */
#include "ipc/morvik_client.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "ipc/client_socket_transport.h"
#include "ipc/connection_token.h"
#include "log/log.h"

namespace quarn::ipc {

using ::apache::thrift::transport::TTransportException;

MorvikClient::MorvikClient(std::string host, std::string token, std::chrono::milliseconds timeout,
                           BrokenCallback on_broken)
    : host_(std::move(host)), timeout_(timeout), on_broken_(std::move(on_broken)), token_(std::move(token)) {}

MorvikClient::~MorvikClient() { close(); }

void MorvikClient::connect(int port, std::string token) {
  QLOG_DEBUG("Starting the MorvikClient, connecting to host {} on port {}", host_, port);
  // The lock is not held while the socket opens and the token is sent, so a slow drive does not
  // block `is_connected`, and an exception here leaves the earlier connection and token in place.
  auto socket = std::make_shared<TcpClientTransport>(host_, port, timeout_);
  socket->open();
  // The token goes out on the bare socket, ahead of the first frame.
  send_connection_token(*socket, token);
  auto buffered = std::make_shared<::apache::thrift::transport::TBufferedTransport>(socket, channel_configuration());
  auto framed = std::make_shared<::apache::thrift::transport::TFramedTransport>(buffered, channel_configuration());
  auto client = std::make_unique<morvik::SyncToMorvikClient>(
      std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(framed));
  std::lock_guard lock(mutex_);
  drop_locked();
  token_ = std::move(token);
  transport_ = std::move(framed);
  client_ = std::move(client);
}

void MorvikClient::connect(int port) {
  std::string token;
  {
    std::lock_guard lock(mutex_);
    // Copied out because the other overload takes the lock itself.
    token = token_;
  }
  connect(port, std::move(token));
}

void MorvikClient::close() {
  std::lock_guard lock(mutex_);
  drop_locked();
}

bool MorvikClient::is_connected() const {
  std::lock_guard lock(mutex_);
  return client_ != nullptr;
}

void MorvikClient::check_connected_locked() const {
  if (client_ == nullptr) throw TTransportException(TTransportException::NOT_OPEN, "the drive is not connected");
}

void MorvikClient::drop_locked() {
  client_.reset();
  if (transport_ != nullptr) {
    try {
      transport_->close();
    } catch (...) {
      // Swallowed so that the transport is still released below.
      QLOG_DEBUG("Closing the drive channel's connection failed");
    }
    transport_.reset();
  }
}

void MorvikClient::report_broken(const std::exception_ptr& failure) const {
  std::string reason = "unknown";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
  }
  QLOG_WARNING("The connection to the drive broke: {}", reason);
  if (!on_broken_) return;
  try {
    on_broken_(reason);
  } catch (...) {
    // A throwing callback must not replace the transport failure that `morvik` rethrows next.
    QLOG_EXCEPTION("Handling the broken drive connection failed");
  }
}

void MorvikClient::reportUploadStarting(const std::string& vpath, std::int64_t requestId) {
  // The service takes the request id first, the reverse of this method's parameters.
  morvik([&](morvik::SyncToMorvikClient& client) { client.reportUploadStarting(requestId, vpath); });
}

void MorvikClient::reportUploadSucceeded(const std::string& vpath, std::int64_t requestId) {
  morvik([&](morvik::SyncToMorvikClient& client) { client.reportUploadSucceeded(requestId, vpath); });
}

void MorvikClient::report_fles_processed(std::int64_t hwm_stream_position) {
  morvik([&](morvik::SyncToMorvikClient& client) { client.reportFlesProcessed(hwm_stream_position); });
}

}  // namespace quarn::ipc
