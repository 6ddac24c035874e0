// The assembled sync engine, and afterwards the only handle through which the application controls
// and queries it. From two adapter descriptions (local first, cloud second), their two
// configurations and the framework's own configuration it builds, in this order: the last-sync
// store, the cloud monitor's state store (kept only to be wiped on reset) and the two state stores
// (wiped first when `reset_db` is set); one sync event queue per side; the communication watchdog;
// the authentication manager; the two adapters with their monitors and sync APIs (each sync API's
// `is_fs_online` is the watchdog's check of its side); the retry condition manager, the result
// factory and the execution controller; the problem statuses; the overlay readers' sync root; the
// root item states when the store is new or the sync folder's inode changed; each monitor's
// initialisation; the item status tracker; the overlay provider; the progress manager; the
// connection uptime; and the local side's restored in-flight events (drive mode only).
//
// Control (`control`, the SyncControlFSM table) runs on the calling thread under the framework
// lock:
//   START   the watchdog, then each monitor, then each listener (retry manager, controller, then
//           those a subclass appended: the drive mode's downloader);
//   RESUME  each monitor, then each listener (not the watchdog);
//   PAUSE   each listener, then each monitor (not the watchdog);
//   STOP    overlays off; with WAIT_FOR_FINISH_WORK the monitors stop, each queue is waited for until
//           idle, then the listeners stop; without it the listeners, then the monitors; finally the
//           watchdog. The whole stop shares one deadline, `client.thread_wait_timeout` (or the
//           services' value): every wait and join of every component counts against it.
// A stopped framework is never started again; syncing again needs a new framework.
//
// Adapter ids are drawn once per framework: "local_" and an even number from 0 to 200, "quarn_" and
// an odd number from 1 to 101; nothing persistent is keyed by them.
//
// One framework per process at a time: it initialises the item status tracker and the connection
// uptime singletons, and resets them when it is destroyed. Ownership: the framework owns the whole
// engine (one shared graph of components); executor threads share the parts they use. When a stop
// gave up on a thread (its join ran out of time), the framework's destruction keeps the whole graph
// (and those singletons) alive until the process exits, so that no thread is ever left on freed
// objects.
//
// Threads: construction and control on the caller's thread ("SyncAppThread", the shutdown path);
// `has_remaining_work` takes the framework lock (it waits for a running control handler); the other
// queries take no framework lock and rely on the locks of the stores, monitors and tracker they ask.
// The framework lock (LockLevel::framework) is the engine's highest lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop_utils/seconds.h"
#include "oracle/oracle.h"
#include "sync/adapter/fs_adapter.h"
#include "sync/core/sync_config.h"
#include "sync/core/sync_control.h"
#include "util/debug.h"
#include "util/item_type.h"
#include "util/native_id.h"

namespace quarn {

class BasicSyncProgressManager;
class CommunicationWatchdog;
class Gen3MigrationStatus;
class IconOverlayProvider;
class LastSyncItemStore;
class SyncEventQueue;
class SyncExecutionController;
struct MorvikDriveParts;
struct ProblemTuple;
struct QuarnServerAPIOptions;
struct QuarnRealtimeOptions;

// The developer profiling switch the application supplies (app/profiling_dispatcher.h): started with
// the framework's START, stopped with its STOP, on the control thread under the framework lock.
class FrameworkProfiler {
 public:
  virtual ~FrameworkProfiler() = default;
  virtual void start_profiling() = 0;
  virtual void stop_profiling() = 0;
};

// What the application hands the engine besides the configurations: how the cloud side reaches the
// service, and the state of the previous generation's migration (the progress manager counts
// differently while its screen is due).
struct SyncFrameworkServices {
  // The session, network layer and (optionally) facade mode of the cloud adapter's facade; the
  // session is required. The facade's mode, when none, is the framework's run mode.
  std::shared_ptr<const QuarnServerAPIOptions> quarn_api_options;
  // The long-poll notifier's connections and clock; none: the defaults.
  std::shared_ptr<const QuarnRealtimeOptions> realtime_options;
  std::shared_ptr<const Gen3MigrationStatus> migration;
  // What the local side's creates ask of the previous generation's migration; none: nothing is
  // reused and nothing waits.
  std::shared_ptr<LocalContentCache> local_content_cache;
  // The run mode (a `Modes` member); none: the environment's, checked.
  std::optional<std::string> run_mode;
  // The budget of a whole STOP and of each queue's wait; none: `client.thread_wait_timeout`.
  std::optional<Seconds> thread_wait_timeout;
  // Builds the profiling switch during the construction; it returns none when profiling is off.
  // None: no profiling.
  std::function<std::unique_ptr<FrameworkProfiler>()> make_profiler;
  // The drive mode: what its two sides (and its local state store's reporter) use of the drive
  // channel. Required in that mode, unused in the mirror mode.
  std::shared_ptr<const MorvikDriveParts> drive;
};

// The run mode the framework is built for: the services' (asserted to be a `Modes` member), else the
// environment's (verified).
std::string sync_framework_run_mode(const SyncFrameworkServices& services);

// (item type, cloud id, cloud id of the parent) of a synced local item.
using QuarnItemInfo = std::tuple<ItemType, std::string, std::optional<std::string>>;

class SyncFramework : public SyncControlFSM, public DebugComponent {
 public:
  // `adapter_info_list` and `adapter_config_list`: local first, cloud second. Raises what a store,
  // an adapter or a monitor raises; an assertion fails without a framework configuration or a sync
  // root path.
  SyncFramework(std::vector<FSAdapterInfo> adapter_info_list, std::vector<std::shared_ptr<SyncConfig>> adapter_config_list,
                std::shared_ptr<SyncFrameworkConfig> sync_framework_config, Oracle& oracle,
                SyncFrameworkServices services);
  ~SyncFramework() override;

  const std::string& local_fs_adapter_id() const;
  const std::string& quarn_fs_adapter_id() const;
  // Local first.
  std::vector<std::string> fs_adapter_ids() const;

  // Whether a monitor, a queue or an added listener still has work (waits for a running control
  // handler).
  bool has_remaining_work();
  // The distinct (path, reason) pairs of the problem list; what was gathered when the list changed
  // underneath.
  std::vector<std::pair<std::string, std::string>> problem_items();
  // The problem list itself, oldest first; what was gathered when the list changed underneath.
  std::vector<ProblemTuple> problem_tuples();
  // The problem items with this `ItemStatusReason`, hidden ones included (POSTPONE_ON_MIGRATION).
  std::int64_t problem_reason_count(std::string_view item_status_reason) const;
  std::int64_t last_sync_item_count() const;
  // None for an item the local monitor does not know or that has no cloud counterpart.
  std::optional<QuarnItemInfo> quarn_info_for_local_native_id(const LocalNativeID& native_id) const;
  // The same for the local item with this inode and native kind, whatever its creation time.
  std::optional<QuarnItemInfo> quarn_info_for_local_inode(std::uint64_t inode, int native_item_type) const;
  // The path below the sync folder of the local counterpart of a cloud item, or none.
  std::optional<std::string> local_path_from_quarn_native_id(const QuarnNativeID& quarn_native_id) const;
  // The path of a native id on the side, or none (logged at DEBUG).
  std::optional<std::string> get_path_from_adapter_id_and_native_id(std::string_view adapter_id,
                                                                    const NativeID& native_id) const;

  std::optional<std::int64_t> get_time_remaining() const;
  BasicSyncProgressManager& sync_progress_manager() const;
  // (items, bytes, seconds or none): UPLOADS are the local side's transfers, anything else the
  // cloud side's.
  std::tuple<std::size_t, std::int64_t, std::optional<std::int64_t>> get_network_activity(
      std::string_view activity_type) const;
  const IconOverlayProvider& icon_overlay_provider() const;
  // Forwarded to the cloud monitor (the mirror mode's does nothing); called before START.
  void set_file_system_state();

  // ---- The parts, for the application's controller, diagnostics and tests.
  FSAdapter& adapter(std::string_view adapter_id) const;
  SyncEventQueue& sync_event_queue(std::string_view adapter_id) const;
  LastSyncItemStore& last_sync_item_store() const;
  SyncExecutionController& execution_controller() const;
  CommunicationWatchdog& communication_watchdog() const;
  // Whether an engine thread of the framework still runs (a monitor's, an executor's, the
  // watchdog's or the retry manager's).
  bool has_live_threads() const;

  // The monitors, the queues, the execution controller's executors, the retry condition manager's
  // state, the last-sync store and the added listeners' states, in this order.
  std::optional<DebugMap> _debug_get_subcomponents() const override;

 protected:
  // Appends a listener (after the retry condition manager and the execution controller): it is
  // started, paused, resumed and stopped with them, and `has_work` counts as the framework's work.
  // For a subclass's constructor, before any control.
  void append_listener(std::string name, std::shared_ptr<SyncControlFSM> listener, std::function<bool()> has_work);

  void on_start(const SyncControlFlags& control_flags) override;
  void on_pause(const SyncControlFlags& control_flags) override;
  void on_resume(const SyncControlFlags& control_flags) override;
  void on_stop(const SyncControlFlags& control_flags) override;

 private:
  struct Components;

  void recover_from_root_inode_mismatch_or_initialize_roots();
  void restore_local_sync_events();

  std::shared_ptr<Components> components_;
};

}  // namespace quarn
