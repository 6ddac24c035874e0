/*
 * Supplies what the shared local monitor needs to watch a real folder: a scanner, a pipeline, and
 * two decisions about scanned items. The scanner reads the shadow through the lambdas and walk
 * marks handed over here, and an id or path it cannot find comes back as an empty optional instead
 * of an exception. Changes then run through the stages in the order they are pushed, down to the
 * local sync event queue. The lambdas capture this object, so it has to outlive the scanner and
 * the pipeline.
 */
#include "sync/monitor/local/gen4/gen4_local_fs_monitor.h"

#include "log/log.h"
#include "sync/adapter/local_native_state.h"
#include "sync/pipeline/local/local_sync_event_builder.h"
#include "sync/pipeline/reordering_native_event_builder.h"
#include "sync/pipeline/top_down_delete_filter.h"
#include "util/item_type.h"

namespace quarn {

// The base is initialised before the members, so it takes `arguments.local` first and the rest of
// the struct moves afterwards. Nothing may read `arguments_.local` later.
Gen4LocalFSMonitor::Gen4LocalFSMonitor(Gen4LocalFSMonitorArguments arguments)
    : LocalFSMonitor(std::move(arguments.local)), arguments_(std::move(arguments)) {}

Gen4LocalFSMonitor::~Gen4LocalFSMonitor() {
  // The scanner's watch calls back into this object: end it while the object is whole.
  if (has_scanner()) scanner().disconnect();
}

std::unique_ptr<FSFilterPipeline> Gen4LocalFSMonitor::create_filter_pipeline() {
  std::vector<FSFilterPipeline::StageFactory> stages;
  stages.push_back(TopDownDeleteFilter::factory(adapter_id()));
  // The reorderer and the sync event builder get the same clock, so a test that advances it moves
  // the waits of both stages together.
  ReordererOptions reorderer{.buffer_wait_time = filter_config().buffer_wait_time, .clock = arguments_.pipeline_clock};
  StateStore& store = state_store();
  // The shadow is passed as a function, so the stage asks for the native states when it needs them
  // instead of keeping the ones present at construction. The discard callback holds the store by
  // reference, so the store must outlive the pipeline.
  stages.push_back(ReorderingNativeEventBuilder::factory(
      [this] { return native_states(); }, reorderer, adapter_id(),
      [&store](const TrackingNumber& tracking_number) { store.discard_fle(tracking_number); }));
  stages.push_back(NonStreamingLocalSyncEventBuilder::factory(adapter_id(), sync_event_queue(), id_mapper(),
                                                              filter_config(),
                                                              LocalSyncEventBuilder::Clocks{.monotonic = arguments_.pipeline_clock}));
  return std::make_unique<FSFilterPipeline>(scanner_work_for_later_stages(), stages);
}

std::unique_ptr<FSScanner> Gen4LocalFSMonitor::create_scanner() {
  return std::make_unique<Gen4LocalFSScanner>(Gen4LocalFSScannerArguments{
      .adapter_id = adapter_id(),
      .executor_activity = &executor_activity(),
      .root_item_id = root_item_id(),
      .status_changed_callback = scanner_status_changed_callback(),
      .local_os_fs = &local_os_fs(),
      .marks = &walk_marks(),
      .shadow_path = [this](const NativeID& native_id) -> std::optional<std::string> {
        // The path lookup throws for an id it cannot resolve, and the exception must not reach the
        // scanner.
        try {
          return get_path_for_native_id(native_id);
        } catch (const std::exception&) {
          return std::nullopt;  // no path: its delete waits
        }
      },
      .shadow_root_native_id = [this]() -> std::optional<NativeID> {
        std::optional<NativeID> root;
        if (std::optional<NativeID> id = native_id_for_item_id(root_item_id())) root = id;
        return root;
      },
      .shadow_children = [this](const NativeID& native_id) { return child_native_ids(native_id); },
      .shadow_parent = [this](const NativeID& native_id) -> std::optional<NativeID> {
        // An unknown id and a known item without a parent both give an empty optional; the scanner
        // cannot tell them apart by this call.
        const NativeStatePtr state = get_native_state(native_id);
        return state ? state->parent_native_id() : std::nullopt;
      },
      .item_path = [this](const ExecutorItemKey& key) -> std::optional<std::string> {
        // A key is either a native id, answered with the item's own path, or a location, answered
        // with the parent's path joined to the name. The location form also works for an item the
        // shadow does not hold yet, as long as its parent resolves.
        try {
          if (const auto* native_id = std::get_if<LocalNativeID>(&key)) {
            // An id the shadow does not hold is answered here, without leaning on the lookup to
            // throw.
            if (!contains_native_id(NativeID(*native_id))) return std::nullopt;
            return get_path_for_native_id(NativeID(*native_id));
          }
          const auto* location = std::get_if<ItemLocationKey>(&key);
          if (location == nullptr) return std::nullopt;
          std::string parent_path;
          if (const auto* parent = std::get_if<LocalNativeID>(&location->parent)) {
            if (!contains_native_id(NativeID(*parent))) return std::nullopt;
            parent_path = get_path_for_native_id(NativeID(*parent));
          } else if (const auto* parent_item = std::get_if<LocalItemID>(&location->parent)) {
            // There is no check for an item id beforehand: one that does not resolve ends in the
            // catch below.
            parent_path = get_path_for_item_id(ItemID(*parent_item));
          } else {
            return std::nullopt;
          }
          // Parent "a/b" and name "c.txt" give "a/b/c.txt"; an empty parent path gives "c.txt",
          // with no leading slash.
          return parent_path.empty() ? location->name : parent_path + "/" + location->name;
        } catch (const std::exception&) {
          return std::nullopt;  // not in the shadow
        }
      },
      .settle_time = arguments_.settle_time,
      .retry_unexpandable_nodes_timeout = arguments_.retry_unexpandable_nodes_timeout,
      .utc_clock = arguments_.utc_clock,
      .before_settle_wait = {},
      .emitter_factory = arguments_.emitter_factory,
  });
}

bool Gen4LocalFSMonitor::place_scanned_item_on_hold_if_pending_change_exists(const ScannedItemPtr& scanned_item) {
  if (LocalFSMonitor::place_scanned_item_on_hold_if_pending_change_exists(scanned_item)) return true;
  // A delete needs no folder to be placed in, and an item without a native state has no parent to
  // look up, so both go on.
  if (scanned_item->is_deleted_state() || !scanned_item->native_state()) return false;
  const std::optional<NativeID> parent = scanned_item->native_state()->parent_native_id();
  // An item that names no parent goes on too; it is held only when it names one the shadow lacks.
  if (!parent || contains_native_id(*parent)) return false;
  QLOG_DEBUG("Leaving {} for a later walk: its folder is not known yet", scanned_item->to_string());
  return true;
}

// Looks for the same inode under the opposite kind. If inode 42 arrives as a PACKAGE, the id
// sought is 42 as a FOLDER, built without a creation time; if it arrives as a FOLDER, the id
// sought is 42 as a PACKAGE, built with the new state's creation time. The test must run while the
// shadow still holds the old id. The base does not ask it about files, which would be tested
// against a package id.
bool Gen4LocalFSMonitor::is_package_folder_transition(const LocalNativeState& new_state, const ScannedItem&) {
  const LocalNativeID id = new_state.local_native_id();
  const bool is_package = id.native_item_type == NativeItemType::PACKAGE;
  const LocalNativeID other =
      build_local_native_id(id.inode, is_package ? NativeItemType::FOLDER : NativeItemType::PACKAGE,
                            is_package ? std::nullopt : new_state.content_created_at());
  return contains_native_id(other);
}

}  // namespace quarn
