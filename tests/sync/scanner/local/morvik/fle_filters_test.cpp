#include "sync/scanner/local/morvik/fle_filters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"

namespace quarn {
namespace {

// A node at `vpath`; "" is no node, "-" an empty node (inode 0).
std::optional<MorvikNodeMetadata> node(const std::string& vpath, std::int64_t inode = 5) {
  if (vpath.empty()) return std::nullopt;
  if (vpath == "-") return MorvikNodeMetadata{};
  return MorvikNodeMetadata{.name = "n", .vpath = vpath, .inode_id = inode, .parent_id = 1};
}

MorvikFileLevelEvent event(const std::string& old_vpath, const std::string& new_vpath, std::int64_t id = 3) {
  return MorvikFileLevelEvent{.event_id = id, .old_node = node(old_vpath, 5), .new_node = node(new_vpath, 6)};
}

// What the filter made of the event: "dropped", "kept", "create" (old side emptied) or "delete"
// (new side emptied).
std::string outcome(const std::optional<MorvikFileLevelEvent>& original, const std::optional<MorvikFileLevelEvent>& out) {
  if (!out) return "dropped";
  if (*out == *original) return "kept";
  if (out->old_node && out->old_node->is_empty() && !(original->old_node && original->old_node->is_empty())) {
    return "create";
  }
  if (out->new_node && out->new_node->is_empty()) return "delete";
  return "changed";
}

TEST(FlePathFilterTest, KeepsTheEventsUnderTheSyncFolderAndCutsMovesAcrossItsBorder) {
  struct Row {
    std::string old_vpath;
    std::string new_vpath;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"", "/Quarn Sync/a.txt", "kept"},                     // a create inside
      {"/Quarn Sync/a.txt", "-", "kept"},                    // a delete inside
      {"/Quarn Sync/a.txt", "/Quarn Sync/d/a.txt", "kept"},  // a move inside
      {"", "/Other/a.txt", "dropped"},                       // a create outside
      {"/Other/a.txt", "", "dropped"},                       // a delete outside
      {"/Other/a.txt", "/Other/b.txt", "dropped"},           // a move outside
      {"/Other/a.txt", "/Quarn Sync/a.txt", "create"},       // into the folder
      {"/Quarn Sync/a.txt", "/Other/a.txt", "delete"},       // out of the folder
      {"", "/Quarn Sync", "dropped"},                        // the folder itself
      {"", "/Quarn Sync/", "dropped"},                       // the folder itself, with a separator
      {"/Quarn Sync", "/Renamed", "dropped"},                // the folder renamed away
      {"", "/Quarn Sync Backup/a.txt", "dropped"},           // a sibling with the folder's name as prefix
      {"", "/Quarn Syncs", "dropped"},
  };
  const FlePathFilter filter(PathFilterDirection::EXCLUDE_NOT_UNDER, "/Quarn Sync");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.old_vpath + " -> " + row.new_vpath);
    const std::optional<MorvikFileLevelEvent> original = event(row.old_vpath, row.new_vpath);
    EXPECT_EQ(outcome(original, filter.filter(*original)), row.expected);
  }
}

TEST(FlePathFilterTest, AMoveOutOfTheFolderKeepsTheOldPathAndAnExcludeUnderFilterTakesNoMoves) {
  const FlePathFilter filter(PathFilterDirection::EXCLUDE_NOT_UNDER, "/Quarn Sync/");
  const auto out = filter.filter(event("/Quarn Sync/a.txt", "/Other/a.txt"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->old_node->vpath, "/Quarn Sync/a.txt");
  EXPECT_TRUE(out->new_node->is_empty());

  const FlePathFilter under(PathFilterDirection::EXCLUDE_UNDER, "/Quarn Sync");
  EXPECT_FALSE(under.filter(event("", "/Quarn Sync/a.txt")));
  EXPECT_TRUE(under.filter(event("", "/Other/a.txt")));
  EXPECT_THROW(under.filter(event("/Other/a.txt", "/Other/b.txt")), NotImplementedError);
  EXPECT_THROW(FlePathFilter("SIDEWAYS", "/Quarn Sync"), ValueError);
}

TEST(FleHwmFilterTest, DropsTheEventsAtOrBelowTheMarkAndThoseInTheSetBeyondIt) {
  const FleHwmFilter filter(HighWaterMarkState{.high_water_mark = 7, .beyond_high_water_mark = {9, 10}});
  for (const std::int64_t id : {1, 6, 7, 9, 10}) {
    EXPECT_FALSE(filter.filter(event("", "/Quarn Sync/a", id))) << id;
  }
  for (const std::int64_t id : {8, 11, 12}) {
    EXPECT_TRUE(filter.filter(event("", "/Quarn Sync/a", id))) << id;
  }
  EXPECT_TRUE(FleHwmFilter(HighWaterMarkState{}).filter(event("", "/Quarn Sync/a", 1)));
}

}  // namespace
}  // namespace quarn
