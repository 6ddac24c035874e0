/*
 * Checks how a sync event and its state value behave: allowed state changes and the notifications
 * they post, construction rules, merging two events on one item, delete marks, dependency edges
 * and text forms. Helpers build variants of one sample local file and wrap them in events, which
 * the tests drive through setters, merges and edge calls. A recorder subscribes to the shared
 * notification center, so its lists show what each setter posted and in which order. The fixture
 * sets up tracking numbers and adapter names before each test. Sequence numbers come from a
 * counter shared by all events unless a test passes its own.
 */
#include "sync/core/sync_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "support/item_state_samples.h"
#include "sync/core/adapter_id.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "util/notification_center.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

using S = SyncEventState;
using F = ItemStateField;

// The adapter id given to each event built here; SetUp registers the same id under the name
// "Local".
constexpr const char* kLocal = "local_2";

// Copies the sample file state and lets the callable alter the copy's fields, so a test names just
// what differs. The expectations below rely on the sample's own values: item id 5, parent id 0,
// name "a.txt" and a native id starting with 77.
template <typename Change>
std::shared_ptr<const ItemState> local(Change&& change) {
  return std::make_shared<const LocalItemState>(test_support::local_file().copy_with_changes(change));
}
std::shared_ptr<const ItemState> local_file() { return local([](auto&) {}); }
// Changes the item type and the native id together, since the native id carries a type of its own
// and both have to say folder.
std::shared_ptr<const ItemState> local_folder() {
  return local([](auto& f) {
    f.item_type = ItemType::FOLDER;
    f.native_id = LocalNativeID{78, NativeItemType::FOLDER};
  });
}

// Without options the event draws its sequence number from the shared counter. Tests that compare
// numbers or add edges therefore pass seq_no themselves, so the order doesn't depend on which
// tests ran before.
std::shared_ptr<SyncEvent> event(std::string_view type, std::shared_ptr<const ItemState> state,
                                 SyncEvent::Options options = {}) {
  return SyncEvent::create(kLocal, type, std::move(state), std::move(options));
}

// Every notification of the two kinds a state change posts, in order.
class Recorder {
 public:
  // Both callbacks capture this, so a recorder must stay at one address from here until its
  // destructor has unsubscribed. Tests read the lists right after a setter returns, which relies
  // on delivery happening inside the posting call.
  Recorder() {
    auto& center = NotificationCenter::get_shared_instance();
    state_ = center.subscribe<SyncEventStateChangedNotification>("test", [this](const auto& n) {
      states.push_back(n);
      order.push_back("state");
    });
    progress_ = center.subscribe<FileTransferProgressNotification>("test", [this](const auto& n) {
      progress.push_back(n);
      // State changes add the fixed word "state" and transfers add their event type, so this one
      // list shows how the two kinds interleave, which the two separate vectors can't.
      order.push_back(std::string(n.event_type()));
      // The hook is optional, and calling an empty std::function would throw. It runs while the
      // setter is still at work, so a test can look at the event in the middle of a change.
      if (on_progress) on_progress(n);
    });
  }
  // Unsubscribing in the destructor body comes before the vectors are destroyed, so no later
  // notification reaches a dead recorder. It also keeps one recorder from hearing the events of
  // the next.
  ~Recorder() {
    auto& center = NotificationCenter::get_shared_instance();
    center.unsubscribe("test", state_);
    center.unsubscribe("test", progress_);
  }
  std::vector<SyncEventStateChangedNotification> states;
  std::vector<FileTransferProgressNotification> progress;
  std::vector<std::string> order;
  std::function<void(const FileTransferProgressNotification&)> on_progress;

 private:
  Subscription state_;
  Subscription progress_;
};

class SyncEventTest : public ::testing::Test {
 protected:
  // Runs before each test, because creating an event yields a tracking number and the failure
  // texts and event texts use adapter names.
  void SetUp() override {
    tracking_number::configure(8);
    set_adapter_names({{"local_2", "Local"}, {"quarn_3", "Quarn"}});
  }
};

// ---- States ---------------------------------------------------------------------------------------

TEST_F(SyncEventTest, CarryingStatesCompareTwoWaysAndPrintTheirReason) {
  // The text puts the reason first and the file system name second in brackets. An absent part is
  // left out, a reason of NONE counts as absent, and with neither part the brackets go too.
  S failed = S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::ITEM_DELETED, "Local");
  EXPECT_EQ(failed.to_string(), "FAILED(ITEM_DELETED, Local)");
  EXPECT_EQ(S::initialize_with_reason_and_failure_fs_name(S::FAILED).to_string(), "FAILED");
  EXPECT_EQ(S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::NONE, "Quarn").to_string(),
            "FAILED(Quarn)");
  EXPECT_EQ(S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::RATE_LIMIT).to_string(),
            "FAILED(RATE_LIMIT)");

  // Same state, not equal.
  EXPECT_TRUE(failed.is(S::FAILED));
  // is() and same_state() look at the base state alone, while == also compares the reason and the
  // name. Code that asks "has it failed?" must use the first two, or it misses failures that carry
  // a reason.
  EXPECT_TRUE(failed.same_state(S(S::FAILED)));
  EXPECT_FALSE(failed == S(S::FAILED));
  EXPECT_TRUE(failed == S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::ITEM_DELETED,
                                                                      "Local"));
  EXPECT_FALSE(failed ==
               S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::ITEM_DELETED, "Quarn"));

  // Reasons never pile up: a carrying state gives its plain base.
  S again = S::initialize_with_reason_and_failure_fs_name(failed, SyncFailureReason::RATE_LIMIT);
  // The name "Local" is gone as well as the old reason: wrapping starts afresh from FAILED and
  // keeps nothing of the earlier wrapper.
  EXPECT_EQ(again.to_string(), "FAILED(RATE_LIMIT)");
  EXPECT_EQ(S::get_failure_reason(again), SyncFailureReason::RATE_LIMIT);
  // A plain state has no reason at all, which is told apart from a stored one by the empty
  // optional.
  EXPECT_EQ(S::get_failure_reason(S::FAILED), std::nullopt);
  // Equal values must hash alike, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<S>{}(failed), std::hash<S>{}(S::initialize_with_reason_and_failure_fs_name(
                                        S::FAILED, SyncFailureReason::ITEM_DELETED, "Local")));

  // Unknown state texts and unknown reason texts are refused on construction, so a misspelt name
  // can't become a state.
  EXPECT_THROW(S("DONE"), AssertionError);
  EXPECT_THROW(S::initialize_with_reason_and_failure_fs_name(S::FAILED, "NO_SUCH_REASON"), AssertionError);
  // Pins the size of the enum, so adding or removing a reason has to be acknowledged here.
  EXPECT_EQ(enum_size<SyncFailureReason>(), 39u);
}

// Tries all 36 ordered pairs of the six states against the 14 listed below, so a transition that
// is wrongly allowed fails just as one wrongly refused does.
TEST_F(SyncEventTest, TransitionTable) {
  const std::vector<std::string_view> all = {S::NONE,       S::UNPROCESSED, S::UNPROCESSED_FOR_RETRY,
                                             S::IN_PROCESS, S::SUCCEEDED,   S::FAILED};
  // SUCCEEDED has no outgoing row, so it is final, and no state leads to itself. SUCCEEDED and
  // UNPROCESSED_FOR_RETRY can be entered from IN_PROCESS alone, and a retry has to pass through
  // UNPROCESSED before it is in process again.
  const std::set<std::pair<std::string_view, std::string_view>> allowed = {
      {S::NONE, S::UNPROCESSED},
      {S::NONE, S::FAILED},
      {S::UNPROCESSED, S::IN_PROCESS},
      {S::UNPROCESSED, S::NONE},
      {S::UNPROCESSED, S::FAILED},
      {S::UNPROCESSED_FOR_RETRY, S::UNPROCESSED},
      {S::UNPROCESSED_FOR_RETRY, S::NONE},
      {S::UNPROCESSED_FOR_RETRY, S::FAILED},
      {S::IN_PROCESS, S::UNPROCESSED},
      {S::IN_PROCESS, S::UNPROCESSED_FOR_RETRY},
      {S::IN_PROCESS, S::SUCCEEDED},
      {S::IN_PROCESS, S::FAILED},
      {S::FAILED, S::NONE},
      {S::FAILED, S::UNPROCESSED},
  };
  const S carrying_failed = S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::ITEM_LOCKED);
  for (std::string_view from : all) {
    for (std::string_view to : all) {
      const bool expected = allowed.contains({from, to});
      EXPECT_EQ(S(from).allows_transition_to(S(to)), expected) << from << " -> " << to;
      // A carrying value counts as its plain state.
      const S carrying_to = S::initialize_with_reason_and_failure_fs_name(to, SyncFailureReason::ITEM_LOCKED, "Local");
      EXPECT_EQ(S(from).allows_transition_to(carrying_to), expected) << from << " -> carrying " << to;
    }
  }
  // The loop puts carrying values on the target side; this covers one on the source side. A
  // failure with a reason can be queued again like a plain FAILED.
  EXPECT_TRUE(carrying_failed.allows_transition_to(S::UNPROCESSED));
}

TEST_F(SyncEventTest, SettingStatesFollowsTheTableThroughTheEvent) {
  Recorder recorder;
  auto e = event(SyncEventType::DELETE, local_file());
  e->set_event_state(S::FAILED);  // NONE -> FAILED
  e->set_event_state(S::UNPROCESSED);
  EXPECT_THROW(e->set_event_state(S::SUCCEEDED), AssertionError);  // UNPROCESSED -> SUCCEEDED
  // A refused change throws before it touches the event, so the earlier state still stands and the
  // event can go on from there.
  EXPECT_TRUE(e->event_state().is(S::UNPROCESSED));
  e->set_event_state(S::UNPROCESSED);  // the same text: nothing at all
  e->set_event_state(S::IN_PROCESS);
  e->set_event_state(S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::ITEM_DELETED, "Quarn"));
  // FAILED with another reason is a change from FAILED to FAILED: refused.
  EXPECT_THROW(e->set_event_state(S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::RATE_LIMIT)),
               AssertionError);
  // A carrying value with the same text is the same state: nothing happens.
  e->set_event_state(S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::ITEM_DELETED, "Quarn"));
  EXPECT_EQ(e->event_state().to_string(), "FAILED(ITEM_DELETED, Quarn)");

  // The four are NONE to FAILED, FAILED to UNPROCESSED, UNPROCESSED to IN_PROCESS, and IN_PROCESS
  // to FAILED(ITEM_DELETED, Quarn). Two settings threw and two repeated the current text.
  ASSERT_EQ(recorder.states.size(), 4u);  // refused and repeated settings post nothing
  EXPECT_EQ(recorder.states[3].old_event_state(), S(S::IN_PROCESS));
  EXPECT_EQ(recorder.states[3].new_event_state().to_string(), "FAILED(ITEM_DELETED, Quarn)");
  EXPECT_TRUE(recorder.progress.empty());  // a DELETE transfers nothing
}

TEST_F(SyncEventTest, EveryStateChangeNotificationCarriesTheEvent) {
  Recorder recorder;
  auto e = event(SyncEventType::CREATE, local_file());
  std::vector<SyncEventState> seen_by_progress;
  // Stores the state the event reports at the moment a transfer notification arrives. This shows
  // whether the notification goes out before or after the state is replaced, and that the event
  // can be read from inside a callback.
  recorder.on_progress = [&](const FileTransferProgressNotification&) { seen_by_progress.push_back(e->event_state()); };

  // Walks a full life with one retry: the first attempt ends in UNPROCESSED_FOR_RETRY, the event
  // is queued again, and the second attempt succeeds.
  for (std::string_view next : {S::UNPROCESSED, S::IN_PROCESS, S::UNPROCESSED_FOR_RETRY, S::UNPROCESSED, S::IN_PROCESS,
                                S::SUCCEEDED}) {
    e->set_event_state(next);
  }
  ASSERT_EQ(recorder.states.size(), 6u);
  for (const auto& n : recorder.states) {
    EXPECT_EQ(n.sync_event(), e);  // the very event, owned by the notification
  }
  EXPECT_EQ(recorder.states[0].old_event_state(), S(S::NONE));
  EXPECT_EQ(recorder.states[5].new_event_state(), S(S::SUCCEEDED));
  // The constructor takes the new state before the old one. The next check has the same two states
  // but another event, and that alone makes the notifications unequal.
  EXPECT_EQ(recorder.states[0], SyncEventStateChangedNotification(e, S::UNPROCESSED, S::NONE));
  EXPECT_FALSE(recorder.states[0] == SyncEventStateChangedNotification(event(SyncEventType::CREATE, local_file()),
                                                                        S::UNPROCESSED, S::NONE));

  // A file CREATE: FILE_STARTED on each entry to UNPROCESSED, FILE_COMPLETED on SUCCEEDED, each
  // posted before the state changes.
  EXPECT_EQ(recorder.order, (std::vector<std::string>{"FILE_STARTED", "state", "state", "state", "FILE_STARTED",
                                                      "state", "state", "FILE_COMPLETED", "state"}));
  ASSERT_EQ(recorder.progress.size(), 3u);
  EXPECT_EQ(recorder.progress[0],
            FileTransferProgressNotification(kLocal, FileTransferEventType::FILE_STARTED, ItemID(LocalItemID{5}), 10,
                                             e->seq_no()));
  // These are the states being left at each transfer notification: NONE at the first start,
  // UNPROCESSED_FOR_RETRY at the second, and IN_PROCESS at completion.
  EXPECT_EQ(seen_by_progress, (std::vector<SyncEventState>{S::NONE, S::UNPROCESSED_FOR_RETRY, S::IN_PROCESS}));
  EXPECT_NE(recorder.states[0].to_string().find("SyncEventStateChangedNotification(sync event ESN="),
            std::string::npos);
}

// Takes each case from NONE to UNPROCESSED and back. A reporting event posts two notifications, a
// start and a completion, since giving up the work by returning to NONE also closes the transfer.
// Both the event type and the item type decide: a folder CREATE stays silent.
TEST_F(SyncEventTest, OnlyFileCreatesAndEditsReportTransfers) {
  struct Case {
    std::string_view type;
    std::shared_ptr<const ItemState> state;
    bool reports;
  };
  const std::vector<Case> cases = {
      {SyncEventType::CREATE, local_file(), true},
      {SyncEventType::EDIT, local_file(), true},
      {SyncEventType::CREATE, local_folder(), false},
      {SyncEventType::DELETE, local_file(), false},
      {SyncEventType::LOCK_CHANGE, local_file(), false},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that each case starts with empty lists and the previous recorder is
    // already unsubscribed.
    Recorder recorder;
    auto e = event(c.type, c.state);
    e->set_event_state(S::UNPROCESSED);
    e->set_event_state(S::NONE);
    EXPECT_EQ(recorder.progress.size(), c.reports ? 2u : 0u) << c.type;
    if (c.reports) {
      EXPECT_EQ(recorder.progress[1].event_type(), FileTransferEventType::FILE_COMPLETED);
    }
  }
  Recorder recorder;
  // A MOVE is tested apart from the table because it can't be built without an old location.
  auto move = event(SyncEventType::MOVE, local_file(), {.old_location = ItemLocation{LocalItemID{0}, "old.txt"}});
  move->set_event_state(S::UNPROCESSED);
  EXPECT_TRUE(recorder.progress.empty());
  // FAILED also completes a transfer.
  auto failed = event(SyncEventType::EDIT, local_file());
  // The event goes straight from NONE to FAILED, so a completion can arrive with no start before
  // it. Listeners must not count on pairs.
  failed->set_event_state(S::FAILED);
  ASSERT_EQ(recorder.progress.size(), 1u);
  EXPECT_EQ(recorder.progress[0].event_type(), FileTransferEventType::FILE_COMPLETED);
}

// ---- Construction -----------------------------------------------------------------------------------

TEST_F(SyncEventTest, AMoveMarksWhatItDoesNotChange) {
  struct Case {
    ItemLocation old_location;
    bool name_not_changed;
    bool parent_not_changed;
  };
  const std::vector<Case> cases = {
      {{LocalItemID{0}, "old.txt"}, false, true},  // a rename: same parent
      {{LocalItemID{3}, "a.txt"}, true, false},    // a move: same name
      {{LocalItemID{3}, "old.txt"}, false, false},
  };
  for (const auto& c : cases) {
    auto e = event(SyncEventType::MOVE, local_file(), {.old_location = c.old_location});
    auto parameters = e->api_parameters();
    // The mark must appear in both the API parameters and the updated fields of the source item;
    // the two have to agree on what the move touches.
    EXPECT_EQ(parameters->get(F::NAME).is_not_changed(), c.name_not_changed);
    EXPECT_EQ(e->source_item_updated_fields()->get(F::NAME).is_not_changed(), c.name_not_changed);
    EXPECT_EQ(parameters->get(F::PARENT_ITEM_ID).is_not_changed(), c.parent_not_changed);
    EXPECT_EQ(e->source_item_updated_fields()->get(F::PARENT_ITEM_ID).is_not_changed(), c.parent_not_changed);
    if (!c.name_not_changed) {
      // A changed field carries the new value from the item state, not the old name.
      EXPECT_EQ(parameters->get(F::NAME), FieldSlot(FieldValue(std::string("a.txt"))));
    }
    EXPECT_EQ(e->old_parent_item_id(), c.old_location.first);
  }
  EXPECT_THROW(event(SyncEventType::MOVE, local_file()), AssertionError);  // no old location
}

TEST_F(SyncEventTest, ConstructionDefaultsAndRefusals) {
  // Creation refuses an EDIT of a folder and a type text it doesn't know, so no such event exists
  // for later code to handle.
  EXPECT_THROW(event(SyncEventType::EDIT, local_folder()), AssertionError);
  EXPECT_THROW(event("TOUCH", local_file()), AssertionError);

  auto first = event(SyncEventType::CREATE, local_file());
  auto second = event(SyncEventType::CREATE, local_file());
  // Holds because nothing else creates an event between the two calls; a concurrent creator could
  // take the number in between.
  EXPECT_EQ(second->seq_no(), first->seq_no() + 1);
  EXPECT_NE(first->tracking_number(), second->tracking_number());
  EXPECT_EQ(first->item_base_name(), "a.txt");
  EXPECT_EQ(first->new_location(), (ItemLocation{LocalItemID{0}, "a.txt"}));
  EXPECT_EQ(first->analytics_time(), UtcTime::min());
  EXPECT_TRUE(first->event_state().is(S::NONE));
  EXPECT_EQ(first->retry_count(), 0);
  EXPECT_EQ(first->conflict_name_retry_count(), std::nullopt);
  EXPECT_FALSE(first->is_top_level_delete());
  // An event that isn't marked gives no set at all, which differs from the empty set that a
  // cleared DELETE gives in DeleteMarks.
  EXPECT_EQ(first->items_to_delete_for_top_level_delete(), std::nullopt);

  auto given = event(SyncEventType::CREATE, local_file(), {.seq_no = 4, .item_base_name = "base.txt"});
  EXPECT_EQ(given->seq_no(), 4);
  EXPECT_EQ(given->item_base_name(), "base.txt");

  // A CREATE brings in a native id that wasn't there before. For an EDIT the old native id is
  // compared with the state's: 77 against 77 means the same file, so nothing is freed, while 76
  // against 77 means the file was replaced, so the edit targets a new id and frees the old one.
  EXPECT_TRUE(first->does_target_new_native_id());
  auto same_file_edit = event(SyncEventType::EDIT, local_file(), {.old_native_id = LocalNativeID{77, 0, 1234}});
  EXPECT_FALSE(same_file_edit->does_target_new_native_id());
  EXPECT_FALSE(same_file_edit->does_free_native_id());
  auto replaced_file_edit = event(SyncEventType::EDIT, local_file(), {.old_native_id = LocalNativeID{76, 0, 1234}});
  EXPECT_TRUE(replaced_file_edit->does_target_new_native_id());
  EXPECT_TRUE(replaced_file_edit->does_free_native_id());
  // A DELETE gives up its location, and a CREATE takes one without giving any up.
  EXPECT_TRUE(event(SyncEventType::DELETE, local_file())->does_free_location());
  EXPECT_FALSE(first->does_free_location());
  EXPECT_TRUE(first->occupies_new_location());
}

TEST_F(SyncEventTest, TheSequenceCounterHandsOutEachNumberOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Sized before the threads start, so the outer vector doesn't move and each thread appends to
  // its own inner vector without a lock.
  std::vector<std::vector<std::int64_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&numbers, t] {
      for (int i = 0; i < kEach; ++i) numbers[t].push_back(event(SyncEventType::DELETE, local_file())->seq_no());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int64_t> all;
  for (const auto& list : numbers) all.insert(list.begin(), list.end());
  // The set drops duplicates, so it reaches 4 * 200 = 800 entries only if no number was handed out
  // twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- Merge ------------------------------------------------------------------------------------------

TEST_F(SyncEventTest, MergeRules) {
  auto create = event(SyncEventType::CREATE, local_file(), {.seq_no = 5, .analytics_time = UtcTime(std::chrono::seconds(50))});
  auto edited = local([](auto& f) {
    f.size = 99;
    f.checksum = "new";
  });
  auto edit = event(SyncEventType::EDIT, edited, {.seq_no = 9, .analytics_time = UtcTime(std::chrono::seconds(40))});
  // Merging returns a new event and leaves both inputs usable; create is merged several more times
  // below. A CREATE followed by an EDIT stays a CREATE, now with the edited content, since the
  // other side hasn't seen the file yet.
  auto merged = create->merge(*edit);
  EXPECT_EQ(merged->sync_event_type(), SyncEventType::CREATE);
  // Absorbing an EDIT keeps the CREATE's own number 5, whereas absorbing a MOVE below takes the
  // later number 9. Dependency edges are judged by these numbers, so the difference matters to
  // ordering.
  EXPECT_EQ(merged->seq_no(), 5);
  EXPECT_EQ(merged->new_source_item_state()->size(), 99);
  EXPECT_EQ(merged->new_source_item_state()->checksum(), "new");
  EXPECT_EQ(merged->analytics_time(), UtcTime(std::chrono::seconds(40)));
  // The merged event starts in NONE and has to be queued like any new event.
  EXPECT_TRUE(merged->event_state().is(S::NONE));
  EXPECT_EQ(merged->tracking_number(), tracking_number::merge(create->tracking_number(), edit->tracking_number()));

  auto moved = local([](auto& f) {
    f.parent_item_id = 3;
    f.name = "b.txt";
  });
  auto move = event(SyncEventType::MOVE, moved, {.old_location = ItemLocation{LocalItemID{0}, "a.txt"}, .seq_no = 9});
  // The file is created directly at its final place. Location, base name and API parameters all
  // come from the move's state, so no trace of "a.txt" is left.
  auto created_there = create->merge(*move);
  EXPECT_EQ(created_there->sync_event_type(), SyncEventType::CREATE);
  EXPECT_EQ(created_there->seq_no(), 9);
  EXPECT_EQ(created_there->new_location(), (ItemLocation{LocalItemID{3}, "b.txt"}));
  EXPECT_EQ(created_there->item_base_name(), "b.txt");
  EXPECT_EQ(created_there->api_parameters()->get(F::NAME), FieldSlot(FieldValue(std::string("b.txt"))));

  // A move that keeps the name leaves the earlier state's name; the merged MOVE recomputes NotChanged.
  auto first_move = event(SyncEventType::MOVE, local([](auto& f) { f.name = "b.txt"; }),
                          {.old_location = ItemLocation{LocalItemID{0}, "a.txt"}, .seq_no = 20});
  auto second_move = event(SyncEventType::MOVE, local([](auto& f) { f.parent_item_id = 3; }),
                           {.old_location = ItemLocation{LocalItemID{0}, "a.txt"}, .seq_no = 21});
  // The second move's state still says "a.txt", which equals its old name, so its name counts as
  // not changed and "b.txt" from the first move survives. Measured against the old location {0,
  // "a.txt"}, the result {3, "b.txt"} changes both parts.
  auto both = first_move->merge(*second_move);
  EXPECT_EQ(both->new_location(), (ItemLocation{LocalItemID{3}, "b.txt"}));
  EXPECT_EQ(both->old_location(), (ItemLocation{LocalItemID{0}, "a.txt"}));
  EXPECT_EQ(both->item_base_name(), "b.txt");  // the merged name is not the later event's: its own name
  EXPECT_FALSE(both->api_parameters()->get(F::NAME).is_not_changed());
  EXPECT_FALSE(both->api_parameters()->get(F::PARENT_ITEM_ID).is_not_changed());

  // A later DELETE overrides each of the three earlier types, keeps its own number 30, and passes
  // its top-level mark and item set on to the result.
  for (const auto& earlier : {create, edit, move}) {
    auto deleted = event(SyncEventType::DELETE, local([](auto& f) { f.is_deleted = true; }), {.seq_no = 30});
    deleted->mark_as_top_level_delete({ItemID(LocalItemID{5}), ItemID(LocalItemID{6})});
    auto gone = earlier->merge(*deleted);
    EXPECT_EQ(gone->sync_event_type(), SyncEventType::DELETE);
    EXPECT_EQ(gone->seq_no(), 30);
    EXPECT_TRUE(gone->is_top_level_delete());
    EXPECT_EQ(gone->items_to_delete_for_top_level_delete(),
              (std::set<ItemID>{ItemID(LocalItemID{5}), ItemID(LocalItemID{6})}));
  }
  auto recursive = event(SyncEventType::DELETE, local_file());
  recursive->mark_as_recursive_delete();
  EXPECT_TRUE(create->merge(*recursive)->is_recursive_delete());

  // Merging needs both events to concern the same item; here id 6 meets id 5.
  auto other_item = event(SyncEventType::EDIT, local([](auto& f) { f.item_id = 6; }));
  EXPECT_THROW(create->merge(*other_item), ValueError);
}

TEST_F(SyncEventTest, DeleteMarks) {
  auto create = event(SyncEventType::CREATE, local_file());
  // Marks belong to DELETE events, and other types refuse them with ValueError rather than
  // AssertionError.
  EXPECT_THROW(create->mark_as_recursive_delete(), ValueError);
  EXPECT_THROW(create->mark_as_top_level_delete({ItemID(LocalItemID{5})}), ValueError);

  auto deleted = event(SyncEventType::DELETE, local_file());
  // The set has to contain the event's own item, id 5 here. A refused call leaves the event
  // unmarked.
  EXPECT_THROW(deleted->mark_as_top_level_delete({ItemID(LocalItemID{6})}), ValueError);
  EXPECT_FALSE(deleted->is_top_level_delete());
  deleted->mark_as_top_level_delete({ItemID(LocalItemID{5}), ItemID(LocalItemID{6})});
  EXPECT_TRUE(deleted->is_top_level_delete());
  EXPECT_EQ(deleted->items_to_delete_for_top_level_delete()->size(), 2u);
  deleted->clear_as_top_level_delete();
  EXPECT_FALSE(deleted->is_top_level_delete());
  // Clearing leaves an empty set rather than no value, so test is_top_level_delete() and not
  // whether the optional is filled.
  EXPECT_EQ(deleted->items_to_delete_for_top_level_delete(), std::set<ItemID>{});
  deleted->mark_as_recursive_delete();
  EXPECT_TRUE(deleted->is_recursive_delete());
}

// ---- Dependency edges -------------------------------------------------------------------------------

TEST_F(SyncEventTest, DependencyEdgesPointToEarlierEventsUnlessForced) {
  auto early = event(SyncEventType::CREATE, local_folder(), {.seq_no = 1});
  auto late = event(SyncEventType::CREATE, local_file(), {.seq_no = 2});

  early->add_dependency_edge(*late);  // toward a larger number: nothing
  EXPECT_EQ(early->dependency_count(), 0u);
  // The edge runs from the event that waits to the one it waits for. One call updates both ends:
  // late lists early as a dependency, and early lists late as a dependant. Allowing edges only
  // toward smaller numbers keeps unforced edges free of cycles.
  late->add_dependency_edge(*early);
  EXPECT_TRUE(late->depends_on(*early));
  EXPECT_EQ(early->dependant_sync_events(), std::vector<std::shared_ptr<SyncEvent>>{late});
  EXPECT_NE(late->to_string().find(" depends_on: [1]"), std::string::npos);
  EXPECT_NE(early->to_string().find(" dependants: [2]"), std::string::npos);
  EXPECT_EQ(late->to_string_without_edges().find("depends_on"), std::string::npos);

  EXPECT_EQ(late->find_state_of_any_failed_dependency(), std::nullopt);
  const S failed = S::initialize_with_reason_and_failure_fs_name(S::FAILED, SyncFailureReason::ITEM_NAME_IN_USE, "Quarn");
  early->set_event_state(failed);
  // Returns the dependency's whole state, so the reason and the file system name reach the waiting
  // event along with the failure.
  EXPECT_EQ(late->find_state_of_any_failed_dependency(), failed);

  late->delete_dependency(*early);
  EXPECT_EQ(late->dependency_count(), 0u);
  EXPECT_TRUE(early->dependant_sync_events().empty());
  late->delete_dependency(*early);  // absent edges are no error

  // The second argument forces the edge, although it points from number 1 to number 2.
  early->add_dependency_edge(*late, true);
  EXPECT_TRUE(early->depends_on(*late));
  early->delete_all_dependency_edges();
  // Removing early's outgoing edges must also clear the matching entry on late's side.
  EXPECT_TRUE(late->dependant_sync_events().empty());
}

TEST_F(SyncEventTest, DependantsAreCopiedAndEdgesDieWithTheirEvent) {
  auto a = event(SyncEventType::CREATE, local_folder(), {.seq_no = 10});
  auto b = event(SyncEventType::CREATE, local_file(), {.seq_no = 11});
  auto c = event(SyncEventType::CREATE, local_file(), {.seq_no = 12});
  auto merged = event(SyncEventType::CREATE, local_folder(), {.seq_no = 20});
  b->add_dependency_edge(*a);
  c->add_dependency_edge(*a);
  merged->copy_dependants_from(*a);  // forced: the dependants are earlier than the merged event
  // Copying adds edges and takes none away: b and c now wait for both a and merged, until a's
  // edges are dropped explicitly below.
  EXPECT_TRUE(b->depends_on(*merged));
  EXPECT_TRUE(c->depends_on(*merged));
  a->delete_all_dependant_edges();
  EXPECT_FALSE(b->depends_on(*a));
  EXPECT_EQ(b->dependency_count(), 1u);

  // This pointer is the event's sole owner, so edges must not keep an event alive. If they did,
  // the counts below would stay at 1.
  merged.reset();  // destroyed with edges left: the others no longer point at it
  EXPECT_EQ(b->dependency_count(), 0u);
  EXPECT_EQ(c->dependency_count(), 0u);
}

TEST_F(SyncEventTest, TheEdgeFreeTextFormIsSafeOnAnotherThread) {
  auto e = event(SyncEventType::CREATE, local_file());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = e->to_string_without_edges();
      // A failed assertion here ends just the reader's lambda; the main thread still finishes its
      // loop and joins.
      ASSERT_EQ(text.rfind("ESN=", 0), 0u);
    }
  });
  // Rewrites the parameters, retry count, retry details and state over and over while the reader
  // formats the same event, so unsynchronized access has many chances to show.
  for (int i = 0; i < 200; ++i) {
    e->set_api_parameters(make_sync_event_api_parameters(SyncEventType::CREATE, *local_file()));
    e->set_retry_count(i);
    e->set_retry_condition_details(std::make_shared<const RetryConditionDetails>(
        RetryCondition::WAIT_TIME, std::map<std::string, RetryConditionDetail>{{"wait_time", 3.0}}));
    // Alternates between NONE and UNPROCESSED because the table allows both directions without
    // end. The last round, 199, is odd and leaves the event in NONE.
    e->set_event_state(i % 2 == 0 ? S::UNPROCESSED : S::NONE);
  }
  // Must come before join(), since the reader loops until it sees the flag.
  done = true;
  reader.join();
  // The full form, which includes edges, is read after the reader has ended. The count is that of
  // the last round, and the value 3.0 prints as 3.
  EXPECT_NE(e->to_string().find(" retry_condition: WAIT_TIME {'wait_time': 3} retry_count: 199"), std::string::npos);
}

TEST_F(SyncEventTest, TextForm) {
  auto e = event(SyncEventType::DELETE, local_file(), {.seq_no = 7});
  // The sequence number is fixed at 7, but the tracking number is generated, so it is inserted
  // from the event. A DELETE lists no parameters, hence nothing between the colon and the comma;
  // the closing NONE is the event state.
  EXPECT_EQ(e->to_string(), fmt::format("ESN=7. TN: {}, LOCAL [DELETE, DeleteSyncEventAPIParameters: , item_id: 5 NONE]",
                                        e->tracking_number()));
}

}  // namespace
}  // namespace quarn
