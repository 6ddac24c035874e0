/*
 * Wires folder listings and the event feed into the base scanner and turns the drive's requests
 * into listings. Other threads only append to queued_requests_ and wake the monitor thread, which
 * empties the queue at the start of get_next_scanned_item, before the base reads its sources.
 * Requests, feed events and rescans all meet in initiate_folder_scan, which records the metric and
 * hands the folders to the collection. The two sources are owned by the base, and the raw pointers
 * kept here are for calling them directly.
 */
#include "sync/scanner/quarn/morvik/morvik_quarn_fs_scanner.h"

#include <mutex>

#include "conf/environment.h"
#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "util/app_metric_sink.h"

namespace quarn {

MorvikQuarnFSScanner::MorvikQuarnFSScanner(MorvikQuarnFSScannerArguments arguments)
    : QuarnFSScanner(std::move(arguments.scanner)),
      recent_cache_(std::move(arguments.recent_cache)),
      event_filter_(std::move(arguments.event_filter)),
      msync_folders_(std::move(arguments.msync_folders)) {
  auto folder_scans = std::make_unique<QuarnFolderScanBufferCollection>(QuarnFolderScanBufferContext{
      .shadow = {.native_state = shadow(), .child_native_ids = std::move(arguments.shadow_child_native_ids)},
      .native_states = std::move(arguments.listing_native_states),
      .api = arguments.api,
      .sequence_ids = &sequence_ids(),
      .recent_cache = recent_cache_,
      .adapter_name = get_adapter_name(adapter_id()),
  });
  // The raw pointer has to be taken before the move, which leaves the unique_ptr empty; the same
  // goes for the feed source below.
  folder_scans_ = folder_scans.get();
  set_scan_buffer_data_source(std::move(folder_scans));
  // The builder gets the same filter as the feed source, so dropping an event and turning it into
  // a delete follow the same set of followed folders. Its held-item lookup captures this scanner.
  auto builder = std::make_unique<MorvikQuarnOlvecScannedItemBuilder>(
      event_filter_, shadow(), sequence_ids(), lock_items(), arguments.api,
      [this](const NativeID& native_id) { return held_items().get_scanned_item_on_hold(native_id); });
  auto olvec = std::make_unique<MorvikOlvecEventDataSource>(MorvikOlvecEventDataSourceArguments{
      .stream = stream_ptr(),
      .monitor_execution_event = monitor_execution_event(),
      .builder = std::move(builder),
      .delegate = morvik_delegate(),
      .shadow = shadow(),
      .event_filter = event_filter_,
      .recent_cache = recent_cache_,
      .user_id = std::move(arguments.user_id),
      .reset_retry = std::move(arguments.stream_reset_retry),
      .control_event_options = std::move(arguments.control_event_options),
  });
  morvik_olvec_ = olvec.get();
  set_olvec_data_source(std::move(olvec));
}

MorvikQuarnFSScanner::~MorvikQuarnFSScanner() {
  // Ended first, because the feed source's delegate and the builder's lookup call back into this
  // object through a captured this.
  end_olvec_thread();
  disconnect();
}

MorvikQuarnFSScannerDelegate MorvikQuarnFSScanner::morvik_delegate() {
  return MorvikQuarnFSScannerDelegate{
      .base = delegate(),
      .rescan_known_folders = [this] { rescan_known_folders(); },
      .initiate_folder_scan =
          [this](const std::vector<QuarnFolderScanInfo>& infos, std::string_view reason, std::string_view category) {
            initiate_folder_scan(infos, reason, category);
          },
  };
}

void MorvikQuarnFSScanner::initiate_scan(std::string_view reason) {
  QLOG_INFO("Initial determination of the current Olvec stream position...");
  QLOG_DEBUG("The scan for {} only moves the stream to now", reason);
  // False, as a first start has no earlier listings to repeat: folders are listed when the drive
  // asks for them.
  morvik_olvec_->reset_stream(false);
}

void MorvikQuarnFSScanner::initiate_scan_for_control_event(std::string_view reason) {
  QLOG_DEBUG("The control event {} has no effect in the drive mode", reason);
}

void MorvikQuarnFSScanner::initiate_folder_scan(const std::vector<QuarnFolderScanInfo>& infos,
                                                std::string_view reason, std::string_view category) {
  // Recorded once for each call, not for each folder: a rescan of 30 folders counts as one.
  record_app_metric(AppMetric{.metric_type = std::string(QUARN_FOLDER_SCAN_INITIATED),
                              .module = std::string(kMetricModule),
                              .extra_tags = {{"reason", std::string(reason)}, {"category", std::string(category)}}});
  folder_scans_->scan_folders(infos);
  mark_busy_while_listing_in_mock_drive();
}

void MorvikQuarnFSScanner::update_folder_scan(const QuarnFolderScanInfo& info) { folder_scans_->update_folder_scan(info); }

void MorvikQuarnFSScanner::rescan_known_folders() {
  std::vector<QuarnFolderScanInfo> infos;
  for (const QuarnNativeID& folder : msync_folders_->safe_iter()) infos.push_back({folder.quarn_id, 0});
  // With nothing followed there is neither a log line nor a metric.
  if (infos.empty()) return;
  QLOG_ERROR("Rescanning known folders");
  initiate_folder_scan(infos, QuarnFolderScanReason::MESSAGE_OUT_OF_DATE, QuarnFolderScanCategory::FOLDER_GROUP);
}

void MorvikQuarnFSScanner::queue_msync_request(const MsyncRequest& request) {
  {
    std::lock_guard guard(requests_mutex_);
    queued_requests_.push_back(request);
  }
  // Called after the lock is released: it goes on to take the feed source's wait_mutex_, and both
  // are leaf locks, which must not be nested.
  return_immediately();
}

std::size_t MorvikQuarnFSScanner::queued_msync_requests() const {
  std::lock_guard guard(requests_mutex_);
  return queued_requests_.size();
}

void MorvikQuarnFSScanner::serve_queued_msync_requests() {
  std::deque<MsyncRequest> requests;
  {
    std::lock_guard guard(requests_mutex_);
    // Swapping the queue out keeps the lock short: listings start without it, and a request
    // arriving meanwhile lands in the emptied queue for the next round.
    requests.swap(queued_requests_);
  }
  for (const MsyncRequest& request : requests) {
    const QuarnNativeID folder(request.quarn_id(), int{QuarnNativeItemType::FOLDER});
    const QuarnFolderScanInfo info{request.quarn_id(), request.priority_weight()};
    // A non-empty answer means that the folder was not followed before. Two queued requests for
    // one new folder therefore give one listing, and the second only passes on its weight.
    if (!msync_folders_->add_items(std::vector<QuarnNativeID>{folder}).empty()) {
      initiate_folder_scan({info}, QuarnFolderScanReason::MSYNC_REQUEST, QuarnFolderScanCategory::ARBITRARY_FOLDERS);
    } else {
      update_folder_scan(info);
    }
  }
}

void MorvikQuarnFSScanner::mark_busy_while_listing_in_mock_drive() {
  // Applies to the mock drive only, and is called both after starting listings and after each
  // item, so the busy state is entered again while any listing is active.
  if (Environment::is_mock_qfd() && folder_scans_->is_active()) enter_busy_state();
}

ScannedItemPtr MorvikQuarnFSScanner::get_next_scanned_item(std::optional<double> timeout) {
  // Must come before the base call, so that a new listing can already deliver items in this round.
  serve_queued_msync_requests();
  ScannedItemPtr item = QuarnFSScanner::get_next_scanned_item(timeout);
  mark_busy_while_listing_in_mock_drive();
  // A request queued during this call may have found the gate open and the feed closed it since.
  if (queued_msync_requests() > 0) return_immediately();
  return item;
}

void MorvikQuarnFSScanner::return_immediately() {
  QuarnFSScanner::return_immediately();
  // The back-off wait after a failed reset watches its own flag, which only interrupt_wait sets.
  // The pointer is null until the constructor has built the feed source.
  if (morvik_olvec_ != nullptr) morvik_olvec_->interrupt_wait();
}

}  // namespace quarn
