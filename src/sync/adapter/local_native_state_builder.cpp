/*
 * Turns file information read from the sync folder into local native states, for a single path or
 * for the direct children of a folder. Both ways end in native_state_from_file_info(), which takes
 * the name from the path, asks the syncability rule given at construction and, for a package,
 * scans its entries for a checksum. Callers pass the parent's native id, since file information
 * alone does not tell where an item belongs.
 */
#include "sync/adapter/local_native_state_builder.h"

#include <fmt/format.h>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/adapter/folder_scan.h"
#include "sync/core/syncability_rules.h"
#include "desktop_utils/file_utils.h"

namespace quarn {

namespace {

// "docs/a.txt" gives "a.txt"; a path without a slash is returned whole, so the empty path of the
// sync folder gives an empty name.
std::string last_component(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Ignores the name, type and attributes and has the same signature as the real rule, so either can
// be given to the builder.
LocalSyncabilityRule all_items_syncable_local_rule() {
  return [](std::string_view, ItemType, const FSItemAttributes&) {
    return ItemSyncability::initialize_with_reason(SyncabilityValue(ItemSyncability::SYNCABLE));
  };
}

LocalSyncabilityRule local_syncability_rule() {
  return [](std::string_view name, ItemType item_type, const FSItemAttributes& attributes) {
    return syncability_of_local_item(name, item_type, attributes);
  };
}

// This text goes into the package checksum, so changing even a space in it changes the checksum of
// every package that has entries. The two forms have different names so that an id without a
// creation time never reads like one with it.
std::string package_checksum_native_id_text(const LocalNativeID& native_id) {
  if (native_id.content_created_at) {
    return fmt::format("LocalNativeIDWithCreationTimeStamp(inode={}, native_item_type={}, content_created_at={})",
                       native_id.inode, native_id.native_item_type, *native_id.content_created_at);
  }
  return fmt::format("LocalNativeIDWithoutCreationTimeStamp(inode={}, native_item_type={})", native_id.inode,
                     native_id.native_item_type);
}

LocalNativeStateBuilder::LocalNativeStateBuilder(const LocalOSFS& local_os_fs, LocalSyncabilityRule syncability_rule)
    : local_os_fs_(local_os_fs), syncability_rule_(std::move(syncability_rule)) {}

std::shared_ptr<const LocalNativeState> LocalNativeStateBuilder::native_state(
    const std::string& path, const std::optional<LocalNativeID>& parent_native_id) const {
  return native_state_from_file_info(local_os_fs_.extended_api().get_file_info_from_path(path), path, parent_native_id);
}

std::shared_ptr<const LocalNativeState> LocalNativeStateBuilder::native_state_from_file_info(
    const FileInfo& file_info, const std::string& path, const std::optional<LocalNativeID>& parent_native_id) const {
  const std::string name = last_component(path);
  const int kind = file_info.native_id.native_item_type;
  const ItemType item_type = get_item_type_from_native_item_type(kind);
  // Missing attributes become an empty set because the LocalNativeState constructor refuses a
  // missing one.
  const FSItemAttributes attributes = file_info.attributes.value_or(FSItemAttributes{});
  const bool is_link = attributes.contains(FSItemAttribute::ALIAS_OR_SYMBOLIC_LINK);
  if (is_link && kind == NativeItemType::FOLDER) {
    QLOG_WARNING("local_native_state_builder following symbolic link folder");
  } else if (is_link && kind == NativeItemType::PACKAGE) {
    QLOG_WARNING("local_native_state_builder following symbolic link package");
  }
  std::optional<std::string> checksum;
  // A link to a package gets no checksum, so the entries behind the link are not scanned. For a
  // real package this step reads the disk again, beyond the file information passed in.
  if (!is_link && kind == NativeItemType::PACKAGE) checksum = package_checksum(path);
  return LocalNativeState::make({.native_id = file_info.native_id,
                                 .item_type = item_type,
                                 .parent_native_id = parent_native_id,
                                 .name = name,
                                 .size = file_info.size,
                                 .is_deleted = false,
                                 .syncability = syncability_rule_(name, item_type, attributes),
                                 .checksum = checksum,
                                 .content_created_at = file_info.creation_time,
                                 .content_updated_at = file_info.modification_time,
                                 .attributes = attributes,
                                 .package_folder_transition = std::nullopt});
}

std::vector<std::pair<std::string, NativeStatePtr>> LocalNativeStateBuilder::children_native_states(
    const std::string& parent_path, const NativeStatePtr& parent_native_state) const {
  std::vector<std::pair<std::string, NativeStatePtr>> children;
  // Only a plain file returns early; a package goes on and has its content listed like a folder's.
  if (parent_native_state->is_file() && !parent_native_state->is_package()) return children;
  const auto* parent = dynamic_cast<const LocalNativeState*>(parent_native_state.get());
  quarn_assert(parent != nullptr, "A local folder's state is a LocalNativeState");
  // Read once and given to every child. It throws ValueError when the parent's state has no native
  // id.
  const LocalNativeID parent_id = parent->local_native_id();
  for (const FolderEntryFileInfo& entry : local_os_fs_.extended_api().get_folder_file_infos(parent_path)) {
    // The sync folder's own path is empty, so its child is "a.txt" and not "/a.txt"; below "docs"
    // it is "docs/a.txt".
    std::string child_path = parent_path.empty() ? entry.name : parent_path + "/" + entry.name;
    // Built before the path is moved into the result, since the child's name is taken from that
    // path.
    NativeStatePtr child = native_state_from_file_info(entry.info, child_path, parent_id);
    children.emplace_back(std::move(child_path), std::move(child));
  }
  return children;
}

// Hashes the entries' metadata, not their bytes: name, native id, modification time and size. The
// texts are fed in one after another, so the result also depends on the order in which the scan
// returns the entries.
std::optional<std::string> LocalNativeStateBuilder::package_checksum(const std::string& path) const {
  FolderScan scan(path, std::nullopt, std::nullopt, local_os_fs_, true);
  Sha1 digest;
  bool first = true;
  try {
    while (std::optional<FolderScanEntry> entry = scan.next()) {
      // The package's own entry comes first and is left out, so its own name, id and times do not
      // affect the result. A package without entries gets the SHA-1 of empty input, not a missing
      // checksum.
      if (first) {  // the package itself
        first = false;
        continue;
      }
      // An entry "a.txt" with inode 7, kind 1, no creation time, modification time 100 and size 5
      // gives "a.txt, LocalNativeIDWithoutCreationTimeStamp(inode=7, native_item_type=1), 100, 5".
      // Only the last path component is used, so moving the package elsewhere does not change the
      // text.
      const std::string text =
          fmt::format("{}, {}, {}, {}", last_component(entry->path), package_checksum_native_id_text(entry->file_info.native_id),
                      entry->file_info.modification_time, entry->file_info.size);
      digest.update(std::span<const char>(text.data(), text.size()));
    }
  } catch (const InvalidNativeID& error) {
    QLOG_INFO("InvalidNativeID in package checksum calculation {}", error.what());
    // One entry with an invalid id drops the whole checksum, as a digest of only some entries
    // would look like a complete one. The package's state is still built, without a checksum;
    // other exceptions pass through to the caller.
    return std::nullopt;
  }
  return digest.hex_digest();
}

}  // namespace quarn
