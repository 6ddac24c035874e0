// The drive mode's whole engine: the drive-mode framework built over the fake drive process (a real
// child on the real drive channel) and the loopback service over real HTTPS, with the real stores,
// queues, executors and monitors. Files made on the drive reach the service, files of the service
// reach the drive, the drive's content requests are served by the framework's downloader, the
// upload request ids grow across frameworks, and items of the drive's snapshot that the last-sync
// store does not know are synced before the events below them.
#include "sync/framework/morvik_sync_framework.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "ipc/fake_drive.h"
#include "ipc/morvik_ipc.h"
#include "support/scoped_environment_variable.h"
#include "sync/adapter/morvik_drive_parts.h"
#include "sync/framework/framework_fixture.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using ipc::test::eventually;
using ipc::test::FakeDrive;

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no such item " + path.string());
  return st.st_ino;
}

// The last number of each record line that starts with `prefix` ("reportUploadStarting <id> <vpath>").
std::vector<std::int64_t> upload_ids(const FakeDrive& drive) {
  std::vector<std::int64_t> ids;
  for (const auto& line : drive.lines_starting("reportUploadStarting ")) {
    std::istringstream fields(line.substr(std::string("reportUploadStarting ").size()));
    std::int64_t id = 0;
    fields >> id;
    ids.push_back(id);
  }
  return ids;
}

class MorvikSyncFrameworkTest : public test_support::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    settings_.emplace_back("app.enabled_local_state_store", ConfigValue(true));
    settings_.emplace_back("app.use_volume_root_as_sync_root", ConfigValue(false));
    // The drive's times are whole seconds; the ordinary folder behind this drive has finer birth
    // times, which the drive cannot report: the files' ids go without them.
    settings_.emplace_back("native_id.file_includes_creation_time_stamp", ConfigValue(false));
    write_snapshot({});
    ipc_ = std::make_unique<ipc::MorvikIPC>(ipc::MorvikQueues{}, nullptr, drive_.options());
  }
  void TearDown() override {
    destroy_framework();
    if (ipc_) ipc_->stop();
    ipc_.reset();
    FrameworkTest::TearDown();
  }

  // A snapshot line for an item below the sync folder, with its real inode.
  std::string node(const std::string& path, const std::string& parent_path) const {
    const fs::path item = local(path);
    const bool folder = fs::is_directory(item);
    const std::uint64_t parent = parent_path.empty() ? static_cast<std::uint64_t>(root_inode_) : inode_of(local(parent_path));
    const std::string vpath = "/Quarn%20Sync/" + path;
    return fmt::format("{} {} {} {} 1600000000 1600000000 {} {}", inode_of(item), parent, folder ? "FOLDER" : "FILE",
                       folder ? 0 : fs::file_size(item), vpath, item.filename().string());
  }
  // The drive's snapshot: the sync folder (the real folder's inode) with these lines below it.
  void write_snapshot(const std::vector<std::string>& lines) {
    std::ofstream out(drive_.path() / "snapshot");
    out << "root 1\n" << fmt::format("{} 1 FOLDER 0 1600000000 0 /Quarn%20Sync Quarn Sync\n", root_inode_);
    for (const auto& line : lines) out << line << "\n";
  }
  // A file-level event that creates the item at `path` (already on the disk).
  void report_create(std::int64_t event_id, const std::string& path, const std::string& parent_path) {
    const fs::path item = local(path);
    const bool folder = fs::is_directory(item);
    const std::uint64_t parent = parent_path.empty() ? static_cast<std::uint64_t>(root_inode_) : inode_of(local(parent_path));
    drive_.command(fmt::format("fle {} - {}:{}:{}:{}:1600000000:1600000000:/Quarn%20Sync/{}", event_id, inode_of(item),
                               parent, folder ? "FOLDER" : "FILE", folder ? 0 : fs::file_size(item),
                               path));
  }

  SyncFramework& build_drive_framework() {
    FrameworkArguments arguments = framework_arguments(test_support::FrameworkOptions{
        .run_mode = std::string(Modes::QUARN_DESKTOP)});
    arguments.services.drive = ipc_->engine_parts();
    framework_ = make_sync_framework(
        {get_local_fs_adapter_info(Modes::QUARN_DESKTOP), get_quarn_fs_adapter_info(Modes::QUARN_DESKTOP)},
        {arguments.local_config, arguments.quarn_config}, arguments.framework_config, oracle_,
        std::move(arguments.services));
    framework_->set_file_system_state();
    return *framework_;
  }

  test_support::ScopedEnvironmentVariable mode_{"SYNC_MODE", "QUARN_DESKTOP"};
  std::list<ScopedConfigurationOverride> settings_;
  FakeDrive drive_;
  std::unique_ptr<ipc::MorvikIPC> ipc_;
};

TEST_F(MorvikSyncFrameworkTest, TheDriveModeBuildsItsOwnFrameworkWithADownloader) {
  SyncFramework& framework = build_drive_framework();
  EXPECT_NE(dynamic_cast<MorvikSyncFramework*>(&framework), nullptr);
  EXPECT_EQ(framework.adapter(framework.local_fs_adapter_id()).sync_api_class(), "MorvikFSSyncAPI");
  EXPECT_EQ(framework.adapter(framework.quarn_fs_adapter_id()).sync_api_class(), "MorvikQuarnFSSyncAPI");
  const auto subcomponents = framework._debug_get_subcomponents();
  ASSERT_TRUE(subcomponents.has_value());
  EXPECT_TRUE(std::any_of(subcomponents->begin(), subcomponents->end(),
                          [](const auto& entry) { return entry.first == "downloader"; }));
  EXPECT_EQ(drive_.lines_starting("fetchFSSnapshot").size(), 1u);
  EXPECT_TRUE(drive_.has_line("getMsyncedFolders"));
}

TEST_F(MorvikSyncFrameworkTest, AFileMadeOnTheDriveReachesTheServiceAndTheDrivesDownloadsAreServed) {
  build_drive_framework();
  start();
  write("made-on-drive.txt", "from the drive");
  report_create(1, "made-on-drive.txt", "");
  ASSERT_TRUE(eventually([&] { return cloud_id("made-on-drive.txt").has_value(); })) << describe();
  const auto ids = upload_ids(drive_);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(fs::exists(MorvikSyncFramework::upload_request_ceiling_file()));
  ASSERT_TRUE(eventually([&] {
    return !drive_.lines_starting(fmt::format("reportUploadSucceeded {} ", ids[0])).empty();
  })) << fmt::format("{}", fmt::join(drive_.record(), "\n"));

  // The drive asks for the content of a cloud file: the framework's downloader streams it.
  const auto cloud = service->upload_file(alice, local_service::kRootId, "to-read.txt", "content for the drive");
  drive_.command(fmt::format("download 77 {} 21", cloud["id"].get<std::string>()));
  ASSERT_TRUE(eventually([&] { return drive_.file(77) == "content for the drive"; }));
  ASSERT_TRUE(eventually([&] { return !framework().has_remaining_work(); }));

  // A second framework (a restart) hands out upload ids above every id of the first.
  destroy_framework();
  build_drive_framework();
  start();
  write("second.txt", "second");
  report_create(2, "second.txt", "");
  ASSERT_TRUE(eventually([&] { return upload_ids(drive_).size() == 2; })) << describe();
  EXPECT_GT(upload_ids(drive_)[1], ids[0]);
  ASSERT_TRUE(eventually([&] { return cloud_id("second.txt").has_value(); })) << describe();
}

TEST_F(MorvikSyncFrameworkTest, AFileOfAFolderTheDriveOpenedReachesTheDrive) {
  build_drive_framework();
  start();
  drive_.command("fetch 0 9");
  service->upload_file(alice, local_service::kRootId, "from-service.txt", "made on the service");
  ASSERT_TRUE(eventually([&] { return !drive_.lines_starting("createItem name=from-service.txt ").empty(); }))
      << fmt::format("{}", fmt::join(drive_.record(), "\n"));
  EXPECT_NE(drive_.lines_starting("createItem name=from-service.txt ")[0].find("type=FILE"), std::string::npos);
}

// Items of the drive's snapshot that the last-sync store does not know (made on the drive while the
// engine was away) are created first, parents before children, so that an event below them finds
// its parent's item id.
TEST_F(MorvikSyncFrameworkTest, SnapshotItemsTheStoreDoesNotKnowAreSyncedBeforeTheEventsBelowThem) {
  write("away/inner.txt", "made while away");
  write("away/deeper/leaf.txt", "leaf");
  write_snapshot({node("away", ""), node("away/inner.txt", "away"), node("away/deeper", "away"),
                  node("away/deeper/leaf.txt", "away/deeper")});
  build_drive_framework();
  start();
  write("away/deeper/later.txt", "after the start");
  report_create(1, "away/deeper/later.txt", "away/deeper");
  for (const std::string path : {"away", "away/inner.txt", "away/deeper", "away/deeper/leaf.txt", "away/deeper/later.txt"}) {
    EXPECT_TRUE(eventually([&] { return cloud_id(path).has_value(); })) << path << "\n" << describe();
  }
  ASSERT_TRUE(eventually([&] { return !framework().has_remaining_work(); })) << describe();
  EXPECT_EQ(framework().last_sync_item_count(), 6) << describe();
  EXPECT_EQ(framework().problem_items(), (std::vector<std::pair<std::string, std::string>>{})) << describe();
  // The drive's event counts as processed once its sync event is stored.
  ASSERT_TRUE(eventually([&] { return drive_.has_line("reportFlesProcessed 1"); }));

  // Known to the store now: a restart over the same snapshot creates nothing again; the drive's next
  // event, handed out after any create of the snapshot, is the only upload.
  destroy_framework();
  service->clear_requests();
  write("after-restart.txt", "next");
  write_snapshot({node("away", ""), node("away/inner.txt", "away"), node("away/deeper", "away"),
                  node("away/deeper/leaf.txt", "away/deeper"), node("away/deeper/later.txt", "away/deeper")});
  build_drive_framework();
  start();
  report_create(2, "after-restart.txt", "");
  ASSERT_TRUE(eventually([&] { return cloud_id("after-restart.txt").has_value(); })) << describe();
  ASSERT_TRUE(eventually([&] { return !framework().has_remaining_work(); })) << describe();
  EXPECT_EQ(uploads(), 1u) << describe();
  EXPECT_EQ(requests_to("POST", "/2.0/folders").size(), 0u) << describe();
  EXPECT_EQ(framework().last_sync_item_count(), 7) << describe();
}

}  // namespace
}  // namespace quarn
