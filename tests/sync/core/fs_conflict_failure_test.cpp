/*
 * Runs failed sync events through their conflict handling and checks what is left on disk, in the
 * event and in the stored pairs. A test builds an event, passes it with a failed FSAPIResult to
 * execute, and may execute it again to follow the retries. The cloud side wins: a losing local
 * change is renamed, copied aside, merged with equal content or dropped, while a winning cloud
 * change waits for the local side. UNPROCESSED means a retry at once, UNPROCESSED_FOR_RETRY one
 * that waits for a condition.
 */
#include "sync/core/fs_conflict_failure.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_utils/byte_stream.h"
#include "desktop_utils/file_utils.h"
#include "support/notification_recorder.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/core/conflict_fs_change_notification.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/result_test_support.h"
#include "sync/core/sync_content_stream.h"

namespace quarn {
namespace {

using R = SyncFailureReason;
using S = SyncEventState;
using T = SyncEventType;
using test_support::kLocal;
using test_support::kQuarn;

// Id "0" is the cloud root, used as the parent wherever a test puts a cloud item at the top.
const QuarnItemID kQuarnRoot("0", ItemType::FOLDER);

// Builds the error details of a refused request: status 409 and a JSON body that names the kind of
// the item in the way. The doubled braces are fmt's escape for single ones, so "file" gives
// {"context_info": {"conflicts": {"type": "file"}}}.
ErrorInfo conflict_response(std::string_view type) {
  return ErrorInfo(ErrorDetails{
      {"status_code", ErrorDetailValue(std::int64_t{409})},
      {"response_data", ErrorDetailValue(fmt::format(R"({{"context_info": {{"conflicts": {{"type": "{}"}}}}}})", type))}});
}

// Tells a failed move which part of it clashed: the parent, the name or both.
ErrorInfo move_mismatch(std::string_view type) {
  return ErrorInfo(ErrorDetails{{"move_version_mismatch_type", ErrorDetailValue(std::string(type))}});
}

// Conflicts between a local side in a real sync folder and an in-memory cloud side. Local file 5
// is "a.txt" in the root; local folder 1 is "docs" (cloud "q1").
class FSConflictFailureTest : public test_support::ResultFixture {
 protected:
  FSConflictFailureTest() {
    // The folder has to exist on disk before the next lines, which read its native id. It is then
    // made known to the local monitor and stored as synced with cloud folder "q1".
    std::filesystem::create_directories(std::filesystem::path(root()) / "docs");
    local_monitor_->set_item(ItemID(LocalItemID(1)), "docs", NativeID(native_id_of_path("docs")));
    test_support::persist_synced_pair(*lsis_, kLocal, kQuarn, 1, native_id_of_path("docs"), 0, "docs", "q1", "0",
                                      ItemType::FOLDER);
  }

  // The local file 5 with its content, known to the local monitor.
  std::shared_ptr<const LocalItemState> local_file(const std::string& path, const std::string& content,
                                                   LocalItemID parent = 0) {
    // Writes first, because the native id is taken from the file on disk. Size and checksum come
    // from the content, so the state agrees with what a later read of the file finds. The item id
    // is 5 on every call, so a second call moves item 5 to the new path in the monitor.
    write_file(path, content);
    const LocalNativeID native_id = native_id_of_path(path);
    local_monitor_->set_item(ItemID(LocalItemID(5)), path, NativeID(native_id));
    return LocalItemState::make({.item_id = 5, .item_type = ItemType::FILE, .parent_item_id = parent,
                                 .name = std::filesystem::path(path).filename().string(), .content_created_at = 1,
                                 .content_updated_at = 2, .size = static_cast<std::int64_t>(content.size()),
                                 .is_deleted = false, .native_id = native_id, .checksum = data_sha1(content)});
  }

  // Stores local file 5 and cloud file "q5" as already synced, as edits, moves and renames need.
  // The file must exist, since its native id is read from the path.
  void pair_local_file(const std::string& path, LocalItemID parent = 0, const std::string& quarn_parent = "0") {
    test_support::persist_synced_pair(*lsis_, kLocal, kQuarn, 5, native_id_of_path(path), parent,
                                      std::filesystem::path(path).filename().string(), "q5", quarn_parent,
                                      ItemType::FILE);
  }

  // A cloud file at (root, name) in the cloud monitor.
  void cloud_file_at_root(const std::string& id, const std::string& name, const std::string& checksum) {
    quarn_monitor_->add_at_location(ItemID(kQuarnRoot), ItemID(QuarnItemID(id, ItemType::FILE)),
                                    QuarnNativeState::make({.native_id = QuarnNativeID(id, ItemType::FILE),
                                                            .item_type = ItemType::FILE,
                                                            .parent_native_id = QuarnNativeID("0", ItemType::FOLDER),
                                                            .name = name,
                                                            .size = 5,
                                                            .is_deleted = false,
                                                            .checksum = checksum,
                                                            .owner_id = "owner"}));
  }

  // The content stream of the failed upload of a local file.
  std::shared_ptr<ContentStream> upload_stream(const std::string& path) const {
    const auto sys_path = std::filesystem::path(root()) / path;
    // Holds the path and not an open file: opening succeeds only while the file still has that
    // name, so a retry after a rename needs a new stream.
    return std::make_shared<FileContentStream>([sys_path] { return std::make_shared<FileStream>(sys_path, O_RDONLY); });
  }

  // The cloud's refusal of a name, by default without a stream and with a file in the way.
  FSAPIResult name_in_use(std::shared_ptr<ContentStream> stream = nullptr, std::string_view type = "file") const {
    return FSAPIResult(false, R::ITEM_NAME_IN_USE, nullptr, std::move(stream), conflict_response(type),
                       std::string("Quarn"));
  }

  // The name the next try will send to the other side. "NotChanged" stands for a slot without a
  // value, where the retry leaves the name alone.
  std::string target_name(const SyncEvent& event) const {
    const FieldSlot& name = event.api_parameters()->get(ItemStateField::NAME);
    return name.has_value() ? std::get<std::string>(name.value()) : std::string("NotChanged");
  }

  // A new cloud file "q9" in the root. The flag marks its location as shared with another item of
  // the same name on the cloud side, which the shared location test relies on.
  static std::shared_ptr<SyncEvent> quarn_create(const std::string& name, bool shares_location = false) {
    SyncEvent::Options options;
    options.new_source_item_state_shares_location_on_fs = shares_location;
    return SyncEvent::create(kQuarn, T::CREATE,
                             QuarnItemState::make({.item_id = QuarnItemID("q9", ItemType::FILE), .item_type = ItemType::FILE,
                                                   .parent_item_id = kQuarnRoot, .name = name, .owner_id = "owner",
                                                   .checksum = "sha", .size = 5, .is_deleted = false}),
                             std::move(options));
  }

  test_support::NotificationRecorder<ConflictFSChangeNotification> conflicts_;
};

TEST_F(FSConflictFailureTest, ALocalCreateMeetingAnotherCloudFileIsRenamedWithTheLoginThenTheNextNumber) {
  // The checksum differs from that of "mine", so a merge is ruled out and the local file has to
  // give way.
  cloud_file_at_root("q7", "a.txt", "different");
  auto event = SyncEvent::create(kLocal, T::CREATE, local_file("a.txt", "mine"));

  execute(event, name_in_use(upload_stream("a.txt")));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"a (ann).txt", "docs"}));
  EXPECT_EQ(read_file("a (ann).txt"), "mine");
  EXPECT_EQ(target_name(*event), "a (ann).txt");
  // The rename happened on the local disk too, so the event's source state must carry the new name
  // as well as the target name. A retry would otherwise look for a file that is gone.
  EXPECT_EQ(event->new_source_item_state()->name(), TriState<std::string>("a (ann).txt"));
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED)) << "retried at once under the new name";
  ASSERT_EQ(conflicts_.count(), 1u);
  EXPECT_EQ(conflicts_.received()[0], ConflictFSChangeNotification("a.txt", "a (ann).txt", ResolutionAction::RENAME));

  // The cloud holds that name too: the next number.
  cloud_file_at_root("q8", "a (ann).txt", "different");
  // The first candidate is the login alone and numbers begin at 2. The number goes into the
  // existing suffix: "a (ann).txt" becomes "a (ann 2).txt" and not "a (ann) (ann).txt".
  execute(event, name_in_use(upload_stream("a (ann).txt")));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"a (ann 2).txt", "docs"}));
  EXPECT_EQ(target_name(*event), "a (ann 2).txt");
}

TEST_F(FSConflictFailureTest, ARenameOntoATakenConflictNameReplacesNothingAndTriesTheNextNumber) {
  cloud_file_at_root("q7", "a.txt", "different");
  // This name is taken on the local disk only and the cloud monitor does not know it, so the clash
  // shows up when the rename is tried.
  write_file("a (ann).txt", "someone else's");
  auto event = SyncEvent::create(kLocal, T::CREATE, local_file("a.txt", "mine"));

  auto result = execute(event, name_in_use());
  EXPECT_EQ(read_file("a (ann).txt"), "someone else's");
  EXPECT_EQ(read_file("a.txt"), "mine");
  // The recovery itself failed, which is kept apart from the reason of the original failure. The
  // event stays ready, and its next run moves on to number 2.
  EXPECT_EQ(result->recovery_failure_reason(), std::optional<std::string_view>(R::ITEM_NAME_IN_USE));
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED));

  execute(event, name_in_use());
  EXPECT_EQ(local_names(), (std::vector<std::string>{"a (ann 2).txt", "a (ann).txt", "docs"}));
  EXPECT_EQ(read_file("a (ann 2).txt"), "mine");
}

TEST_F(FSConflictFailureTest, ALocalCreateOfTheSameContentAsTheCloudFileIsRecordedAsSyncedWithoutUpload) {
  // Same name and same checksum: the two files are one, so local file 5 is paired with "q7" and
  // nothing is renamed, uploaded or announced.
  cloud_file_at_root("q7", "a.txt", data_sha1("same"));
  auto event = SyncEvent::create(kLocal, T::CREATE, local_file("a.txt", "same"));
  execute(event, name_in_use(upload_stream("a.txt")));
  EXPECT_TRUE(event->event_state().is(S::SUCCEEDED));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"a.txt", "docs"}));
  const auto pair = lsis_->get_opposite_item_state_by_item_id(kLocal, ItemID(LocalItemID(5)));
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->item_id(), std::optional<ItemID>(QuarnItemID("q7", ItemType::FILE)));
  EXPECT_EQ(conflicts_.count(), 0u);
}

// A local file's content as the local side hands it over.
class LocalFileStream final : public SyncContentStream {
 public:
  LocalFileStream(ItemID item_id, std::filesystem::path sys_path, std::int64_t seq_no)
      : SyncContentStream(
            std::move(item_id),
            [sys_path, seq_no](const ItemID&) {
              return StreamableObjectResult{.stream = std::make_shared<FileStream>(sys_path, O_RDONLY),
                                            .seq_no = seq_no,
                                            .adapter_id = kLocal};
            },
            seq_no) {}
  // The length is left unknown.
  std::optional<std::uint64_t> expected_content_length() override { return std::nullopt; }
};

// The executor closes an upload's stream before the result is judged, and a create that the
// preflight refused never read it: the merge reads the local file again.
TEST_F(FSConflictFailureTest, ALocalCreateRefusedBeforeItsContentWasReadIsStillMerged) {
  cloud_file_at_root("q7", "a.txt", data_sha1("same"));
  auto event = SyncEvent::create(kLocal, T::CREATE, local_file("a.txt", "same"));
  const auto sys_path = std::filesystem::path(root()) / "a.txt";
  // Lets the local side hand out a fresh stream, which is where the content comes from when the
  // upload's own stream can't be read any more.
  local_api_->content_stream = [sys_path](const ItemID& item_id, std::int64_t seq_no) {
    return std::make_shared<LocalFileStream>(item_id, sys_path, seq_no);
  };
  // Started and closed before the failure is judged, the state in which the executor leaves an
  // upload's stream.
  auto closed = std::make_shared<LocalFileStream>(ItemID(LocalItemID(5)), sys_path, event->seq_no());
  closed->start();
  closed->close();

  execute(event, name_in_use(closed));
  EXPECT_TRUE(event->event_state().is(S::SUCCEEDED));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"a.txt", "docs"}));
  const auto pair = lsis_->get_opposite_item_state_by_item_id(kLocal, ItemID(LocalItemID(5)));
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->item_id(), std::optional<ItemID>(QuarnItemID("q7", ItemType::FILE)));

  // Other content is no merge, however it is read.
  cloud_file_at_root("q8", "b.txt", data_sha1("theirs"));
  // Here the result carries no stream at all, so the content has to come from the local side. The
  // checksums of "mine" and "theirs" differ, and the event must not count as synced.
  auto other = SyncEvent::create(kLocal, T::CREATE, local_file("b.txt", "mine"));
  local_api_->content_stream = [sys_path = std::filesystem::path(root()) / "b.txt"](const ItemID& item_id,
                                                                                     std::int64_t seq_no) {
    return std::make_shared<LocalFileStream>(item_id, sys_path, seq_no);
  };
  execute(other, name_in_use());
  EXPECT_FALSE(other->event_state().is(S::SUCCEEDED));
}

TEST_F(FSConflictFailureTest, AConflictWithACloudFolderIsNoMergeButARename) {
  cloud_file_at_root("q7", "a.txt", data_sha1("same"));
  auto event = SyncEvent::create(kLocal, T::CREATE, local_file("a.txt", "same"));
  // The cloud says that a folder holds the name. Equal content of a file with that name in the
  // monitor must then not lead to a merge.
  execute(event, name_in_use(upload_stream("a.txt"), "folder"));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"a (ann).txt", "docs"}));
}

// While the cloud's report of the file is awaited (the event feed may be backing off for minutes
// after an outage), the event waits past its count of tries, the pause doubling from 3 s up to a
// minute; once its total wait time is spent it settles the conflict as a true one instead of
// waiting for ever.
TEST_F(FSConflictFailureTest, AnAwaitedCloudFileThatNeverAppearsEndsInARenameOnceTheWaitBudgetIsSpent) {
  // The cloud monitor knows no "a.txt" although the cloud reports the name as taken, so there is
  // nothing yet to compare with.
  auto event = SyncEvent::create(kLocal, T::CREATE, local_file("a.txt", "same"));
  // Each pause is twice the one before, capped at 60: 3, 6, 12, 24, 48, then 96 is cut to 60 and
  // stays there.
  const std::vector<double> waits{3, 6, 12, 24, 48, 60, 60};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    // The previous round left the event waiting for its retry. It is put back by hand as if the
    // pause were over, so the test doesn't really wait.
    if (i > 0) local_queue_->update_sync_event(event, S(S::UNPROCESSED));
    auto result = execute(event, name_in_use(upload_stream("a.txt")));
    ASSERT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY));
    const auto& details = *result->retry_condition_details();
    EXPECT_EQ(details.retry_condition(), RetryCondition::WAIT_TIME);
    EXPECT_EQ(std::get<double>(details.condition_details().at("wait_time")), waits[i]);
    // Nothing may be renamed while it is still open whether the cloud file has the same content.
    EXPECT_EQ(local_names(), (std::vector<std::string>{"a.txt", "docs"}));
  }
  EXPECT_GT(event->retry_count(), 3) << "past the count of tries of other failures";
  // Sets the total wait time to its limit directly. The next failure then finds no time left and
  // takes the rename path, after which the event is ready at once.
  event->set_retry_wait_time_total(event->retry_wait_time_total_limit());
  local_queue_->update_sync_event(event, S(S::UNPROCESSED));
  execute(event, name_in_use(upload_stream("a.txt")));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"a (ann).txt", "docs"}));
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED));
}

TEST_F(FSConflictFailureTest, ACloudCreateMeetingALocalNameWaitsAsTheWinnerUntilTheLocalSideIsIdle) {
  // The event comes from the cloud and is the winner, so it is the local side that has to clear
  // the name.
  auto event = quarn_create("a.txt");
  auto result = execute(event, FSAPIResult(false, R::ITEM_NAME_IN_USE, nullptr, nullptr, std::nullopt, std::string("Local")));
  ASSERT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY));
  const auto& details = *result->retry_condition_details();
  EXPECT_EQ(details.retry_condition(), RetryCondition::RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE);
  // Taken by reference from the result, which keeps the backoff alive. Every next() uses up a
  // step, so the two calls below read the first pause of 1 second and then the one of 5.
  auto& backoff = *std::get<std::shared_ptr<Backoff>>(details.condition_details().at("backoff"));
  EXPECT_EQ(backoff.next(), std::optional<double>(1.0));
  EXPECT_EQ(backoff.next(), std::optional<double>(5.0));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"docs"})) << "the winner touches nothing";

  // Its retries used up: not failed while the local side is busy, failed once it is idle.
  event->set_retry_count(3);
  local_monitor_->work = true;
  quarn_queue_->update_sync_event(event, S(S::UNPROCESSED));
  execute(event, FSAPIResult(false, R::ITEM_NAME_IN_USE));
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY));
  local_monitor_->work = false;
  quarn_queue_->update_sync_event(event, S(S::UNPROCESSED));
  execute(event, FSAPIResult(false, R::ITEM_NAME_IN_USE));
  EXPECT_TRUE(event->event_state().is(S::FAILED));
}

TEST_F(FSConflictFailureTest, ASharedLocationTakesTheOwnersNameAsOneValidComponent) {
  struct Case {
    std::optional<std::string> owner;
    std::string expected;
  };
  // The owner's name must not lead out of the folder. Separators and leading dots go, so "../x"
  // leaves "x" and "/etc/passwd" leaves "etcpasswd". From ".." nothing is left and the word
  // "conflict" steps in. Without an owner the login "ann" is used.
  for (const Case& c : {Case{"Bob", "a (Bob).txt"}, Case{"../x", "a (x).txt"}, Case{"/etc/passwd", "a (etcpasswd).txt"},
                        Case{"..", "a (conflict).txt"}, Case{std::nullopt, "a (ann).txt"}}) {
    SCOPED_TRACE(c.expected);
    // The events of all cases concern the same item "q9", so each case starts with empty queues.
    reset_queues();
    quarn_api_->owner_name = c.owner;
    auto event = quarn_create("a.txt", /*shares_location=*/true);
    execute(event, FSAPIResult(false, R::ITEM_NAME_IN_USE));
    EXPECT_EQ(target_name(*event), c.expected);
    EXPECT_EQ(event->new_source_item_state()->name(), TriState<std::string>("a.txt")) << "only the target name changes";
    EXPECT_TRUE(event->event_state().is(S::UNPROCESSED));
  }
}

// A name in use is resolved for creates, but an edit doesn't choose a name: it fails with its
// reason kept, and no rename is tried.
TEST_F(FSConflictFailureTest, ALocalEditMeetingANameInUseStaysFailed) {
  auto state = local_file("a.txt", "mine");
  auto event = SyncEvent::create(kLocal, T::EDIT, state, {.old_native_id = NativeID(native_id_of_path("a.txt"))});
  execute(event, name_in_use());
  EXPECT_TRUE(event->event_state().is(S::FAILED));
  EXPECT_EQ(event->event_state().reason(), R::ITEM_NAME_IN_USE);
}

// The local edit loses, but its content must not be lost. It is copied to the conflict name, while
// "a.txt" stays in place under its own name for the cloud's version. With the copy made, nothing
// is left to upload and the event succeeds.
TEST_F(FSConflictFailureTest, ALocalEditMeetingAVersionMismatchLeavesOneConflictCopyAndCountsAsDone) {
  auto state = local_file("a.txt", "my edit");
  pair_local_file("a.txt");
  auto event = SyncEvent::create(kLocal, T::EDIT, state, {.old_native_id = NativeID(native_id_of_path("a.txt"))});
  execute(event, FSAPIResult(false, R::VERSION_MISMATCH));
  EXPECT_TRUE(event->event_state().is(S::SUCCEEDED));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"a (ann).txt", "a.txt", "docs"}));
  EXPECT_EQ(read_file("a (ann).txt"), "my edit");
  ASSERT_EQ(conflicts_.count(), 1u);
  EXPECT_EQ(conflicts_.received()[0], ConflictFSChangeNotification("a.txt", "a (ann).txt", ResolutionAction::COPY));

  // The same conflict again with the same contents: the previous copy serves.
  auto again = SyncEvent::create(kLocal, T::EDIT, state, {.old_native_id = NativeID(native_id_of_path("a.txt"))});
  // One earlier try of a conflict name is set, yet no "a (ann 2).txt" appears, because the
  // existing copy already has the same content.
  again->set_conflict_name_retry_count(1);
  execute(again, FSAPIResult(false, R::VERSION_MISMATCH));
  EXPECT_TRUE(again->event_state().is(S::SUCCEEDED));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"a (ann).txt", "a.txt", "docs"}));
  // The reused copy is still announced, under the name it already has.
  ASSERT_EQ(conflicts_.count(), 2u);
  EXPECT_EQ(conflicts_.received()[1].new_name(), "a (ann).txt");
}

TEST_F(FSConflictFailureTest, AConflictCopyNeverReplacesAnExistingFile) {
  auto state = local_file("a.txt", "my edit");
  pair_local_file("a.txt");
  // Other content under the conflict name, so the file can't serve as the copy and must not be
  // overwritten either.
  write_file("a (ann).txt", "keep me");
  auto event = SyncEvent::create(kLocal, T::EDIT, state, {.old_native_id = NativeID(native_id_of_path("a.txt"))});
  auto result = execute(event, FSAPIResult(false, R::VERSION_MISMATCH));
  EXPECT_EQ(read_file("a (ann).txt"), "keep me");
  EXPECT_EQ(result->recovery_failure_reason(), std::optional<std::string_view>(R::ITEM_NAME_IN_USE));
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED)) << "the next number, at once";

  // The failed try counted, so this run picks number 2, and only now does the event succeed.
  execute(event, FSAPIResult(false, R::VERSION_MISMATCH));
  EXPECT_EQ(read_file("a (ann 2).txt"), "my edit");
  EXPECT_TRUE(event->event_state().is(S::SUCCEEDED));
}

TEST_F(FSConflictFailureTest, ALosingMoveIsSplitByItsMismatchType) {
  struct Case {
    std::string_view mismatch;
    std::string_view state;
    std::string name;       // the retry's target name
    bool parent_retried;    // whether the retry still moves
  };
  // A local move of a.txt from the root into docs, renamed to b.txt on the way.
  auto state = local_file("docs/b.txt", "x", 1);
  // The pair is stored with the default parent 0, the root that the file was moved out of.
  pair_local_file("docs/b.txt");
  // Only the part that clashed is given up. With MOVE_ONLY the retry sends the name without the
  // parent, with RENAME_ONLY the parent without the name. With FULL no part is left to send, so
  // the event counts as done and its parameters stay as they were.
  for (const Case& c : {Case{MoveVersionMismatchType::MOVE_ONLY, S::UNPROCESSED, "b.txt", false},
                        Case{MoveVersionMismatchType::RENAME_ONLY, S::UNPROCESSED, "NotChanged", true},
                        Case{MoveVersionMismatchType::FULL, S::SUCCEEDED, "b.txt", true}}) {
    SCOPED_TRACE(c.mismatch);
    reset_queues();
    // The old location differs from the new state in both parent and name, so this one event is a
    // move and a rename together.
    auto event = SyncEvent::create(kLocal, T::MOVE, state,
                                   {.old_location = ItemLocation{ItemID(LocalItemID(0)), std::string("a.txt")}});
    execute(event, FSAPIResult(false, R::VERSION_MISMATCH, nullptr, nullptr, move_mismatch(c.mismatch)));
    EXPECT_TRUE(event->event_state().is(c.state)) << event->event_state().to_string();
    EXPECT_EQ(target_name(*event), c.name);
    EXPECT_EQ(!event->api_parameters()->get(ItemStateField::PARENT_ITEM_ID).is_not_changed(), c.parent_retried);
  }
}

// A cloud delete is the winner, so at first it waits like a cloud create whose name is taken.
TEST_F(FSConflictFailureTest, ACloudDeleteMeetingAVersionMismatchWinsAndFailsAtLastAsItemDeleted) {
  SyncEvent::Options options;
  options.old_location = ItemLocation{ItemID(kQuarnRoot), std::string("a.txt")};
  options.old_native_id = NativeID(QuarnNativeID("q5", ItemType::FILE));
  auto event = SyncEvent::create(
      kQuarn, T::DELETE,
      QuarnItemState::make({.item_id = QuarnItemID("q5", ItemType::FILE), .item_type = ItemType::FILE,
                            .parent_item_id = kQuarnRoot, .name = "a.txt", .owner_id = "owner", .checksum = "sha",
                            .size = 5, .is_deleted = false}),
      std::move(options));
  auto result = execute(event, FSAPIResult(false, R::VERSION_MISMATCH));
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY));
  EXPECT_EQ(result->retry_condition_details()->retry_condition(), RetryCondition::RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE);

  // With the retries used up and the local side idle, the event fails for good. The reason becomes
  // ITEM_DELETED in place of the version mismatch that the result carried.
  event->set_retry_count(3);
  quarn_queue_->update_sync_event(event, S(S::UNPROCESSED));
  execute(event, FSAPIResult(false, R::VERSION_MISMATCH));
  EXPECT_TRUE(event->event_state().is(S::FAILED));
  EXPECT_EQ(event->event_state().reason(), R::ITEM_DELETED);
}

// The rename loses against a newer cloud version and is dropped: the event succeeds without any
// move request to the cloud.
TEST_F(FSConflictFailureTest, ALocalRenameMeetingAVersionMismatchCountsAsDoneWithoutRenamingTheCloudItem) {
  auto state = local_file("b.txt", "x");
  pair_local_file("b.txt");
  auto event = SyncEvent::create(kLocal, T::RENAME, state);
  execute(event, FSAPIResult(false, R::VERSION_MISMATCH));
  EXPECT_TRUE(event->event_state().is(S::SUCCEEDED));
  EXPECT_TRUE(quarn_api_->moves.empty());
  // The stored cloud state still exists and carries the local name.
  EXPECT_EQ(lsis_->get_opposite_item_state_by_item_id(kLocal, ItemID(LocalItemID(5)))->name(), TriState<std::string>("b.txt"));
}

}  // namespace
}  // namespace quarn
