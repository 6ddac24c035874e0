// A top-down filter (sync/pipeline/top_down_filter) that, while it buffers a change of its kind,
// also holds every other change, and releases all of them together in arrival order (by tracking
// number): the drive mode's local pipeline must hand its later stages the changes in the order
// they happened. It asks to be flushed `app.top_down_delete_hold_seconds` (1 s) after the latest
// buffered change, or at once when it has been holding for more than 60 s (recording
// "_MAX_HOLD_TIME_EXCEEDED" each time it answers so).
//
// A change that ends the last buffered change (the item reappeared) empties the buffer: the held
// changes then go on at once, in their order, before that change, so none is stranded. The
// stage has work while it buffers or holds anything.
//
// The policy is `TopDownFilter`'s, plus `static constexpr std::string_view metrics_module`.
// Runs under the monitor's pipeline lock like every stage; no lock of its own. Time is seconds on
// the clock given (default `monotonic_counter`).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conf/configuration.h"
#include "desktop_utils/monotonic_counter.h"
#include "sync/pipeline/top_down_filter.h"
#include "util/app_metric_sink.h"

namespace quarn {

struct TopDownBlockingOptions {
  std::function<double()> clock;                // none: `monotonic_counter`
  std::optional<double> hold_seconds;           // none: `app.top_down_delete_hold_seconds`
};

template <typename Policy>
class TopDownBlockingFilter : public TopDownFilter<Policy> {
  using Base = TopDownFilter<Policy>;

 public:
  static constexpr double MAX_NUMBER_OF_SECONDS_CHANGES_MAY_BE_HELD = 60.0;

  TopDownBlockingFilter(std::string adapter_id, FilterStage* next_filter,
                        FilterStage::PreviousStagesHaveWork previous_stages_have_work,
                        TopDownBlockingOptions options = {})
      : Base(std::move(adapter_id), next_filter, std::move(previous_stages_have_work)),
        clock_(options.clock ? std::move(options.clock) : std::function<double()>(monotonic_counter)),
        hold_seconds_(options.hold_seconds ? *options.hold_seconds
                                           : Configuration::get_shared_instance().get_double(
                                                 "app.top_down_delete_hold_seconds")) {}

  EventFilterResult process_native_item_change(const NativeItemChangePtr& change) override {
    EventFilterResult result;
    const bool bufferable = this->bufferable(*change);
    if (!bufferable) this->stop_tracking_item_if_needed(change->new_native_state()->native_id());
    const bool buffer_empty = !this->top_down_builder().has_pending_changes();
    if (bufferable || buffer_empty) {
      if (buffer_empty && !held_changes_.empty()) result.merge(release_held_changes());
      if (bufferable) {
        time_of_last_hold_ = now();
        if (!time_of_first_hold_) time_of_first_hold_ = time_of_last_hold_;
      }
      // The base's answer names this filter's flush time (asked once: asking may record).
      result.merge(Base::process_native_item_change(change));
      update_has_work();
    } else {
      held_changes_.push_back(change);
      update_has_work();
      result.update(earliest_expiration_time());
    }
    return result;
  }

  EventFilterResult flush_buffers() override {
    EventFilterResult result;
    if (!this->previous_stages_have_work()) {
      result = this->push_changes_to_next_filter(merged_by_tracking_number(
          this->top_down_builder().coalesced_item_changes(), std::exchange(held_changes_, {})));
    } else {
      result.update(earliest_expiration_time());
    }
    time_of_first_hold_.reset();
    update_has_work();
    result.merge(this->next_filter()->flush_buffers());
    return result;
  }

  std::optional<double> earliest_expiration_time() const override {
    if (!this->top_down_builder().has_pending_changes()) {
      return held_changes_.empty() ? Base::earliest_expiration_time() : std::optional<double>(now());
    }
    const double current = now();
    if (time_of_first_hold_ && current - *time_of_first_hold_ > MAX_NUMBER_OF_SECONDS_CHANGES_MAY_BE_HELD) {
      record_app_metric(AppMetric{.metric_type = "_MAX_HOLD_TIME_EXCEEDED", .module = std::string(Policy::metrics_module)});
      return current;
    }
    return time_of_last_hold_ + hold_seconds_;
  }

  std::size_t held_change_count() const { return held_changes_.size(); }

 protected:
  double now() const { return clock_(); }

 private:
  // The buffered changes (in buffer order) and the held ones (in arrival order) as one sequence of
  // increasing tracking number; on equal numbers the held change goes first.
  static std::vector<NativeItemChangePtr> merged_by_tracking_number(const std::vector<NativeItemChangePtr>& buffered,
                                                                    const std::deque<NativeItemChangePtr>& held) {
    std::vector<NativeItemChangePtr> merged;
    merged.reserve(buffered.size() + held.size());
    auto b = buffered.begin();
    auto h = held.begin();
    while (b != buffered.end() || h != held.end()) {
      if (b == buffered.end() || (h != held.end() && (*h)->tracking_number() <= (*b)->tracking_number())) {
        merged.push_back(*h++);
      } else {
        merged.push_back(*b++);
      }
    }
    return merged;
  }

  EventFilterResult release_held_changes() {
    std::deque<NativeItemChangePtr> held = std::exchange(held_changes_, {});
    return this->push_changes_to_next_filter(std::vector<NativeItemChangePtr>(held.begin(), held.end()));
  }

  void update_has_work() { this->set_has_work(this->top_down_builder().has_pending_changes() || !held_changes_.empty()); }

  const std::function<double()> clock_;
  const double hold_seconds_;
  std::deque<NativeItemChangePtr> held_changes_;
  double time_of_last_hold_ = 0.0;
  std::optional<double> time_of_first_hold_;
};

}  // namespace quarn
