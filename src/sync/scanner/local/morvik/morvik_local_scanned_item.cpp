/*
 * Renders a scanned item as one line of text, with its path printed as it stands and "None" in
 * place of an absent stream position, native state or old native state.
 */
#include "sync/scanner/local/morvik/morvik_local_scanned_item.h"

#include <fmt/format.h>

namespace quarn {

std::string MorvikLocalScannedItem::to_string() const {
  return fmt::format(
      "<MorvikLocalScannedItem scanned_item_type: {}; native_id: {}; path: {}; stream_position: {}; native_state: "
      "{}; old_native_state: {}>",
      scanned_item_type(), quarn::to_string(native_id()), path_,
      stream_position_ ? std::to_string(*stream_position_) : std::string("None"),
      native_state() ? native_state()->to_string() : std::string("None"),
      old_native_state_ ? old_native_state_->to_string() : std::string("None"));
}

}  // namespace quarn
