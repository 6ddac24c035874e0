// Downloader: serves the drive's content requests in the drive mode. The "download-listener"
// thread takes the newest DownloadRequest from the drive channel's download request queue,
// downloads the file from the service and streams it to the drive as `sendFileData` blocks of
// BUFFER_SIZE bytes with their offsets, or answers `reportDownloadError`.
//
// Errors: a refusal of the service is PERMISSION for a permission failure and otherwise a
// DownloadError without reason (read as UNKNOWN); while the client is offline (the last
// CommunicationStatusChangedNotification of any side was not ONLINE) every request is failed at
// once with UNKNOWN; a read error of the response body is UNKNOWN; a body whose length differs
// from the file's size is reported UNKNOWN after what was read was sent. In each case the next
// request is served. A drive connection that breaks while sending drops the request (the drive
// that asked for it is gone); a refused access token posts AuthenticationStatusChangedNotification
// AUTH_FAILED for the session renewer. The file is never held whole in memory.
//
// Control (SyncControlFSM): start runs the worker; pause lets it finish the request in hand and
// wait before the next (a request that arrives while it is paused stays on the queue, in order);
// resume lets it go on; stop makes it leave (a worker waiting for a request is woken with
// QUIT_BACKGROUND_THREAD) and joins it, bounded; an entry the worker did not take (it left at the
// stop flag) is then removed, so that it neither ends the next downloader of the queue nor counts
// as work. A pause after stop does nothing.
//
// Threads: `control` from the framework's control thread; the notification callback on the
// posting thread (it only sets or clears an event). The worker and the callback own what they use
// (shared state by shared_ptr; the subscription holds a weak_ptr and ends with the downloader).
// `Shared::pause_mutex` (a leaf) makes pause and stop exclusive; each message to the drive holds
// the MorvikClient's lock for that message only, so the engine's own calls get in between blocks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "ipc/download_request.h"
#include "ipc/morvik_client.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/core/sync_control.h"
#include "util/notification_center.h"

namespace quarn {
class SyncThread;
}

namespace quarn::ipc {

inline constexpr std::size_t BUFFER_SIZE = 65536;

class Downloader final : public SyncControlFSM {
 public:
  // Makes the downloader's own facade with its network-down and authentication-failed callbacks.
  using ApiFactory = std::function<std::unique_ptr<QuarnServerAPI>(QuarnServerAPI::NetworkDownCallback,
                                                                   QuarnServerAPI::AuthenticationFailedCallback)>;

  Downloader(std::shared_ptr<DownloadRequestQueue> queue, std::shared_ptr<MorvikClient> client, ApiFactory make_api);
  ~Downloader() override;

  // Requests put and not yet finished (waiting, and the one being served).
  bool has_work() const;

 protected:
  void on_start(const SyncControlFlags& control_flags) override;
  void on_stop(const SyncControlFlags& control_flags) override;
  void on_pause(const SyncControlFlags& control_flags) override;
  void on_resume(const SyncControlFlags& control_flags) override;

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SyncThread> worker_;
  Subscription subscription_;
};

}  // namespace quarn::ipc
