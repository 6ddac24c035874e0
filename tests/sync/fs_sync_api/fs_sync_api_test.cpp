/*
 * Drives the base class FSSyncAPI through a small derived side whose create and delete throw
 * inside the base's bracketing helpers. The side reports to an ExecutorActivity through its
 * transaction, and the tests read that same activity to see which item keys are still in progress
 * and which were cancelled. Moves enter through the base's move_item, and the side records those
 * that come through to its own hook, so the tests can tell a filtered move from a forwarded one.
 */
#include "sync/fs_sync_api/fs_sync_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/configuration_fixture.h"
#include "support/sync_side_api_stub.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/executor_transaction.h"
#include "sync/core/adapter_id.h"
#include "sync/core/sync_failure_reason.h"

namespace quarn {
namespace {

class NoMonitor final : public ExecutorTransactionMonitor {
 public:
  void modify_native_state_from_opposite(const NativeID&, const NativeStateChanges&, std::optional<std::int64_t>) override {}
  std::shared_ptr<const ItemState> create_native_state_from_opposite(NativeStatePtr, std::optional<std::int64_t>) override {
    return nullptr;
  }
};

// A side whose changes raise or succeed as the test says, bracketed by the base.
class SideUnderTest final : public FSSyncAPI {
 public:
  // The id is the one the fixture gives a display name and passes to the activity; the name test
  // depends on the three agreeing.
  explicit SideUnderTest(std::shared_ptr<ExecutorTransaction> transaction) : FSSyncAPI("local_4", std::move(transaction)) {}

  bool is_fs_online() override { return true; }
  // The item has no id yet, so its key is made of a parent id and the name. The parent is fixed at
  // 0 whatever the arguments say, so a caller that checks the key must pass 0 as well.
  FSAPIResult create_item(const CreateItemArguments& arguments) override {
    return change_in_progress(item_key(LocalItemID(0), arguments.name), [&]() -> FSAPIResult {
      throw std::runtime_error("the disk went away");
    });
  }
  FSAPIResult edit_item(const EditItemArguments&) override { return stub_.edit_item({}); }
  FSAPIResult sync_item_contents(const EditItemArguments&) override { return stub_.edit_item({}); }
  // Ignores its argument and brackets one failing change with two keys, so a test can see that a
  // single throw cancels both of them.
  FSAPIResult delete_item(const DeleteItemArguments&) override {
    const std::vector<ExecutorItemKey> keys{item_key(NativeID(LocalNativeID{1, 0, 1})),
                                            item_key(NativeID(LocalNativeID{2, 0, 1}))};
    return changes_in_progress(keys, [&]() -> FSAPIResult { throw std::runtime_error("gone"); });
  }
  FSAPIResult set_item_mutability(const ItemID&, bool) override { return stub_.set_item_mutability(0, true); }
  std::shared_ptr<SyncContentStream> get_content_stream(const ItemID&, std::int64_t) override { return nullptr; }
  std::optional<std::string> get_owner_name(const ItemState&) override { return std::nullopt; }

  std::vector<std::string> moves_on_side;

 protected:
  // Reached only when the base lets a move through. A move that changes just the parent carries no
  // new name and is recorded as "(same name)".
  FSAPIResult move_item_on_side(const MoveItemArguments& arguments) override {
    moves_on_side.push_back(arguments.new_name.has_value() ? arguments.new_name.value() : "(same name)");
    return FSAPIResult(true);
  }

 private:
  test_support::SyncSideAPIStub stub_;
};

class FSSyncAPITest : public test_support::ConfigurationTest {
 protected:
  // Named before the side is built: it takes its display name at construction.
  const bool named_ = (set_adapter_names({{"local_4", "Local"}, {"quarn_5", "Quarn"}}), true);
  // The transaction inside side_ is built from monitor_ and activity_, so both must stay declared
  // above it: members are initialised in declaration order and destroyed in reverse.
  NoMonitor monitor_;
  ExecutorActivity activity_{"local_4"};
  SideUnderTest side_{std::make_shared<ExecutorTransaction>(monitor_, activity_)};
};

TEST_F(FSSyncAPITest, ItNamesItsSide) {
  EXPECT_EQ(side_.adapter_id(), "local_4");
  EXPECT_EQ(side_.adapter_name(), "Local");
}

TEST_F(FSSyncAPITest, AChangeThatRaisesIsCancelledSoTheMonitorSeesNothingPending) {
  EXPECT_THROW(side_.create_item(CreateItemArguments{.name = "new.txt", .parent_item_id = LocalItemID(0)}),
               std::runtime_error);
  EXPECT_TRUE(activity_.in_progress_items().empty());
  EXPECT_EQ(activity_.clear_completed_and_canceled_items(),
            (std::vector<ExecutorItemKey>{item_key(LocalItemID(0), "new.txt")}));

  EXPECT_THROW(side_.delete_item(DeleteItemArguments{.item_id = LocalItemID(1)}), std::runtime_error);
  EXPECT_TRUE(activity_.in_progress_items().empty());
  // The count also shows that the earlier call emptied the list: had the key of "new.txt" stayed
  // behind, this would be 3.
  EXPECT_EQ(activity_.clear_completed_and_canceled_items().size(), 2u);  // both keys cancelled
}

// Without an id the result still carries its updated fields, with an empty item id slot rather
// than a null pointer. With id 5 the slot compares equal to a 64-bit integer 5.
TEST_F(FSSyncAPITest, ANoOpTouchesNothingAndHoldsOnlyTheItemId) {
  const FSAPIResult without_id = side_.no_op(std::nullopt);
  ASSERT_TRUE(without_id.succeeded());
  ASSERT_NE(without_id.target_item_updated_fields(), nullptr);
  EXPECT_TRUE(without_id.target_item_updated_fields()->item_id().is_empty());
  const FSAPIResult with_id = side_.no_op(LocalItemID(5));
  EXPECT_EQ(with_id.target_item_updated_fields()->item_id(), FieldSlot(FieldValue(std::int64_t{5})));
  EXPECT_TRUE(activity_.in_progress_items().empty());
}

TEST_F(FSSyncAPITest, AMoveToWhereTheItemIsIsANoOpAndOtherMovesReachTheSide) {
  struct Case {
    MoveItemArguments arguments;
    bool reaches_side;
  };
  // The first case asks for no change and the second names the parent and name the item already
  // has, so neither goes further. A new name ("a" to "b") or a new parent (1 to 2) is enough by
  // itself to reach the side.
  const std::vector<Case> cases{
      {{.item_id = LocalItemID(5)}, false},
      {{.item_id = LocalItemID(5), .new_parent_id = ItemID(LocalItemID(1)), .old_parent_id = LocalItemID(1),
        .new_name = std::string("a"), .old_name = "a"},
       false},
      {{.item_id = LocalItemID(5), .new_name = std::string("b"), .old_name = "a"}, true},
      {{.item_id = LocalItemID(5), .new_parent_id = ItemID(LocalItemID(2)), .old_parent_id = LocalItemID(1)}, true},
  };
  int reached = 0;
  for (const Case& c : cases) {
    const FSAPIResult result = side_.move_item(c.arguments);
    EXPECT_TRUE(result.succeeded());
    if (c.reaches_side) ++reached;
    // The record of moves grows over the whole loop, so it is compared with a running count: 0, 0,
    // 1, 2 after the four cases.
    EXPECT_EQ(side_.moves_on_side.size(), static_cast<std::size_t>(reached));
  }
}

// A new parent or new name given as nullopt throws, while one left out altogether is accepted as
// no change, so the arguments tell the two apart. A new value without its old counterpart throws
// too, and none of these calls gets as far as the side.
TEST_F(FSSyncAPITest, MoveArgumentsBreakingTheRulesAreProgrammingErrors) {
  EXPECT_ANY_THROW(side_.move_item({.item_id = LocalItemID(5), .new_parent_id = std::nullopt}));
  EXPECT_ANY_THROW(side_.move_item({.item_id = LocalItemID(5), .new_parent_id = ItemID(LocalItemID(2))}));
  EXPECT_ANY_THROW(side_.move_item({.item_id = LocalItemID(5), .new_name = std::nullopt}));
  EXPECT_ANY_THROW(side_.move_item({.item_id = LocalItemID(5), .new_name = std::string("b")}));
  EXPECT_TRUE(side_.moves_on_side.empty());
}

}  // namespace
}  // namespace quarn
