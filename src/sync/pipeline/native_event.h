// One kind of change (create, delete, move, edit, lock change) of one item, from the stage that
// compares old and new states onwards; the last stage of a pipeline turns it into a sync event.
//
// Made on the monitor thread and shared as `std::shared_ptr<NativeEvent>` between the stages,
// always under the monitor's pipeline lock; no lock of its own.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sync/core/fs_api_result.h"
#include "sync/core/native_state.h"
#include "util/native_id.h"
#include "util/tracking_number/trackable.h"

namespace quarn {

class NativeEvent final : public Trackable {
 public:
  // `event_type`: CREATE, DELETE, MOVE, EDIT or LOCK_CHANGE of `SyncEventType`.
  NativeEvent(std::string_view event_type, NativeStatePtr new_native_state, NativeStatePtr old_native_state,
              bool native_state_shares_location, UtcTime analytics_time = UtcTime::min(),
              std::optional<TrackingNumber> tracking_number = std::nullopt);

  // Only through `merge_superseded_tracking` (sync/pipeline/change_tracking).
  using Trackable::replace_tracking_number;

  std::string_view event_type() const { return event_type_; }
  const NativeStatePtr& new_native_state() const { return new_native_state_; }
  const NativeStatePtr& old_native_state() const { return old_native_state_; }
  bool native_state_shares_location() const { return native_state_shares_location_; }
  UtcTime analytics_time() const { return analytics_time_; }

  // Only for a DELETE: `ValueError` "a non-deleted native event cannot be a recursive delete".
  void mark_as_recursive_delete();
  // Only for a DELETE ("a non-deleted native event cannot be a top-level delete"), and the ids must
  // hold the event's own ("The set of items to delete should include itself"); stored as given.
  void mark_as_top_level_delete(std::set<NativeID> native_item_ids_to_delete);
  bool is_top_level_delete() const { return is_top_level_delete_; }
  bool is_recursive_delete() const { return is_recursive_delete_; }
  const std::optional<std::set<NativeID>>& native_items_to_delete_for_top_level_delete() const {
    return native_items_to_delete_for_top_level_delete_;
  }

  bool targets_a_file() const { return new_native_state_ && new_native_state_->is_file(); }
  // A DELETE, or an EDIT whose old and new native ids differ (an atomic save replaced the file).
  bool frees_old_native_id() const;

  // Type, both states, the sharing flag, both marks and the id set (not the tracking number or time).
  bool operator==(const NativeEvent& other) const;
  // "TN: {}, {}, new_state: ({}), old_state: ({}), shares_location: {}".
  std::string to_string() const;

 private:
  std::string_view event_type_;
  NativeStatePtr new_native_state_;
  NativeStatePtr old_native_state_;
  bool native_state_shares_location_;
  UtcTime analytics_time_;
  bool is_top_level_delete_ = false;
  bool is_recursive_delete_ = false;
  std::optional<std::set<NativeID>> native_items_to_delete_for_top_level_delete_;
};

using NativeEventPtr = std::shared_ptr<NativeEvent>;

}  // namespace quarn

template <>
struct std::hash<quarn::NativeEvent> {
  std::size_t operator()(const quarn::NativeEvent& event) const noexcept {
    return event.new_native_state() ? event.new_native_state()->native_id_hash() : 0;
  }
};
