/*
 * Drives a sync event queue with hand-built local events and checks what it hands out, holds back,
 * merges, retries and records. An event enters by put_sync_event, is taken by
 * get_executable_sync_events for its kind of executor, and ends or comes back through
 * update_sync_event; a success can be reported only for an event that was handed out. Retries
 * asked for by a notification or for one item take effect when the test runs the fixture's
 * workers. The RETRY_AFTER tests run the timer on real threads instead and move the fixture's
 * clock by hand.
 */
#include "sync/core/sync_event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/sync_app_notification.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "support/notification_recorder.h"
#include "support/thread_test_utils.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_event_queue_test_support.h"
#include "util/notification_center.h"
#include "util/status_change_notifications.h"
#include "util/sync_app_status_notification.h"

namespace quarn {
namespace {

using S = SyncEventState;
using T = SyncEventType;
using E = test_support::LocalEvents;
using test_support::local_native_id;
using test_support::local_state;

// File CREATEs and EDITs are taken as CONTENT below, MOVEs and DELETEs as COMMAND. The kind
// matters in every test that takes an event, since a ready event of the other kind is not
// returned.
constexpr std::string_view COMMAND = SyncEventExecutorType::COMMAND_SYNC_EVENTS;
constexpr std::string_view CONTENT = SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS;

// Comparing numbers keeps the order of the events in the check and makes a failed one print
// numbers instead of pointers.
std::vector<std::int64_t> seq_nos(const SyncEvents& events) {
  std::vector<std::int64_t> numbers;
  for (const auto& e : events) numbers.push_back(e->seq_no());
  return numbers;
}

std::string_view executor_type_of(const SyncEvent& e) { return SyncEventExecutorType::get_executor_type(e); }

// The queue made in the constructor serves tests with one scenario; tests that go through a table
// make a new queue for each case, so that no event of one case can block or join an event of the
// next.
class SyncEventQueueTest : public test_support::SyncEventQueueFixture {
 protected:
  SyncEventQueueTest() : queue_(make_queue()) {}

  // Hands the event out (it must be the next ready one of its kind) and fails it.
  void fail(const std::shared_ptr<SyncEvent>& e, std::string_view reason = SyncFailureReason::ITEM_NAME_IN_USE,
            std::optional<ErrorInfo> error_info = std::nullopt) {
    // Exactly this one event must come out. With a ready event of the same kind ahead of it, the
    // hand-out returns that one, the ASSERT ends the helper and no result is reported, so tests
    // call the helpers in hand-out order.
    ASSERT_EQ(seq_nos(queue_->get_executable_sync_events(executor_type_of(*e))), std::vector{e->seq_no()});
    queue_->update_sync_event(e, S(S::FAILED), nullptr, reason, std::string("Quarn"), std::move(error_info));
  }
  void succeed(const std::shared_ptr<SyncEvent>& e) {
    ASSERT_EQ(seq_nos(queue_->get_executable_sync_events(executor_type_of(*e))), std::vector{e->seq_no()});
    queue_->update_sync_event(e, S(S::SUCCEEDED));
  }
  // The item must already be known to the tracker, as the status is read without asking whether
  // there is one.
  int status_of(LocalItemID id, bool folder = false) {
    return tracker_->item_status(NativeID(local_native_id(id, folder)), test_support::kLocal)->item_sync_status;
  }
  void expect_consistent() {
    EXPECT_EQ(queue_->consistency_problems(), std::vector<std::string>{});
  }

  std::shared_ptr<SyncEventQueue> queue_;
};

TEST_F(SyncEventQueueTest, AFileCreateWaitsForItsFolderCreateAndIsWokenWhenItSucceeds) {
  std::vector<std::string> woken;
  // Set before the puts, so the list checked below covers the whole test: one call in all, for
  // CONTENT, the kind of the file's CREATE.
  queue_->set_reader_hook([&](std::string_view type) { woken.emplace_back(type); });
  auto folder = E::create(10, 0, "d", true);
  auto file = E::create(11, 10, "f");
  queue_->put_sync_event(folder);
  queue_->put_sync_event(file);

  EXPECT_TRUE(file->depends_on(*folder));
  // The file's CREATE is queued but not ready, and the question counts ready events alone. The
  // folder's CREATE is ready, yet not of this kind.
  EXPECT_FALSE(queue_->has_events_of_type_to_execute(CONTENT));
  EXPECT_TRUE(queue_->get_executable_sync_events(CONTENT).empty());
  succeed(folder);

  EXPECT_EQ(woken, std::vector<std::string>{std::string(CONTENT)});
  EXPECT_EQ(seq_nos(queue_->get_executable_sync_events(CONTENT)), std::vector{file->seq_no()});
  // The store hears of the two puts and of the event that left; handing an event out leaves no
  // record of its own.
  EXPECT_EQ(store_->take(), (std::vector<std::string>{"add " + std::to_string(folder->seq_no()),
                                                      "add " + std::to_string(file->seq_no()),
                                                      "remove " + std::to_string(folder->seq_no())}));
  expect_consistent();
}

TEST_F(SyncEventQueueTest, AFailedFolderCreateFailsItsDependantsWithTheFailingSideAndTheyFailTheirsInTurn) {
  auto a = E::create(10, 0, "a", true);
  auto b = E::create(11, 10, "b", true);
  auto c = E::create(12, 11, "c");
  // b lies in a (folder 10) and c lies in b (folder 11), so the failure has to travel two steps to
  // reach c.
  for (const auto& e : {a, b, c}) queue_->put_sync_event(e);
  fail(a);

  // The dependants do not take over the reason ITEM_NAME_IN_USE that a failed with; they get
  // DEPENDENCY_FAILED, together with the name of the side on which a failed.
  const S dependency_failed =
      S::initialize_with_reason_and_failure_fs_name(S(S::FAILED), SyncFailureReason::DEPENDENCY_FAILED, "Quarn");
  EXPECT_EQ(b->event_state(), dependency_failed);
  EXPECT_EQ(c->event_state(), dependency_failed);
  EXPECT_EQ(status_of(12), ItemSyncStatus::PROBLEM);
  EXPECT_EQ(tracker_->get_all_problem_info(test_support::kLocal, NativeID(local_native_id(12)))[0].item_status_reason,
            ItemStatusReason::DEPENDENCY_FAILED);
  EXPECT_FALSE(queue_->has_work());  // FAILED events are no work
  expect_consistent();
}

// The five kinds of dependency of a new event on earlier queued events.
TEST_F(SyncEventQueueTest, ANewEventDependsOnTheEarlierEventsOfEachKind) {
  // The events are built by functions, so every case has its own for its own queue, and the added
  // event is made after the earlier ones have been put.
  struct Case {
    const char* name;
    std::function<SyncEvents()> earlier;
    std::function<std::shared_ptr<SyncEvent>()> added;
    std::vector<std::size_t> depends_on;  // positions in `earlier`
  };
  // In the two native id cases 1011 is the native id of item 11: its DELETE frees the id and an
  // event on item 12 then carries it, so the wait joins two different items.
  const std::vector<Case> cases = {
      {"a file's CREATE waits for its folder's CREATE", [] { return SyncEvents{E::create(10, 0, "d", true)}; },
       [] { return E::create(11, 10, "f"); }, {0}},
      {"a folder's DELETE waits for the deletes inside and the moves out, not the moves in",
       [] {
         // The arguments of move are the id, the old folder and name, then the new folder and
         // name. Item 12 leaves folder 10 and has to be out before the folder goes (position 1);
         // item 13 comes from 20 into 10 and is not waited for.
         return SyncEvents{E::remove(11, 10, "a"), E::move(12, 10, "b", 20, "b"), E::move(13, 20, "c", 10, "c")};
       },
       [] { return E::remove(10, 0, "d", true); }, {0, 1}},
      {"a CREATE at a location a MOVE leaves waits for the MOVE", [] { return SyncEvents{E::move(11, 10, "a", 10, "b")}; },
       [] { return E::create(12, 10, "a"); }, {0}},
      {"a MOVE onto a location a DELETE frees waits for the DELETE", [] { return SyncEvents{E::remove(11, 10, "a")}; },
       [] { return E::move(12, 10, "x", 10, "a"); }, {0}},
      {"an EDIT on the same item waits for the earlier EDIT", [] { return SyncEvents{E::edit(11, 0, "a")}; },
       [] { return E::edit(11, 0, "a"); }, {0}},
      {"an EDIT that took over a freed native id waits for the DELETE that freed it",
       [] { return SyncEvents{E::remove(11, 10, "a")}; },
       [] { return E::edit(12, 10, "b", local_native_id(12), 1011); }, {0}},
      {"a CREATE of a freed native id waits for the DELETE that freed it",
       [] { return SyncEvents{E::remove(11, 10, "a")}; },
       [] { return SyncEvent::create(test_support::kLocal, T::CREATE, local_state(12, 10, "b", false, 1011)); }, {0}},
      {"unrelated events do not wait", [] { return SyncEvents{E::create(20, 0, "x"), E::remove(21, 0, "y")}; },
       [] { return E::create(22, 0, "z"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = make_queue();
    const SyncEvents earlier = c.earlier();
    for (const auto& e : earlier) queue->put_sync_event(e);
    auto added = c.added();
    queue->put_sync_event(added);
    std::vector<std::int64_t> expected;
    // Positions become the numbers of this case's events, so {0, 1} asks for the first two in that
    // order, and an empty list asks for no dependency at all.
    for (std::size_t at : c.depends_on) expected.push_back(earlier[at]->seq_no());
    EXPECT_EQ(seq_nos(added->dependency_sync_events()), expected);
    EXPECT_EQ(queue->consistency_problems(), std::vector<std::string>{});
  }
}

TEST_F(SyncEventQueueTest, ANewEventOnAnItemWaitsForTheEarlierTypesOfItsRow) {
  // Row: the new event's type; the earlier types it waits for.
  const std::map<std::string_view, std::set<std::string_view>> waits_for = {
      {T::CREATE, {T::DELETE, T::MOVE, T::EDIT, T::LOCK_CHANGE}},
      {T::EDIT, {T::CREATE, T::EDIT}},
      {T::MOVE, {T::CREATE, T::MOVE}},
      {T::DELETE, {T::CREATE, T::MOVE, T::EDIT, T::LOCK_CHANGE}},
      {T::LOCK_CHANGE, {T::CREATE, T::LOCK_CHANGE}},
  };
  // All 25 pairs are tried, so a pair missing from a row is checked as well: an EDIT must not wait
  // for an earlier MOVE, while a CREATE must. The earlier event is ready and has not failed, so
  // nothing collapses and the dependency can be read off.
  for (const auto& [later_type, row] : waits_for) {
    for (std::string_view earlier_type : {T::CREATE, T::EDIT, T::MOVE, T::DELETE, T::LOCK_CHANGE}) {
      SCOPED_TRACE(fmt::format("{} after {}", later_type, earlier_type));
      auto queue = make_queue();
      auto earlier = E::of_type(earlier_type, 5, 0, "e");
      auto later = E::of_type(later_type, 5, 0, "l");
      queue->put_sync_event(earlier);
      queue->put_sync_event(later);
      EXPECT_EQ(later->depends_on(*earlier), row.contains(earlier_type));
    }
  }
}

// A failed event and a later event on the same item.
TEST_F(SyncEventQueueTest, AFailedEventCollapsesWithALaterEventOnItsItemByTheTable) {
  using A = CollapseAction;
  // The outer key is the type that failed, the inner one the type that came later. CREATE then
  // DELETE drops both, because the item never got across and there is nothing left to delete.
  // After a failed EDIT or LOCK_CHANGE a DELETE makes the earlier event pointless, so that one
  // alone goes. A failed DELETE keeps every later event apart.
  const std::map<std::string_view, std::map<std::string_view, std::string_view>> table = {
      {T::CREATE, {{T::CREATE, A::NONE}, {T::EDIT, A::MERGE}, {T::MOVE, A::MERGE}, {T::DELETE, A::DISCARD_BOTH},
                   {T::LOCK_CHANGE, A::MERGE}}},
      {T::EDIT, {{T::CREATE, A::NONE}, {T::EDIT, A::MERGE}, {T::MOVE, A::NONE}, {T::DELETE, A::DISCARD_ORIGINAL},
                 {T::LOCK_CHANGE, A::NONE}}},
      {T::MOVE, {{T::CREATE, A::NONE}, {T::EDIT, A::NONE}, {T::MOVE, A::MERGE}, {T::DELETE, A::MERGE},
                 {T::LOCK_CHANGE, A::NONE}}},
      {T::DELETE, {{T::CREATE, A::NONE}, {T::EDIT, A::NONE}, {T::MOVE, A::NONE}, {T::DELETE, A::NONE},
                   {T::LOCK_CHANGE, A::NONE}}},
      {T::LOCK_CHANGE, {{T::CREATE, A::NONE}, {T::EDIT, A::NONE}, {T::MOVE, A::NONE}, {T::DELETE, A::DISCARD_ORIGINAL},
                        {T::LOCK_CHANGE, A::MERGE}}},
  };
  for (const auto& [earlier_type, row] : table) {
    for (const auto& [later_type, action] : row) {
      SCOPED_TRACE(fmt::format("failed {} then {}: {}", earlier_type, later_type, action));
      EXPECT_EQ(CollapseAction::for_types(earlier_type, later_type), action);
      queue_ = make_queue();
      // Empties the records of the pair before, so that the lists compared below start with this
      // pair's first add.
      store_->take();
      auto earlier = E::of_type(earlier_type, 5, 0, "e");
      queue_->put_sync_event(earlier);
      fail(earlier);
      auto later = E::of_type(later_type, 5, 0, "l");
      // The collapse takes place within this put: the earlier event is already FAILED, and the
      // queue is looked at right afterwards with no worker run in between.
      queue_->put_sync_event(later);
      const SyncEvents queued = queue_->queued_events();
      const std::string e = std::to_string(earlier->seq_no());
      const std::string l = std::to_string(later->seq_no());
      if (action == A::NONE) {
        ASSERT_EQ(queued.size(), 2u);
        EXPECT_TRUE(earlier->event_state().is(S::FAILED));
        // A later event that waits for the failed one fails with it.
        EXPECT_EQ(later->event_state().is(S::FAILED), later->depends_on(*earlier));
      } else if (action == A::MERGE) {
        ASSERT_EQ(queued.size(), 1u);
        const auto& merged = queued[0];
        EXPECT_NE(merged, earlier);
        EXPECT_NE(merged, later);
        // The merged event keeps the earlier type unless a DELETE came later. CREATE then MOVE
        // gives a CREATE with the later number, CREATE then EDIT a CREATE with the earlier number,
        // and MOVE then DELETE a DELETE with the later number.
        EXPECT_EQ(merged->sync_event_type(), later_type == T::DELETE ? T::DELETE : earlier_type);
        EXPECT_EQ(merged->seq_no(), later_type == T::EDIT ? earlier->seq_no() : later->seq_no());
        EXPECT_TRUE(merged->event_state().is(S::UNPROCESSED));
        EXPECT_EQ(merged->dependency_count(), 0u);
        // The store gets a single replace that names both old events and the new one, not two
        // removes and an add.
        EXPECT_EQ(store_->take(), (std::vector<std::string>{"add " + e, "add " + l, "replace " + e + "," + l + " by " +
                                                                                      std::to_string(merged->seq_no())}));
      } else if (action == A::DISCARD_ORIGINAL) {
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0], later);
        // By the same-item table the DELETE waited for the failed event. Once that is discarded
        // the DELETE must be ready to run and not fail along with it.
        EXPECT_TRUE(later->event_state().is(S::UNPROCESSED));
        EXPECT_EQ(store_->take(), (std::vector<std::string>{"add " + e, "add " + l, "remove " + e}));
      } else {
        EXPECT_TRUE(queued.empty());
        EXPECT_TRUE(earlier->event_state().is(S::NONE));
        EXPECT_TRUE(later->event_state().is(S::NONE));
        // A replace by nothing: both events leave the store in one operation.
        EXPECT_EQ(store_->take(), (std::vector<std::string>{"add " + e, "add " + l, "replace " + e + "," + l + " by "}));
      }
      EXPECT_EQ(queue_->consistency_problems(), std::vector<std::string>{});
    }
  }
}

TEST_F(SyncEventQueueTest, AFailedCreateThenADeleteLeavesNothingToDo) {
  auto create = E::create(5, 0, "f");
  queue_->put_sync_event(create);
  tracker_->start_tracking(create->tracking_number(), NativeID(local_native_id(5)), test_support::kLocal);
  fail(create);
  EXPECT_EQ(status_of(5), ItemSyncStatus::PROBLEM);
  auto remove = E::remove(5, 0, "f");
  // Tracked before the put, because the put itself ends both events, and the status has to settle
  // then.
  tracker_->start_tracking(remove->tracking_number(), NativeID(local_native_id(5)), test_support::kLocal);
  queue_->put_sync_event(remove);

  EXPECT_TRUE(queue_->queued_events().empty());
  EXPECT_TRUE(queue_->items_with_pending_sync_events().empty());
  EXPECT_TRUE(queue_->get_executable_sync_events(COMMAND).empty());
  EXPECT_TRUE(queue_->get_executable_sync_events(CONTENT).empty());
  // SYNCED although no event succeeded: with the failed CREATE gone as well, the item has neither
  // a problem nor anything pending.
  EXPECT_EQ(status_of(5), ItemSyncStatus::SYNCED);
  EXPECT_FALSE(queue_->has_work());
}

TEST_F(SyncEventQueueTest, AFailedMoveThenADeleteBecomesOneDeleteFromTheOldLocation) {
  auto move = E::move(5, 0, "a", 7, "b");
  queue_->put_sync_event(move);
  fail(move);
  queue_->put_sync_event(E::remove(5, 7, "b"));
  const SyncEvents queued = queue_->queued_events();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]->sync_event_type(), T::DELETE);
  // The MOVE from "a" in folder 0 to "b" in folder 7 failed, so the other side still has the item
  // at its old place. A DELETE that named folder 7 would look for it where it never arrived.
  EXPECT_EQ(queued[0]->old_location(), (ItemLocation{ItemID(LocalItemID{0}), "a"}));
}

TEST_F(SyncEventQueueTest, AnEventThatFailsWhileALaterEditWaitsForItMergesWithIt) {
  auto create = E::create(5, 0, "f");
  queue_->put_sync_event(create);
  ASSERT_EQ(queue_->get_executable_sync_events(CONTENT).size(), 1u);
  // The CREATE is in process now, so the EDIT cannot join it and waits behind it instead.
  auto edit = E::edit(5, 0, "f");
  // An event on another item, 6, that has no part in the merge; the filter below picks the events
  // of item 5.
  auto later_delete_of_other = E::create(6, 0, "g");
  queue_->put_sync_event(edit);
  queue_->put_sync_event(later_delete_of_other);
  EXPECT_TRUE(edit->depends_on(*create));
  // Here the failure sets off the collapse and not a put. CREATE and EDIT merge by the table, so
  // the item is left with one ready CREATE under the old number, and the failure itself does not
  // stay behind.
  queue_->update_sync_event(create, S(S::FAILED), nullptr, SyncFailureReason::TRANSIENT_ERROR, std::string("Quarn"));

  const SyncEvents on_item = [&] {
    SyncEvents events;
    for (const auto& e : queue_->queued_events())
      if (e->source_item_id() == ItemID(LocalItemID{5})) events.push_back(e);
    return events;
  }();
  ASSERT_EQ(on_item.size(), 1u);
  EXPECT_EQ(on_item[0]->sync_event_type(), T::CREATE);
  EXPECT_EQ(on_item[0]->seq_no(), create->seq_no());
  EXPECT_TRUE(on_item[0]->event_state().is(S::UNPROCESSED));
  expect_consistent();
}

// An item that keeps changing while its transfer waits: each later EDIT joins the waiting event
// (which runs at once when it waited for a timed retry: it may find the file left alone now), so one
// pending event takes the latest content; an event that runs, is about to run, waits for a back-off
// or is waited for by another event keeps the EDIT apart.
TEST_F(SyncEventQueueTest, AnEditJoinsTheEarlierTransferOfItsItemThatStillWaits) {
  using Step = std::function<void(SyncEventQueue&, const std::shared_ptr<SyncEvent>&)>;
  // Hands the event out and sends it to wait for a retry with these details, as a refused transfer.
  const auto retried_with = [](std::shared_ptr<const RetryConditionDetails> details) -> Step {
    // The details are captured by value, so the same step can be used again after each join and by
    // several cases.
    return [details](SyncEventQueue& queue, const std::shared_ptr<SyncEvent>& event) {
      ASSERT_EQ(seq_nos(queue.get_executable_sync_events(CONTENT)), std::vector{event->seq_no()});
      queue.update_sync_event(event, S(S::UNPROCESSED_FOR_RETRY), details, SyncFailureReason::TRANSIENT_ERROR,
                              std::string("Local"));
    };
  };
  // Nothing in the test lets the 3 seconds pass, so when the event is UNPROCESSED after an EDIT,
  // the join has ended the wait.
  const Step refused = retried_with(std::make_shared<RetryConditionDetails>(
      RetryCondition::WAIT_TIME, std::map<std::string, RetryConditionDetail>{{"wait_time", 3.0}}));
  const Step nothing = [](SyncEventQueue&, const std::shared_ptr<SyncEvent>&) {};
  struct Case {
    const char* name;
    std::string_view earlier_type;
    // Brings the queued earlier event of item 5 (in folder 0, or in the folder 4 being created) to
    // the state of the case.
    Step then;
    // Puts the CREATE of folder 4 first, so that the event on item 5 has something to wait for.
    bool in_new_folder;
    bool joins;
    // What the executor does with the one event of the item after each EDIT joined it.
    Step after_each_join;
  };
  // A joined event is ready to run, and an event about to run takes no further EDIT. The timed
  // cases therefore send it back to wait after every join, or the second EDIT would stay apart.
  // The CREATE in the new folder needs no such step, since the folder's CREATE is still queued and
  // holds it back.
  const std::vector<Case> cases = {
      {"a CREATE waiting for its timed retry", T::CREATE, refused, false, true, refused},
      {"an EDIT waiting for its timed retry", T::EDIT, refused, false, true, refused},
      {"a CREATE waiting for its folder's CREATE", T::CREATE, nothing, true, true, nothing},
      {"a CREATE about to run", T::CREATE, nothing, false, false, nothing},
      {"a CREATE running", T::CREATE,
       [](SyncEventQueue& queue, const std::shared_ptr<SyncEvent>&) {
         ASSERT_EQ(queue.get_executable_sync_events(CONTENT).size(), 1u);
       },
       false, false, nothing},
      {"a CREATE waiting for a back-off", T::CREATE,
       retried_with(std::make_shared<RetryConditionDetails>(RetryCondition::RATE_LIMIT)), false, false, nothing},
      {"a CREATE waited for by a MOVE", T::CREATE,
       [](SyncEventQueue& queue, const std::shared_ptr<SyncEvent>&) { queue.put_sync_event(E::move(5, 4, "f", 0, "g")); },
       true, false, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = make_queue();
    if (c.in_new_folder) queue->put_sync_event(E::create(4, 0, "d", true));
    const LocalItemID parent = c.in_new_folder ? 4 : 0;
    auto earlier = c.earlier_type == T::CREATE ? E::create(5, parent, "f") : E::edit(5, parent, "f");
    queue->put_sync_event(earlier);
    c.then(*queue, earlier);
    // Taken after the step of the case. With the folder it is 2, without it 1, and three joined
    // EDITs must leave it unchanged.
    const std::size_t queued_before = queue->queued_events().size();
    // Asks the queue anew at each call, because a join puts a new event in the place of the old
    // one.
    const auto on_item = [&] {
      SyncEvents events;
      for (const auto& e : queue->queued_events()) {
        if (e->source_item_id() == ItemID(LocalItemID{5})) events.push_back(e);
      }
      return events;
    };
    for (int edit = 0; edit < 3; ++edit) {
      SCOPED_TRACE(fmt::format("edit {}", edit));
      queue->put_sync_event(E::edit(5, parent, "f"));
      // These EDITs pile up behind the earlier event. Whether they join one another is left open,
      // so the check below asks for more than one event and not for a fixed number.
      if (!c.joins) continue;
      const SyncEvents joined = on_item();
      ASSERT_EQ(joined.size(), 1u);
      EXPECT_EQ(joined[0]->sync_event_type(), c.earlier_type);
      // The number is that of the first event through all three joins, so the item does not lose
      // its place in the order by being edited again.
      EXPECT_EQ(joined[0]->seq_no(), earlier->seq_no());
      EXPECT_TRUE(joined[0]->event_state().is(S::UNPROCESSED));
      c.after_each_join(*queue, joined[0]);
    }
    if (c.joins) {
      EXPECT_EQ(queue->queued_events().size(), queued_before);
      // The first join already ended the original event; what is queued now is a merged one.
      EXPECT_TRUE(earlier->event_state().is(S::NONE));
    } else {
      EXPECT_GT(on_item().size(), 1u);
      EXPECT_FALSE(earlier->event_state().is(S::NONE));
    }
    EXPECT_EQ(queue->consistency_problems(), std::vector<std::string>{});
  }
}

// An edit that comes while the transfer of its item runs waits behind it; once that transfer is
// refused for a timed retry (a file still being written), the edit joins it.
TEST_F(SyncEventQueueTest, AnEditThatCameWhileTheTransferRanJoinsItOnceItWaitsForItsTimedRetry) {
  auto queue = make_queue();
  auto create = E::create(5, 0, "f");
  queue->put_sync_event(create);
  ASSERT_EQ(seq_nos(queue->get_executable_sync_events(CONTENT)), std::vector{create->seq_no()});
  queue->put_sync_event(E::edit(5, 0, "f"));
  ASSERT_EQ(queue->queued_events().size(), 2u);
  // No event is put here: the change from running to a timed wait is what lets the queued EDIT
  // join. The result is ready at once and does not wait out the 3 seconds.
  queue->update_sync_event(create, S(S::UNPROCESSED_FOR_RETRY),
                           std::make_shared<RetryConditionDetails>(
                               RetryCondition::WAIT_TIME, std::map<std::string, RetryConditionDetail>{{"wait_time", 3.0}}),
                           SyncFailureReason::TRANSIENT_ERROR, std::string("Local"));
  const SyncEvents left = queue->queued_events();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->sync_event_type(), T::CREATE);
  EXPECT_TRUE(left[0]->event_state().is(S::UNPROCESSED));
  EXPECT_EQ(queue->consistency_problems(), std::vector<std::string>{});
}

TEST_F(SyncEventQueueTest, AMergedEventNeverWaitsForTheEventsWaitingForIt) {
  // The CREATE waits for the failed MOVE; the merge of both MOVEs takes the later MOVE's number and
  // so comes after the CREATE, which it would wait for by the same-item table.
  auto first_move = E::move(3, 0, "a", 0, "b");
  queue_->put_sync_event(first_move);
  fail(first_move);
  auto create = E::create(3, 0, "b");
  queue_->put_sync_event(create);
  EXPECT_TRUE(create->event_state().is(S::FAILED));
  // Say the events have the numbers 1, 2 and 3. The merged MOVE gets 3, the CREATE with 2 waits
  // for it, and by the table a MOVE waits for an earlier CREATE on its item. Taking both
  // dependencies would make a circle in which neither could run.
  queue_->put_sync_event(E::move(3, 0, "b", 0, "c"));
  expect_consistent();

  // Everything can run now, one after the other.
  for (int round = 0; round < 10 && !queue_->queued_events().empty(); ++round) {
    // Failed events are put back directly, without a worker pass. Ten rounds are more than the few
    // events need, so a circle shows as a queue that is not empty afterwards.
    for (const auto& e : queue_->events_in_state(S::FAILED)) queue_->update_sync_event(e, S(S::UNPROCESSED));
    for (std::string_view type : {COMMAND, CONTENT}) {
      for (const auto& e : queue_->get_executable_sync_events(type)) queue_->update_sync_event(e, S(S::SUCCEEDED));
    }
  }
  EXPECT_TRUE(queue_->queued_events().empty());
}

TEST_F(SyncEventQueueTest, AFailedDeleteNeverCollapses) {
  auto remove = E::remove(5, 0, "f");
  queue_->put_sync_event(remove);
  fail(remove);
  // The CREATE waits for the DELETE on its item, and both have to stay: dropping either would lose
  // a change the other side has not seen.
  queue_->put_sync_event(E::create(5, 0, "f"));
  EXPECT_EQ(queue_->queued_events().size(), 2u);
}

TEST_F(SyncEventQueueTest, EventsAreHandedOutInTheOrderTheyBecameUnprocessed) {
  auto a = E::create(1, 0, "a");
  auto b = E::create(2, 0, "b");
  queue_->put_sync_event(a);
  queue_->put_sync_event(b);
  // a is handed out first as the older of the two, which is why it can be failed while b stays
  // ready.
  fail(a, SyncFailureReason::COMMUNICATION_ERROR);
  auto c = E::create(3, 0, "c");
  queue_->put_sync_event(c);
  queue_->retry_failed_sync_events(ItemID(LocalItemID{1}));
  workers_.run_all();

  // a has the lowest number but became UNPROCESSED last, so it goes to the end: with the numbers
  // 1, 2 and 3 the order is 2, 3, 1.
  EXPECT_EQ(seq_nos(queue_->events_in_state(S::UNPROCESSED)), (std::vector{b->seq_no(), c->seq_no(), a->seq_no()}));
  std::vector<std::int64_t> handed;
  // No result is reported between the calls, so each event stays in process and the next call has
  // to move on to another one.
  for (int i = 0; i < 3; ++i) handed.push_back(queue_->get_executable_sync_events(CONTENT).at(0)->seq_no());
  EXPECT_EQ(handed, (std::vector{b->seq_no(), c->seq_no(), a->seq_no()}));
}

TEST_F(SyncEventQueueTest, TwoEventsOnOneItemAreNeverInProcessTogether) {
  // An EDIT does not wait for a MOVE of the same item, but they do not run at once either.
  auto move = E::move(5, 0, "a", 0, "b");
  auto edit = E::edit(5, 0, "b");
  queue_->put_sync_event(move);
  queue_->put_sync_event(edit);
  EXPECT_EQ(edit->dependency_count(), 0u);
  ASSERT_EQ(queue_->get_executable_sync_events(COMMAND).size(), 1u);
  // The EDIT has no dependency to hold it back; the item being busy with the MOVE is the reason it
  // is not ready. It becomes ready when the MOVE succeeds, with no change to the EDIT itself.
  EXPECT_FALSE(queue_->has_events_of_type_to_execute(CONTENT));
  EXPECT_TRUE(queue_->get_executable_sync_events(CONTENT).empty());
  queue_->update_sync_event(move, S(S::SUCCEEDED));
  EXPECT_EQ(seq_nos(queue_->get_executable_sync_events(CONTENT)), std::vector{edit->seq_no()});
}

TEST_F(SyncEventQueueTest, ReadyRecursiveDeletesAreHandedOutInOneBatch) {
  auto move = E::move(20, 0, "a", 0, "b");
  queue_->put_sync_event(move);
  SyncEvents deletes;
  for (LocalItemID id = 11; id <= 15; ++id) {
    auto e = E::remove(id, 10, "f" + std::to_string(id));
    e->mark_as_recursive_delete();
    deletes.push_back(e);
    queue_->put_sync_event(e);
  }
  // The MOVE was put first and is no recursive delete, so it comes alone, although five deletes of
  // the same kind are ready behind it. The second call then returns all five, in the order of
  // their puts.
  EXPECT_EQ(seq_nos(queue_->get_executable_sync_events(COMMAND)), std::vector{move->seq_no()});
  EXPECT_EQ(seq_nos(queue_->get_executable_sync_events(COMMAND)), seq_nos(deletes));
  EXPECT_TRUE(queue_->get_executable_sync_events(COMMAND).empty());
}

TEST_F(SyncEventQueueTest, AQueueHoldingOnlyFailedEventsIsIdle) {
  // Made before the put, so that it sees the change to a queue with work as well as the change
  // back.
  test_support::NotificationRecorder<SyncEventQueueStateChangedNotification> changes;
  auto a = E::create(1, 0, "a");
  queue_->put_sync_event(a);
  EXPECT_TRUE(queue_->has_work());
  // With zero seconds the call tells whether work remains without waiting for it to end.
  EXPECT_FALSE(queue_->wait_on_no_remaining_work(Seconds(0)));
  fail(a);
  EXPECT_FALSE(queue_->has_work());
  EXPECT_TRUE(queue_->wait_on_no_remaining_work(Seconds(0)));
  const auto received = changes.received();
  // Two changes in all: the put gives is_empty false and the failure gives true, although the
  // failed event is still queued. The hand-out in between sends nothing, since an event in process
  // is work too.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], SyncEventQueueStateChangedNotification(test_support::kLocal, false));
  EXPECT_EQ(received[1], SyncEventQueueStateChangedNotification(test_support::kLocal, true));
  EXPECT_EQ(received[1].to_string(),
            "SyncEventQueueStateChangedNotification(fs_adapter_id local_2, is_empty True)");
}

TEST_F(SyncEventQueueTest, RetryDetailsDecideTheWaitingState) {
  auto a = E::create(1, 0, "a");
  queue_->put_sync_event(a);
  ASSERT_EQ(queue_->get_executable_sync_events(CONTENT).size(), 1u);
  queue_->update_sync_event(a, S(S::UNPROCESSED_FOR_RETRY),
                            std::make_shared<RetryConditionDetails>(RetryCondition::IMMEDIATE));
  // An immediate retry skips the waiting state, so the event can be handed out again at once.
  EXPECT_EQ(a->event_state(), S(S::UNPROCESSED));

  // A rate-limited event keeps its first details (and their back-off) while it stays rate limited.
  ASSERT_EQ(queue_->get_executable_sync_events(CONTENT).size(), 1u);
  auto first = std::make_shared<RetryConditionDetails>(RetryCondition::RATE_LIMIT);
  queue_->update_sync_event(a, S(S::UNPROCESSED_FOR_RETRY), first);
  EXPECT_EQ(a->event_state(), S(S::UNPROCESSED_FOR_RETRY));
  EXPECT_TRUE(queue_->has_work());
  // The event must be UNPROCESSED and handed out again before the next result can be reported for
  // it.
  queue_->update_sync_event(a, S(S::UNPROCESSED));
  ASSERT_EQ(queue_->get_executable_sync_events(CONTENT).size(), 1u);
  queue_->update_sync_event(a, S(S::UNPROCESSED_FOR_RETRY), std::make_shared<RetryConditionDetails>(RetryCondition::RATE_LIMIT));
  // Compared by pointer: the second rate limit brought details of its own, and the event must
  // still hold the very object of the first.
  EXPECT_EQ(a->retry_condition_details(), first);
  queue_->update_sync_event(a, S(S::UNPROCESSED));
  ASSERT_EQ(queue_->get_executable_sync_events(CONTENT).size(), 1u);
  auto wait = std::make_shared<RetryConditionDetails>(RetryCondition::WAIT_TIME, std::map<std::string, RetryConditionDetail>{{"wait_time", 3.0}});
  queue_->update_sync_event(a, S(S::UNPROCESSED_FOR_RETRY), wait);
  // A different condition replaces the kept details, so the back-off of the rate limit does not
  // carry over to a timed wait.
  EXPECT_EQ(a->retry_condition_details(), wait);
  // The event already waits and no details are given, so the call must throw.
  EXPECT_THROW(queue_->update_sync_event(a, S(S::UNPROCESSED_FOR_RETRY)), AssertionError);
}

TEST_F(SyncEventQueueTest, ForeignEventsAndIllegalTransitionsAreRefused) {
  // The queue under test belongs to the local side, so an event of the other side must not enter
  // it.
  EXPECT_THROW(queue_->put_sync_event(SyncEvent::create(test_support::kQuarn, T::CREATE,
                                                        test_support::local_state(1, 0, "a"))),
               AssertionError);
  auto a = E::create(1, 0, "a");
  queue_->put_sync_event(a);
  EXPECT_THROW(queue_->update_sync_event(a, S(S::SUCCEEDED)), AssertionError);  // never handed out
  // The refused update must leave the event as it was, ready to be handed out.
  EXPECT_EQ(a->event_state(), S(S::UNPROCESSED));
  expect_consistent();
  // An unknown executor name is an error and not a kind that merely has no events.
  EXPECT_THROW(queue_->get_executable_sync_events("NO_SUCH_EXECUTORS"), ValueError);
}

TEST_F(SyncEventQueueTest, RetryingAllProblemItemsMovesEveryFailedEventBackAndResetsItsRetries) {
  SyncEvents events;
  for (LocalItemID id = 1; id <= 10; ++id) {
    auto e = E::create(id, 0, "f" + std::to_string(id));
    queue_->put_sync_event(e);
    // Failed before the next one is put, because the helper needs this event to be the first ready
    // one.
    fail(e);
    // Set by hand after the failure, so that the zero checked at the end can come only from the
    // retry.
    e->set_retry_count(2);
    events.push_back(e);
  }
  NotificationCenter::get_shared_instance().notify(ProblemFilesRetryAllNotification());
  // One pass is started for all ten events.
  EXPECT_EQ(workers_.started(), 1);
  EXPECT_TRUE(events[0]->event_state().is(S::FAILED));  // the handler only starts the pass
  workers_.run_all();
  for (const auto& e : events) {
    EXPECT_EQ(e->event_state(), S(S::UNPROCESSED));
    EXPECT_EQ(e->retry_count(), 0);
  }
}

TEST_F(SyncEventQueueTest, ASideComingBackOnlineRetriesTheCommunicationFailuresOnly) {
  auto offline = E::create(1, 0, "a");
  auto other = E::create(2, 0, "b");
  queue_->put_sync_event(offline);
  queue_->put_sync_event(other);
  fail(offline, SyncFailureReason::COMMUNICATION_ERROR);
  fail(other, SyncFailureReason::ITEM_NAME_IN_USE);
  auto& center = NotificationCenter::get_shared_instance();
  // Going offline must not start a retry, which would fail for the same reason again; the workers
  // are run to show that nothing comes of it.
  center.notify(CommunicationStatusChangedNotification(test_support::kQuarn, CommunicationStatus::OFFLINE));
  workers_.run_all();
  EXPECT_TRUE(offline->event_state().is(S::FAILED));
  center.notify(CommunicationStatusChangedNotification("", CommunicationStatus::ONLINE));
  workers_.run_all();
  EXPECT_EQ(offline->event_state(), S(S::UNPROCESSED));
  // A connection that is back does not settle a name conflict, so this failure stays for another
  // retry.
  EXPECT_TRUE(other->event_state().is(S::FAILED));
}

TEST_F(SyncEventQueueTest, RetryingAnItemRetriesItsFailedEventsWithoutWaitingForTheQueueLock) {
  auto a = E::create(1, 0, "a");
  auto b = E::create(2, 0, "b");
  queue_->put_sync_event(a);
  queue_->put_sync_event(b);
  fail(a);
  fail(b);
  {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      auto lock = queue_->acquire_queue_lock();
      held = true;
      while (!release) std::this_thread::yield();
    });
    // Waits until the other thread really has the lock; otherwise the two calls below might run
    // before it is taken and prove nothing.
    ASSERT_TRUE(testing::wait_until([&] { return held.load(); }));
    // Were the lock needed here, the test would hang, as the holder lets go only after release is
    // set further down.
    queue_->retry_failed_sync_events(ItemID(LocalItemID{2}));  // returns while the lock is held elsewhere
    EXPECT_TRUE(queue_->has_events_of_type_to_execute(CONTENT));  // answers at once
    release = true;
    holder.join();
  }
  // The pass itself runs after the holder has ended. It touches item 2, the one asked for, and
  // leaves the failure of item 1 alone.
  workers_.run_all();
  EXPECT_TRUE(a->event_state().is(S::FAILED));
  EXPECT_EQ(b->event_state(), S(S::UNPROCESSED));
}

TEST_F(SyncEventQueueTest, AFailedEventWhoseBlockerLeavesIsRetried) {
  // A CREATE that waited for a DELETE on another item (location reuse) failed with it; it runs
  // again once the DELETE has left the queue.
  auto remove = E::remove(1, 0, "a");
  auto create = E::create(2, 0, "a");
  queue_->put_sync_event(remove);
  queue_->put_sync_event(create);
  fail(remove);
  EXPECT_TRUE(create->event_state().is(S::FAILED));
  // The retry names item 1 and not item 2, so whatever happens to the CREATE comes from its
  // blocker.
  queue_->retry_failed_sync_events(ItemID(LocalItemID{1}));
  workers_.run_all();
  // The DELETE frees the name "a" in folder 0. Its leaving alone has to bring the CREATE back,
  // with no dependency left on it.
  succeed(remove);
  EXPECT_EQ(create->event_state(), S(S::UNPROCESSED));
  EXPECT_EQ(create->dependency_count(), 0u);
}

// ---- The RETRY_AFTER timer ---------------------------------------------------------------------------

class RetryAfterTest : public SyncEventQueueTest {
 protected:
  // Replaces the queue of the base class by one whose timer work runs on real threads, which are
  // counted as they start and kept to be joined.
  RetryAfterTest() {
    queue_ = make_queue([this](std::function<void()> work) {
      std::lock_guard guard(mutex_);
      ++timers_started_;
      threads_.emplace_back(std::move(work));
    });
  }
  ~RetryAfterTest() override {
    // Has to come before the joins: a timer still waiting on the clock would not end, and the join
    // would block.
    queue_.reset();  // disposes the timer
    for (auto& thread : threads_) thread.join();
  }
  // The server's wait is given as a point in time, now plus the seconds, and not as a length.
  // Without a value the failure carries no error info at all.
  void fail_retry_after(const std::shared_ptr<SyncEvent>& e, std::optional<double> seconds_ahead) {
    std::optional<ErrorInfo> info;
    if (seconds_ahead) {
      info = ErrorDetails{{"retry-after", utc_now() + std::chrono::duration_cast<std::chrono::microseconds>(
                                                           std::chrono::duration<double>(*seconds_ahead))}};
    }
    fail(e, SyncFailureReason::RETRY_AFTER, std::move(info));
  }
  void post_complete() {
    SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
    detail.set_flag(SyncAppStatusValue::LOGGED_OUT, false);
    detail.set_flag(SyncAppStatusValue::COMPLETE, true);
    NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, SyncAppStatusValue::COMPLETE));
  }
  int timers_started() {
    std::lock_guard guard(mutex_);
    return timers_started_;
  }

  std::mutex mutex_;
  int timers_started_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(RetryAfterTest, FailuresAreRetriedOnceTheLongestServerWaitHasPassed) {
  auto a = E::create(1, 0, "a");
  auto b = E::create(2, 0, "b");
  auto other = E::create(3, 0, "c");
  for (const auto& e : {a, b, other}) queue_->put_sync_event(e);
  fail_retry_after(a, 30);
  fail_retry_after(b, 90);
  fail(other, SyncFailureReason::ITEM_NAME_IN_USE);
  post_complete();
  post_complete();  // a second COMPLETE re-arms the same timer
  // The clock may be moved only once the timer is waiting on it, so that the advance meets a timer
  // whose due time is already worked out.
  ASSERT_TRUE(testing::wait_until([&] { return clock_.waits() > 0; }));
  EXPECT_EQ(timers_started(), 1);

  clock_.advance(60);
  const int waits = clock_.waits();
  // Two more waits after the advance mean that the timer has looked at the new time at least once
  // and gone back to waiting. Without this the FAILED checks could pass before it had looked.
  ASSERT_TRUE(testing::wait_until([&] { return clock_.waits() > waits + 1; }));  // looked at the clock again
  EXPECT_TRUE(a->event_state().is(S::FAILED));
  EXPECT_TRUE(b->event_state().is(S::FAILED));

  clock_.advance(30);
  ASSERT_TRUE(testing::wait_until([&] { return b->event_state().is(S::UNPROCESSED); }));
  // a was due after 30 seconds but is retried together with b at 90, the longest wait of the two.
  // At 60 both were still FAILED.
  EXPECT_EQ(a->event_state(), S(S::UNPROCESSED));
  EXPECT_TRUE(other->event_state().is(S::FAILED));
}

TEST_F(RetryAfterTest, ACompleteDuringTheWaitKeepsTheDueTimeTheServerGave) {
  auto a = E::create(1, 0, "a");
  queue_->put_sync_event(a);
  fail_retry_after(a, 90);
  post_complete();
  ASSERT_TRUE(testing::wait_until([&] { return clock_.waits() > 0; }));

  // A minute later the application is COMPLETE again: the timer computes the due time anew, and
  // the server's wait is then 30 seconds away.
  clock_.advance(60);
  post_complete();
  const int waits = clock_.waits();
  ASSERT_TRUE(testing::wait_until([&] { return clock_.waits() > waits + 1; }));
  EXPECT_TRUE(a->event_state().is(S::FAILED));

  // This makes 90 seconds since the failure, the time the server gave. A timer that started the 90
  // seconds over at the second COMPLETE would be due at 150, and the event would still be FAILED
  // here.
  clock_.advance(30);
  ASSERT_TRUE(testing::wait_until([&] { return a->event_state().is(S::UNPROCESSED); }));
}

TEST_F(RetryAfterTest, AFailureWithoutAServerWaitIsRetriedAtTheNextComplete) {
  auto a = E::create(1, 0, "a");
  queue_->put_sync_event(a);
  fail_retry_after(a, std::nullopt);
  post_complete();
  // The clock is not moved in this test: with no wait from the server the failure is due as soon
  // as the application is COMPLETE.
  ASSERT_TRUE(testing::wait_until([&] { return a->event_state().is(S::UNPROCESSED); }));
}

TEST_F(RetryAfterTest, ACompleteWithoutRetryAfterFailuresRetriesNothingAndTheTimerEnds) {
  auto a = E::create(1, 0, "a");
  queue_->put_sync_event(a);
  fail(a, SyncFailureReason::COMMUNICATION_ERROR);
  post_complete();
  ASSERT_EQ(timers_started(), 1);
  {
    std::lock_guard guard(mutex_);
    // The join returns because the timer's work ends by itself when there is nothing to retry. The
    // thread is then taken off the list, so that the destructor does not join it a second time.
    threads_.back().join();
    threads_.pop_back();
  }
  EXPECT_TRUE(a->event_state().is(S::FAILED));
  // The timer ended without waiting on the clock even once.
  EXPECT_EQ(clock_.waits(), 0);
  post_complete();  // the ended timer is started again
  EXPECT_EQ(timers_started(), 2);
}

}  // namespace
}  // namespace quarn
