/*
 * Feeds native states into an FSShadow and reads back its consistency verdicts, paths, children,
 * locations and order. Checking and updating are separate steps:
 * raise_if_not_consistent_with_shadow throws for a state that does not fit, while
 * update_with_native_state accepts the deletion of a non-empty folder or a second occupant of one
 * place. Several tests use that to bring the shadow into a broken shape on purpose and then see
 * how the queries answer. Local states are built from bare inode numbers by short helpers; the
 * last test uses cloud states, because there the owner decides whether a folder occupies its
 * location.
 */
#include "sync/core/fs_shadow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sync/adapter/local_native_state.h"
#include "sync/adapter/quarn_native_state.h"
#include "support/configuration_fixture.h"
#include "support/native_state_samples.h"

namespace quarn {
namespace {

LocalNativeID folder_id(std::uint64_t inode) { return test_support::folder_native_id(inode); }
LocalNativeID file_id(std::uint64_t inode) { return test_support::file_native_id(inode); }

// The parent inode is turned into a folder id whatever it belongs to, so a test that passes a
// file's inode still names a folder as parent. No parent at all makes the state a root.
NativeStatePtr local(const LocalNativeID& id, std::optional<std::uint64_t> parent, std::string name,
                     bool deleted = false) {
  return test_support::local_native_state(id, parent ? std::optional(folder_id(*parent)) : std::nullopt,
                                          std::move(name), deleted);
}
NativeStatePtr folder(std::uint64_t inode, std::optional<std::uint64_t> parent, std::string name, bool deleted = false) {
  return local(folder_id(inode), parent, std::move(name), deleted);
}
NativeStatePtr file(std::uint64_t inode, std::uint64_t parent, std::string name, bool deleted = false) {
  return local(file_id(inode), parent, std::move(name), deleted);
}

// root(1) / a(2) / b(3) / c(4); root / x.txt(10); root / d(5)
FSShadow sample_tree() {
  // Parents go in before their children. The insertion order 1, 2, 3, 4, 10, 5 matters too: the
  // iteration test derives its expected order from it.
  FSShadow shadow;
  for (const NativeStatePtr& state : {folder(1, std::nullopt, ""), folder(2, 1, "a"), folder(3, 2, "b"),
                                      folder(4, 3, "c"), file(10, 1, "x.txt"), folder(5, 1, "d")}) {
    shadow.update_with_native_state(state);
  }
  return shadow;
}

std::vector<NativeID> ids_of(const std::vector<NativeStatePtr>& states) {
  std::vector<NativeID> ids;
  for (const auto& state : states) ids.push_back(state->native_id());
  return ids;
}

class FSShadowTest : public test_support::ConfigurationTest {};

TEST_F(FSShadowTest, ConsistencyRules) {
  struct Case {
    std::string what;
    NativeStatePtr offered;
    std::string expected_type;  // empty: consistent
    // The ids the inconsistency must name. A std::nullopt entry stands for the missing parent of a
    // second root.
    BlockingNativeIDs blocking;
  };
  // For the loops, the blocking ids are the moved folder plus the chain from its new parent up to
  // it. Moving 2 under 4 climbs 4, 3, 2 and so names all three; moving 3 under 4 climbs 4, 3 and
  // names two.
  const std::vector<Case> cases = {
      {"new file in a held folder", file(20, 2, "new.txt"), "", {}},
      {"parent not held", file(20, 99, "new.txt"), "NoParent", {folder_id(99)}},
      {"location occupied by another item", file(20, 1, "x.txt"), "LocationOccupied", {file_id(10)}},
      {"same item at its own place", file(10, 1, "x.txt"), "", {}},
      {"deleted state at an occupied place does not occupy it", file(20, 1, "x.txt", true), "", {}},
      {"deleting a non-empty folder", folder(3, 2, "b", true), "NonEmptyFolderDeletion", {folder_id(4)}},
      {"deleting an empty folder", folder(5, 1, "d", true), "", {}},
      {"deleting a file", file(10, 1, "x.txt", true), "", {}},
      {"folder moved under its own grandchild", folder(2, 4, "a"), "TreeLoop",
       {folder_id(2), folder_id(4), folder_id(3)}},
      {"folder moved under its own child", folder(3, 4, "b"), "TreeLoop", {folder_id(3), folder_id(4)}},
      {"the held root again", folder(1, std::nullopt, "renamed"), "", {}},
      {"a second root", folder(50, std::nullopt, ""), "NoParent", {std::nullopt}},
  };
  // The shadow is const and the check only reads it, so no case can influence the next one and
  // their order is free.
  const FSShadow shadow = sample_tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      shadow.raise_if_not_consistent_with_shadow(*c.offered);
      // Reached only when nothing was thrown, so a case that expects an inconsistency fails here.
      // The reverse mistake, a throw where none was expected, fails on the type name in the
      // handler.
      EXPECT_EQ(c.expected_type, "");
    } catch (const ShadowInconsistency& inconsistency) {
      EXPECT_EQ(inconsistency.type_name(), c.expected_type);
      BlockingNativeIDs blocking = inconsistency.blocking_native_ids();
      // A missing id becomes the empty string, which gives the std::nullopt of the second-root
      // case a place in the sort.
      auto key = [](const std::optional<NativeID>& id) { return id ? to_string(*id) : std::string(); };
      auto by_text = [&](const auto& a, const auto& b) { return key(a) < key(b); };
      BlockingNativeIDs expected = c.blocking;
      // Both lists are sorted by text first, because the order in which blocking ids are reported
      // is not part of what is tested.
      std::sort(blocking.begin(), blocking.end(), by_text);
      std::sort(expected.begin(), expected.end(), by_text);
      EXPECT_EQ(blocking, expected);
    }
  }
}

TEST_F(FSShadowTest, InconsistenciesCompareByTypeAndBlockingIdsInAnyOrder) {
  EXPECT_EQ(TreeLoop({folder_id(1), folder_id(2)}), TreeLoop({folder_id(2), folder_id(1)}));
  EXPECT_FALSE(TreeLoop({folder_id(1)}) == NoParent({folder_id(1)}));
  EXPECT_EQ(std::string(NoParent({folder_id(9)}).what()), "NoParent inconsistency caused by blocking items {(9, 1)}");
}

TEST_F(FSShadowTest, RootIsSetOnceAndASecondRootIsRefused) {
  FSShadow shadow = sample_tree();
  const NativeStatePtr first_root = shadow.root_native_state();
  // Offering the held root's id again is silently ignored: the same state object stays and its
  // name remains empty. Other held items are replaced by such an update, as the iteration test
  // shows with folder 2.
  shadow.update_with_native_state(folder(1, std::nullopt, "changed"));
  EXPECT_EQ(shadow.root_native_state(), first_root);
  EXPECT_EQ(shadow.get_native_state(folder_id(1))->name(), "");
  try {
    shadow.update_with_native_state(folder(77, std::nullopt, ""));
    FAIL() << "a second root was accepted";
  } catch (const RootAlreadySet& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("FS Shadow cannot have two root states\n    <LocalNativeState"));
  }
  // The refused update must leave no trace, so the id may not have been stored before the
  // exception was thrown.
  EXPECT_FALSE(shadow.contains(folder_id(77)));
}

TEST_F(FSShadowTest, DeletionRemovesTheItemOnlyAndLeavesChildrenWithoutParent) {
  FSShadow shadow = sample_tree();
  const std::size_t before = shadow.size();
  // A deletion for an id that is not held changes nothing and raises nothing.
  shadow.update_with_native_state(file(999, 1, "ghost", true));
  EXPECT_EQ(shadow.size(), before);

  // The consistency check would refuse this deletion with NonEmptyFolderDeletion, but the update
  // carries it out. Folder 4 stays and still names 3 as its parent.
  shadow.update_with_native_state(folder(3, 2, "b", true));
  EXPECT_FALSE(shadow.contains(folder_id(3)));
  const NativeStatePtr orphan = shadow.get_native_state(folder_id(4));
  ASSERT_TRUE(orphan);
  // Children are found by the parent id they carry, so the lookup still works after the parent
  // itself has gone.
  EXPECT_EQ(ids_of(shadow.children(folder_id(3))), std::vector<NativeID>{folder_id(4)});
  try {
    // The climb to the root breaks at the first parent that is not held, and the exception names
    // that parent, here 3.
    shadow.ancestors(*orphan);
    FAIL() << "an orphan has ancestors";
  } catch (const NoParent& error) {
    EXPECT_EQ(error.blocking_native_ids(), BlockingNativeIDs{folder_id(3)});
  }
}

TEST_F(FSShadowTest, PathsAncestorsAndLocations) {
  FSShadow shadow = sample_tree();
  const NativeStatePtr c = shadow.get_native_state(folder_id(4));
  EXPECT_EQ(shadow.get_path_for_native_state(*c), "a/b/c");
  // The root contributes no segment, which is why the path above is "a/b/c" with no leading slash.
  EXPECT_EQ(shadow.get_path_for_native_state(*shadow.root_native_state()), "");
  // The nearest parent comes first and the root last; the item itself is not in the list.
  EXPECT_EQ(ids_of(shadow.ancestors(*c)), (std::vector<NativeID>{folder_id(3), folder_id(2), folder_id(1)}));
  EXPECT_TRUE(shadow.ancestors(*shadow.root_native_state()).empty());

  // A file is never a parent, whatever a state says.
  shadow.update_with_native_state(local(folder_id(30), 10, "inside-a-file"));
  EXPECT_TRUE(shadow.children(file_id(10)).empty());

  // Two occupants of one place: each shares it, and a third is blocked by the first found.
  shadow.update_with_native_state(file(11, 1, "x.txt"));
  EXPECT_TRUE(shadow.shares_location(*shadow.get_native_state(file_id(10))));
  EXPECT_TRUE(shadow.shares_location(*shadow.get_native_state(file_id(11))));
  EXPECT_FALSE(shadow.shares_location(*shadow.get_native_state(folder_id(5))));
  EXPECT_EQ(shadow.native_states_at_location(folder_id(1), "x.txt").size(), 2U);
  // A location is a parent id plus a name, and the name is compared with its case.
  EXPECT_TRUE(shadow.native_states_at_location(folder_id(1), "X.TXT").empty());
  EXPECT_THROW(shadow.raise_if_not_consistent_with_shadow(*file(12, 1, "x.txt")), LocationOccupied);
}

TEST_F(FSShadowTest, ModifyingTheNativeIdKeepsThePlaceAndForgetsTheOldId) {
  FSShadow shadow = sample_tree();
  const NativeStatePtr changed =
      shadow.modify_native_state(file_id(10), NativeStateChanges{.native_id = NativeID(file_id(12))});
  // The change of id moves the entry to a new key. If the old id or a second location entry
  // remained, the item would appear twice, so both are checked here.
  EXPECT_FALSE(shadow.contains(file_id(10)));
  EXPECT_EQ(shadow.get_native_state(file_id(12)), changed);
  EXPECT_EQ(shadow.get_path_for_native_state(*changed), "x.txt");
  EXPECT_EQ(shadow.native_states_at_location(folder_id(1), "x.txt").size(), 1U);
  EXPECT_THROW(shadow.modify_native_state(file_id(10), NativeStateChanges{.name = std::string("y")}),
               NativeStateDoesNotExist);
  // A move through the modification.
  shadow.modify_native_state(folder_id(5), NativeStateChanges{.parent_native_id = NativeID(folder_id(4))});
  EXPECT_EQ(shadow.get_path_for_native_state(*shadow.get_native_state(folder_id(5))), "a/b/c/d");
  // The old location must be given up as well, otherwise a new "d" in the root would be reported
  // as blocked.
  EXPECT_TRUE(shadow.native_states_at_location(folder_id(1), "d").empty());
}

TEST_F(FSShadowTest, IterationFollowsInsertionOrder) {
  FSShadow shadow = sample_tree();
  shadow.update_with_native_state(folder(2, 1, "a-renamed"));  // keeps its place
  shadow.update_with_native_state(file(10, 1, "x.txt", true));
  shadow.update_with_native_state(file(10, 1, "x.txt"));  // back at the end
  // The starting order was 1, 2, 3, 4, 10, 5. Updating 2 replaces it in its slot, while deleting
  // 10 and adding it again counts as a new insertion, which puts it after 5.
  EXPECT_EQ(shadow.all_native_ids(), (std::vector<NativeID>{folder_id(1), folder_id(2), folder_id(3), folder_id(4),
                                                             folder_id(5), file_id(10)}));
  EXPECT_EQ(shadow.get_native_state(folder_id(2))->name(), "a-renamed");
}

TEST_F(FSShadowTest, ManyRemovalsKeepEveryIndexRight) {
  FSShadow shadow;
  shadow.update_with_native_state(folder(1, std::nullopt, ""));
  constexpr std::uint64_t kFolders = 50;
  // 6000 files over 50 folders make 120 files in each folder.
  constexpr std::uint64_t kFiles = 6000;
  for (std::uint64_t f = 0; f < kFolders; ++f) shadow.update_with_native_state(folder(100 + f, 1, "f" + std::to_string(f)));
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    shadow.update_with_native_state(file(10000 + i, 100 + i % kFolders, "n" + std::to_string(i)));
  }
  // Remove four files in five, which compacts the shadow on the way.
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    // Files whose number divides by 5 survive. As 50 is a multiple of 5, these all sit in folders
    // f0, f5 up to f45, which keep their 120 files while the other forty lose theirs.
    if (i % 5 != 0) shadow.update_with_native_state(file(10000 + i, 100 + i % kFolders, "n" + std::to_string(i), true));
  }
  // 1 root + 50 folders + 1200 files = 1251.
  EXPECT_EQ(shadow.size(), 1 + kFolders + kFiles / 5);
  std::map<std::uint64_t, std::size_t> children_per_folder;
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    const NativeStatePtr state = shadow.get_native_state(file_id(10000 + i));
    ASSERT_EQ(state != nullptr, i % 5 == 0) << i;
    if (state) {
      ++children_per_folder[100 + i % kFolders];
      EXPECT_EQ(shadow.get_path_for_native_state(*state), "f" + std::to_string(i % kFolders) + "/n" + std::to_string(i));
    }
  }
  // The map has entries only for folders with survivors, so this compares ten folders.
  for (const auto& [folder_inode, count] : children_per_folder) {
    EXPECT_EQ(shadow.children(folder_id(folder_inode)).size(), count);
  }
  // The survivors keep their order.
  const std::vector<NativeID> ids = shadow.all_native_ids();
  ASSERT_EQ(ids.size(), shadow.size());
  // The root and the 50 folders take positions 0 to 50, so the first surviving file is at 51. The
  // last survivor is number 5995, with inode 15995.
  EXPECT_EQ(ids[1 + kFolders], NativeID(file_id(10000)));
  EXPECT_EQ(ids.back(), NativeID(file_id(10000 + kFiles - 5)));
}

TEST_F(FSShadowTest, ReplacingByATreeWalksPreOrder) {
  FSShadow shadow = sample_tree();
  // token: inode; children of 1 are 2 and 3; of 2 is 4.
  const std::map<std::uint64_t, std::vector<std::uint64_t>> tree = {{1, {2, 3}}, {2, {4}}};
  std::vector<std::uint64_t> visited;
  shadow.update_with_tree(
      std::uint64_t{1},
      [&](std::uint64_t token, const NativeStatePtr&) {
        visited.push_back(token);
        // Each pair holds the state to insert and the token with which the walk later asks for
        // that child's own children.
        std::vector<std::pair<std::uint64_t, NativeStatePtr>> children;
        // A token without an entry, such as 3 or 4, gives an empty list and ends that branch.
        if (auto it = tree.find(token); it != tree.end()) {
          for (std::uint64_t child : it->second) children.emplace_back(child, folder(child, token, "n" + std::to_string(child)));
        }
        return children;
      },
      [&](std::uint64_t token, const std::optional<NativeID>&) { return folder(token, std::nullopt, ""); });
  // The subtree of 2 is finished before its sibling 3 is visited, and the shadow's insertion order
  // follows the same walk.
  EXPECT_EQ(visited, (std::vector<std::uint64_t>{1, 2, 4, 3}));
  EXPECT_EQ(shadow.all_native_ids(), (std::vector<NativeID>{folder_id(1), folder_id(2), folder_id(4), folder_id(3)}));
  // The tree replaces the former content rather than being merged into it.
  EXPECT_FALSE(shadow.contains(file_id(10)));
  EXPECT_EQ(shadow.get_path_for_native_state(*shadow.get_native_state(folder_id(4))), "n2/n4");
}

NativeStatePtr cloud_folder(const std::string& id, std::optional<std::string> parent, std::string name,
                            std::string owner) {
  return QuarnNativeState::make({.native_id = QuarnNativeID(id, ItemType::FOLDER),
                                 .item_type = ItemType::FOLDER,
                                 .parent_native_id = parent ? std::optional(QuarnNativeID(*parent, ItemType::FOLDER))
                                                            : std::nullopt,
                                 .name = std::move(name),
                                 .is_deleted = false,
                                 .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                 .owner_id = std::move(owner)});
}

TEST_F(FSShadowTest, CollaboratorFoldersInTheRootShareANameOnTheCloudSide) {
  FSShadow shadow;
  shadow.update_with_native_state(cloud_folder("0", std::nullopt, "", "me"));
  shadow.update_with_native_state(cloud_folder("1", "0", "Shared", "me"));
  shadow.update_with_native_state(cloud_folder("9", "1", "Deep", "me"));
  const NativeStatePtr collaborators = cloud_folder("2", "0", "Shared", "someone else");
  // The state is asked before it is inserted; the shadow serves only to find where its parent
  // stands.
  EXPECT_FALSE(collaborators->occupies_location(shadow));
  EXPECT_NO_THROW(shadow.raise_if_not_consistent_with_shadow(*collaborators));
  const NativeStatePtr own = cloud_folder("3", "0", "Shared", "me");
  // With the root's own owner the same name does collide, with folder 1.
  EXPECT_THROW(shadow.raise_if_not_consistent_with_shadow(*own), LocationOccupied);
  const NativeStatePtr deeper = cloud_folder("4", "9", "x", "someone else");
  // Folder 9 is two levels below the root, so the exception for another owner's folders no longer
  // applies.
  EXPECT_TRUE(deeper->occupies_location(shadow));
  EXPECT_FALSE(own->copy_with_changes({.is_deleted = true})->occupies_location(shadow));
}

}  // namespace
}  // namespace quarn
