/*
 * Drives a local sync event builder with hand-made native events and reads which sync events reach
 * the recording queue, and in what order. A test feeds events, moves the fake clock, flushes, and
 * compares the texts of what left. An event can wait in two places: the normalization engine until
 * its hold ends, then the blocked list, in or behind a create whose native id the map still gives
 * to another item. Most tests then finish the queued events and check that the tracker holds
 * nothing.
 */
#include "sync/pipeline/local/local_sync_event_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "local_pipeline_support.h"

namespace quarn {
namespace {

using test_support::create_event;
using test_support::delete_event;
using test_support::edit_event;
using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::kLocal;
using test_support::local_native_state;
using test_support::move_event;
using Texts = std::vector<std::string>;

const LocalNativeID kRoot = folder_native_id(1);
const LocalNativeID kDocs = folder_native_id(2);
const LocalNativeID kOld = file_native_id(50);    // still mapped to "old.txt"
const LocalNativeID kOther = file_native_id(60);  // "other.txt"

NativeStatePtr file(const LocalNativeID& id, const std::string& name) { return local_native_state(id, kDocs, name); }

class LocalSyncEventBuilderTest : public test_support::LocalBuilderTest {
 protected:
  // Item ids follow the order of the map() calls: root 1, Docs 2, old.txt 3, other.txt 4. Files 61
  // and 70 get no pair, so a create that uses 70 is not blocked as one that uses kOld is.
  LocalSyncEventBuilderTest() {
    sides_.add_local(kRoot, std::nullopt, "");
    sides_.add_local(kDocs, kRoot, "Docs");
    for (const LocalNativeID& id : {kOld, kOther, file_native_id(61), file_native_id(70)}) {
      sides_.add_local(id, kDocs, "file");
    }
    reset_tracker();
    map(local_native_state(kRoot, std::nullopt, ""));
    map(local_native_state(kDocs, kRoot, "Docs"));
    map(file(kOld, "old.txt"));
    map(file(kOther, "other.txt"));
  }
  // Moving the fake clock alone releases nothing; the flush is what lets events leave whose holds
  // have ended.
  void release_holds() {
    advance(3.0);
    flush();
  }
  // The old file's delete, as the top-down filter marks it: building it frees its native id.
  NativeEventPtr top_level_delete_of_old() {
    NativeEventPtr event = delete_event(file(kOld, "old.txt"));
    event->mark_as_top_level_delete({NativeID(kOld)});
    return event;
  }
};

TEST_F(LocalSyncEventBuilderTest, ACreateOfAMappedNativeIdWaitsUntilTheOtherItemsDeleteFreesIt) {
  feed(create_event(file(kOld, "new.txt")));
  release_holds();
  EXPECT_EQ(take_events(), Texts{}) << "blocked: the map gives its native id to old.txt";
  EXPECT_EQ(builder().blocked_event_count(), 1U);

  // The map gives this edit's id to its own item, so nothing about the edit itself is blocked; it
  // waits only behind the create.
  feed(edit_event(file(kOther, "other.txt"), file(kOther, "other.txt")));
  EXPECT_EQ(take_events(), Texts{}) << "a later edit waits behind the blocked create";

  feed(delete_event(file(kOld, "old.txt")));  // not top level: the map keeps its pair
  release_holds();
  EXPECT_EQ(take_events(), Texts{"DELETE old.txt"}) << "the delete goes first; the create is still blocked";
  EXPECT_EQ(builder().blocked_event_count(), 2U) << "and the edit stays behind it";

  // This delete overtakes the two waiting events. Building it removes the pair of kOld, and the
  // same flush then releases the create and, after it, the edit.
  feed(top_level_delete_of_old());
  release_holds();
  EXPECT_EQ(take_events(), (Texts{"DELETE old.txt", "CREATE new.txt", "EDIT other.txt"}));
  EXPECT_EQ(builder().blocked_event_count(), 0U);
  EXPECT_FALSE(builder().has_work());
  finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

// The blocked list counts as work and asks for flushes, and each flush looks at it again, so an id
// freed outside the pipeline (the executor's result clearing the pair) releases its event.
TEST_F(LocalSyncEventBuilderTest, TheBlockedListIsWorkWithAFlushTimeAndIsExaminedAtEveryFlush) {
  feed(create_event(file(kOld, "new.txt")));
  release_holds();
  ASSERT_EQ(builder().blocked_event_count(), 1U);
  EXPECT_TRUE(builder().has_work()) << "a blocked event is work";
  // The last flush ran at 1003.0, so the next one is asked for at 1006.0; the blocked list alone
  // supplies this time.
  EXPECT_EQ(last_result_.next_buffer_flush_seconds_count(), std::optional<double>(now_ + 3.0));

  mapper_.clear_item_id_and_native_id(*item_of(kOld), NativeID(kOld));
  advance(3.0);
  flush();
  EXPECT_EQ(take_events(), Texts{"CREATE new.txt"});
  EXPECT_FALSE(builder().has_work());
  EXPECT_EQ(last_result_.next_buffer_flush_seconds_count(), std::nullopt);
  finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

TEST_F(LocalSyncEventBuilderTest, TheBlockedListIsExaminedAfterEveryNativeStateModification) {
  feed(create_event(file(kOld, "new.txt")));
  release_holds();
  ASSERT_EQ(builder().blocked_event_count(), 1U);
  mapper_.clear_item_id_and_native_id(*item_of(kOld), NativeID(kOld));
  // The notice concerns another item and only its size, yet it makes the builder go through the
  // blocked list. No flush is called here.
  builder().notify_of_native_state_modification(NativeID(kOther), NativeStateChanges{.size = std::int64_t{7}});
  EXPECT_EQ(take_events(), Texts{"CREATE new.txt"});
  EXPECT_FALSE(builder().has_work());
}

TEST_F(LocalSyncEventBuilderTest, AnExecutorsDeleteDropsTheBufferedAndBlockedEventsOfTheItem) {
  feed(create_event(file(kOld, "new.txt")));
  release_holds();
  feed(move_event(file(kOther, "other.txt"), file(kOther, "moved.txt")));
  feed(create_event(file(file_native_id(70), "third.txt")));
  // The create of new.txt has already moved from the engine to the blocked list, so the engine
  // counts just the move and the third create.
  ASSERT_EQ(builder().engine().payload_count(), 2U);

  // The first notice removes the move from the engine, the second removes the create from the
  // blocked list.
  builder().notify_of_native_state_modification(NativeID(kOther), NativeStateChanges{.is_deleted = true});
  builder().notify_of_native_state_modification(NativeID(kOld), NativeStateChanges{.is_deleted = true});
  EXPECT_EQ(builder().engine().payload_count(), 1U);
  EXPECT_EQ(builder().blocked_event_count(), 0U);
  release_holds();
  EXPECT_EQ(take_events(), Texts{"CREATE third.txt"});
  finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference()) << "the dropped events' tracking ended";
}

TEST_F(LocalSyncEventBuilderTest, AnExecutorsNewNativeIdRewritesTheBufferedEventWhichThenLeavesAtOnce) {
  const LocalNativeID renumbered = file_native_id(61);
  const NativeEventPtr move = move_event(file(kOther, "other.txt"), file(kOther, "moved.txt"));
  feed(move);
  flush();
  EXPECT_EQ(take_events(), Texts{}) << "held";
  mapper_.update_native_id_mapping(NativeID(kOther), NativeID(renumbered));  // as the echo write-back does
  tracker().replace_native_id(NativeID(kOther), NativeID(renumbered), kLocal);
  builder().notify_of_native_state_modification(NativeID(kOther), NativeStateChanges{.native_id = NativeID(renumbered)});
  // The clock has not moved since the first flush, so the move can leave now only because the
  // rewrite took its hold away.
  flush();
  const auto events = queue_.events();
  ASSERT_EQ(events.size(), 1U) << "the rewritten payload has no hold";
  EXPECT_EQ(take_events(), Texts{"MOVE other.txt->moved.txt"});
  const auto* local_state = dynamic_cast<const LocalItemState*>(events[0]->new_source_item_state().get());
  ASSERT_NE(local_state, nullptr);
  EXPECT_EQ(local_state->native_id(), std::optional<LocalNativeID>(renumbered));
  // The old side must carry the new id too: a move whose two states have different native ids is
  // refused, as the next test shows.
  EXPECT_EQ(events[0]->old_native_id(), std::optional<NativeID>(NativeID(renumbered)));
  EXPECT_EQ(events[0]->tracking_number(), move->tracking_number()) << "the change's tracking goes on";
  finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

// Refused as a problem item of its own (UNEXPECTED_ERROR), not as a failure of the whole flush: the
// event released after it still becomes a sync event, and no tracking is left behind.
TEST_F(LocalSyncEventBuilderTest, AnEventWithTwoNativeIdsThatIsNoEditIsRefused) {
  feed(move_event(file(kOther, "other.txt"), file(file_native_id(70), "b.txt")));
  feed(edit_event(file(kOld, "old.txt"), file(kOld, "old.txt")));
  advance(3.0);
  EXPECT_NO_THROW(flush());
  EXPECT_EQ(take_events(), Texts{"EDIT old.txt"});
  // The problem is looked up under the native id of the move's new state.
  const std::vector<ProblemInstance> problems = tracker().get_all_problem_info(kLocal, NativeID(file_native_id(70)));
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_EQ(problems[0].item_status_reason, ItemStatusReason::UNEXPECTED_ERROR);
  finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

// Runs the inherited helpers against the non-streaming builder: feed, flush and release_holds
// reach it through the virtual builder(). It writes to the base fixture's queue and uses its map
// and clocks, so take_events() and finish() work unchanged.
class NonStreamingLocalSyncEventBuilderTest : public LocalSyncEventBuilderTest {
 protected:
  LocalSyncEventBuilder& builder() override { return non_streaming_; }
  NonStreamingLocalSyncEventBuilder non_streaming_{kLocal, queue_, mapper_, EventFilterConfig{},
                                                   [this] { return earlier_stages_have_work_; }, clocks_};
};

TEST_F(NonStreamingLocalSyncEventBuilderTest, NothingLeavesWhileAnEarlierStageHasWork) {
  earlier_stages_have_work_ = true;
  feed(create_event(file(file_native_id(70), "new.txt")));
  // This is a time on the fake clock, not a span. The clock goes from 1000.0 to 1004.0 below, and
  // the asked time stays where it was instead of moving on with the flush.
  const double hold = *last_result_.next_buffer_flush_seconds_count();
  advance(4.0);
  flush();
  EXPECT_EQ(take_events(), Texts{}) << "the hold is over, but the walk goes on";
  EXPECT_EQ(last_result_.next_buffer_flush_seconds_count(), std::optional<double>(hold)) << "already past";
  EXPECT_LT(hold, now_);
  earlier_stages_have_work_ = false;
  flush();
  EXPECT_EQ(take_events(), Texts{"CREATE new.txt"});
  finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

}  // namespace
}  // namespace quarn
