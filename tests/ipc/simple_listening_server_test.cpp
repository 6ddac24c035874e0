// The listening server and the framed TCP stack of the drive channel: the port is bound before
// serving, one client is served at a time, a large snapshot travels whole, and a client's receive
// timeout counts as a broken connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <string>
#include <vector>

#include "ipc/channel_processor.h"
#include "ipc/ipc_test_support.h"
#include "os/unique_fd.h"
#include "support/thread_test_utils.h"

namespace quarn::ipc {
namespace {

using ::apache::thrift::transport::TTransportException;

// Exercises the listening server over real loopback TCP: binding, queueing, stopping, large
// replies, timeouts and the check of the peer's user. This handler records clientReady, while
// getSyncPid answers 99 and leaves no record, so the expected lists hold clientReady lines alone.
// Tests send clientReady, which returns without a reply, and then call getSyncPid on the same
// connection; its answer shows that the earlier message has been handled. A channel is bound when
// it is made and serves only after start, and some tests use the time in between.
class Sync final : public sync::MorvikToSyncNull {
 public:
  test::CallLog calls;
  test::Gate* gate = nullptr;  // getQuarnId waits at it when set

  void clientReady(int32_t port) override { calls.add("clientReady " + std::to_string(port)); }
  void getQuarnId(std::string& result, int64_t, nodemetadata::ItemType::type) override {
    if (gate != nullptr) gate->wait();
    result = "q";
  }
  int32_t getSyncPid() override { return 99; }
};

// Port 0 lets the system choose a free port, so tests do not collide; the chosen one is read from
// the server. The caller has to start the channel, or call serve itself.
std::unique_ptr<test::ServedChannel> unstarted_tcp_channel(std::shared_ptr<Sync> handler) {
  return std::make_unique<test::ServedChannel>(std::make_shared<MorvikToSyncChannelProcessor>(std::move(handler)),
                                               std::make_shared<TcpServerTransport>(0),
                                               std::make_shared<FramedTransportFactory>());
}

TEST(SimpleListeningServerTest, APortOfZeroGivesTheBoundPortBeforeServing) {
  auto handler = std::make_shared<Sync>();
  auto channel = unstarted_tcp_channel(handler);
  int port = channel->server().get_port();
  ASSERT_GT(port, 0);
  // The peer told of the port connects and sends before the loop runs; its message waits.
  test::TcpClient<sync::MorvikToSyncClient> drive(port);
  // No loop runs yet, so this returns only because the call expects no reply; the bytes wait in
  // the socket's buffer.
  drive.client.clientReady(7);
  channel->start();
  EXPECT_EQ(drive.client.getSyncPid(), 99);
  EXPECT_EQ(handler->calls.lines(), std::vector<std::string>{"clientReady 7"});
}

TEST(SimpleListeningServerTest, OneClientIsServedAtATimeAndADisconnectLetsTheNextIn) {
  auto handler = std::make_shared<Sync>();
  auto channel = unstarted_tcp_channel(handler);
  channel->start();
  test::TcpClient<sync::MorvikToSyncClient> first(channel->server().get_port());
  first.client.clientReady(1);
  EXPECT_EQ(first.client.getSyncPid(), 99);

  // The connect succeeds although the server is busy, because the kernel completes it in the
  // listening queue.
  test::TcpClient<sync::MorvikToSyncClient> second(channel->server().get_port());
  second.client.clientReady(2);  // waits in the listening queue
  first.client.clientReady(3);
  EXPECT_EQ(first.client.getSyncPid(), 99);
  // clientReady 2 was sent before clientReady 3 and is still missing, so the second connection has
  // not been read while the first one is open.
  EXPECT_EQ(handler->calls.lines(), (std::vector<std::string>{"clientReady 1", "clientReady 3"}));

  first.transport->close();
  // The second client's waiting message comes before this call on its connection, so the record
  // ends with clientReady 2.
  EXPECT_EQ(second.client.getSyncPid(), 99);
  EXPECT_EQ(handler->calls.lines(), (std::vector<std::string>{"clientReady 1", "clientReady 3", "clientReady 2"}));
}

TEST(SimpleListeningServerTest, StopEndsServeAlsoBeforeItStartsAndWhileAClientIsConnected) {
  {
    auto channel = unstarted_tcp_channel(std::make_shared<Sync>());
    // The stop has to be remembered: if serve forgot it, the next line would block the test's own
    // thread.
    channel->server().stop();
    channel->server().serve();  // returns at once
  }
  auto channel = unstarted_tcp_channel(std::make_shared<Sync>());
  channel->start();
  test::TcpClient<sync::MorvikToSyncClient> drive(channel->server().get_port());
  EXPECT_EQ(drive.client.getSyncPid(), 99);
  channel->server().stop();
  // The loop runs on another thread and may end a little after stop returns, so the test polls.
  // The client is still connected and idle, so its open connection must not hold the loop.
  EXPECT_TRUE(testing::wait_until([&] { return !channel->serving(); }));
}

class LargeDrive final : public morvik::SyncToMorvikNull {
 public:
  // Each node carries a name of 1000 bytes and a vpath of 1001, so 25000 nodes make 50,025,000
  // bytes of text, just above the 50,000,000 the test asks for.
  static constexpr int NODES = 25000;
  void fetchFSSnapshot(morvik::FSSnapshot& result) override {
    result.streamPosition = 1;
    result.rootInodeId = 1;
    result.nodes.resize(NODES);
    for (int i = 0; i < NODES; ++i) {
      auto& node = result.nodes[static_cast<std::size_t>(i)];
      node.name = std::string(1000, static_cast<char>('a' + i % 26));
      node.vpath = "/" + node.name;
      // Inode 1 is the root, so the nodes start at 2, and the last one, with i = 24999, gets
      // 25001, which is NODES + 1.
      node.inodeId = i + 2;
      node.parentId = 1;
      node.quarnId = std::to_string(i);
    }
  }
};

TEST(SimpleListeningServerTest, ASnapshotOfFiftyMegabytesPassesWithinTheReceiveTimeout) {
  auto channel = test::tcp_channel(std::make_shared<SyncToMorvikChannelProcessor>(std::make_shared<LargeDrive>()));
  test::TcpClient<morvik::SyncToMorvikClient> morvik(channel->server().get_port());
  morvik::FSSnapshot snapshot;
  morvik.client.fetchFSSnapshot(snapshot);
  ASSERT_EQ(snapshot.nodes.size(), static_cast<std::size_t>(LargeDrive::NODES));
  std::size_t text_bytes = 0;
  for (const auto& node : snapshot.nodes) text_bytes += node.name.size() + node.vpath.size();
  EXPECT_GE(text_bytes, 50u * 1000 * 1000);
  // The last node's id shows that the end of the list arrived intact, not merely that the count
  // was right.
  EXPECT_EQ(snapshot.nodes.back().inodeId, LargeDrive::NODES + 1);
  EXPECT_TRUE(morvik.transport->isOpen());
}

TEST(SimpleListeningServerTest, AClientsReceiveTimeoutClosesTheConnection) {
  auto handler = std::make_shared<Sync>();
  // Locals go in reverse order, so the gate declared after the channel is destroyed first. A
  // handler still held at the gate could otherwise keep the serving thread from ending.
  auto channel = test::tcp_channel(std::make_shared<MorvikToSyncChannelProcessor>(handler));
  test::Gate gate;  // opened (destroyed) before the channel goes away
  handler->gate = &gate;
  test::TcpClient<sync::MorvikToSyncClient> drive(channel->server().get_port(), std::chrono::milliseconds(200));
  std::string id;
  try {
    drive.client.getQuarnId(id, 1, nodemetadata::ItemType::FILE);
    ADD_FAILURE() << "the call returned";
  } catch (const TTransportException& error) {
    EXPECT_EQ(error.getType(), TTransportException::TIMED_OUT);
  }
  // The connection cannot be kept after a timeout: a late reply to getQuarnId would be read as the
  // answer to the next call.
  EXPECT_FALSE(drive.transport->isOpen());
  try {
    drive.client.getSyncPid();
    ADD_FAILURE() << "a call on the broken connection returned";
  } catch (const TTransportException& error) {
    EXPECT_EQ(error.getType(), TTransportException::NOT_OPEN);
  }
}

TEST(SimpleListeningServerTest, APeerOfAnotherUserIsRefusedAndTheNextPeerIsServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to start a peer of another user (a child that drops its privileges)";
  }
  auto handler = std::make_shared<Sync>();
  // The test keeps its own pointer to the transport, because it needs the listening descriptor to
  // ask for the bound address.
  auto server_transport = std::make_shared<TcpServerTransport>(0);
  auto channel = std::make_unique<test::ServedChannel>(std::make_shared<MorvikToSyncChannelProcessor>(handler),
                                                       server_transport, std::make_shared<FramedTransportFactory>());
  channel->start();
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  ASSERT_EQ(::getsockname(server_transport->getSocketFD(), reinterpret_cast<sockaddr*>(&address), &size), 0);

  // A framed getSyncPid call.
  auto buffer = std::make_shared<::apache::thrift::transport::TMemoryBuffer>();
  // The server reads frames, so the request is written through a framed transport, which puts the
  // length in front when the call is flushed.
  auto framed = std::make_shared<::apache::thrift::transport::TFramedTransport>(buffer);
  sync::MorvikToSyncClient(std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(framed)).send_getSyncPid();
  EXPECT_EQ(test::exchange_as_other_user(address, size, buffer->getBufferAsString()), test::PeerOutcome::REFUSED);

  test::TcpClient<sync::MorvikToSyncClient> own(channel->server().get_port());
  EXPECT_EQ(own.client.getSyncPid(), 99);
}

// A loopback connection made with plain sockets: the accepted end, or -1 when the family is not
// available here.
os::UniqueFd accepted_loopback_connection(int family, os::UniqueFd& client) {
  // The listener closes when this function returns, which leaves the accepted connection alive.
  // The other end goes out through `client`, so the caller holds both ends open while it looks
  // them up.
  os::UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof(v4);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    size = sizeof(v6);
  }
  // The port in the zeroed address is 0, so bind picks one, and getsockname writes it back into
  // `address` for the connect below.
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 1) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return os::UniqueFd();
  }
  client = os::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One thread can connect and then accept, because the kernel finishes the handshake in the
  // listening queue.
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) return os::UniqueFd();
  return os::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(SimpleListeningServerTest, TheUserOfAPeersSocketIsFoundInTheSocketTables) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    os::UniqueFd client;
    os::UniqueFd accepted = accepted_loopback_connection(family, client);
    if (!accepted) {
      // A machine without IPv6 loopback is accepted and that round skipped; a missing IPv4
      // loopback fails the test.
      EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;
    }
    // Both ends belong to this process, so the lookup has to find the same user from either side.
    EXPECT_EQ(tcp_peer_user(accepted.get()), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(tcp_peer_user(client.get()), std::optional<uid_t>(::geteuid()));
  }
  // A socket that is not TCP gives no user at all, which a caller can tell from a user id, root's
  // 0 included.
  os::UniqueFd unix_socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_EQ(tcp_peer_user(unix_socket.get()), std::nullopt);
}

TEST(SimpleListeningServerTest, ATcpClientOpenedWhileNobodyListensFails) {
  int port = 0;
  {
    // Binding and closing a probe yields a port that was free a moment ago and has no listener
    // now.
    TcpServerTransport probe(0);
    probe.listen();
    port = probe.port();
    probe.close();
  }
  auto transport = framed_client_transport("localhost", port);
  // Unlike the named-pipe client, which stays quietly closed, the TCP client throws when nobody
  // listens.
  EXPECT_THROW(transport->open(), TTransportException);
  EXPECT_FALSE(transport->isOpen());

  auto channel = test::tcp_channel(std::make_shared<MorvikToSyncChannelProcessor>(std::make_shared<Sync>()));
  TcpClientTransport client("localhost", channel->server().get_port());
  client.open();
  EXPECT_THROW(client.open(), AlreadyOpenError);
}

}  // namespace
}  // namespace quarn::ipc
