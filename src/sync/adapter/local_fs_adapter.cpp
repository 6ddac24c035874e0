/*
 * Builds the local side of a sync around one file system object rooted at the configured sync
 * folder. The base constructor opens that file system, and the leaf's constructor then calls
 * build(), so the monitor and the sync API can both be given it. The run mode picks the leaf
 * through a factory kept in the adapter information: one leaf works on the folder alone, the other
 * also passes the drive parts from its arguments. The root item state is put together from
 * configured ids and times read from disk at each call.
 */
#include "sync/adapter/local_fs_adapter.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "desktop_utils/quarn_assert.h"
#include "sync/adapter/item_state_to_native_state.h"
#include "sync/adapter/morvik_drive_parts.h"
#include "sync/fs_sync_api/local_fs_sync_api.h"
#include "sync/fs_sync_api/morvik_fs_sync_api.h"
#include "sync/monitor/local/gen4/gen4_local_fs_monitor.h"
#include "sync/monitor/local/morvik/morvik_local_fs_monitor.h"
#include "util/native_id.h"

namespace quarn {

// The file system exists before the leaf builds the monitor and the sync API on it.
LocalFSAdapter::LocalFSAdapter(FSAdapterArguments arguments)
    : FSAdapter(std::move(arguments)),
      local_os_fs_(std::make_shared<const LocalOSFS>(config().get_string("sync_root_sys_path"))) {}

std::shared_ptr<const ItemState> LocalFSAdapter::get_root_item_state() const {
  const FileInfo root = local_os_fs_->extended_api().get_file_info_from_path("", false);
  // Checked before the state is made, because the state below is given the type FOLDER whatever
  // was read.
  quarn_assert(root.is_directory, "The sync folder is not a folder.");
  // An inode of 0 counts as not configured, so it can never end up in the root's native id.
  const std::int64_t inode = config().get_int("sync_root_directory_inode");
  quarn_assert(inode != 0, "No inode of the sync folder was configured.");
  // The configuration holds a signed number while inodes are unsigned, so the cast wraps negative
  // values into the upper half of the range: -1 becomes 18446744073709551615. The native id is
  // built without a creation time.
  return LocalItemState::make({.item_id = config().get_int("root_item_id"),
                               .item_type = ItemType::FOLDER,
                               .parent_item_id = std::nullopt,
                               .name = "",
                               .content_created_at = root.creation_time,
                               .content_updated_at = root.modification_time,
                               .size = 0,
                               .is_deleted = false,
                               .native_id = build_local_native_id(static_cast<std::uint64_t>(inode),
                                                                  item_type_value(ItemType::FOLDER), std::nullopt)});
}

// The monitor gets a bare pointer to the file system, which this adapter keeps alive through its
// shared pointer; a monitor must not use it after the last owner is gone. The root id is wrapped
// in LocalItemID first so that the ItemID holds the local alternative.
LocalFSMonitorArguments LocalFSAdapter::local_monitor_arguments() const {
  return LocalFSMonitorArguments{
      .monitor = monitor_arguments(ItemID(LocalItemID(config().get_int("root_item_id"))), nullptr),
      .local_os_fs = local_os_fs_.get(),
      .filter_config = {.buffer_wait_time = config().get_double("event_filter.buffer_wait_time"),
                        .reoccupied_location_wait_time =
                            config().get_double("event_filter.reoccupied_location_wait_time")}};
}

// build() is called here and not in the base constructor because virtual calls made during base
// construction do not reach a leaf's overrides of create_fs_monitor() and create_sync_api().
Gen4LocalFSAdapter::Gen4LocalFSAdapter(FSAdapterArguments arguments) : LocalFSAdapter(std::move(arguments)) { build(); }

Gen4LocalFSAdapter::~Gen4LocalFSAdapter() = default;

std::shared_ptr<FSMonitor> Gen4LocalFSAdapter::create_fs_monitor() {
  return std::make_shared<Gen4LocalFSMonitor>(Gen4LocalFSMonitorArguments{
      .local = local_monitor_arguments(),
  });
}

// The content cache is copied out of the arguments, which the adapter keeps, while the transaction
// is moved on to the new sync API.
std::shared_ptr<FSSyncAPI> Gen4LocalFSAdapter::create_sync_api(std::shared_ptr<ExecutorTransaction> executor_transaction) {
  LocalFSSyncAPI::Options options;
  options.content_cache = arguments().content_cache;
  return std::make_shared<LocalFSSyncAPI>(fs_adapter_id(), monitor(), local_os_fs(), std::move(executor_transaction),
                                          std::move(options));
}

MorvikLocalFSAdapter::MorvikLocalFSAdapter(FSAdapterArguments arguments) : LocalFSAdapter(std::move(arguments)) {
  // `this->` is needed: the parameter of the same name hides the accessor and has already been
  // moved from. The test comes before build() because both create methods dereference the drive
  // parts without a test of their own.
  quarn_assert(this->arguments().drive != nullptr && this->arguments().drive->drive != nullptr &&
                   this->arguments().drive->fle_source != nullptr,
               "The drive mode's local side needs the drive channel.");
  build();
}

MorvikLocalFSAdapter::~MorvikLocalFSAdapter() = default;

std::shared_ptr<FSMonitor> MorvikLocalFSAdapter::create_fs_monitor() {
  const FSAdapterArguments& args = arguments();
  return std::make_shared<MorvikLocalFSMonitor>(MorvikLocalFSMonitorArguments{
      .local = local_monitor_arguments(),
      .drive = args.drive->drive,
      .fle_source = args.drive->fle_source,
  });
}

std::shared_ptr<FSSyncAPI> MorvikLocalFSAdapter::create_sync_api(std::shared_ptr<ExecutorTransaction> executor_transaction) {
  const MorvikDriveParts& drive = *arguments().drive;
  return std::make_shared<MorvikFSSyncAPI>(fs_adapter_id(), monitor(), local_os_fs(), drive.drive,
                                           std::move(executor_transaction),
                                           MorvikFSSyncAPI::Options{.channel_client = drive.channel_client,
                                                                    .next_request_id = drive.next_upload_request_id});
}

// The factory starts out empty and is filled by the branch for the run mode; an unknown mode
// throws, so the caller does not get information with an empty factory.
FSAdapterInfo get_local_fs_adapter_info(std::string_view run_mode) {
  FSAdapterInfo info{.name = std::string(LocalFSAdapter::kName),
                     .item_state_class = LocalItemState::kClassName,
                     .authentication_config_key = std::nullopt,
                     .adapter_class = {}};
  if (run_mode == Modes::GEN4) {
    // The lambda captures nothing, so it can be kept after the run mode's text is gone. The second
    // parameter is there for the common signature and is ignored.
    info.adapter_class = [](FSAdapterArguments arguments, const QuarnFSAdapterArguments&) -> std::unique_ptr<FSAdapter> {
      return std::make_unique<Gen4LocalFSAdapter>(std::move(arguments));
    };
  } else if (run_mode == Modes::QUARN_DESKTOP) {
    info.adapter_class = [](FSAdapterArguments arguments, const QuarnFSAdapterArguments&) -> std::unique_ptr<FSAdapter> {
      return std::make_unique<MorvikLocalFSAdapter>(std::move(arguments));
    };
  } else {
    throw std::invalid_argument(fmt::format("The local side of the run mode {} is not part of this build.", run_mode));
  }
  return info;
}

}  // namespace quarn
