#include "sync/pipeline/native_item_change_re_orderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "pipeline_scenario_support.h"

namespace quarn {
namespace {

using test_support::deleted;
using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::local_native_state;
using test_support::PipelineScenario;
using test_support::with_name;
using test_support::with_parent;
using test_support::with_syncability;
using Side = PipelineScenario::Side;
using Events = std::vector<std::string>;

const LocalNativeID kRoot = folder_native_id(1);
const LocalNativeID kDocs = folder_native_id(2);
const LocalNativeID kIgnored = folder_native_id(3);
const LocalNativeID kNew = folder_native_id(4);
const LocalNativeID kMissing = folder_native_id(99);
const LocalNativeID kA = file_native_id(10);
const LocalNativeID kB = file_native_id(11);
const LocalNativeID kC = file_native_id(12);
const LocalNativeID kD = file_native_id(13);

NativeStatePtr state(const LocalNativeID& id, std::optional<LocalNativeID> parent, std::string name) {
  return local_native_state(id, parent, std::move(name));
}

// The local side: root, "docs" with a.txt, b.txt and c.txt, and a hidden (ignorable) folder.
std::vector<NativeStatePtr> initial_local_tree() {
  return {state(kRoot, std::nullopt, ""), state(kDocs, kRoot, "docs"), state(kA, kDocs, "a.txt"),
          state(kB, kDocs, "b.txt"), state(kC, kDocs, "c.txt"),
          with_syncability(state(kIgnored, kRoot, "hidden"),
                           SyncabilityValue(ItemSyncability::IGNORABLE, std::string(ItemStatusReason::HIDDEN_ITEM)))};
}

class ReordererScenarioTest : public test_support::PipelineScenarioTest {
 protected:
  PipelineScenario& local() {
    scenario_ = std::make_unique<PipelineScenario>(Side::LOCAL, initial_local_tree(), sides_);
    return *scenario_;
  }
  // The cloud side holding `initial` (root first).
  PipelineScenario& cloud(const std::vector<NativeStatePtr>& initial) {
    scenario_ = std::make_unique<PipelineScenario>(Side::QUARN, initial, sides_);
    return *scenario_;
  }
  NativeStatePtr held(const LocalNativeID& id) {
    return scenario_->reordering_builder().reorderer().shadow().get_native_state(NativeID(id));
  }

  std::unique_ptr<PipelineScenario> scenario_;
};

// Each scenario feeds changes into the local pipeline step by step; after each step the events that
// reached the queue are compared; at the end every event is finished as the queue would and the
// tracker must hold no reference (no item left pending for ever).
TEST_F(ReordererScenarioTest, ScenarioTable) {
  struct Step {
    std::function<void(PipelineScenario&)> act;
    Events events;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a child before its parent waits for the folder and follows it",
       {{[](auto& s) { s.change(state(kD, kNew, "d.txt")); }, {}},
        {[](auto& s) { s.change(state(kNew, kRoot, "new")); }, {"CREATE new", "CREATE d.txt"}}}},
      {"two files swapping names: a temporary move, then the two real moves",
       {{[](auto& s) { s.change(state(kA, kDocs, "b.txt")); }, {}},
        {[](auto& s) { s.change(state(kB, kDocs, "a.txt")); },
         {"MOVE b.txt->b.txt~tmp", "MOVE a.txt->b.txt", "MOVE b.txt~tmp->a.txt"}}}},
      {"three files renamed in a circle: one temporary move breaks it",
       {{[](auto& s) { s.change(state(kA, kDocs, "b.txt")); }, {}},
        {[](auto& s) { s.change(state(kB, kDocs, "c.txt")); }, {}},
        {[](auto& s) { s.change(state(kC, kDocs, "a.txt")); },
         {"MOVE b.txt->b.txt~tmp", "MOVE a.txt->b.txt", "MOVE c.txt->a.txt", "MOVE b.txt~tmp->c.txt"}}}},
      {"a chain of three renames arriving head first: released tail first, no temporary move",
       {{[](auto& s) { s.change(state(kA, kDocs, "b.txt")); }, {}},
        {[](auto& s) { s.change(state(kB, kDocs, "c.txt")); }, {}},
        {[](auto& s) { s.change(state(kC, kDocs, "d.txt")); },
         {"MOVE c.txt->d.txt", "MOVE b.txt->c.txt", "MOVE a.txt->b.txt"}}}},
      {"two waits on one item that does not move are no circle: nothing moves to a temporary name",
       {{[](auto& s) { s.change(state(kA, kDocs, "b.txt")); }, {}},
        {[](auto& s) { s.change(state(kB, kDocs, "c.txt")); }, {}},
        {[](auto& s) { s.flush(); }, {}}}},
      {"a second change of a blocked item replaces it; only the last is released",
       {{[](auto& s) { s.change(state(kD, kNew, "first.txt")); }, {}},
        {[](auto& s) { s.change(state(kD, kNew, "second.txt")); }, {}},
        {[](auto& s) { s.change(state(kNew, kRoot, "new")); }, {"CREATE new", "CREATE second.txt"}}}},
      {"an item inside an ignorable folder is released ignorable: no event",
       {{[](auto& s) { s.change(state(kD, kIgnored, "d.txt")); }, {}}}},
      {"an item moved out of an ignorable folder becomes syncable: a create",
       {{[](auto& s) { s.change(state(kD, kIgnored, "d.txt")); }, {}},
        {[](auto& s) { s.change(state(kD, kDocs, "d.txt")); }, {"CREATE d.txt"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_tracker();
    PipelineScenario& scenario = local();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      c.steps[i].act(scenario);
      EXPECT_EQ(scenario.take_events(), c.steps[i].events);
    }
    // Whatever still waits goes when it expires (the scanner idle), then everything is finished.
    scenario.advance(3.0);
    scenario.flush();
    scenario.take_events();
    EXPECT_FALSE(scenario.pipeline().has_work());
    scenario.finish();
    EXPECT_TRUE(tracker().holds_no_tracking_reference());
  }
}

TEST_F(ReordererScenarioTest, TheTemporaryNameIsTheNameAndThirtyHexDigitsAndTheShadowEndsAtTheRealNames) {
  PipelineScenario& s = local();
  s.change(state(kA, kDocs, "b.txt"));
  s.change(state(kB, kDocs, "a.txt"));
  const auto events = s.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_TRUE(std::regex_match(events[0]->item_base_name(), std::regex("b\\.txt-quarnsync-tmp-[0-9a-f]{30}")))
      << events[0]->item_base_name();
  EXPECT_EQ(events[2]->old_location()->second.value(), events[0]->item_base_name());
  EXPECT_EQ(held(kA)->name(), "b.txt");
  EXPECT_EQ(held(kB)->name(), "a.txt");
  s.finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

// The wait: 3 s on the local side, 180 s on the cloud side, counted only by flushes while the
// scanner and the earlier stages are idle.
TEST_F(ReordererScenarioTest, BlockedChangesExpireAfterTheSideWaitOnlyWhileEarlierStagesAreIdle) {
  struct Case {
    Side side;
    double wait;
    Events released;
  };
  // Locally a rename onto a name another item keeps; in the cloud a file whose folder never came.
  for (const Case& c : {Case{Side::LOCAL, 3.0, {"MOVE a.txt->b.txt"}}, Case{Side::QUARN, 180.0, {"CREATE orphan.txt"}}}) {
    SCOPED_TRACE(c.wait);
    reset_tracker();
    std::unique_ptr<PipelineScenario> scenario;
    NativeStatePtr orphan;
    if (c.side == Side::LOCAL) {
      scenario = std::make_unique<PipelineScenario>(c.side, initial_local_tree(), sides_);
      orphan = state(kA, kDocs, "b.txt");
    } else {
      const QuarnNativeID root = test_support::quarn_id("0", ItemType::FOLDER);
      const QuarnNativeID missing = test_support::quarn_id("99", ItemType::FOLDER);
      const QuarnNativeID file = test_support::quarn_id("7", ItemType::FILE);
      scenario = std::make_unique<PipelineScenario>(
          c.side, std::vector<NativeStatePtr>{test_support::quarn_state(root, std::nullopt, "")}, sides_);
      scenario->track_quarn_id(file);
      orphan = test_support::quarn_state(file, missing, "orphan.txt");
    }
    PipelineScenario& s = *scenario;
    const double start = s.now();
    s.change(orphan);
    EXPECT_EQ(s.last_result().next_buffer_flush_seconds_count(), std::optional<double>(start + c.wait))
        << "the monitor is asked to wake at the expiry";
    EXPECT_TRUE(s.pipeline().has_work());
    s.advance(c.wait - 0.01);
    s.flush();
    EXPECT_EQ(s.take_events(), Events{}) << "not yet expired";
    s.advance(0.01);
    s.set_scanner_has_work(true);
    s.flush();
    EXPECT_EQ(s.take_events(), Events{}) << "nothing expires while the scanner has work";
    EXPECT_EQ(s.last_result().next_buffer_flush_seconds_count(), std::optional<double>(start + c.wait));
    s.set_scanner_has_work(false);
    s.flush();
    EXPECT_EQ(s.take_events(), c.released) << "released past the rule at the first idle flush";
    EXPECT_FALSE(s.pipeline().has_work());
    s.finish();
    EXPECT_TRUE(tracker().holds_no_tracking_reference());
  }
}

// An executor's write-back of an item whose change waits: the waiting change takes the new fields
// and is tried again at the next release, even when no further change arrives.
TEST_F(ReordererScenarioTest, AnEchoModificationRewritesTheWaitingChange) {
  PipelineScenario& s = local();
  s.change(with_parent(state(kA, kDocs, "a.txt"), NativeID(kNew)));  // into a folder not seen yet
  EXPECT_EQ(s.take_events(), Events{});
  NativeStateChanges echo{.size = std::int64_t{9}};
  s.pipeline().notify_of_native_state_modification(NativeID(kA), echo);
  EXPECT_EQ(held(kA)->size(), std::optional<std::int64_t>(9)) << "the shadow took the echo";
  EXPECT_TRUE(s.pipeline().has_work());
  s.change(state(kNew, kRoot, "new"));
  const auto events = s.events();
  ASSERT_EQ(s.take_events(), (Events{"CREATE new", "MOVE a.txt->a.txt"}));
  EXPECT_EQ(events[1]->new_source_item_state()->size(), std::optional<std::int64_t>(9))
      << "the released change carries the echo's fields";
  EXPECT_FALSE(s.pipeline().has_work());

  // A rewritten change that can go at once goes at the next flush, with nothing else arriving.
  s.change(state(kB, kDocs, "a.txt"));  // a.txt is free since a.txt moved away
  EXPECT_EQ(s.take_events(), Events{"MOVE b.txt->a.txt"});
  s.change(with_name(with_parent(state(kC, kDocs, "c.txt"), NativeID(kMissing)), "moved.txt"));
  s.pipeline().notify_of_native_state_modification(NativeID(kC), NativeStateChanges{.parent_native_id = NativeID(kRoot)});
  EXPECT_EQ(s.reordering_builder().reorderer().earliest_expiration_time(), std::optional<double>(s.now()))
      << "a rewritten change asks for a flush now";
  s.flush();
  EXPECT_EQ(s.take_events(), Events{"MOVE c.txt->moved.txt"});
  EXPECT_FALSE(s.pipeline().has_work());
  s.finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

TEST_F(ReordererScenarioTest, AnEchoCreationOfAKnownOrWaitingItemIsRefused) {
  PipelineScenario& s = local();
  EXPECT_THROW(s.reordering_builder().notify_of_newly_created_native_state(state(kA, kDocs, "a.txt")), ValueError);
  s.change(state(kD, kMissing, "d.txt"));
  EXPECT_THROW(s.reordering_builder().notify_of_newly_created_native_state(state(kD, kDocs, "d.txt")), ValueError);
  s.reordering_builder().notify_of_newly_created_native_state(state(file_native_id(50), kDocs, "echo.txt"));
  EXPECT_TRUE(held(file_native_id(50)));
  EXPECT_THROW(s.reordering_builder().notify_of_native_state_modification(NativeID(file_native_id(51)), {}),
               NativeStateDoesNotExist);
}

// In the cloud a trashed folder takes its items: their deletes go first. An executor that was still
// uploading one of them writes its new state back after that; the write-back leaves the shadow as it
// is rather than failing the executor, while an item never held is still refused.
TEST_F(ReordererScenarioTest, AWriteBackOfAnItemDeletedWithItsFolderChangesNothing) {
  const QuarnNativeID root = test_support::quarn_id("0", ItemType::FOLDER);
  const QuarnNativeID docs = test_support::quarn_id("2", ItemType::FOLDER);
  const QuarnNativeID file = test_support::quarn_id("3", ItemType::FILE);
  const QuarnNativeID other = test_support::quarn_id("4", ItemType::FILE);
  PipelineScenario& s = cloud({test_support::quarn_state(root, std::nullopt, ""),
                               test_support::quarn_state(docs, root, "docs"),
                               test_support::quarn_state(file, docs, "a.txt")});
  s.change(deleted(test_support::quarn_state(docs, root, "docs")));
  EXPECT_EQ(s.take_events(), (Events{"DELETE a.txt", "DELETE docs"}));
  const ReorderingNativeEventBuilder& builder = s.reordering_builder();
  EXPECT_FALSE(builder.reorderer().shadow().contains(NativeID(file)));

  EXPECT_NO_THROW(s.pipeline().notify_of_native_state_modification(
      NativeID(file), NativeStateChanges{.size = std::int64_t{25}, .checksum = std::string("new")}));
  EXPECT_FALSE(builder.reorderer().shadow().contains(NativeID(file))) << "the write-back brought no item back";
  EXPECT_FALSE(s.pipeline().has_work());
  EXPECT_THROW(s.reordering_builder().notify_of_native_state_modification(NativeID(other), {}),
               NativeStateDoesNotExist);
  s.finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

// A change the cloud pipeline cannot take (a folder whose lock changed, where only files have locks)
// is a problem item of its own, whether the change goes on at once or a flush releases it with
// others; the changes around it still become events and nothing stays tracked.
TEST_F(ReordererScenarioTest, AChangeThePipelineCannotTakeIsAProblemAndTheOthersGoOn) {
  const QuarnNativeID root = test_support::quarn_id("0", ItemType::FOLDER);
  const QuarnNativeID docs = test_support::quarn_id("2", ItemType::FOLDER);
  const QuarnNativeID file = test_support::quarn_id("3", ItemType::FILE);
  const QuarnNativeID other = test_support::quarn_id("4", ItemType::FOLDER);
  const QuarnNativeID missing = test_support::quarn_id("99", ItemType::FOLDER);
  const QuarnNativeID orphan = test_support::quarn_id("7", ItemType::FILE);
  PipelineScenario& s = cloud({test_support::quarn_state(root, std::nullopt, ""),
                               test_support::quarn_state(docs, root, "docs"),
                               test_support::quarn_state(other, root, "other"),
                               test_support::quarn_state(file, docs, "a.txt")});
  for (const QuarnNativeID& id : {docs, other, file, orphan}) s.track_quarn_id(id);
  const auto locked = [](const NativeStatePtr& state) {
    return state->copy_with_changes(
        NativeStateChanges{.lock_state = std::optional<LockState>(LockState{"L1", std::string("u2")})});
  };

  // Taken at once.
  s.change(locked(test_support::quarn_state(docs, root, "docs")));
  EXPECT_EQ(s.take_events(), Events{});
  s.change(test_support::quarn_state(file, docs, "b.txt"));
  EXPECT_EQ(s.take_events(), Events{"MOVE a.txt->b.txt"});

  // Released by a flush, together with a change that can go on.
  s.change(locked(test_support::quarn_state(other, missing, "other")));
  s.change(test_support::quarn_state(orphan, missing, "orphan.txt"));
  EXPECT_EQ(s.take_events(), Events{});
  s.advance(180.0);
  s.flush();
  EXPECT_EQ(s.take_events(), Events{"CREATE orphan.txt"});
  EXPECT_FALSE(s.pipeline().has_work());

  for (const QuarnNativeID& id : {docs, other}) {
    SCOPED_TRACE(id.quarn_id);
    const std::vector<ProblemInstance> problems = tracker().get_all_problem_info(test_support::kQuarn, NativeID(id));
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0].item_status_reason, ItemStatusReason::UNEXPECTED_ERROR);
  }
  s.finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

// A listing that is not parent-first: every item waits for its parent and all are released, each
// after its parent, by the time the last parent arrives.
TEST_F(ReordererScenarioTest, ARandomOrderListingIsReleasedParentFirst) {
  PipelineScenario& s = local();
  constexpr int kFolders = 40;
  constexpr int kFilesPerFolder = 5;
  std::vector<NativeStatePtr> listing;
  for (int folder = 0; folder < kFolders; ++folder) {
    const LocalNativeID id = folder_native_id(1000 + folder);
    const LocalNativeID parent = folder == 0 ? kRoot : folder_native_id(1000 + (folder - 1) / 3);
    listing.push_back(state(id, parent, "f" + std::to_string(folder)));
    for (int file = 0; file < kFilesPerFolder; ++file) {
      listing.push_back(state(file_native_id(5000 + folder * 10 + file), id, "x" + std::to_string(file)));
    }
  }
  std::mt19937_64 random(3);
  std::shuffle(listing.begin(), listing.end(), random);
  for (const NativeStatePtr& item : listing) s.change(item);
  const auto events = s.events();
  ASSERT_EQ(events.size(), listing.size());
  for (const auto& event : events) EXPECT_EQ(event->sync_event_type(), "CREATE");
  EXPECT_FALSE(s.pipeline().has_work());
  // Every event's parent item was created before it (or is the root's).
  std::set<std::string> seen{to_string(*s.mapper().item_id_for_native_id(NativeID(kRoot)))};
  for (const auto& event : events) {
    const auto parent = event->new_source_item_state()->parent_item_id();
    ASSERT_TRUE(parent.has_value());
    EXPECT_TRUE(seen.contains(to_string(*parent))) << event->item_base_name();
    seen.insert(to_string(*event->new_source_item_state()->item_id()));
  }
  s.finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

}  // namespace
}  // namespace quarn
