/*
 * Exercises the shadow tree of one side together with the mapper that ties its native ids to item
 * ids. The fixture persists three synced items, seeds a mapper from the store, moves it into the
 * shadow and fills the shadow through a store-backed builder; its tests then look items up, change
 * them and read them from several threads. The mapper tests work on bare mappers, local and cloud,
 * and cover how pairs are made, moved and cleared and how an inode is resolved.
 */
#include "sync/monitor/logical_item_shadow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/adapter/item_state_to_native_state.h"
#include "sync/adapter/local_native_state.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/core/item_state.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/monitor/lsis_native_state_builder.h"
#include "desktop_utils/errors.h"
#include "support/db_test_support.h"
#include "support/last_sync_store_samples.h"
#include "support/native_state_samples.h"

namespace quarn {
namespace {

using logical_item_shadow::ItemNotFoundNoItem;
using logical_item_shadow::MalformedTree;
using logical_item_shadow::PathNotFound;

// Both names go to the store's constructor and to the persist calls, and kLocal again to the
// builder and the highest-id query, so the spellings have to agree.
constexpr const char* kLocal = "local_2";
constexpr const char* kQuarn = "quarn_3";

// These ids print as inode, kind and creation time: file_id(502) appears as (502, 0, 100) in the
// error messages compared below.
LocalNativeID folder_id(std::uint64_t inode) { return test_support::folder_native_id(inode); }
LocalNativeID file_id(std::uint64_t inode) { return test_support::file_native_id(inode); }
std::shared_ptr<const LocalNativeState> local(const LocalNativeID& id, std::optional<LocalNativeID> parent,
                                              std::string name, bool deleted = false) {
  return test_support::local_native_state(id, parent, std::move(name), deleted);
}

// The local side built from a real last-sync item store: root (item 0) / docs (1) / a.txt (2).
class LogicalItemShadowTest : public test_support::DBTest {
 protected:
  // The order matters: the store is filled first, since both the highest item id and the initial
  // tree are read from it. Both members are optionals because they can only be built in this body,
  // step by step.
  LogicalItemShadowTest() {
    store_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                           {kQuarn, QuarnItemState::kClassName}),
                   path("sync.db"));
    test_support::persist_roots(*store_, kLocal, kQuarn, folder_id(500));
    // Parents are persisted before their children. The two sides name the same parent differently:
    // a.txt has local parent 1 and cloud parent "10", which is the cloud id given to item 1 here.
    pair(1, folder_id(501), 0, "docs", "10", "0", ItemType::FOLDER);
    pair(2, file_id(502), 1, "a.txt", "11", "10", ItemType::FILE);

    auto mapper = std::make_unique<LocalNativeIDItemIDMapper>();
    // The generator continues after the highest stored id, 2 here, so the next new item gets 3.
    // With no stored id the fallback 0 makes the first one 1. This has to happen before the mapper
    // is moved into the shadow.
    mapper->update_item_id_generator(store_->get_highest_item_id(kLocal).value_or(0));
    shadow_.emplace(std::move(mapper));
    shadow_->initialize_logical_item_shadow(LSISNativeStateBuilder(LocalItemID{0}, kLocal, *store_, to_native_state));
  }

  void pair(LocalItemID id, LocalNativeID native_id, LocalItemID parent, const std::string& name,
            const std::string& quarn_id, const std::string& quarn_parent, ItemType type) {
    test_support::persist_synced_pair(*store_, kLocal, kQuarn, id, native_id, parent, name, quarn_id, quarn_parent, type);
  }

  // Declared before shadow_, so the shadow is destroyed first and the store outlives it.
  std::optional<LastSyncItemStore> store_;
  std::optional<LogicalItemShadow> shadow_;
};

TEST_F(LogicalItemShadowTest, BuiltFromTheStoreAnswersByItemIdAndNativeId) {
  EXPECT_EQ(shadow_->size(), 3U);
  EXPECT_EQ(shadow_->get_path_for_item_id(ItemID(LocalItemID{2})), "docs/a.txt");
  // The root's own path is empty, which is why the paths below it start with "docs" and no slash.
  EXPECT_EQ(shadow_->get_path_for_native_id(NativeID(folder_id(500))), "");
  // Ancestors run from the nearest parent up to and including the root, without the item itself.
  EXPECT_EQ(shadow_->get_ancestor_ids_for_native_id(NativeID(file_id(502))),
            (std::vector<NativeID>{folder_id(501), folder_id(500)}));
  EXPECT_EQ(shadow_->get_parent_id_for_item_id(ItemID(LocalItemID{2})), ItemID(LocalItemID{1}));
  // The item state names its parent by item id, although the native state it comes from names it
  // by native id, so the shadow has to translate through the mapper.
  const auto item = shadow_->get_item_state_for_item_id(ItemID(LocalItemID{2}));
  EXPECT_EQ(item->parent_item_id(), ItemID(LocalItemID{1}));
  EXPECT_EQ(item->name(), std::string("a.txt"));
  EXPECT_EQ(shadow_->item_id_for_native_id(NativeID(file_id(502))), ItemID(LocalItemID{2}));
  EXPECT_EQ(shadow_->item_id_for_inode(502, NativeItemType::FILE), ItemID(LocalItemID{2}));
  // Item ids go on from the store's highest.
  const ItemID created = shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(
      local(file_id(503), folder_id(501), "b.txt"));
  EXPECT_EQ(created, ItemID(LocalItemID{3}));
  EXPECT_EQ(shadow_->get_path_for_item_id(created), "docs/b.txt");
}

TEST_F(LogicalItemShadowTest, ErrorsOfLookups) {
  struct Case {
    std::string what;
    std::function<void()> lookup;
    std::string expected_message;
  };
  // Marks docs as deleted while a.txt beneath it is not. The lookups for inode 502 then fail
  // because of the broken chain above it, not because the file itself is unknown.
  shadow_->update_native_state_in_logical_item_shadow(local(folder_id(501), folder_id(500), "docs", true));
  // Each message is compared whole. An unmapped item id has no native id to report, so its path
  // error says 'None', while the error for a.txt prints the id that was asked for.
  const std::vector<Case> cases = {
      {"an unmapped item id", [&] { shadow_->get_item_state_for_item_id(ItemID(LocalItemID{99})); },
       "specified item_id does not exist"},
      {"the path of an unmapped item id", [&] { shadow_->get_path_for_item_id(ItemID(LocalItemID{99})); },
       "For native_id 'None'"},
      {"the path below a removed parent", [&] { shadow_->get_path_for_native_id(NativeID(file_id(502))); },
       "For native_id '(502, 0, 100)'"},
      {"the ancestors below a removed parent", [&] { shadow_->get_ancestor_ids_for_native_id(NativeID(file_id(502))); },
       "Failed to obtain a valid ancestor chain for native ID (502, 0, 100)"},
      {"nothing at a location", [&] { shadow_->get_all_native_states_by_parent_id_and_name(ItemID(LocalItemID{0}), "zz"); },
       "No items at location parent: 0 name: zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.lookup();
      // A non-fatal failure, so a lookup that returns normally is reported and the remaining cases
      // still run.
      ADD_FAILURE() << "no error";
    } catch (const LogicalItemShadowException& error) {
      EXPECT_EQ(std::string(error.what()), c.expected_message);
    }
  }
  // The table catches the common base class and compares only text, so the concrete exception
  // types are checked separately here.
  EXPECT_THROW(shadow_->get_path_for_native_id(NativeID(file_id(502))), PathNotFound);
  EXPECT_THROW(shadow_->get_ancestor_ids_for_native_id(NativeID(file_id(502))), MalformedTree);
  EXPECT_THROW(shadow_->get_all_native_states_by_parent_id_and_name(ItemID(LocalItemID{0}), "zz"), ItemNotFoundNoItem);
}

TEST_F(LogicalItemShadowTest, ChangesFromTheOppositeSide) {
  // A delete clears the pair.
  shadow_->modify_and_update_id_for_native_state_in_logical_item_shadow(NativeID(file_id(502)),
                                                                        NativeStateChanges{.is_deleted = true});
  // Both directions of the mapping must be gone: item 2 no longer resolves to a state, and inode
  // 502 no longer resolves to an item.
  EXPECT_THROW(shadow_->get_item_state_for_item_id(ItemID(LocalItemID{2})), ItemDoesNotExist);
  EXPECT_EQ(shadow_->item_id_for_native_id(NativeID(file_id(502))), std::nullopt);
  // An unknown native id changes nothing.
  EXPECT_EQ(shadow_->modify_and_update_id_for_native_state_in_logical_item_shadow(
                NativeID(file_id(999)), NativeStateChanges{.name = std::string("x")}),
            nullptr);
  // The root and docs are left: the delete took a.txt away, and the unknown native id added
  // nothing.
  EXPECT_EQ(shadow_->size(), 2U);
  // A new native id keeps the item id.
  shadow_->modify_and_update_id_for_native_state_in_logical_item_shadow(
      NativeID(folder_id(501)), NativeStateChanges{.native_id = NativeID(folder_id(601))});
  EXPECT_EQ(shadow_->native_id_for_item_id(ItemID(LocalItemID{1})), NativeID(folder_id(601)));
  // Only the native id was set in the changes, so the name and the parent are kept and the path is
  // still "docs".
  EXPECT_EQ(shadow_->get_path_for_item_id(ItemID(LocalItemID{1})), "docs");
}

TEST_F(LogicalItemShadowTest, TwoItemsAtOneLocationAreBothReturnedWithTheirItemIds) {
  // The shadow accepts a second live file with the same parent and name. It gets item id 3, the
  // one after the store's highest.
  shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(local(file_id(504), folder_id(501), "a.txt"));
  const auto found = shadow_->get_all_native_states_by_parent_id_and_name(ItemID(LocalItemID{1}), "a.txt");
  // Fatal on a wrong count, because the next lines index both entries and dereference their item
  // ids.
  ASSERT_EQ(found.size(), 2U);
  std::vector<ItemID> ids = {*found[0].first, *found[1].first};
  // Sorted so that the check doesn't depend on the order in which items at one location are
  // returned.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<ItemID>{LocalItemID{2}, LocalItemID{3}}));
  EXPECT_TRUE(shadow_->shares_location(*shadow_->get_native_state(NativeID(file_id(504)))));

  // This overload works under a lock the caller already holds, so several calls can see one
  // unchanged state. The lock is checked in two ways: it must be held, and it must belong to this
  // shadow's mutex.
  auto held = shadow_->lock_logical_item_shadow();
  EXPECT_EQ(shadow_->get_all_native_states_by_parent_id_and_name(held, ItemID(LocalItemID{1}), "a.txt").size(), 2U);
  held.unlock();
  try {
    // The lock object still refers to the shadow's mutex but no longer owns it, which gives the
    // "not acquired" error.
    shadow_->get_all_native_states_by_parent_id_and_name(held, ItemID(LocalItemID{1}), "a.txt");
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Logical item shadow lock not acquired.");
  }
  // The opposite case: this lock is owned, but on another mutex. Having the same lock level is not
  // enough, so the error is "not passed".
  RankedMutex other{LockLevel::logical_item_shadow};
  std::unique_lock foreign(other);
  try {
    shadow_->get_all_native_states_by_parent_id_and_name(foreign, ItemID(LocalItemID{1}), "a.txt");
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Logical item shadow lock not passed.");
  }
}

TEST(NativeIDItemIDMapperTest, MapperSemanticsOfEachSide) {
  LocalNativeIDItemIDMapper local_map;
  // With an empty store the first local item id is 1.
  EXPECT_EQ(local_map.generate_item_id_for_native_id(NativeID(file_id(1))), ItemID(LocalItemID{1}));
  // A native id that already has an item id is refused, not given a second one.
  EXPECT_THROW(local_map.generate_item_id_for_native_id(NativeID(file_id(1))), ValueError);
  // Registering overwrites without cleaning the other direction.
  local_map.register_item_id_and_native_id_pair(ItemID(LocalItemID{7}), NativeID(file_id(1)));
  // Inode 1 now answers 7, yet item 1 still points back to inode 1. The stale entry is what the
  // next clear runs into.
  EXPECT_EQ(local_map.item_id_for_native_id(NativeID(file_id(1))), ItemID(LocalItemID{7}));
  EXPECT_EQ(local_map.native_id_for_item_id(ItemID(LocalItemID{1})), NativeID(file_id(1)));
  // Clearing needs a pair that agrees in both directions. Item 1 leads to inode 1, but inode 1
  // leads to item 7, so the first call throws and the one with 7 succeeds.
  EXPECT_THROW(local_map.clear_item_id_and_native_id(ItemID(LocalItemID{1}), NativeID(file_id(1))), ValueError);
  local_map.clear_item_id_and_native_id(ItemID(LocalItemID{7}), NativeID(file_id(1)));
  EXPECT_EQ(local_map.item_id_for_native_id(NativeID(file_id(1))), std::nullopt);
  // Moving an item id.
  local_map.register_item_id_and_native_id_pair(ItemID(LocalItemID{8}), NativeID(file_id(2)));
  local_map.register_item_id_and_native_id_pair(ItemID(LocalItemID{9}), NativeID(file_id(3)));
  try {
    // The target already belongs to item 9, and moving item 8 onto it would leave two items with
    // one native id.
    local_map.update_native_id_mapping(NativeID(file_id(2)), NativeID(file_id(3)));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Cannot update the item_id mapping to a native_id (3, 0, 100) which is already mapped to 9.");
  }
  try {
    local_map.update_native_id_mapping(NativeID(file_id(4)), NativeID(file_id(5)));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Cannot update the item_id mapping for an unmapped native_id (4, 0, 100).");
  }
  // Item 8 moves from inode 2 to inode 6 and keeps its item id; the old native id stops answering,
  // as the batch lookup below shows.
  local_map.update_native_id_mapping(NativeID(file_id(2)), NativeID(file_id(6)));
  EXPECT_EQ(local_map.native_id_for_item_id(ItemID(LocalItemID{8})), NativeID(file_id(6)));
  // Answers stand in the order of the request, with an empty entry for a native id that has no
  // item, so callers can match them by position.
  EXPECT_EQ(local_map.item_ids_for_native_ids({NativeID(file_id(6)), NativeID(file_id(2))}),
            (std::vector<std::optional<ItemID>>{ItemID(LocalItemID{8}), std::nullopt}));

  QuarnNativeIDItemIDMapper cloud_map;
  const NativeID cloud_id = QuarnNativeID("5", ItemType::FILE);
  // On the cloud side the item id is the native id itself. Registering or clearing a pair whose
  // halves differ therefore throws, and moving an item to another native id is not supported, even
  // when both ids are equal.
  EXPECT_EQ(cloud_map.generate_item_id_for_native_id(cloud_id), ItemID(QuarnNativeID("5", ItemType::FILE)));
  EXPECT_EQ(cloud_map.item_id_for_native_id(cloud_id), ItemID(QuarnNativeID("5", ItemType::FILE)));
  EXPECT_THROW(cloud_map.register_item_id_and_native_id_pair(ItemID(QuarnNativeID("6", ItemType::FILE)), cloud_id),
               ValueError);
  EXPECT_THROW(cloud_map.clear_item_id_and_native_id(ItemID(QuarnNativeID("6", ItemType::FILE)), cloud_id), ValueError);
  EXPECT_NO_THROW(cloud_map.clear_item_id_and_native_id(ItemID(QuarnNativeID("5", ItemType::FILE)), cloud_id));
  EXPECT_THROW(cloud_map.update_native_id_mapping(cloud_id, cloud_id), NotImplementedError);
}

// The drive process names a node by its inode and kind alone: the local map finds the one item
// with them whatever creation time its native id holds, and guesses nothing between two.
TEST(NativeIDItemIDMapperTest, AnItemIsFoundByItsInodeAndKindWhateverItsCreationTime) {
  LocalNativeIDItemIDMapper map;
  map.register_item_id_and_native_id_pair(ItemID(LocalItemID{1}), NativeID(LocalNativeID{10, NativeItemType::FILE, 100}));
  map.register_item_id_and_native_id_pair(ItemID(LocalItemID{2}), NativeID(LocalNativeID{11, NativeItemType::FOLDER, std::nullopt}));
  map.register_item_id_and_native_id_pair(ItemID(LocalItemID{3}), NativeID(LocalNativeID{12, NativeItemType::FILE, 7}));
  map.register_item_id_and_native_id_pair(ItemID(LocalItemID{4}), NativeID(LocalNativeID{12, NativeItemType::FOLDER, 7}));
  // Inode 13 is met twice with two creation times (reused while the older entry remains).
  map.register_item_id_and_native_id_pair(ItemID(LocalItemID{5}), NativeID(LocalNativeID{13, NativeItemType::FILE, 1}));
  map.register_item_id_and_native_id_pair(ItemID(LocalItemID{6}), NativeID(LocalNativeID{13, NativeItemType::FILE, 2}));
  struct Case {
    std::uint64_t inode;
    int kind;
    std::optional<ItemID> expected;
  };
  // Inode 12 belongs to both a file and a folder, so the kind decides between items 3 and 4. Inode
  // 10 exists only as a file, so asking for a folder finds nothing. Inode 13 has two files, items
  // 5 and 6, and the answer is empty because neither can be preferred.
  const std::vector<Case> cases = {
      {10, NativeItemType::FILE, ItemID(LocalItemID{1})},
      {10, NativeItemType::FOLDER, std::nullopt},
      {11, NativeItemType::FOLDER, ItemID(LocalItemID{2})},
      {12, NativeItemType::FILE, ItemID(LocalItemID{3})},
      {12, NativeItemType::FOLDER, ItemID(LocalItemID{4})},
      {13, NativeItemType::FILE, std::nullopt},
      {14, NativeItemType::FILE, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.item_id_for_inode(c.inode, c.kind), c.expected) << c.inode << " " << c.kind;
  }
  // The old lookup with no creation time never meets a file.
  EXPECT_EQ(map.item_id_for_native_id(NativeID(LocalNativeID{10, NativeItemType::FILE, std::nullopt})), std::nullopt);

  // The answer follows the item's native id as it changes, and ends with the pair.
  map.update_native_id_mapping(NativeID(LocalNativeID{10, NativeItemType::FILE, 100}),
                               NativeID(LocalNativeID{20, NativeItemType::FILE, 100}));
  // The inode lookup has to be kept in step with the move: inode 10 must stop answering as soon as
  // 20 starts.
  EXPECT_EQ(map.item_id_for_inode(10, NativeItemType::FILE), std::nullopt);
  EXPECT_EQ(map.item_id_for_inode(20, NativeItemType::FILE), ItemID(LocalItemID{1}));
  map.clear_item_id_and_native_id(ItemID(LocalItemID{5}), NativeID(LocalNativeID{13, NativeItemType::FILE, 1}));
  // With item 5 cleared, one file with inode 13 remains, so the lookup is no longer ambiguous and
  // gives item 6.
  EXPECT_EQ(map.item_id_for_inode(13, NativeItemType::FILE), ItemID(LocalItemID{6}));
  // A native id registered again for another item answers that item.
  map.register_item_id_and_native_id_pair(ItemID(LocalItemID{9}), NativeID(LocalNativeID{13, NativeItemType::FILE, 2}));
  EXPECT_EQ(map.item_id_for_inode(13, NativeItemType::FILE), ItemID(LocalItemID{9}));
  map.clear_item_id_and_native_id(ItemID(LocalItemID{9}), NativeID(LocalNativeID{13, NativeItemType::FILE, 2}));
  // Clearing item 9 doesn't bring item 6 back, although item 6 was once registered with the same
  // native id.
  EXPECT_EQ(map.item_id_for_inode(13, NativeItemType::FILE), std::nullopt);

  QuarnNativeIDItemIDMapper cloud_map;
  // The cloud mapper accepts the same query but answers with no item instead of throwing.
  EXPECT_EQ(cloud_map.item_id_for_inode(10, NativeItemType::FILE), std::nullopt);
}

TEST(NativeIDItemIDMapperTest, ManyPairsSurviveCompaction) {
  LocalNativeIDItemIDMapper map;
  // Ids are handed out from 1 upwards in call order, so item id and inode are equal for each pair.
  // The loops below rely on that.
  for (std::uint64_t i = 1; i <= 5000; ++i) map.generate_item_id_for_native_id(NativeID(file_id(i)));
  for (std::uint64_t i = 1; i <= 5000; ++i) {
    // Clears three pairs out of four, 3750 of 5000, leaving the inodes divisible by 4. So many
    // removals between surviving entries would expose a lookup that loses or mixes up its
    // neighbours.
    if (i % 4 != 0) map.clear_item_id_and_native_id(ItemID(LocalItemID(i)), NativeID(file_id(i)));
  }
  EXPECT_EQ(map.size(), 1250U);
  for (std::uint64_t i = 1; i <= 5000; ++i) {
    const auto item = map.item_id_for_native_id(NativeID(file_id(i)));
    // Fatal, so that one broken mapping doesn't produce thousands of failures.
    ASSERT_EQ(item.has_value(), i % 4 == 0) << i;
    if (item) {
      EXPECT_EQ(map.native_id_for_item_id(*item), NativeID(file_id(i)));
    }
    // The inode lookup must agree with the native id lookup for survivors and cleared pairs alike;
    // for a cleared one both are empty.
    EXPECT_EQ(map.item_id_for_inode(i, NativeItemType::FILE), item) << i;
  }
}

// Readers on other threads ask the shadow while the monitor thread changes it: every answer is
// one the shadow gave at some moment (a path or a clean "gone"), never a torn one.
TEST_F(LogicalItemShadowTest, ReadersAgainstTheMonitorThread) {
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  // One pass makes three separate calls, each on its own. The monitor may change the shadow
  // between them, so the checks never compare one call's result with another's.
  auto reader = [&] {
    while (!done.load()) {
      try {
        const std::string path = shadow_->get_path_for_item_id(ItemID(LocalItemID{2}));
        // The monitor switches item 2 between these two names, so either is right at some moment,
        // while any other text would be a mixed or broken read.
        EXPECT_TRUE(path == "docs/a.txt" || path == "docs/b.txt") << path;
      } catch (const ItemDoesNotExist&) {
      }
      // The monitor never moves or deletes docs, so its one ancestor, the root, must be seen at
      // each moment.
      const auto ancestors = shadow_->get_ancestor_ids_for_native_id(NativeID(folder_id(501)));
      EXPECT_EQ(ancestors.size(), 1U);
      // The result is dropped: the call is here to read the whole set of states while the monitor
      // adds and removes entries.
      shadow_->native_states();
      answers.fetch_add(1);
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  std::thread monitor([&] {
    // Even rounds rename the file to b.txt and odd ones back to a.txt, so each round is a real
    // change. The last round, 1999, leaves it as a.txt.
    for (int round = 0; round < kRounds; ++round) {
      shadow_->modify_and_update_id_for_native_state_in_logical_item_shadow(
          NativeID(file_id(502)), NativeStateChanges{.name = std::string(round % 2 ? "a.txt" : "b.txt")});
      // Each round uses a fresh inode from 10000 upwards, clear of 500 to 502, and deletes the
      // file again below. The tree and the mapping thus grow and shrink constantly, but the net
      // size doesn't change.
      shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(
          local(file_id(10000 + round), folder_id(501), "n" + std::to_string(round)));
      shadow_->modify_and_update_id_for_native_state_in_logical_item_shadow(NativeID(file_id(10000 + round)),
                                                                            NativeStateChanges{.is_deleted = true});
    }
    // Set after the last change; the readers loop until they see it.
    done.store(true);
  });
  // All three threads are joined before the final checks, because their lambdas hold references to
  // the locals of this test and a std::thread destroyed while joinable ends the process.
  monitor.join();
  first.join();
  second.join();
  // Guards against an empty run: at least one reader must have finished a full pass, or the checks
  // above proved nothing.
  EXPECT_GT(answers.load(), 0);
  // Back to the root, docs and the renamed file: each of the 2000 created files was removed again.
  EXPECT_EQ(shadow_->size(), 3U);
}

}  // namespace
}  // namespace quarn
