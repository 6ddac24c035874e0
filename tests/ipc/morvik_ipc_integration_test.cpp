// The drive channel's runtime against the fake drive, a real child process: the launch with the
// bound port and the token handed over off the command line, the drive's requests on their queues,
// the refusal of connections without the token, and the supervision of a drive that dies or hangs.
#include "ipc/morvik_ipc.h"

#include <gtest/gtest.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ipc/channel_processor.h"
#include "ipc/client_socket_transport.h"
#include "ipc/connection_token.h"
#include "ipc/fake_drive.h"
#include "ipc/ipc_test_support.h"
#include "support/notification_recorder.h"
#include "util/status_change_notifications.h"

namespace quarn::ipc {
namespace {

using test::eventually;
using ::apache::thrift::transport::TTransportException;

std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool ask_ready(MorvikIPC& ipc) {
  return ipc.morvik_client()->morvik([](morvik::SyncToMorvikClient& c) { return c.isReady(); });
}

class MorvikIPCTest : public ::testing::Test {
 protected:
  test::FakeDrive drive;
};

TEST_F(MorvikIPCTest, TheDriveIsLaunchedWithTheBoundPortAndItsTokenIsNotOnItsCommandLine) {
  MorvikIPC ipc(MorvikQueues{}, nullptr, drive.options());
  ASSERT_TRUE(ipc.connected());
  ASSERT_GT(ipc.sync_server_port(), 0);
  ASSERT_TRUE(ipc.drive_pid().has_value());
  const auto args = command_line(*ipc.drive_pid());
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[1], "--ipc-sender-port");
  EXPECT_EQ(args[2], std::to_string(ipc.sync_server_port()));
  EXPECT_EQ(args[3], std::string(TOKEN_FD_ARGUMENT));
  for (const auto& arg : args) EXPECT_NE(arg.size(), TOKEN_LENGTH) << arg;
  EXPECT_TRUE(drive.has_line("launched " + std::to_string(*ipc.drive_pid())));
  // The drive's server answers the client, which opened with the token.
  EXPECT_TRUE(ask_ready(ipc));
  EXPECT_TRUE(eventually([&] { return drive.has_line("isReady"); }));
}

TEST_F(MorvikIPCTest, TheDrivesRequestsReachTheirQueuesAndAnEmptyFolderFetchIsIgnored) {
  MorvikIPC ipc(MorvikQueues{}, nullptr, drive.options());
  drive.command("event 41 0 17 a.txt");
  drive.command("fetch - 3");
  drive.command("fetch folder-9 5");
  drive.command("download 7 file-3 0");

  const sync::FileLevelEvent event = ipc.fle_queue()->get(true, Seconds(20));
  EXPECT_EQ(event.eventId, 41);
  EXPECT_EQ(event.oldNode.inodeId, 0);
  EXPECT_EQ(event.newNode.inodeId, 17);
  EXPECT_EQ(event.newNode.name, "a.txt");
  EXPECT_EQ(ipc.msync_request_queue()->get(true, Seconds(20)), MsyncRequest("folder-9", 5));
  EXPECT_EQ(ipc.download_request_queue()->get(true, Seconds(20)), DownloadQueueEntry(DownloadRequest(7, "file-3")));
  // The empty fetch came before the others on the one connection: it left nothing behind.
  EXPECT_TRUE(ipc.msync_request_queue()->empty());
}

TEST_F(MorvikIPCTest, GetQuarnIdWithoutAFrameworkAnswersTheEmptyText) {
  MorvikIPC ipc(MorvikQueues{}, nullptr, drive.options());
  drive.command("getquarnid 17 FILE");
  EXPECT_TRUE(eventually([&] { return drive.has_line("quarnId 17 FILE -"); }));
}

TEST_F(MorvikIPCTest, AConnectionWithoutTheTokenIsRefusedAndASecondClientReadyChangesNothing) {
  MorvikIPC ipc(MorvikQueues{}, nullptr, drive.options());
  // The drive holds the request server's one connection; a stranger waits behind it until the
  // drive's connection ends, so each stranger is tried against a server of its own below.
  struct Case {
    std::string name;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {{"no token", std::nullopt}, {"a wrong token", std::string(TOKEN_LENGTH, 'a')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<MorvikRequestsHandler>(MorvikQueues{}, nullptr, [](int) {});
    test::ServedChannel server(std::make_shared<MorvikToSyncChannelProcessor>(handler),
                               std::make_shared<TcpServerTransport>(0, make_connection_token()),
                               std::make_shared<FramedTransportFactory>());
    server.start();
    auto socket = std::make_shared<TcpClientTransport>("localhost", server.server().get_port(),
                                                       std::chrono::seconds(20));
    socket->open();
    if (c.token) send_connection_token(*socket, *c.token);
    auto framed = std::make_shared<::apache::thrift::transport::TFramedTransport>(socket, channel_configuration());
    sync::MorvikToSyncClient stranger(std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(framed));
    EXPECT_THROW(
        {
          stranger.startFileDownload(1, "x");
          stranger.getSyncPid();
        },
        TTransportException);
  }
  // The launched drive announces another port: the client stays on the first one.
  drive.command("ready 1");
  drive.command("getquarnid 1 FOLDER");
  ASSERT_TRUE(eventually([&] { return drive.has_line("quarnId 1 FOLDER -"); }));
  EXPECT_TRUE(ask_ready(ipc));
  EXPECT_TRUE(ipc.connected());
}

TEST_F(MorvikIPCTest, AConnectionWithoutTheTokenIsRefusedByTheRequestServer) {
  MorvikIPC live(MorvikQueues{}, nullptr, drive.options());
  // The stranger waits behind the drive's connection; once the drive is killed it is accepted
  // before the relaunched drive, and refused there.
  test::TcpClient<sync::MorvikToSyncClient> stranger(live.sync_server_port(), std::chrono::seconds(20));
  drive.command("die");
  EXPECT_THROW(
      {
        stranger.client.startFileDownload(1, "x");
        stranger.client.getSyncPid();
      },
      TTransportException);
  EXPECT_TRUE(live.download_request_queue()->empty());
}

TEST_F(MorvikIPCTest, AKilledDriveIsPostedOfflineAndRelaunched) {
  test_support::NotificationRecorder<CommunicationStatusChangedNotification> statuses;
  MorvikIPCOptions options = drive.options();
  options.status_adapter_id = "local_4";
  MorvikIPC ipc(MorvikQueues{}, nullptr, options);
  const pid_t first = *ipc.drive_pid();
  drive.command("die");
  ASSERT_TRUE(eventually([&] { return ipc.launch_count() == 2 && ipc.connected(); }));
  EXPECT_NE(*ipc.drive_pid(), first);
  ASSERT_TRUE(statuses.wait_for_count(2));
  const auto received = statuses.received();
  EXPECT_EQ(received[0].fs_adapter_id(), "local_4");
  EXPECT_EQ(received[0].status(), CommunicationStatus::OFFLINE);
  EXPECT_EQ(received[1].status(), CommunicationStatus::ONLINE);
  EXPECT_TRUE(ask_ready(ipc));
}

TEST_F(MorvikIPCTest, AHungDriveFailsTheCallWithinTheTimeoutAndIsReplaced) {
  MorvikIPCOptions options = drive.options();
  options.call_timeout = std::chrono::seconds(2);
  MorvikIPC ipc(MorvikQueues{}, nullptr, options);
  const pid_t first = *ipc.drive_pid();
  drive.command("stall");
  drive.command("getquarnid 2 FILE");  // the stall has been read once this is answered
  ASSERT_TRUE(eventually([&] { return drive.has_line("quarnId 2 FILE -"); }));
  EXPECT_THROW(ask_ready(ipc), TTransportException);
  // Calls made before the new drive is connected fail at once.
  ASSERT_TRUE(eventually([&] { return ipc.launch_count() == 2 && ipc.connected(); }));
  EXPECT_NE(*ipc.drive_pid(), first);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first) + "/cmdline") &&
               command_line(first).size() == 5);
  EXPECT_TRUE(ask_ready(ipc));
}

TEST_F(MorvikIPCTest, ADriveThatNeverBecomesReadyFailsTheStartAndIsEnded) {
  { std::ofstream(drive.path() / "no-ready") << ""; }
  MorvikIPCOptions options = drive.options();
  // Long enough for a loaded machine to start the drive and let it write its record.
  options.ready_timeout = std::chrono::seconds(3);
  EXPECT_THROW(MorvikIPC(MorvikQueues{}, nullptr, options), MorvikLaunchError);
  ASSERT_EQ(drive.lines_starting("launched ").size(), 1u);
}

}  // namespace
}  // namespace quarn::ipc
