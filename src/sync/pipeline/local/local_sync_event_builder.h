// The last stage of the local pipeline: the sync event builder (sync/pipeline/sync_event_builder)
// with the atomic-save normalization in front of it. Every native event first waits in a
// normalization engine loaded with the six atomic-save normalizers
// (sync/pipeline/local/atomic_save_normalizers), so that the creates, moves and deletes of an
// atomic save become one EDIT of the saved file; when that EDIT gives the file a new native id,
// the item id moves to it in the native-id map and in the item status tracker, so the document
// keeps its item.
//
// An event that would give a native id a second item id (a CREATE, or an EDIT that changes the
// native id, whose new native id the map still assigns to another item) waits on the blocked list,
// and every later event waits behind it, so the order of events is kept. The list is examined
// whenever events leave the engine, at every flush and after every echo write-back, and while it
// holds events the stage counts as having work and asks to be flushed every `buffer_wait_time`
// seconds, so an id freed outside the pipeline (by the executor) releases its event.
//
// Each event that leaves is shown to the reoccupied-location tracker (telemetry) before its sync
// event is built. An event that cannot be built (or released) ends as a problem item, UNEXPECTED_ERROR,
// and the events after it go on. Events held here are not saved: after a restart the next scan finds them again.
//
// `NonStreamingLocalSyncEventBuilder` (the mirror mode, whose scanner reports deletes only at the
// end of a walk) takes nothing out of the engine while an earlier stage or the scanner has work.
//
// On the monitor thread and in echo write-backs, under the monitor's pipeline lock; no lock of its
// own. The native-id map and the item status tracker take their own locks per call.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/pipeline/local/normalization_engine.h"
#include "sync/pipeline/local/reoccupied_location_tracker.h"
#include "sync/pipeline/sync_event_builder.h"
#include "util/sequence_id_generator.h"

namespace quarn {

class LocalSyncEventBuilder : public SyncEventBuilder {
 public:
  static constexpr std::string_view kName = "LocalSyncEventBuilder";

  // Seams for tests: the monotonic clock of the holds (default `monotonic_counter`) and the UTC
  // clock of the reoccupied-location tracker (default the system clock).
  struct Clocks {
    NormalizationEngine::Clock monotonic;
    ReoccupiedLocationTracker::Clock utc;
  };

  LocalSyncEventBuilder(std::string fs_adapter_id, SyncEventQueueContract& sync_event_receiver,
                        NativeIDItemIDMapper& id_mapper, EventFilterConfig filter_config,
                        PreviousStagesHaveWork previous_stages_have_work, Clocks clocks = {});

  static FSFilterPipeline::StageFactory factory(std::string fs_adapter_id, SyncEventQueueContract& sync_event_receiver,
                                                NativeIDItemIDMapper& id_mapper, EventFilterConfig filter_config = {},
                                                Clocks clocks = {});

  std::string_view class_name() const override { return kName; }

  EventFilterResult process_native_event(const NativeEventPtr& native_event) override;
  EventFilterResult flush_buffers() override;
  // The executor changed a local item: a deleted item's buffered events go; a new native id is
  // written into the buffered events of the old one. The blocked list is examined afterwards.
  void notify_of_native_state_modification(const NativeID& native_id,
                                           const NativeStateChanges& updated_fields) override;

  std::size_t blocked_event_count() const { return blocked_native_events_.size(); }
  const NormalizationEngine& engine() const { return atomic_save_engine_; }
  std::optional<DebugMap> _debug_get_subcomponents() const override;

 protected:
  // Whether events may leave the engine now.
  virtual bool releases_events() const { return true; }

 private:
  EventFilterResult process_all_output();
  // One released event: a failure of it ends its tracking as a problem item (sync/pipeline/unit_failure.h).
  void process_released(const NativeEventPtr& event, EventFilterResult& result);
  void release(const NativeEventPtr& event, EventFilterResult& result);
  // Takes the blocked list and runs its events through the release rules again, in order.
  void reexamine_blocked(EventFilterResult& result);
  // A CREATE of a file that stopped syncing for having more than one name, while the service kept
  // its copy, goes on as the changes of that item (none, a move, an edit): true when so.
  bool resumes_kept_item(const NativeEventPtr& event, EventFilterResult& result);
  bool is_blocked(const NativeEvent& event) const;
  bool unblocks_head(const NativeEvent& event) const;
  void finish(const NativeEventPtr& event, EventFilterResult& result);
  void update_has_work();
  double now() const { return clock_(); }

  const NormalizationEngine::Clock clock_;
  SequenceIDGenerator uids_;
  NormalizationEngine atomic_save_engine_;
  std::deque<NativeEventPtr> blocked_native_events_;
  ReoccupiedLocationTracker reoccupied_location_tracker_;
};

class NonStreamingLocalSyncEventBuilder final : public LocalSyncEventBuilder {
 public:
  static constexpr std::string_view kName = "NonStreamingLocalSyncEventBuilder";

  using LocalSyncEventBuilder::LocalSyncEventBuilder;

  static FSFilterPipeline::StageFactory factory(std::string fs_adapter_id, SyncEventQueueContract& sync_event_receiver,
                                                NativeIDItemIDMapper& id_mapper, EventFilterConfig filter_config = {},
                                                Clocks clocks = {});

  std::string_view class_name() const override { return kName; }

 protected:
  bool releases_events() const override { return !previous_stages_have_work(); }
};

}  // namespace quarn
