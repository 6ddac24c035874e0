/*
 * Turns one released change into at most three native events by comparing its old and new state.
 * native_events reduces both states to a syncability kind, and the pair of kinds picks an action
 * from kDifferActions. Between syncable states the differences become events; leaving sync may
 * become a DELETE for the other side, and entering it becomes a CREATE. The change's tracking
 * number is either carried on by the events, split when there are several, or ended through
 * no_native_events_for_change, so an action must do one or the other with each part of it.
 */
#include "sync/pipeline/native_state_differ.h"

#include <array>
#include <cstddef>

#include "desktop_utils/errors.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/item_syncability.h"
#include "sync/core/syncability_rules.h"
#include "sync/pipeline/change_tracking.h"
#include "util/app_metric_sink.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

constexpr std::string_view kMetricsModule = "native_state_differ";

// One change as an action sees it.
struct DiffContext {
  // The view and the references point at objects of the native_events call that builds the
  // context, so a context must not outlive that call. old_state may be null; new_state is
  // dereferenced without a test.
  std::string_view adapter_id;
  const NativeItemChange& change;
  NativeStatePtr old_state;
  NativeStatePtr new_state;
  const std::optional<std::string>& path_to_new_native_state;
  bool shares_location;
  SyncabilityValue old_syncability;
  SyncabilityValue new_syncability;
  const NativeStateDiffer::IgnorableOrUnsupportedCallback& callback;
};

using Events = std::vector<NativeEventPtr>;

SyncabilityValue syncability_of(const NativeState& state) {
  // A state without a syncability counts as syncable and so takes part in the ordinary comparison.
  return state.syncability().value_or(SyncabilityValue(ItemSyncability::SYNCABLE));
}

std::size_t kind_index(const SyncabilityValue& syncability) {
  // These indexes are the row and column order of kDifferActions, so the two must change together.
  // An unknown kind throws rather than index outside the table.
  if (syncability == ItemSyncability::SYNCABLE) return 0;
  if (syncability == ItemSyncability::IGNORABLE) return 1;
  if (syncability == ItemSyncability::UNSUPPORTED) return 2;
  throw ValueError("Unknown item syncability");
}

std::string_view log_kind(const SyncabilityValue& syncability) { return syncability.value(); }

// The event types that carry the old state to the new one, in order.
std::vector<std::string_view> event_types(const NativeStatePtr& old_state, const NativeState& new_state) {
  // Deleting an item that was unknown or already deleted yields nothing, so a repeated delete does
  // not produce a second event.
  if (new_state.deleted()) {
    if (old_state && !old_state->deleted()) return {SyncEventType::DELETE};
    return {};
  }
  // A CREATE stands alone because it carries the complete new state; there is nothing left to move
  // or edit.
  if (!old_state || old_state->deleted()) return {SyncEventType::CREATE};
  std::vector<std::string_view> types;
  // A new parent and a new name together make one MOVE. A file that was renamed, rewritten and
  // locked in one change gives MOVE, EDIT, LOCK_CHANGE in that order.
  if (old_state->parent_native_id() != new_state.parent_native_id() || old_state->name() != new_state.name()) {
    types.push_back(SyncEventType::MOVE);
  }
  // Folders yield no EDIT. Something that was not a file before and is one now counts as edited
  // without a comparison of content.
  if (new_state.is_file() && (!old_state->is_file() || !new_state.has_same_content(*old_state))) {
    types.push_back(SyncEventType::EDIT);
  }
  if (!new_state.has_same_lock_state(*old_state)) {
    // Folders are expected to keep their lock state; a difference there throws and no events come
    // out of the change.
    quarn_verify<ValueError>()(new_state.is_file(), "Only file can have changed locked state");
    types.push_back(SyncEventType::LOCK_CHANGE);
  }
  return types;
}

Events build_events(const DiffContext& context) {
  const std::vector<std::string_view> types = event_types(context.old_state, *context.new_state);
  // Nothing is split for an empty list: the caller then ends the change under its whole, undivided
  // number.
  if (types.empty()) return {};
  const std::vector<TrackingNumber> numbers =
      tracking_number::split(context.change.tracking_number(), static_cast<int>(types.size()));
  Events events;
  // Each event starts from the state the previous one reached, so the events form a chain.
  // Example: P/"a" with content 1 becomes Q/"b" with content 2. MOVE goes from P/"a"/1 to Q/"b"/1,
  // and EDIT goes from Q/"b"/1 to Q/"b"/2.
  NativeStatePtr reached = context.old_state;
  for (std::size_t k = 0; k < types.size(); ++k) {
    const std::string_view type = types[k];
    NativeStatePtr next;
    if (type == SyncEventType::CREATE || type == SyncEventType::DELETE) {
      next = context.new_state;
    } else if (type == SyncEventType::MOVE) {
      NativeStateChanges changes;
      changes.parent_native_id = context.new_state->parent_native_id();
      changes.name = context.new_state->name();
      next = reached->copy_with_changes(changes);
    } else if (type == SyncEventType::EDIT) {
      next = reached->copy_with_content_info(*context.new_state);
    } else {
      // This branch takes every type not named above, which today is LOCK_CHANGE alone. A type
      // added to event_types needs its own branch, or it would be built as a lock change.
      NativeStateChanges changes;
      changes.lock_state = context.new_state->lock_state();
      next = reached->copy_with_changes(changes);
    }
    auto event = std::make_shared<NativeEvent>(type, next, reached, context.shares_location,
                                               context.change.analytics_time(), numbers[k]);
    // The delete marks belong to the change and are copied to each of its events. A change marked
    // as a top-level delete must also have its item list set, since the list is dereferenced
    // without a test.
    if (context.change.is_top_level_delete()) {
      event->mark_as_top_level_delete(*context.change.native_items_to_delete_for_top_level_delete());
    }
    if (context.change.is_recursive_delete()) event->mark_as_recursive_delete();
    reached = next;
    events.push_back(std::move(event));
  }
  return events;
}

struct AbortOptions {
  // Set when the change's number was split and only one part ends here, while the other goes on
  // with an event.
  std::optional<TrackingNumber> override_tracking_number;
  // Removes the item's stored problem or ignored record before the change is ended.
  bool clean_up_problem_ignored_info = false;
  // When false, the change ends as SYNCED whatever the new syncability is, so that a deleted item
  // gets no new record.
  bool create_problem_or_ignored_item = true;
};

// Ends a change without events (see the header).
Events no_native_events_for_change(const DiffContext& context, const AbortOptions& options = {}) {
  QLOG_DEBUG("Stop tracking native item change {}", context.change.to_string());
  // The new syncability alone decides how the change ends. The default reason is used only when
  // the syncability carries none of its own.
  int status = ItemSyncStatus::SYNCED;
  std::string_view default_reason = ItemStatusReason::SYNCABLE;
  if (context.new_syncability == ItemSyncability::IGNORABLE) {
    status = ItemSyncStatus::IGNORED;
    default_reason = ItemStatusReason::IGNORED;
  } else if (context.new_syncability == ItemSyncability::UNSUPPORTED) {
    status = ItemSyncStatus::PROBLEM;
    default_reason = ItemStatusReason::PROBLEM;
  } else if (!(context.new_syncability == ItemSyncability::SYNCABLE)) {
    throw ValueError("Unknown item syncability");
  }
  const std::string reason = context.new_syncability.reason().value_or(std::string(default_reason));
  // The clean-up comes before the tracking ends; in the other order it could wipe the record that
  // the ending has just made.
  if (options.clean_up_problem_ignored_info) {
    ItemStatusTracker::get_shared_instance().remove_problem_and_ignored_state(context.new_state->native_id(),
                                                                             context.adapter_id);
  }
  const TrackingNumber& number =
      options.override_tracking_number ? *options.override_tracking_number : context.change.tracking_number();
  if (options.create_problem_or_ignored_item) {
    end_change_tracking(context.adapter_id, number, *context.new_state, status, reason);
  } else {
    // The item's records are gone; the change still ends, or the item would stay pending for ever.
    end_change_tracking(context.adapter_id, number, *context.new_state, ItemSyncStatus::SYNCED,
                        ItemStatusReason::SYNCABLE);
  }
  // The callback runs for each change that ends here, syncable ones included, and gets the number
  // that was really ended, which may be one part of a split. The empty result lets an action
  // return this call directly.
  if (context.callback) context.callback(number);
  return {};
}

void log_action(const DiffContext& context, std::string_view message, const std::string& subject) {
  QLOG_DEBUG("{}->{}: {} [{}]", log_kind(context.old_syncability), log_kind(context.new_syncability), message,
             subject);
}

Events syncable_to_syncable(const DiffContext& context) {
  Events events = build_events(context);
  // No events means that nothing compared here differs, or that an item already gone was deleted.
  // The change is then ended as SYNCED, since the new state is syncable.
  if (events.empty()) {
    log_action(context, "No events", context.new_state->to_string());
    return no_native_events_for_change(context);
  }
  QLOG_DEBUG("SYNCABLE->SYNCABLE transition.");
  for (const auto& event : events) QLOG_DEBUG("Generating with a {} [{}]", event->event_type(), event->to_string());
  return events;
}

Events unsyncable_to_other_unsyncable(const DiffContext& context) {
  log_action(context, "Dropping change", context.new_state->to_string());
  // The item goes from ignored to problem or back, so the record of the old kind is removed before
  // one of the new kind is made.
  return no_native_events_for_change(context, {.clean_up_problem_ignored_info = true});
}

Events unsyncable_to_same_unsyncable(const DiffContext& context) {
  log_action(context, "Dropping change", context.new_state->to_string());
  const std::vector<std::string_view> types = event_types(context.old_state, *context.new_state);
  // The first type is enough to choose. A DELETE removes the record and makes none, a MOVE removes
  // it and makes it afresh for the new place, and everything else leaves it standing. An
  // unsyncable item seen for the first time also comes here, with CREATE, and is simply recorded.
  const std::string_view first = types.empty() ? std::string_view() : types.front();
  if (first == SyncEventType::DELETE) {
    return no_native_events_for_change(context,
                                       {.clean_up_problem_ignored_info = true, .create_problem_or_ignored_item = false});
  }
  if (first == SyncEventType::MOVE) return no_native_events_for_change(context, {.clean_up_problem_ignored_info = true});
  return no_native_events_for_change(context);
}

// The side is told by the class name as text, so renaming that class would make local states count
// as the service's.
bool is_local_state(const NativeState& state) { return state.class_name() == "LocalNativeState"; }

bool should_generate_delete_event(const DiffContext& context) {
  // The answer is true when the other side should delete its copy. old_state must not be null
  // here; the caller tests it first.
  const bool local = is_local_state(*context.old_state);
  if (!local && !can_exist_locally(context.new_state->name())) {
    // The service renamed the item to a name no local item can have: the local copy keeps its name.
    QLOG_INFO("Quarn event, Syncable-to-Unsyncable, the new name cannot be used here: the local copy stays as it is");
    return false;
  }
  // With a new name the reason no longer matters: the item is deleted on the other side. The lists
  // below apply only when the name stayed the same.
  if (context.old_state->name() != context.new_state->name()) return true;
  const std::string_view source = local ? "Local" : "Quarn";
  const std::string reason = context.new_syncability.reason().value_or(std::string());
  bool keep_where_it_belongs = false;
  if (local) {
    // A file that gained a second hard link is still the user's file: the service keeps its copy.
    keep_where_it_belongs = reason == ItemStatusReason::WEB_ONLY_DOCUMENT || reason == ItemStatusReason::LINK_OR_ALIAS;
  } else {
    // The service's list is longer than the local one, so the same reason can end differently.
    // With an unchanged name, TEMPORARY_ITEM on a local file leads to a delete on the other side,
    // while on a service item it keeps the local copy.
    for (std::string_view kept : {ItemStatusReason::TEMPORARY_ITEM, ItemStatusReason::HIDDEN_ITEM,
                                  ItemStatusReason::SYSTEM_ITEM, ItemStatusReason::LINK_OR_ALIAS,
                                  ItemStatusReason::UNSUPPORTED_TYPE, ItemStatusReason::UNSUPPORTED_NAME}) {
      keep_where_it_belongs = keep_where_it_belongs || reason == kept;
    }
  }
  if (keep_where_it_belongs) {
    QLOG_INFO("{} event, dropping Syncable-to-Unsyncable, no name change ({}) and syncability reason of {}.", source,
              context.new_state->name(), reason);
    return false;
  }
  // Reached only for an unchanged name with a reason outside the kept ones, so the metric does not
  // count deletes that follow a rename.
  record_app_metric(AppMetric{.metric_type = "DELETING_ON_OTHER_SIDE_ON_NO_NAME_CHANGED",
                              .module = std::string(kMetricsModule),
                              .key_values = {{"source", source},
                                             {"extension", get_file_extension(context.new_state->name())},
                                             {"syncability_reason", reason}}});
  QLOG_INFO("{} event, Syncable-to-Unsyncable, no name change ({}) and syncability reason of {} will delete on other "
            "side.",
            source, context.new_state->name(), reason);
  return true;
}

Events syncable_to_unsyncable(const DiffContext& context) {
  // The null test has to come first, as should_generate_delete_event dereferences the old state.
  // When the copy is kept, the change still ends with the ignored or problem status of the new
  // state.
  if (!context.old_state || !should_generate_delete_event(context)) {
    log_action(context, "Dropping change", context.new_state->to_string());
    return no_native_events_for_change(context);
  }
  NativeStateChanges deleted;
  deleted.is_deleted = true;
  // The DELETE is built from the old state, because the other side knows the item by its old name
  // and parent and not by the unsyncable new ones.
  NativeStatePtr deleted_state = context.old_state->copy_with_changes(deleted);
  quarn_assert(deleted_state->is_file(),
               "only files are unsyncable. Once folders are unsynable need to consider implications for top/down "
               "deletes");
  // One change has two outcomes here, so its number is split. The first part ends now and records
  // the item as ignored or a problem; the second travels with the DELETE. Using one number for
  // both would end the tracking while the delete is still under way.
  const std::vector<TrackingNumber> numbers = tracking_number::split(context.change.tracking_number(), 2);
  no_native_events_for_change(context, {.override_tracking_number = numbers[0]});
  auto event = std::make_shared<NativeEvent>(SyncEventType::DELETE, deleted_state, context.old_state,
                                             context.shares_location, context.change.analytics_time(), numbers[1]);
  // The list names only the item itself: a file has nothing below it.
  event->mark_as_top_level_delete({deleted_state->native_id()});
  log_action(context, "Rewriting change as a Delete", event->to_string());
  return {event};
}

// A local file that stopped syncing for having more than one name (the service kept its copy).
bool is_kept_linked_file(const DiffContext& context) {
  // The null test guards the dereferences after it. The last two conditions pick the local files
  // whose loss of syncability should_generate_delete_event did not pass on while their name was
  // unchanged.
  return context.old_state && is_local_state(*context.old_state) && context.old_state->is_file() &&
         context.old_syncability == ItemSyncability::UNSUPPORTED &&
         context.old_syncability.reason() == std::optional<std::string>(std::string(ItemStatusReason::LINK_OR_ALIAS));
}

Events unsyncable_to_syncable(const DiffContext& context) {
  // The item is about to sync, so its problem or ignored record goes. The tracking is not ended
  // here: the whole number moves on with the CREATE.
  ItemStatusTracker::get_shared_instance().remove_problem_and_ignored_state(context.new_state->native_id(),
                                                                           context.adapter_id);
  // Such a file keeps its old state on the CREATE: the local event builder, which knows whether
  // the engine still holds the item, goes on with that item rather than a new one.
  auto event = std::make_shared<NativeEvent>(SyncEventType::CREATE, context.new_state,
                                             is_kept_linked_file(context) ? context.old_state : nullptr,
                                             context.shares_location, context.change.analytics_time(),
                                             context.change.tracking_number());
  log_action(context, "Rewriting change as a Create", event->to_string());
  const NativeStatePtr& old_state = context.old_state;
  // This part only counts and logs; the event is already built. The name must be unchanged, so
  // that a file renamed out of a temporary name is not taken for one that lost the attribute.
  if (old_state && old_state->is_file() && context.old_syncability == ItemSyncability::IGNORABLE &&
      context.old_syncability.reason() == std::optional<std::string>(std::string(ItemStatusReason::TEMPORARY_ITEM)) &&
      old_state->name() == context.new_state->name()) {
    record_app_metric(AppMetric{.metric_type = "ITEM_LOSING_TEMP_ATTRIBUTE",
                                .module = std::string(kMetricsModule),
                                .key_values = {{"extension", get_file_extension(old_state->name())}}});
    QLOG_INFO("File {} just had the TEMP file system attribute removed.", old_state->name());
  }
  return {event};
}

using DifferAction = Events (*)(const DiffContext&);

// By (old kind, new kind), each SYNCABLE, IGNORABLE, UNSUPPORTED.
constexpr std::array<std::array<DifferAction, 3>, 3> kDifferActions{{
    {syncable_to_syncable, syncable_to_unsyncable, syncable_to_unsyncable},
    {unsyncable_to_syncable, unsyncable_to_same_unsyncable, unsyncable_to_other_unsyncable},
    {unsyncable_to_syncable, unsyncable_to_other_unsyncable, unsyncable_to_same_unsyncable},
}};

}  // namespace

std::vector<NativeEventPtr> NativeStateDiffer::native_events(std::string_view adapter_id,
                                                             const NativeItemChange& native_item_change,
                                                             const std::optional<std::string>& path_to_new_native_state,
                                                             bool new_native_state_shares_location) const {
  // The old state must already be set on the change, as the reorderer does when it releases it.
  // The new state's syncability is by then joined with that of its ancestors.
  const NativeStatePtr& new_state = native_item_change.new_native_state();
  const NativeStatePtr& old_state = native_item_change.old_native_state();
  const SyncabilityValue new_syncability = syncability_of(*new_state);
  // A new item borrows its new syncability as the old one and so stays on the table's diagonal: a
  // syncable one becomes a CREATE, an unsyncable one is only recorded. This also means that
  // syncable_to_unsyncable is not chosen for an item without an old state.
  const SyncabilityValue old_syncability = old_state ? syncability_of(*old_state) : new_syncability;
  const DiffContext context{adapter_id,
                            native_item_change,
                            old_state,
                            new_state,
                            path_to_new_native_state,
                            new_native_state_shares_location,
                            old_syncability,
                            new_syncability,
                            ignorable_or_unsupported_callback_};
  // The row is the old kind and the column the new one. SYNCABLE to UNSUPPORTED is row 0, column
  // 2, which is syncable_to_unsyncable. A new kind needs an index in kind_index and a row and a
  // column in the table.
  return kDifferActions[kind_index(old_syncability)][kind_index(new_syncability)](context);
}

}  // namespace quarn
