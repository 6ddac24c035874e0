// Named pipes as Unix-domain sockets in the user's runtime folder: where they live and with which
// rights, the quiet open of a client while nobody listens, stale and live sockets at the path, and
// the refusal of a peer of another user.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "ipc/channel_processor.h"
#include "ipc/ipc_test_support.h"
#include "ipc/transport.h"

namespace quarn::ipc {
namespace {

using ::apache::thrift::transport::TTransportException;

// Checks where a named pipe's socket lives, who may reach it, and what clients and servers do when
// the path is missing, stale, taken or no socket at all. The handler answers processId with 1234,
// so a test that gets this number back knows that its call went through a real socket to the
// server it started. The named-pipe tests first make a private runtime folder, because pipe paths
// are derived from it; the test with another user's peer puts its socket into a temporary folder
// instead.
class Engine final : public ui::UIToSyncNull {
 public:
  test::CallLog calls;
  int32_t processId() override {
    calls.add("processId");
    return 1234;
  }
};

std::shared_ptr<UIToSyncChannelProcessor> engine_processor(std::shared_ptr<Engine> engine) {
  return std::make_shared<UIToSyncChannelProcessor>(std::move(engine));
}

// A socket file at `path` that nobody serves: bound, then closed.
void make_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // Bind creates the file, and closing the descriptor does not remove it. As nothing listens on
  // it, a later connect is refused, which differs from a path that does not exist.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  ::close(fd);
}

mode_t mode_of(const std::filesystem::path& path) {
  // lstat looks at the entry itself, so a symbolic link to a socket would not pass for a socket.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(NamedPipeTest, APipeIsAPrivateSocketInThePipesFolderOfTheRuntimeFolder) {
  test::PrivateRuntimeDir runtime_dir;
  const std::string name = "{A29235D8-3901-4106-A4BA-55DB54F97B90}";
  std::filesystem::path path = named_pipe_path(name);
  EXPECT_EQ(path, runtime_dir.path() / "quarn-sync" / "pipes" / name);
  // The folder has to exist with these rights before any server is made. The mask drops the file
  // type bits that mode_of also returns.
  EXPECT_EQ(mode_of(path.parent_path()) & 0777, 0700u);
  {
    NamedPipeServerTransport server(name);
    server.listen();
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 0777, 0600u);
    server.close();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(NamedPipeTest, ANameThatIsNoPlainFileNameIsRefused) {
  test::PrivateRuntimeDir runtime_dir;
  // Joined to the pipes folder, "." would name the folder itself, ".." its parent, and "../escape"
  // a path outside it.
  for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(named_pipe_path(name), std::invalid_argument);
  }
}

TEST(NamedPipeTest, AClientOpenedWhileNobodyListensStaysQuietlyClosed) {
  test::PrivateRuntimeDir runtime_dir;
  NamedPipeClientTransport absent("{nobody}");
  // An absent server is no exception here, so a caller has to ask isOpen after open.
  EXPECT_NO_THROW(absent.open());
  EXPECT_FALSE(absent.isOpen());

  make_stale_socket(named_pipe_path("{stale}"));
  NamedPipeClientTransport stale("{stale}");
  EXPECT_NO_THROW(stale.open());
  EXPECT_FALSE(stale.isOpen());
  uint8_t byte = 0;
  // The quiet ends at the first use: writing to the unopened transport throws.
  EXPECT_THROW(stale.write(&byte, 1), TTransportException);
}

TEST(NamedPipeTest, OpeningAClientTwiceFailsWithAlreadyOpen) {
  test::PrivateRuntimeDir runtime_dir;
  auto channel = test::pipe_channel(engine_processor(std::make_shared<Engine>()), "{engine}");
  NamedPipeClientTransport client("{engine}");
  client.open();
  ASSERT_TRUE(client.isOpen());
  EXPECT_THROW(client.open(), AlreadyOpenError);
  EXPECT_TRUE(client.isOpen());
  client.close();
  EXPECT_FALSE(client.isOpen());
  EXPECT_NO_THROW(client.close());
}

TEST(NamedPipeTest, AStaleSocketIsReplacedAndALiveOneOrAFileIsLeftAlone) {
  test::PrivateRuntimeDir runtime_dir;
  make_stale_socket(named_pipe_path("{engine}"));
  auto engine = std::make_shared<Engine>();
  // Binding to an existing path fails, so this channel can serve only if the stale file was
  // removed first.
  auto channel = test::pipe_channel(engine_processor(engine), "{engine}");

  // A second server on the same pipe does not take it from the first.
  NamedPipeServerTransport second("{engine}");
  EXPECT_THROW(second.listen(), TTransportException);
  // The client connects after the failed listen, so its answer shows that the path still leads to
  // the first server.
  test::PipeClient<ui::UIToSyncClient> ui("{engine}");
  ASSERT_TRUE(ui.transport->isOpen());
  EXPECT_EQ(ui.client.processId(), 1234);

  std::filesystem::path file = named_pipe_path("{file}");
  { std::ofstream(file) << "data"; }
  NamedPipeServerTransport on_file("{file}");
  EXPECT_THROW(on_file.listen(), TTransportException);
  EXPECT_EQ(test_support::read_file(file), "data");
}

TEST(NamedPipeTest, AClientThatDisconnectsLetsTheNextOneIn) {
  test::PrivateRuntimeDir runtime_dir;
  auto engine = std::make_shared<Engine>();
  auto channel = test::pipe_channel(engine_processor(engine), "{engine}");
  // The same server takes all three rounds, so its loop must return to accepting after each close.
  for (int i = 0; i < 3; ++i) {
    test::PipeClient<ui::UIToSyncClient> ui("{engine}");
    ASSERT_TRUE(ui.transport->isOpen());
    EXPECT_EQ(ui.client.processId(), 1234);
    ui.transport->close();
  }
  EXPECT_EQ(engine->calls.lines().size(), 3u);
}

// The bytes of a processId call, made before the fork (the child only writes and reads).
std::string process_id_request() {
  // send_processId writes the request without waiting for a reply, so a memory buffer can take the
  // socket's place. The bytes are unframed, like the plain transport of the server they go to.
  auto buffer = std::make_shared<::apache::thrift::transport::TMemoryBuffer>();
  ui::UIToSyncClient client(std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(buffer));
  client.send_processId();
  return buffer->getBufferAsString();
}

TEST(NamedPipeTest, APeerOfAnotherUserIsRefusedAndTheNextPeerIsServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to start a peer of another user (a child that drops its privileges)";
  }
  test_support::TempDir folder;
  // Open to everyone, so that only the peer check stands between the other user and the server.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  std::filesystem::path path = folder / "engine.sock";
  auto engine = std::make_shared<Engine>();
  auto channel = std::make_unique<test::ServedChannel>(engine_processor(engine),
                                                       std::make_shared<UnixSocketServerTransport>(path),
                                                       std::make_shared<::apache::thrift::transport::TTransportFactory>());
  // The chmod needs the socket file, so the transport must be bound before the channel starts.
  // Connecting to a Unix socket takes write permission, which 0666 gives to the other user.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  channel->start();

  sockaddr_storage address{};
  auto& unix_address = reinterpret_cast<sockaddr_un&>(address);
  unix_address.sun_family = AF_UNIX;
  std::strcpy(unix_address.sun_path, path.c_str());
  EXPECT_EQ(test::exchange_as_other_user(address, sizeof(sockaddr_un), process_id_request()),
            test::PeerOutcome::REFUSED);
  // The refusal comes before any message is handled, so the handler has seen no call.
  EXPECT_TRUE(engine->calls.lines().empty());

  auto transport = std::make_shared<UnixSocketClientTransport>(path);
  transport->open();
  ASSERT_TRUE(transport->isOpen());
  ui::UIToSyncClient own(std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(transport));
  EXPECT_EQ(own.processId(), 1234);
}

}  // namespace
}  // namespace quarn::ipc
