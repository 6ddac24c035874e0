// The native-id check around one local file operation: before it, the items the operation works on
// must still be the ones the engine knows (their current native ids equal the stored ones); after
// it, the destination must still be. A mismatch means another program changed the item meanwhile:
// it is logged and raised as FSResourceNotFoundError, so that the operation is treated as one whose
// item has gone.
//
//   NativeIDValidator validator(local_fs.extended_api());
//   validator.validate(src_sys_path, src_native_id, parent_sys_path, parent_native_id,
//                      SyncEventType::MOVE, [&] { local_fs.extended_api().move(from, to); });
//
// The destination may be the parent folder of the operation's target. The validator keeps a
// reference to the extended interface, which must outlive it; it keeps no state of its own, so any
// thread may use it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/os_fs_ext/os_fs_ext.h"
#include "util/native_id.h"

namespace quarn {

class NativeIDValidator {
 public:
  explicit NativeIDValidator(const OSFSExt& osfs_extended_api) : osfs_extended_api_(osfs_extended_api) {}

  // Runs `operation` between the checks and returns what it returns. `operation_type` must be a
  // SyncEventType (else ValueError "FS operation: {} is invalid"). Before: for DELETE, RENAME, MOVE,
  // EDIT and LOCK_CHANGE the source, for CREATE and MOVE the destination, must have its stored
  // native id; after, the destination. A check needs both the path and the stored id (assertions).
  template <typename Operation>
  decltype(auto) validate(const std::optional<std::string>& src_item_sys_path,
                          const std::optional<LocalNativeID>& src_item_store_native_id,
                          const std::optional<std::string>& dest_item_sys_path,
                          const std::optional<LocalNativeID>& dest_item_store_native_id,
                          std::string_view operation_type, Operation&& operation) const {
    check_before(src_item_sys_path, src_item_store_native_id, dest_item_sys_path, dest_item_store_native_id,
                 operation_type);
    if constexpr (std::is_void_v<std::invoke_result_t<Operation&&>>) {
      std::invoke(std::forward<Operation>(operation));
      check_after(dest_item_sys_path, dest_item_store_native_id, operation_type);
    } else {
      decltype(auto) result = std::invoke(std::forward<Operation>(operation));
      check_after(dest_item_sys_path, dest_item_store_native_id, operation_type);
      return result;
    }
  }

 private:
  void check_before(const std::optional<std::string>& src_item_sys_path,
                    const std::optional<LocalNativeID>& src_item_store_native_id,
                    const std::optional<std::string>& dest_item_sys_path,
                    const std::optional<LocalNativeID>& dest_item_store_native_id,
                    std::string_view operation_type) const;
  void check_after(const std::optional<std::string>& dest_item_sys_path,
                   const std::optional<LocalNativeID>& dest_item_store_native_id,
                   std::string_view operation_type) const;
  // Whether the item at the path has the stored native id; a mismatch is logged at info.
  bool matches(const std::optional<std::string>& item_sys_path,
               const std::optional<LocalNativeID>& item_store_native_id) const;

  const OSFSExt& osfs_extended_api_;
};

}  // namespace quarn
