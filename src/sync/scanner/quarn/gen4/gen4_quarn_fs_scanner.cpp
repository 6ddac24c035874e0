/*
 * Wires the listing buffer and the feed source into the base scanner and routes listing requests
 * to one place. Scan requests from the feed go straight to `start_listing`, while those from
 * control events first check that no listing runs. `start_listing` empties the older sources
 * before it starts the buffer.
 */
#include "sync/scanner/quarn/gen4/gen4_quarn_fs_scanner.h"

#include <mutex>

#include "log/log.h"
#include "sync/core/adapter_id.h"

namespace quarn {

Gen4QuarnFSScanner::Gen4QuarnFSScanner(Gen4QuarnFSScannerArguments arguments)
    : QuarnFSScanner(std::move(arguments.scanner)), item_change_count_(std::move(arguments.item_change_count)) {
  QuarnFullScanBufferOptions buffer{
      .tree_scan = {.native_states = arguments.listing_native_states,
                    .api = arguments.api,
                    .api_url = arguments.api_url,
                    .spool_folder = arguments.spool_folder},
      .shadow_native_ids = std::move(arguments.shadow_native_ids),
      .adapter_name = get_adapter_name(adapter_id()),
      .stream = stream_ptr(),
      .sequence_ids = &sequence_ids(),
      .lock_items = &lock_items(),
      .item_change_count = item_change_count_,
      .blocking_timeout = [this] { return blocking_timeout(); },
      .initial_retry_delay = arguments.initial_retry_delay,
      .maximum_retry_delay = arguments.maximum_retry_delay,
      .clock = std::move(arguments.clock),
      .wait = std::move(arguments.wait),
  };
  auto scan_buffer = std::make_unique<QuarnFullScanBuffer>(std::move(buffer));
  // The raw pointer is taken before ownership moves to the base in the next statement; it is valid
  // only as long as the base keeps that source.
  scan_buffer_ = scan_buffer.get();
  set_scan_buffer_data_source(std::move(scan_buffer));
  auto builder = std::make_unique<QuarnOlvecScannedItemBuilder>(
      shadow(), sequence_ids(), lock_items(), arguments.api,
      [this](const NativeID& native_id) { return held_items().get_scanned_item_on_hold(native_id); });
  set_olvec_data_source(std::make_unique<Gen4OlvecEventDataSource>(stream_ptr(), monitor_execution_event(),
                                                                    std::move(builder), delegate(), shadow(),
                                                                    std::move(arguments.control_event_options)));
}

// Done here and not left to the base, because once this destructor has finished, virtual calls no
// longer reach this class's overrides and its own members are gone.
Gen4QuarnFSScanner::~Gen4QuarnFSScanner() {
  end_olvec_thread();
  disconnect();
}

void Gen4QuarnFSScanner::initiate_full_scan(std::string_view reason) {
  start_listing(reason);
}

void Gen4QuarnFSScanner::initiate_scan_for_control_event(std::string_view reason) {
  // Starting again would throw away the running listing's progress. If that listing completes
  // after the request's start, it satisfies the request anyway.
  if (scan_buffer_->started()) {
    QLOG_DEBUG("A listing runs already; the control event {} starts none", reason);
    return;
  }
  start_listing(reason);
}

void Gen4QuarnFSScanner::start_listing(std::string_view reason) {
  QLOG_DEBUG("Received initiate full scan command with reason {}", reason);
  // These items describe the tree as it was before the listing, so they are dropped before
  // `start()` moves the feed to its end.
  if (OlvecEventDataSource* olvec = olvec_data_source()) olvec->clear();
  skip_initial_scanned_items();
  held_items().clear();
  scan_buffer_->start();
  QLOG_DEBUG("before GAT, next_stream_position={} ", stream_position().value_or("None"));
  record_full_scan_initiated(reason, get_adapter_name(adapter_id()));
}

void Gen4QuarnFSScanner::return_immediately() {
  QuarnFSScanner::return_immediately();
  // Also cuts short the buffer's wait before a retry. The pointer is null until the constructor
  // has set it.
  if (scan_buffer_ != nullptr) scan_buffer_->wake();
}

}  // namespace quarn
