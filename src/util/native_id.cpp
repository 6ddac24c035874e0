/*
 * Builds the native ids of local and Quarn items, and gives them their text forms and hashes. A
 * local id carries the content's creation time only for files and packages, and only when the
 * configuration asks for it; the text and the hash then include that time as well.
 */
#include "util/native_id.h"

#include "conf/configuration.h"
#include "util/item_type.h"

namespace quarn {

namespace {

// The result depends on the order of the calls, so every hash of the same kind of id must mix its
// fields in the same sequence.
std::size_t combine(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

LocalNativeID build_local_native_id(std::uint64_t inode, int native_item_type,
                                    std::optional<std::int64_t> content_created_at) {
  const bool may_hold_time = content_created_at.has_value() &&
                             (native_item_type == NativeItemType::FILE || native_item_type == NativeItemType::PACKAGE);
  // The configuration is read only when the time could be kept; a folder, or an item without a
  // time, never causes the look-up.
  return build_local_native_id(inode, native_item_type, content_created_at,
                               may_hold_time && local_native_ids_hold_creation_time());
}

LocalNativeID build_local_native_id(std::uint64_t inode, int native_item_type,
                                    std::optional<std::int64_t> content_created_at, bool file_ids_hold_creation_time) {
  // The conditions are tested again because callers may come here directly with their own flag.
  // With the flag true, a file created at 1700 keeps 1700, while a folder with the same time gets
  // none.
  const bool with_time = file_ids_hold_creation_time && content_created_at.has_value() &&
                         (native_item_type == NativeItemType::FILE || native_item_type == NativeItemType::PACKAGE);
  return LocalNativeID{inode, native_item_type, with_time ? content_created_at : std::nullopt};
}

bool local_native_ids_hold_creation_time() {
  // Ids built under different values of this setting differ in the time field for the same file.
  return Configuration::get_shared_instance().get_bool("native_id.file_includes_creation_time_stamp");
}

QuarnNativeID build_quarn_native_id(std::string quarn_id, int native_item_type) {
  return QuarnNativeID{std::move(quarn_id), native_item_type};
}

std::string to_string(const LocalNativeID& id) {
  // Inode 42 of type 1 gives "(42, 1, 1700)" with a time of 1700 and "(42, 1)" without one.
  if (id.content_created_at) return fmt::format("({}, {}, {})", id.inode, id.native_item_type, *id.content_created_at);
  return fmt::format("({}, {})", id.inode, id.native_item_type);
}

std::string to_string(const QuarnNativeID& id) { return fmt::format("('{}', {})", id.quarn_id, id.native_item_type); }

std::string to_string(const NativeID& id) {
  return std::visit([](const auto& native_id) { return to_string(native_id); }, id);
}

std::string to_string(const ItemID& id) {
  return std::visit(
      [](const auto& item_id) -> std::string {
        // The choice is made at compile time, as a local item id is formatted as a bare number and
        // the other alternatives go to the overloads above.
        if constexpr (std::is_same_v<std::decay_t<decltype(item_id)>, LocalItemID>) {
          return std::to_string(item_id);
        } else {
          return to_string(item_id);
        }
      },
      id);
}

std::size_t hash_value(const LocalNativeID& id) noexcept {
  std::size_t seed = std::hash<std::uint64_t>{}(id.inode);
  seed = combine(seed, std::hash<int>{}(id.native_item_type));
  // A missing time adds no mixing step, so it is not hashed like a time of 0.
  if (id.content_created_at) seed = combine(seed, std::hash<std::int64_t>{}(*id.content_created_at));
  return seed;
}

std::size_t hash_value(const QuarnNativeID& id) noexcept {
  return combine(std::hash<std::string>{}(id.quarn_id), std::hash<int>{}(id.native_item_type));
}

}  // namespace quarn
