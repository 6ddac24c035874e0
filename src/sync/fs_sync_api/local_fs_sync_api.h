// The local side's operations in the mirror mode (`LocalFSSyncAPI`): downloads written into place,
// folders made, file contents replaced, items deleted, moved and renamed, the client's read-only
// lock set and cleared, and upload streams of local files handed out.
//
// The local disk changes under the engine's feet, so every operation checks, just before and just
// after it acts, that the items it touches are the ones the engine believes they are (the native
// id guard), and refuses with a reason that lets the engine retry or keep both versions rather
// than overwrite a user's change:
// - a download is written into a private folder of its own below the hidden temporary folder
//   (".quarnsync", on the sync folder's volume), owned by one object, so that every way out of
//   the operation leaves the temporary folder empty;
// - a file of the previous generation's folder that stands in for a download is taken aside and
//   hashed again first; only the service's content goes into place, anything else goes back and
//   the file is downloaded, and a placement that fails gives the old file its name back;
// - a create or a move never replaces anything (renameat2 with RENAME_NOREPLACE: a taken name is
//   ITEM_NAME_IN_USE), and a folder is made with mkdirat;
// - an edit checks the file's version (native id, size, modification time) once before the
//   download and again just before the new content goes into place, then swaps the two files
//   atomically and checks the version of the file it displaced: a user's save at any point gives
//   VERSION_MISMATCH with the user's bytes in place;
// - a file's delete first renames it to a private name in its folder and checks its version
//   there: a changed file gets its name back (VERSION_MISMATCH), so a save racing the delete is
//   never the file removed;
// - every write goes through folders opened one name at a time from the sync root without
//   following links, and a name from the service that is empty, ".", "..", or holds "/" or NUL is
//   ITEM_NAME_NOT_VALID, so nothing is ever written outside the sync root;
// - a folder removed on the service loses only the files the service held (still as the last-sync
//   item store holds them, whatever the monitor has seen since), empty folders and known system
//   files; anything else stays and the folder with it (FOLDER_NOT_EMPTY).
// Failures of the shadow and the file system become failed results (the item-access error
// mapping); failures of the download stream leave as `SyncContentStreamException`.
//
// Built by the local adapter with the side's logical item shadow, its `LocalOSFS` and its executor
// transaction, and lives as long as the framework. Several executor threads call it at once; it
// keeps no per-call state, and everything it owns is fixed after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "desktop_utils/file_utils.h"
#include "os/verified_folder.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "platform/os_fs_ext/native_id_validator.h"
#include "platform/temp_folder_provider.h"
#include "sync/adapter/local_native_state_builder.h"
#include "sync/fs_sync_api/fs_sync_api.h"
#include "sync/fs_sync_api/item_unlock_relocker.h"
#include "sync/fs_sync_api/local_fs_content_stream_provider.h"
#include "sync/fs_sync_api/package_utils.h"
#include "sync/monitor/logical_item_shadow.h"

namespace quarn {

// What the creates ask of the previous generation's migration: a file of the old folder with the
// wanted content, which is moved into place instead of being downloaded. Implemented by the
// migration; any thread.
class LocalContentCache {
 public:
  struct CachedItem {
    std::string sys_path;
    // The file's modification time as read when its SHA-1 was checked (100-nanosecond ticks); none:
    // the time the placed file reports.
    std::optional<std::int64_t> content_updated_at;
  };
  virtual ~LocalContentCache() = default;
  // A file with this relative path (or, elsewhere in the old folder, this name) and this SHA-1. The
  // creates hash it again once they hold it: a file changed since is downloaded instead.
  virtual std::optional<CachedItem> get_item_from_content_cache(const std::string& path, const std::string& checksum,
                                                                SyncContentStream& content_stream) = 0;
  virtual bool is_migrating() const = 0;
};

class LocalFSSyncAPI final : public FSSyncAPI {
 public:
  struct Options {
    // The free bytes of a volume (statvfs); the download stops below its size + 512 MiB.
    FreeSpaceFunction free_space = quarn::free_space;
    // None: no migration runs.
    std::shared_ptr<LocalContentCache> content_cache;
    LocalSyncabilityRule syncability_rule = local_syncability_rule();
    TempFolderProvider::Hooks temp_folder_hooks;
    // For tests: called after each block written to a download's temporary file, with the bytes
    // written so far.
    std::function<void(std::int64_t)> after_download_block;
    // For tests: called inside the native-id guard after the last version check of a placement,
    // just before the new content goes into place.
    std::function<void()> before_placement;
    // For tests: called inside the native-id guard of a plain file's delete, just before the file
    // is taken from its name.
    std::function<void()> before_file_removal;
    // For tests: called in a lock change after the item's folder is open and verified, just
    // before its mode changes.
    std::function<void()> before_mode_change;
  };

  LocalFSSyncAPI(std::string adapter_id, std::shared_ptr<const LogicalItemShadow> logical_item_shadow,
                 std::shared_ptr<const LocalOSFS> local_os_fs,
                 std::shared_ptr<ExecutorTransaction> executor_transaction = nullptr);
  LocalFSSyncAPI(std::string adapter_id, std::shared_ptr<const LogicalItemShadow> logical_item_shadow,
                 std::shared_ptr<const LocalOSFS> local_os_fs, std::shared_ptr<ExecutorTransaction> executor_transaction,
                 Options options);
  ~LocalFSSyncAPI() override;

  bool is_fs_online() override { return true; }
  FSAPIResult create_item(const CreateItemArguments& arguments) override;
  FSAPIResult edit_item(const EditItemArguments& arguments) override;
  FSAPIResult sync_item_contents(const EditItemArguments& arguments) override;
  FSAPIResult delete_item(const DeleteItemArguments& arguments) override;
  FSAPIResult set_item_mutability(const ItemID& item_id, bool is_mutable) override;
  std::shared_ptr<SyncContentStream> get_content_stream(const ItemID& item_id, std::int64_t sync_event_seq_no) override;
  // Not offered on the local side: none.
  std::optional<std::string> get_owner_name(const ItemState&) override { return std::nullopt; }

  // The hidden temporary folder downloads are written under, or none.
  const std::optional<std::string>& temp_parent_folder_sys_path() const;

  // Defined in the source.
  class Download;
  struct Placement;
  class CachedCopy;

 protected:
  FSAPIResult move_item_on_side(const MoveItemArguments& arguments) override;

 private:
  // The parent's native id and path; ParentItemDoesNotExist when the shadow has none.
  std::pair<LocalNativeID, std::string> parent_location(const ItemID& parent_item_id) const;
  FSAPIResult create_folder(const CreateItemArguments& arguments);
  FSAPIResult create_file(const CreateItemArguments& arguments);
  FSAPIResult replace_content(const EditItemArguments& arguments, bool is_locked, std::string_view operation_name);
  Download download(SyncContentStream& content_stream, std::string_view name) const;
  // Takes the previous generation's file aside (see CachedCopy) and checks that its content has
  // `sha1`; none, with the file back where it was, when it does not.
  std::optional<CachedCopy> take_cached_copy(const std::string& cached_sys_path, const std::string& sha1) const;
  // Removes what can go of the folder `name` of `parent` (see the header); false when anything stays.
  bool delete_folder_contents(const os::VerifiedFolder& folder, const std::string& path,
                              const DeleteItemArguments& arguments) const;
  bool is_removable_file(const os::FileStatus& status, const std::string& name,
                         const DeleteItemArguments& arguments) const;
  // Removes the plain file `name` of `parent` when it is still the item's version of the last sync
  // (native id, modification time, size); otherwise it keeps its name and VERSION_MISMATCH is raised.
  void remove_synced_file(const os::VerifiedFolder& parent, const std::string& name, const LocalNativeID& native_id,
                          const LocalItemState* old_local, const std::string& sys_path) const;

  std::shared_ptr<const LogicalItemShadow> shadow_;
  std::shared_ptr<const LocalOSFS> local_os_fs_;
  Options options_;
  std::string root_sys_path_;
  TempFolderProvider temp_folder_provider_;
  LocalNativeStateBuilder native_state_builder_;
  NativeIDValidator native_id_validator_;
  ItemUnlockRelocker item_unlock_relocker_;
  PackageUtils package_utils_;
  std::unique_ptr<LocalFSContentStreamProvider> content_stream_provider_;
};

}  // namespace quarn
