// MorvikIPC: the one object through which the program reaches the Morvik drive process in the drive
// mode. It serves MorvikToSync on a loopback port, launches the drive with "--ipc-sender-port N",
// waits for its clientReady, connects the MorvikClient to the drive's port, and hands out the three
// queues the drive's requests fill (file-level events, msync requests, download requests).
//
// Admission: a fresh random token (ipc/connection_token) is handed to the launched drive through an
// inherited pipe (the only descriptor it inherits, as its descriptor 3, named by "--ipc-token-fd
// 3"); every connection to the request server must open with it and the client's connection opens
// with it too. Connections without it are refused unserved, so no other local process can inject
// file-level events, downloads or a clientReady. A clientReady that is not awaited (a second one,
// while connected) changes nothing, but for a drive started elsewhere (below).
//
// Supervision: the "MorvikWatcher" thread watches the launched drive through its pidfd and the
// client's broken-connection reports. When the drive exits or its connection breaks, `connected`
// is cleared, CommunicationStatusChangedNotification OFFLINE is posted (with the configured
// adapter id), a drive that still runs (hung) is killed, and the drive is launched again after the
// relaunch delay (doubling on each failed launch up to MAX_RELAUNCH_DELAY); once the new drive is
// ready and connected, `connected` is set and ONLINE is posted. Calls meanwhile fail at once (see
// MorvikClient). Without the launch flag nothing is launched or killed: after a broken connection
// the watcher waits for the next clientReady of whoever starts the drive, and connects to it; a
// clientReady on another port than the connected drive's (a drive started again, perhaps before any
// call noticed the first one end) is taken as the drive to talk to, and connected to at once.
//
// A drive this program does not launch gets the token from the channel file: "drive-channel" in
// the user's runtime folder (0700), mode 0600, two lines: the token, then the request server's
// port. A launcher hands it to the drive as its token descriptor, for instance
// `morvik --ipc-sender-port "$(sed -n 2p FILE)" --ipc-token-fd 3 3<FILE`. The file is written
// before the first clientReady is awaited and removed by `stop`; a drive that is launched never
// needs it, and none is written then.
//
// Construction returns once the first drive is connected; a drive that is not ready within the
// ready timeout is killed and the construction fails with MorvikLaunchError (also when the
// executable cannot be started). `stop` (also the destructor) ends the watcher and the request
// server (bounded joins), closes the client, clears `connected`, and ends the drive it launched
// (SIGTERM, then SIGKILL after the stop budget).
//
// One per process in the drive mode: the application makes it (through
// morvik_drive_channel_factory) and hands it to the engine's users. It is no Singleton: its
// construction waits for the serving thread, which a constructor under the singletons' creation
// lock must never do.
//
// Threads: accessors from any thread. `mutex_` guards the ready hand-over and the outage state; it
// is never held while posting, launching or calling the drive. The threads own what they use
// (shared state by shared_ptr).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "app/drive_channel.h"
#include "ipc/channel_configuration.h"
#include "ipc/morvik_client.h"
#include "ipc/morvik_requests_handler.h"

namespace quarn {
class LocalItemsInfoProvider;
}

namespace quarn::ipc {

class MorvikLaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds MAX_RELAUNCH_DELAY{60000};

struct MorvikIPCOptions {
  // Launch the drive (off with --no-launch-morvik, and in the mock-drive environment).
  bool launch = true;
  // The drive executable; empty: qfd.morvik_sys_path, or "morvik" beside this program's executable.
  std::string executable;
  // Port of the request server (0: any free port); none: ipc.sync_server.port.
  std::optional<int> sync_server_port;
  // None: ipc.morvik_server.host.
  std::optional<std::string> morvik_host;
  // How long a launched drive may take to call clientReady.
  std::chrono::milliseconds ready_timeout{60000};
  // How long a call waits for the drive (an answer, or room to send).
  std::chrono::milliseconds call_timeout = CLIENT_RECEIVE_TIMEOUT;
  // The first wait before a relaunch.
  std::chrono::milliseconds relaunch_delay{1000};
  // How long stop waits for a launched drive to end after SIGTERM.
  std::chrono::milliseconds stop_budget{3000};
  // The adapter id of the OFFLINE and ONLINE notifications (empty: the whole client).
  std::string status_adapter_id;
  // Without the launch flag: where the channel file goes (empty: "drive-channel" in the user's
  // runtime folder).
  std::filesystem::path channel_file;
};

// The channel file's name in the user's runtime folder.
inline constexpr std::string_view DRIVE_CHANNEL_FILE_NAME = "drive-channel";

class MorvikIPC final : public DriveChannel {
 public:
  MorvikIPC(MorvikQueues queues, std::shared_ptr<const LocalItemsInfoProvider> provider, MorvikIPCOptions options = {});
  ~MorvikIPC() override;
  MorvikIPC(const MorvikIPC&) = delete;
  MorvikIPC& operator=(const MorvikIPC&) = delete;

  void stop() override;
  // The drive channel as the engine sees it (ipc/morvik_drive_channel) over this channel's client
  // and queues; its drive is connected while this channel is, and its downloader serves this
  // channel's download requests. The parts may outlive this object: they then find the drive gone.
  std::shared_ptr<const MorvikDriveParts> engine_parts() override;

  bool connected() const;
  const std::shared_ptr<FileLevelEventQueue>& fle_queue() const { return queues_.fle_queue; }
  const std::shared_ptr<MsyncRequestQueue>& msync_request_queue() const { return queues_.msync_request_queue; }
  const std::shared_ptr<DownloadRequestQueue>& download_request_queue() const { return queues_.download_request_queue; }
  const std::shared_ptr<MorvikClient>& morvik_client() const { return client_; }

  // The bound port of the request server.
  int sync_server_port() const;
  // The process id of the drive launched last, or none (not launched, or ended).
  std::optional<pid_t> drive_pid() const;
  // How many times a drive has been launched.
  int launch_count() const;

 private:
  struct Shared;

  MorvikQueues queues_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<MorvikClient> client_;
};

// The drive mode's application makes its one channel through this: new queues, the given
// provider, the launch flag, the rest from the configuration.
DriveChannelFactory morvik_drive_channel_factory();

}  // namespace quarn::ipc
