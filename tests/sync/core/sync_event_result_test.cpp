/*
 * Checks how the outcome of a sync event, given as an FSAPIResult, turns into the event's next
 * state, its retry condition and what is stored about both sides. A typical test builds an event
 * on local item 5 or cloud file q5, passes it with the outcome to execute, then looks at the
 * event, the returned result, the item store, the metrics or the held workers. An event keeps its
 * retry count between executions, so tests that fail one event repeatedly release it from its
 * waiting state before executing it again. Two tests skip that path: one asks the factory directly
 * for each reason's result class, and the last calls a plain string function.
 */
#include "sync/core/sync_event_result.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop_utils/enum.h"
#include "support/recording_app_metric_sink.h"
#include "sync/core/result_test_support.h"
#include "util/app_metric_sink.h"

namespace quarn {
namespace {

using R = SyncFailureReason;
using S = SyncEventState;
using T = SyncEventType;
using test_support::kLocal;
using test_support::kQuarn;

// The item sits directly in the cloud root "0". A folder gets size 0 and no checksum, while a file
// gets size 5 and checksum "sha", so both kinds carry consistent fields.
std::shared_ptr<const ItemState> quarn_state(const std::string& id, const std::string& name, bool folder = false) {
  const ItemType type = folder ? ItemType::FOLDER : ItemType::FILE;
  return QuarnItemState::make({.item_id = QuarnItemID(id, type), .item_type = type,
                               .parent_item_id = QuarnItemID("0", ItemType::FOLDER), .name = name, .owner_id = "owner",
                               .checksum = folder ? std::optional<std::string>() : std::optional<std::string>("sha"),
                               .size = folder ? 0 : 5, .is_deleted = false});
}

// An event of the type on file 5 ("a.txt" in the root) of the local side, or cloud file "q5".
std::shared_ptr<SyncEvent> event_of(std::string_view side, std::string_view type) {
  // LocalEvents::of_type has no branch for RENAME and would fall through to a LOCK_CHANGE event,
  // so this type has to be caught before the call below. The event carries no old location.
  if (side == kLocal && type == T::RENAME)
    return SyncEvent::create(kLocal, T::RENAME, test_support::local_state(5, 0, "a.txt"));
  if (side == kLocal) return test_support::LocalEvents::of_type(type, 5, 0, "a.txt");
  // Only MOVE, DELETE and EDIT need details of the old item. The other cloud types are created
  // with these options left empty.
  SyncEvent::Options options;
  // The old parent is the same root as the new one, so this MOVE changes only the name, from "old"
  // to "a.txt". The local MOVE of of_type has the same shape.
  if (type == T::MOVE) options.old_location = ItemLocation{ItemID(QuarnItemID("0", ItemType::FOLDER)), "old"};
  if (type == T::DELETE) {
    options.old_location = ItemLocation{ItemID(QuarnItemID("0", ItemType::FOLDER)), "a.txt"};
    options.old_native_id = NativeID(QuarnNativeID("q5", ItemType::FILE));
  }
  // The old native ID names the same q5 as the item itself, so the edit does not look like a
  // replacement by another file.
  if (type == T::EDIT) options.old_native_id = NativeID(QuarnNativeID("q5", ItemType::FILE));
  return SyncEvent::create(kQuarn, type, quarn_state("q5", "a.txt"), std::move(options));
}

// Used for trace messages only. Any side other than the local one is printed as "quarn".
std::string_view side_name(std::string_view side) { return side == kLocal ? "local" : "quarn"; }

// Adds a recording metric sink to the result fixture. The sink is installed globally, and gtest
// builds a new fixture object for each test, so every test starts with an empty recording and the
// destructor uninstalls the sink before the next one.
class SyncEventResultTest : public test_support::ResultFixture {
 protected:
  SyncEventResultTest() { set_app_metric_sink(metrics_); }
  ~SyncEventResultTest() override { set_app_metric_sink(nullptr); }

  // Hands a waiting event back as the retry condition manager would.
  void release(const std::shared_ptr<SyncEvent>& event) {
    // The change goes through the queue that holds the event instead of being set on the event, so
    // the queue takes part in the transition. The retry count is left alone, which is what lets
    // the repeated-failure tests reach their limits.
    queue_of(*event)->update_sync_event(event, S(S::UNPROCESSED));
  }

  std::shared_ptr<test_support::RecordingAppMetricSink> metrics_ = std::make_shared<test_support::RecordingAppMetricSink>();
};

// The table lists each reason with the class that must handle it. Reasons without special handling
// share DefaultSyncEventResult, and so does NONE, the reason of a success.
TEST_F(SyncEventResultTest, EveryFailureReasonMapsToExactlyOneResultClass) {
  const std::map<std::string_view, std::string_view> expected = {
      {R::NONE, "DefaultSyncEventResult"},
      {R::FORBIDDEN_BY_UNKNOWN_POLICY, "DefaultSyncEventResult"},
      {R::ITEM_NAME_NOT_VALID, "DefaultSyncEventResult"},
      {R::ITEM_NAME_TOO_LONG, "DefaultSyncEventResult"},
      {R::ITEM_LOCKED_AGAINST_DOWNLOADS, "DefaultSyncEventResult"},
      {R::ITEM_TOO_LARGE, "DefaultSyncEventResult"},
      {R::NOT_IMPLEMENTED, "DefaultSyncEventResult"},
      {R::QUOTA_EXCEEDED, "DefaultSyncEventResult"},
      {R::PARENT_ITEM_UNSYNCED, "DefaultSyncEventResult"},
      {R::UNEXPECTED_ERROR, "DefaultSyncEventResult"},
      {R::TERMS_OF_SERVICE_REQUIRED, "DefaultSyncEventResult"},
      {R::SYNC_TEMP_FOLDER_CREATE_FAILURE, "DefaultSyncEventResult"},
      {R::PACKAGE_DOWNLOAD_DISABLED, "DefaultSyncEventResult"},
      {R::LEGACY_PACKAGE_DOWNLOAD_DISABLED, "DefaultSyncEventResult"},
      {R::POSTPONE_ON_MIGRATION, "DefaultSyncEventResult"},
      {R::TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED, "DefaultSyncEventResult"},
      {R::TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED, "DefaultSyncEventResult"},
      {R::ACCESS_EXCEPTION_EKM, "DefaultSyncEventResult"},
      {R::DEPENDENCY_FAILED, "DefaultSyncEventResult"},
      {R::AUTHENTICATION_ERROR, "AuthenticationError"},
      {R::COMMUNICATION_ERROR, "CommunicationError"},
      {R::TRANSIENT_ERROR, "TransientFailure"},
      {R::BAD_REQUEST_ERROR, "TransientFailure"},
      {R::BAD_DIGEST, "TransientFailure"},
      {R::ITEM_NOT_FOUND, "ItemNotFoundFailure"},
      {R::OPPOSITE_ITEM_NOT_FOUND, "ItemNotFoundFailure"},
      {R::RATE_LIMIT, "RateLimit"},
      {R::RETRY_AFTER, "RetryAfter"},
      {R::USER_CONSENT_REQUIRED, "UserConsentRequired"},
      {R::PERMISSION_ERROR, "PermissionErrorHandler"},
      {R::ITEM_LOCKED, "PermissionErrorHandler"},
      {R::ITEM_DELETED, "ItemDeleted"},
      {R::FORBIDDEN_BY_PALISOR_POLICY, "PalisorBlocked"},
      {R::OPPOSITE_ITEM_DELETED, "OppositeItemDeleted"},
      {R::PARENT_ITEM_DELETED, "ParentItemDeleted"},
      {R::FOLDER_NOT_EMPTY, "FolderNotEmpty"},
      {R::CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE, "CannotMakeCollaboratedSubFolderPrivate"},
      {R::ITEM_NAME_IN_USE, "NameInUse"},
      {R::VERSION_MISMATCH, "VersionMismatch"},
  };
  // A reason added to the enum breaks this count until it gets a row in the table. The second
  // count catches a reason listed twice, because a map keeps just one entry per key and would end
  // up with 38.
  ASSERT_EQ(enum_size<R>(), 39u);
  ASSERT_EQ(expected.size(), 39u);
  SyncEventResultFactory factory(make_context());
  for (const auto& entry : R::enum_entries_) {
    SCOPED_TRACE(entry.value);
    // The success flag is true for NONE alone, so flag and reason agree in every outcome handed to
    // the factory.
    auto result = factory.create(event_of(kLocal, T::CREATE), FSAPIResult(entry.value == R::NONE, entry.value));
    ASSERT_NE(result, nullptr);
    // The equal counts do not prove that the keys match. A reason without a row makes at() throw
    // here, which fails the test.
    EXPECT_EQ(result->class_name(), expected.at(entry.value));
  }
}

// One row of the table below. An empty `condition` has two meanings: for an event that ends
// UNPROCESSED it stands for an immediate retry, and for one that ends FAILED or SUCCEEDED it means
// no retry details at all.
struct FirstFailureCase {
  std::string_view reason;
  std::string_view side;
  std::string_view type;
  std::string_view state;                      // the plain state the event ends in
  std::optional<std::string_view> condition;  // the retry condition it waits on
  // Seconds, compared only when `condition` is set as well.
  std::optional<double> wait_time = std::nullopt;
  // NONE marks a failure that is treated as a success. The state's reason is then not compared,
  // and the result must still report the original reason.
  std::string_view recorded_reason = {};       // the reason the state carries (default: `reason`)
};

// The first failure of an event: the next state and the retry condition, by reason, side and type.
TEST_F(SyncEventResultTest, AFirstFailureLeadsToTheNextStateAndRetryConditionOfItsReason) {
  using RC = RetryCondition;
  // The same reason can lead to different ends depending on side and type. PERMISSION_ERROR fails
  // a local EDIT at once but lets a cloud EDIT wait 3 seconds, and ITEM_DELETED fails a local EDIT
  // while a local RENAME or MOVE counts as done.
  const std::vector<FirstFailureCase> cases = {
      {R::TRANSIENT_ERROR, kLocal, T::EDIT, S::UNPROCESSED_FOR_RETRY, RC::WAIT_TIME, 3.0},
      {R::BAD_REQUEST_ERROR, kQuarn, T::CREATE, S::UNPROCESSED_FOR_RETRY, RC::WAIT_TIME, 3.0},
      {R::BAD_DIGEST, kQuarn, T::EDIT, S::UNPROCESSED_FOR_RETRY, RC::WAIT_TIME, 3.0},
      {R::AUTHENTICATION_ERROR, kLocal, T::CREATE, S::UNPROCESSED, std::nullopt},
      {R::COMMUNICATION_ERROR, kQuarn, T::MOVE, S::UNPROCESSED, std::nullopt},
      {R::ITEM_NOT_FOUND, kLocal, T::MOVE, S::UNPROCESSED_FOR_RETRY, RC::RATE_LIMIT},
      {R::OPPOSITE_ITEM_NOT_FOUND, kQuarn, T::EDIT, S::UNPROCESSED_FOR_RETRY, RC::RATE_LIMIT},
      {R::RATE_LIMIT, kLocal, T::CREATE, S::UNPROCESSED_FOR_RETRY, RC::RATE_LIMIT},
      {R::USER_CONSENT_REQUIRED, kLocal, T::DELETE, S::UNPROCESSED_FOR_RETRY, RC::WAIT_TIME, 1.0},
      {R::PERMISSION_ERROR, kLocal, T::EDIT, S::FAILED, std::nullopt},
      {R::PERMISSION_ERROR, kQuarn, T::EDIT, S::UNPROCESSED_FOR_RETRY, RC::WAIT_TIME, 3.0},
      {R::ITEM_LOCKED, kLocal, T::RENAME, S::FAILED, std::nullopt},
      {R::ITEM_LOCKED, kQuarn, T::RENAME, S::UNPROCESSED_FOR_RETRY, RC::WAIT_TIME, 3.0},
      {R::ITEM_DELETED, kLocal, T::EDIT, S::FAILED, std::nullopt},
      {R::ITEM_DELETED, kQuarn, T::EDIT, S::SUCCEEDED, std::nullopt, std::nullopt, R::NONE},
      {R::ITEM_DELETED, kLocal, T::RENAME, S::SUCCEEDED, std::nullopt, std::nullopt, R::NONE},
      {R::ITEM_DELETED, kLocal, T::MOVE, S::SUCCEEDED, std::nullopt, std::nullopt, R::NONE},
      {R::ITEM_DELETED, kQuarn, T::DELETE, S::SUCCEEDED, std::nullopt, std::nullopt, R::NONE},
      // A CREATE cannot meet a deleted item: what is gone is its parent on the other side.
      {R::ITEM_DELETED, kLocal, T::CREATE, S::FAILED, std::nullopt, std::nullopt, R::PARENT_ITEM_DELETED},
      {R::ITEM_DELETED, kQuarn, T::CREATE, S::FAILED, std::nullopt, std::nullopt, R::PARENT_ITEM_DELETED},
      {R::FORBIDDEN_BY_PALISOR_POLICY, kLocal, T::CREATE, S::FAILED, std::nullopt},
      {R::FORBIDDEN_BY_PALISOR_POLICY, kLocal, T::RENAME, S::SUCCEEDED, std::nullopt, std::nullopt, R::NONE},
      {R::OPPOSITE_ITEM_DELETED, kLocal, T::EDIT, S::FAILED, std::nullopt},
      {R::PARENT_ITEM_DELETED, kQuarn, T::CREATE, S::FAILED, std::nullopt},
      {R::FOLDER_NOT_EMPTY, kLocal, T::DELETE, S::FAILED, std::nullopt},
      {R::CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE, kLocal, T::MOVE, S::FAILED, std::nullopt},
      {R::QUOTA_EXCEEDED, kLocal, T::CREATE, S::FAILED, std::nullopt},
      {R::DEPENDENCY_FAILED, kQuarn, T::CREATE, S::FAILED, std::nullopt},
      {R::UNEXPECTED_ERROR, kLocal, T::LOCK_CHANGE, S::FAILED, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.reason, side_name(c.side), c.type));
    // All cases reuse local item 5 or cloud file q5, so without a reset the events of earlier
    // cases would still be around when the next one is executed.
    reset_queues();
    auto event = event_of(c.side, c.type);
    auto result = execute(event, FSAPIResult(false, c.reason, nullptr, nullptr, std::nullopt, std::string("Quarn")));
    const S state = event->event_state();
    EXPECT_TRUE(state.is(c.state)) << state.to_string();
    // For ITEM_DELETED on a CREATE this is PARENT_ITEM_DELETED, expected in both the state and the
    // result. For ITEM_DELETED on a cloud EDIT it is NONE, so the check on the result falls back
    // to ITEM_DELETED.
    const std::string_view recorded = c.recorded_reason.empty() ? c.reason : c.recorded_reason;
    if (state.is(S::FAILED) || state.is(S::UNPROCESSED_FOR_RETRY)) {
      EXPECT_EQ(state.reason(), recorded);
    }
    EXPECT_EQ(result->failure_reason(), recorded == R::NONE ? c.reason : recorded);
    const auto& details = result->retry_condition_details();
    // Three outcomes are told apart here: a wait on a named condition, which must also have
    // counted one retry, an immediate retry, and an end state without retry details.
    if (c.condition) {
      ASSERT_NE(details, nullptr);
      EXPECT_EQ(details->retry_condition(), *c.condition);
      if (c.wait_time) {
        EXPECT_DOUBLE_EQ(std::get<double>(details->condition_details().at("wait_time")), *c.wait_time);
      }
      EXPECT_EQ(event->retry_count(), 1);
    } else if (state.is(S::UNPROCESSED)) {
      ASSERT_NE(details, nullptr);
      EXPECT_EQ(details->retry_condition(), RetryCondition::IMMEDIATE);
    } else {
      EXPECT_EQ(details, nullptr);
    }
    // The limits are expected on failed events too, not just on waiting ones: 3 retries and 3600
    // seconds of waiting in total. Events that succeeded are left out.
    if (!state.is(S::SUCCEEDED)) {
      EXPECT_EQ(event->retry_count_limit(), 3);
      EXPECT_DOUBLE_EQ(event->retry_wait_time_total_limit(), 3600);
    }
  }
  // The table has two rows with this reason, a CREATE and a RENAME. A total of one therefore also
  // shows that the failed CREATE asks for no recovery.
  EXPECT_EQ(quarn_monitor_->palisor_recoveries().size(), 1u) << "the blocked RENAME asks the cloud monitor to recover";
}

TEST_F(SyncEventResultTest, ASuccessRecordsTheMetricPersistsThePairAndSucceedsInTheQueue) {
  auto event = event_of(kLocal, T::CREATE);
  auto target = quarn_state("q5", "a.txt");
  // The outcome carries the fields of the cloud item q5, which is how the result learns what to
  // store as the counterpart of local item 5.
  execute(event, FSAPIResult(true, R::NONE,
                             std::shared_ptr<const SyncEventUpdatedFields>(target->get_sync_event_updated_fields(T::CREATE))));
  EXPECT_TRUE(event->event_state().is(S::SUCCEEDED));
  // Looking up the cloud item by the local ID works only if the two were stored as a pair, so this
  // covers the link as well as the item.
  const auto stored = lsis_->get_opposite_item_state_by_item_id(kLocal, ItemID(LocalItemID(5)));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->item_id(), target->item_id());
  const auto metrics = metrics_->metrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].metric_type, "SYNC_EVENT_RESULT");
  EXPECT_EQ(metrics[0].module, "sync_event_result");
  EXPECT_EQ(metrics[0].extra_tags.at("status"), "success");
  EXPECT_EQ(metrics[0].extra_tags.at("failure_reason"), "NONE");
  EXPECT_EQ(metrics[0].extra_tags.at("sync_event_type"), "CREATE");
}

// The outcome carries updated fields just as in the test above. That nothing is written is
// therefore due to the two flags and not to missing data.
TEST_F(SyncEventResultTest, ANoOpExecutionRecordsNoMetricAndWritesNothing) {
  auto event = event_of(kLocal, T::EDIT);
  auto target = quarn_state("q5", "a.txt");
  execute(event,
          FSAPIResult(true, R::NONE, std::shared_ptr<const SyncEventUpdatedFields>(target->get_sync_event_updated_fields(T::CREATE))),
          {.should_update_last_sync_item_store = false, .should_record_result_metric = false});
  EXPECT_TRUE(event->event_state().is(S::SUCCEEDED));
  EXPECT_EQ(lsis_->get_opposite_item_state_by_item_id(kLocal, ItemID(LocalItemID(5))), nullptr);
  EXPECT_TRUE(metrics_->metrics().empty());
}

// Failures 1 to 3 raise the retry count to 1, 2 and 3 and leave the event waiting. The fourth
// finds the count at its limit of 3, so the event fails and keeps the transient error as its
// reason.
TEST_F(SyncEventResultTest, ATransientErrorRetriesThreeTimesAndTheFourthFailureFails) {
  auto event = event_of(kLocal, T::EDIT);
  for (int failure = 1; failure <= 4; ++failure) {
    SCOPED_TRACE(failure);
    if (failure > 1) release(event);
    execute(event, FSAPIResult(false, R::TRANSIENT_ERROR));
    if (failure < 4) {
      EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY));
      EXPECT_EQ(event->retry_count(), failure);
    } else {
      EXPECT_TRUE(event->event_state().is(S::FAILED));
      EXPECT_EQ(event->event_state().reason(), R::TRANSIENT_ERROR);
    }
  }
}

// Six failures go well past the limit of 3 that ends a transient error at its fourth, yet the
// event keeps waiting.
TEST_F(SyncEventResultTest, ARateLimitIsNotFailedForItsCountButForTheTotalWaited) {
  auto event = event_of(kLocal, T::CREATE);
  for (int failure = 1; failure <= 6; ++failure) {
    if (failure > 1) release(event);
    execute(event, FSAPIResult(false, R::RATE_LIMIT));
    EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY)) << failure;
  }
  release(event);
  // Sets the total straight to the limit of 3600 seconds instead of waiting that long. The next
  // failure is then the one that ends the event.
  event->set_retry_wait_time_total(3600);
  execute(event, FSAPIResult(false, R::RATE_LIMIT));
  EXPECT_TRUE(event->event_state().is(S::FAILED));
  EXPECT_EQ(event->event_state().reason(), R::RATE_LIMIT);
}

// The three times lie 10 seconds ahead, 20 seconds ahead and 5 seconds in the past. They give a
// wait of exactly 10 seconds, a failure, and a return to UNPROCESSED without a wait.
TEST_F(SyncEventResultTest, ARetryAfterWaitsUpToFifteenSecondsRetriesAtOnceWhenPastAndFailsBeyond) {
  struct Case {
    std::chrono::seconds ahead;
    std::string_view state;
    std::optional<double> wait;
  };
  for (const Case& c : {Case{std::chrono::seconds(10), S::UNPROCESSED_FOR_RETRY, 10.0},
                        Case{std::chrono::seconds(20), S::FAILED, std::nullopt},
                        Case{std::chrono::seconds(-5), S::UNPROCESSED, std::nullopt}}) {
    SCOPED_TRACE(c.ahead.count());
    auto event = event_of(kQuarn, T::CREATE);
    // The detail holds a point in time and not a duration. It is built from the fixture's own
    // clock, so the expected wait can be compared with an exact number.
    const ErrorDetails details{{"retry-after", ErrorDetailValue(utc_now() + c.ahead)}};
    auto result = execute(event, FSAPIResult(false, R::RETRY_AFTER, nullptr, nullptr, ErrorInfo(details)));
    EXPECT_TRUE(event->event_state().is(c.state)) << event->event_state().to_string();
    if (c.wait) {
      EXPECT_DOUBLE_EQ(std::get<double>(result->retry_condition_details()->condition_details().at("wait_time")), *c.wait);
    }
  }
}

TEST_F(SyncEventResultTest, AUserConsentWaitIsNeverExhausted) {
  auto event = event_of(kLocal, T::DELETE);
  for (int failure = 1; failure <= 8; ++failure) {
    if (failure > 1) release(event);
    execute(event, FSAPIResult(false, R::USER_CONSENT_REQUIRED));
    // An assertion that stops the test, because the next round releases the event and that makes
    // sense only while it is waiting.
    ASSERT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY)) << failure;
  }
}

TEST_F(SyncEventResultTest, AnItemNotFoundOnTheLocalSideIsNotFailedWhileTheLocalMonitorHasWork) {
  // A cloud event whose target (the local side) did not find the item.
  auto event = event_of(kQuarn, T::MOVE);
  // Puts the event at its limit from the start, so the next failure would normally be its last.
  // Only the pending work of the local monitor keeps it waiting.
  event->set_retry_count(3);
  event->set_retry_count_limit(3);
  local_monitor_->work = true;
  execute(event, FSAPIResult(false, R::ITEM_NOT_FOUND));
  EXPECT_TRUE(event->event_state().is(S::UNPROCESSED_FOR_RETRY));
  release(event);
  // The same event and the same failure now end in FAILED, which shows that the monitor's work
  // made the difference and not the reason.
  local_monitor_->work = false;
  execute(event, FSAPIResult(false, R::ITEM_NOT_FOUND));
  EXPECT_TRUE(event->event_state().is(S::FAILED));
}

TEST_F(SyncEventResultTest, AnIgnoredCloudEditRecordsTheLocalSideAsIfApplied) {
  test_support::persist_synced_pair(*lsis_, kLocal, kQuarn, 5, LocalNativeID{1005, NativeItemType::FILE, 1}, 0, "a.txt",
                                    "q5", "0", ItemType::FILE);
  // Must be read before the execution, since the test compares this state with the one stored
  // afterwards.
  const auto before = lsis_->get_item_state_by_item_id(kLocal, ItemID(LocalItemID(5)));
  auto event = event_of(kQuarn, T::EDIT);
  execute(event, FSAPIResult(false, R::ITEM_DELETED));
  EXPECT_TRUE(event->event_state().is(S::SUCCEEDED));
  const auto after = lsis_->get_item_state_by_item_id(kLocal, ItemID(LocalItemID(5)));
  ASSERT_NE(after, nullptr);
  // The edit was never applied locally, but the stored local update time must still have moved.
  // The check asks only for a change, not for a certain value.
  EXPECT_NE(after->get_field(ItemStateField::CONTENT_UPDATED_AT), before->get_field(ItemStateField::CONTENT_UPDATED_AT));
}

// The other side's store says the target of an edit is a folder: the event becomes a problem item.
TEST_F(SyncEventResultTest, AnEditWhoseTargetIsAFolderFailsWithUnexpectedError) {
  // The cloud file q5 is paired with local folder 5.
  auto local_folder = LocalItemState::make({.item_id = 5, .item_type = ItemType::FOLDER, .parent_item_id = 0,
                                            .name = "a.txt", .content_created_at = 100, .content_updated_at = 0,
                                            .size = 0, .is_deleted = false,
                                            .native_id = LocalNativeID{1005, NativeItemType::FOLDER}});
  // Stores a pair whose types disagree, a folder on the local side and a file on the cloud side.
  lsis_->persist_updated_item_states(UpdatedFieldsPair(
      {kLocal, std::shared_ptr<const SyncEventUpdatedFields>(local_folder->get_sync_event_updated_fields(T::CREATE))},
      {kQuarn, std::shared_ptr<const SyncEventUpdatedFields>(quarn_state("q5", "a.txt")->get_sync_event_updated_fields(T::CREATE))}));
  // Makes sure that the pair can be found from the cloud side. Without it the event would not meet
  // the folder, and the test would exercise another path.
  ASSERT_NE(lsis_->get_opposite_item_state_by_item_id(kQuarn, ItemID(QuarnItemID("q5", ItemType::FILE))), nullptr);
  auto event = event_of(kQuarn, T::EDIT);
  // With a file as its target, a cloud EDIT that gets ITEM_DELETED succeeds, as the table of first
  // failures shows. Here the stored folder turns the same outcome into a failure.
  execute(event, FSAPIResult(false, R::ITEM_DELETED));
  EXPECT_TRUE(event->event_state().is(S::FAILED));
  EXPECT_EQ(event->event_state().reason(), R::UNEXPECTED_ERROR);
}

TEST_F(SyncEventResultTest, ASuccessfulTopLevelDeleteMarksEveryItemOfItsTreeDeleted) {
  test_support::persist_synced_pair(*lsis_, kLocal, kQuarn, 5, LocalNativeID{1005, NativeItemType::FOLDER}, 0, "d",
                                    "q5", "0", ItemType::FOLDER);
  test_support::persist_synced_pair(*lsis_, kLocal, kQuarn, 6, LocalNativeID{1006, NativeItemType::FILE, 1}, 5, "x",
                                    "q6", "q5", ItemType::FILE);
  auto event = test_support::LocalEvents::remove(5, 0, "d", true);
  // The one event on folder 5 stands for the whole tree, so the list names the folder itself as
  // well as its child, file 6.
  event->mark_as_top_level_delete({ItemID(LocalItemID(5)), ItemID(LocalItemID(6))});
  // The outcome has no updated fields, so the items to mark as deleted can come only from the
  // event and the store.
  execute(event, FSAPIResult(true));
  for (LocalItemID id : {5, 6}) {
    SCOPED_TRACE(id);
    const auto states = lsis_->get_both_item_states_by_item_id(kLocal, ItemID(id));
    // Both sides of each item are checked. A side for which the store returns no state is passed
    // over.
    for (const auto& state : {states[kLocal], states[kQuarn]})
      if (state) {
        EXPECT_EQ(state->is_deleted(), std::optional<bool>(true));
      }
  }
}

TEST_F(SyncEventResultTest, ASuccessfulCloudDeleteLetsTheLocalQueueRetryItsFailedEventsOnTheItem) {
  // Quota errors fail at once without a retry, which gives the local queue a failed event on item
  // 5 for the cloud delete to revive.
  auto failed = event_of(kLocal, T::EDIT);
  execute(failed, FSAPIResult(false, R::QUOTA_EXCEEDED));
  ASSERT_TRUE(failed->event_state().is(S::FAILED));
  // Taken as a baseline after the first failure, so that the check below counts only the pass
  // started by the cloud delete.
  const int passes = workers_.started();

  auto target = test_support::local_state(5, 0, "a.txt");
  execute(event_of(kQuarn, T::DELETE),
          FSAPIResult(true, R::NONE, std::shared_ptr<const SyncEventUpdatedFields>(target->get_sync_event_updated_fields(T::DELETE))),
          {.should_update_last_sync_item_store = false});
  EXPECT_EQ(workers_.started(), passes + 1);
  // The started work is held until this call runs it on the test's own thread, so the event can
  // change state only here and no waiting is needed.
  workers_.run_all();
  EXPECT_FALSE(failed->event_state().is(S::FAILED));
}

// Separators and control characters are dropped wherever they occur, while dots and spaces go only
// at the ends. So "../x" loses its slash and then its leading dots and gives "x", "Ann Lee" keeps
// its inner space, and ".." leaves nothing. The row with a NUL byte passes the length 3, because
// the string would otherwise end after "a".
TEST(SanitizeConflictNameSuffixTest, ASuffixBecomesOneValidPathComponent) {
  struct Case {
    std::string given;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ann", "ann"},
      {"Ann Lee", "Ann Lee"},
      {"../x", "x"},
      {"..", ""},
      {"a/b\\c", "abc"},
      {std::string("a\0b", 3), "ab"},
      {"a\nb\tc\x7f", "abc"},
      {" .Ann. ", "Ann"},
      {std::string(100, 'x'), std::string(kMaxConflictSuffixBytes, 'x')},
      // Cut at a character boundary: 63 bytes and a two-byte character give 63 bytes.
      {std::string(63, 'x') + "\xC3\xA9" + "yy", std::string(63, 'x')},
      {"J\xC3\xBCrgen", "J\xC3\xBCrgen"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_conflict_name_suffix(c.given), c.expected) << c.given;
}

}  // namespace
}  // namespace quarn
