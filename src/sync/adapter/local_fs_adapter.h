// The local side's adapter (fs_adapter.h): its file system is the sync folder itself, a
// `LocalOSFS` rooted at the configuration's `sync_root_sys_path`, which the monitor walks and the
// sync API changes. The mirror mode's leaf, `Gen4LocalFSAdapter`, makes the `Gen4LocalFSMonitor`
// and the `LocalFSSyncAPI` (with the arguments' content cache of the previous generation's files).
//
// The drive mode's leaf, `MorvikLocalFSAdapter`, makes the `MorvikLocalFSMonitor` over the drive's
// snapshot and file-level events and the `MorvikFSSyncAPI` that sends the engine's changes to the
// drive (both from the arguments' drive parts, which it requires).
//
// `get_fs_adapter_info()` describes the side for the framework: "Local", `LocalItemState`, no
// credentials key, and the adapter class of the run mode.
//
// Built on the framework's thread; afterwards read-only (the members are fixed), so any thread may
// ask for the root item state.
#pragma once

#include <memory>
#include <string_view>

#include "conf/environment.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "sync/adapter/fs_adapter.h"
#include "sync/monitor/local/local_fs_monitor.h"

namespace quarn {

class LocalFSAdapter : public FSAdapter {
 public:
  static constexpr std::string_view kName = "Local";

  const std::shared_ptr<const LocalOSFS>& local_os_fs() const { return local_os_fs_; }

  // The sync folder itself: the configured root item id, FOLDER, no parent, the empty name, the
  // folder's creation and modification times as read now, size 0, not deleted, and the native id
  // of the configured `sync_root_directory_inode` (not the inode read from the disk, which the
  // framework compares with the stored one).
  std::shared_ptr<const ItemState> get_root_item_state() const override;

 protected:
  explicit LocalFSAdapter(FSAdapterArguments arguments);
  // What both modes' local monitors are made with.
  LocalFSMonitorArguments local_monitor_arguments() const;

 private:
  std::shared_ptr<const LocalOSFS> local_os_fs_;
};

class Gen4LocalFSAdapter final : public LocalFSAdapter {
 public:
  explicit Gen4LocalFSAdapter(FSAdapterArguments arguments);
  ~Gen4LocalFSAdapter() override;

  std::string_view sync_api_class() const override { return "LocalFSSyncAPI"; }

 protected:
  std::shared_ptr<FSMonitor> create_fs_monitor() override;
  std::shared_ptr<FSSyncAPI> create_sync_api(std::shared_ptr<ExecutorTransaction> executor_transaction) override;
};

class MorvikLocalFSAdapter final : public LocalFSAdapter {
 public:
  explicit MorvikLocalFSAdapter(FSAdapterArguments arguments);
  ~MorvikLocalFSAdapter() override;

  std::string_view sync_api_class() const override { return "MorvikFSSyncAPI"; }

 protected:
  std::shared_ptr<FSMonitor> create_fs_monitor() override;
  std::shared_ptr<FSSyncAPI> create_sync_api(std::shared_ptr<ExecutorTransaction> executor_transaction) override;
};

// The local side's adapter information in the run mode.
FSAdapterInfo get_local_fs_adapter_info(std::string_view run_mode);

}  // namespace quarn
