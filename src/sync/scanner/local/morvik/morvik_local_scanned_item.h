// What the drive mode's local scanner hands its monitor: a scanned item (sync/scanner/scanned_item)
// made from one file-level event of the drive, with the item's state before the change (none for a
// create), its drive path (the new node's, or the old one's for a delete) and the event's stream
// position (none for an item of the drive's snapshot that the engine meets for the first time at
// start-up, which no event reported). Immutable; any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sync/scanner/scanned_item.h"

namespace quarn {

class MorvikLocalScannedItem final : public ScannedItem {
 public:
  MorvikLocalScannedItem(std::string_view scanned_item_type, LocalNativeID native_id, NativeStatePtr native_state,
                         std::string path, NativeStatePtr old_native_state, std::optional<std::int64_t> stream_position)
      : ScannedItem(scanned_item_type, NativeID(native_id), std::move(native_state)),
        path_(std::move(path)),
        old_native_state_(std::move(old_native_state)),
        stream_position_(stream_position) {}

  const std::string& path() const { return path_; }
  const NativeStatePtr& old_native_state() const { return old_native_state_; }
  const std::optional<std::int64_t>& stream_position() const { return stream_position_; }
  std::string to_string() const override;

 private:
  std::string path_;
  NativeStatePtr old_native_state_;
  std::optional<std::int64_t> stream_position_;
};

}  // namespace quarn
