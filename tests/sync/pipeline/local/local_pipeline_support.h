// For tests of the local pipeline's last stages: native events as the differ makes them, and a
// local sync event builder over a recording queue, a real local native-id map and the item status
// tracker, with fake monotonic and UTC clocks. `feed` starts each event's tracking first, as the
// monitor starts its change's; `finish()` ends every recorded sync event as the queue would once it
// succeeded, after which the tracker must hold no reference.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../pipeline_scenario_support.h"
#include "sync/pipeline/local/local_sync_event_builder.h"
#include "support/recording_app_metric_sink.h"
#include "util/app_metric_sink.h"
#include "util/sync_event_type.h"

namespace quarn::test_support {

inline NativeEventPtr create_event(const NativeStatePtr& state) {
  return std::make_shared<NativeEvent>(SyncEventType::CREATE, state, nullptr, false);
}
inline NativeEventPtr delete_event(const NativeStatePtr& state) {
  return std::make_shared<NativeEvent>(SyncEventType::DELETE, deleted(state), state, false);
}
inline NativeEventPtr move_event(const NativeStatePtr& from, const NativeStatePtr& to) {
  return std::make_shared<NativeEvent>(SyncEventType::MOVE, to, from, false);
}
inline NativeEventPtr edit_event(const NativeStatePtr& before, const NativeStatePtr& after) {
  return std::make_shared<NativeEvent>(SyncEventType::EDIT, after, before, false);
}

// "EDIT a.txt", "CREATE t", "MOVE a->b", "DELETE d".
inline std::string describe(const SyncEvent& event) {
  std::string text(event.sync_event_type());
  if (event.sync_event_type() == SyncEventType::MOVE && event.old_location() &&
      event.old_location()->second.has_value()) {
    text += " " + event.old_location()->second.value() + "->";
  } else {
    text += " ";
  }
  return text + event.item_base_name();
}

class LocalBuilderTest : public PipelineScenarioTest {
 protected:
  LocalBuilderTest() { set_app_metric_sink(metrics_); }
  ~LocalBuilderTest() override { set_app_metric_sink(nullptr); }

  // The item ids of states the monitor already knows.
  void map(const NativeStatePtr& state) {
    mapper_.register_item_id_and_native_id_pair(ItemID(LocalItemID{++last_item_id_}), state->native_id());
    mapper_.update_item_id_generator(last_item_id_);
  }
  void feed(const NativeEventPtr& event) {
    tracker().start_tracking(event->tracking_number(), event->new_native_state()->native_id(), kLocal);
    last_result_ = builder().process_native_event(event);
  }
  void flush() { last_result_ = builder().flush_buffers(); }
  void advance(double seconds) {
    now_ += seconds;
    utc_now_ += std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
  }
  // The recorded events not read yet.
  std::vector<std::string> take_events() {
    std::vector<std::string> texts;
    const auto events = queue_.events();
    for (std::size_t i = read_; i < events.size(); ++i) texts.push_back(describe(*events[i]));
    read_ = events.size();
    return texts;
  }
  void finish() { finish_recorded_events(queue_, finished_, kLocal); }
  std::vector<std::string> atomic_save_types() const {
    std::vector<std::string> types;
    for (const AppMetric& metric : metrics_->metrics()) {
      if (metric.metric_type == "SYNC_ATOMIC_SAVE") types.push_back(metric.key_values.at("atomic_save_type"));
    }
    return types;
  }
  std::optional<ItemID> item_of(const LocalNativeID& id) const { return mapper_.item_id_for_native_id(NativeID(id)); }
  int status_of(const LocalNativeID& id) const {
    auto answer = ItemStatusTracker::get_shared_instance().item_status(NativeID(id), kLocal);
    return answer ? answer->item_sync_status : -1;
  }

  virtual LocalSyncEventBuilder& builder() { return builder_; }

  RecordingSyncEventQueue queue_;
  LocalNativeIDItemIDMapper mapper_;
  double now_ = 1000.0;
  UtcTime utc_now_ = UtcTime(std::chrono::seconds(1'700'000'000));
  bool earlier_stages_have_work_ = false;
  LocalSyncEventBuilder::Clocks clocks_{.monotonic = [this] { return now_; }, .utc = [this] { return utc_now_; }};
  LocalSyncEventBuilder builder_{kLocal, queue_, mapper_, EventFilterConfig{},
                                 [this] { return earlier_stages_have_work_; }, clocks_};
  EventFilterResult last_result_;
  std::shared_ptr<RecordingAppMetricSink> metrics_ = std::make_shared<RecordingAppMetricSink>();

 private:
  std::size_t read_ = 0;
  std::set<const SyncEvent*> finished_;
  std::int64_t last_item_id_ = 0;
};

}  // namespace quarn::test_support
