// The local side's operations in the drive mode (`MorvikFSSyncAPI`): the local side is the virtual
// drive of the drive process, so each change of the engine is a request to the drive (create,
// delete, edit, move, set mutability), describing items as node records; the drive checks and
// applies each one atomically and answers with an error code when it refuses. No content is
// written here: a created or edited file is announced with its metadata (the cloud file's size and
// content times) and the drive fetches the content on demand through the downloader. Uploads read
// the file through the local file system, with upload streams that tell the drive when an upload
// starts and when it is stored (sync/adapter/morvik_local_content_stream).
//
//   MorvikFSSyncAPI api("local_4", local_monitor, local_os_fs, drive, transaction,
//                       {.channel_client = morvik_client});
//
// Failures, all as failed results naming the local side:
// - the drive's refusals by code (platform/morvik_fs_errors, then the item-access mapping):
//   ITEM_CONFLICT, PARENT_CONFLICT -> VERSION_MISMATCH; ITEM_NAME_IN_USE -> ITEM_NAME_IN_USE;
//   ITEM_DOESNT_EXIST -> ITEM_DELETED; NEW_PARENT_DOESNT_EXIST, PARENT_DOESNT_EXIST ->
//   ITEM_NOT_FOUND; NOT_EMPTY -> FOLDER_NOT_EMPTY; ITEM_NAME_NOT_VALID -> ITEM_NAME_NOT_VALID;
//   SUCCESS_NOOP -> the no-op result of a move, UNEXPECTED_ERROR elsewhere; any other code ->
//   UNEXPECTED_ERROR;
// - an item or parent the shadow does not hold: ITEM_DELETED / PARENT_ITEM_DELETED;
// - a package while packages are switched off (`app.mac_package.enabled`):
//   PACKAGE_DOWNLOAD_DISABLED, before any request;
// - a failure of the channel itself (the drive gone, the connection broken, a time-out):
//   COMMUNICATION_ERROR, with every transaction key of the operation cancelled; the engine retries
//   once the drive is back.
// A failure of the cloud's content stream while the file's times are read leaves as
// SyncContentStreamException (the executor takes its result).
//
// Times sent to the drive are whole seconds (its fields are integers): a file's are the cloud
// file's content times, a folder's both the current time. Times read back are turned into the
// ticks of local native states.
//
// Built by the local adapter and lives as long as the framework. Executor threads call it at once;
// it keeps no per-call state, and the drive serialises the requests (one in flight at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/local_os_fs/local_os_fs.h"
#include "sync/adapter/morvik_channel_client.h"
#include "sync/adapter/morvik_drive.h"
#include "sync/adapter/morvik_local_content_stream.h"
#include "sync/adapter/morvik_native_state_builder.h"
#include "sync/fs_sync_api/fs_sync_api.h"
#include "sync/fs_sync_api/local_fs_content_stream_provider.h"
#include "sync/monitor/logical_item_shadow.h"

namespace quarn {

class MorvikFSSyncAPI final : public FSSyncAPI {
 public:
  struct Options {
    // What the upload streams report to (the drive channel's client); required for uploads.
    std::shared_ptr<MorvikChannelClient> channel_client;
    // The upload request ids (sync/adapter/upload_request_ids); none: the event's sequence number.
    MorvikLocalContentStream::NextRequestId next_request_id;
    // The drive path of a path below the sync folder; none: from the sync folder's preference.
    MorvikLocalContentStream::GetVPath get_vpath;
    // The current UTC time in whole seconds (a folder's times); none: the system's clock.
    std::function<std::int64_t()> now_seconds;
    // None: `app.mac_package.enabled`.
    std::optional<bool> mac_package_enabled;
  };

  MorvikFSSyncAPI(std::string adapter_id, std::shared_ptr<const LogicalItemShadow> logical_item_shadow,
                  std::shared_ptr<const LocalOSFS> local_os_fs, std::shared_ptr<MorvikDrive> drive,
                  std::shared_ptr<ExecutorTransaction> executor_transaction, Options options);
  ~MorvikFSSyncAPI() override;

  bool is_fs_online() override;
  FSAPIResult create_item(const CreateItemArguments& arguments) override;
  FSAPIResult edit_item(const EditItemArguments& arguments) override;
  // Not offered in this mode: UNEXPECTED_ERROR.
  FSAPIResult sync_item_contents(const EditItemArguments& arguments) override;
  FSAPIResult delete_item(const DeleteItemArguments& arguments) override;
  FSAPIResult set_item_mutability(const ItemID& item_id, bool is_mutable) override;
  std::shared_ptr<SyncContentStream> get_content_stream(const ItemID& item_id, std::int64_t sync_event_seq_no) override;
  // Not offered on the local side: none.
  std::optional<std::string> get_owner_name(const ItemState&) override { return std::nullopt; }

 protected:
  FSAPIResult move_item_on_side(const MoveItemArguments& arguments) override;

 private:
  struct FileTimes {
    std::int64_t created = 0;  // seconds
    std::int64_t updated = 0;  // seconds
  };
  // The content times of the cloud file behind `content_stream` (which is opened for its
  // information and closed again); PackageDownload for a package while packages are off.
  FileTimes times_from_cloud(SyncContentStream& content_stream) const;
  // Runs an operation; a failure of the channel becomes COMMUNICATION_ERROR.
  template <typename Operation>
  FSAPIResult guarded(std::string_view operation_name, Operation&& operation);

  std::shared_ptr<const LogicalItemShadow> shadow_;
  std::shared_ptr<const LocalOSFS> local_os_fs_;
  std::shared_ptr<MorvikDrive> drive_;
  Options options_;
  bool mac_package_enabled_;
  MorvikNativeStateBuilder native_state_builder_;
  std::unique_ptr<LocalFSContentStreamProvider> content_stream_provider_;
};

}  // namespace quarn
