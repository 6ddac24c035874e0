// The listing of one service folder as the drive mode's cloud scanner hands it out: first the
// folder's children (quarn_folder_scan.h), each checked against what the feed said lately and what
// the shadow holds, then, once the listing has completed successfully, one DELETED_STATE item for
// every child the shadow held when the buffer started that the listing did not name.
//
// Each listed child, in turn:
//   1 it is no longer a candidate for a delete;
//   2 repaired from the recent cache: when the feed cached a later state of the child (a listed
//     child without a sequence id is older than any cached one with one), the metric
//     "STALE_FOLDER_GET" is recorded and the cached item taken in its place when it has the same
//     parent; under another parent the child is dropped;
//   3 the stale filter: a sequence id later than the one known (or the first) passes; otherwise
//     the child passes only when it tells the shadow something (a parent or deleted flag other
//     than the shadow's; not deleted while the shadow lacks it).
// An item that comes out raises the known sequence id of its native id (never lowers it).
//
// A listing that fails is started again at once (a new listing, with the shadow's children read
// again); the third failure in a row logs "Failed to scan quarn folder {} after {} retries." and
// stops the buffer: the folder is given up until it is asked for again.
//
// States: started (listing) -> deletes -> stopped. Used on the monitor thread only (the shadow's
// look-ups take the logical item shadow's lock; the sequence-id map and the recent cache lock
// themselves).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "sync/scanner/quarn/morvik/quarn_folder_scan.h"
#include "sync/scanner/quarn/morvik/recent_olvec_event_cache.h"
#include "sync/scanner/quarn/native_id_to_sequence_id_map.h"
#include "sync/scanner/quarn/quarn_data_source.h"
#include "sync/scanner/scan_buffer.h"

namespace quarn {

// The cloud monitor's shadow as a folder scan reads it.
struct FolderScanShadow {
  NativeStateLookup native_state;
  // The native ids of the states whose parent is the given folder.
  std::function<std::vector<NativeID>(const NativeID& folder)> child_native_ids;
};

// What every folder scan buffer of a scanner shares; all of it outlives the buffers.
struct QuarnFolderScanBufferContext {
  FolderScanShadow shadow;
  std::shared_ptr<const QuarnListingNativeStateSource> native_states;
  std::shared_ptr<QuarnServerAPI> api;
  NativeIDToSequenceIDMap* sequence_ids = nullptr;
  std::shared_ptr<RecentOlvecEventCache> recent_cache;
  std::string adapter_name;
};

class QuarnFolderScanBuffer final : public ScanBuffer {
 public:
  static constexpr int MAX_SCAN_FAILURE_RETRIES = 3;
  static constexpr std::string_view STALE_FOLDER_GET = "STALE_FOLDER_GET";

  QuarnFolderScanBuffer(std::string quarn_id, const QuarnFolderScanBufferContext& context);

  // Forgets the delete candidates too.
  void stop() override;
  // The next item (raising the known sequence id of its native id), or null.
  QuarnScannedItemPtr get_next_scanned_item();
  bool is_active() const { return started(); }

  const std::string& quarn_id() const { return quarn_id_; }
  int scan_failure_count() const { return scan_failure_count_; }

 protected:
  std::unique_ptr<Scan> get_scan() override;
  bool scan_completed_successfully() override;
  void handle_failed_scan() override;
  ScannedItemPtr preprocess_item(ScannedItemPtr scanned_item) override;
  void after_successful_scan() override;
  ScannedItemPtr get_next_secondary_item() override;

 private:
  QuarnScannedItemPtr repair_with_recent_cache(QuarnScannedItemPtr item);
  QuarnScannedItemPtr filter_stale(QuarnScannedItemPtr item);

  const std::string quarn_id_;
  const QuarnFolderScanBufferContext& context_;
  QuarnFolderScan* scan_ = nullptr;  // owned by the base while started
  std::unordered_set<NativeID> previously_known_;
  int scan_failure_count_ = 0;
};

}  // namespace quarn
