// A monitor's filter pipeline: the chain of stages that turns the changes the monitor observes into
// sync events. Every stage knows only the next one. The chain first carries `NativeItemChange`s (one
// per observed state of an item), then, from the stage that compares old and new states onwards,
// `NativeEvent`s, which the last stage turns into sync events for the side's queue.
//
// The stage protocol (`FilterStage`):
//   process_native_item_change(change) / process_native_event(event) -> EventFilterResult
//       the stage takes a unit; the result carries the earliest time it wants its buffers flushed
//   notify_of_newly_created_native_state(state), notify_of_native_state_modification(id, changes)
//       the echo write-back of an executor's change, sent to every stage first to last
//   flush_buffers() -> EventFilterResult   release what is due, then flush the next stage
//   has_work()                             whether the stage holds anything
// A stage that holds changes back releases them only when `previous_stages_have_work()` is false:
// while the scanner or an earlier stage still has work, later changes may supersede what is held.
// Every change a stage drops, replaces or supersedes goes through sync/pipeline/change_tracking.
//
// Building: the pipeline is given one factory per stage, first to last, and builds them last to
// first, handing each its `next_filter` (none for the last) and its `previous_stages_have_work`, a
// callable that asks, when called, the stage before the pipeline (the scanner) and stages 0..i-1.
//
// Threads: the pipeline and its stages are used on the monitor thread and by echo write-backs,
// always under the monitor's pipeline lock; they have no locks of their own. A stage's "has work"
// is an atomic written under the pipeline lock and read without it (status, other threads).
// Owned by the monitor; not copied or moved (the callables point into it).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/event_filter_result.h"
#include "sync/core/native_state.h"
#include "sync/monitor/native_item_change.h"
#include "sync/pipeline/native_event.h"
#include "util/debug.h"

namespace quarn {

class FilterStage : public DebugComponent {
 public:
  using PreviousStagesHaveWork = std::function<bool()>;

  ~FilterStage() override = default;
  FilterStage(const FilterStage&) = delete;
  FilterStage& operator=(const FilterStage&) = delete;

  virtual std::string_view class_name() const = 0;

  // A stage receives either changes or native events; the other call raises `NotImplementedError`.
  virtual EventFilterResult process_native_item_change(const NativeItemChangePtr& item_change);
  virtual EventFilterResult process_native_event(const NativeEventPtr& native_event);
  // The echo write-back; the base keeps no picture of the side and does nothing.
  virtual void notify_of_newly_created_native_state(const NativeStatePtr& /*native_state*/) {}
  virtual void notify_of_native_state_modification(const NativeID& /*native_id*/,
                                                   const NativeStateChanges& /*updated_fields*/) {}
  // The base holds nothing: it flushes the next stage.
  virtual EventFilterResult flush_buffers();

  bool has_work() const { return has_work_.load(std::memory_order_acquire); }

  std::optional<DebugMap> _debug_get_subcomponents() const override;

 protected:
  FilterStage(FilterStage* next_filter, PreviousStagesHaveWork previous_stages_have_work)
      : next_filter_(next_filter), previous_stages_have_work_(std::move(previous_stages_have_work)) {}

  FilterStage* next_filter() const { return next_filter_; }
  bool previous_stages_have_work() const { return previous_stages_have_work_ && previous_stages_have_work_(); }
  // Under the pipeline lock.
  void set_has_work(bool has_work) { has_work_.store(has_work, std::memory_order_release); }

 private:
  FilterStage* const next_filter_;  // not owned: the pipeline owns every stage
  const PreviousStagesHaveWork previous_stages_have_work_;
  std::atomic<bool> has_work_{false};
};

class FSFilterPipeline final : public DebugComponent {
 public:
  // Builds one stage from its links: the next stage (null for the last) and its
  // `previous_stages_have_work`.
  using StageFactory =
      std::function<std::unique_ptr<FilterStage>(FilterStage* next_filter, FilterStage::PreviousStagesHaveWork)>;

  FSFilterPipeline(std::function<bool()> previous_stage_has_work, const std::vector<StageFactory>& filters);
  FSFilterPipeline(const FSFilterPipeline&) = delete;
  FSFilterPipeline& operator=(const FSFilterPipeline&) = delete;

  EventFilterResult process_native_item_change(const NativeItemChangePtr& item_change);
  EventFilterResult flush_buffers();
  // Every stage, first to last.
  void notify_of_newly_created_native_state(const NativeStatePtr& native_state);
  void notify_of_native_state_modification(const NativeID& native_id, const NativeStateChanges& updated_fields);
  // Any stage has work.
  bool has_work() const;

  std::size_t size() const { return filters_.size(); }
  FilterStage& operator[](std::size_t index) const { return *filters_.at(index); }
  auto begin() const { return filters_.begin(); }
  auto end() const { return filters_.end(); }
  // "<FSFilterPipeline object 0x...>".
  std::string to_string() const;

  std::optional<DebugMap> _debug_get_subcomponents() const override;

 private:
  bool previous_stages_have_work(std::size_t stage_index) const;

  const std::function<bool()> previous_stage_has_work_;
  std::vector<std::unique_ptr<FilterStage>> filters_;  // first to last
};

}  // namespace quarn
