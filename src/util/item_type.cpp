/*
 * Maps native item kinds onto two other sets of kinds, one mapping falling back to FILE and the
 * other throwing for what it cannot map.
 */
#include "util/item_type.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"

namespace quarn {

ItemType get_item_type_from_native_item_type(int native_item_type) {
  return native_item_type == NativeItemType::FOLDER ? ItemType::FOLDER : ItemType::FILE;
}

int get_quarn_native_item_type_from_native_item_type(int native_item_type) {
  switch (native_item_type) {
    case NativeItemType::FOLDER:
      return QuarnNativeItemType::FOLDER;
    case NativeItemType::FILE:
    case NativeItemType::PACKAGE:
      return QuarnNativeItemType::FILE;
    case NativeItemType::LOCK:
      throw ValueError("NativeItemType.LOCK is not a Quarn file system item type");
    // The parameter is a plain int, so a number outside the enumeration, such as 7, can arrive
    // here.
    default:
      throw ValueError(fmt::format(
          "There is no NativeItemType -> QuarnNativeItemType mapping defined for NativeItemType {}", native_item_type));
  }
}

}  // namespace quarn
