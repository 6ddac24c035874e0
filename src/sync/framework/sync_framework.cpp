/*
 * Builds both halves of a two-way sync engine, one local and one cloud side, and drives them as a
 * single state machine. The constructor wires stores, queues, adapters, monitors and executors in
 * dependency order, then puts stored local events back in the local queue. Start, resume, pause
 * and stop are passed on to the monitors and to a list of listeners, in an order that depends on
 * the direction of the change. The parts live in one shared bundle, which the destructor either
 * takes down in a fixed order or keeps until exit when a thread is still running.
 */
#include "sync/framework/sync_framework.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "log/log.h"
#include "desktop_utils/pair_dict.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/thread.h"
#include "platform/file_manager/file_manager.h"
#include "sync/adapter/local_fs_adapter.h"
#include "sync/adapter/morvik_drive_parts.h"
#include "sync/core/adapter_id.h"
#include "sync/core/authentication_manager.h"
#include "sync/core/communication_watchdog.h"
#include "sync/core/icon_overlay.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/problem_statuses.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "db_model/db_full_disk.h"
#include "sync/core/disk_full_pause.h"
#include "sync/core/retry_condition_manager.h"
#include "sync/core/sync_event_executor.h"
#include "sync/core/sync_event_result.h"
#include "sync/core/sync_execution_controller.h"
#include "sync/framework/connection_uptime.h"
#include "sync/framework/item_status_tracker_initializer.h"
#include "sync/monitor/local/local_fs_monitor.h"
#include "sync/monitor/quarn/quarn_fs_monitor.h"
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/preferences_manager.h"
#include "sync/scanner/quarn/quarn_realtime.h"
#include "sync/sync_progress/sync_progress_manager.h"
#include "table_schemas/item_status.h"
#include "util/lock_rank.h"
#include "util/network/network_layer.h"

namespace quarn {

namespace {

// "local_" and an even number from 0 to 200; "quarn_" and an odd number from 1 to 101.
std::pair<std::string, std::string> draw_adapter_ids() {
  // The prefixes alone keep the two ids apart, and the parity separates the numbers as well. A
  // draw of 7 gives local_14, a draw of 40 gives quarn_41 because the lowest bit is set, and a
  // draw of 41 stays quarn_41.
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> draw(0, 100);
  return {fmt::format("local_{}", 2 * draw(generator)), fmt::format("quarn_{}", draw(generator) | 1)};
}

// Joins two sources: the retry numbers and the name suffix come from the given conflict section,
// the two back-off specs from the process-wide configuration. The waits are stored as integers and
// widened to double here, so a fraction of a second cannot be configured for them.
ConflictRecoveryConfig conflict_recovery_config(const SyncConfig& conflict) {
  const Configuration& configuration = Configuration::get_shared_instance();
  return ConflictRecoveryConfig{
      .max_retry_count = static_cast<int>(conflict.get_int("max_retry_count")),
      .max_retry_wait_time_in_seconds = static_cast<double>(conflict.get_int("max_retry_wait_time_in_seconds")),
      .retry_wait_time = static_cast<double>(conflict.get_int("retry_wait_time")),
      .max_retry_after_wait_time = static_cast<double>(conflict.get_int("max_retry_after_wait_time")),
      .poll_wait_time = static_cast<double>(conflict.get_int("poll_wait_time")),
      .name_suffix = conflict.get_string("name_suffix"),
      .sync_event_rate_limit = configuration.get_backoff_specs("sync_event.rate_limit"),
      .fs_conflict_failure_back_off = configuration.get_backoff_specs("fs_conflict_failure.back_off"),
  };
}

// Reads the limits from the adapter's own execution section, so the two sides can run with
// different numbers of concurrent command and content events.
ExecutorCounts executor_counts(const SyncConfig& config) {
  const auto execution = config.get_config_subset("execution");
  return ExecutorCounts{.command = static_cast<int>(execution->get_int("max_concurrent_command_sync_events")),
                        .content = static_cast<int>(execution->get_int("max_concurrent_content_sync_events"))};
}

std::string flags_text(const SyncControlFlags& flags) { return fmt::format("[{}]", fmt::join(flags, ", ")); }

}  // namespace

// A run mode given by the services wins, but it must be one of the known modes. Without one the
// environment is verified first and then asked, and anything but the desktop environment yields
// GEN4.
std::string sync_framework_run_mode(const SyncFrameworkServices& services) {
  if (services.run_mode) {
    quarn_assert(enum_contains<Modes>(*services.run_mode), "Unknown run mode.");
    return *services.run_mode;
  }
  Environment::verify_mode();
  return std::string(Environment::is_quarn_desktop() ? Modes::QUARN_DESKTOP : Modes::GEN4);
}

// Held through a shared pointer so that a callback can keep a weak reference to it and the
// destructor can hand the whole bundle on. Members are destroyed in reverse order of declaration,
// so a new member belongs after the ones it uses.
struct SyncFramework::Components {
  // Taken by the four control handlers, by append_listener and by has_remaining_work, so the
  // listener list does not change while a control is being passed along it.
  RankedMutex framework_lock{LockLevel::framework};
  std::shared_ptr<SyncFrameworkConfig> config;
  std::string run_mode;
  // This value is replaced in the constructor by the one from the services or the configuration.
  Seconds thread_wait_timeout{5};
  std::string local_id;
  std::string quarn_id;
  std::map<std::string, std::shared_ptr<SyncConfig>> configs;

  std::shared_ptr<LastSyncItemStore> last_sync_item_store;
  std::unique_ptr<QuarnMonitorStateStore> monitor_state_store;
  std::map<std::string, std::shared_ptr<StateStore>> state_stores;
  std::map<std::string, std::shared_ptr<SyncEventQueue>> queues;
  std::shared_ptr<CommunicationWatchdog> watchdog;
  std::unique_ptr<AuthenticationManager> authentication_manager;
  std::map<std::string, std::unique_ptr<FSAdapter>> adapters;
  std::shared_ptr<FSMonitor> local_monitor;
  std::shared_ptr<FSMonitor> quarn_monitor;
  std::unique_ptr<RetryConditionManager> retry_condition_manager;
  std::unique_ptr<SyncExecutionController> execution_controller;
  std::shared_ptr<DiskFullPause> disk_full_pause;  // stops before the execution controller it pauses
  std::unique_ptr<ProblemStatuses> problem_statuses;
  bool item_status_tracker_initialized = false;
  std::unique_ptr<IconOverlayProvider> icon_overlay_provider;
  // These pointers do not own anything. The owners are the members of this struct, and for added
  // listeners the entries of added_listeners, so this list has to be cleared before its owners go.
  std::vector<SyncControlFSM*> listeners;  // the retry condition manager, the execution controller, the added ones
  struct AddedListener {
    std::string name;
    std::shared_ptr<SyncControlFSM> listener;
    // May be empty, in which case the listener counts as having no work.
    std::function<bool()> has_work;
  };
  std::vector<AddedListener> added_listeners;
  std::unique_ptr<BasicSyncProgressManager> progress_manager;
  bool connection_uptime_initialized = false;
  std::unique_ptr<FrameworkProfiler> profiler;  // only while profiling is on

  // Local first, then cloud; the control handlers pass controls on in this order. The pointers are
  // null once the monitors have been reset, which has_live_threads allows for.
  std::vector<FSMonitor*> monitors() const { return {local_monitor.get(), quarn_monitor.get()}; }
  FSMonitor& monitor_of(std::string_view adapter_id) const {
    if (adapter_id == local_id) return *local_monitor;
    if (adapter_id == quarn_id) return *quarn_monitor;
    throw std::out_of_range(fmt::format("No adapter {}", adapter_id));
  }
  // Turns a failed lookup into an empty result. The exception for an unknown adapter id is caught
  // here too, so callers cannot tell an unknown adapter from an item without a path.
  std::optional<std::string> path_of(std::string_view adapter_id, const NativeID& native_id) const {
    try {
      return monitor_of(adapter_id).get_path_for_native_id(native_id);
    } catch (const std::exception& error) {
      QLOG_DEBUG("Cannot get a path for native_id {} (adapter_id: {}) due to {}: {}", to_string(native_id), adapter_id,
                 typeid(error).name(), error.what());
      return std::nullopt;
    }
  }
};

SyncFramework::SyncFramework(std::vector<FSAdapterInfo> adapter_info_list,
                             std::vector<std::shared_ptr<SyncConfig>> adapter_config_list,
                             std::shared_ptr<SyncFrameworkConfig> sync_framework_config, Oracle& oracle,
                             SyncFrameworkServices services)
    : SyncControlFSM("SyncFramework"), components_(std::make_shared<Components>()) {
  Components& c = *components_;
  // Both lists are positional: index 0 is the local side and index 1 the cloud side. The checks
  // come before anything is moved out of the arguments.
  quarn_assert(sync_framework_config != nullptr, "A framework configuration is required.");
  quarn_assert(adapter_info_list.size() == 2 && adapter_config_list.size() == 2,
               "The framework takes two adapters, local first.");
  c.config = std::move(sync_framework_config);
  QLOG_INFO("SyncFramework initializing. \n{}", c.config->to_string());
  c.run_mode = sync_framework_run_mode(services);
  // An explicit timeout from the services takes precedence over the configured one. The same value
  // is later given to the queues and the execution controller, and it is the overall deadline in
  // on_stop.
  c.thread_wait_timeout = services.thread_wait_timeout.value_or(
      Seconds(Configuration::get_shared_instance().get_double("client.thread_wait_timeout")));

  // Adapter ids, names and item-state classes.
  std::tie(c.local_id, c.quarn_id) = draw_adapter_ids();
  const std::array<std::string, 2> ids{c.local_id, c.quarn_id};
  std::map<std::string, FSAdapterInfo> infos;
  // Ties each list position to its drawn id; from here on the parts are looked up by id instead of
  // by index. The null check reads the stored pointer because the argument has already been moved
  // from.
  for (std::size_t i = 0; i < 2; ++i) {
    infos.emplace(ids[i], std::move(adapter_info_list[i]));
    c.configs[ids[i]] = std::move(adapter_config_list[i]);
    quarn_assert(c.configs[ids[i]] != nullptr, "Every adapter needs its configuration.");
  }
  set_adapter_names({{c.local_id, infos.at(c.local_id).name}, {c.quarn_id, infos.at(c.quarn_id).name}});

  // Stores.
  c.last_sync_item_store = std::make_shared<LastSyncItemStore>(
      PairDict<std::string, std::string_view>({c.local_id, infos.at(c.local_id).item_state_class},
                                             {c.quarn_id, infos.at(c.quarn_id).item_state_class}),
      c.config->get_string("db_sys_path"));
  c.monitor_state_store = std::make_unique<QuarnMonitorStateStore>(c.config->get_string("monitor_state_db_sys_path"),
                                                                   std::make_shared<QuarnNativeStateTableCodec>());
  // The local side gets a persistent store only when that is switched on; otherwise a no-op store
  // takes its place, so later code needs no null checks. The receiver is passed only when the
  // drive services exist.
  c.state_stores[c.local_id] =
      uses_local_state_store()
          ? std::shared_ptr<StateStore>(make_local_state_store(
                c.local_id, FileManager::get_file_sys_path(FileType::LOCAL_STATE_STORE_DATABASE_FILE),
                services.drive ? services.drive->fle_processed_receiver : nullptr))
          : std::make_shared<NoOpStateStore>(c.local_id);
  // The cloud side gets the no-op store in either case, which is why only local events are
  // restored at the end of construction.
  c.state_stores[c.quarn_id] = std::make_shared<NoOpStateStore>(c.quarn_id);
  // Has to come before the root check further down: that check looks at the number of synced
  // items, and after a reset it must see the emptied store and write the root items afresh.
  if (c.config->get_bool("reset_db")) {
    c.last_sync_item_store->delete_all_data();
    c.monitor_state_store->delete_all_data();
    for (const auto& id : ids) c.state_stores[id]->delete_all_data();
  }

  // Queues, the watchdog and the authentication manager.
  for (const auto& id : ids) {
    // Each queue is given the state store of its own side, so the stores have to exist before this
    // loop.
    SyncEventQueue::Options options;
    options.state_store = c.state_stores[id];
    options.thread_wait_timeout = c.thread_wait_timeout;
    c.queues[id] = SyncEventQueue::create(id, std::move(options));
  }
  // Created before the adapters, because their offline callback refers to it. The online checks go
  // the other way and need the adapters, so they are registered after both have been built.
  c.watchdog = std::make_shared<CommunicationWatchdog>();
  {
    std::map<std::string, ConfigChangeSource*> fs_configs;
    // An adapter that names no authentication key gets no entry here, rather than an empty one.
    std::map<std::string, std::string> keys;
    for (const auto& id : ids) {
      fs_configs[id] = c.configs[id].get();
      if (infos.at(id).authentication_config_key) keys[id] = *infos.at(id).authentication_config_key;
    }
    c.authentication_manager = std::make_unique<AuthenticationManager>(fs_configs, keys);
  }

  // The adapters, local first.
  auto api_options = services.quarn_api_options;
  quarn_assert(api_options != nullptr && api_options->session != nullptr,
               "The cloud side needs the session of the signed-in user.");
  // Fills in a missing mode on a copy, so the options object shared with the caller stays
  // unchanged. GEN4 selects the gen4 mode and any other run mode selects the drive mode.
  if (api_options->mode == nullptr) {
    auto with_mode = std::make_shared<QuarnServerAPIOptions>(*api_options);
    with_mode->mode = c.run_mode == Modes::GEN4 ? &QuarnServerAPIMode::gen4() : &QuarnServerAPIMode::drive();
    api_options = std::move(with_mode);
  }
  // Weak, so the adapters' callback does not prolong the watchdog's life; a late call after it has
  // gone does nothing.
  std::weak_ptr<CommunicationWatchdog> watchdog = c.watchdog;
  // A plain pointer is enough for the callback: the manager is declared before the adapter map and
  // the destructor clears that map first, so the manager outlives the adapters held there.
  AuthenticationManager* authentication_manager = c.authentication_manager.get();
  const QuarnFSAdapterArguments quarn_arguments{
      .notify_communication_offline_callback =
          [watchdog](const std::string& adapter_id) {
            if (const auto held = watchdog.lock()) held->notify_communication_offline(adapter_id);
          },
      .notify_authentication_failed_callback =
          [authentication_manager](const std::string& adapter_id, const std::string& access_token) {
            authentication_manager->notify_authentication_failed(adapter_id, access_token);
          },
      .oracle = &oracle,
      .api_options = api_options,
      .realtime_options = services.realtime_options,
  };
  for (const auto& id : ids) {
    // Both adapters share one last-sync store, while the queue, state store and configuration
    // belong to the side being built. The content cache goes to the local adapter alone.
    FSAdapterArguments arguments{.fs_adapter_id = id,
                                 .config = c.configs[id],
                                 .last_sync_item_store = c.last_sync_item_store,
                                 .sync_event_queue = c.queues[id],
                                 .state_store = c.state_stores[id],
                                 .content_cache = id == c.local_id ? services.local_content_cache : nullptr,
                                 .drive = services.drive};
    // The factory from the adapter info builds the adapter. Both factories receive the cloud
    // arguments, so the two share one signature.
    c.adapters[id] = infos.at(id).adapter_class(std::move(arguments), quarn_arguments);
  }
  c.local_monitor = c.adapters[c.local_id]->monitor();
  c.quarn_monitor = c.adapters[c.quarn_id]->monitor();
  {
    std::map<std::string, CommunicationWatchdog::OnlineCheck> checks;
    for (const auto& id : ids) {
      std::shared_ptr<FSSyncAPI> api = c.adapters[id]->sync_api();
      // The check holds the API by shared pointer, captured by value, so it stays callable for as
      // long as the watchdog keeps it.
      checks[id] = [api] { return api->is_fs_online(); };
    }
    c.watchdog->register_check_communication_online_callbacks(std::move(checks));
  }

  // Retries, results and execution.
  const auto conflict = c.config->get_config_subset("conflict");
  // Without a factory the profiler stays null, and start and stop test for that.
  if (services.make_profiler) c.profiler = services.make_profiler();
  // The three pairs below are keyed by the same two ids and are handed to several consumers, so
  // the retry, result and execution parts work on the same queues, monitors and APIs.
  const PairDict<std::string, std::shared_ptr<SyncEventQueue>> queues({c.local_id, c.queues[c.local_id]},
                                                                      {c.quarn_id, c.queues[c.quarn_id]});
  const PairDict<std::string, std::shared_ptr<SyncSideMonitor>> monitors({c.local_id, c.local_monitor},
                                                                        {c.quarn_id, c.quarn_monitor});
  const PairDict<std::string, std::shared_ptr<SyncSideAPI>> apis({c.local_id, c.adapters[c.local_id]->sync_api()},
                                                                 {c.quarn_id, c.adapters[c.quarn_id]->sync_api()});
  c.retry_condition_manager =
      std::make_unique<RetryConditionManager>(queues, monitors, Seconds(static_cast<double>(conflict->get_int("poll_wait_time"))));
  // The cast is unchecked: the first adapter info must produce a LocalFSAdapter, since its file
  // system object is needed for the result context.
  const auto& local_adapter = static_cast<const LocalFSAdapter&>(*c.adapters[c.local_id]);
  auto result_context = std::make_shared<const SyncEventResultContext>(SyncEventResultContext{
      .config = conflict_recovery_config(*conflict),
      .last_sync_item_store = c.last_sync_item_store,
      .fs_adapter_ids = {c.local_id, c.quarn_id},
      .fs_monitors = monitors,
      .sync_event_queues = queues,
      .fs_sync_apis = apis,
      .local_os_fs = local_adapter.local_os_fs(),
  });
  // The result context is wrapped in a factory inside the executor context, so it has to be
  // complete first. The monitors serve a second role here as the item shadows the executors
  // consult.
  auto executor_context = std::make_shared<const SyncEventExecutorContext>(SyncEventExecutorContext{
      .fs_sync_apis = apis,
      .last_sync_item_store = c.last_sync_item_store,
      .sync_event_result_factory = std::make_shared<const SyncEventResultFactory>(std::move(result_context)),
      .logical_item_shadows = monitors,
      .respect_lock = [](const std::optional<LockState>& lock_state) { return respect_lock(lock_state); },
  });
  // Each side gets its own concurrency limits. For example, a local configuration with 4 command
  // and 2 content events leads to those counts for the local id, whatever the cloud configuration
  // says.
  c.execution_controller = std::make_unique<SyncExecutionController>(
      FSExecutionConfig{{c.local_id, executor_counts(*c.configs[c.local_id])},
                        {c.quarn_id, executor_counts(*c.configs[c.quarn_id])}},
      queues, std::move(executor_context), c.quarn_id,
      SyncExecutionController::Options{.thread_wait_timeout = c.thread_wait_timeout});

  // The problem list and the overlay configuration below are given this same path, so both work on
  // one database.
  const std::string icon_db_sys_path = c.config->get_string("icon_db_sys_path");
  c.problem_statuses = std::make_unique<ProblemStatuses>(icon_db_sys_path);
  c.problem_statuses->show_dependencies(true);

  // The overlay readers' sync root: the first configuration that holds one (the local one).
  std::string sync_root_sys_path;
  for (const auto& id : ids) {
    const SyncConfig& config = *c.configs[id];
    // The schema is asked before the value, so a configuration that does not know this key is
    // skipped instead of being read. An empty value is passed over as well, and the next side is
    // tried.
    if (config.schema().contains("sync_root_sys_path") && !config.get_string("sync_root_sys_path").empty()) {
      sync_root_sys_path = config.get_string("sync_root_sys_path");
      break;
    }
  }
  quarn_assert(!sync_root_sys_path.empty(), "No sync root path in any fs_adapter configs");
  ItemStatusConfiguration::set_root_path(icon_db_sys_path, sync_root_sys_path);

  if (c.config->get_bool("serialize_network_requests")) {
    QLOG_DEBUG("serialize network requests");
    NetworkLayer::set_serialize_requests_mode(true);
  }

  // Runs before the monitors are initialized, so the root items in the store have been checked,
  // and written again where needed, by that point.
  recover_from_root_inode_mismatch_or_initialize_roots();

  for (FSMonitor* monitor : c.monitors()) monitor->initialize();

  // Comes after the monitors are initialized because it takes both of them and turns ids into
  // paths through path_of, which asks a monitor.
  ItemStatusTrackerInitializer(c.local_monitor.get(), c.quarn_monitor.get(), c.local_id, c.quarn_id,
                               c.last_sync_item_store.get(),
                               // The components, not the framework: they may outlive it (see the destructor).
                               [components = std::weak_ptr<const Components>(components_)](
                                   std::string_view adapter_id, const NativeID& native_id) -> std::optional<std::string> {
                                 const auto held = components.lock();
                                 return held ? held->path_of(adapter_id, native_id) : std::nullopt;
                               })
      .initialize_item_status_tracker();
  c.item_status_tracker_initialized = true;

  // The overlay provider keeps this plain pointer, so the destructor drops the provider before it
  // lets go of the monitor.
  FSMonitor* local_monitor = c.local_monitor.get();
  c.icon_overlay_provider = std::make_unique<IconOverlayProvider>(
      c.local_id, [local_monitor](const NativeID& native_id) { return local_monitor->contains_native_id(native_id); },
      ItemStatusTracker::get_shared_instance());

  // A database that finds its disk full pauses the executors until there is room again.
  SyncExecutionController* controller = c.execution_controller.get();
  // The pause and the resume use the same reason, so the resume lifts the pause made here. The
  // callback holds the controller by plain pointer; for that reason the destructor resets this
  // object before the controller.
  c.disk_full_pause = std::make_shared<DiskFullPause>(DiskFullPause::Options{.on_change = [controller](bool full) {
    if (full) {
      controller->register_pause("", kDiskFullPauseReason);
    } else {
      controller->register_resume("", kDiskFullPauseReason);
    }
  }});
  set_db_full_disk_listener(c.disk_full_pause);

  // The order matters: controls reach the listeners from front to back, so on a stop the disk-full
  // watcher ends before the controller it calls. Added listeners come after these three.
  c.listeners = {c.disk_full_pause.get(), c.retry_condition_manager.get(), c.execution_controller.get()};

  // The progress manager does not keep the store alive; once the store is gone the count reads as
  // 0.
  std::weak_ptr<LastSyncItemStore> store = c.last_sync_item_store;
  c.progress_manager = SyncProgressManager(
      {c.local_id, c.quarn_id},
      [store]() -> std::int64_t {
        const auto held = store.lock();
        return held ? held->get_synced_item_count() : 0;
      },
      services.migration);

  ConnectionUptime::init_shared_instance();
  c.connection_uptime_initialized = true;

  // Last, because restoring uses the local monitor's id mapping, the shared status tracker and the
  // local queue, which are all set up by now.
  restore_local_sync_events();
}

// Stops the engine if it was started and has not reached its final state yet. Errors are logged
// and swallowed, since an exception leaving a destructor would end the process. What happens next
// depends on whether the stop really ended the threads.
SyncFramework::~SyncFramework() {
  Components& c = *components_;
  try {
    if (has_started() && control_state() != SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN)
      control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
  } catch (const std::exception& error) {
    QLOG_ERROR("Stopping the sync framework on its destruction failed: {}", error.what());
  }
  if (has_live_threads()) {
    // A stop gave up on a thread that still uses the engine: the whole graph (and the singletons
    // the threads reach) stays for the rest of the process.
    QLOG_WARNING("Sync framework threads outlived the stop; keeping the engine alive until exit.");
    // The list is allocated and never deleted, so static destruction at exit does not tear down an
    // engine whose threads may still run. The mutex covers several frameworks being destroyed at
    // the same time.
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<std::shared_ptr<Components>>();
    std::lock_guard lock(kept_mutex);
    // Moving the shared pointer leaves the bundle itself in place, so the plain pointers between
    // its parts stay valid. The early return skips the resets below, including those of the shared
    // singletons.
    kept->push_back(std::move(components_));
    return;
  }
  // Users go before what they use. The overlay provider was given the shared tracker and a monitor
  // pointer, so it goes before both are released; the listener list goes before the objects it
  // points to; the disk-full watcher goes before the controller.
  c.icon_overlay_provider.reset();
  c.problem_statuses.reset();
  if (c.item_status_tracker_initialized) ItemStatusTracker::reset_shared_instance();
  if (c.connection_uptime_initialized) ConnectionUptime::reset_shared_instance();
  c.progress_manager.reset();
  c.listeners.clear();
  c.disk_full_pause.reset();
  c.execution_controller.reset();
  c.retry_condition_manager.reset();
  c.added_listeners.clear();
  c.local_monitor.reset();
  c.quarn_monitor.reset();
  c.adapters.clear();
  // Releases what is left, such as queues, stores, the watchdog and the authentication manager, in
  // reverse order of declaration. Weak references held by callbacks find nothing from here on.
  components_.reset();
}

// Takes shared ownership of the listener and lets it follow later controls. Nothing is replayed: a
// listener added after the start is not started by this call.
void SyncFramework::append_listener(std::string name, std::shared_ptr<SyncControlFSM> listener,
                                    std::function<bool()> has_work) {
  Components& c = *components_;
  quarn_assert(listener != nullptr, "A listener of the framework must exist.");
  std::lock_guard lock(c.framework_lock);
  // The plain pointer is taken before the shared pointer is moved into the owning list; the other
  // way round it would be null.
  c.listeners.push_back(listener.get());
  c.added_listeners.push_back({std::move(name), std::move(listener), std::move(has_work)});
}

// ---- Construction steps -------------------------------------------------------------------------

void SyncFramework::recover_from_root_inode_mismatch_or_initialize_roots() {
  Components& c = *components_;
  auto persist_roots = [&] {
    QLOG_DEBUG("initialize root nodes");
    c.last_sync_item_store->persist_root_item_states(
        ItemStatePair({c.local_id, c.adapters[c.local_id]->get_root_item_state()},
                      {c.quarn_id, c.adapters[c.quarn_id]->get_root_item_state()}));
  };
  // With no synced items there is nothing worth comparing, so both roots are simply written. This
  // covers a first run and a run after a database reset.
  if (c.last_sync_item_store->get_synced_item_count() == 0) {
    persist_roots();
    return;
  }
  // The stored local root's inode against the sync folder's, which the sync-folder component keeps
  // in the preferences when the folder is made again.
  const LocalItemID root_item_id = c.configs[c.local_id]->get_int("root_item_id");
  // Stays empty when the root is not stored or its native id is not a local one; the comparison
  // below then counts as a mismatch.
  std::optional<std::uint64_t> stored_inode;
  if (const auto root = c.last_sync_item_store->get_item_state_by_item_id(c.local_id, ItemID(root_item_id))) {
    if (const auto native_id = native_id_of(*root); native_id && std::holds_alternative<LocalNativeID>(*native_id))
      stored_inode = std::get<LocalNativeID>(*native_id).inode;
  }
  const std::optional<std::int64_t> current_inode = get_preference(PreferenceKey::SYNC_DIRECTORY_INODE).int64();
  // The inode is unsigned in the item state and signed in the preferences, so it is cast before
  // comparing. A stored 512 against 512 keeps the roots, 512 against 734 writes them again, and a
  // missing value on either side, or on both, also writes them again.
  const bool same = stored_inode && current_inode && static_cast<std::int64_t>(*stored_inode) == *current_inode;
  if (!same) {
    QLOG_WARNING("The sync folder's inode changed from {} to {}; storing the root items again.",
                 stored_inode ? std::to_string(*stored_inode) : "none",
                 current_inode ? std::to_string(*current_inode) : "none");
    persist_roots();
  }
}

void SyncFramework::restore_local_sync_events() {
  Components& c = *components_;
  const SyncEvents stored = c.state_stores[c.local_id]->get_stored_sync_events();
  if (stored.empty()) {
    QLOG_DEBUG("Sync Event Rehydration: Nothing to rehydrate");
    return;
  }
  // Relies on the local side's monitor being a LocalFSMonitor; the cast does not check it.
  auto& local_monitor = static_cast<LocalFSMonitor&>(*c.local_monitor);
  for (const auto& event : stored) {
    // The call also brings the monitor's id mapping up to date with the event. A false result
    // means the monitor already reflects the change, so the event is deleted from the store and
    // not queued; otherwise it would be read again at the next construction.
    if (!local_monitor.update_id_mapper_with_restored_event(*event)) {
      QLOG_DEBUG("Sync Event Rehydration: Dropping restored sync event - already reflected in local monitor: {}",
                 event->to_string_without_edges());
      c.state_stores[c.local_id]->remove_sync_event(*event);
      continue;
    }
    // Tracking starts before the event is queued, so the tracker knows the number by the time the
    // event can be handled. Events whose new source state has no native id are queued without
    // tracking.
    if (const auto native_id = native_id_of(*event->new_source_item_state())) {
      ItemStatusTracker::get_shared_instance().start_tracking(event->tracking_number(), *native_id,
                                                              event->source_fs_adapter_id());
    }
    QLOG_DEBUG("Sync Event Rehydration: {}", event->to_string_without_edges());
    // The flag tells the queue that this event came from the state store rather than from a
    // monitor.
    c.queues[c.local_id]->put_sync_event(event, /*is_restored_event=*/true);
  }
}

// ---- Control ------------------------------------------------------------------------------------

void SyncFramework::on_start(const SyncControlFlags& control_flags) {
  Components& c = *components_;
  std::lock_guard lock(c.framework_lock);
  if (c.profiler) c.profiler->start_profiling();
  // The watchdog goes first, so it is running before the monitors and executors begin their work,
  // and on_stop ends it last. The listeners follow the monitors.
  c.watchdog->control(SyncControl::START, control_flags);
  for (FSMonitor* monitor : c.monitors()) monitor->control(SyncControl::START, control_flags);
  for (SyncControlFSM* listener : c.listeners) listener->control(SyncControl::START, control_flags);
}

void SyncFramework::on_resume(const SyncControlFlags& control_flags) {
  Components& c = *components_;
  std::lock_guard lock(c.framework_lock);
  QLOG_INFO("Resume sync framework. {}", flags_text(control_flags));
  // Monitors before listeners, as on start. The watchdog is not touched by pause or resume.
  for (FSMonitor* monitor : c.monitors()) monitor->control(SyncControl::RESUME, control_flags);
  for (SyncControlFSM* listener : c.listeners) listener->control(SyncControl::RESUME, control_flags);
}

void SyncFramework::on_pause(const SyncControlFlags& control_flags) {
  Components& c = *components_;
  std::lock_guard lock(c.framework_lock);
  QLOG_INFO("Pause sync framework. {}", flags_text(control_flags));
  // The reverse of resume: the listeners, among them the execution controller, are paused before
  // the monitors that feed them.
  for (SyncControlFSM* listener : c.listeners) listener->control(SyncControl::PAUSE, control_flags);
  for (FSMonitor* monitor : c.monitors()) monitor->control(SyncControl::PAUSE, control_flags);
}

void SyncFramework::on_stop(const SyncControlFlags& control_flags) {
  Components& c = *components_;
  std::lock_guard lock(c.framework_lock);
  QLOG_INFO("Stop sync framework. {}", flags_text(control_flags));
  // Every wait and join below counts against one deadline.
  const JoinDeadline deadline(c.thread_wait_timeout);
  if (c.profiler) c.profiler->stop_profiling();
  ItemStatusConfiguration::stop_icon_display();
  // To finish the work, the sources have to stop first: the monitors end, the queues drain while
  // the executors still run, and then the listeners stop. Stopping the executors first would leave
  // nobody to empty the queues.
  if (std::ranges::find(control_flags, SyncControlFlag::WAIT_FOR_FINISH_WORK) != control_flags.end()) {
    for (FSMonitor* monitor : c.monitors()) monitor->control(SyncControl::STOP, control_flags);
    for (const auto& id : fs_adapter_ids()) c.queues[id]->wait_on_no_remaining_work(*JoinDeadline::remaining());
    for (SyncControlFSM* listener : c.listeners) listener->control(SyncControl::STOP, control_flags);
  } else {
    // Without that flag the listeners stop at once, and events still in the queues are not waited
    // for.
    for (SyncControlFSM* listener : c.listeners) listener->control(SyncControl::STOP, control_flags);
    for (FSMonitor* monitor : c.monitors()) monitor->control(SyncControl::STOP, control_flags);
  }
  c.watchdog->control(SyncControl::STOP, control_flags);
}

// ---- Queries ------------------------------------------------------------------------------------

const std::string& SyncFramework::local_fs_adapter_id() const { return components_->local_id; }
const std::string& SyncFramework::quarn_fs_adapter_id() const { return components_->quarn_id; }
std::vector<std::string> SyncFramework::fs_adapter_ids() const { return {components_->local_id, components_->quarn_id}; }

// True as soon as one source reports work: monitors first, then queues, then added listeners. The
// built-in listeners are not asked. It holds the framework lock, so it waits while a control is
// being passed on.
bool SyncFramework::has_remaining_work() {
  Components& c = *components_;
  std::lock_guard lock(c.framework_lock);
  for (FSMonitor* monitor : c.monitors())
    if (monitor->has_work()) return true;
  for (const auto& [id, queue] : c.queues)
    if (queue->has_work()) return true;
  for (const auto& added : c.added_listeners)
    if (added.has_work && added.has_work()) return true;
  return false;
}

// Gives each pair of path and reason once, in the order it first appears. If a.txt is listed with
// reasons X, Y and X again, the result has two entries. A runtime error is logged and ends the
// read, and the pairs gathered up to then are returned.
std::vector<std::pair<std::string, std::string>> SyncFramework::problem_items() {
  std::vector<std::pair<std::string, std::string>> items;
  std::set<std::pair<std::string, std::string>> seen;
  try {
    for (const ProblemTuple& problem : components_->problem_statuses->all()) {
      std::pair<std::string, std::string> item{problem.path, problem.item_status_reason};
      if (seen.insert(item).second) items.push_back(std::move(item));
    }
  } catch (const std::runtime_error& error) {
    QLOG_DEBUG("The problem list changed while it was read: {}", error.what());
  }
  return items;
}

// Unlike problem_items this keeps repeated pairs and asks for ascending order. A runtime error
// while reading gives an empty list, so an empty result does not prove that there are no problems.
std::vector<ProblemTuple> SyncFramework::problem_tuples() {
  try {
    return components_->problem_statuses->all(ProblemSortDirection::ASCENDING);
  } catch (const std::runtime_error& error) {
    QLOG_DEBUG("The problem list changed while it was read: {}", error.what());
    return {};
  }
}

std::int64_t SyncFramework::problem_reason_count(std::string_view item_status_reason) const {
  return components_->problem_statuses->get_problem_reason_count(item_status_reason);
}

std::int64_t SyncFramework::last_sync_item_count() const {
  return components_->last_sync_item_store->get_synced_item_count();
}

namespace {

// The cloud counterpart in the last-sync store of a local item id, or none.
std::optional<QuarnItemInfo> quarn_info_for_local_item_id(const LastSyncItemStore& store, const std::string& local_id,
                                                          const ItemID& item_id) {
  const auto quarn_state = store.get_opposite_item_state_by_item_id(local_id, item_id);
  if (!quarn_state) return std::nullopt;
  const auto quarn_item_id = quarn_state->item_id();
  // An item id can hold other kinds than the cloud one; without this check the std::get below
  // would throw.
  if (!quarn_item_id || !std::holds_alternative<QuarnItemID>(*quarn_item_id)) return std::nullopt;
  // Stays empty when the parent is unknown or not a cloud id; the item is still returned.
  std::optional<std::string> parent_id;
  if (const auto parent = quarn_state->parent_item_id(); parent && std::holds_alternative<QuarnItemID>(*parent))
    parent_id = std::get<QuarnItemID>(*parent).quarn_id;
  // An item whose type is not known is reported as a file.
  return QuarnItemInfo{quarn_state->item_type().value_or(ItemType::FILE), std::get<QuarnItemID>(*quarn_item_id).quarn_id,
                       parent_id};
}

}  // namespace

// Takes two steps: the local monitor maps the native id to an item id, and the last-sync store
// gives the cloud item paired with it. An item missing from either one yields no result, for
// instance a file that has not been synced yet.
std::optional<QuarnItemInfo> SyncFramework::quarn_info_for_local_native_id(const LocalNativeID& native_id) const {
  const Components& c = *components_;
  const std::optional<ItemID> item_id = c.local_monitor->item_id_for_native_id(NativeID(native_id));
  return item_id ? quarn_info_for_local_item_id(*c.last_sync_item_store, c.local_id, *item_id) : std::nullopt;
}

// The same lookup starting from an inode and an item type; only the first step, in the monitor,
// differs.
std::optional<QuarnItemInfo> SyncFramework::quarn_info_for_local_inode(std::uint64_t inode, int native_item_type) const {
  const Components& c = *components_;
  const std::optional<ItemID> item_id = c.local_monitor->item_id_for_inode(inode, native_item_type);
  return item_id ? quarn_info_for_local_item_id(*c.last_sync_item_store, c.local_id, *item_id) : std::nullopt;
}

// The opposite direction. The cloud id serves directly as the item id, so no monitor is needed for
// the first step; the store gives the local counterpart, and the local monitor then turns its
// native id into a path. A gap at any step gives an empty result.
std::optional<std::string> SyncFramework::local_path_from_quarn_native_id(const QuarnNativeID& quarn_native_id) const {
  const Components& c = *components_;
  const auto local_state = c.last_sync_item_store->get_opposite_item_state_by_item_id(c.quarn_id, ItemID(quarn_native_id));
  if (!local_state) return std::nullopt;
  const auto native_id = native_id_of(*local_state);
  if (!native_id) return std::nullopt;
  return get_path_from_adapter_id_and_native_id(c.local_id, *native_id);
}

std::optional<std::string> SyncFramework::get_path_from_adapter_id_and_native_id(std::string_view adapter_id,
                                                                                 const NativeID& native_id) const {
  return components_->path_of(adapter_id, native_id);
}

std::optional<std::int64_t> SyncFramework::get_time_remaining() const {
  return components_->progress_manager->get_time_remaining();
}

BasicSyncProgressManager& SyncFramework::sync_progress_manager() const { return *components_->progress_manager; }

std::tuple<std::size_t, std::int64_t, std::optional<std::int64_t>> SyncFramework::get_network_activity(
    std::string_view activity_type) const {
  const Components& c = *components_;
  // Activity is kept per source side: uploads start from local changes and are found under the
  // local id. Any other activity type is answered with the cloud side's numbers.
  return c.progress_manager->network_activity(activity_type == NetworkActivityType::UPLOADS ? c.local_id : c.quarn_id);
}

const IconOverlayProvider& SyncFramework::icon_overlay_provider() const { return *components_->icon_overlay_provider; }

void SyncFramework::set_file_system_state() { components_->quarn_monitor->set_file_system_state(); }

// An id that is not one of the two drawn at construction throws std::out_of_range, here and in
// sync_event_queue. The references these accessors return are valid only while the framework keeps
// its parts.
FSAdapter& SyncFramework::adapter(std::string_view adapter_id) const {
  return *components_->adapters.at(std::string(adapter_id));
}
SyncEventQueue& SyncFramework::sync_event_queue(std::string_view adapter_id) const {
  return *components_->queues.at(std::string(adapter_id));
}
LastSyncItemStore& SyncFramework::last_sync_item_store() const { return *components_->last_sync_item_store; }
SyncExecutionController& SyncFramework::execution_controller() const { return *components_->execution_controller; }
CommunicationWatchdog& SyncFramework::communication_watchdog() const { return *components_->watchdog; }

// Decides in the destructor between tearing the engine down and keeping it for the rest of the
// process. Each part is tested for null before it is asked.
bool SyncFramework::has_live_threads() const {
  const Components& c = *components_;
  if (c.execution_controller && c.execution_controller->has_live_executors()) return true;
  for (FSMonitor* monitor : c.monitors())
    if (monitor && monitor->has_running_thread()) return true;
  return (c.watchdog && c.watchdog->has_running_thread()) ||
         (c.retry_condition_manager && c.retry_condition_manager->has_running_thread()) ||
         (c.disk_full_pause && c.disk_full_pause->has_running_thread());
}

std::optional<DebugMap> SyncFramework::_debug_get_subcomponents() const {
  const Components& c = *components_;
  DebugMap map;
  map.emplace_back("local_monitor", c.local_monitor.get());
  map.emplace_back("quarn_monitor", c.quarn_monitor.get());
  // Uses at() because the components are const here and operator[] could insert an entry. The keys
  // contain the drawn ids, for example local_14_queue, so they can differ from one run to the
  // next.
  for (const auto& id : fs_adapter_ids()) map.emplace_back(id + "_queue", c.queues.at(id)->to_string());
  DebugList executors;
  for (auto& name : c.execution_controller->executor_names()) executors.emplace_back(std::move(name));
  map.emplace_back("execution_controller", std::move(executors));
  map.emplace_back("retry_condition_manager", std::string(c.retry_condition_manager->control_state()));
  map.emplace_back("last_sync_item_store", c.last_sync_item_store->get_diagnostic_state(true).dump());
  // Added listeners appear under the names they were registered with, next to the fixed keys
  // above.
  for (const auto& added : c.added_listeners) map.emplace_back(added.name, std::string(added.listener->control_state()));
  return map;
}

}  // namespace quarn
