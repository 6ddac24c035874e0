// MorvikRequestsHandler: this program's side of the drive channel, the handler of MorvikToSync.
//
// Each request of the drive lands on a queue (file-level events, msync requests, download
// requests; all unbounded, so the handler never waits for the engine) or is answered from the
// framework controller (getQuarnId) or the process (getSyncPid). `clientReady` hands the drive's
// port to the owner's ready callback, which decides whether it is awaited.
//
// Only connections that presented the channel's token reach the handler (the request server's
// transport refuses the others), so every request comes from the drive this program launched.
//
// Threads: called on the "MorvikRequestServer" thread, one request at a time. Holds no lock of its
// own; the queues and the provider guard themselves.
#pragma once

// Before the generated code, whose library headers define PACKAGE.
#include "util/item_type.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipc/download_request.h"
#include "ipc/generated/MorvikToSync.h"
#include "sync/monitor/quarn/msync_request.h"
#include "util/blocking_queue.h"
#include "util/interruptible_queue.h"

namespace quarn {
class LocalItemsInfoProvider;
}

namespace quarn::ipc {

using FileLevelEventQueue = InterruptibleQueue<sync::FileLevelEvent>;
using MsyncRequestQueue = BlockingQueue<MsyncRequest>;

struct MorvikQueues {
  std::shared_ptr<FileLevelEventQueue> fle_queue = std::make_shared<FileLevelEventQueue>();
  std::shared_ptr<MsyncRequestQueue> msync_request_queue = std::make_shared<MsyncRequestQueue>();
  std::shared_ptr<DownloadRequestQueue> download_request_queue = std::make_shared<DownloadRequestQueue>();
};

class MorvikRequestsHandler final : public sync::MorvikToSyncIf {
 public:
  using ReadyCallback = std::function<void(int server_port)>;

  // `provider` may be null (every getQuarnId answers the empty text).
  MorvikRequestsHandler(MorvikQueues queues, std::shared_ptr<const LocalItemsInfoProvider> provider,
                        ReadyCallback on_client_ready);

  void clientReady(int32_t serverPortNumber) override;
  void newEvent(const sync::FileLevelEvent& event) override;
  // An empty quarnId is ignored.
  void fetchFolder(const std::string& quarnId, int64_t priorityWeight) override;
  void startFileDownload(int64_t requestId, const std::string& quarnId) override;
  // The service id of the synced item with this inode and kind (FILE, else a folder), whatever
  // its creation time; the empty text without a controller or a synced item.
  void getQuarnId(std::string& result, int64_t inodeId, nodemetadata::ItemType::type itemType) override;
  int32_t getSyncPid() override;

 private:
  MorvikQueues queues_;
  std::shared_ptr<const LocalItemsInfoProvider> provider_;
  ReadyCallback on_client_ready_;
};

}  // namespace quarn::ipc
