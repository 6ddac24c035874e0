/*
 * Exercises a tree that tells whether an item, or something below it, is in progress. Adding an
 * item links it to its ancestors, given nearest parent first, and removing it unlinks upwards
 * until a node still has another pending child. An item in progress is listed among its own
 * children, which keeps it apart from a folder that is pending merely because of its contents.
 */
#include "sync/core/pending_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_utils/errors.h"

namespace quarn {
namespace {

using Tree = PendingTree<std::string>;
using Chain = std::vector<std::string>;

// The ids among `ids` that the tree reports pending.
std::vector<std::string> pending(const Tree& tree, const std::vector<std::string>& ids) {
  // The result follows the order of the ids passed in, not that of the tree, so expected lists are
  // written in the order of kAll.
  std::vector<std::string> result;
  for (const auto& id : ids) {
    if (tree.is_pending(id)) result.push_back(id);
  }
  return result;
}

const std::vector<std::string> kAll = {"root", "docs", "photos", "a.txt", "b.txt", "p.jpg", "deep", "x"};

TEST(PendingTreeTest, PendingPropagatesThreeLevelsAndRemovalClearsTheChain) {
  Tree tree;
  tree.add_pending_item("x", {"deep", "docs", "root"});
  EXPECT_EQ(pending(tree, kAll), Chain({"root", "docs", "deep", "x"}));
  // Ancestors are nodes too: x and its three folders make four.
  EXPECT_EQ(tree.size(), 4u);
  tree.remove_pending_item("x", {"deep", "docs", "root"});
  EXPECT_TRUE(pending(tree, kAll).empty());
  EXPECT_EQ(tree.size(), 0u);
  tree.remove_pending_item("x", {"deep", "docs", "root"});  // not pending: nothing
}

TEST(PendingTreeTest, SiblingKeepsTheFolderPending) {
  Tree tree;
  tree.add_pending_item("a.txt", {"docs", "root"});
  tree.add_pending_item("b.txt", {"docs", "root"});
  tree.add_pending_item("p.jpg", {"photos", "root"});
  // The climb stops at docs, which still has b.txt. Removing p.jpg later empties photos, which
  // goes, while root stays because of docs.
  tree.remove_pending_item("a.txt", {"docs", "root"});
  EXPECT_EQ(pending(tree, kAll), Chain({"root", "docs", "photos", "b.txt", "p.jpg"}));
  tree.remove_pending_item("p.jpg", {"photos", "root"});
  EXPECT_EQ(pending(tree, kAll), Chain({"root", "docs", "b.txt"}));
}

// docs is pending for two reasons, its own work and a.txt. Finishing either one must leave the
// other in force, so both orders are tried.
TEST(PendingTreeTest, FolderInProgressWithAPendingChildLeavesWhenBothFinish) {
  for (bool folder_first : {true, false}) {
    Tree tree;
    tree.add_pending_item("docs", {"root"});
    tree.add_pending_item("a.txt", {"docs", "root"});
    tree.remove_pending_item(folder_first ? "docs" : "a.txt", folder_first ? Chain{"root"} : Chain{"docs", "root"});
    EXPECT_TRUE(tree.is_pending("docs"));
    EXPECT_TRUE(tree.is_pending("root"));
    tree.remove_pending_item(folder_first ? "a.txt" : "docs", folder_first ? Chain{"docs", "root"} : Chain{"root"});
    EXPECT_TRUE(pending(tree, kAll).empty()) << folder_first;
    EXPECT_EQ(tree.size(), 0u);
  }
}

TEST(PendingTreeTest, RemovalAfterAMoveUnlinksTheNewChainAndDropsTheOldOne) {
  Tree tree;
  tree.add_pending_item("a.txt", {"deep", "docs", "root"});
  tree.add_pending_item("p.jpg", {"photos", "root"});
  // a.txt moved to photos while in progress; it finishes there.
  tree.remove_pending_item("a.txt", {"photos", "root"});
  EXPECT_EQ(pending(tree, kAll), Chain({"root", "photos", "p.jpg"}));
  // The call named just photos and root, so the old folders can be cleared only through the parent
  // link stored in the tree.
  EXPECT_FALSE(tree.node("deep"));
  EXPECT_FALSE(tree.node("docs"));
  // The one child is p.jpg; finishing a.txt under its new chain must not leave it registered
  // there.
  EXPECT_EQ(tree.node("photos")->pending_children_iter().size(), 1u);

  // Re-adding under a new chain moves the item too.
  tree.add_pending_item("b.txt", {"docs", "root"});
  tree.add_pending_item("b.txt", {"photos", "root"});
  EXPECT_FALSE(tree.is_pending("docs"));
  EXPECT_EQ(tree.node("b.txt")->parent_id(), "photos");
}

TEST(PendingTreeTest, ReplacingTheIdOfAPendingFolderKeepsChildrenAndAncestors) {
  Tree tree;
  tree.add_pending_item("docs", {"root"});
  tree.add_pending_item("a.txt", {"docs", "root"});
  // The id occurs in three places that must change together: the child's parent link, the folder's
  // entry for itself and root's list of children.
  tree.replace_native_id("docs", "docs2");
  EXPECT_FALSE(tree.is_pending("docs"));
  EXPECT_TRUE(tree.is_pending("docs2"));
  EXPECT_EQ(tree.node("a.txt")->parent_id(), "docs2");
  EXPECT_TRUE(tree.node("docs2")->pending_children_iter().contains("docs2"));  // self-reference moved
  EXPECT_TRUE(tree.node("root")->pending_children_iter().contains("docs2"));
  EXPECT_FALSE(tree.node("root")->pending_children_iter().contains("docs"));

  // From here on chains must name the new id, docs2.
  tree.remove_pending_item("a.txt", {"docs2", "root"});
  tree.remove_pending_item("docs2", {"root"});
  EXPECT_EQ(tree.size(), 0u);
  tree.replace_native_id("nothing", "else");  // not pending: nothing
  EXPECT_EQ(tree.size(), 0u);
}

TEST(PendingTreeTest, ReplacingWithAnIdThatIsPendingAlreadyJoinsTheTwo) {
  Tree tree;
  tree.add_pending_item("a.txt", {"docs", "root"});
  tree.add_pending_item("b.txt", {"photos", "root"});
  // The joined item keeps b.txt's place under photos, and a single removal is enough to clear it.
  tree.replace_native_id("a.txt", "b.txt");
  EXPECT_FALSE(tree.is_pending("a.txt"));
  EXPECT_FALSE(tree.is_pending("docs"));  // only a.txt kept it pending
  EXPECT_TRUE(tree.is_pending("b.txt"));
  tree.remove_pending_item("b.txt", {"photos", "root"});
  EXPECT_EQ(tree.size(), 0u);
}

TEST(PendingTreeTest, NodesRefuseEmptyChildrenAndDescribeThemselves) {
  PendingNode<std::string> node("docs", std::nullopt);
  EXPECT_THROW(node.add_pending_child(""), ValueError);
  EXPECT_FALSE(node.is_pending());
  node.add_pending_child("a.txt");
  EXPECT_TRUE(node.is_pending());
  EXPECT_EQ(node.to_string(), "native_id=docs, parent_native_id=None, pending_children={a.txt}");
  // The result tells whether the child was there, so a second removal returns false.
  EXPECT_TRUE(node.remove_pending_child("a.txt"));
  EXPECT_FALSE(node.remove_pending_child("a.txt"));
}

}  // namespace
}  // namespace quarn

#include "util/native_id.h"

namespace quarn {
namespace {

TEST(PendingTreeTest, WorksOnLocalNativeIds) {
  PendingTree<LocalNativeID> tree;
  const LocalNativeID root{1, 1, std::nullopt}, folder{2, 1, std::nullopt}, file{3, 0, 1234};
  tree.add_pending_item(file, {folder, root});
  EXPECT_TRUE(tree.is_pending(root));
  // A default-constructed id counts as empty and is refused, like the empty string above.
  EXPECT_THROW(PendingNode<LocalNativeID>(folder, root).add_pending_child(LocalNativeID{}), ValueError);
  // A part of an id without a value is left out, so the folder prints as (2, 1). The file appears
  // among its own children because it is itself in progress.
  EXPECT_EQ(tree.node(file)->to_string(), "native_id=(3, 0, 1234), parent_native_id=(2, 1), pending_children={(3, 0, 1234)}");
  tree.remove_pending_item(file, {folder, root});
  EXPECT_FALSE(tree.is_pending(root));
}

}  // namespace
}  // namespace quarn
