// The stage that turns native item changes into native events: it hands each change to its native
// state differ and passes the resulting events to the next stage. It buffers nothing. A change whose
// differ or later stages raise ends as a problem item (sync/pipeline/unit_failure.h), and the stage
// goes on with the next change.
//
// `generate_native_events` is shared with the re-ordering builder, which differs changes it has put
// in order. Runs under the monitor's pipeline lock like every stage (sync/pipeline/fs_filter_pipeline).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/pipeline/fs_filter_pipeline.h"
#include "sync/pipeline/native_state_differ.h"

namespace quarn {

class NativeEventBuilder : public FilterStage {
 public:
  NativeEventBuilder(std::string adapter_id, FilterStage* next_filter, PreviousStagesHaveWork previous_stages_have_work,
                     NativeStateDiffer::IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback = {});

  // A factory for `FSFilterPipeline`.
  static FSFilterPipeline::StageFactory factory(
      std::string adapter_id, NativeStateDiffer::IgnorableOrUnsupportedCallback ignorable_or_unsupported_callback = {});

  std::string_view class_name() const override { return "NativeEventBuilder"; }

  // The change's events, with the change's own path and no location sharing.
  EventFilterResult process_native_item_change(const NativeItemChangePtr& item_change) override;

 protected:
  // Asks the differ for the change's events and merges the next stage's result for each into
  // `result`.
  void generate_native_events(const NativeItemChange& item_change,
                              const std::optional<std::string>& path_to_new_native_state,
                              bool new_native_state_shares_location, EventFilterResult& result);

  const std::string& adapter_id() const { return adapter_id_; }

 private:
  const std::string adapter_id_;
  const NativeStateDiffer native_state_differ_;
};

}  // namespace quarn
