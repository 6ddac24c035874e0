/*
 * Compares the native id stored for an item with the one the file system reports now, on both
 * sides of a local operation. The check before picks, by operation type, which of source and
 * destination to compare; the check after compares the destination whatever the type. Both go
 * through one comparison that reads the item afresh on each call, and both turn a mismatch into
 * FSResourceNotFoundError. An error raised while reading the item passes through as it is, without
 * the validation message.
 */
#include "platform/os_fs_ext/native_id_validator.h"

#include <initializer_list>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "util/fs_errors.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

bool is_one_of(std::string_view operation_type, std::initializer_list<std::string_view> types) {
  for (auto type : types) {
    if (type == operation_type) return true;
  }
  return false;
}

[[noreturn]] void raise_not_found(const std::optional<std::string>& sys_path, std::string_view operation_type) {
  throw FSResourceNotFoundError({.path = sys_path.value_or(""), .opname = std::string(operation_type)});
}

}  // namespace

bool NativeIDValidator::matches(const std::optional<std::string>& item_sys_path,
                                const std::optional<LocalNativeID>& item_store_native_id) const {
  quarn_assert(item_sys_path.has_value(), "The item path to validate is missing");
  quarn_assert(item_store_native_id.has_value(), "The stored native id to validate is missing");
  // The extended interface takes paths relative to the root, so the absolute path is converted
  // back first.
  const std::string path = osfs_extended_api_.osfs().get_path_from_sys_path(*item_sys_path);
  // Attributes are left out because only the native id is compared.
  const LocalNativeID current = osfs_extended_api_.get_file_info_from_path(path, /*include_attributes=*/false).native_id;
  if (current == *item_store_native_id) return true;
  QLOG_INFO("Validator, native_ids do not match: item_store_native_id: {}, fs_native_id_of_item: {}",
            *item_store_native_id, current);
  return false;
}

void NativeIDValidator::check_before(const std::optional<std::string>& src_item_sys_path,
                                     const std::optional<LocalNativeID>& src_item_store_native_id,
                                     const std::optional<std::string>& dest_item_sys_path,
                                     const std::optional<LocalNativeID>& dest_item_store_native_id,
                                     std::string_view operation_type) const {
  // Checked before any item is read, so an unknown type fails without touching the file system or
  // running the operation.
  if (!enum_contains<SyncEventType>(operation_type))
    throw ValueError(fmt::format("FS operation: {} is invalid", operation_type));
  // The type is tested first, so for CREATE the source is not looked at and its path and id may be
  // missing. MOVE is in both lists: its source is compared here, then its destination below.
  if (is_one_of(operation_type, {SyncEventType::DELETE, SyncEventType::RENAME, SyncEventType::MOVE,
                                 SyncEventType::EDIT, SyncEventType::LOCK_CHANGE}) &&
      !matches(src_item_sys_path, src_item_store_native_id)) {
    QLOG_WARNING(
        "native_id validation failed before FS operation: {:>}. Source item path: {} source item store native_id: {}",
        operation_type, src_item_sys_path.value_or(""), *src_item_store_native_id);
    raise_not_found(src_item_sys_path, operation_type);
  }
  if (is_one_of(operation_type, {SyncEventType::CREATE, SyncEventType::MOVE}) &&
      !matches(dest_item_sys_path, dest_item_store_native_id)) {
    QLOG_WARNING(
        "native_id validation failed before FS operation: {:>}. destination item path: {}  destination item store "
        "native_id: {}",
        operation_type, dest_item_sys_path.value_or(""), *dest_item_store_native_id);
    raise_not_found(dest_item_sys_path, operation_type);
  }
}

void NativeIDValidator::check_after(const std::optional<std::string>& dest_item_sys_path,
                                    const std::optional<LocalNativeID>& dest_item_store_native_id,
                                    std::string_view operation_type) const {
  // Runs for every type, so even a DELETE, whose destination is not compared beforehand, needs the
  // destination's path and id here. The operation has already been carried out by now, and a
  // mismatch does not undo it.
  if (matches(dest_item_sys_path, dest_item_store_native_id)) return;
  QLOG_ERROR(
      "native_id validation failed after FS operation: {:>}. destination item path: {}  destination item store "
      "native_id: {}",
      operation_type, dest_item_sys_path.value_or(""), *dest_item_store_native_id);
  raise_not_found(dest_item_sys_path, operation_type);
}

}  // namespace quarn
