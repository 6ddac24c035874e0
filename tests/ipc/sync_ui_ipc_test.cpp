// The external UI channel's local paths, on a real sync folder: which names and ids it takes, how
// an item's path is built from the service's ancestors (the nearest ancestor in the sync folder,
// then the names below it), and that no path leaves the sync folder, also through a symbolic link.
#include "ipc/sync_ui_ipc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(SyncUIIPCNames, PlainItemNamesAndServiceIds) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"report.txt", true}, {"..hidden", true}, {"a b", true},  {"...", true},
      {"", false},          {".", false},       {"..", false},  {"a/b", false},
      {"/", false},         {"../x", false},    {std::string("a\0b", 3), false},
  };
  for (const auto& [name, plain] : names) EXPECT_EQ(is_plain_item_name(name), plain) << name;

  const std::vector<std::pair<std::string, bool>> ids = {
      {"0", true},        {"1234567890", true}, {"f_12-ab", true},      {"", false},
      {"..", false},      {"1/2", false},       {"5?fields=x", false},  {"12#a", false},
      {"%2e%2e", false},  {"a b", false},       {std::string(65, '7'), false},
  };
  for (const auto& [id, plain] : ids) EXPECT_EQ(is_plain_service_id(id), plain) << id;
}

class SyncUIIPCPathTest : public ::testing::Test {
 protected:
  SyncUIIPCPathTest() { fs::create_directories(root_); }

  // The engine knows these service folders at these paths below the sync folder.
  LocalPathLookup lookup(std::map<std::string, std::string> known) const {
    return [known](const QuarnNativeID& id) -> std::optional<std::string> {
      if (id.native_item_type != item_type_value(ItemType::FOLDER)) return std::nullopt;
      auto found = known.find(id.quarn_id);
      return found == known.end() ? std::nullopt : std::optional(found->second);
    };
  }
  // The service's answer for an item named `name` below these ancestors (root first).
  static json item(const std::string& name, const std::vector<std::pair<std::string, std::string>>& ancestors) {
    json entries = json::array();
    for (const auto& [id, ancestor] : ancestors) entries.push_back({{"type", "folder"}, {"id", id}, {"name", ancestor}});
    return {{"name", name}, {"path_collection", {{"total_count", entries.size()}, {"entries", entries}}}};
  }

  test_support::TempDir dir_;
  fs::path root_ = dir_.path() / "Quarn Sync";
};

TEST_F(SyncUIIPCPathTest, TheNearestAncestorInTheSyncFolderTakesTheNamesBelowIt) {
  const json report = item("report.txt", {{"0", "All Files"}, {"11", "Docs"}, {"12", "2024"}, {"13", "Q1"}});
  struct Case {
    std::map<std::string, std::string> known;
    bool with_own_name;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{{"0", ""}}, true, root_ / "Docs/2024/Q1/report.txt"},
      {{{"0", ""}, {"11", "Docs"}}, true, root_ / "Docs/2024/Q1/report.txt"},
      // The engine's own path of an ancestor wins over the service's names (a folder renamed here).
      {{{"0", ""}, {"12", "Docs/Year 2024"}}, true, root_ / "Docs/Year 2024/Q1/report.txt"},
      {{{"13", "Q1 here"}}, true, root_ / "Q1 here/report.txt"},
      {{{"13", "Q1 here"}}, false, root_ / "Q1 here"},
      {{{"0", ""}}, false, root_ / "Docs/2024/Q1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_path_from_ancestors(report, lookup(c.known), root_, c.with_own_name), c.expected) << c.expected;
  }
  // An item straight in the sync folder.
  EXPECT_EQ(local_path_from_ancestors(item("top.txt", {{"0", "All Files"}}), lookup({{"0", ""}}), root_, true),
            root_ / "top.txt");
}

TEST_F(SyncUIIPCPathTest, AnItemWithNoAncestorInTheSyncFolderHasNoPath) {
  const json report = item("report.txt", {{"0", "All Files"}, {"11", "Docs"}});
  EXPECT_THROW(local_path_from_ancestors(report, lookup({}), root_, true), std::runtime_error);
  EXPECT_THROW(local_path_from_ancestors(item("x", {}), lookup({{"0", ""}}), root_, true), std::runtime_error);
  EXPECT_THROW(local_path_from_ancestors(json{{"name", "x"}}, lookup({{"0", ""}}), root_, true), std::runtime_error);
  EXPECT_THROW(local_path_from_ancestors(report, LocalPathLookup{}, root_, true), std::runtime_error);
}

TEST_F(SyncUIIPCPathTest, NamesFromTheServiceThatAreNoPlainNamesAreRefused) {
  for (const std::string& bad : std::vector<std::string>{"..", ".", "", "a/../../etc", "/etc", std::string("x\0y", 3)}) {
    // As the item's own name, and as the name of an ancestor below the one in the sync folder.
    EXPECT_THROW(local_path_from_ancestors(item(bad, {{"0", "All Files"}}), lookup({{"0", ""}}), root_, true),
                 std::runtime_error)
        << bad;
    EXPECT_THROW(local_path_from_ancestors(item("ok.txt", {{"0", "All Files"}, {"11", bad}}), lookup({{"0", ""}}),
                                           root_, true),
                 std::runtime_error)
        << bad;
  }
  // A name that is not text at all.
  json numeric = item("ok.txt", {{"0", "All Files"}});
  numeric["path_collection"]["entries"].push_back({{"id", "12"}, {"name", json::array()}});
  EXPECT_THROW(local_path_from_ancestors(numeric, lookup({{"0", ""}}), root_, true), std::runtime_error);
  // An ancestor's name does not matter once a nearer ancestor is in the sync folder.
  EXPECT_EQ(local_path_from_ancestors(item("ok.txt", {{"0", ".."}, {"11", "Docs"}}), lookup({{"11", "Docs"}}), root_,
                                      true),
            root_ / "Docs/ok.txt");
}

TEST_F(SyncUIIPCPathTest, NoPathLeavesTheSyncFolderNotEvenThroughASymbolicLink) {
  const fs::path outside = dir_.path() / "elsewhere";
  fs::create_directories(outside / "deep");
  fs::create_directory_symlink(outside, root_ / "escape");
  fs::create_directories(root_ / "Docs");
  fs::create_directory_symlink(root_ / "Docs", root_ / "docs-link");

  EXPECT_EQ(inside_sync_root(root_, ""), root_);
  EXPECT_EQ(inside_sync_root(root_, "Docs/new.txt"), root_ / "Docs/new.txt");
  EXPECT_EQ(inside_sync_root(root_, "docs-link/a.txt"), root_ / "docs-link/a.txt") << "a link that stays inside";
  for (const std::string& relative : std::vector<std::string>{"..", "../elsewhere", "Docs/../../elsewhere", "/etc/passwd", "escape",
                                     "escape/deep/x.txt", "Docs//x", "./Docs"}) {
    EXPECT_THROW(inside_sync_root(root_, relative), std::runtime_error) << relative;
  }
  // The same through the ancestors: the engine's path of a folder that is a link out.
  EXPECT_THROW(local_path_from_ancestors(item("x.txt", {{"0", "All Files"}, {"11", "deep"}}), lookup({{"0", "escape"}}),
                                         root_, true),
               std::runtime_error);
}

}  // namespace
}  // namespace quarn::ipc
