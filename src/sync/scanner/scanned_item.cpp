/*
 * Builds the immutable record of one observation and its text form; the type is kept as a
 * string_view, so its characters must outlive the item, as the ScannedItemType constants do.
 */
#include "sync/scanner/scanned_item.h"

#include <fmt/format.h>

namespace quarn {

ScannedItem::ScannedItem(std::string_view scanned_item_type, NativeID native_id, NativeStatePtr native_state)
    : scanned_item_type_(scanned_item_type), native_id_(std::move(native_id)), native_state_(std::move(native_state)) {}

std::string ScannedItem::to_string() const {
  return fmt::format("<ScannedItem scanned_item_type: {}; native_id: {}; native_state: {}>", scanned_item_type_,
                     quarn::to_string(native_id_), native_state_ ? native_state_->to_string() : std::string("None"));
}

}  // namespace quarn
