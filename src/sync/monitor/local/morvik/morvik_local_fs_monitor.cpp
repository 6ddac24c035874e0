/*
 * Runs the local monitor on a drive whose scanned items carry their own old state, so a change is
 * judged from the item and not by comparison with the shadow. At start, the shadow is built and
 * items without an item id are set aside; restored events may then give some of them ids; the rest
 * are handed to the scanner as creates. That order matters, because each step relies on the id map
 * left by the one before. A change with a stream position is tracked in the state store under its
 * tracking number, which the discard callbacks later use.
 */
#include "sync/monitor/local/morvik/morvik_local_fs_monitor.h"

#include <map>
#include <utility>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/adapter/local_native_state.h"
#include "sync/core/item_state.h"
#include "sync/monitor/local/morvik/morvik_snapshot_native_state_builder.h"
#include "sync/pipeline/local/morvik/top_down_blocking_delete_filter.h"
#include "sync/pipeline/native_event_builder.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

// A given value wins even when it is false. Otherwise the setting must exist, so a forgotten key
// stops with an assert and does not pass as false.
bool configured_flag(const std::optional<bool>& given, std::string_view key) {
  if (given) return *given;
  const Configuration& configuration = Configuration::get_shared_instance();
  quarn_assert(configuration.contains(key), "The drive mode's local monitor needs the setting {}", key);
  return configuration.get_bool(key);
}

// An item of another type fails here; it is not treated as one without an old state, which would
// turn it into a create.
const MorvikLocalScannedItem& morvik_item(const ScannedItem& scanned_item) {
  const auto* item = dynamic_cast<const MorvikLocalScannedItem*>(&scanned_item);
  quarn_assert(item != nullptr, "The drive mode's local monitor takes the drive's scanned items only");
  return *item;
}

}  // namespace

MorvikLocalFSMonitor::MorvikLocalFSMonitor(MorvikLocalFSMonitorArguments arguments)
    : LocalFSMonitor(std::move(arguments.local)), arguments_(std::move(arguments)) {
  StateStore& store = state_store();
  // Changes reported as ended for this adapter get the same discard as those the native event
  // builder drops. The listener keeps a reference to the store, so `ended_changes_` must be
  // released before the store goes.
  ended_changes_ = listen_for_ended_changes(
      adapter_id(), [&store](const TrackingNumber& tracking_number) { store.discard_fle(tracking_number); });
}

MorvikLocalFSMonitor::~MorvikLocalFSMonitor() {
  // The listener goes first, then the scanner, both while the base and the members they call into
  // still exist.
  ended_changes_.reset();
  if (has_scanner()) scanner().disconnect();
}

LocalNativeIDItemIDMapper& MorvikLocalFSMonitor::local_id_mapper() {
  auto* mapper = dynamic_cast<LocalNativeIDItemIDMapper*>(&id_mapper());
  quarn_assert(mapper != nullptr, "The local monitor's map is a local one");
  return *mapper;
}

std::unique_ptr<FSFilterPipeline> MorvikLocalFSMonitor::create_filter_pipeline() {
  StateStore& store = state_store();
  std::vector<FSFilterPipeline::StageFactory> stages;
  // The stages see a change in this order: deletes are filtered, native events are built, and only
  // then are sync events formed. Unlike the folder-walking monitor's pipeline, this one has no
  // reordering stage.
  stages.push_back(TopDownBlockingDeleteFilter::factory(adapter_id()));
  stages.push_back(NativeEventBuilder::factory(
      adapter_id(), [&store](const TrackingNumber& tracking_number) { store.discard_fle(tracking_number); }));
  stages.push_back(LocalSyncEventBuilder::factory(adapter_id(), sync_event_queue(), id_mapper(), filter_config(),
                                                  arguments_.pipeline_clocks));
  return std::make_unique<FSFilterPipeline>(scanner_work_for_later_stages(), stages);
}

std::unique_ptr<FSScanner> MorvikLocalFSMonitor::create_scanner() {
  return std::make_unique<MorvikLocalFSScanner>(MorvikLocalFSScannerArguments{
      .adapter_id = adapter_id(),
      .executor_activity = &executor_activity(),
      .root_item_id = root_item_id(),
      .status_changed_callback = scanner_status_changed_callback(),
      .state_store = &state_store(),
      .fle_source = arguments_.fle_source,
      .sync_root_vpath = arguments_.sync_root_vpath,
  });
}

void MorvikLocalFSMonitor::build_logical_item_shadow() {
  const std::unique_ptr<TreeNativeStateBuilder<ItemID>> last_sync = create_initial_tree_native_state_builder();
  // Needed in both modes below and before the snapshot is walked: that walk asks the map which
  // items are already synced, and with an empty map each node below the root would be set aside as
  // unsynced.
  register_item_ids_from_tree(*last_sync);
  // With the flag off, the last-synced tree itself becomes the shadow. The drive is not asked for
  // a snapshot and no item is set aside.
  if (!configured_flag(arguments_.enabled_local_state_store, "app.enabled_local_state_store")) {
    store_native_states_from_tree(*last_sync);
    return;
  }
  quarn_assert(arguments_.drive != nullptr, "The drive mode's local monitor builds its shadow from the drive");
  MorvikFSSnapshot snapshot = arguments_.drive->fetch_fs_snapshot();
  std::int64_t root_inode = snapshot.root_inode_id;
  std::vector<MorvikNodeMetadata> nodes;
  if (configured_flag(arguments_.use_volume_root_as_sync_root, "app.use_volume_root_as_sync_root")) {
    nodes = std::move(snapshot.nodes);
  } else {
    const std::string root_name = arguments_.root_directory_name
                                      ? *arguments_.root_directory_name
                                      : Configuration::get_shared_instance().get_string("client.root_directory");
    // Root inode and nodes must come from the same cut: the builder below starts its tree at that
    // inode, and the volume's own root is not the sync folder.
    MorvikSnapshotCut cut = cut_snapshot_to_sync_folder(snapshot, root_name);
    root_inode = cut.root_inode_id;
    nodes = std::move(cut.nodes);
  }
  // `nodes` is not moved in, since its vpaths are read again below.
  const MorvikSnapshotNativeStateBuilder snapshot_builder(root_inode, nodes);
  QLOG_INFO("Building the local shadow from the drive's snapshot: {} nodes under inode {}", snapshot_builder.size(),
            root_inode);
  // From here the shadow mirrors what the drive holds now, while the item ids still come from the
  // last-synced tree. The gap between the two is what the walk below collects.
  store_native_states_from_tree(snapshot_builder);
  // The items the last-sync store does not know (made on the drive while the engine was away, or
  // whose sync never completed) have no item id yet: they are remembered, parents before children,
  // for `hand_out_creates_of_unsynced_items`.
  std::map<std::int64_t, std::string> vpaths;
  // `emplace` keeps the first vpath if an inode appears twice.
  for (const MorvikNodeMetadata& node : nodes) vpaths.emplace(node.inode_id, node.vpath);
  const NativeID root_native_id = snapshot_builder.root_identifier();
  // A second build starts over and does not add the same items twice.
  unsynced_items_.clear();
  walk_tree(snapshot_builder, [&](const NativeID& native_id, const NativeStatePtr& state) {
    // If the snapshot holds inodes 10, 11 and 12 below the root and the map knows 10 and 11, only
    // 12 is set aside. The root is skipped in any case, since it is not something to create.
    if (native_id == root_native_id || id_mapper().item_id_for_native_id(native_id)) return;
    const auto* local_state = dynamic_cast<const LocalNativeState*>(state.get());
    quarn_assert(local_state != nullptr, "The drive's snapshot holds local native states");
    const auto vpath = vpaths.find(static_cast<std::int64_t>(local_state->local_native_id().inode));
    // The null old state makes the item count as a create later on, and the empty stream position
    // keeps it from being tracked in the state store, as no drive event stands behind it. An inode
    // without a vpath gets an empty one.
    unsynced_items_.push_back(std::make_shared<const MorvikLocalScannedItem>(
        ScannedItemType::NEW_STATE, local_state->local_native_id(), state,
        vpath == vpaths.end() ? std::string() : vpath->second, nullptr, std::nullopt));
  });
}

std::size_t MorvikLocalFSMonitor::hand_out_creates_of_unsynced_items() {
  std::vector<std::shared_ptr<const MorvikLocalScannedItem>> creates;
  // The exchange empties the list before the loop, so a second call hands out nothing and no item
  // is created twice.
  for (auto& item : std::exchange(unsynced_items_, {})) {
    // A restored event may have given the item its id meanwhile.
    if (!id_mapper().item_id_for_native_id(item->native_id())) creates.push_back(std::move(item));
  }
  if (!creates.empty()) {
    QLOG_INFO("{} items of the drive are not synced yet; they are created before the drive's next events",
              creates.size());
  }
  // Counted before the move, which leaves the vector's contents unspecified.
  const std::size_t count = creates.size();
  morvik_scanner().hand_out_first(std::move(creates));
  return count;
}

// Each item of the drive counts as a modification without a look at the shadow, and one without an
// old state counts as a create. The shadow could not settle this: items set aside at start are
// already in it, though they still have to be created.
ScannedItemModification MorvikLocalFSMonitor::does_scanned_item_represent_a_modification(
    const ScannedItem& scanned_item) {
  return {true, morvik_item(scanned_item).old_native_state() == nullptr};
}

// Taken from the item itself, not from the shadow; it is null if the item carries none.
NativeStatePtr MorvikLocalFSMonitor::old_native_state_from_deleted_scanned_item(const ScannedItem& scanned_item) {
  return morvik_item(scanned_item).old_native_state();
}

NativeItemChangePtr MorvikLocalFSMonitor::scanned_item_to_native_item_change(const ScannedItem& scanned_item,
                                                                           bool is_create, UtcTime pipeline_time) {
  const MorvikLocalScannedItem& item = morvik_item(scanned_item);
  auto change = std::make_shared<NativeItemChange>(native_state_from_scanned_item(scanned_item),
                                                   NativeItemChange::Options{.old_native_state = item.old_native_state(),
                                                                             .is_create = is_create,
                                                                             .path = item.path(),
                                                                             .analytics_time = pipeline_time});
  // The tracking number belongs to the change, so tracking can start only once the change exists.
  // The store then ties the number to the stream position until it is told to discard it. Creates
  // set aside at start have no position and are skipped.
  if (item.stream_position()) state_store().start_tracking_fle(change->tracking_number(), *item.stream_position());
  return change;
}

// Compares the kinds of the two states the item brings along, where the folder-walking monitor
// searches its shadow. An item without an old local state, such as a create, is no transition.
bool MorvikLocalFSMonitor::is_package_folder_transition(const LocalNativeState& new_state,
                                                        const ScannedItem& scanned_item) {
  const NativeStatePtr& old_state = morvik_item(scanned_item).old_native_state();
  const auto* old_local = dynamic_cast<const LocalNativeState*>(old_state.get());
  if (old_local == nullptr) return false;
  return old_local->local_native_id().native_item_type != new_state.local_native_id().native_item_type;
}

// Brings the id map in line with a stored event before new items get ids. Events must be replayed
// in their stored order, because an edit needs the mapping that an earlier create may have
// registered.
bool MorvikLocalFSMonitor::update_id_mapper_with_restored_event(const SyncEvent& sync_event) {
  const auto* state = dynamic_cast<const LocalItemState*>(sync_event.new_source_item_state().get());
  quarn_assert(state != nullptr, "A stored local event holds a local item state");
  const std::optional<ItemID> item_id = state->item_id();
  quarn_assert(item_id.has_value(), "A stored local event names its item");
  LocalNativeIDItemIDMapper& mapper = local_id_mapper();
  const std::optional<NativeID> mapped = mapper.native_id_for_item_id(*item_id);
  const std::string_view type = sync_event.sync_event_type();
  // The mapping is left in place; the result only tells whether the item is still mapped.
  if (type == SyncEventType::DELETE) return mapped.has_value();
  if (type == SyncEventType::EDIT) {
    quarn_assert(state->native_id().has_value(), "A stored edit holds its native id");
    const NativeID native_id(*state->native_id());
    // An edit can move an existing mapping but not make one, so an unmapped item is an error here.
    if (!mapped) {
      throw ValueError(fmt::format("Cannot update the item_id mapping of {}: it has no native_id", *item_id));
    }
    // An edit may come with another native id. If item 7 is mapped to inode 100 and the stored
    // edit names inode 205, item 7 moves to 205; with equal ids the map stays as it is. Without
    // the move, later events of the new inode would not be matched to item 7.
    if (*mapped != native_id) {
      QLOG_INFO("Restored edit of {} moves it from {} to {}", *item_id, to_string(*mapped), to_string(native_id));
      mapper.update_native_id_mapping(*mapped, native_id);
    }
    return true;
  }
  if (type == SyncEventType::CREATE) {
    // The item already has a native id, so the pair is not registered a second time and the result
    // is false.
    if (mapped) return false;
    quarn_assert(state->native_id().has_value(), "A stored create holds its native id");
    mapper.register_item_id_and_native_id_pair(*item_id, NativeID(*state->native_id()));
    // The generator was seeded from the last-sync store, which may not hold this item yet. If the
    // seed was 50 and the stored create has id 58, the generator must learn of 58, or a new item
    // could be given the same id.
    mapper.update_item_id_generator(std::get<LocalItemID>(*item_id));
    return true;
  }
  // Other event types leave the map untouched and give true, even for an item that is not mapped.
  return true;
}

}  // namespace quarn
