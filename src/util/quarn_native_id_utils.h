// Accessors of cloud native ids: the cloud item id and the item type of a (quarn id, item type)
// pair. No value in, no value out. Free functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "util/native_id.h"

namespace quarn {

inline std::optional<std::string> get_quarn_id_from_native_id(const std::optional<QuarnNativeID>& native_id) {
  if (!native_id) return std::nullopt;
  return native_id->quarn_id;
}

inline std::optional<int> get_item_type_from_native_id(const std::optional<QuarnNativeID>& native_id) {
  if (!native_id) return std::nullopt;
  return native_id->native_item_type;
}

}  // namespace quarn
