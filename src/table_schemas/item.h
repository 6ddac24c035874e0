// `Item`: what the last-sync rows of both sides (`QuarnItem`, `LocalItem`) answer about the item they
// describe, and the item kinds they store.
//
// Item kinds are stored as their integer values: `ItemType` FILE 0 / FOLDER 1 and `NativeItemType`
// FILE 0 / FOLDER 1 / PACKAGE 2 / LOCK 3 (the values of FILE and FOLDER are the same in both).
// Stateless interface; row objects are values used by one thread at a time.
#pragma once

#include <cstdint>

namespace quarn {

inline constexpr std::int64_t kItemTypeFile = 0;
inline constexpr std::int64_t kItemTypeFolder = 1;
inline constexpr std::int64_t kNativeItemTypeFile = 0;
inline constexpr std::int64_t kNativeItemTypeFolder = 1;
inline constexpr std::int64_t kNativeItemTypePackage = 2;
inline constexpr std::int64_t kNativeItemTypeLock = 3;

// FOLDER stays FOLDER; every other native kind (file, package, lock) is a FILE item.
constexpr std::int64_t item_type_from_native_item_type(std::int64_t native_item_type) {
  return native_item_type == kNativeItemTypeFolder ? kItemTypeFolder : kItemTypeFile;
}

class Item {
 public:
  virtual ~Item() = default;
  virtual bool is_root_folder() const = 0;
};

}  // namespace quarn
