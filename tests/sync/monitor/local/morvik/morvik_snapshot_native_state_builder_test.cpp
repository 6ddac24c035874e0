/*
 * Runs a drive snapshot through two steps: cutting it down to the sync folder, then serving the
 * cut nodes as native states. The first test drives the cut over a table of node lists and checks
 * which inode becomes the root, which nodes stay and when no root can be chosen. The second passes
 * the cut's root inode and nodes to the builder, then looks up the root, its children and one file
 * by native id.
 */
#include "sync/monitor/local/morvik/morvik_snapshot_native_state_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "support/configuration_fixture.h"
#include "support/scripted_drive.h"

namespace quarn {
namespace {

using test_support::drive_node;

// Keeps the order of the nodes, so comparing the result also checks the order in which the cut
// returns them.
std::vector<std::int64_t> inodes(const std::vector<MorvikNodeMetadata>& nodes) {
  std::vector<std::int64_t> found;
  for (const auto& node : nodes) found.push_back(node.inode_id);
  return found;
}

class MorvikSnapshotTest : public test_support::ConfigurationTest {};

TEST_F(MorvikSnapshotTest, TheSyncRootIsTheFolderOfItsNameDirectlyUnderTheVolumeRoot) {
  struct Row {
    std::string what;
    std::vector<MorvikNodeMetadata> nodes;
    std::optional<std::int64_t> root;       // none: ValueError
    std::vector<std::int64_t> kept;
  };
  const auto folder = [](std::int64_t inode, std::int64_t parent, const std::string& vpath) {
    return drive_node(inode, parent, vpath, /*is_folder=*/true);
  };
  // The snapshot's root inode is 1 in each row, so only a folder with parent 1 can be the root. In
  // the second row 21 and 11 also carry the name, but their parents are 20 and 10: 21 is dropped
  // with its tree, 11 stays as a child of 10.
  const std::vector<Row> rows = {
      {"the folder under the volume root, its tree kept and the rest ignored",
       {folder(10, 1, "/Quarn Sync"), folder(11, 10, "/Quarn Sync/docs"), drive_node(12, 11, "/Quarn Sync/docs/a"),
        folder(20, 1, "/Other"), drive_node(21, 20, "/Other/b")},
       10,
       {10, 11, 12}},
      {"a deeper folder of the same name is an ordinary folder",
       {folder(20, 1, "/Other"), folder(21, 20, "/Other/Quarn Sync"), drive_node(22, 21, "/Other/Quarn Sync/x"),
        folder(10, 1, "/Quarn Sync"), folder(11, 10, "/Quarn Sync/Quarn Sync")},
       10,
       {10, 11}},
      {"only a deeper folder of that name: no root", {folder(20, 1, "/Other"), folder(21, 20, "/Other/Quarn Sync")},
       std::nullopt,
       {}},
      {"a file of that name is no root", {drive_node(10, 1, "/Quarn Sync")}, std::nullopt, {}},
      {"two candidates", {folder(10, 1, "/Quarn Sync"), folder(11, 1, "/Quarn Sync")}, std::nullopt, {}},
      {"an empty snapshot", {}, std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const MorvikFSSnapshot snapshot{.stream_position = 0, .root_inode_id = 1, .nodes = row.nodes};
    // Rows without a root stop here, as the checks below dereference row.root and read the front
    // of the kept nodes.
    if (!row.root) {
      EXPECT_THROW(cut_snapshot_to_sync_folder(snapshot, "Quarn Sync"), ValueError);
      continue;
    }
    const MorvikSnapshotCut cut = cut_snapshot_to_sync_folder(snapshot, "Quarn Sync");
    EXPECT_EQ(cut.root_inode_id, *row.root);
    EXPECT_EQ(inodes(cut.nodes), row.kept);
    // The root comes first and loses its own name and parent.
    EXPECT_EQ(cut.nodes.front().name, "");
    EXPECT_EQ(cut.nodes.front().parent_id, 0);
  }
}

TEST_F(MorvikSnapshotTest, TheBuilderWalksTheSnapshotFromItsRootWithTheDrivesStates) {
  // The fifth node is default-constructed and must not be counted: the builder ends up with 4.
  const MorvikFSSnapshot snapshot{
      .stream_position = 0,
      .root_inode_id = 1,
      .nodes = {drive_node(10, 1, "/Quarn Sync", true), drive_node(11, 10, "/Quarn Sync/docs", true),
                drive_node(12, 11, "/Quarn Sync/docs/a.txt"), drive_node(13, 10, "/Quarn Sync/b.txt"),
                MorvikNodeMetadata{}}};
  const MorvikSnapshotCut cut = cut_snapshot_to_sync_folder(snapshot, "Quarn Sync");
  const MorvikSnapshotNativeStateBuilder builder(cut.root_inode_id, cut.nodes);
  EXPECT_EQ(builder.size(), 4u);
  EXPECT_EQ(builder.root_identifier(), NativeID(build_local_native_id(10, NativeItemType::FOLDER, 0)));
  const NativeStatePtr root = builder.root_native_state();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name(), "");
  EXPECT_FALSE(root->parent_native_id());
  std::vector<std::string> names;
  // Only direct children come back: a.txt lies under docs and is not among them.
  for (const auto& [id, state] : builder.children_native_states(builder.root_identifier(), root)) {
    names.push_back(state->name());
    EXPECT_EQ(id, state->native_id());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "docs"}));
  // A file's id includes its creation time in ticks, here 1,600,000,000 seconds times
  // kMorvikTicksPerSecond, while the root folder's id above was built with 0.
  const NativeID file = build_local_native_id(12, NativeItemType::FILE, 1'600'000'000LL * kMorvikTicksPerSecond);
  ASSERT_NE(builder.native_state(file), nullptr);
  // Asking a file for children gives an empty result, not an error.
  EXPECT_TRUE(builder.children_native_states(file, builder.native_state(file)).empty());
}

}  // namespace
}  // namespace quarn
