// Local native states from the disk: from a path (reading its file information record) or from a
// record already read, and the states of a folder's children.
//
// Times are the record's own (100-nanosecond ticks), so a native state keeps sub-second
// modification times and its creation time agrees with the creation time in its native id. A Mac
// package gets a checksum over the names, native ids, modification times and sizes of everything
// inside it (none when a native id changes during that walk); other items get none.
//
// A builder holds the `LocalOSFS` it reads (which must outlive it) and its syncability rule; any
// thread may use it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/local_os_fs/local_os_fs.h"
#include "sync/adapter/local_native_state.h"

namespace quarn {

// The syncability of a local item from its name, type and attributes.
using LocalSyncabilityRule =
    std::function<SyncabilityValue(std::string_view name, ItemType item_type, const FSItemAttributes& attributes)>;
// Every item SYNCABLE (reason SYNCABLE).
LocalSyncabilityRule all_items_syncable_local_rule();
// The syncability rules of local items (`syncability_of_local_item`): the builders' default.
LocalSyncabilityRule local_syncability_rule();

// The text by which a package checksum names a native id: the record's type name and its named
// fields, "LocalNativeIDWithCreationTimeStamp(inode=7, native_item_type=2, content_created_at=12)".
std::string package_checksum_native_id_text(const LocalNativeID& native_id);

class LocalNativeStateBuilder {
 public:
  explicit LocalNativeStateBuilder(const LocalOSFS& local_os_fs,
                                   LocalSyncabilityRule syncability_rule = local_syncability_rule());

  std::shared_ptr<const LocalNativeState> native_state(const std::string& path,
                                                       const std::optional<LocalNativeID>& parent_native_id) const;
  std::shared_ptr<const LocalNativeState> native_state_from_file_info(
      const FileInfo& file_info, const std::string& path, const std::optional<LocalNativeID>& parent_native_id) const;
  // Nothing for a file; for a folder, (child path, child state) for each child.
  std::vector<std::pair<std::string, NativeStatePtr>> children_native_states(const std::string& parent_path,
                                                                             const NativeStatePtr& parent_native_state) const;
  // The checksum of the package at `path`; none when an item in it changes identity meanwhile.
  std::optional<std::string> package_checksum(const std::string& path) const;

 private:
  const LocalOSFS& local_os_fs_;
  LocalSyncabilityRule syncability_rule_;
};

}  // namespace quarn
