/*
 * Builds the cloud side of the sync engine for two run modes. A common base makes the cloud API
 * facade and gathers what both modes' monitors need: the root item, the database path, the stream
 * options and callbacks into the sync event queue. Each mode's class adds its own monitor and sync
 * API, and its constructor calls build() last, when the base and its facade are ready. A lookup by
 * run mode hands out the factory for the matching class.
 */
#include "sync/adapter/quarn_fs_adapter.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "desktop_utils/quarn_assert.h"
#include "sync/adapter/item_state_to_native_state.h"
#include "sync/adapter/morvik_drive_parts.h"
#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/adapter/quarn_olvec_native_state_source.h"
#include "sync/fs_sync_api/quarn_fs_sync_api.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "sync/monitor/quarn/gen4/gen4_quarn_fs_monitor.h"
#include "sync/monitor/quarn/morvik/morvik_quarn_fs_monitor.h"

namespace quarn {

namespace {

// The facade of the adapter: the given session, network and mode, with callbacks that name the side.
std::shared_ptr<QuarnServerAPI> make_quarn_api(const std::string& fs_adapter_id, const QuarnFSAdapterArguments& quarn) {
  quarn_assert(static_cast<bool>(quarn.notify_communication_offline_callback), "Callable was not specified.");
  quarn_assert(quarn.api_options != nullptr, "The cloud adapter needs the options of its cloud API facade.");
  // The facade's callbacks hold copies, not references into `quarn`, because the facade outlives
  // this call.
  auto offline = quarn.notify_communication_offline_callback;
  auto authentication_failed = quarn.notify_authentication_failed_callback;
  return std::make_shared<QuarnServerAPI>(
      [offline, fs_adapter_id] { offline(fs_adapter_id); },
      [authentication_failed, fs_adapter_id](const std::string& access_token) {
        // The authentication callback is optional, unlike the offline one asserted above; calling
        // an empty std::function would throw.
        if (authentication_failed) authentication_failed(fs_adapter_id, access_token);
      },
      /*force_preflight_checks_until_sync_status_complete=*/true, *quarn.api_options);
}

}  // namespace

// The base takes over `arguments` first, so fs_adapter_id() can already be asked when the facade
// is made. Missing realtime options become the defaults.
QuarnFSAdapter::QuarnFSAdapter(FSAdapterArguments arguments, const QuarnFSAdapterArguments& quarn)
    : FSAdapter(std::move(arguments)),
      oracle_(quarn.oracle),
      realtime_options_(quarn.realtime_options ? *quarn.realtime_options : QuarnRealtimeOptions{}),
      quarn_api_(make_quarn_api(fs_adapter_id(), quarn)) {
  quarn_assert(oracle_ != nullptr, "The cloud adapter needs the question broker.");
}

// The setting is a pair whose id may be a string or an integer: both ["5012", 1] and [5012, 1]
// give the item id ("5012", 1). A pair with fewer than two elements throws from at().
QuarnItemID QuarnFSAdapter::root_item_id() const {
  const nlohmann::json pair = config().get("root_item_id");
  const nlohmann::json& id = pair.at(0);
  const std::string quarn_id = id.is_string() ? id.get<std::string>() : std::to_string(id.get<std::int64_t>());
  return QuarnItemID(quarn_id, pair.at(1).get<int>());
}

// Made from the configuration alone, with no request to the service.
std::shared_ptr<const ItemState> QuarnFSAdapter::get_root_item_state() const {
  return QuarnItemState::make({.item_id = root_item_id(),
                               .item_type = ItemType::FOLDER,
                               .parent_item_id = std::nullopt,
                               .name = "",
                               .owner_id = config().get_string("root_owner_id"),
                               .checksum = std::string(),
                               .size = 0,
                               .is_deleted = false,
                               .lock_state = std::nullopt});
}

QuarnFSMonitorArguments QuarnFSAdapter::quarn_monitor_arguments() const {
  // The monitor's callbacks hold the queue weakly, so they neither prolong its life nor form an
  // ownership cycle with it.
  std::weak_ptr<SyncEventQueue> queue = arguments().sync_event_queue;
  return QuarnFSMonitorArguments{
      .monitor = monitor_arguments(ItemID(root_item_id()), std::make_unique<QuarnNativeIDItemIDMapper>()),
      .api = quarn_api(),
      .monitor_db_path = config().get_string("monitor_db_sys_path"),
      .codec = std::make_shared<QuarnNativeStateTableCodec>(),
      .filter_config = {.buffer_wait_time = config().get_double("event_filter.buffer_wait_time")},
      .items_with_pending_sync_events =
          [queue] {
            // Locking the weak pointer keeps the queue alive while it is read; a queue already
            // gone counts as having nothing pending.
            const auto held = queue.lock();
            return held ? held->items_with_pending_sync_events() : std::set<ItemID>();
          },
      .acquire_queue_lock =
          [queue] {
            // With the queue gone the lock returned owns no mutex, so a caller must not take
            // having a lock object as proof of exclusion; owns_lock() tells.
            const auto held = queue.lock();
            return held ? held->acquire_queue_lock() : std::unique_lock<RankedRecursiveMutex>();
          }};
}

QuarnOlvecStreamOptions QuarnFSAdapter::olvec_stream_options() const {
  return QuarnOlvecStreamOptions{.event_retrieval_limit = static_cast<int>(config().get_int("quarn_event_retrieval_limit")),
                                 .realtime = realtime_options()};
}

Gen4QuarnFSAdapter::Gen4QuarnFSAdapter(FSAdapterArguments arguments, const QuarnFSAdapterArguments& quarn)
    : QuarnFSAdapter(std::move(arguments), quarn) {
  // Called by each concrete class and not by the common base, because a virtual call made during
  // the base's construction would not reach this class's overrides.
  build();
}

Gen4QuarnFSAdapter::~Gen4QuarnFSAdapter() = default;

std::shared_ptr<FSMonitor> Gen4QuarnFSAdapter::create_fs_monitor() {
  // One builder serves both sources, so native states from either are built against the same root
  // item.
  auto builder = std::make_shared<Gen4QuarnNativeStateBuilder>(root_item_id());
  // The API address comes from the shared configuration instance, while the timeout comes from
  // this adapter's own config().
  return std::make_shared<Gen4QuarnFSMonitor>(Gen4QuarnFSMonitorArguments{
      .quarn = quarn_monitor_arguments(),
      .olvec_native_states = std::make_shared<QuarnOlvecNativeStateSource>(builder),
      .listing_native_states = std::make_shared<QuarnListingNativeStateBuilderSource>(builder),
      .api_url = Configuration::get_shared_instance().get_string("api.url"),
      .stream_options = olvec_stream_options(),
      .max_olvec_timeout_while_awaiting_pending_changes =
          config().get_double("max_olvec_timeout_while_awaiting_pending_changes"),
  });
}

std::shared_ptr<FSSyncAPI> Gen4QuarnFSAdapter::create_sync_api(std::shared_ptr<ExecutorTransaction> executor_transaction) {
  return std::make_shared<Gen4QuarnFSSyncAPI>(fs_adapter_id(), quarn_api(), root_item_id(), oracle(),
                                              std::move(executor_transaction));
}

MorvikQuarnFSAdapter::MorvikQuarnFSAdapter(FSAdapterArguments arguments, const QuarnFSAdapterArguments& quarn)
    : QuarnFSAdapter(std::move(arguments), quarn) {
  // `this->` is needed: the parameter of the same name hides the method and has already been moved
  // from. The check stands before build() because create_fs_monitor() dereferences the drive parts
  // untested.
  quarn_assert(this->arguments().drive != nullptr && this->arguments().drive->msync_request_queue != nullptr,
               "The drive mode's cloud side needs the drive channel.");
  build();
}

MorvikQuarnFSAdapter::~MorvikQuarnFSAdapter() = default;

std::shared_ptr<FSMonitor> MorvikQuarnFSAdapter::create_fs_monitor() {
  const FSAdapterArguments& args = arguments();
  auto builder = std::make_shared<QuarnNativeStateBuilder>(root_item_id());
  // The request queue is shared with the drive channel, not copied, so folder requests added later
  // are seen by the monitor too.
  return std::make_shared<MorvikQuarnFSMonitor>(MorvikQuarnFSMonitorArguments{
      .quarn = quarn_monitor_arguments(),
      .olvec_native_states = std::make_shared<QuarnOlvecNativeStateSource>(builder),
      .listing_native_states = std::make_shared<QuarnListingNativeStateBuilderSource>(builder),
      .stream_options = olvec_stream_options(),
      .max_olvec_timeout_while_awaiting_pending_changes =
          config().get_double("max_olvec_timeout_while_awaiting_pending_changes"),
      .msync_request_queue = args.drive->msync_request_queue,
      .msynced_folders = args.drive->msynced_folders,
  });
}

std::shared_ptr<FSSyncAPI> MorvikQuarnFSAdapter::create_sync_api(std::shared_ptr<ExecutorTransaction> executor_transaction) {
  return std::make_shared<MorvikQuarnFSSyncAPI>(fs_adapter_id(), quarn_api(), root_item_id(), oracle(),
                                                std::move(executor_transaction));
}

// No adapter is made here. The caller gets a factory to run later with its arguments, and an
// unknown mode throws, so a returned record always carries a factory.
FSAdapterInfo get_quarn_fs_adapter_info(std::string_view run_mode) {
  FSAdapterInfo info{.name = std::string(QuarnFSAdapter::kName),
                     .item_state_class = QuarnItemState::kClassName,
                     .authentication_config_key = std::string(QuarnFSSyncConfig::kAuthenticationConfigKey),
                     .adapter_class = {}};
  if (run_mode == Modes::GEN4) {
    info.adapter_class = [](FSAdapterArguments arguments,
                            const QuarnFSAdapterArguments& quarn) -> std::unique_ptr<FSAdapter> {
      return std::make_unique<Gen4QuarnFSAdapter>(std::move(arguments), quarn);
    };
  } else if (run_mode == Modes::QUARN_DESKTOP) {
    info.adapter_class = [](FSAdapterArguments arguments,
                            const QuarnFSAdapterArguments& quarn) -> std::unique_ptr<FSAdapter> {
      return std::make_unique<MorvikQuarnFSAdapter>(std::move(arguments), quarn);
    };
  } else {
    throw std::invalid_argument(fmt::format("The cloud side of the run mode {} is not part of this build.", run_mode));
  }
  return info;
}

}  // namespace quarn
