// A pipeline stage that holds back one kind of change until the scanner and every earlier stage are
// idle, then releases all of them at once, marked top-down: the buffered items are grouped under
// their top-most buffered ancestor (sync/pipeline/top_most_item_collator), the top of each group is
// marked top level with the ids of its whole group and every other member as recursive. A removed
// folder tree thus becomes one top-level delete with its contents marked recursive, instead of one
// delete per item from the bottom up.
//
// The kind of change and the marks come from a policy (`TopDownFilter<Policy>`):
//   static constexpr std::string_view class_name, filter_name, debug_key;
//   static bool bufferable(const NativeItemChange&);
//   static void mark_as_top_level(NativeItemChange&, std::set<NativeID> ids);
//   static void mark_as_recursive(NativeItemChange&);
// `TopDownPolicy` buffers nothing; the delete filter (sync/pipeline/top_down_delete_filter)
// buffers deletes.
//
// A change of an item that is not buffered ends a buffered change of that item (a deleted item
// that reappears before the flush is never deleted on the other side); a later buffered change of
// an item replaces the earlier one in its place. Either way the change let go of ends its tracking
// (sync/pipeline/change_tracking), so the item does not stay pending.
//
// Runs under the monitor's pipeline lock like every stage; no lock of its own.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "sync/core/item_status_reason.h"
#include "sync/pipeline/change_tracking.h"
#include "sync/pipeline/fs_filter_pipeline.h"
#include "sync/pipeline/top_most_item_collator.h"
#include "util/linked_hash_map.h"

namespace quarn {

// Buffers nothing: every change passes at once.
struct TopDownPolicy {
  static constexpr std::string_view class_name = "TopDownFilter";
  static constexpr std::string_view filter_name = "TopDown";
  static constexpr std::string_view debug_key = "_item_changes";
  static bool bufferable(const NativeItemChange& /*change*/) { return false; }
  static void mark_as_top_level(NativeItemChange& /*change*/, std::set<NativeID> /*ids*/) {}
  static void mark_as_recursive(NativeItemChange& /*change*/) {}
};

// The buffer: native id -> the latest buffered change of that item, in the order items were first
// buffered.
template <typename Policy>
class TopDownBuilder {
 public:
  // Buffers the change; returns the earlier buffered change of the item that it replaces (keeping
  // its place), if any.
  NativeItemChangePtr add_item_change(const NativeItemChangePtr& change) {
    const NativeID native_id = change->new_native_state()->native_id();
    NativeItemChangePtr replaced;
    if (NativeItemChangePtr* held = item_changes_.find(native_id)) replaced = *held;
    item_changes_.insert_or_assign(native_id, change);
    return replaced;
  }
  // Removes and returns the buffered change of the item, if any.
  NativeItemChangePtr discard(const NativeID& native_id) {
    std::optional<NativeItemChangePtr> held = item_changes_.take(native_id);
    return held ? *held : nullptr;
  }
  NativeItemChangePtr find(const NativeID& native_id) const {
    const NativeItemChangePtr* held = item_changes_.find(native_id);
    return held ? *held : nullptr;
  }
  bool contains(const NativeID& native_id) const { return item_changes_.contains(native_id); }
  std::size_t size() const { return item_changes_.size(); }
  bool has_pending_changes() const { return !item_changes_.empty(); }
  // 0 (flush as soon as possible) while changes are buffered.
  std::optional<double> earliest_expiration_time() const {
    return item_changes_.empty() ? std::nullopt : std::optional<double>(0.0);
  }

  // Every buffered change, marked, in buffer order; the buffer is empty afterwards.
  std::vector<NativeItemChangePtr> coalesced_item_changes() {
    std::vector<NativeID> ids;
    ids.reserve(item_changes_.size());
    for (const auto& [id, change] : item_changes_) ids.push_back(id);
    TopMostItemCollator<NativeID> collator(ids, [this](const NativeID& id) -> std::optional<NativeID> {
      return item_changes_.at(id)->new_native_state()->parent_native_id();
    });
    const auto groups = collator.find_top_most_items();
    std::vector<NativeItemChangePtr> changes;
    changes.reserve(item_changes_.size());
    for (const auto& [id, change] : item_changes_) {
      if (auto group = groups.find(id); group != groups.end()) {
        Policy::mark_as_top_level(*change, std::set<NativeID>(group->second.begin(), group->second.end()));
      } else {
        Policy::mark_as_recursive(*change);
      }
      changes.push_back(change);
    }
    item_changes_.clear();
    return changes;
  }

  std::vector<NativeID> native_ids() const {
    std::vector<NativeID> ids;
    for (const auto& [id, change] : item_changes_) ids.push_back(id);
    return ids;
  }

 private:
  LinkedHashMap<NativeID, NativeItemChangePtr> item_changes_;
};

template <typename Policy>
class TopDownFilter : public FilterStage {
 public:
  TopDownFilter(std::string adapter_id, FilterStage* next_filter, PreviousStagesHaveWork previous_stages_have_work)
      : FilterStage(next_filter, std::move(previous_stages_have_work)), adapter_id_(std::move(adapter_id)) {}

  std::string_view class_name() const override { return Policy::class_name; }

  EventFilterResult process_native_item_change(const NativeItemChangePtr& change) override {
    if (bufferable(*change)) {
      if (NativeItemChangePtr replaced = top_down_builder_.add_item_change(change)) end_tracking(*replaced);
      set_has_work(true);
      return EventFilterResult(earliest_expiration_time());
    }
    stop_tracking_item_if_needed(change->new_native_state()->native_id());
    EventFilterResult result = next_filter()->process_native_item_change(change);
    result.update(earliest_expiration_time());
    return result;
  }

  // When no earlier stage has work, every buffered change goes on, marked; otherwise nothing, and
  // the result asks again for an immediate flush.
  EventFilterResult flush_buffers() override {
    EventFilterResult result;
    if (!previous_stages_have_work()) {
      result = push_changes_to_next_filter(top_down_builder_.coalesced_item_changes());
    } else {
      result.update(earliest_expiration_time());
    }
    set_has_work(top_down_builder_.has_pending_changes());
    result.merge(next_filter()->flush_buffers());
    return result;
  }

  virtual std::optional<double> earliest_expiration_time() const {
    return top_down_builder_.earliest_expiration_time();
  }

  std::optional<DebugMap> _debug_get_subcomponents() const override {
    DebugList ids;
    for (const NativeID& id : top_down_builder_.native_ids()) ids.emplace_back(to_string(id));
    return DebugMap{{std::string(Policy::debug_key), DebugValue(std::move(ids))}};
  }

 protected:
  bool bufferable(const NativeItemChange& change) const { return Policy::bufferable(change); }

  // A buffered change of the item is dropped, its tracking ended as SYNCED.
  void stop_tracking_item_if_needed(const NativeID& native_id) {
    if (NativeItemChangePtr buffered = top_down_builder_.discard(native_id)) {
      end_tracking(*buffered);
      set_has_work(top_down_builder_.has_pending_changes());
    }
  }

  EventFilterResult push_changes_to_next_filter(const std::vector<NativeItemChangePtr>& changes) {
    EventFilterResult result;
    for (const NativeItemChangePtr& change : changes) {
      QLOG_DEBUG("{} filter emitting: {}", Policy::filter_name, change->to_string());
      result.merge(next_filter()->process_native_item_change(change));
    }
    result.update(earliest_expiration_time());
    return result;
  }

  TopDownBuilder<Policy>& top_down_builder() { return top_down_builder_; }
  const TopDownBuilder<Policy>& top_down_builder() const { return top_down_builder_; }
  const std::string& adapter_id() const { return adapter_id_; }

 private:
  void end_tracking(const NativeItemChange& change) {
    end_change_tracking(adapter_id_, change.tracking_number(), *change.new_native_state(), ItemSyncStatus::SYNCED,
                        ItemStatusReason::SYNCABLE);
  }

  const std::string adapter_id_;
  TopDownBuilder<Policy> top_down_builder_;
};

}  // namespace quarn
