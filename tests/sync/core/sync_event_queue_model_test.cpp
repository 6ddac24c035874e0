// Random streams of puts, hand-outs, results and retries over a few items, checked after every step
// against what must always hold of a sync event queue.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/sync_app_notification.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_event_queue.h"
#include "sync/core/sync_event_queue_test_support.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

using S = SyncEventState;
using T = SyncEventType;
using test_support::local_state;

constexpr std::string_view COMMAND = SyncEventExecutorType::COMMAND_SYNC_EVENTS;
constexpr std::string_view CONTENT = SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS;
constexpr LocalItemID kFolder = 9;

// Keeps its own record of what was put, handed out and finished, and holds it against what the
// queue reports. With four files, one folder, two names and two parents, the events often meet on
// an item or a location, which brings dependencies and collapses about.
class SyncEventQueueModelTest : public test_support::SyncEventQueueFixture {
 protected:
  // Every seed starts from a new queue and empty records, because one fixture object serves all
  // seeds. Of 100 draws, 35 put an event, 30 hand out, 25 report a result, 5 release and 5 retry:
  // 64 still hands out, 65 reports a result.
  void run(unsigned seed, int steps) {
    random_.seed(seed);
    queue_ = make_queue();
    put_.clear();
    in_process_.clear();
    ever_depended_on_.clear();
    succeeded_.clear();
    seen_.clear();
    for (int step = 0; step < steps; ++step) {
      step_ = step;
      const int op = pick(100);
      if (op < 35) {
        put();
      } else if (op < 65) {
        hand_out(pick(2) == 0 ? COMMAND : CONTENT);
      } else if (op < 90) {
        result();
      } else if (op < 95) {
        release_waiting();
      } else {
        retry();
      }
      check();
      // An ASSERT in a helper ends only that helper, so the failure is looked up here; further
      // steps would add messages that merely follow from the first.
      if (::testing::Test::HasFailure()) return;
    }
    drain();
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string name() { return pick(2) == 0 ? "a" : "b"; }
  LocalItemID parent() { return pick(2) == 0 ? 0 : kFolder; }

  // One event in five is about the folder, which lies in 0. The state need not fit the item's
  // earlier events: a file may be created twice, or moved from a place it never had.
  std::shared_ptr<SyncEvent> random_event() {
    const bool folder = pick(5) == 0;
    const LocalItemID id = folder ? kFolder : 1 + pick(4);
    const LocalItemID in = folder ? 0 : parent();
    static constexpr std::array<std::string_view, 5> file_types = {T::CREATE, T::EDIT, T::MOVE, T::DELETE,
                                                                   T::LOCK_CHANGE};
    static constexpr std::array<std::string_view, 3> folder_types = {T::CREATE, T::MOVE, T::DELETE};
    const std::string_view type = folder ? folder_types[pick(3)] : file_types[pick(5)];
    // Now and then a file takes over another file's inode (an atomic save, a reused inode).
    std::optional<std::int64_t> inode;
    // The result lies in 1001 to 1004, one inode for each file id; the draw may also hit the
    // file's own.
    if (!folder && pick(3) == 0) inode = 1000 + 1 + pick(4);
    SyncEvent::Options options;
    if (type == T::MOVE || type == T::DELETE) options.old_location = ItemLocation{ItemID(folder ? 0 : parent()), name()};
    if (type == T::EDIT || type == T::DELETE) {
      // The item's own id in half of the draws, otherwise one of 1 to 4, so the event may name an
      // old native id that belongs to another file.
      options.old_native_id = NativeID(test_support::local_native_id(pick(2) == 0 ? id : 1 + pick(4), folder));
    }
    auto e = SyncEvent::create(test_support::kLocal, type, local_state(id, in, name(), folder, inode), options);
    if (type == T::DELETE && pick(4) == 0) e->mark_as_recursive_delete();
    return e;
  }

  void put() {
    auto e = random_event();
    // Tracking begins before the put, as the put may collapse the event and end it at once; drain
    // later reads the statuses that come of it.
    if (auto native_id = native_id_of(*e->new_source_item_state())) {
      tracker_->start_tracking(e->tracking_number(), *native_id, test_support::kLocal);
    }
    queue_->put_sync_event(e);
    put_.push_back(e);
  }

  // The first ready event of the kind in the order of the UNPROCESSED list, as the queue must pick it.
  std::shared_ptr<SyncEvent> expected_first(std::string_view type) {
    // Works from the queue's own lists, so it has to run before the hand-out changes them. An
    // event whose item is busy does not hold back later ones: with item 1 in process, ready events
    // on items 1 and 2 give the one on item 2.
    std::set<ItemID> busy;
    for (const auto& e : queue_->events_in_state(S::IN_PROCESS)) busy.insert(*e->source_item_id());
    for (const auto& e : queue_->events_in_state(S::UNPROCESSED)) {
      if (SyncEventExecutorType::can_handle(type, *e) && e->dependency_count() == 0 &&
          !busy.contains(*e->source_item_id())) {
        return e;
      }
    }
    return nullptr;
  }

  void hand_out(std::string_view type) {
    auto expected = expected_first(type);
    EXPECT_EQ(queue_->has_events_of_type_to_execute(type), expected != nullptr) << "step " << step_;
    const SyncEvents taken = queue_->get_executable_sync_events(type);
    if (expected == nullptr) {
      EXPECT_TRUE(taken.empty()) << "step " << step_;
      return;
    }
    ASSERT_FALSE(taken.empty()) << "step " << step_;
    EXPECT_EQ(taken[0], expected) << "step " << step_;
    // Several events at once are allowed as a batch of recursive deletes; anything else must come
    // alone.
    if (taken.size() > 1) {
      for (const auto& e : taken) EXPECT_TRUE(e->is_recursive_delete()) << "step " << step_;
    }
    // Read after the hand-out: a dependency found in this list is still in the queue, whatever its
    // state. The dependencies were gathered by check over all earlier steps, so one that was
    // dropped while its event stayed queued is noticed too.
    const SyncEvents queued = queue_->queued_events();
    for (const auto& e : taken) {
      EXPECT_TRUE(e->event_state().is(S::IN_PROCESS));
      EXPECT_TRUE(SyncEventExecutorType::can_handle(type, *e));
      // Nothing runs before everything it ever waited for has left the queue.
      for (SyncEvent* dependency : ever_depended_on_[e.get()]) {
        EXPECT_FALSE(std::any_of(queued.begin(), queued.end(), [&](const auto& q) { return q.get() == dependency; }))
            << "step " << step_ << ": ESN=" << e->seq_no() << " ran before ESN=" << dependency->seq_no();
      }
      in_process_.push_back(e);
    }
  }

  void result() {
    if (in_process_.empty()) return;
    const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(in_process_.size())));
    auto e = in_process_[at];
    in_process_.erase(in_process_.begin() + static_cast<std::ptrdiff_t>(at));
    // Two of six draws succeed, one fails, two ask for a retry and one gives the event back as
    // UNPROCESSED. With IMMEDIATE the event does not wait but becomes UNPROCESSED again, so
    // release_waiting meets those of WAIT_TIME.
    switch (pick(6)) {
      case 0:
      case 1:
        queue_->update_sync_event(e, S(S::SUCCEEDED));
        succeeded_.insert(e.get());
        break;
      case 2: {
        static constexpr std::array<std::string_view, 3> reasons = {
            SyncFailureReason::COMMUNICATION_ERROR, SyncFailureReason::RETRY_AFTER, SyncFailureReason::ITEM_NAME_IN_USE};
        queue_->update_sync_event(e, S(S::FAILED), nullptr, reasons[pick(3)], std::string("Quarn"));
        break;
      }
      case 3:
        queue_->update_sync_event(e, S(S::UNPROCESSED_FOR_RETRY),
                                  std::make_shared<RetryConditionDetails>(RetryCondition::WAIT_TIME));
        break;
      case 4:
        queue_->update_sync_event(e, S(S::UNPROCESSED_FOR_RETRY),
                                  std::make_shared<RetryConditionDetails>(RetryCondition::IMMEDIATE));
        break;
      default:
        queue_->update_sync_event(e, S(S::UNPROCESSED));
    }
  }

  void release_waiting() {
    for (const auto& e : queue_->events_in_state(S::UNPROCESSED_FOR_RETRY)) {
      if (pick(2) == 0) queue_->update_sync_event(e, S(S::UNPROCESSED));
    }
  }

  // Both ways merely start a pass; run_all carries it out here, so that check sees the queue after
  // the retry and not before it.
  void retry() {
    if (pick(2) == 0) {
      NotificationCenter::get_shared_instance().notify(ProblemFilesRetryAllNotification());
    } else {
      queue_->retry_failed_sync_events(ItemID(LocalItemID{1 + pick(4)}));
    }
    workers_.run_all();
  }

  void check() {
    EXPECT_EQ(queue_->consistency_problems(), std::vector<std::string>{}) << "step " << step_;
    const SyncEvents queued = queue_->queued_events();
    std::set<const SyncEvent*> queued_set;
    for (const auto& e : queued) queued_set.insert(e.get());
    // Never two IN_PROCESS events on one item.
    std::set<ItemID> busy;
    for (const auto& e : queue_->events_in_state(S::IN_PROCESS)) {
      EXPECT_TRUE(busy.insert(*e->source_item_id()).second) << "step " << step_ << ": two events in process on "
                                                            << to_string(*e->source_item_id());
    }
    // The executors hold exactly the IN_PROCESS events.
    for (const auto& e : in_process_) {
      EXPECT_TRUE(e->event_state().is(S::IN_PROCESS)) << "step " << step_ << ": taken from its executor: " << e->to_string();
    }
    // Same size, and every recorded event is IN_PROCESS by the loop above, hence the two sets are
    // equal.
    EXPECT_EQ(queue_->events_in_state(S::IN_PROCESS).size(), in_process_.size()) << "step " << step_;
    // The item look-up holds exactly the queued events' items.
    std::set<ItemID> items;
    for (const auto& e : queued) items.insert(*e->source_item_id());
    EXPECT_EQ(queue_->items_with_pending_sync_events(), items) << "step " << step_;
    // Every event put leaves only by success or by a collapse (which ends it in NONE), and the
    // events a collapse makes are queued.
    for (const auto& e : put_) {
      if (queued_set.contains(e.get())) continue;
      const S state = e->event_state();
      EXPECT_TRUE(state.is(S::SUCCEEDED) || state.is(S::NONE)) << "step " << step_ << ": lost " << e->to_string();
      if (state.is(S::SUCCEEDED)) {
        EXPECT_TRUE(succeeded_.contains(e.get())) << "step " << step_;
      }
    }
    for (const auto& e : queued) {
      seen_.insert(e);  // kept alive, so that no address is reused while the maps below name it
      EXPECT_FALSE(e->event_state().is(S::NONE) || e->event_state().is(S::SUCCEEDED)) << "step " << step_;
      // Collected and not taken back when a dependency goes, for hand_out to check against.
      for (const auto& dependency : e->dependency_sync_events()) ever_depended_on_[e.get()].insert(dependency.get());
      // An UNPROCESSED event never waits for a FAILED one: it fails with it.
      if (e->event_state().is(S::UNPROCESSED)) {
        EXPECT_FALSE(e->find_state_of_any_failed_dependency().has_value()) << "step " << step_ << " " << e->to_string();
      }
    }
    // Work is anything but FAILED.
    const bool work = !queue_->events_in_state(S::UNPROCESSED).empty() ||
                      !queue_->events_in_state(S::UNPROCESSED_FOR_RETRY).empty() ||
                      !queue_->events_in_state(S::IN_PROCESS).empty();
    EXPECT_EQ(queue_->has_work(), work) << "step " << step_;
  }

  // Everything succeeds from now on: the queue empties and nothing stays pending.
  void drain() {
    // A round finishes what runs, frees what waits, retries what failed and hands out one event or
    // batch of each kind. The limit of 1000 rounds turns a cycle of waiting events into a failed
    // check below instead of an endless loop.
    for (int round = 0; round < 1000 && !queue_->queued_events().empty(); ++round) {
      for (const auto& e : std::exchange(in_process_, {})) {
        queue_->update_sync_event(e, S(S::SUCCEEDED));
        succeeded_.insert(e.get());
      }
      for (const auto& e : queue_->events_in_state(S::UNPROCESSED_FOR_RETRY)) queue_->update_sync_event(e, S(S::UNPROCESSED));
      NotificationCenter::get_shared_instance().notify(ProblemFilesRetryAllNotification());
      workers_.run_all();
      hand_out(COMMAND);
      hand_out(CONTENT);
      check();
      if (::testing::Test::HasFailure()) return;
    }
    const SyncEvents left = queue_->queued_events();
    std::string listing;
    for (const auto& e : left) listing += "\n  " + e->to_string();
    EXPECT_TRUE(left.empty()) << "left in the queue:" << listing;
    EXPECT_FALSE(queue_->has_work());
    // 250 steps bring about 87 puts, so each of the four files can be expected to have a status by
    // now. Any status but PENDING will do, since which one is left depends on the events drawn.
    for (LocalItemID id : {1, 2, 3, 4}) {
      auto status = tracker_->item_status(NativeID(test_support::local_native_id(id)), test_support::kLocal);
      ASSERT_TRUE(status.has_value());
      EXPECT_NE(status->item_sync_status, ItemSyncStatus::PENDING) << "item " << id << " stays pending";
    }
  }

  std::mt19937 random_;
  int step_ = 0;
  std::shared_ptr<SyncEventQueue> queue_;
  SyncEvents put_;
  SyncEvents in_process_;
  // Keyed by address, which holds because seen_ keeps the queued events alive until the next run.
  std::map<const SyncEvent*, std::set<SyncEvent*>> ever_depended_on_;
  std::set<const SyncEvent*> succeeded_;
  std::set<std::shared_ptr<SyncEvent>> seen_;
};

TEST_F(SyncEventQueueModelTest, RandomStreamsKeepTheQueueInvariants) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    // The trace names the seed, and since the generator is seeded with it, a run with that seed
    // alone repeats the same draws.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    run(seed, 250);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quarn
