// Native ids (how each side's file system names an item, stable across renames and moves) and item
// ids (how the engine names an item; the primary key of its last-sync row).
//
// - `LocalNativeID`: (inode, native item type[, content creation time]). The three-element form
//   (`LocalNativeIDWithCreationTimeStamp`) tells apart a new file that reuses an old file's inode;
//   folders, and files of a file system that records no creation time, use the two-element form
//   (`LocalNativeIDWithoutCreationTimeStamp`). Ids are equal when all their elements are.
// - `QuarnNativeID`: (quarn id, kind as an `ItemType`/`NativeItemType` value).
// - Item ids: an integer on the local side (0 is the root folder); the native id itself on the
//   cloud side. `ItemID` holds either; every id type hashes explicitly.
// Text forms follow the tuple form the logs and the stores use: "(7, 0, 1234)", "('123', 1)".
// Values; any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/item_type.h"

namespace quarn {

struct LocalNativeID {
  std::uint64_t inode = 0;
  int native_item_type = 0;
  std::optional<std::int64_t> content_created_at;  // set only in the three-element form

  // The identifier is the inode.
  std::uint64_t identifier() const { return inode; }
  bool has_creation_time_stamp() const { return content_created_at.has_value(); }
  std::size_t size() const { return content_created_at ? 3 : 2; }

  bool operator==(const LocalNativeID&) const = default;
  auto operator<=>(const LocalNativeID&) const = default;
};

struct QuarnNativeID {
  std::string quarn_id;
  int native_item_type = 0;

  QuarnNativeID() = default;
  QuarnNativeID(std::string quarn_id, int native_item_type)
      : quarn_id(std::move(quarn_id)), native_item_type(native_item_type) {}
  // A cloud item id: the kind is the item type's value.
  QuarnNativeID(std::string quarn_id, ItemType item_type)
      : QuarnNativeID(std::move(quarn_id), item_type_value(item_type)) {}

  // The identifier is the quarn id.
  const std::string& identifier() const { return quarn_id; }

  bool operator==(const QuarnNativeID&) const = default;
  auto operator<=>(const QuarnNativeID&) const = default;
};

using NativeID = std::variant<LocalNativeID, QuarnNativeID>;

using LocalItemID = std::int64_t;
using QuarnItemID = QuarnNativeID;
using ItemID = std::variant<LocalItemID, QuarnItemID>;

inline constexpr LocalItemID LOCAL_ROOT_ITEM_ID = 0;

// A local native id from its parts: the three-element form when the configuration key
// `native_id.file_includes_creation_time_stamp` is set, the kind is FILE or PACKAGE and a creation
// time is known; otherwise the two-element form.
LocalNativeID build_local_native_id(std::uint64_t inode, int native_item_type,
                                    std::optional<std::int64_t> content_created_at);
// The same with the configuration key read by the caller (`local_native_ids_hold_creation_time`),
// for callers that build many ids at once.
LocalNativeID build_local_native_id(std::uint64_t inode, int native_item_type,
                                    std::optional<std::int64_t> content_created_at, bool file_ids_hold_creation_time);
// The configuration key `native_id.file_includes_creation_time_stamp`.
bool local_native_ids_hold_creation_time();

QuarnNativeID build_quarn_native_id(std::string quarn_id, int native_item_type);
inline QuarnNativeID build_quarn_native_id(std::string quarn_id, ItemType item_type) {
  return build_quarn_native_id(std::move(quarn_id), item_type_value(item_type));
}

// The text forms.
std::string to_string(const LocalNativeID& id);
std::string to_string(const QuarnNativeID& id);
std::string to_string(const NativeID& id);
std::string to_string(const ItemID& id);

std::size_t hash_value(const LocalNativeID& id) noexcept;
std::size_t hash_value(const QuarnNativeID& id) noexcept;

}  // namespace quarn

template <>
struct std::hash<quarn::LocalNativeID> {
  std::size_t operator()(const quarn::LocalNativeID& id) const noexcept { return quarn::hash_value(id); }
};
template <>
struct std::hash<quarn::QuarnNativeID> {
  std::size_t operator()(const quarn::QuarnNativeID& id) const noexcept { return quarn::hash_value(id); }
};

template <typename T>
  requires std::is_same_v<T, quarn::LocalNativeID> || std::is_same_v<T, quarn::QuarnNativeID> ||
           std::is_same_v<T, quarn::NativeID> || std::is_same_v<T, quarn::ItemID>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn::to_string(id), ctx);
  }
};
