// The drive mode's listing source of the cloud scanner (its SCAN_BUFFER): the folder listings that
// wait, by priority, and the one being read.
//
//   collection.scan_folders({{"123", 5}, {"0", 0}});   // each buffer starts at once
//   collection.update_folder_scan({"0", 9});            // a folder still waiting gets the new weight
//   auto next = collection.get_next_scanned_item();     // reads one folder to its end, then the next
//
// Starting a scan starts its buffer at once, so that the children it may delete are the shadow's
// at the moment the scan was asked for; a buffer waiting for the same folder is replaced, and the
// folder queued again with the new weight. The highest weight is read first; equal weights in the
// order of their last push. A folder being read is no longer waiting: a new scan of it queues a
// second listing, an update changes nothing.
//
// Threads: `get_next_scanned_item` and `scan_folders` run on the monitor thread (the scanner turns
// the drive's requests into scans there); `update_folder_scan` and `is_active` may come from any
// thread. `mutex_` (a leaf lock) guards the queue, the waiting buffers and which buffer is current,
// which change together, so that a folder taken from the queue always finds its buffer. It is
// never held while a buffer reads the shadow or the service: a buffer is started before it is
// stored, and the current buffer is read outside the lock (only the monitor thread changes or
// reads it there).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/scanner/quarn/morvik/quarn_folder_scan_buffer.h"
#include "util/lock_rank.h"
#include "util/priority_queue.h"

namespace quarn {

class QuarnFolderScanBufferCollection final : public DataSource {
 public:
  explicit QuarnFolderScanBufferCollection(QuarnFolderScanBufferContext context);
  QuarnFolderScanBufferCollection(const QuarnFolderScanBufferCollection&) = delete;
  QuarnFolderScanBufferCollection& operator=(const QuarnFolderScanBufferCollection&) = delete;

  void scan_folders(const std::vector<QuarnFolderScanInfo>& infos);
  void update_folder_scan(const QuarnFolderScanInfo& info);

  // Never exhausted.
  Result get_next_scanned_item() override;
  // A buffer is being read or a folder waits.
  bool is_active() const override;

  // The folder being read, if any, and how many wait.
  std::optional<std::string> current_folder() const;
  std::size_t waiting_count() const;

 private:
  const QuarnFolderScanBufferContext context_;  // the buffers hold a reference to it
  mutable RankedMutex mutex_{LockLevel::leaf};
  PriorityQueue<std::string, std::int64_t> folders_to_scan_;                           // guarded by mutex_
  std::unordered_map<std::string, std::unique_ptr<QuarnFolderScanBuffer>> waiting_;  // guarded by mutex_
  std::unique_ptr<QuarnFolderScanBuffer> current_;  // changed under mutex_, by the monitor thread only
};

}  // namespace quarn
