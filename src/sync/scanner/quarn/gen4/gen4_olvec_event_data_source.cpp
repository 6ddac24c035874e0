/*
 * Splits the feed's item events into those passed on as scanned items and those answered by
 * listing the whole tree. In the second case the delegate gets the reason and the method returns
 * null, so the event itself goes no further. The type and the shadow are checked before the
 * builder is called, and a failure in the builder is a last way into a listing.
 */
#include "sync/scanner/quarn/gen4/gen4_olvec_event_data_source.h"

#include <chrono>

#include "log/log.h"
#include "util/app_metric_sink.h"

namespace quarn {

std::string_view Gen4OlvecEventDataSource::full_scan_reason_of(std::string_view event_type) {
  if (event_type == ItemOlvecEventType::ITEM_SYNC) return FSScannerFullScanReason::OLVEC_EVENT_ITEM_SYNC;
  if (event_type == ItemOlvecEventType::ITEM_UNSYNC) return FSScannerFullScanReason::OLVEC_EVENT_ITEM_UNSYNC;
  if (event_type == ItemOlvecEventType::ITEM_MOVE) return FSScannerFullScanReason::OLVEC_EVENT_ITEM_MOVE;
  if (event_type == ItemOlvecEventType::ITEM_COPY) return FSScannerFullScanReason::OLVEC_EVENT_ITEM_COPY;
  if (event_type == ItemOlvecEventType::OUT_OF_DATE) return FSScannerFullScanReason::OLVEC_EVENT_OUT_OF_DATE;
  return FSScannerFullScanReason::OLVEC_EVENT_UNKNOWN;
}

QuarnScannedItemPtr Gen4OlvecEventDataSource::process_item_olvec_event(const QuarnItemOlvecEvent& event) {
  const std::string& type = event.event_type();
  // The item type is optional; comparing with a filled optional makes an event without a type
  // count as not a folder.
  const bool is_folder = event.item_type() == std::optional<std::string>("folder");
  bool triggers = type == ItemOlvecEventType::OUT_OF_DATE;
  if (is_folder && (type == ItemOlvecEventType::ITEM_SYNC || type == ItemOlvecEventType::ITEM_UNSYNC ||
                    type == ItemOlvecEventType::ITEM_COPY)) {
    triggers = true;
  }
  if (is_folder && type == ItemOlvecEventType::ITEM_MOVE) {
    const NativeStatePtr& state = event.native_state();
    // The shadow lookup is itself checked before it is called. Without a state or a lookup the
    // folder counts as unknown, which leads to a listing.
    const bool folder_known = state && shadow() && shadow()(state->native_id()) != nullptr;
    const std::optional<NativeID> parent = state ? state->parent_native_id() : std::nullopt;
    const bool parent_known = parent && shadow() && shadow()(*parent) != nullptr;
    // Both ends must be known. A known folder moved under a parent that is absent from the shadow
    // still triggers a listing.
    if (folder_known && parent_known) {
      record_app_metric(AppMetric{
          .metric_type = std::string(FULL_SCAN_AVOIDED),
          .module = "quarn_fs_scanner_buffered",
          .extra_tags = {{"full_scan_reason", std::string(FSScannerFullScanReason::OLVEC_EVENT_ITEM_MOVE)}}});
    } else {
      triggers = true;
    }
  }
  if (triggers) {
    QLOG_DEBUG("Olvec event ({}) is triggering a folder scan", event.to_string());
    delegate().initiate_scan(full_scan_reason_of(type));
    return nullptr;
  }
  QuarnScannedItemPtr item;
  try {
    item = builder().generate_quarn_scanned_item(event);
  } catch (const OlvecScannedItemBuildFailure& failure) {
    QLOG_WARNING("The scanned item of an event could not be built ({}); listing the tree", failure.what());
    delegate().initiate_scan(FSScannerFullScanReason::OLVEC_SCANNED_ITEM_BUILD_FAILURE);
    return nullptr;
  }
  // The builder may return null without failing, and such an event is not measured. The latency is
  // cut to whole seconds, so 2.9 seconds is recorded as 2, and it turns negative when the event's
  // creation time lies ahead of the local clock.
  if (item && event.created_at()) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const auto latency = std::chrono::duration_cast<std::chrono::seconds>(now - *event.created_at()).count();
    AppMetric metric{.metric_type = "OLVEC_LATENCY", .module = "gen4_olvec_event_data_source", .is_timer = true};
    metric.key_values = {{"value", latency}};
    record_app_metric(metric);
  }
  return item;
}

}  // namespace quarn
