// MorvikClient: this program's one client of the drive process's SyncToMorvik service.
//
// Every call goes through `morvik(call)`, which holds the client's one lock for the whole call
// (request and reply; only the send of a oneway message), so calls from executors, monitors, the
// state store's reporter, the downloader and the user interface never interleave on the
// connection. The connection opens with the channel's token (ipc/connection_token). No call waits
// for ever: a drive that neither answers nor takes what is sent fails the call with TIMED_OUT after
// the client's timeout.
//
// A call made while there is no connection fails at once with a transport exception (NOT_OPEN). A
// call that fails with a transport exception drops the connection and then, after the lock has
// been released, tells the owner through the broken callback (MorvikIPC relaunches the drive and
// `connect`s again); the exception reaches the caller unchanged, as do the drive's declared and
// application exceptions, which leave the connection as it is.
//
// The object lives as long as its users (shared_ptr) across reconnections. Threads: any thread.
// `mutex_` (LockLevel::drive_channel) guards the transport stack; the callback runs without it.
#pragma once

// Before the generated code, whose library headers define PACKAGE.
#include "util/item_type.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>

#include "ipc/channel_configuration.h"
#include "ipc/generated/SyncToMorvik.h"
#include "sync/adapter/morvik_channel_client.h"
#include "sync/core/fle_mark_reporter.h"
#include "util/lock_rank.h"

namespace quarn::ipc {

class MorvikClient final : public MorvikChannelClient, public FLEProcessedReceiver {
 public:
  using BrokenCallback = std::function<void(const std::string& reason)>;

  // Not connected yet. `timeout` bounds each wait for the drive (an answer, or room to send).
  MorvikClient(std::string host, std::string token, std::chrono::milliseconds timeout = CLIENT_RECEIVE_TIMEOUT,
               BrokenCallback on_broken = {});
  ~MorvikClient() override;
  MorvikClient(const MorvikClient&) = delete;
  MorvikClient& operator=(const MorvikClient&) = delete;

  // Connects to the drive's server on `port` with `token` (replacing an earlier connection and
  // token). Transport exceptions when the drive cannot be reached.
  void connect(int port, std::string token);
  // Connects with the token given last.
  void connect(int port);
  void close();
  bool is_connected() const;

  // Runs `call(client)` with the generated SyncToMorvik client under the lock and returns its result.
  template <typename Call>
  decltype(auto) morvik(Call&& call);

  // MorvikChannelClient and FLEProcessedReceiver, through `morvik`.
  void reportUploadStarting(const std::string& vpath, std::int64_t requestId) override;
  void reportUploadSucceeded(const std::string& vpath, std::int64_t requestId) override;
  void report_fles_processed(std::int64_t hwm_stream_position) override;

 private:
  void check_connected_locked() const;
  void drop_locked();
  void report_broken(const std::exception_ptr& failure) const;

  const std::string host_;
  const std::chrono::milliseconds timeout_;
  const BrokenCallback on_broken_;

  mutable RankedMutex mutex_{LockLevel::drive_channel};
  std::string token_;                                                        // guarded by mutex_
  std::shared_ptr<::apache::thrift::transport::TTransport> transport_;       // guarded by mutex_
  std::unique_ptr<morvik::SyncToMorvikClient> client_;                       // guarded by mutex_
};

template <typename Call>
decltype(auto) MorvikClient::morvik(Call&& call) {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    check_connected_locked();
    try {
      return call(*client_);
    } catch (const ::apache::thrift::transport::TTransportException&) {
      drop_locked();
      failure = std::current_exception();
    }
  }
  report_broken(failure);
  std::rethrow_exception(failure);
}

}  // namespace quarn::ipc
