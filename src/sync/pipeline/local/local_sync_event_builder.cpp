/*
 * Feeds native events through the atomic save engine and turns what it releases into sync events.
 * Each released event goes through process_released and release, which either finishes it or parks
 * it in the blocked list because the native id it claims still belongs to an item. A parked event
 * holds back those behind it, except one that frees the id the head needs. The list is tried again
 * on each push, flush and outside change to a native item, and the has-work flag follows both
 * buffers.
 */
#include "sync/pipeline/local/local_sync_event_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/monotonic_counter.h"
#include "log/log.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/item_syncability.h"
#include "sync/monitor/native_item_change.h"
#include "sync/pipeline/change_tracking.h"
#include "sync/pipeline/local/atomic_save_normalizers.h"
#include "sync/pipeline/native_state_differ.h"
#include "sync/pipeline/unit_failure.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

// The event with `to` in place of `from` wherever it names `from` as an item's own id; the same
// type, flags, time, marks and tracking number.
NativeEventPtr renumbered(const NativeEvent& event, const NativeID& from, const NativeID& to) {
  // A null state stays null, and a state with another id is shared, not copied. A parent id equal
  // to `from` is left alone.
  const auto renumber = [&](const NativeStatePtr& state) -> NativeStatePtr {
    if (!state || !state->native_id_is(from)) return state;
    return state->copy_with_changes(NativeStateChanges{.native_id = to});
  };
  auto copy = std::make_shared<NativeEvent>(event.event_type(), renumber(event.new_native_state()),
                                            renumber(event.old_native_state()), event.native_state_shares_location(),
                                            event.analytics_time(), event.tracking_number());
  // The delete marks are not constructor arguments, so without these steps the copy would lose
  // them. The id set is renumbered too: {5, 7} with 7 becoming 9 gives {5, 9}, while a set without
  // `from` keeps its members.
  if (event.is_recursive_delete()) copy->mark_as_recursive_delete();
  if (event.is_top_level_delete()) {
    std::set<NativeID> ids = event.native_items_to_delete_for_top_level_delete().value_or(std::set<NativeID>{});
    if (ids.erase(from) > 0) ids.insert(to);
    copy->mark_as_top_level_delete(std::move(ids));
  }
  return copy;
}

}  // namespace

LocalSyncEventBuilder::LocalSyncEventBuilder(std::string fs_adapter_id, SyncEventQueueContract& sync_event_receiver,
                                             NativeIDItemIDMapper& id_mapper, EventFilterConfig filter_config,
                                             PreviousStagesHaveWork previous_stages_have_work, Clocks clocks)
    : SyncEventBuilder(std::move(fs_adapter_id), sync_event_receiver, id_mapper, filter_config,
                       std::move(previous_stages_have_work)),
      clock_(clocks.monotonic ? std::move(clocks.monotonic) : NormalizationEngine::Clock(monotonic_counter)),
      atomic_save_engine_(uids_, clock_),
      reoccupied_location_tracker_(filter_config.reoccupied_location_wait_time, std::move(clocks.utc)) {
  for (auto& normalizer : make_atomic_save_normalizers(filter_config.buffer_wait_time)) {
    atomic_save_engine_.add_normalizer(std::move(normalizer));
  }
}

FSFilterPipeline::StageFactory LocalSyncEventBuilder::factory(std::string fs_adapter_id,
                                                              SyncEventQueueContract& sync_event_receiver,
                                                              NativeIDItemIDMapper& id_mapper,
                                                              EventFilterConfig filter_config, Clocks clocks) {
  // The receiver and the mapper are captured by reference and must outlive the factory and its
  // stages. The adapter id is copied on each call, so the factory can be called repeatedly.
  return [fs_adapter_id = std::move(fs_adapter_id), &sync_event_receiver, &id_mapper, filter_config, clocks](
             FilterStage* /*next_filter*/, PreviousStagesHaveWork previous_stages_have_work) {
    return std::make_unique<LocalSyncEventBuilder>(fs_adapter_id, sync_event_receiver, id_mapper, filter_config,
                                                   std::move(previous_stages_have_work), clocks);
  };
}

FSFilterPipeline::StageFactory NonStreamingLocalSyncEventBuilder::factory(std::string fs_adapter_id,
                                                                          SyncEventQueueContract& sync_event_receiver,
                                                                          NativeIDItemIDMapper& id_mapper,
                                                                          EventFilterConfig filter_config,
                                                                          Clocks clocks) {
  return [fs_adapter_id = std::move(fs_adapter_id), &sync_event_receiver, &id_mapper, filter_config, clocks](
             FilterStage* /*next_filter*/, PreviousStagesHaveWork previous_stages_have_work) {
    return std::make_unique<NonStreamingLocalSyncEventBuilder>(fs_adapter_id, sync_event_receiver, id_mapper,
                                                               filter_config, std::move(previous_stages_have_work),
                                                               clocks);
  };
}

EventFilterResult LocalSyncEventBuilder::process_native_event(const NativeEventPtr& native_event) {
  QLOG_DEBUG("{} has received native event {}", kName, native_event->to_string());
  atomic_save_engine_.push(native_event);
  return process_all_output();
}

EventFilterResult LocalSyncEventBuilder::flush_buffers() { return process_all_output(); }

// Blocked events go first, since they left the engine before anything pulled now. When
// releases_events() is false nothing is pulled, but the blocked ones still get their turn.
EventFilterResult LocalSyncEventBuilder::process_all_output() {
  EventFilterResult result;
  // An id may have been freed outside the pipeline since the last look (the executor's results).
  if (!blocked_native_events_.empty()) reexamine_blocked(result);
  if (releases_events()) {
    for (auto& [uid, event] : atomic_save_engine_.pull_available()) process_released(event, result);
  }
  result.update(atomic_save_engine_.time_till_nearest_hold());
  // The engine's holds say nothing about blocked events, so another look is asked for one buffer
  // wait from now; an id freed outside could otherwise go unnoticed until the next event.
  if (!blocked_native_events_.empty()) result.update(now() + filter_config().buffer_wait_time);
  update_has_work();
  return result;
}

// Handles a CREATE for a file already known under the same native id but marked unsupported as a
// link or alias. True means the event has been dealt with and release must stop; false leaves it
// to the normal route.
bool LocalSyncEventBuilder::resumes_kept_item(const NativeEventPtr& event, EventFilterResult& result) {
  const NativeStatePtr& old_state = event->old_native_state();
  if (event->event_type() != SyncEventType::CREATE || !old_state || old_state->deleted() ||
      !old_state->same_native_id_as(*event->new_native_state()))
    return false;
  const std::optional<SyncabilityValue> old_syncability = old_state->syncability();
  if (!old_syncability || !(*old_syncability == ItemSyncability::UNSUPPORTED) ||
      old_syncability->reason() != std::optional<std::string>(std::string(ItemStatusReason::LINK_OR_ALIAS)))
    return false;
  // The new CREATE is built with a null old state, so when it comes back through release the first
  // test here fails and it cannot loop.
  if (!id_mapper().item_id_for_native_id(event->new_native_state()->native_id())) {
    // Never synced: a new file after all, created as any other.
    process_released(std::make_shared<NativeEvent>(SyncEventType::CREATE, event->new_native_state(), nullptr,
                                                   event->native_state_shares_location(), event->analytics_time(),
                                                   event->tracking_number()),
                     result);
    return true;
  }
  // A synced file that had more names for a while: the service kept its copy and the engine its
  // item. With one name again it goes on as that item, with whatever changed meanwhile, never as a
  // new file.
  QLOG_INFO("{} is synced again as the item it was, TN={}", event->new_native_state()->name(), event->tracking_number());
  // The old state is presented as already syncable, so that the switch from unsupported to
  // syncable is not itself a difference for the differ to find.
  NativeStateChanges syncable;
  syncable.syncability = SyncabilityValue(ItemSyncability::SYNCABLE);
  const NativeItemChange change(event->new_native_state(),
                                NativeItemChange::Options{.old_native_state = old_state->copy_with_changes(syncable),
                                                          .analytics_time = event->analytics_time(),
                                                          .tracking_number = event->tracking_number()});
  for (const NativeEventPtr& resumed : NativeStateDiffer().native_events(fs_adapter_id(), change, std::nullopt, false))
    process_released(resumed, result);
  return true;
}

void LocalSyncEventBuilder::process_released(const NativeEventPtr& event, EventFilterResult& result) {
  // An event that cannot become a sync event is a problem item of its own; the events after it go on.
  run_unit([&] { release(event, result); },
           [&](const std::string& failure) {
             end_failed_change_tracking(fs_adapter_id(), event->tracking_number(), *event->new_native_state(),
                                        failure);
           });
}

// Keeps events in order around a blocked one. Say native id 7 still has an item and a CREATE for 7
// is parked: a later edit queues behind it, but the event that frees 7 is finished ahead of both,
// and the list is then gone through again from its head.
void LocalSyncEventBuilder::release(const NativeEventPtr& event, EventFilterResult& result) {
  if (resumes_kept_item(event, result)) return;
  // The head may have become free since it was parked. Draining the list now keeps this newer
  // event behind the older ones.
  if (!blocked_native_events_.empty() && !is_blocked(*blocked_native_events_.front())) {
    reexamine_blocked(result);
  }
  if (!blocked_native_events_.empty() && unblocks_head(*event) && !is_blocked(*event)) {
    QLOG_DEBUG("Native_event unblocks the head of the blocked list, TN={}", event->tracking_number());
    finish(event, result);
    reexamine_blocked(result);
  } else if (!blocked_native_events_.empty() || is_blocked(*event)) {
    QLOG_DEBUG("Adding native_event to blocked list, TN={}", event->tracking_number());
    blocked_native_events_.push_back(event);
  } else {
    finish(event, result);
  }
}

// The list is swapped out first because process_released can append to blocked_native_events_
// during the loop. Events that are still blocked go back in, and those behind them follow in the
// same order.
void LocalSyncEventBuilder::reexamine_blocked(EventFilterResult& result) {
  std::deque<NativeEventPtr> blocked;
  blocked.swap(blocked_native_events_);
  for (const NativeEventPtr& event : blocked) process_released(event, result);
}

// A CREATE and an EDIT that switches native ids both claim an id. An EDIT from 41 to 58 is blocked
// while 58 is mapped to an item; an EDIT that stays on 41 is not, mapped or not.
bool LocalSyncEventBuilder::is_blocked(const NativeEvent& event) const {
  const bool takes_an_id =
      event.event_type() == SyncEventType::CREATE ||
      (event.event_type() == SyncEventType::EDIT && event.old_native_state() &&
       !event.old_native_state()->same_native_id_as(*event.new_native_state()));
  return takes_an_id && id_mapper().item_id_for_native_id(event.new_native_state()->native_id()).has_value();
}

// Reads front(), so the blocked list must not be empty; release tests that first. Without an old
// state, the freed id is taken from the new one.
bool LocalSyncEventBuilder::unblocks_head(const NativeEvent& event) const {
  if (!event.frees_old_native_id()) return false;
  const NativeStatePtr& freed = event.old_native_state() ? event.old_native_state() : event.new_native_state();
  return blocked_native_events_.front()->new_native_state()->same_native_id_as(*freed);
}

// release calls this just for events that are not blocked, so when the id changes, the new id has
// no item yet and none is displaced.
void LocalSyncEventBuilder::finish(const NativeEventPtr& event, EventFilterResult& result) {
  const NativeStatePtr& old_state = event->old_native_state();
  const NativeStatePtr& new_state = event->new_native_state();
  if (old_state && !old_state->same_native_id_as(*new_state)) {
    if (event->event_type() != SyncEventType::EDIT) {
      throw ValueError("only edit events can have old vs new native_states with different native_ids");
    }
    const NativeID old_id = old_state->native_id();
    const NativeID new_id = new_state->native_id();
    // The replaced file's item goes on under the new file's native id. A file the map never knew
    // has no item to keep: the sync event builder gives the new id one.
    if (id_mapper().item_id_for_native_id(old_id)) {
      // Mapper and status tracker move together, before the base class handles the event, so it
      // finds the item under its new id. After an edit from 41 to 58, the item of 41 belongs to
      // 58.
      id_mapper().update_native_id_mapping(old_id, new_id);
      ItemStatusTracker::get_shared_instance().replace_native_id(old_id, new_id, fs_adapter_id());
    }
  }
  reoccupied_location_tracker_.track(*event);
  result.merge(SyncEventBuilder::process_native_event(event));
}

// Brings the buffered events into line with a change made by the opposite side. If one update
// carries both a deletion and a new id, the deletion wins.
void LocalSyncEventBuilder::notify_of_native_state_modification(const NativeID& native_id,
                                                                const NativeStateChanges& updated_fields) {
  const bool deleted = updated_fields.is_deleted.has_value() && updated_fields.is_deleted.value();
  if (deleted) {
    // This predicate has a side effect: it ends the change tracking of an event it drops, which
    // will go no further. It must therefore run once per event, as std::erase_if does.
    const auto drops = [&](const NativeEventPtr& event) {
      if (!event->new_native_state()->native_id_is(native_id)) return false;
      QLOG_INFO("Removing an event buffered by Local SEB because it was deleted by opposite side. native_id: {}",
                to_string(native_id));
      end_change_tracking(fs_adapter_id(), event->tracking_number(), *event->new_native_state(),
                          ItemSyncStatus::SYNCED, ItemStatusReason::SYNCABLE);
      return true;
    };
    atomic_save_engine_.update_payloads([&](const NativeEventPtr& event) -> NormalizationEngine::PayloadUpdate {
      return {nullptr, !drops(event)};
    });
    std::erase_if(blocked_native_events_, drops);
  } else if (updated_fields.native_id.has_value()) {
    const NativeID& new_id = updated_fields.native_id.value();
    // Null means the event does not concern this id and stays as it is. Otherwise a copy takes its
    // place in the buffer, and the shared original is not altered.
    const auto update = [&](const NativeEventPtr& event) -> NativeEventPtr {
      if (!event->new_native_state()->native_id_is(native_id)) return nullptr;
      QLOG_INFO("Updating event buffered by Local SEB. Native id from: {}, to: {}", to_string(native_id),
                to_string(new_id));
      return renumbered(*event, native_id, new_id);
    };
    atomic_save_engine_.update_payloads([&](const NativeEventPtr& event) -> NormalizationEngine::PayloadUpdate {
      return {update(event), true};
    });
    for (NativeEventPtr& event : blocked_native_events_) {
      if (NativeEventPtr copy = update(event)) event = std::move(copy);
    }
  }
  // A dropped head or a new id can lift a block, so the list is tried at once instead of at the
  // next event or flush.
  if (!blocked_native_events_.empty()) {
    EventFilterResult ignored;  // the monitor asks for flushes from the stage's own results
    reexamine_blocked(ignored);
  }
  update_has_work();
}

// Has to run after either buffer changes, or the flag would go stale. Events still on hold in the
// engine count as work too.
void LocalSyncEventBuilder::update_has_work() {
  set_has_work(atomic_save_engine_.payload_count() > 0 || !blocked_native_events_.empty());
}

std::optional<DebugMap> LocalSyncEventBuilder::_debug_get_subcomponents() const {
  DebugList payloads;
  atomic_save_engine_.queue().for_each(
      [&payloads](PayloadWrapper& wrapper) { payloads.emplace_back(wrapper.to_string()); });
  DebugList blocked;
  for (const NativeEventPtr& event : blocked_native_events_) blocked.emplace_back(event->to_string());
  return DebugMap{{"_atomic_save_engine", DebugValue(std::move(payloads))},
                  {"_blocked_native_events", DebugValue(std::move(blocked))}};
}

}  // namespace quarn
