// The drive mode's cloud monitor: a `QuarnFSMonitor` whose scanner is a `MorvikQuarnFSScanner`,
// built from what the monitor's state store kept, which follows only the service folders the drive
// process has opened (the msync folders) and the items the monitor knows.
//
// The msync folders: the folders the drive asked for ("fetchFolder", an `MsyncRequest` on the drive
// channel's queue), those it reports it has fetched already once it is ready
// (`set_file_system_state`, which asks it for "getMsyncedFolders"), and the folders the engine
// creates on the service; a folder leaves when the monitor sees it deleted, or when an echo
// modification deletes it (or finds it unknown).
//
// The "msync-listener" thread starts with the scanner. It only takes the drive's requests off the
// channel's queue and queues them with the scanner, which turns them into folder listings on the
// monitor thread (so the listing's view of the shadow is the monitor thread's own). It ends when
// the monitor goes: the destructor cuts its link to the scanner, wakes it with an empty request
// (the channel's handler never queues one) and waits for it, bounded; an empty request it finds
// without being told to end is skipped.
//
// Made by the drive mode's engine assembly with the channel's queue and a way to ask the drive for
// its fetched folders; it never calls the channel itself. The recent-event cache is the state
// store's: loaded after the store opened, written in the store's persisting transaction.
//
// Threads and locks as the base. The listener's link mutex (a plain mutex, taken by nothing else)
// is held around one hand-over to the scanner, which takes only leaf locks; the msync folders and
// the request queue lock themselves.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/monitor/quarn/morvik/morvik_olvec_event_filter.h"
#include "sync/monitor/quarn/msync_request.h"
#include "sync/monitor/quarn/quarn_fs_monitor.h"
#include "sync/scanner/quarn/morvik/morvik_quarn_fs_scanner.h"
#include "util/blocking_queue.h"

namespace quarn {

using MsyncRequestBlockingQueue = BlockingQueue<MsyncRequest>;

struct MorvikQuarnFSMonitorArguments {
  QuarnFSMonitorArguments quarn;
  // The feed's native-state source and the listing's (the cloud adapter's plain builder).
  std::shared_ptr<const OlvecNativeStateSource> olvec_native_states;
  std::shared_ptr<const QuarnListingNativeStateSource> listing_native_states;
  QuarnOlvecStreamOptions stream_options;
  double max_olvec_timeout_while_awaiting_pending_changes = 2.0;
  // The drive channel's queue of msync requests.
  std::shared_ptr<MsyncRequestBlockingQueue> msync_request_queue;
  // The quarn ids of the folders the drive has fetched (the channel's getMsyncedFolders); may raise.
  std::function<std::vector<std::string>()> msynced_folders;
  // The signed-in user's id (none: the preference USER_ID).
  std::function<std::optional<std::string>()> user_id;
  // The recent-event cache's clock and time bound (defaults: the monotonic counter, the setting).
  std::function<double()> recent_cache_clock;
  std::optional<double> recent_cache_time_bound;
  StreamResetRetryOptions stream_reset_retry;
  ControlEventProcessorOptions control_event_options;
};

class MorvikQuarnFSMonitor final : public QuarnFSMonitor {
 public:
  static constexpr std::string_view kListenerThreadName = "msync-listener";

  explicit MorvikQuarnFSMonitor(MorvikQuarnFSMonitorArguments arguments);
  ~MorvikQuarnFSMonitor() override;

  // Once the drive is ready: its fetched folders join the msync folders. A failing call to the
  // drive is logged and changes nothing.
  void set_file_system_state() override;

  MorvikQuarnFSScanner& morvik_scanner() const { return static_cast<MorvikQuarnFSScanner&>(scanner()); }
  const MsyncFolderCollection& msync_folders() const { return *msync_folders_; }
  const std::shared_ptr<RecentOlvecEventCache>& recent_olvec_event_cache() const { return recent_cache_; }
  bool has_running_listener() const;

 protected:
  std::unique_ptr<FSScanner> create_scanner() override;
  void start_scanner() override;
  std::shared_ptr<const ItemState> create_native_state_from_opposite_locked(
      NativeStatePtr native_state, std::optional<std::int64_t> sequence_id) override;
  bool modify_native_state_from_opposite_locked(const NativeID& native_id, const NativeStateChanges& updated_fields,
                                                std::optional<std::int64_t> sequence_id) override;
  void update_shadow_with_change_from_source(const NativeItemChange& item_change) override;

 private:
  struct Listener;
  void start_listener();
  void stop_listener();
  void forget_folder(const NativeID& native_id);

  MorvikQuarnFSMonitorArguments arguments_;  // what create_scanner needs (the base's part moved out)
  const std::shared_ptr<MsyncFolderCollection> msync_folders_ = std::make_shared<MsyncFolderCollection>();
  std::shared_ptr<RecentOlvecEventCache> recent_cache_;
  mutable std::mutex listener_mutex_;    // guards the two below (never held while waiting for the thread)
  std::shared_ptr<Listener> listener_;   // set by the monitor thread's first start_scanner
  std::shared_ptr<SyncThread> listener_thread_;
};

}  // namespace quarn
