/*
 * Gives NativeStateDiffer pairs of old and new native states and checks the events it derives, the
 * ignored or problem entries left in the shared item status tracker, and the metrics sent.
 * Tracking of a change starts before it is diffed, and finish() then ends the events in place of
 * the queue. A change with two outcomes has its tracking number split in two, and the item stays
 * pending until both shares have ended. A change without events is stopped during the diff and
 * reported through a callback.
 */
#include "sync/pipeline/native_state_differ.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "sync/adapter/local_native_state.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/pipeline/change_tracking.h"
#include "support/configuration_fixture.h"
#include "support/item_status_sides.h"
#include "support/native_state_samples.h"
#include "support/recording_app_metric_sink.h"
#include "util/app_metric_sink.h"
#include "util/sync_event_type.h"

namespace quarn {
namespace {

using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::kLocal;
using test_support::kQuarn;

using S = ItemSyncability;
using R = ItemStatusReason;

using test_support::RecordingAppMetricSink;

SyncabilityValue syncable() { return SyncabilityValue(S::SYNCABLE); }
// The reason given here is what the tracker later returns as item_status_reason of the ignored
// entry, or of the problem entry for an unsupported item.
SyncabilityValue ignorable(std::string_view reason) { return SyncabilityValue(S::IGNORABLE, std::string(reason)); }
SyncabilityValue unsupported(std::string_view reason) { return SyncabilityValue(S::UNSUPPORTED, std::string(reason)); }

const LocalNativeID kRoot = folder_native_id(1);
const LocalNativeID kDocs = folder_native_id(2);
const LocalNativeID kOther = folder_native_id(3);
const LocalNativeID kFile = file_native_id(10);

// The variable parts of a local file state. The defaults describe a syncable a.txt in kDocs, so a
// table row names only what differs from that.
struct LocalFile {
  std::string name = "a.txt";
  LocalNativeID parent = kDocs;
  std::int64_t updated = 200;
  bool deleted = false;
  SyncabilityValue syncability = syncable();
};

// The native id, size and creation time are fixed, so a later update time is the only content
// change these tests make: 200 against 300 is what yields an EDIT.
NativeStatePtr local(const LocalFile& file) {
  return LocalNativeState::make({.native_id = kFile,
                                 .item_type = ItemType::FILE,
                                 .parent_native_id = file.parent,
                                 .name = file.name,
                                 .size = 5,
                                 .is_deleted = file.deleted,
                                 .syncability = file.syncability,
                                 .content_created_at = 100,
                                 .content_updated_at = file.updated,
                                 .attributes = LocalNativeState::EMPTY_ATTRIBUTES});
}

const QuarnNativeID kQuarnFile("100", ItemType::FILE);
const QuarnNativeID kQuarnFolder("50", ItemType::FOLDER);

// The type selects the id, and a folder gets size 0 and no checksum. Size and checksum are the
// same for every file state, so two of them can differ only in name, syncability and lock, and no
// row of the cloud table expects an EDIT.
NativeStatePtr quarn(std::string name, SyncabilityValue syncability = syncable(),
                     std::optional<LockState> lock = std::nullopt, ItemType type = ItemType::FILE) {
  const bool file = type == ItemType::FILE;
  return QuarnNativeState::make({.native_id = file ? kQuarnFile : kQuarnFolder,
                                 .item_type = type,
                                 .parent_native_id = QuarnNativeID("0", ItemType::FOLDER),
                                 .name = std::move(name),
                                 .size = file ? 5 : 0,
                                 .is_deleted = false,
                                 .syncability = std::move(syncability),
                                 .checksum = file ? std::optional<std::string>("sha") : std::nullopt,
                                 .owner_id = "owner",
                                 .lock_state = std::move(lock)});
}

class NativeStateDifferTest : public test_support::ConfigurationTest {
 protected:
  // The local tree is a root with docs and other, and a.txt in docs. The items are added to sides_
  // before its arguments are used to set up the tracker. No cloud item is added here.
  NativeStateDifferTest() {
    tracking_number::configure(8);
    sides_.add_local(kRoot, std::nullopt, "");
    sides_.add_local(kDocs, kRoot, "docs");
    sides_.add_local(kOther, kRoot, "other");
    sides_.add_local(kFile, kDocs, "a.txt");
    ItemStatusTracker::init_shared_instance(sides_.arguments(std::make_shared<test_support::RecordingRefresher>()));
    set_app_metric_sink(metrics_);
  }
  // The sink and the tracker are process-wide, so both are taken down again; the next test would
  // otherwise start with this one's state.
  ~NativeStateDifferTest() override {
    set_app_metric_sink(nullptr);
    ItemStatusTracker::reset_shared_instance();
  }

  // Looked up on each call and not kept in a member, because LocalSideTable replaces the shared
  // instance for every row.
  ItemStatusTracker& tracker() { return ItemStatusTracker::get_shared_instance(); }

  // The differ's events for a change started as the monitor starts one.
  std::vector<NativeEventPtr> diff(std::string_view adapter_id, NativeStatePtr old_state, NativeStatePtr new_state,
                                   bool top_level_delete = false) {
    // A null old_state stands for an item that was not known before.
    auto change = std::make_shared<NativeItemChange>(new_state, NativeItemChange::Options{.old_native_state = old_state});
    if (top_level_delete) change->mark_as_top_level_delete();
    // Kept so that a test can compare the numbers of events and callbacks with the change's own
    // number or with its split shares.
    change_number_ = change->tracking_number();
    // Tracking has to start before the differ runs, because the differ itself ends the tracking of
    // a change, or of a share, that produces no event.
    tracker().start_tracking(change->tracking_number(), new_state->native_id(), adapter_id);
    NativeStateDiffer differ([this](const TrackingNumber& number) { callbacks_.push_back(number); });
    return differ.native_events(adapter_id, *change, std::nullopt, false);
  }

  // Ends the events as the queue would once they succeeded.
  void finish(std::string_view adapter_id, const std::vector<NativeEventPtr>& events) {
    for (const auto& event : events) {
      // Each event ends under its own number, so the shares of a split change can end separately.
      // Ending as SYNCED does not remove an ignored entry: the row renamed to "~$a.txt" still
      // expects its TEMPORARY_ITEM entry after this.
      end_change_tracking(adapter_id, event->tracking_number(), *event->new_native_state(), ItemSyncStatus::SYNCED,
                          R::SYNCABLE);
    }
  }

  // The result is dereferenced without a check, so call this only after diff() has started
  // tracking kFile.
  int local_status() { return tracker().item_status(NativeID(kFile), kLocal)->item_sync_status; }
  std::vector<std::string> reasons(const std::vector<ProblemInstance>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.item_status_reason);
    return out;
  }
  std::vector<std::string> metric_types() {
    std::vector<std::string> out;
    for (const auto& metric : metrics_->metrics()) out.push_back(metric.metric_type);
    return out;
  }
  static std::vector<std::string_view> types(const std::vector<NativeEventPtr>& events) {
    std::vector<std::string_view> out;
    for (const auto& event : events) out.push_back(event->event_type());
    return out;
  }

  test_support::Sides sides_;
  std::shared_ptr<RecordingAppMetricSink> metrics_ = std::make_shared<RecordingAppMetricSink>();
  std::optional<TrackingNumber> change_number_;
  std::vector<TrackingNumber> callbacks_;
};

// The local side, by (old, new): the events, what the tracker holds once they (if any) finished,
// and the callback.
TEST_F(NativeStateDifferTest, LocalSideTable) {
  // An empty field is a check too: no reason means that no such entry may remain, and empty
  // metrics mean that none may be sent. An empty events list also switches the loop to the
  // callback check.
  struct Case {
    std::string name;
    std::optional<LocalFile> old_file;
    LocalFile new_file;
    std::vector<std::string_view> events;
    std::optional<std::string> ignored_reason;  // the item's ignored entry afterwards
    std::optional<std::string> problem_reason;  // its problem entry afterwards
    std::vector<std::string> metrics;
  };
  // The outcome follows from the syncability of both ends. Two syncable states are compared by
  // deletion, location and content. Leaving the syncable state gives a DELETE for the other side,
  // and entering it gives a CREATE. Between two states that are not syncable there is no event,
  // only the matching entry. The web-only document is the exception: it leaves the syncable state
  // without a DELETE.
  const std::vector<Case> cases = {
      {"equal syncable states: nothing, stopped as synced", LocalFile{}, LocalFile{}, {}, {}, {}, {}},
      {"moved and renamed: one move", LocalFile{}, LocalFile{.name = "b.txt", .parent = kOther}, {SyncEventType::MOVE},
       {}, {}, {}},
      {"moved and edited: a move, then an edit", LocalFile{}, LocalFile{.parent = kOther, .updated = 300},
       {SyncEventType::MOVE, SyncEventType::EDIT}, {}, {}, {}},
      {"edited in place: one edit", LocalFile{}, LocalFile{.updated = 300}, {SyncEventType::EDIT}, {}, {}, {}},
      {"no old state: a create", std::nullopt, LocalFile{}, {SyncEventType::CREATE}, {}, {}, {}},
      {"deleted with no old state: nothing", std::nullopt, LocalFile{.deleted = true}, {}, {}, {}, {}},
      {"deleted: one delete", LocalFile{}, LocalFile{.deleted = true}, {SyncEventType::DELETE}, {}, {}, {}},
      {"renamed to an ignorable name: a delete on the other side, stopped as ignored", LocalFile{},
       LocalFile{.name = "~$a.txt", .syncability = ignorable(R::TEMPORARY_ITEM)}, {SyncEventType::DELETE},
       std::string(R::TEMPORARY_ITEM), {}, {}},
      {"hidden without a rename: the other side loses it, with the metric", LocalFile{},
       LocalFile{.syncability = ignorable(R::HIDDEN_ITEM)}, {SyncEventType::DELETE}, std::string(R::HIDDEN_ITEM), {},
       {"DELETING_ON_OTHER_SIDE_ON_NO_NAME_CHANGED"}},
      {"a web-only document without a rename stays where it is", LocalFile{},
       LocalFile{.syncability = unsupported(R::WEB_ONLY_DOCUMENT)}, {}, {}, std::string(R::WEB_ONLY_DOCUMENT), {}},
      {"an ignorable file renamed to a syncable name: a create",
       LocalFile{.name = "~$a.txt", .syncability = ignorable(R::TEMPORARY_ITEM)}, LocalFile{}, {SyncEventType::CREATE},
       {}, {}, {}},
      {"a temporary file that lost its attribute: a create and the metric",
       LocalFile{.syncability = ignorable(R::TEMPORARY_ITEM)}, LocalFile{}, {SyncEventType::CREATE}, {}, {},
       {"ITEM_LOSING_TEMP_ATTRIBUTE"}},
      {"ignorable to unsupported: nothing, now a problem", LocalFile{.syncability = ignorable(R::HIDDEN_ITEM)},
       LocalFile{.syncability = unsupported(R::UNSUPPORTED_TYPE)}, {}, {}, std::string(R::UNSUPPORTED_TYPE), {}},
      {"unsupported to ignorable: nothing, now ignored", LocalFile{.syncability = unsupported(R::UNSUPPORTED_TYPE)},
       LocalFile{.syncability = ignorable(R::HIDDEN_ITEM)}, {}, std::string(R::HIDDEN_ITEM), {}, {}},
      {"an ignorable file edited: nothing, still ignored", LocalFile{.syncability = ignorable(R::HIDDEN_ITEM)},
       LocalFile{.updated = 300, .syncability = ignorable(R::HIDDEN_ITEM)}, {}, std::string(R::HIDDEN_ITEM), {}, {}},
      {"an ignorable file deleted: nothing, and no entry or pending state left",
       LocalFile{.syncability = ignorable(R::HIDDEN_ITEM)},
       LocalFile{.deleted = true, .syncability = ignorable(R::HIDDEN_ITEM)}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row uses the same kFile, so a kept tracker would carry the entries and status of one
    // row into the next.
    ItemStatusTracker::reset_shared_instance();
    ItemStatusTracker::init_shared_instance(sides_.arguments(std::make_shared<test_support::RecordingRefresher>()));
    callbacks_.clear();
    // The new recorder is assigned and installed in one step, so metrics_ and the global sink stay
    // the same object and a row sees only its own metrics.
    set_app_metric_sink(metrics_ = std::make_shared<RecordingAppMetricSink>());
    const NativeStatePtr old_state = c.old_file ? local(*c.old_file) : nullptr;
    const std::vector<NativeEventPtr> events = diff(kLocal, old_state, local(c.new_file));
    EXPECT_EQ(types(events), c.events);
    if (events.empty()) {
      // This has to be an ASSERT, since the next line reads element 0. With no event the number is
      // not split, so the callback gets the change's own number.
      ASSERT_EQ(callbacks_.size(), 1U) << "the callback hears of a change without events";
      EXPECT_EQ(callbacks_[0], *change_number_);
    } else {
      EXPECT_EQ(local_status() == ItemSyncStatus::PENDING, true) << "pending while its events wait";
    }
    // For a row without events this loop does nothing, and the status check below then proves that
    // the diff itself ended the tracking.
    finish(kLocal, events);
    EXPECT_NE(local_status(), ItemSyncStatus::PENDING) << "tracking ends once every event ended";
    EXPECT_EQ(reasons(tracker().get_all_ignored_info(kLocal, NativeID(kFile))),
              c.ignored_reason ? std::vector<std::string>{*c.ignored_reason} : std::vector<std::string>{});
    EXPECT_EQ(reasons(tracker().get_all_problem_info(kLocal, NativeID(kFile))),
              c.problem_reason ? std::vector<std::string>{*c.problem_reason} : std::vector<std::string>{});
    EXPECT_EQ(metric_types(), c.metrics);
    for (const auto& metric : metrics_->metrics()) {
      EXPECT_EQ(metric.key_values.dump().find("a.txt"), std::string::npos) << "no file name in " << metric.key_values;
      // value() falls back to an empty string, so a metric without an extension fails the
      // comparison instead of throwing.
      EXPECT_EQ(metric.key_values.value("extension", ""), "txt");
    }
  }
}

// The change goes from a.txt in kDocs, updated at 200, to b.txt in kOther, updated at 300. It
// passes through a middle state: b.txt in kOther, still at 200. The MOVE ends there and the EDIT
// starts there, so the two steps applied in order add up to the whole change.
TEST_F(NativeStateDifferTest, AMoveAndAnEditAreTwoEventsWithSplitTrackingNumbers) {
  const NativeStatePtr old_state = local(LocalFile{});
  const NativeStatePtr new_state = local(LocalFile{.name = "b.txt", .parent = kOther, .updated = 300});
  const std::vector<NativeEventPtr> events = diff(kLocal, old_state, new_state);
  ASSERT_EQ(types(events), (std::vector<std::string_view>{SyncEventType::MOVE, SyncEventType::EDIT}));
  const NativeEvent& move = *events[0];
  const NativeEvent& edit = *events[1];
  EXPECT_TRUE(*move.old_native_state() == *old_state);
  EXPECT_EQ(move.new_native_state()->name(), "b.txt");
  EXPECT_EQ(move.new_native_state()->parent_native_id(), std::optional<NativeID>(kOther));
  EXPECT_TRUE(move.new_native_state()->has_same_content(*old_state)) << "the move keeps the old content";
  EXPECT_TRUE(*edit.old_native_state() == *move.new_native_state()) << "the edit starts from the moved state";
  EXPECT_TRUE(*edit.new_native_state() == *new_state);
  EXPECT_NE(move.tracking_number(), edit.tracking_number());
  // Splitting the same number into the same count gives the same shares again, which lets the test
  // recompute them. Share 0 belongs to the move and share 1 to the edit, in the order of the
  // events.
  EXPECT_EQ(move.tracking_number(), tracking_number::split(*change_number_, 2)[0]);
  EXPECT_EQ(edit.tracking_number(), tracking_number::split(*change_number_, 2)[1]);
  // The item stays pending until the second share ends too.
  finish(kLocal, {events[0]});
  EXPECT_EQ(local_status(), ItemSyncStatus::PENDING);
  finish(kLocal, {events[1]});
  EXPECT_EQ(local_status(), ItemSyncStatus::SYNCED);
}

// One change has two outcomes here. The item becomes ignored, which ends the first share at once
// through the callback, while the delete travels under the second share and keeps the item pending
// until it ends.
TEST_F(NativeStateDifferTest, ARenameToAnIgnorableNameDeletesOnTheOtherSideUnderTheSecondShare) {
  const NativeStatePtr old_state = local(LocalFile{});
  const std::vector<NativeEventPtr> events =
      diff(kLocal, old_state, local(LocalFile{.name = "~$a.txt", .syncability = ignorable(R::TEMPORARY_ITEM)}));
  ASSERT_EQ(events.size(), 1U);
  const NativeEvent& deletion = *events[0];
  EXPECT_TRUE(deletion.new_native_state()->deleted());
  EXPECT_EQ(deletion.new_native_state()->name(), "a.txt") << "the deleted state is the old one";
  // The differ sets this mark by itself: diff() was called without top_level_delete. The set names
  // only the file.
  EXPECT_TRUE(deletion.is_top_level_delete());
  EXPECT_EQ(deletion.native_items_to_delete_for_top_level_delete(), std::optional<std::set<NativeID>>({kFile}));
  const auto shares = tracking_number::split(*change_number_, 2);
  EXPECT_EQ(deletion.tracking_number(), shares[1]);
  ASSERT_EQ(callbacks_.size(), 1U);
  EXPECT_EQ(callbacks_[0], shares[0]) << "the first share was stopped as ignored";
}

// The cloud side keeps an item that turned hidden without a rename, and records it as ignored.
TEST_F(NativeStateDifferTest, CloudSideTable) {
  struct Case {
    std::string name;
    NativeStatePtr old_state;
    NativeStatePtr new_state;
    std::vector<std::string_view> events;
    std::vector<std::string> ignored;
  };
  const LockState lock{"lock-1", "someone"};
  // All rows use file states of kQuarnFile. The last one pairs a new name with a lock, so that the
  // order of the two events is checked as well.
  const std::vector<Case> cases = {
      {"hidden without a rename: nothing, ignored", quarn("a.txt"), quarn("a.txt", ignorable(R::HIDDEN_ITEM)), {},
       {std::string(R::HIDDEN_ITEM)}},
      {"renamed to a hidden name: a delete on the other side", quarn("a.txt"),
       quarn(".a.txt", ignorable(R::HIDDEN_ITEM)), {SyncEventType::DELETE}, {std::string(R::HIDDEN_ITEM)}},
      {"a lock taken: a lock change", quarn("a.txt"), quarn("a.txt", syncable(), lock), {SyncEventType::LOCK_CHANGE},
       {}},
      {"renamed and locked: a move, then a lock change", quarn("a.txt"), quarn("b.txt", syncable(), lock),
       {SyncEventType::MOVE, SyncEventType::LOCK_CHANGE}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracker is kept from row to row here, so the entry of the row before has to go first.
    // Otherwise HIDDEN_ITEM from the second row would still be there when the lock rows expect no
    // entry.
    tracker().remove_problem_and_ignored_state(NativeID(kQuarnFile), kQuarn);
    const std::vector<NativeEventPtr> events = diff(kQuarn, c.old_state, c.new_state);
    EXPECT_EQ(types(events), c.events);
    EXPECT_EQ(reasons(tracker().get_all_ignored_info(kQuarn, NativeID(kQuarnFile))), c.ignored);
    // The lock change is looked for at the end because it comes after a move. Its new state is the
    // final one: in the last row it has the lock and already the name b.txt.
    if (!events.empty() && events.back()->event_type() == SyncEventType::LOCK_CHANGE) {
      EXPECT_EQ(events.back()->new_native_state()->lock_state(), std::optional<LockState>(lock));
      EXPECT_EQ(events.back()->new_native_state()->name(), c.new_state->name());
    }
    // metrics_ is not replaced between rows, so this covers the earlier rows too. On the local
    // side, a file hidden without a rename does send a metric.
    EXPECT_TRUE(metric_types().empty());
  }
}

// The two folder states differ only in the lock, so nothing else can cause the exception. Tracking
// has already started when it is thrown and the test does not end it; the fixture's destructor
// resets the tracker.
TEST_F(NativeStateDifferTest, ALockChangeOnAFolderIsRefused) {
  const LockState lock{"lock-1", "someone"};
  auto old_folder = quarn("f", syncable(), std::nullopt, ItemType::FOLDER);
  auto new_folder = quarn("f", syncable(), lock, ItemType::FOLDER);
  try {
    diff(kQuarn, old_folder, new_folder);
    FAIL() << "expected ValueError";
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("Only file can have changed locked state"), std::string::npos);
  }
}

// The mark is set on the change, and the differ has to pass it on to the event it makes. Nothing
// else has to be tracked beside this delete, so there is no split, unlike the delete that follows
// a rename to an ignorable name.
TEST_F(NativeStateDifferTest, ATopLevelDeleteMarksEveryEvent) {
  const std::vector<NativeEventPtr> events =
      diff(kLocal, local(LocalFile{}), local(LocalFile{.deleted = true}), /*top_level_delete=*/true);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(events[0]->is_top_level_delete());
  EXPECT_EQ(events[0]->native_items_to_delete_for_top_level_delete(), std::optional<std::set<NativeID>>({kFile}));
  EXPECT_EQ(events[0]->tracking_number(), *change_number_) << "a single event keeps the change's number";
}

}  // namespace
}  // namespace quarn
