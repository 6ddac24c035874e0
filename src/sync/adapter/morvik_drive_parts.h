// What the drive mode's engine is handed of the drive channel, in the engine's own terms: the
// drive's operations and its file-level events (sync/adapter/morvik_drive), the queue of the drive's
// folder requests and the question for the folders it has fetched, the client that hears of
// uploads and of processed file-level events, and how the downloader that serves the drive's
// content requests is made. The channel (ipc/) fills it from its one channel object; the engine
// never includes the channel.
//
// The drive-mode framework (sync/framework/morvik_sync_framework) adds the upload request ids
// before it hands the parts to its adapters. Shared, read-only once built; the objects it names
// guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/adapter/morvik_channel_client.h"
#include "sync/adapter/morvik_drive.h"
#include "sync/core/sync_control.h"
#include "sync/monitor/quarn/msync_request.h"
#include "util/blocking_queue.h"

namespace quarn {

class FLEProcessedReceiver;
struct QuarnServerAPIOptions;

// A component the drive-mode framework drives with its own listeners (start, pause, resume, stop)
// and whose pending work counts as the framework's.
struct MorvikFrameworkListener {
  std::shared_ptr<SyncControlFSM> listener;
  std::function<bool()> has_work;
};

struct MorvikDriveParts {
  std::shared_ptr<MorvikDrive> drive;
  std::shared_ptr<MorvikFileLevelEventSource> fle_source;
  std::shared_ptr<BlockingQueue<MsyncRequest>> msync_request_queue;
  // The quarn ids of the folders the drive has fetched; may raise.
  std::function<std::vector<std::string>()> msynced_folders;
  // Hears of uploads (the local sync API's content streams).
  std::shared_ptr<MorvikChannelClient> channel_client;
  // Hears of processed file-level events (the local state store's reporter).
  std::shared_ptr<FLEProcessedReceiver> fle_processed_receiver;
  // Makes the downloader over the cloud side's session and network; required by the framework.
  std::function<MorvikFrameworkListener(std::shared_ptr<const QuarnServerAPIOptions> api_options)> make_downloader;
  // The next upload request id; set by the framework (none: the event's sequence number).
  std::function<std::int64_t()> next_upload_request_id;
};

}  // namespace quarn
