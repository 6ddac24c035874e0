// The drive mode's cloud scanner: the cloud scanner (quarn_fs_scanner.h) with folder listings as its
// scan-buffer source (`QuarnFolderScanBufferCollection`) and `MorvikOlvecEventDataSource` as its
// feed. It never lists the whole tree:
//   - a start without a stored feed position only moves the stream to "now" (info "Initial
//     determination of the current Olvec stream position..."); control events list nothing;
//   - the drive asks for a folder's children (an msync request): the folder joins the msync folder
//     collection and is listed, or, when it was followed already, a listing of it still waiting
//     gets the request's weight;
//   - feed events that may change the root folder's contents list the root folder;
//   - after an out-of-date answer every followed folder is listed again (error "Rescanning known
//     folders", reason MessageOutOfDate, category FOLDER_GROUP, weight 0).
// Every listing started records "QUARN_FOLDER_SCAN_INITIATED" (module "morvik_quarn_fs_scanner",
// tags reason and category).
//
// The drive's requests come from the cloud monitor's listener thread, which only queues them here
// (`queue_msync_request`) and wakes the monitor thread; the monitor thread turns them into listings
// at its next call, before it reads the sources, so the children a listing may delete are read
// from the shadow on the thread that changes it. A request that comes while the monitor thread is
// inside `get_next_scanned_item` (after the queue was read, and maybe before the feed closed the
// monitor's gate) is seen at the end of that call, which opens the gate again: no request waits
// for the long poll, and no lock is held across a listing or the feed.
//
// Threads: `get_next_scanned_item`, `start` and the listings on the monitor thread;
// `queue_msync_request` and `return_immediately` on any thread. `requests_mutex_` (a leaf lock)
// guards the queued requests; the folder collection and the msync folders lock themselves.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/monitor/quarn/morvik/morvik_olvec_event_filter.h"
#include "sync/monitor/quarn/msync_request.h"
#include "sync/scanner/quarn/morvik/morvik_olvec_event_data_source.h"
#include "sync/scanner/quarn/morvik/quarn_folder_scan_buffer_collection.h"
#include "sync/scanner/quarn/quarn_fs_scanner.h"

namespace quarn {

struct MorvikQuarnFSScannerArguments {
  QuarnFSScannerArguments scanner;
  std::shared_ptr<RecentOlvecEventCache> recent_cache;
  std::shared_ptr<const MorvikOlvecEventFilter> event_filter;
  std::shared_ptr<MsyncFolderCollection> msync_folders;
  std::shared_ptr<QuarnServerAPI> api;
  // The listing's native states (the cloud adapter's plain builder).
  std::shared_ptr<const QuarnListingNativeStateSource> listing_native_states;
  // The children of a folder in the cloud monitor's shadow.
  std::function<std::vector<NativeID>(const NativeID& folder)> shadow_child_native_ids;
  // The signed-in user's id (none: the preference USER_ID).
  std::function<std::optional<std::string>()> user_id;
  StreamResetRetryOptions stream_reset_retry;
  ControlEventProcessorOptions control_event_options;
};

class MorvikQuarnFSScanner final : public QuarnFSScanner {
 public:
  static constexpr std::string_view QUARN_FOLDER_SCAN_INITIATED = "QUARN_FOLDER_SCAN_INITIATED";
  static constexpr std::string_view kMetricModule = "morvik_quarn_fs_scanner";

  explicit MorvikQuarnFSScanner(MorvikQuarnFSScannerArguments arguments);
  ~MorvikQuarnFSScanner() override;

  // Any thread: the drive asked for a folder's children; served at the monitor thread's next call.
  void queue_msync_request(const MsyncRequest& request);

  // Monitor thread.
  void initiate_folder_scan(const std::vector<QuarnFolderScanInfo>& infos, std::string_view reason,
                            std::string_view category);
  void update_folder_scan(const QuarnFolderScanInfo& info);
  void rescan_known_folders();

  ScannedItemPtr get_next_scanned_item(std::optional<double> timeout) override;
  void return_immediately() override;

  MorvikQuarnFSScannerDelegate morvik_delegate();
  QuarnFolderScanBufferCollection& folder_scans() { return *folder_scans_; }
  MorvikOlvecEventDataSource& morvik_olvec_source() { return *morvik_olvec_; }
  std::size_t queued_msync_requests() const;

 protected:
  void initiate_scan(std::string_view reason) override;
  void initiate_scan_for_control_event(std::string_view reason) override;

 private:
  void serve_queued_msync_requests();
  void mark_busy_while_listing_in_mock_drive();

  const std::shared_ptr<RecentOlvecEventCache> recent_cache_;
  const std::shared_ptr<const MorvikOlvecEventFilter> event_filter_;
  const std::shared_ptr<MsyncFolderCollection> msync_folders_;
  QuarnFolderScanBufferCollection* folder_scans_ = nullptr;  // owned by the base's sources
  MorvikOlvecEventDataSource* morvik_olvec_ = nullptr;       // owned by the base's sources
  mutable RankedMutex requests_mutex_{LockLevel::leaf};
  std::deque<MsyncRequest> queued_requests_;  // guarded by requests_mutex_
};

}  // namespace quarn
