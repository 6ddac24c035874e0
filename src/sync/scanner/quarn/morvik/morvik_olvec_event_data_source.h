// The drive mode's event-feed source (olvec_event_data_source.h). It keeps only what the drive
// follows, and lists the root folder when an event may have changed what the root holds:
//
//   every non-control event   a collaboration (but a role change, or an invitation not yet
//                             accepted) or a group membership lists the root folder "0" (weight 0,
//                             the event type as reason, category ROOT_FOLDER); so does the move of
//                             a folder, by the move rule below
//   item events               dropped unless the drive follows them (morvik_olvec_event_filter.h);
//                             an item that cannot be built is dropped; the others are remembered
//                             in the recent cache and handed out
//   out of date               the stream moves to "now" and every followed folder is listed again
//
// The move rule for a folder, first match, each recording its metric (module
// "morvik_olvec_event_data_source"):
//   not accessible to the user (moved out of the user's tree)   OLVEC_EVENT_MOVE_OUT_OF_TREE        list
//   no usable parent                                             OLVEC_EVENT_MOVE_WITH_PARENT_NULL   -
//   into the root folder                                         OLVEC_EVENT_MOVE_INTO_ROOT_FOLDER   list
//   the shadow does not know the folder                          OLVEC_EVENT_MOVE_ITEM_NOT_IN_SHADOW list
//   otherwise                                                    OLVEC_EVENT_MOVE_ITEM_IN_SHADOW     -
//
// Moving the stream to "now" (at an out-of-date answer, and at a first start, see the scanner) is
// a call to the service that may fail; a failure never ends the monitor thread: the reset is tried
// again at the next call, no sooner than a back-off delay (1 s doubling to 60 s, on the injected
// monotonic clock), and until it succeeds the source hands out nothing and reads no feed (a stream
// without a position would read the feed from its beginning). It waits for the delay on the
// monitor thread; `interrupt_wait` (the scanner's return-immediately) ends the wait early.
//
// Threads as the base: the hooks and `reset_stream` on the monitor thread; `interrupt_wait` from
// any thread. `wait_mutex_` (a leaf lock) guards the wait's interruption flag.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sync/monitor/quarn/morvik/morvik_olvec_event_filter.h"
#include "sync/scanner/quarn/morvik/morvik_quarn_fs_scanner_delegate.h"
#include "sync/scanner/quarn/morvik/morvik_quarn_olvec_scanned_item_builder.h"
#include "sync/scanner/quarn/morvik/recent_olvec_event_cache.h"
#include "sync/scanner/quarn/olvec_event_data_source.h"

namespace quarn {

struct StreamResetRetryOptions {
  double initial_delay = 1.0;
  double maximum_delay = 60.0;
  // Seconds on a monotonic clock (default the process's monotonic counter).
  std::function<double()> clock;
  // Waits that long (default: on a condition that `interrupt_wait` ends early).
  std::function<void(double seconds)> wait;
};

struct MorvikOlvecEventDataSourceArguments {
  std::shared_ptr<QuarnOlvecStream> stream;
  Multievent& monitor_execution_event;
  std::unique_ptr<MorvikQuarnOlvecScannedItemBuilder> builder;
  MorvikQuarnFSScannerDelegate delegate;
  NativeStateLookup shadow;
  std::shared_ptr<const MorvikOlvecEventFilter> event_filter;
  std::shared_ptr<RecentOlvecEventCache> recent_cache;
  // The signed-in user's id (none: the preference USER_ID).
  std::function<std::optional<std::string>()> user_id;
  StreamResetRetryOptions reset_retry;
  ControlEventProcessorOptions control_event_options;
};

class MorvikOlvecEventDataSource final : public OlvecEventDataSource {
 public:
  static constexpr std::string_view kMetricModule = "morvik_olvec_event_data_source";
  static constexpr std::string_view kRootFolderId = "0";

  explicit MorvikOlvecEventDataSource(MorvikOlvecEventDataSourceArguments arguments);
  ~MorvikOlvecEventDataSource() override;

  Result get_next_scanned_item() override;

  // Moves the stream to "now"; with `then_rescan_known_folders`, lists every followed folder once
  // that succeeded. A failure is logged and the reset tried again later (see above).
  void reset_stream(bool then_rescan_known_folders);
  bool has_pending_stream_reset() const { return pending_reset_.has_value(); }
  void interrupt_wait();

 protected:
  void handle_olvec_event(const QuarnOlvecEvent& event) override;
  QuarnScannedItemPtr process_item_olvec_event(const QuarnItemOlvecEvent& event) override;
  void handle_realtime_out_of_date() override;

 private:
  bool should_trigger_root_folder_scan(const QuarnOlvecEvent& event) const;
  bool folder_move_triggers_root_folder_scan(const QuarnItemOlvecEvent& event) const;
  void attempt_reset();
  void wait_for(double seconds);

  const MorvikQuarnFSScannerDelegate morvik_delegate_;
  const std::shared_ptr<const MorvikOlvecEventFilter> event_filter_;
  const std::shared_ptr<RecentOlvecEventCache> recent_cache_;
  const std::function<std::optional<std::string>()> user_id_;
  const StreamResetRetryOptions reset_retry_;

  // The monitor thread's own: a reset that has not succeeded yet (whether a rescan follows it),
  // when it may be tried again, and the delay after the next failure.
  std::optional<bool> pending_reset_;
  double next_reset_at_ = 0;
  double reset_delay_ = 0;

  RankedMutex wait_mutex_{LockLevel::leaf};
  std::condition_variable_any wait_condition_;
  bool wait_interrupted_ = false;  // guarded by wait_mutex_
};

}  // namespace quarn
