// One side of the sync as the engine assembly sees it: the plug-in that owns the side's monitor
// (change detection) and the side's sync API (the operations that replay the other side's changes
// here), wired together through the side's executor activity and executor transaction, so that a
// change the engine makes on this side is recognised by this side's monitor and not reported back.
//
// The sync framework builds exactly two adapters, one local (local_fs_adapter.h) and one cloud
// (quarn_fs_adapter.h), from the adapter information of each side (`FSAdapterInfo`), which names
// the side, its item-state class, the configuration key of its credentials and how its adapter is
// made in the current run mode.
//
// Construction, in this order: keep the arguments; the side's executor activity; the monitor
// (`create_fs_monitor`, which receives the activity); the executor transaction over the monitor and
// the activity; the sync API (`create_sync_api`, with the transaction). A leaf adapter's constructor
// calls `build()` for these steps once its own members exist.
//
// Ownership: the adapter holds what its monitor refers to (the last-sync store, the side's queue
// and state store, the activity) for as long as the monitor lives, and destroys the monitor before
// them. The framework stops the monitor before it lets the adapter go. An adapter is built on the
// framework's thread and starts no thread itself; its monitor and sync API bring their own threads
// and callers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/adapter/executor_activity.h"
#include "sync/adapter/executor_transaction.h"
#include "sync/core/item_state.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/state_store.h"
#include "sync/core/sync_config.h"
#include "sync/core/sync_event_queue.h"
#include "sync/fs_sync_api/fs_sync_api.h"
#include "sync/monitor/fs_monitor.h"

namespace quarn {

class LocalContentCache;
struct MorvikDriveParts;

// What every adapter is built with: the side's adapter id and configuration, the shared last-sync
// store, the queue that receives the events observed on this side and this side's state store.
struct FSAdapterArguments {
  std::string fs_adapter_id;
  std::shared_ptr<SyncConfig> config;
  std::shared_ptr<LastSyncItemStore> last_sync_item_store;
  std::shared_ptr<SyncEventQueue> sync_event_queue;
  std::shared_ptr<StateStore> state_store;
  // The local side only: the previous generation's files that the creates take instead of a
  // download (none: no migration runs).
  std::shared_ptr<LocalContentCache> content_cache;
  // The drive mode only: what both sides use of the drive channel.
  std::shared_ptr<const MorvikDriveParts> drive;
};

class FSAdapter {
 public:
  virtual ~FSAdapter();
  FSAdapter(const FSAdapter&) = delete;
  FSAdapter& operator=(const FSAdapter&) = delete;

  const std::string& fs_adapter_id() const { return arguments_.fs_adapter_id; }
  const SyncConfig& config() const { return *arguments_.config; }
  const std::shared_ptr<FSMonitor>& monitor() const { return monitor_; }
  const std::shared_ptr<FSSyncAPI>& sync_api() const { return sync_api_; }
  // The name of the sync API class this adapter makes.
  virtual std::string_view sync_api_class() const = 0;

  // The side's root item, as the last-sync store keeps it.
  virtual std::shared_ptr<const ItemState> get_root_item_state() const = 0;

 protected:
  explicit FSAdapter(FSAdapterArguments arguments);

  // The construction steps after the arguments; called once by the leaf's constructor.
  void build();
  virtual std::shared_ptr<FSMonitor> create_fs_monitor() = 0;
  virtual std::shared_ptr<FSSyncAPI> create_sync_api(std::shared_ptr<ExecutorTransaction> executor_transaction) = 0;

  const FSAdapterArguments& arguments() const { return arguments_; }
  ExecutorActivity& executor_activity() const { return *executor_activity_; }
  // What every monitor of this side is made with: the stores, the queue, this side's activity.
  FSMonitorArguments monitor_arguments(ItemID root_item_id, std::unique_ptr<NativeIDItemIDMapper> id_mapper) const;

 private:
  class TransactionMonitor;

  const FSAdapterArguments arguments_;
  std::unique_ptr<ExecutorActivity> executor_activity_;
  std::shared_ptr<FSMonitor> monitor_;
  std::unique_ptr<TransactionMonitor> transaction_monitor_;
  std::shared_ptr<ExecutorTransaction> executor_transaction_;
  std::shared_ptr<FSSyncAPI> sync_api_;
};

class Oracle;
class QuarnServerAPI;
struct QuarnServerAPIOptions;
struct QuarnRealtimeOptions;

// What the cloud adapter needs beyond the common arguments: the callbacks of the engine's status
// keepers and the question broker, and how it reaches the service.
struct QuarnFSAdapterArguments {
  // (adapter id): the side could not reach the service. Required.
  std::function<void(const std::string& fs_adapter_id)> notify_communication_offline_callback;
  // (adapter id, the access token the service refused).
  std::function<void(const std::string& fs_adapter_id, const std::string& access_token)>
      notify_authentication_failed_callback;
  Oracle* oracle = nullptr;
  // The session, network layer and facade mode of the adapter's own cloud API facade (the callbacks
  // and the forced preflights are the adapter's).
  std::shared_ptr<const QuarnServerAPIOptions> api_options;
  // The long-poll notifier's connections and clock (none: the defaults).
  std::shared_ptr<const QuarnRealtimeOptions> realtime_options;
};

// A side's description for the framework: its display name, its item-state class, the
// configuration key that holds its credentials (none for the local side) and how its adapter is
// made in this run mode.
struct FSAdapterInfo {
  using AdapterFactory =
      std::function<std::unique_ptr<FSAdapter>(FSAdapterArguments arguments, const QuarnFSAdapterArguments& quarn)>;

  std::string name;
  std::string_view item_state_class;
  std::optional<std::string> authentication_config_key;
  AdapterFactory adapter_class;
};

}  // namespace quarn
