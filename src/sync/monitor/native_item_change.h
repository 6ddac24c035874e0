// One observed change of one item: the unit that enters a monitor's filter pipeline.
//
// A change describes the item as it stood at one moment (its parent and name belonged together
// then) and carries everything the stages need, so no stage looks at the file system again. Changes
// promise no order: applied one by one they may describe a tree that never existed; the reorderer
// puts them in an order the tree allows.
//
// Made by the monitor thread and handed down the pipeline as `std::shared_ptr<NativeItemChange>`;
// stages replace its states as they refine it. Used only under the monitor's pipeline lock, so it
// has no lock of its own.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sync/core/fs_api_result.h"
#include "sync/core/native_state.h"
#include "util/native_id.h"
#include "util/tracking_number/trackable.h"

namespace quarn {

struct NativeItemChangeOptions {
  NativeStatePtr old_native_state;
  bool is_create = false;
  std::optional<std::string> path;  // the item's path at the time of the change
  UtcTime analytics_time = UtcTime::min();
  std::optional<TrackingNumber> tracking_number;  // none: a new one
};

class NativeItemChange final : public Trackable {
 public:
  using Options = NativeItemChangeOptions;

  explicit NativeItemChange(NativeStatePtr new_native_state, Options options = {});

  // Only through `merge_superseded_tracking` (sync/pipeline/change_tracking).
  using Trackable::replace_tracking_number;

  const NativeStatePtr& new_native_state() const { return new_native_state_; }
  void set_new_native_state(NativeStatePtr state) { new_native_state_ = std::move(state); }
  const NativeStatePtr& old_native_state() const { return old_native_state_; }
  void set_old_native_state(NativeStatePtr state) { old_native_state_ = std::move(state); }
  bool is_create() const { return is_create_; }
  const std::optional<std::string>& path() const { return path_; }
  UtcTime analytics_time() const { return analytics_time_; }

  // `ValueError` "a non-deleted state cannot be a recursive delete" unless the new state is deleted.
  void mark_as_recursive_delete();
  // `ValueError` "a non-deleted state cannot be a top-level delete" unless the new state is deleted;
  // stores the given ids (none: an empty set) with the change's own native id added.
  void mark_as_top_level_delete(std::optional<std::set<NativeID>> native_item_ids_to_delete = std::nullopt);
  bool is_top_level_delete() const { return is_top_level_delete_; }
  bool is_recursive_delete() const { return is_recursive_delete_; }
  const std::optional<std::set<NativeID>>& native_items_to_delete_for_top_level_delete() const {
    return native_items_to_delete_for_top_level_delete_;
  }

  // New and old state, both marks, the id set, `is_create` and `path` (not the tracking number or
  // the time).
  bool operator==(const NativeItemChange& other) const;
  // "TN: {}; new_native_state: ({}){}", the last part "; old_native_state: ({})" when one is known.
  std::string to_string() const;

 private:
  NativeStatePtr new_native_state_;
  NativeStatePtr old_native_state_;
  bool is_create_;
  std::optional<std::string> path_;
  UtcTime analytics_time_;
  bool is_top_level_delete_ = false;
  bool is_recursive_delete_ = false;
  std::optional<std::set<NativeID>> native_items_to_delete_for_top_level_delete_;
};

using NativeItemChangePtr = std::shared_ptr<NativeItemChange>;

// Two states equal, or both none.
bool same_native_state(const NativeStatePtr& a, const NativeStatePtr& b);

}  // namespace quarn

template <>
struct std::hash<quarn::NativeItemChange> {
  std::size_t operator()(const quarn::NativeItemChange& change) const noexcept {
    return change.new_native_state() ? change.new_native_state()->native_id_hash() : 0;
  }
};
