// For the channel tests: a channel server served on a SyncThread of its own for the life of the
// object, client stacks of both channels, and a record of the calls a handler received.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransport.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc/channel_configuration.h"
#include "ipc/named_pipe.h"
#include "ipc/simple_listening_server.h"
#include "ipc/tcp_channel.h"
#include "sync/core/sync_thread.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn::ipc::test {

// The lines a handler appends, one per call, readable while the serving thread adds more.
class CallLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // The lines once there are at least `count` (or what there is after 20 s).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A gate a handler waits at until the test opens it (also opened when the gate goes away).
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A SimpleListeningServer (listening from construction) served on its own thread from start()
// until the object goes away.
class ServedChannel {
 public:
  ServedChannel(std::shared_ptr<::apache::thrift::TProcessor> processor,
                std::shared_ptr<::apache::thrift::transport::TServerTransport> server_transport,
                std::shared_ptr<::apache::thrift::transport::TTransportFactory> transport_factory)
      : server_(std::make_shared<SimpleListeningServer>(
            std::move(processor), std::move(server_transport), std::move(transport_factory),
            std::make_shared<::apache::thrift::protocol::TBinaryProtocolFactory>())) {}
  ~ServedChannel() {
    server_->stop();
    if (thread_) thread_->join(std::chrono::seconds(20));
  }
  ServedChannel(const ServedChannel&) = delete;
  ServedChannel& operator=(const ServedChannel&) = delete;

  void start() {
    auto server = server_;
    thread_ = std::make_shared<SyncThread>([server] { server->serve(); }, "ChannelTestServer");
    thread_->start();
  }
  SimpleListeningServer& server() { return *server_; }
  bool serving() const { return thread_ && thread_->is_alive(); }

 private:
  std::shared_ptr<SimpleListeningServer> server_;
  std::shared_ptr<SyncThread> thread_;
};

// The drive channel's framed TCP server on a free port, serving `processor`.
inline std::unique_ptr<ServedChannel> tcp_channel(std::shared_ptr<::apache::thrift::TProcessor> processor) {
  auto channel = std::make_unique<ServedChannel>(std::move(processor), std::make_shared<TcpServerTransport>(0),
                                                 std::make_shared<FramedTransportFactory>());
  channel->start();
  return channel;
}

// A connected client of `Client` (a generated client class) over the framed TCP stack.
template <typename Client>
struct TcpClient {
  explicit TcpClient(int port, std::chrono::milliseconds receive_timeout = CLIENT_RECEIVE_TIMEOUT)
      : transport(framed_client_transport("localhost", port, receive_timeout)),
        client(std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(transport)) {
    transport->open();
  }
  std::shared_ptr<::apache::thrift::transport::TTransport> transport;
  Client client;
};

// The user's runtime folder moved into a temporary folder for the life of the object, so that the
// named pipes of a test are its own.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() : variable_("XDG_RUNTIME_DIR", folder_.path().string()) {}
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  test_support::TempDir folder_;
  test_support::ScopedEnvironmentVariable variable_;
};

// The UI channel's unframed server on the named pipe `pipe_name`, serving `processor`.
inline std::unique_ptr<ServedChannel> pipe_channel(std::shared_ptr<::apache::thrift::TProcessor> processor,
                                                   std::string_view pipe_name) {
  auto channel =
      std::make_unique<ServedChannel>(std::move(processor), std::make_shared<NamedPipeServerTransport>(pipe_name),
                                      std::make_shared<::apache::thrift::transport::TTransportFactory>());
  channel->start();
  return channel;
}

// A client of `Client` over the named pipe `pipe_name` (opened: check transport->isOpen()).
template <typename Client>
struct PipeClient {
  explicit PipeClient(std::string_view pipe_name, std::chrono::milliseconds receive_timeout = CLIENT_RECEIVE_TIMEOUT)
      : transport(std::make_shared<NamedPipeClientTransport>(pipe_name, receive_timeout)),
        client(std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(transport)) {
    transport->open();
  }
  std::shared_ptr<NamedPipeClientTransport> transport;
  Client client;
};

// The user a peer of another user runs as.
inline constexpr uid_t OTHER_USER = 65534;

// How a server met a peer of another user.
enum class PeerOutcome { REFUSED, ANSWERED, FAILED };

// Connects to `address` from a child process that has dropped to OTHER_USER (the caller runs as
// root), sends `request` and tells whether the server answered or ended the connection unanswered.
// The child only calls functions that are safe after a fork.
inline PeerOutcome exchange_as_other_user(const sockaddr_storage& address, socklen_t size, const std::string& request) {
  pid_t child = ::fork();
  if (child < 0) return PeerOutcome::FAILED;
  if (child == 0) {
    ::alarm(20);  // a server that neither answers nor hangs up ends the child
    if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER_USER, OTHER_USER, OTHER_USER) != 0 ||
        ::setresuid(OTHER_USER, OTHER_USER, OTHER_USER) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) ::_exit(3);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE && errno != ECONNRESET) {
      ::_exit(4);
    }
    char byte;
    ssize_t got = ::recv(fd, &byte, 1, 0);
    ::_exit(got > 0 ? 1 : (got == 0 || errno == ECONNRESET) ? 0 : 5);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return PeerOutcome::FAILED;
  switch (WEXITSTATUS(status)) {
    case 0: return PeerOutcome::REFUSED;
    case 1: return PeerOutcome::ANSWERED;
    default: return PeerOutcome::FAILED;
  }
}

}  // namespace quarn::ipc::test
