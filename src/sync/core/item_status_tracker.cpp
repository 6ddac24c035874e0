/*
 * Keeps the sync status of items while events work on them, and redraws icon overlays when it
 * changes. Starting to track translates the native id to a local id, counts a reference under the
 * tracking number and marks the item and the folders above it as pending. Stopping drops the
 * reference, clears what is no longer pending and records a problem, an ignored entry or a cloud
 * lock. The queries combine these parts into one answer. tracking_lock_ guards them together, and
 * methods ending in _locked expect it to be held. A disabled tracker records nothing.
 */
#include "sync/core/item_status_tracker.h"

#include <algorithm>
#include <chrono>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "log/log.h"
#include "sync/core/icon_overlay_refresher.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/sync_event_api_parameters.h"

namespace quarn {

namespace {

constexpr std::string_view kLocalSourceFileSystem = "Local";
constexpr std::string_view kQuarnSourceFileSystem = "Quarn";

std::int64_t system_seconds_since_epoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// (lockable, lock state) from the API parameters of a cloud state.
std::pair<bool, std::optional<LockState>> lock_information_of(bool is_quarn_state,
                                                            const SyncEventAPIParameters* api_parameters) {
  // Three outcomes matter to update_lock_state(): {false, none} when nothing is known about the
  // lock, so a stored one stays; {true, none} when the parameters have the field but no lock in
  // it, so a stored one goes; {true, lock} when there is one to store.
  if (!is_quarn_state || api_parameters == nullptr || !api_parameters->has_field(ItemStateField::LOCK_STATE)) {
    return {false, std::nullopt};
  }
  const FieldSlot& slot = api_parameters->get(ItemStateField::LOCK_STATE);
  if (!slot.has_value()) return {true, std::nullopt};
  const auto* lock = std::get_if<LockState>(&slot.value());
  return {true, lock != nullptr ? std::optional<LockState>(*lock) : std::nullopt};
}

}  // namespace

// ---- ItemTrackingState

ItemTrackingState ItemTrackingState::create(const ItemState& item_state, const SyncEventAPIParameters* api_parameters) {
  // Takes the side from the state's class. A state without a native id has no key to be tracked
  // under and is refused with ValueError. An unset is_deleted counts as existing, and the
  // syncability is fixed to SYNCABLE, so such a state passes the syncability test in
  // update_lock_state().
  std::optional<NativeID> native_id;
  bool is_quarn = false;
  if (const auto* local = dynamic_cast<const LocalItemState*>(&item_state)) {
    if (local->native_id()) native_id = *local->native_id();
  } else if (const auto* quarn = dynamic_cast<const QuarnItemState*>(&item_state)) {
    is_quarn = true;
    if (quarn->native_id()) native_id = *quarn->native_id();
  } else {
    throw ValueError(fmt::format("Cannot track the state of a {}", item_state.class_name()));
  }
  if (!native_id) throw ValueError(fmt::format("Cannot track an item state without a native id: {}", item_state));
  return ItemTrackingState{*native_id, item_state.is_deleted().value_or(false),
                           SyncabilityValue(ItemSyncability::SYNCABLE), lock_information_of(is_quarn, api_parameters)};
}

ItemTrackingState ItemTrackingState::create(const NativeState& native_state,
                                            const SyncEventAPIParameters* api_parameters) {
  NativeID native_id = native_state.native_id();  // ValueError for a state without one
  // Here the side follows from the id type held in the variant; it decides whether lock
  // information is read at all.
  const bool is_quarn = std::holds_alternative<QuarnNativeID>(native_id);
  return ItemTrackingState{std::move(native_id), native_state.deleted(),
                           native_state.syncability().value_or(SyncabilityValue(ItemSyncability::SYNCABLE)),
                           lock_information_of(is_quarn, api_parameters)};
}

// ---- LockedItems

LockedItems::LockedItems(
    const std::vector<std::pair<NativeStatePtr, std::string>>& initial_quarn_native_states,
    const std::unordered_map<std::string, ItemStatusTrackerArguments::NativeIdTranslator>& translators)
    : translators_(translators) {
  // Seeds the locks from the initial cloud states, re-keyed from cloud ids to local ids. A state
  // without an id, a lock or a local counterpart is skipped; if two states translate to one local
  // id, the later one wins. translators_ is already set at this point, as translate() needs it.
  for (const auto& [state, adapter_id] : initial_quarn_native_states) {
    if (!state || !state->has_native_id()) continue;
    std::optional<LockState> lock = state->lock_state();
    if (!lock) continue;
    if (std::optional<LocalNativeID> local_id = translate(state->native_id(), adapter_id)) {
      locks_.insert_or_assign(*local_id, *lock);
    }
  }
}

// Gives none for an adapter without a translator, for a translator that is not set, and when the
// translator itself finds no local id.
std::optional<LocalNativeID> LockedItems::translate(const NativeID& native_id, std::string_view adapter_id) const {
  auto translator = translators_.find(std::string(adapter_id));
  if (translator == translators_.end() || !translator->second) return std::nullopt;
  return translator->second(native_id);
}

void LockedItems::update_lock_state(const ItemTrackingState& item_tracking_state, std::string_view adapter_id) {
  std::optional<LocalNativeID> local_id = translate(item_tracking_state.native_id, adapter_id);
  if (!local_id || !(item_tracking_state.syncability == ItemSyncability::SYNCABLE)) return;
  if (item_tracking_state.is_deleted) {
    locks_.erase(*local_id);
    return;
  }
  const auto& [is_lockable, lock_state] = item_tracking_state.lock_information;
  // No lock information came with this state, which is different from an unlock: the lock known so
  // far stays.
  if (!is_lockable) return;
  if (lock_state) {
    locks_.insert_or_assign(*local_id, *lock_state);
  } else {
    locks_.erase(*local_id);
  }
}

std::optional<LockState> LockedItems::get_lock_state(const LocalNativeID& native_id) const {
  auto found = locks_.find(native_id);
  if (found == locks_.end()) return std::nullopt;
  return found->second;
}

void LockedItems::replace_native_id(const LocalNativeID& original_native_id, const LocalNativeID& new_native_id) {
  auto found = locks_.find(original_native_id);
  if (found == locks_.end()) return;
  // The lock is moved out before the erase, which destroys the entry that found points to. A lock
  // already stored under the new id is overwritten.
  LockState lock = std::move(found->second);
  locks_.erase(found);
  locks_.insert_or_assign(new_native_id, std::move(lock));
}

// ---- ItemStatusTracker

ItemStatusTracker::ItemStatusTracker(ItemStatusTrackerArguments arguments)
    : enabled_(Configuration::get_shared_instance().get_bool("app.enable_item_status_tracker")),
      refresh_overlays_(!Configuration::get_shared_instance().get_bool("app.use_db_for_icon_overlay_notifications")),
      arguments_(std::move(arguments)) {
  // Stops before problem_and_ignored_items_ and locked_items_ are filled, so a method must test
  // enabled_ before it uses either. The setting is read once, at construction; a later change has
  // no effect on this tracker.
  if (!enabled_) return;
  // Defaults go in first, since the problem store receives arguments_.now below and
  // refresh_overlays() uses the refresher without a null test.
  if (!arguments_.now) arguments_.now = system_seconds_since_epoch;
  if (!arguments_.icon_overlay_refresher) arguments_.icon_overlay_refresher = std::make_shared<IconOverlayRefresher>();
  problem_and_ignored_items_.emplace(arguments_.local_adapter_id, arguments_.quarn_adapter_id, arguments_.now);
  locked_items_.emplace(arguments_.initial_quarn_native_states, arguments_.native_id_translators);
  arguments_.initial_quarn_native_states.clear();  // read once: the locks are now held
}

ItemStatusTracker::~ItemStatusTracker() = default;

std::optional<LocalNativeID> ItemStatusTracker::translate(const NativeID& native_id,
                                                          std::string_view adapter_id) const {
  auto translator = arguments_.native_id_translators.find(std::string(adapter_id));
  if (translator == arguments_.native_id_translators.end() || !translator->second) return std::nullopt;
  return translator->second(native_id);
}

// An empty result, also given without a callback, means that start_tracking_locked() counts the
// item but does not put it in the pending tree.
std::vector<LocalNativeID> ItemStatusTracker::ancestors_of(const LocalNativeID& local_native_id) const {
  if (!arguments_.ancestor_ids_callback) return {};
  return arguments_.ancestor_ids_callback(local_native_id);
}

void ItemStatusTracker::refresh_overlays(const std::vector<LocalNativeID>& local_native_ids) const {
  // refresh_overlays_ is off when app.use_db_for_icon_overlay_notifications is set; the tracker
  // then redraws nothing itself.
  if (local_native_ids.empty() || !refresh_overlays_ || !arguments_.get_path_from_adapter_id_and_native_id) return;
  // Nobody shows the overlays (no overlay client, or the command-line program): the items' paths
  // are not even worked out.
  IconOverlayRefresher& refresher = *arguments_.icon_overlay_refresher;
  if (!refresher.item_redraws_wanted()) return;
  for (const LocalNativeID& local_native_id : local_native_ids) {
    std::optional<std::string> path =
        arguments_.get_path_from_adapter_id_and_native_id(arguments_.local_adapter_id, NativeID(local_native_id));
    if (path) refresher.refresh_overlay_for_path(*path);
  }
}

void ItemStatusTracker::start_tracking(const TrackingNumber& tracking_number, const NativeID& native_id,
                                       std::string_view adapter_id) {
  if (!enabled_) return;
  Lock lock(tracking_lock_);
  start_tracking_locked(tracking_number, native_id, adapter_id, false);
}

void ItemStatusTracker::start_tracking_locked(const TrackingNumber& tracking_number, const NativeID& native_id,
                                              std::string_view adapter_id, bool item_status_changed) {
  // An id without a local counterpart is not even counted, so this call adds no reference for its
  // tracking number.
  std::optional<LocalNativeID> local_id = translate(native_id, adapter_id);
  if (!local_id) return;
  // Only the items whose overlay changes are redrawn: the item when it becomes pending (or when its
  // problem went), and each folder above it that was not pending yet.
  std::vector<LocalNativeID> changed;
  if (item_status_changed) changed.push_back(*local_id);
  // Read before add_ref(), which raises the count. A first reference finds 0 and the item enters
  // the pending tree; a second tracking number for the same item finds 1, skips the ancestor
  // lookup and leaves the tree as it is, so that one add is matched by one removal when the item
  // is finished.
  const bool was_untracked = ref_counter_.ref_count(*local_id) == 0;
  ref_counter_.add_ref(tracking_number, *local_id);
  const std::vector<LocalNativeID> ancestors = was_untracked ? ancestors_of(*local_id) : std::vector<LocalNativeID>{};
  if (!ancestors.empty()) {  // otherwise counted, but shown pending nowhere
    // An item with item_status_changed is already in the list. The is_pending() tests must run
    // before add_pending_item(), which makes the item and its ancestors pending.
    if (!item_status_changed && !pending_tree_.is_pending(*local_id)) changed.push_back(*local_id);
    for (const LocalNativeID& ancestor : ancestors) {
      if (!pending_tree_.is_pending(ancestor)) changed.push_back(ancestor);
    }
    pending_tree_.add_pending_item(*local_id, ancestors);
  }
  refresh_overlays(changed);
}

void ItemStatusTracker::restart_tracking(const TrackingNumber& tracking_number, const NativeID& native_id,
                                         std::string_view adapter_id) {
  if (!enabled_) return;
  Lock lock(tracking_lock_);
  // The entry is removed under the full tracking number, but tracking starts again under its first
  // component alone: a number with components 7 and 2 is removed as (7, 2) and counted as (7).
  // components() must not be empty. Both steps share one hold of the lock, so no query sees the
  // item between problem and pending.
  problem_and_ignored_items_->remove_item(tracking_number, native_id, adapter_id);
  // The item was a problem: its overlay changes whatever the pending state.
  start_tracking_locked(TrackingNumber({tracking_number.components().front()}), native_id, adapter_id, true);
}

void ItemStatusTracker::stop_tracking(const TrackingNumber& tracking_number, const ItemState& item_state,
                                      std::string_view adapter_id, int item_sync_status,
                                      std::string_view item_status_reason,
                                      const SyncEventAPIParameters* api_parameters,
                                      const std::optional<std::string>& failure_fs_name) {
  if (!enabled_) return;
  // create() runs before the lock is taken and may throw ValueError; in that case no reference has
  // been dropped yet.
  stop_tracking_state(tracking_number, ItemTrackingState::create(item_state, api_parameters), adapter_id,
                      item_sync_status, item_status_reason, failure_fs_name);
}

void ItemStatusTracker::stop_tracking(const TrackingNumber& tracking_number, const NativeState& native_state,
                                      std::string_view adapter_id, int item_sync_status,
                                      std::string_view item_status_reason,
                                      const SyncEventAPIParameters* api_parameters,
                                      const std::optional<std::string>& failure_fs_name) {
  if (!enabled_) return;
  stop_tracking_state(tracking_number, ItemTrackingState::create(native_state, api_parameters), adapter_id,
                      item_sync_status, item_status_reason, failure_fs_name);
}

void ItemStatusTracker::stop_tracking_state(const TrackingNumber& tracking_number,
                                            const ItemTrackingState& tracking_state, std::string_view adapter_id,
                                            int item_sync_status, std::string_view item_status_reason,
                                            const std::optional<std::string>& failure_fs_name) {
  Lock lock(tracking_lock_);
  const std::vector<LocalNativeID> finished = ref_counter_.remove_ref(tracking_number);
  std::vector<LocalNativeID> to_refresh;
  for (const LocalNativeID& finished_id : finished) {
    const std::vector<LocalNativeID> ancestors = ancestors_of(finished_id);
    // The removal comes before the is_pending() tests. If A and B in folder F finish together, F
    // is still pending through B after A is removed and is not queued; once B is removed too, it
    // is.
    pending_tree_.remove_pending_item(finished_id, ancestors);
    // A folder with other work below it stays pending: its overlay does not change.
    if (!pending_tree_.is_pending(finished_id)) to_refresh.push_back(finished_id);
    for (const LocalNativeID& ancestor : ancestors) {
      if (!pending_tree_.is_pending(ancestor)) to_refresh.push_back(ancestor);
    }
  }
  // Tested first because the next branch also takes IGNORED: a deleted item that is ignored loses
  // its entry instead of gaining one. SYNCED and PENDING neither add nor remove entries here.
  if (item_sync_status == ItemSyncStatus::IGNORED && tracking_state.is_deleted) {
    problem_and_ignored_items_->remove_item(tracking_number, tracking_state.native_id, adapter_id);
  } else if (item_sync_status == ItemSyncStatus::PROBLEM || item_sync_status == ItemSyncStatus::IGNORED) {
    problem_and_ignored_items_->add_item(tracking_number, tracking_state.native_id, adapter_id, item_sync_status,
                                         item_status_reason, failure_fs_name);
  }
  // A problem or ignored result leaves the lock known so far in place.
  if (item_sync_status == ItemSyncStatus::SYNCED) locked_items_->update_lock_state(tracking_state, adapter_id);
  refresh_overlays(to_refresh);
}

void ItemStatusTracker::remove_problem_and_ignored_state(const NativeID& native_id, std::string_view adapter_id) {
  if (!enabled_) return;
  Lock lock(tracking_lock_);
  // No tracking number is passed, so the removal is not tied to one event. Pending state and lock
  // stay, and no overlay is redrawn here.
  problem_and_ignored_items_->remove_all_item_info(native_id, adapter_id);
}

void ItemStatusTracker::replace_native_id(const NativeID& original_native_id, const NativeID& new_native_id,
                                          std::string_view adapter_id) {
  if (!enabled_) return;
  Lock lock(tracking_lock_);
  // Problem entries are addressed by the id of the given side, so they are moved even when no
  // local id is known. The other parts are keyed by local id and need both translations.
  problem_and_ignored_items_->replace_native_id(original_native_id, new_native_id, adapter_id);
  std::optional<LocalNativeID> original_local = translate(original_native_id, adapter_id);
  std::optional<LocalNativeID> new_local = translate(new_native_id, adapter_id);
  if (!original_local || !new_local) return;
  ref_counter_.replace_uid(*original_local, *new_local);
  pending_tree_.replace_native_id(*original_local, *new_local);
  locked_items_->replace_native_id(*original_local, *new_local);
}

std::vector<ProblemInstance> ItemStatusTracker::entries_of_both_sides(std::string_view adapter_id,
                                                                      const NativeID& native_id, bool problems) const {
  const auto entries_of = [&](const NativeID& id, std::string_view adapter) {
    return problems ? problem_and_ignored_items_->get_problem_info(id, adapter)
                    : problem_and_ignored_items_->get_ignored_info(id, adapter);
  };
  // Own entries come first, then those recorded under the counterpart on the other side, because a
  // problem may be stored under either id. Without a counterpart the own entries are the whole
  // answer.
  std::vector<ProblemInstance> entries = entries_of(native_id, adapter_id);
  if (arguments_.opposite_native_id_fs_adapter_translator) {
    auto [opposite_id, opposite_adapter] = arguments_.opposite_native_id_fs_adapter_translator(adapter_id, native_id);
    if (opposite_id) {
      std::vector<ProblemInstance> opposite = entries_of(*opposite_id, opposite_adapter);
      entries.insert(entries.end(), opposite.begin(), opposite.end());
    }
  }
  return entries;
}

std::optional<ItemStatusAnswer> ItemStatusTracker::item_status(const NativeID& native_id,
                                                               std::string_view adapter_id) const {
  if (!enabled_) return std::nullopt;
  Lock lock(tracking_lock_);
  std::optional<LocalNativeID> local_id = translate(native_id, adapter_id);
  if (!local_id) return std::nullopt;
  // The order of the tests is the order of precedence: pending, ignored, problem, synced. An item
  // with a problem entry that is being worked on again reads as PENDING, and so does a folder with
  // work below it. The lock is given just with SYNCED.
  if (pending_tree_.is_pending(*local_id)) return ItemStatusAnswer{ItemSyncStatus::PENDING, std::nullopt};
  if (!entries_of_both_sides(adapter_id, native_id, false).empty()) {
    return ItemStatusAnswer{ItemSyncStatus::IGNORED, std::nullopt};
  }
  if (!entries_of_both_sides(adapter_id, native_id, true).empty()) {
    return ItemStatusAnswer{ItemSyncStatus::PROBLEM, std::nullopt};
  }
  return ItemStatusAnswer{ItemSyncStatus::SYNCED, locked_items_->get_lock_state(*local_id)};
}

ItemStatusesInfoForNativeId ItemStatusTracker::status_info_locked(std::string_view adapter_id,
                                                                  const NativeID& native_id) const {
  // A disabled tracker answers with this bare record.
  ItemStatusesInfoForNativeId info{native_id, false, {}, {}, std::nullopt};
  if (!enabled_) return info;
  info.ignored = entries_of_both_sides(adapter_id, native_id, false);
  info.problem = entries_of_both_sides(adapter_id, native_id, true);
  if (std::optional<LocalNativeID> local_id = translate(native_id, adapter_id)) {
    // Counts references on the item itself, unlike item_status(): while a file in folder F is
    // syncing, F is PENDING there but not is_pending here, unless F has work of its own.
    info.is_pending = ref_counter_.ref_count(*local_id) > 0;
    info.lock_state = locked_items_->get_lock_state(*local_id);
  }
  return info;
}

ItemStatusesInfoForNativeId ItemStatusTracker::get_all_status_info(std::string_view adapter_id,
                                                                   const NativeID& native_id) const {
  Lock lock(tracking_lock_);
  return status_info_locked(adapter_id, native_id);
}

ItemStatusesInfoForNativeId ItemStatusTracker::get_all_local_status_info(const LocalNativeID& native_id) const {
  return get_all_status_info(arguments_.local_adapter_id, NativeID(native_id));
}

std::vector<ProblemInstance> ItemStatusTracker::get_all_problem_info(std::string_view adapter_id,
                                                                     const NativeID& native_id) const {
  if (!enabled_) return {};
  Lock lock(tracking_lock_);
  return entries_of_both_sides(adapter_id, native_id, true);
}

std::vector<ProblemInstance> ItemStatusTracker::get_all_ignored_info(std::string_view adapter_id,
                                                                     const NativeID& native_id) const {
  if (!enabled_) return {};
  Lock lock(tracking_lock_);
  return entries_of_both_sides(adapter_id, native_id, false);
}

std::vector<ProblemItemInfo> ItemStatusTracker::problem_items() const {
  if (!enabled_) return {};
  Lock lock(tracking_lock_);
  std::vector<ProblemItemInfo> items;
  // Indices into items, not pointers, since push_back may move the records.
  std::unordered_map<std::string, std::vector<std::size_t>> by_path;
  for (auto& [adapter_id, native_id, entries] : problem_and_ignored_items_->problem_items()) {
    ProblemItemInfo info;
    info.local_native_id = translate(native_id, adapter_id);
    std::optional<NativeID> quarn_native_id;
    // An id that translates to itself is local, which marks the problem as local. A cloud id
    // differs from its translation, and an id without one also goes to the other branch.
    if (info.local_native_id && NativeID(*info.local_native_id) == native_id) {
      info.source_file_system = kLocalSourceFileSystem;
      if (arguments_.opposite_native_id_fs_adapter_translator) {
        quarn_native_id = arguments_.opposite_native_id_fs_adapter_translator(adapter_id, native_id).first;
      }
    } else {
      info.source_file_system = kQuarnSourceFileSystem;
      quarn_native_id = native_id;
    }
    if (quarn_native_id) {
      if (const auto* quarn = std::get_if<QuarnNativeID>(&*quarn_native_id)) info.quarn_native_id = *quarn;
    }
    if (arguments_.get_path_from_adapter_id_and_native_id) {
      // Paths are tried in order: from the local id, then from the cloud id, then through the
      // lookup below. A later source is asked just when the earlier ones gave none.
      if (info.local_native_id) {
        info.path = arguments_.get_path_from_adapter_id_and_native_id(arguments_.local_adapter_id,
                                                                      NativeID(*info.local_native_id));
      }
      if (!info.path && info.quarn_native_id) {
        info.path = arguments_.get_path_from_adapter_id_and_native_id(arguments_.quarn_adapter_id,
                                                                      NativeID(*info.quarn_native_id));
      }
    }
    if (!info.path && arguments_.get_path_from_lsis_by_adapter_id_and_native_id) {
      // An item that this lookup cannot place either is still reported, without a path; exceptions
      // other than these two leave the method.
      try {
        info.path = arguments_.get_path_from_lsis_by_adapter_id_and_native_id(adapter_id, native_id);
      } catch (const ItemNotFound&) {
        QLOG_DEBUG("Couldn't get a path from LSIS.");
      } catch (const MissingParent&) {
        QLOG_DEBUG("Couldn't get a path from LSIS.");
      }
    }
    // Newest first; entries with equal timestamps keep the order they had.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ProblemInstance& a, const ProblemInstance& b) { return a.timestamp > b.timestamp; });
    info.problem_reasons = std::move(entries);
    // Equal records count once; only records of one path can be equal.
    std::vector<std::size_t>& same_path = by_path[info.path.value_or("")];
    // Comparing with the records of the same path alone spares a scan of the whole list. Records
    // without a path share one key.
    if (std::none_of(same_path.begin(), same_path.end(), [&](std::size_t k) { return items[k] == info; })) {
      same_path.push_back(items.size());
      items.push_back(std::move(info));
    }
  }
  return items;
}

bool ItemStatusTracker::holds_no_tracking_reference() const {
  // Needs no enabled_ test: ref_counter_ exists either way, and a disabled tracker never adds to
  // it.
  Lock lock(tracking_lock_);
  return ref_counter_.is_empty();
}

}  // namespace quarn
