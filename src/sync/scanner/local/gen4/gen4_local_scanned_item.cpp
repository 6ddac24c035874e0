/*
 * Renders a local scanned item as one line of text, writing None where the item carries no path or
 * no native state.
 */
#include "sync/scanner/local/gen4/gen4_local_scanned_item.h"

#include <fmt/format.h>

namespace quarn {

std::string Gen4LocalScannedItem::to_string() const {
  return fmt::format("<Gen4LocalScannedItem scanned_item_type: {}; native_id: {}; path: {}; native_state: {}>",
                     scanned_item_type(), quarn::to_string(native_id()), path_.value_or("None"),
                     native_state() ? native_state()->to_string() : std::string("None"));
}

}  // namespace quarn
