// The drive's getQuarnId, answered through the provider's framework controller: the node's kind
// is FILE or else a folder, and the item is looked up by its inode and kind alone.
#include "ipc/morvik_requests_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/local_items_info_provider.h"

namespace quarn::ipc {
namespace {

// Calls getQuarnId directly on a handler, with no channel or drive, against a controller that
// answers from a map. The handler reaches the controller through the provider, so an id comes back
// only if there is a provider, a controller has been set on it, and the map has an entry for the
// inode and kind. Where one of these is lacking, the answer is the empty text.
class Controller final : public LocalItemsInfoController {
 public:
  std::map<std::pair<std::uint64_t, int>, QuarnInfo> by_inode;

  // Knows no item, so a handler that looked items up by their full native id could not get file-17
  // below.
  std::optional<QuarnInfo> quarn_info_for_local_native_id(const LocalNativeID&) const override { return std::nullopt; }
  std::optional<QuarnInfo> quarn_info_for_local_inode(std::uint64_t inode, int native_item_type) const override {
    const auto found = by_inode.find({inode, native_item_type});
    if (found == by_inode.end()) return std::nullopt;
    return found->second;
  }
  std::optional<SyncInfo> sync_info_for_local_item_path(const std::string&) const override { return std::nullopt; }
  const IconOverlayProvider* icon_overlay_provider() const override { return nullptr; }
};

TEST(MorvikRequestsHandlerTest, GetQuarnIdAnswersTheSyncedItemOfTheInodeAndKind) {
  auto controller = std::make_shared<Controller>();
  controller->by_inode[{17, NativeItemType::FILE}] = {ItemType::FILE, "file-17", "folder-1"};
  controller->by_inode[{18, NativeItemType::FOLDER}] = {ItemType::FOLDER, "folder-18", "0"};
  auto provider = std::make_shared<LocalItemsInfoProvider>();
  MorvikRequestsHandler handler(MorvikQueues{}, provider, [](int) {});

  std::string answer = "stale";
  handler.getQuarnId(answer, 17, nodemetadata::ItemType::FILE);
  EXPECT_EQ(answer, "") << "no framework yet";

  // Set after the handler was built, so the handler has to find the controller through the
  // provider at call time, not once in its constructor.
  provider->set_controller(controller);
  struct Case {
    std::int64_t inode;
    nodemetadata::ItemType::type type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {17, nodemetadata::ItemType::FILE, "file-17"},
      {17, nodemetadata::ItemType::FOLDER, ""},
      {18, nodemetadata::ItemType::FOLDER, "folder-18"},
      {18, nodemetadata::ItemType::FILE, ""},
      {19, nodemetadata::ItemType::FILE, ""},
      {-17, nodemetadata::ItemType::FILE, ""},
  };
  for (const Case& c : cases) {
    // Reset because the last three cases all expect the empty text: an answer left over from the
    // case before would hide a handler that wrote nothing.
    answer = "stale";
    handler.getQuarnId(answer, c.inode, c.type);
    EXPECT_EQ(answer, c.expected) << c.inode << " " << static_cast<int>(c.type);
  }
}

TEST(MorvikRequestsHandlerTest, WithoutAProviderGetQuarnIdAnswersTheEmptyText) {
  MorvikRequestsHandler handler(MorvikQueues{}, nullptr, [](int) {});
  std::string answer = "stale";
  handler.getQuarnId(answer, 17, nodemetadata::ItemType::FILE);
  EXPECT_EQ(answer, "");
}

}  // namespace
}  // namespace quarn::ipc
