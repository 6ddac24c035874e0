// What the items info provider answers for real paths, with and without the item status tracker.
#include "app/local_items_info_provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "conf/configuration.h"
#include "platform/item_lookups.h"
#include "support/sync_root_fixture.h"
#include "sync/core/icon_overlay.h"
#include "sync/core/item_status_reason.h"

namespace quarn {
namespace {

// Answers from maps the test fills by hand and notes what it was asked, so a test can check both
// the provider's answer and which questions it took to get there.
class Controller final : public LocalItemsInfoController {
 public:
  // Keyed by the inode alone; nothing else in the native id is compared.
  std::map<std::uint64_t, QuarnInfo> by_inode;
  std::map<std::string, SyncInfo> by_relative_path;
  // Mutable because the interface's questions are const, yet have to be recorded.
  mutable std::vector<std::string> asked_paths;

  std::optional<QuarnInfo> quarn_info_for_local_native_id(const LocalNativeID& id) const override {
    const auto found = by_inode.find(id.inode);
    if (found == by_inode.end()) return std::nullopt;
    return found->second;
  }
  std::optional<SyncInfo> sync_info_for_local_item_path(const std::string& relative_path) const override {
    // Noted before the lookup, so a path without an entry is recorded as well.
    asked_paths.push_back(relative_path);
    const auto found = by_relative_path.find(relative_path);
    if (found == by_relative_path.end()) return std::nullopt;
    return found->second;
  }
  const IconOverlayProvider* icon_overlay_provider() const override {
    // Counts the calls and gives no provider, which is how a framework that does not exist yet
    // looks to the caller.
    ++overlay_asks;
    return nullptr;
  }
  mutable int overlay_asks = 0;
};

class LocalItemsInfoProviderTest : public test_support::SyncRootTest {};

TEST_F(LocalItemsInfoProviderTest, QuestionsBeforeTheControllerAreRefused) {
  LocalItemsInfoProvider provider;
  EXPECT_EQ(provider.get_controller(), nullptr);
  // The file really exists, so the exception comes from the missing controller and not from a
  // missing path.
  EXPECT_THROW(provider.item_info_for_local_sys_path(write("a.txt", "a").string()), std::runtime_error);
}

TEST_F(LocalItemsInfoProviderTest, AnswersComeFromTheControllerAndTheOverlays) {
  const auto file = write("docs/a.txt", "a");
  const auto outside = dir_ / "outside.txt";
  std::ofstream(outside) << "o";
  auto controller = std::make_shared<Controller>();
  // The key is the inode of the file just written, so the provider has to look up the real path to
  // find the ids "11" and "10".
  controller->by_inode[get_native_id(file.string())->inode] = {ItemType::FILE, "11", "10"};
  // Planted from the start, although the first answers must not show it: that proves the sync
  // state is left out while the tracker is on.
  controller->by_relative_path["docs/a.txt"] = {ItemSyncStatus::PROBLEM, std::string(ItemStatusReason::TOO_LARGE),
                                                LockOwner::OTHER};
  LocalItemsInfoProvider provider;
  provider.set_controller(controller);

  // With the tracker: the cloud fields and the overlay (none while the framework has no provider).
  LocalItemInfo info = provider.item_info_for_local_sys_path(file.string());
  // The whole struct is compared, so fields not named here must have kept their defaults, among
  // them the sync status and the lock owner.
  EXPECT_EQ(info, (LocalItemInfo{.item_type = ItemType::FILE, .opposite_fs_id = "11", .opposite_fs_parent_id = "10",
                                 .item_status = SyncIconOverlay::NoOverlay}));
  // No inode entry exists for this file, so the ids stay empty, but the overlay field is still
  // filled in.
  EXPECT_EQ(provider.item_info_for_local_sys_path(outside.string()),
            (LocalItemInfo{.item_status = SyncIconOverlay::NoOverlay}));
  EXPECT_TRUE(controller->asked_paths.empty());

  // Without it: the sync state of the path below the sync folder, and nothing for others.
  ScopedConfigurationOverride off("app.enable_item_status_tracker", ConfigValue(false));
  // The same provider is asked again, so the setting has to take effect without building a new
  // one. The overlay field is now empty and the planted state appears.
  info = provider.item_info_for_local_sys_path(file.string());
  EXPECT_EQ(info, (LocalItemInfo{.item_type = ItemType::FILE, .opposite_fs_id = "11", .opposite_fs_parent_id = "10",
                                 .sync_status = ItemSyncStatus::PROBLEM,
                                 .not_synced_reason = std::string(ItemStatusReason::TOO_LARGE),
                                 .lock_owner = LockOwner::OTHER}));
  EXPECT_EQ(provider.item_info_for_local_sys_path(outside.string()), LocalItemInfo{});
  // A neighbour whose path merely begins with the sync folder's text: for a root "/x/sync" this is
  // "/x/sync copy/docs/a.txt". A plain prefix comparison would wrongly take it as inside.
  EXPECT_EQ(provider.item_info_for_local_sys_path(root_.string() + " copy/docs/a.txt"), LocalItemInfo{});
  // Three questions were put with the tracker off, but just one reached the controller, with the
  // path relative to the sync folder; the two outside were settled before that.
  EXPECT_EQ(controller->asked_paths, std::vector<std::string>{"docs/a.txt"});
}

TEST_F(LocalItemsInfoProviderTest, BeforeTheFrameworkExistsEveryAnswerHasNoOverlayAndTheProviderIsAskedAgain) {
  const auto file = write("a.txt", "a");
  auto controller = std::make_shared<Controller>();
  LocalItemsInfoProvider provider;
  provider.set_controller(controller);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(provider.item_info_for_local_sys_path(file.string()).item_status,
              std::optional<int>(SyncIconOverlay::NoOverlay));
    // The count grows with each round. Had the provider remembered the first null, it would stay
    // at 1 and a framework created later would go unnoticed.
    EXPECT_EQ(controller->overlay_asks, i) << "the framework's provider is looked for at every question";
  }
}

}  // namespace
}  // namespace quarn
