// The downloader between the loopback service (real HTTPS) and the fake drive (a real child
// process): exact blocks and offsets, newest request first, the error reasons, offline, a body
// that breaks or comes short, and a drive killed in the middle of a download.
#include "ipc/downloader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipc/fake_drive.h"
#include "ipc/morvik_ipc.h"
#include "support/api_test_support.h"
#include "support/notification_recorder.h"
#include "util/network/fake_backoff_clock.h"
#include "util/network/loopback_fixture.h"
#include "util/notification_center.h"
#include "util/status_change_notifications.h"

namespace quarn::ipc {
namespace {

using local_service::FaultRule;
using local_service::TransportFault;
using test::eventually;

// Content whose every block differs, so that a block sent at a wrong offset shows.
std::string content_of_size(std::size_t size) {
  // Byte i is i * 131 plus the block number, modulo 256. As 65536 is a multiple of 256, the first
  // term repeats in each block and only i / 65536 tells blocks apart: the first byte is 0 in block
  // 0 and 1 in block 1. Blocks would start to repeat after 256 of them; 10 MiB has 160.
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
  return content;
}

// Joins three parties for each test: the loopback service that holds the files, the fake drive
// that MorvikIPC launches, and the Downloader between them. A request enters as a command to the
// drive, reaches the downloader through the queue of ipc, and its result is read back from the
// drive's record. No test looks at the blocks inside the downloader itself.
class DownloaderTest : public test_support::LoopbackServiceTest {
 protected:
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    // The factory below reads this member through `this` when it is called, so a test can change
    // the token for a downloader it creates later.
    access_token = token;
    configure_service_addresses();
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    options.clock = std::make_shared<test_support::FakeBackoffClock>();
    // A constant keeps whatever the network layer derives from its random source the same in each
    // run.
    options.random = [] { return 0.5; };
    // The port is known only from the running service, so this has to come after the base class's
    // SetUp.
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    network = std::make_shared<NetworkLayer>(options);
    alice = service->user_id("alice@example.com");
    // Must exist before the downloader, which is built from its request queue and its client.
    ipc = std::make_unique<MorvikIPC>(MorvikQueues{}, nullptr, drive.options());
    downloader = std::make_unique<Downloader>(
        ipc->download_request_queue(), ipc->morvik_client(),
        [this](QuarnServerAPI::NetworkDownCallback down, QuarnServerAPI::AuthenticationFailedCallback failed) {
          return std::make_unique<QuarnServerAPI>(
              std::move(down), std::move(failed), false,
              QuarnServerAPIOptions{.session = std::make_shared<test_support::FixedToken>(access_token),
                                    .network = network,
                                    .mode = &QuarnServerAPIMode::drive()});
        });
    downloader->control(SyncControl::START);
  }
  void TearDown() override {
    // The downloader uses the queue and client of ipc, so it goes first. Both are reset here, not
    // left to the member destructors, because those run only after the base class's TearDown.
    downloader.reset();
    ipc.reset();
    LoopbackServiceTest::TearDown();
  }

  std::string upload(const std::string& name, const std::string& content) {
    return service->upload_file(alice, 0, name, content)["id"].get<std::string>();
  }
  // Asks for the file and waits until the downloader has answered it.
  void download(std::int64_t request, const std::string& quarn_id, std::size_t size) {
    drive.command(fmt::format("download {} {} {}", request, quarn_id, size));
    // On a timeout ASSERT_TRUE leaves only this helper; the calling test records the failure and
    // goes on with its next line.
    ASSERT_TRUE(eventually([&] { return answered(request); })) << request;
  }
  // The drive has the whole file or an error for the request.
  bool answered(std::int64_t request) {
    // The first recorded block already counts as an answer, so a test with a file of several
    // blocks also needs settle() or a check of the size. The space after the number keeps request
    // 1 from matching the lines of request 10.
    return !drive.lines_starting(fmt::format("reportDownloadError {} ", request)).empty() ||
           !drive.lines_starting(fmt::format("sendFileData {} ", request)).empty();
  }
  std::vector<std::string> blocks_of(std::int64_t request) {
    return drive.lines_starting(fmt::format("sendFileData {} ", request));
  }
  std::vector<std::string> errors_of(std::int64_t request) {
    return drive.lines_starting(fmt::format("reportDownloadError {} ", request));
  }
  // Speaks only for the downloader: the drive may still be handling blocks it was sent, which is
  // what settle() waits for as well.
  bool idle() { return eventually([&] { return !downloader->has_work(); }); }
  // Waits until the downloader has finished its requests and the drive has handled every message
  // sent before (one connection, in order: a call answered after them).
  void settle(Downloader& serving) {
    // The downloader is a parameter because a test may run one of its own in place of the
    // fixture's.
    ASSERT_TRUE(eventually([&] { return !serving.has_work(); }));
    ASSERT_TRUE(ipc->morvik_client()->morvik([](morvik::SyncToMorvikClient& c) { return c.isReady(); }));
  }

  std::string access_token;  // the facade's token: the signed-in user's unless a test changes it
  // Declared before ipc, so it is built first and destroyed last: it owns the folder and the
  // environment variable that a drive launched by ipc relies on.
  test::FakeDrive drive;
  std::shared_ptr<NetworkLayer> network;
  local_service::Id alice = 0;
  std::unique_ptr<MorvikIPC> ipc;
  std::unique_ptr<Downloader> downloader;
};

TEST_F(DownloaderTest, FilesTravelInExactBlocksAtTheirOffsets) {
  struct Case {
    std::size_t size;
    std::vector<std::string> blocks;  // "<offset> <length>"
  };
  std::vector<std::string> ten_mib;
  // With the 65536-byte blocks of the other cases this gives 160 lines, the last at offset
  // 10420224.
  for (std::size_t offset = 0; offset < 10 * 1024 * 1024; offset += BUFFER_SIZE) {
    ten_mib.push_back(fmt::format("{} {}", offset, BUFFER_SIZE));
  }
  const std::vector<Case> cases = {
      {0, {}},
      {65536, {"0 65536"}},
      {65537, {"0 65536", "65536 1"}},
      {10 * 1024 * 1024, ten_mib},
  };
  std::int64_t request = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ++request;
    const std::string content = content_of_size(c.size);
    const std::string id = upload(fmt::format("f{}.bin", c.size), content);
    // An empty file produces no sendFileData line and no error, so download() would wait for it in
    // vain. A second request serves as the sign instead.
    if (c.size == 0) {
      drive.command(fmt::format("download {} {} 0", request, id));
      // One connection, in order: once a later request is answered, the empty file was served.
      const std::string marker = upload("marker.txt", "m");
      // Adding 1000 keeps the marker clear of the numbers of the cases: request 101 gets marker
      // 1101.
      download(request + 1000, marker, 1);
    } else {
      download(request, id, c.size);
    }
    // Needed before the blocks are compared, since download() returns at the first one and 65537
    // bytes take two.
    settle(*downloader);
    std::vector<std::string> blocks;
    for (const auto& line : blocks_of(request)) blocks.push_back(line.substr(fmt::format("sendFileData {} ", request).size()));
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_TRUE(errors_of(request).empty());
    // file() returns an empty string for a missing file too, so the comparison would prove nothing
    // for size 0.
    if (c.size > 0) {
      // Compared inside EXPECT_TRUE so that a failure does not print up to 10 MiB of content.
      EXPECT_TRUE(drive.file(request) == content);
    }
  }
}

TEST_F(DownloaderTest, RequestsQueuedWhileTheWorkerWaitsAreServedNewestFirst) {
  const std::string id = upload("a.txt", "abc");
  // Holding the worker lets the three requests pile up; otherwise it could serve the first before
  // the last arrives and the order would prove nothing.
  downloader->control(SyncControl::PAUSE);
  for (int request = 1; request <= 3; ++request) drive.command(fmt::format("download {} {} 3", request, id));
  ASSERT_TRUE(eventually([&] { return ipc->download_request_queue()->qsize() == 3; }));
  EXPECT_TRUE(downloader->has_work());
  EXPECT_TRUE(drive.lines_starting("sendFileData").empty());
  downloader->control(SyncControl::RESUME);
  ASSERT_TRUE(eventually([&] { return drive.lines_starting("sendFileData").size() == 3; }));
  // The fields are request, offset and length, so "sendFileData 3 0 3" is the whole of "abc" for
  // request 3, the last one asked for.
  EXPECT_EQ(drive.lines_starting("sendFileData"),
            (std::vector<std::string>{"sendFileData 3 0 3", "sendFileData 2 0 3", "sendFileData 1 0 3"}));
  EXPECT_TRUE(idle());
}

TEST_F(DownloaderTest, RefusalsGivePermissionOrNoReasonAndTheNextRequestIsServed) {
  const std::string locked = upload("locked.txt", "secret");
  const std::string good = upload("good.txt", "fine");
  FaultRule permission;
  permission.method = "GET";
  // The rule names the information path of this one file, so the other downloads of the test are
  // not refused.
  permission.path = "/2.0/files/" + locked;
  permission.status = 403;
  permission.code = "access_denied_insufficient_permissions";
  service->add_fault(permission);
  download(1, locked, 6);
  EXPECT_EQ(errors_of(1), std::vector<std::string>{"reportDownloadError 1 1"});  // PERMISSION

  download(2, "987654321", 4);  // no such file
  // "unset" is not the same as 0, which stands for UNKNOWN: here the reason has to be left out of
  // the message altogether.
  EXPECT_EQ(errors_of(2), std::vector<std::string>{"reportDownloadError 2 unset"});

  download(3, good, 4);
  EXPECT_EQ(drive.file(3), "fine");
}

TEST_F(DownloaderTest, WhileOfflineEveryRequestFailsAtOnceWithUnknown) {
  const std::string id = upload("a.txt", "abc");
  NotificationCenter::get_shared_instance().notify(CommunicationStatusChangedNotification("quarn_3", CommunicationStatus::OFFLINE));
  // Counted after the upload, so that the comparison below covers the download alone.
  const auto before = service->requests().size();
  download(1, id, 3);
  EXPECT_EQ(errors_of(1), std::vector<std::string>{"reportDownloadError 1 0"});  // UNKNOWN
  // The service is still up and would answer; an equal count shows that the downloader failed the
  // request without asking it.
  EXPECT_EQ(service->requests().size(), before);
  // The same downloader has to pick up the change back, without a restart.
  NotificationCenter::get_shared_instance().notify(CommunicationStatusChangedNotification("quarn_3", CommunicationStatus::ONLINE));
  download(2, id, 3);
  EXPECT_EQ(drive.file(2), "abc");
}

TEST_F(DownloaderTest, ABodyThatBreaksOrComesShortIsReportedAndTheNextRequestIsServed) {
  // Four full blocks of 65536 and one of 37856. A body cut at 70000 therefore still holds one full
  // block, with 4464 bytes after it.
  const std::string content = content_of_size(300000);
  const std::string id = upload("big.bin", content);
  struct Case {
    std::string name;
    TransportFault transport;
    std::vector<std::string> reasons;  // as the drive records them; each is UNKNOWN to it
  };
  TransportFault broken;
  broken.drop = TransportFault::Drop::mid_body;
  TransportFault short_body;
  short_body.truncate_body = 70000;
  // A break is UNKNOWN when the body's read fails, and left out when the service's answer already
  // failed (the network layer may read ahead of the stream); a short body is found only at its end.
  const std::vector<Case> cases = {{"broken mid-body", broken, {"0", "unset"}},
                                   {"shorter than the file", short_body, {"0"}}};
  std::int64_t request = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultRule rule;
    rule.method = "GET";
    rule.path = "/d/*";
    rule.times = -1;
    rule.transport = c.transport;
    const int fault = service->add_fault(rule);
    ++request;
    drive.command(fmt::format("download {} {} {}", request, id, content.size()));
    // Waits for the error itself and not through download(), which would be content with a block
    // sent before the body broke.
    ASSERT_TRUE(eventually([&] { return !errors_of(request).empty(); }));
    // Removed before the next case, so that the two faults never overlap and the last download
    // meets none.
    service->remove_fault(fault);
    const auto errors = errors_of(request);
    ASSERT_EQ(errors.size(), 1u);
    const std::string prefix = fmt::format("reportDownloadError {} ", request);
    EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), errors[0].substr(prefix.size())), c.reasons.end())
        << errors[0];
  }
  download(99, id, content.size());
  // download() may return after the first of the five blocks, so the size is polled before the
  // content is compared.
  ASSERT_TRUE(eventually([&] { return drive.file(99).size() == content.size(); }));
  EXPECT_TRUE(drive.file(99) == content);
}

TEST_F(DownloaderTest, ARefusedAccessTokenAsksForASessionRenewal) {
  // Created before the request, so that the notification cannot be sent before anyone records it.
  test_support::NotificationRecorder<AuthenticationStatusChangedNotification> statuses;
  const std::string id = upload("a.txt", "abc");
  // Both downloaders take from the same queue; the fixture's has to stop first, or it could serve
  // the request with the valid token.
  downloader->control(SyncControl::STOP);
  access_token = "not-a-token";
  // A local object, so it is destroyed at the end of the test body, before TearDown resets the ipc
  // whose queue and client it uses.
  auto renewing = std::make_unique<Downloader>(
      ipc->download_request_queue(), ipc->morvik_client(),
      [this](QuarnServerAPI::NetworkDownCallback down, QuarnServerAPI::AuthenticationFailedCallback failed) {
        return std::make_unique<QuarnServerAPI>(
            std::move(down), std::move(failed), false,
            QuarnServerAPIOptions{.session = std::make_shared<test_support::FixedToken>(access_token),
                                  .network = network,
                                  .mode = &QuarnServerAPIMode::drive()});
      });
  renewing->control(SyncControl::START);
  download(1, id, 3);
  ASSERT_TRUE(statuses.wait_for_count(1));
  EXPECT_EQ(statuses.received()[0].status(), AuthenticationStatus::AUTH_FAILED);
  EXPECT_EQ(statuses.received()[0].fs_adapter_id(), "");
  EXPECT_EQ(errors_of(1), std::vector<std::string>{"reportDownloadError 1 unset"});
}

TEST_F(DownloaderTest, ADriveKilledMidDownloadIsRelaunchedAndTheDownloadIsAskedForAgain) {
  const std::string content = content_of_size(10 * 1024 * 1024);
  const std::string id = upload("big.bin", content);
  test_support::NotificationRecorder<CommunicationStatusChangedNotification> statuses;
  // 200000 bytes are three full blocks (196608) and 3392 bytes more, so the drive dies with the
  // greater part of the 160 blocks still to come.
  drive.command("die-after-bytes 200000");
  drive.command(fmt::format("download 5 {} {}", id, content.size()));
  // The first launch counts too, so 2 means exactly one relaunch.
  ASSERT_TRUE(eventually([&] { return ipc->launch_count() == 2 && ipc->connected(); }));
  // The downloader heard that the drive is back before the new drive asks again.
  ASSERT_TRUE(statuses.wait_for_count(2));
  EXPECT_EQ(statuses.received()[1].status(), CommunicationStatus::ONLINE);
  drive.command("rerequest");
  ASSERT_TRUE(eventually([&] { return drive.has_line("rerequest 5"); }));
  // The size alone could be reached while the downloader is still finishing the request, so both
  // conditions have to hold together.
  ASSERT_TRUE(eventually([&] { return drive.file(5).size() == content.size() && !downloader->has_work(); }));
  EXPECT_TRUE(drive.file(5) == content);
  EXPECT_TRUE(errors_of(5).empty());
  // The worker has to survive the calls that failed when the drive died.
  EXPECT_TRUE(downloader->is_running());
}

// A paused worker leaves at the stop flag without taking the entry that would wake it: the entry
// is removed, and the request that waited meanwhile is served by the next downloader of the queue.
TEST_F(DownloaderTest, AStoppedPausedWorkerLeavesOnlyItsWaitingRequestsForTheNextDownloader) {
  const std::string id = upload("a.txt", "abc");
  downloader->control(SyncControl::PAUSE);
  drive.command(fmt::format("download 1 {} 3", id));
  ASSERT_TRUE(eventually([&] { return ipc->download_request_queue()->qsize() == 1; }));
  downloader->control(SyncControl::STOP);
  // Read straight after STOP without polling: by the time control() returns, the worker must have
  // left and the wake-up entry must be gone.
  EXPECT_EQ(ipc->download_request_queue()->snapshot(), std::vector<DownloadQueueEntry>{DownloadRequest(1, id)});
  // The count has to agree with the snapshot; a removed entry that still counted as unfinished
  // would make it 2.
  EXPECT_EQ(ipc->download_request_queue()->unfinished_tasks(), 1u);
  auto next = std::make_unique<Downloader>(
      ipc->download_request_queue(), ipc->morvik_client(),
      [this](QuarnServerAPI::NetworkDownCallback down, QuarnServerAPI::AuthenticationFailedCallback failed) {
        return std::make_unique<QuarnServerAPI>(
            std::move(down), std::move(failed), false,
            QuarnServerAPIOptions{.session = std::make_shared<test_support::FixedToken>(access_token),
                                  .network = network,
                                  .mode = &QuarnServerAPIMode::drive()});
      });
  next->control(SyncControl::START);
  ASSERT_TRUE(eventually([&] { return answered(1); }));
  // A second request shows that the new downloader goes on working after the one it inherited.
  download(2, id, 3);
  settle(*next);
  EXPECT_EQ(drive.file(1), "abc");
  EXPECT_EQ(drive.file(2), "abc");
  EXPECT_TRUE(next->is_running());
}

TEST_F(DownloaderTest, StopWakesAWaitingWorkerAndAPauseAfterStopDoesNothing) {
  downloader->control(SyncControl::STOP);
  downloader->control(SyncControl::PAUSE);
  // STOP is final: had the later PAUSE been accepted, the state would have changed.
  EXPECT_EQ(downloader->control_state(), SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN);
  EXPECT_TRUE(idle());
  // Neither control call may leave an entry of its own behind in the queue.
  EXPECT_TRUE(ipc->download_request_queue()->empty());
}

}  // namespace
}  // namespace quarn::ipc
