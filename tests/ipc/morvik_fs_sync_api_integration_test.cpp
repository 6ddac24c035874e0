// The drive mode's local sync API against the fake drive process over the real drive channel, with
// the cloud side's download streams (information only) and uploads against the loopback service.
// The shadow holds a real folder (the drive's folder as the file system shows it), so uploads read
// real files through the native-id guard.
#include "sync/fs_sync_api/morvik_fs_sync_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ipc/fake_drive.h"
#include "ipc/morvik_drive_channel.h"
#include "ipc/morvik_ipc.h"
#include "support/temp_dir.h"
#include "sync/adapter/local_native_state.h"
#include "sync/adapter/local_native_state_builder.h"
#include "sync/core/item_state.h"
#include "sync/core/sync_failure_reason.h"
#include "sync/fs_sync_api/quarn_fs_sync_api.h"
#include "sync/fs_sync_api/quarn_sync_api_fixture.h"
#include "sync/fs_sync_api/shadow_monitor.h"
#include "util/time_utils.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using ipc::test::eventually;
using ipc::test::FakeDrive;
using json = nlohmann::json;
using R = SyncFailureReason;

constexpr const char* kLocal = "local_2";
// Ticks in a second for the times of native states, each tick being 100 ns. The drive's messages
// and parse_to_timestamp() use whole seconds, so 1650000000 there is 16500000000000000 here.
constexpr std::int64_t kTicks = 10'000'000;

using test_support::ShadowMonitor;

// Sets up both sides of a sync. The local side is api_, which sends its changes to the fake drive
// and keeps them in shadow_; the cloud side is cloud_, which talks to the loopback service. Each
// side has its own transaction, and a content stream taken from one is handed to the other. The
// tests then compare the drive's record, the shadow and the service's requests.
class MorvikFSSyncAPITest : public test_support::QuarnSyncAPITest {
 protected:
  void SetUp() override {
    QuarnSyncAPITest::SetUp();
    ipc_ = std::make_unique<ipc::MorvikIPC>(ipc::MorvikQueues{}, nullptr, drive_.options());
    // The lambda asks ipc_ afresh at each call, so the channel follows a drive that dies and is
    // launched again.
    drive_channel_ = std::make_shared<ipc::MorvikDriveChannel>(ipc_->morvik_client(), [this] { return ipc_->connected(); });
    root_path_ = folder_.path() / "Quarn Sync";
    // The files have to be on disk before any state is built, because the native ids in the shadow
    // are made from their real inodes.
    fs::create_directories(root_path_ / "docs");
    std::ofstream(root_path_ / "docs" / "a.txt") << "local bytes";
    fs_ = std::make_shared<LocalOSFS>(root_path_.string());
    shadow_ = std::make_shared<LogicalItemShadow>(std::make_unique<LocalNativeIDItemIDMapper>());
    builder_.emplace(*fs_);
    // The root has no parent to name, hence nullopt. It is registered first, then docs, then the
    // file in it, so that an item's parent is in the shadow before the item.
    root_ = shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(builder_->native_state("", std::nullopt));
    docs_ = known("docs");
    file_ = known("docs/a.txt");
    local_monitor_.emplace(*shadow_);
    local_transaction_ = std::make_shared<ExecutorTransaction>(*local_monitor_, local_activity_);
    make_api({});
    // Uses the oracle and transaction of the base class, so cloud work does not show up in
    // local_activity_.
    cloud_ = std::make_unique<MorvikQuarnFSSyncAPI>("quarn_3", make_server_api(), root(), oracle, transaction);
  }
  void TearDown() override {
    // The two APIs go before the drive is stopped, and the base class's part is taken down last.
    // ipc_ is stopped but not reset, since the lambda in drive_channel_ still refers to it.
    api_.reset();
    cloud_.reset();
    ipc_->stop();
    QuarnSyncAPITest::TearDown();
  }

  // A test gives only the options it wants to change; the channel client and the path function are
  // filled in here. Calling it again replaces the api_ made by SetUp.
  void make_api(MorvikFSSyncAPI::Options options) {
    options.channel_client = ipc_->morvik_client();
    // Turns a path relative to the root into the one the drive is told: "docs/a.txt" becomes
    // "/Quarn Sync/docs/a.txt".
    options.get_vpath = [](std::string_view path) { return "/Quarn Sync/" + std::string(path); };
    api_ = std::make_unique<MorvikFSSyncAPI>(kLocal, shadow_, fs_, drive_channel_, local_transaction_,
                                             std::move(options));
  }

  // Registers an existing file or folder in the shadow and returns its item id. The path is
  // relative to the root, and for "docs" the parent path is empty, which means the root itself.
  ItemID known(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    // The parent's state is built only for its native id, so its own parent is left out.
    const NativeID parent_native_id = builder_->native_state(parent, std::nullopt)->native_id();
    const auto state = builder_->native_state(path, std::get<LocalNativeID>(parent_native_id));
    return shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(state);
  }
  std::int64_t inode_of(const ItemID& item_id) const {
    // The lookup is dereferenced unchecked, so the item has to be in the shadow. The inode comes
    // back signed, as the tests compare it with numbers in the drive's record.
    return static_cast<std::int64_t>(std::get<LocalNativeID>(*shadow_->native_id_for_item_id(item_id)).inode);
  }

  // Runs a command of the fake drive and waits until the drive has taken it.
  void tell_drive(const std::string& line) {
    drive_.command(line);
    // Commands travel through a folder and API calls over the connection, so nothing orders the
    // one against the other. Waiting for the folder to empty makes sure the drive knows its
    // instructions before the next call reaches it.
    ASSERT_TRUE(eventually([&] { return fs::is_empty(drive_.path() / "commands"); })) << line;
  }
  // The record's lines of `method` once there are `count` of them.
  std::vector<std::string> calls_of(const std::string& method, std::size_t count = 1) {
    // On a timeout the failure is recorded and the lines found so far are returned, which may be
    // fewer than `count`. The record is never cleared, so lines of earlier calls in the same test
    // count too.
    EXPECT_TRUE(eventually([&] { return drive_.lines_starting(method + " ").size() >= count; })) << method;
    return drive_.lines_starting(method + " ");
  }

  // A cloud file whose information the service answers with these times and package flag.
  std::shared_ptr<SyncContentStream> cloud_stream(std::int64_t seq_no, bool is_package,
                                                  const std::string& created = "2024-03-04T05:06:07Z",
                                                  const std::string& modified = "2025-06-07T08:09:10Z") {
    // The sequence number is part of the name, so streams with different numbers get files of
    // their own.
    const json uploaded = service->upload_file(alice, 0, "cloud-" + std::to_string(seq_no) + ".txt", "cloud bytes");
    const QuarnItemID id = file_id(uploaded);
    // Replaces the service's own answer for this file, so that a test can choose the times and the
    // package flag. The size 11 and the hash still fit "cloud bytes".
    service->add_fault(test_support::json_answer("GET", "/2.0/files/" + id.quarn_id, 200,
                                                 {{"type", "file"},
                                                  {"id", id.quarn_id},
                                                  {"sha1", data_sha1("cloud bytes")},
                                                  {"size", 11},
                                                  {"is_package", is_package},
                                                  {"content_created_at", created},
                                                  {"content_modified_at", modified}}));
    return cloud_->get_content_stream(id, seq_no);
  }
  // Stands for the item on the cloud side. Its id and size are chosen freely by the test and need
  // not fit the stream, which shows where a value in the drive's record came from.
  std::shared_ptr<const QuarnItemState> cloud_state(const std::string& quarn_id, std::int64_t size) {
    QuarnItemStateFields fields;
    fields.item_id = QuarnItemID(quarn_id, ItemType::FILE);
    fields.item_type = ItemType::FILE;
    fields.parent_item_id = root();
    fields.name = "n";
    fields.size = size;
    return std::make_shared<const QuarnItemState>(fields);
  }
  // A key that was begun has to be completed or canceled by the time the API call returns, on
  // failure as well as on success. Finished items are then cleared, so the next check in the same
  // test starts from an empty list.
  void expect_no_key_left() {
    EXPECT_TRUE(local_activity_.in_progress_items().empty()) << "a transaction key was left pending";
    local_activity_.clear_completed_and_canceled_items();
  }

  // Declared first and so destroyed last: the folder and the environment variable it owns have to
  // outlast ipc_, which launches the drive.
  FakeDrive drive_;
  std::unique_ptr<ipc::MorvikIPC> ipc_;
  std::shared_ptr<ipc::MorvikDriveChannel> drive_channel_;
  test_support::TempDir folder_;
  fs::path root_path_;
  std::shared_ptr<LocalOSFS> fs_;
  std::shared_ptr<LogicalItemShadow> shadow_;
  // Optional because it is built from *fs_, which exists only once SetUp has made it;
  // local_monitor_ waits for *shadow_ in the same way.
  std::optional<LocalNativeStateBuilder> builder_;
  ItemID root_;
  ItemID docs_;
  ItemID file_;
  std::optional<ShadowMonitor> local_monitor_;
  ExecutorActivity local_activity_{kLocal};
  std::shared_ptr<ExecutorTransaction> local_transaction_;
  std::unique_ptr<MorvikFSSyncAPI> api_;
  std::unique_ptr<MorvikQuarnFSSyncAPI> cloud_;
};

TEST_F(MorvikFSSyncAPITest, ACreateSendsTheCloudSizeAndContentTimesAndAFolderSizeZeroWithWholeSecondTimes) {
  // The stream's information says 11 bytes while the source state below says 4096; the size in the
  // record shows which of the two was sent.
  auto stream = cloud_stream(31, /*is_package=*/false);
  const FSAPIResult file = api_->create_item({.name = "new.txt",
                                             .item_type = ItemType::FILE,
                                             .parent_item_id = docs_,
                                             .content_stream = stream,
                                             .checksum = data_sha1("cloud bytes"),
                                             .is_locked = true,
                                             .source_item_state = cloud_state("77", 4096)});
  ASSERT_TRUE(file.succeeded()) << file.to_string();
  const std::int64_t created = parse_to_timestamp("2024-03-04T05:06:07Z");
  const std::int64_t modified = parse_to_timestamp("2025-06-07T08:09:10Z");
  const std::vector<std::string> creates = calls_of("createItem");
  ASSERT_EQ(creates.size(), 1u);
  // {0} is used twice, as the inode of docs is sent both as parent and as parentInodeId. The size
  // 4096 and the id 77 come from the source state, the two times from the stream's information.
  EXPECT_EQ(creates[0], fmt::format("createItem name=new.txt parent={0} type=FILE size=4096 created={1} modified={2} "
                                    "quarnId=77 locked=1 vpath= inode=0 parentInodeId={0}",
                                    inode_of(docs_), created, modified));
  // The new item is in the shadow under the drive's inode, its times in the ticks of native states.
  const std::optional<ItemID> created_id = shadow_->item_id_for_inode(1000, NativeItemType::FILE);
  // 1000 is the inode the fake drive answers with for this create; finding the item under it shows
  // that the drive's answer was used.
  ASSERT_TRUE(created_id);
  const std::shared_ptr<const ItemState> created_state = shadow_->get_item_state_for_item_id(*created_id);
  const auto* state = dynamic_cast<const LocalItemState*>(created_state.get());
  ASSERT_NE(state, nullptr);
  // The record above has the same time in seconds, so a missing or doubled conversion would show
  // in one of the two checks.
  EXPECT_EQ(state->content_created_at(), created * kTicks);
  EXPECT_EQ(state->content_updated_at(), modified * kTicks);
  expect_no_key_left();

  // A folder has no cloud times to pass on, so the current time is expected; the readings before
  // and after the call bound it.
  const std::int64_t before = current_utc_timestamp();
  const FSAPIResult folder =
      api_->create_item({.name = "sub", .item_type = ItemType::FOLDER, .parent_item_id = root_});
  const std::int64_t after = current_utc_timestamp();
  ASSERT_TRUE(folder.succeeded()) << folder.to_string();
  // The record still holds the file's line at index 0, so the folder's is the second.
  const std::string line = calls_of("createItem", 2)[1];
  std::int64_t folder_created = 0;
  std::int64_t folder_modified = 0;
  // %*d skips the parent's inode without counting it, which leaves two conversions. The fixed text
  // has to match as well, so a wrong type or size gives a lower count.
  ASSERT_EQ(std::sscanf(line.c_str(), "createItem name=sub parent=%*d type=FOLDER size=0 created=%ld modified=%ld",
                        &folder_created, &folder_modified),
            2)
      << line;
  // Equal times mean one clock reading for both; two readings could fall on either side of a
  // second.
  EXPECT_EQ(folder_created, folder_modified);
  EXPECT_GE(folder_created, before);
  EXPECT_LE(folder_created, after);
  expect_no_key_left();
}

TEST_F(MorvikFSSyncAPITest, AnEditReturnsTheNewNativeIdFromTheDrivesInodeAndCreationTime) {
  // Sets what the drive will answer to the edit: inode 2001 and a creation time in seconds.
  tell_drive("edit-answer 2001 1650000000");
  const FSAPIResult result = api_->edit_item({.item_id = file_,
                                             .old_item_state = shadow_->get_item_state_for_item_id(file_),
                                             .content_stream = cloud_stream(32, false),
                                             .name = "a.txt",
                                             .source_item_state = cloud_state("78", 12)});
  ASSERT_TRUE(result.succeeded()) << result.to_string();
  // The id is made of inode, type and creation time, with the time in ticks, so both values of the
  // drive's answer have to arrive for it to match.
  const LocalNativeID expected = build_local_native_id(2001, NativeItemType::FILE, 1650000000 * kTicks);
  const FieldSlot& native_id = result.target_item_updated_fields()->get(ItemStateField::NATIVE_ID);
  ASSERT_TRUE(native_id.has_value());
  EXPECT_EQ(std::get<LocalNativeID>(native_id.value()), expected);
  // The item keeps its id under the new native id.
  EXPECT_EQ(shadow_->item_id_for_native_id(NativeID(expected)), file_);
  const std::string line = calls_of("editItem")[0];
  // 12 is the size in the source state; the stream's information says 11.
  EXPECT_NE(line.find("type=FILE size=12 "), std::string::npos) << line;
  // The request names no parent, yet the message has to carry the inode of docs, where the shadow
  // holds the file.
  EXPECT_NE(line.find(fmt::format("parent={}", inode_of(docs_))), std::string::npos) << line;
  expect_no_key_left();
}

TEST_F(MorvikFSSyncAPITest, TheDrivesErrorCodesBecomeFailureReasonsOfTheLocalSide) {
  struct Row {
    std::string code;
    std::string_view reason;
  };
  const std::vector<Row> rows = {
      {"1", R::VERSION_MISMATCH},       // ITEM_CONFLICT
      {"2", R::ITEM_NAME_IN_USE},       // ITEM_NAME_IN_USE
      {"3", R::ITEM_DELETED},           // ITEM_DOESNT_EXIST
      {"4", R::VERSION_MISMATCH},       // PARENT_CONFLICT
      {"5", R::UNEXPECTED_ERROR},       // OLD_PARENT_DOESNT_EXIST
      {"6", R::ITEM_NOT_FOUND},         // NEW_PARENT_DOESNT_EXIST
      {"7", R::ITEM_NOT_FOUND},         // PARENT_DOESNT_EXIST
      {"8", R::FOLDER_NOT_EMPTY},       // NOT_EMPTY
      {"9", R::UNEXPECTED_ERROR},       // SUCCESS_NOOP outside a move
      {"10", R::UNEXPECTED_ERROR},      // NOT_IMPLEMENTED
      {"11", R::ITEM_NAME_NOT_VALID},   // ITEM_NAME_NOT_VALID
      {"none", R::UNEXPECTED_ERROR},    // no code
  };
  // Lines of earlier rows stay in the record, so row n has to wait for n deleteItem lines; waiting
  // for one would pass at once from the second row on.
  std::size_t calls = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("code " + row.code);
    tell_drive("fail deleteItem " + row.code);
    // The same item serves for each row, because a failed delete leaves it in the shadow, even
    // when the drive says that it does not exist. The move below still needs it.
    const FSAPIResult result = api_->delete_item({.item_id = file_});
    calls_of("deleteItem", ++calls);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.failure_reason(), row.reason);
    EXPECT_EQ(result.failure_source_fs_name(), "Local");
    expect_no_key_left();
  }
  // A move the drive finds already done is the no-op result, with no key left begun.
  tell_drive("fail moveItem 9");
  const FSAPIResult moved = api_->move_item(
      {.item_id = file_, .new_parent_id = TriState<ItemID>(root_), .old_parent_id = docs_});
  ASSERT_TRUE(moved.succeeded()) << moved.to_string();
  EXPECT_EQ(moved.target_item_updated_fields()->sync_event_type(), "");
  // The inodes are those of the item, the new parent and the old parent, in that order.
  EXPECT_EQ(calls_of("moveItem")[0], fmt::format("moveItem {} {} {}  ", inode_of(file_), inode_of(root_), inode_of(docs_)));
  expect_no_key_left();
  // An item the shadow does not hold is never sent.
  EXPECT_EQ(api_->delete_item({.item_id = ItemID(LocalItemID(999))}).failure_reason(), R::ITEM_DELETED);
  // The same unknown id gives a different reason when it is the parent: the parent is reported as
  // deleted, not the item.
  EXPECT_EQ(api_->create_item({.name = "x", .item_type = ItemType::FOLDER, .parent_item_id = ItemID(LocalItemID(999))})
                .failure_reason(),
            R::PARENT_ITEM_DELETED);
}

TEST_F(MorvikFSSyncAPITest, PackagesOffRefuseAPackageBeforeAnyRequest) {
  // Replaces the api_ from SetUp with one that has packages switched off; the drive and the shadow
  // stay the same.
  make_api({.mac_package_enabled = false});
  const FSAPIResult result = api_->create_item({.name = "deck.key",
                                               .item_type = ItemType::FILE,
                                               .parent_item_id = root_,
                                               .content_stream = cloud_stream(33, /*is_package=*/true),
                                               .source_item_state = cloud_state("79", 5)});
  EXPECT_EQ(result.failure_reason(), R::PACKAGE_DOWNLOAD_DISABLED);
  EXPECT_EQ(result.failure_source_fs_name(), "Local");
  // A later request reaches the drive; the refused create never did.
  ASSERT_TRUE(api_->set_item_mutability(file_, false).succeeded());
  // Waits for the later call to be in the record; only then does a missing createItem line mean
  // anything.
  calls_of("setItemMutability");
  EXPECT_TRUE(drive_.lines_starting("createItem ").empty());
  expect_no_key_left();
}

TEST_F(MorvikFSSyncAPITest, TheDriveConnectionDroppedMidRequestIsACommunicationError) {
  // The drive ends when the call arrives, so the request has been sent but no answer will come.
  tell_drive("die-on createItem");
  const FSAPIResult result =
      api_->create_item({.name = "sub", .item_type = ItemType::FOLDER, .parent_item_id = root_});
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.failure_reason(), R::COMMUNICATION_ERROR);
  EXPECT_EQ(result.failure_source_fs_name(), "Local");
  expect_no_key_left();
  // This line proves that the request reached the drive, so the error comes from the lost
  // connection and not from a drive that was away from the start.
  EXPECT_TRUE(drive_.has_line("dying in createItem"));
  // The channel comes back with a new drive, and the next request goes through.
  ASSERT_TRUE(eventually([&] { return ipc_->launch_count() >= 2 && api_->is_fs_online(); }));
  // file_ was not touched by the failed create, so it can still be deleted through the new drive.
  EXPECT_TRUE(api_->delete_item({.item_id = file_}).succeeded());
}

TEST_F(MorvikFSSyncAPITest, UploadStartAndSuccessAreReportedAroundAnUploadWithTheEventsSequenceNumber) {
  // The stream comes from the local side with sequence number 41 and is read by the cloud side's
  // create, which is how the reports to the drive get their number and path.
  const std::shared_ptr<SyncContentStream> stream = api_->get_content_stream(file_, 41);
  const FSAPIResult result = cloud_->create_item({.name = "a.txt",
                                                 .item_type = ItemType::FILE,
                                                 .parent_item_id = root(),
                                                 .content_stream = stream,
                                                 .checksum = data_sha1("local bytes")});
  ASSERT_TRUE(result.succeeded()) << result.to_string();
  EXPECT_EQ(requests_to("POST", "/api/2.0/files/content").size(), 1u);
  // The report may reach the record after create_item() has returned, so it is polled for.
  ASSERT_TRUE(eventually([&] { return !drive_.lines_starting("reportUploadSucceeded ").empty(); }));
  std::vector<std::string> reports;
  for (const std::string& line : drive_.record()) {
    // The prefix has no space after it, so it takes in both reports in the order they arrived, and
    // any other report about an upload would break the comparison below.
    if (line.rfind("reportUpload", 0) == 0) reports.push_back(line);
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"reportUploadStarting 41 /Quarn Sync/docs/a.txt",
                                               "reportUploadSucceeded 41 /Quarn Sync/docs/a.txt"}));
}

TEST_F(MorvikFSSyncAPITest, TheDriveModesDownloadStreamIsUnreadable) {
  auto stream = cloud_stream(34, false);
  stream->start();
  // start() has fetched the file's information, so the times can be had although the content
  // cannot.
  EXPECT_EQ(stream->content_created_at(), parse_to_timestamp("2024-03-04T05:06:07Z"));
  char buffer[8];
  try {
    stream->read(buffer);
    // Reached only if read() returns normally; without it the test would pass when nothing is
    // thrown.
    ADD_FAILURE() << "the stream was read";
  } catch (const SyncContentStreamException& error) {
    EXPECT_EQ(error.fs_api_result()->failure_reason(), R::UNEXPECTED_ERROR);
    EXPECT_NE(std::string(error.what()).find("Attempted to read() from 'UnreadableIO' object."), std::string::npos);
  }
  stream->close();
  // Only the file's information was asked for: the drive fetches the content itself.
  for (const auto& request : service->requests()) {
    EXPECT_FALSE(request.method == "GET" && request.path.find("/content") != std::string::npos) << request.path;
    // rfind with position 0 gives 0 only when the path begins with "/d/", the paths that serve
    // file contents.
    EXPECT_NE(request.path.rfind("/d/", 0), 0u) << request.path;
  }
  // Used directly, the body throws UnexpectedRead; through the stream above, the same attempt
  // surfaces as a SyncContentStreamException that carries a failure reason.
  UnreadableIO body;
  EXPECT_FALSE(body.readable());
  EXPECT_THROW(body.read(buffer), UnexpectedRead);
}

}  // namespace
}  // namespace quarn
