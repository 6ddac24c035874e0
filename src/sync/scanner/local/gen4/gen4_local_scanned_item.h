// What the mirror mode's local scanner hands its monitor: a scanned item (sync/scanner/
// scanned_item) with the item's path relative to the sync root; a delete carries neither state nor
// path. Immutable; any thread may read it.
#pragma once

#include <optional>
#include <string>

#include "sync/scanner/scanned_item.h"

namespace quarn {

class Gen4LocalScannedItem final : public ScannedItem {
 public:
  Gen4LocalScannedItem(std::string_view scanned_item_type, LocalNativeID native_id, NativeStatePtr native_state,
                       std::optional<std::string> path)
      : ScannedItem(scanned_item_type, NativeID(native_id), std::move(native_state)), path_(std::move(path)) {}

  // A `DELETED_STATE` item for a native id the walk did not meet.
  static std::shared_ptr<const Gen4LocalScannedItem> deleted(const LocalNativeID& native_id) {
    return std::make_shared<const Gen4LocalScannedItem>(ScannedItemType::DELETED_STATE, native_id, nullptr,
                                                        std::nullopt);
  }

  const std::optional<std::string>& path() const { return path_; }
  std::string to_string() const override;

 private:
  std::optional<std::string> path_;
};

}  // namespace quarn
