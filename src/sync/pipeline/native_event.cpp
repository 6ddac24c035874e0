/*
 * Holds one change of an item as a type plus its old and new state, and lets a delete be marked
 * further after construction. The type, states and sharing flag have no setters, while the delete
 * marks are added later and are refused for other types. Equality includes those marks, so marking
 * one of two equal events makes them differ.
 */
#include "sync/pipeline/native_event.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "sync/monitor/native_item_change.h"
#include "util/sync_event_type.h"

namespace quarn {

// The type is kept as a view, not copied: its text must outlive the event, as a static constant
// does.
NativeEvent::NativeEvent(std::string_view event_type, NativeStatePtr new_native_state, NativeStatePtr old_native_state,
                         bool native_state_shares_location, UtcTime analytics_time,
                         std::optional<TrackingNumber> tracking_number)
    : Trackable(std::move(tracking_number)),
      event_type_(event_type),
      new_native_state_(std::move(new_native_state)),
      old_native_state_(std::move(old_native_state)),
      native_state_shares_location_(native_state_shares_location),
      analytics_time_(analytics_time) {}

void NativeEvent::mark_as_recursive_delete() {
  quarn_verify<ValueError>()(event_type_ == SyncEventType::DELETE, "a non-deleted native event cannot be a recursive delete");
  is_recursive_delete_ = true;
}

void NativeEvent::mark_as_top_level_delete(std::set<NativeID> native_item_ids_to_delete) {
  quarn_verify<ValueError>()(event_type_ == SyncEventType::DELETE, "a non-deleted native event cannot be a top-level delete");
  // Reads the id from the new state, so even a DELETE must carry one here. An event with id 7
  // accepts {7, 8} and throws for {8}; both checks come before the assignments, so a refused call
  // changes nothing.
  quarn_verify<ValueError>()(native_item_ids_to_delete.contains(new_native_state_->native_id()),
                             "The set of items to delete should include itself");
  native_items_to_delete_for_top_level_delete_ = std::move(native_item_ids_to_delete);
  is_top_level_delete_ = true;
}

// An EDIT from id 7 to id 9 frees 7; an EDIT that keeps 7, or lacks either state, frees nothing.
// Other types apart from DELETE give false.
bool NativeEvent::frees_old_native_id() const {
  if (event_type_ == SyncEventType::DELETE) return true;
  return event_type_ == SyncEventType::EDIT && old_native_state_ && new_native_state_ &&
         !old_native_state_->same_native_id_as(*new_native_state_);
}

// `std::hash` uses only the new state's native id, so a CREATE and a DELETE of one item share a
// hash value and are told apart here by type.
bool NativeEvent::operator==(const NativeEvent& other) const {
  return event_type_ == other.event_type_ && same_native_state(new_native_state_, other.new_native_state_) &&
         same_native_state(old_native_state_, other.old_native_state_) &&
         native_state_shares_location_ == other.native_state_shares_location_ &&
         is_top_level_delete_ == other.is_top_level_delete_ && is_recursive_delete_ == other.is_recursive_delete_ &&
         native_items_to_delete_for_top_level_delete_ == other.native_items_to_delete_for_top_level_delete_;
}

std::string NativeEvent::to_string() const {
  return fmt::format("TN: {}, {}, new_state: ({}), old_state: ({}), shares_location: {}", tracking_number(),
                     event_type_, new_native_state_ ? new_native_state_->to_string() : std::string("None"),
                     old_native_state_ ? old_native_state_->to_string() : std::string("None"),
                     native_state_shares_location_ ? "True" : "False");
}

}  // namespace quarn
