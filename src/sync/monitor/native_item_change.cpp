/*
 * Holds one observed change of a native item: the new state, an optional old state and marks for
 * the two kinds of delete. A change is built unmarked, and a mark is accepted only when the new
 * state is a deleted one. The marks are independent, so setting one does not clear the other.
 */
#include "sync/monitor/native_item_change.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"

namespace quarn {

// Two missing states are equal and a missing one differs from a present one; two present states
// are compared by value, not by pointer.
bool same_native_state(const NativeStatePtr& a, const NativeStatePtr& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

NativeItemChange::NativeItemChange(NativeStatePtr new_native_state, Options options)
    : Trackable(std::move(options.tracking_number)),
      new_native_state_(std::move(new_native_state)),
      old_native_state_(std::move(options.old_native_state)),
      is_create_(options.is_create),
      path_(std::move(options.path)),
      analytics_time_(options.analytics_time) {}

void NativeItemChange::mark_as_recursive_delete() {
  if (!new_native_state_ || !new_native_state_->deleted()) {
    throw ValueError("a non-deleted state cannot be a recursive delete");
  }
  is_recursive_delete_ = true;
}

// The set always ends up holding the item's own id: given A and B for item C it becomes A, B, C,
// and given none it is just C. A later call replaces the earlier set.
void NativeItemChange::mark_as_top_level_delete(std::optional<std::set<NativeID>> native_item_ids_to_delete) {
  if (!new_native_state_ || !new_native_state_->deleted()) {
    throw ValueError("a non-deleted state cannot be a top-level delete");
  }
  std::set<NativeID> ids = native_item_ids_to_delete ? std::move(*native_item_ids_to_delete) : std::set<NativeID>();
  ids.insert(new_native_state_->native_id());
  native_items_to_delete_for_top_level_delete_ = std::move(ids);
  is_top_level_delete_ = true;
}

// The tracking number and analytics time are left out, so the same change seen twice compares
// equal.
bool NativeItemChange::operator==(const NativeItemChange& other) const {
  return same_native_state(new_native_state_, other.new_native_state_) &&
         same_native_state(old_native_state_, other.old_native_state_) &&
         is_top_level_delete_ == other.is_top_level_delete_ && is_recursive_delete_ == other.is_recursive_delete_ &&
         native_items_to_delete_for_top_level_delete_ == other.native_items_to_delete_for_top_level_delete_ &&
         is_create_ == other.is_create_ && path_ == other.path_;
}

std::string NativeItemChange::to_string() const {
  const std::string old_part =
      old_native_state_ ? fmt::format("; old_native_state: ({})", old_native_state_->to_string()) : std::string();
  return fmt::format("TN: {}; new_native_state: ({}){}", tracking_number(),
                     new_native_state_ ? new_native_state_->to_string() : std::string("None"), old_part);
}

}  // namespace quarn
