// For scenario tests of change detection's stages: a side's real pipeline (the local one: top-down
// delete filter, re-ordering native event builder, sync event builder; the cloud one: re-ordering
// builder, sync event builder) over a recording queue, fed as the monitor feeds it (every change is
// started in the item status tracker first), with a fake monotonic clock and a scanner whose "has
// work" the test sets. `finish()` ends every recorded event as the queue would once it succeeded,
// after which the tracker must hold no reference.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sync/adapter/local_native_state.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/sync_event.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "sync/pipeline/change_tracking.h"
#include "sync/pipeline/fs_filter_pipeline.h"
#include "sync/pipeline/reordering_native_event_builder.h"
#include "sync/pipeline/sync_event_builder.h"
#include "sync/pipeline/top_down_delete_filter.h"
#include "support/configuration_fixture.h"
#include "support/item_status_sides.h"
#include "support/native_state_samples.h"
#include "support/recording_sync_event_queue.h"

namespace quarn::test_support {

inline NativeStatePtr with_name(const NativeStatePtr& state, std::string name) {
  return state->copy_with_changes(NativeStateChanges{.name = std::move(name)});
}
inline NativeStatePtr with_parent(const NativeStatePtr& state, const NativeID& parent) {
  return state->copy_with_changes(NativeStateChanges{.parent_native_id = parent});
}
inline NativeStatePtr deleted(const NativeStatePtr& state) {
  return state->copy_with_changes(NativeStateChanges{.is_deleted = true});
}
inline NativeStatePtr with_syncability(const NativeStatePtr& state, SyncabilityValue syncability) {
  return state->copy_with_changes(NativeStateChanges{.syncability = std::move(syncability)});
}

inline QuarnNativeID quarn_id(const std::string& id, ItemType type) { return QuarnNativeID(id, type); }
inline NativeStatePtr quarn_state(const QuarnNativeID& id, std::optional<QuarnNativeID> parent, std::string name) {
  const bool file = id.native_item_type == item_type_value(ItemType::FILE);
  return QuarnNativeState::make({.native_id = id,
                                 .item_type = file ? ItemType::FILE : ItemType::FOLDER,
                                 .parent_native_id = parent,
                                 .name = std::move(name),
                                 .size = file ? 5 : 0,
                                 .is_deleted = false,
                                 .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                 .checksum = file ? std::optional<std::string>("sha") : std::nullopt,
                                 .owner_id = "owner",
                                 .lock_state = std::nullopt});
}

// A temporary name's random part, replaced by "~tmp" so that scenarios can name it.
inline std::string without_temporary_digits(const std::string& name) {
  static const std::regex temporary("-quarnsync-tmp-[0-9a-f]{30}");
  return std::regex_replace(name, temporary, "~tmp");
}

// Ends every event of the queue not in `finished` as the queue would once it succeeded, and adds
// it there.
inline void finish_recorded_events(const RecordingSyncEventQueue& queue, std::set<const SyncEvent*>& finished,
                                   std::string_view adapter_id) {
  for (const auto& event : queue.events()) {
    if (finished.insert(event.get()).second) {
      ItemStatusTracker::get_shared_instance().stop_tracking(event->tracking_number(), *event->new_source_item_state(),
                                                             adapter_id, ItemSyncStatus::SYNCED,
                                                             ItemStatusReason::SYNCABLE);
    }
  }
}

class PipelineScenario {
 public:
  enum class Side { LOCAL, QUARN };

  // `initial` are the side's states as the monitor holds them (root first); each gets an item id.
  PipelineScenario(Side side, const std::vector<NativeStatePtr>& initial, Sides& sides) : side_(side) {
    adapter_id_ = side == Side::LOCAL ? kLocal : kQuarn;
    if (side == Side::LOCAL) {
      mapper_ = std::make_unique<LocalNativeIDItemIDMapper>();
    } else {
      mapper_ = std::make_unique<QuarnNativeIDItemIDMapper>();
    }
    for (const NativeStatePtr& state : initial) map_item(state->native_id());
    // Every cloud id is tracked under a local counterpart of its own.
    sides_ = &sides;
    ReordererOptions options{.buffer_wait_time = side == Side::LOCAL ? 3.0 : 180.0,
                             .clock = [this] { return now_; },
                             .random_seed = 42,
                             // As the cloud monitor builds it: a trashed folder takes its items.
                             .delete_takes_descendants = side == Side::QUARN};
    std::vector<FSFilterPipeline::StageFactory> stages;
    if (side == Side::LOCAL) stages.push_back(TopDownDeleteFilter::factory(adapter_id_));
    stages.push_back(ReorderingNativeEventBuilder::factory([initial] { return initial; }, options, adapter_id_));
    stages.push_back(SyncEventBuilder::factory(adapter_id_, queue_, *mapper_));
    pipeline_ = std::make_unique<FSFilterPipeline>([this] { return scanner_has_work_; }, stages);
  }

  // The monitor's item id for an item it already knows.
  void map_item(const NativeID& native_id) {
    if (side_ == Side::LOCAL) {
      mapper_->register_item_id_and_native_id_pair(ItemID(LocalItemID{++last_item_id_}), native_id);
    }
  }
  void track_quarn_id(const QuarnNativeID& id) { sides_->pair(id, folder_native_id(100000 + ++last_counterpart_)); }

  // The change as the monitor passes it on: started in the tracker first.
  void change(const NativeStatePtr& new_state) {
    auto item_change = std::make_shared<NativeItemChange>(new_state);
    ItemStatusTracker::get_shared_instance().start_tracking(item_change->tracking_number(), new_state->native_id(),
                                                            adapter_id_);
    last_result_ = pipeline_->process_native_item_change(item_change);
  }
  void flush() { last_result_ = pipeline_->flush_buffers(); }
  void advance(double seconds) { now_ += seconds; }
  void set_scanner_has_work(bool has_work) { scanner_has_work_ = has_work; }
  double now() const { return now_; }
  const EventFilterResult& last_result() const { return last_result_; }

  // The recorded events not yet read, one text each: "CREATE c.txt", "MOVE a.txt->b.txt",
  // "DELETE d" (with " top{n}" for a top-level delete of n items and " recursive").
  std::vector<std::string> take_events() {
    std::vector<std::string> texts;
    const auto events = queue_.events();
    for (std::size_t i = read_; i < events.size(); ++i) texts.push_back(describe(*events[i]));
    read_ = events.size();
    return texts;
  }
  std::vector<std::shared_ptr<SyncEvent>> events() const { return queue_.events(); }

  // Ends every recorded event as the queue would once it succeeded.
  void finish() { finish_recorded_events(queue_, finished_, adapter_id_); }

  FSFilterPipeline& pipeline() { return *pipeline_; }
  NativeIDItemIDMapper& mapper() { return *mapper_; }
  const std::string& adapter_id() const { return adapter_id_; }
  ReorderingNativeEventBuilder& reordering_builder() {
    return static_cast<ReorderingNativeEventBuilder&>((*pipeline_)[side_ == Side::LOCAL ? 1 : 0]);
  }

 private:
  static std::string describe(const SyncEvent& event) {
    std::string text(event.sync_event_type());
    const std::string name = without_temporary_digits(event.item_base_name());
    if (event.sync_event_type() == "MOVE" && event.old_location() && event.old_location()->second.has_value()) {
      text += " " + without_temporary_digits(event.old_location()->second.value()) + "->" + name;
    } else {
      text += " " + name;
    }
    if (event.is_top_level_delete()) text += " top" + std::to_string(event.items_to_delete_for_top_level_delete()->size());
    if (event.is_recursive_delete()) text += " recursive";
    return text;
  }

  Side side_;
  std::string adapter_id_;
  Sides* sides_ = nullptr;
  std::unique_ptr<NativeIDItemIDMapper> mapper_;
  RecordingSyncEventQueue queue_;
  std::unique_ptr<FSFilterPipeline> pipeline_;
  double now_ = 1000.0;
  bool scanner_has_work_ = false;
  EventFilterResult last_result_;
  std::size_t read_ = 0;
  std::set<const SyncEvent*> finished_;
  std::int64_t last_item_id_ = 0;
  int last_counterpart_ = 0;
};

// Installs the tracker and the adapter names for a scenario test; the tracker is new for each test.
class PipelineScenarioTest : public ConfigurationTest {
 protected:
  PipelineScenarioTest() {
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
    reset_tracker();
  }
  ~PipelineScenarioTest() override { ItemStatusTracker::reset_shared_instance(); }

  void reset_tracker() {
    ItemStatusTracker::reset_shared_instance();
    ItemStatusTracker::init_shared_instance(sides_.arguments(std::make_shared<RecordingRefresher>()));
  }
  ItemStatusTracker& tracker() { return ItemStatusTracker::get_shared_instance(); }

  Sides sides_;
};

}  // namespace quarn::test_support
