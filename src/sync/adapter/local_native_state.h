// The local side's native state: what the local disk (or the drive process) knows of one item.
//
// Besides the common fields it has the creation and modification times, the item's file
// attributes and, set by the local monitor on a copy, whether a Mac package turned into a plain
// folder or back. Times are in the units of the file information record (100-nanosecond ticks
// since 1970-01-01 UTC), the units of the creation time inside a local native id, so that two
// edits within one second are told apart and the native id and `content_created_at` always agree.
//
// Its content identity (`content_info`) is {native id, modification time, size, checksum}: a file
// that keeps its name but gets a new inode or creation time has new content. Kept packed (about
// 130 bytes a state); built once and shared; any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/os_fs_ext/file_info.h"
#include "sync/core/native_state.h"

namespace quarn {

struct LocalNativeStateFields {
  std::optional<LocalNativeID> native_id;
  std::optional<ItemType> item_type;
  std::optional<LocalNativeID> parent_native_id;
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<bool> is_deleted;
  std::optional<SyncabilityValue> syncability;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> content_created_at;
  std::optional<std::int64_t> content_updated_at;
  std::optional<FSItemAttributes> attributes;
  // A `PackageFolderTransition` value.
  std::optional<std::string> package_folder_transition;
};

class LocalNativeState final : public NativeState {
 public:
  static constexpr std::string_view kClassName = "LocalNativeState";
  static const FSItemAttributes EMPTY_ATTRIBUTES;

  // `is_deleted` and `attributes` must be given (`ValueError`); a folder with a size or a
  // modification time other than 0 is built with a warning.
  explicit LocalNativeState(const LocalNativeStateFields& fields);
  static std::shared_ptr<const LocalNativeState> make(const LocalNativeStateFields& fields) {
    return std::make_shared<const LocalNativeState>(fields);
  }

  std::string_view class_name() const override { return kClassName; }
  NativeID native_id() const override { return local_native_id(); }
  bool has_native_id() const override { return kind_ >= 0; }
  std::optional<NativeID> parent_native_id() const override;
  bool has_parent_native_id() const override { return parent_kind_ >= 0; }
  std::size_t native_id_hash() const override;
  std::size_t parent_native_id_hash() const override;
  bool native_id_is(const NativeID& id) const override;
  bool parent_native_id_is(const NativeID& id) const override;
  bool same_native_id_as(const NativeState& other) const override;
  bool is_child_of(const NativeState& parent) const override;

  LocalNativeID local_native_id() const;
  std::optional<LocalNativeID> local_parent_native_id() const;
  std::optional<std::int64_t> content_created_at() const;
  std::optional<std::int64_t> content_updated_at() const;
  FSItemAttributes attributes() const;
  std::optional<std::string> package_folder_transition() const override;
  bool is_package() const override;

  NativeStateChanges content_info() const override;
  NativeStatePtr copy_with_changes(const NativeStateChanges& changes) const override;
  std::shared_ptr<const ItemState> to_item_state(const std::optional<ItemID>& item_id,
                                                 const std::optional<ItemID>& parent_item_id) const override;
  LocalNativeStateFields fields() const;

 protected:
  bool equals(const NativeState& other) const override;
  std::string side_fields_text() const override;

 private:
  // The small fields first: they fill the padding at the end of the common fields.
  std::int8_t kind_ = -1;         // -1: no native id
  std::int8_t parent_kind_ = -1;  // -1: no parent
  bool id_has_time_ : 1 = false;
  bool parent_id_has_time_ : 1 = false;
  bool has_created_ : 1 = false;
  bool has_updated_ : 1 = false;
  std::uint8_t attributes_ = 0;  // one bit per FSItemAttribute
  std::int8_t package_folder_transition_ = -1;
  std::uint64_t inode_ = 0;
  std::int64_t created_in_id_ = 0;
  std::uint64_t parent_inode_ = 0;
  std::int64_t parent_created_in_id_ = 0;
  std::int64_t content_created_at_ = 0;
  std::int64_t content_updated_at_ = 0;
};

}  // namespace quarn
