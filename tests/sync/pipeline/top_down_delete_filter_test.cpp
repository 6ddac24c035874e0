#include "sync/pipeline/top_down_delete_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "pipeline_scenario_support.h"
#include "sync/pipeline/top_most_item_collator.h"

namespace quarn {
namespace {

using test_support::deleted;
using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::local_native_state;
using test_support::PipelineScenario;
using test_support::with_name;
using Events = std::vector<std::string>;

TEST(TopMostItemCollatorTest, GroupsASubsetUnderItsTopMostMembers) {
  // A holds Z, B, C and X; B holds D; C holds E and F; D holds G.
  const std::map<char, char> parent = {{'Z', 'A'}, {'B', 'A'}, {'C', 'A'}, {'X', 'A'},
                                       {'D', 'B'}, {'E', 'C'}, {'F', 'C'}, {'G', 'D'}};
  auto parent_of = [&](const char& node) -> std::optional<char> {
    auto found = parent.find(node);
    return found == parent.end() ? std::nullopt : std::optional<char>(found->second);
  };
  struct Case {
    std::vector<char> subset;
    std::map<char, std::set<char>> groups;
  };
  const std::vector<Case> cases = {
      {{'E', 'X', 'D', 'G', 'C', 'F'}, {{'D', {'D', 'G'}}, {'C', {'C', 'E', 'F'}}, {'X', {'X'}}}},
      {{'G', 'D', 'B', 'A'}, {{'A', {'A', 'B', 'D', 'G'}}}},
      {{'G', 'B'}, {{'G', {'G'}}, {'B', {'B'}}}},  // D between them is not in the subset
      {{}, {}},
  };
  for (const Case& c : cases) {
    TopMostItemCollator<char> collator(c.subset, parent_of);
    std::map<char, std::set<char>> groups;
    for (const auto& [top, members] : collator.find_top_most_items()) groups[top] = {members.begin(), members.end()};
    EXPECT_EQ(groups, c.groups) << std::string(c.subset.begin(), c.subset.end());
  }
}

// Changes released past the tree rules can make buffered items each other's parent: the walk ends,
// and every node lands in exactly one group.
TEST(TopMostItemCollatorTest, AParentCycleEndsTheWalkWithEveryNodeInOneGroup) {
  const std::map<char, char> parent = {{'P', 'Q'}, {'Q', 'R'}, {'R', 'P'}, {'S', 'P'}};
  TopMostItemCollator<char> collator({'S', 'P', 'Q', 'R'}, [&](const char& node) -> std::optional<char> {
    return parent.at(node);
  });
  const auto groups = collator.find_top_most_items();
  std::set<char> members;
  std::size_t count = 0;
  for (const auto& [top, group] : groups) {
    EXPECT_TRUE(group.contains(top));
    count += group.size();
    members.insert(group.begin(), group.end());
  }
  EXPECT_EQ(count, 4U);
  EXPECT_EQ(members, (std::set<char>{'P', 'Q', 'R', 'S'}));
}

const LocalNativeID kRoot = folder_native_id(1);
const LocalNativeID kA = folder_native_id(2);
const LocalNativeID kB = folder_native_id(3);
const LocalNativeID kC = folder_native_id(4);
const LocalNativeID kD = folder_native_id(5);
const LocalNativeID kZ = file_native_id(20);
const LocalNativeID kX = file_native_id(21);
const LocalNativeID kE = file_native_id(22);
const LocalNativeID kF = file_native_id(23);
const LocalNativeID kG = file_native_id(24);

NativeStatePtr state(const LocalNativeID& id, std::optional<LocalNativeID> parent, std::string name) {
  return local_native_state(id, parent, std::move(name));
}

// The collator's tree on the local side: A holds Z, B, C and X; B holds D; C holds E and F; D holds G.
std::vector<NativeStatePtr> tree() {
  return {state(kRoot, std::nullopt, ""), state(kA, kRoot, "A"), state(kZ, kA, "Z"), state(kB, kA, "B"),
          state(kC, kA, "C"),           state(kX, kA, "X"),      state(kD, kB, "D"), state(kE, kC, "E"),
          state(kF, kC, "F"),           state(kG, kD, "G")};
}

class TopDownDeleteScenarioTest : public test_support::PipelineScenarioTest {
 protected:
  TopDownDeleteScenarioTest() : scenario_(PipelineScenario::Side::LOCAL, tree(), sides_) {
    for (const NativeStatePtr& s : tree()) states_[s->native_id()] = s;
  }
  void remove(const LocalNativeID& id) { scenario_.change(deleted(states_.at(NativeID(id)))); }
  ItemID item(const LocalNativeID& id) { return *scenario_.mapper().item_id_for_native_id(NativeID(id)); }

  PipelineScenario scenario_;
  std::map<NativeID, NativeStatePtr> states_;
};

// Deletes of E, X, D, G, C and F wait for an idle scanner, then go as three trees: D with G, C with
// E and F, and X alone; contents recursive. The reorderer puts each folder's delete after its
// contents'.
TEST_F(TopDownDeleteScenarioTest, DeletesAreCoalescedTopDownWhenTheScannerIsIdle) {
  PipelineScenario& s = scenario_;
  for (const LocalNativeID& id : {kE, kX, kD, kG, kC, kF}) remove(id);
  EXPECT_EQ(s.take_events(), Events{}) << "buffered";
  EXPECT_EQ(s.last_result().next_buffer_flush_seconds_count(), std::optional<double>(0.0)) << "flush now, please";
  EXPECT_TRUE(s.pipeline().has_work());

  s.set_scanner_has_work(true);
  s.flush();
  EXPECT_EQ(s.take_events(), Events{}) << "nothing while the scanner has work";
  EXPECT_EQ(s.last_result().next_buffer_flush_seconds_count(), std::optional<double>(0.0)) << "and asks again";

  s.set_scanner_has_work(false);
  const std::map<LocalNativeID, ItemID> items = {{kD, item(kD)}, {kG, item(kG)}, {kC, item(kC)},
                                                  {kE, item(kE)}, {kF, item(kF)}, {kX, item(kX)}};
  s.flush();
  const auto events = s.events();
  EXPECT_EQ(s.take_events(), (Events{"DELETE E recursive", "DELETE X top1", "DELETE G recursive", "DELETE D top2",
                                     "DELETE F recursive", "DELETE C top3"}));
  ASSERT_EQ(events.size(), 6U);
  EXPECT_EQ(*events[3]->items_to_delete_for_top_level_delete(), (std::set<ItemID>{items.at(kD), items.at(kG)}));
  EXPECT_EQ(*events[5]->items_to_delete_for_top_level_delete(),
            (std::set<ItemID>{items.at(kC), items.at(kE), items.at(kF)}));
  for (const LocalNativeID& id : {kD, kG, kC, kE, kF, kX}) {
    EXPECT_FALSE(s.mapper().item_id_for_native_id(NativeID(id))) << "the deleted trees leave the map";
  }
  EXPECT_TRUE(s.mapper().item_id_for_native_id(NativeID(kZ)));
  EXPECT_FALSE(s.pipeline().has_work());
  s.finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

TEST_F(TopDownDeleteScenarioTest, AnItemThatReappearsBeforeTheFlushIsNeverDeleted) {
  PipelineScenario& s = scenario_;
  remove(kZ);
  s.change(with_name(states_.at(NativeID(kZ)), "Z2"));  // the item is back, renamed
  EXPECT_EQ(s.take_events(), Events{"MOVE Z->Z2"}) << "the new state passes at once";
  EXPECT_FALSE(s.pipeline().has_work());
  s.flush();
  EXPECT_EQ(s.take_events(), Events{}) << "the delete is gone";
  s.finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference()) << "the dropped delete's tracking ended";
}

TEST_F(TopDownDeleteScenarioTest, ASecondDeleteOfABufferedItemReplacesTheFirstAndEndsItsTracking) {
  PipelineScenario& s = scenario_;
  remove(kX);
  remove(kX);
  s.flush();
  EXPECT_EQ(s.take_events(), Events{"DELETE X top1"});
  s.finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

TEST_F(TopDownDeleteScenarioTest, AnEchoNamingABufferedDeleteIsRefused) {
  PipelineScenario& s = scenario_;
  remove(kX);
  EXPECT_THROW(s.pipeline().notify_of_newly_created_native_state(states_.at(NativeID(kX))), ValueError);
  EXPECT_THROW(s.pipeline().notify_of_native_state_modification(NativeID(kX), NativeStateChanges{.size = std::int64_t{1}}),
               ValueError);
  s.pipeline()[0].notify_of_native_state_modification(NativeID(kZ), {});  // not buffered: fine
}

// Folders that name each other as parent (states released past the tree rules): the flush ends,
// one of them is the top-level delete of both, and the reorderer lets both go when they expire.
TEST_F(TopDownDeleteScenarioTest, BufferedDeletesWhoseParentsFormACycleAreCoalescedOnce) {
  const LocalNativeID p = folder_native_id(30);
  const LocalNativeID q = folder_native_id(31);
  std::vector<NativeStatePtr> initial = tree();
  initial.push_back(state(p, q, "P"));
  initial.push_back(state(q, p, "Q"));
  PipelineScenario s(PipelineScenario::Side::LOCAL, initial, sides_);
  s.change(deleted(state(p, q, "P")));
  s.change(deleted(state(q, p, "Q")));
  s.flush();
  EXPECT_EQ(s.take_events(), Events{}) << "each waits for the other to leave";
  s.advance(3.0);
  s.flush();
  EXPECT_EQ(s.take_events(), (Events{"DELETE P recursive", "DELETE Q top2"}));
  EXPECT_FALSE(s.pipeline().has_work());
  s.finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

}  // namespace
}  // namespace quarn
