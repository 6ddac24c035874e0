// The execution controller: owns every executor of both sides and the reader queues between them
// and the sync event queues, and starts, pauses, resumes and stops them as one component.
//
// - Routing: each side's queue hands new events to the reader queue of (side, the event's executor
//   kind), which queues them in the sync event queue and wakes a reader when one is ready; the
//   queue's reader hook and every SyncEventStateChangedNotification of a finished or failed event
//   wake a reader of that side (each kind).
// - Counts: per side, `command` and `content` executors; the reader queue of each (side, kind)
//   admits at most that many at once. A higher count creates executors (started when running); a
//   lower one only lowers the admission limit. Executors are never removed before STOP.
// - Soft pause: a PAUSE control (reason "CONTROLLER_PAUSE") and a side going OFFLINE or AUTH_FAILED
//   (ControlStatusChangeHandler) pause every reader queue of both sides: no executor is admitted
//   until every reason is withdrawn; an event in execution is finished first.
// - STOP disposes every reader queue, which ends each executor (waiting ones at once, a running one
//   after its event), and with WAIT_FOR_THREAD_STOP joins them all against one shared deadline of
//   `thread_wait_timeout` (client.thread_wait_timeout by default); executors that outlive it keep
//   what they use alive (their context is shared) and end on their own.
//
// Built once by the engine assembly (before any monitor builds its filter pipeline), driven through
// `control` on the framework's control thread. Threads: control actions on the calling thread;
// the wake-up handler on whatever thread changed an event's state (it only wakes a reader, taking
// the reader queue's read mutex). `executors_mutex_` (leaf) guards the executor lists; no lock is
// held while threads are joined. The reader queue map is fixed at construction and shared with the
// queues' hooks and the wake-up subscription, which hold it weakly.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/pair_dict.h"
#include "desktop_utils/seconds.h"
#include "sync/core/bounded_pausable_disposable_sync_event_queue.h"
#include "sync/core/control_status_change_handler.h"
#include "sync/core/sync_control.h"
#include "sync/core/sync_event_executor.h"
#include "sync/core/sync_event_queue.h"
#include "util/lock_rank.h"
#include "util/notification_center.h"

namespace quarn {

// The executor counts of one side (the side configuration's `execution.max_concurrent_*` keys).
struct ExecutorCounts {
  int command = 1;
  int content = 1;
};
using FSExecutionConfig = std::map<std::string, ExecutorCounts>;

class SyncExecutionController final : public SyncControlFSM, public ControlStatusChangeHandler {
 public:
  using ReaderQueue = BoundedPausableDisposableSyncEventQueue;

  struct Options {
    std::optional<Seconds> thread_wait_timeout;  // none: client.thread_wait_timeout
  };

  // The queues and the context's sync APIs and shadows are pair maps of the same two adapter ids.
  // Creates the executors (not started) and subscribes.
  SyncExecutionController(const FSExecutionConfig& fs_execution_config,
                          PairDict<std::string, std::shared_ptr<SyncEventQueue>> sync_event_queues,
                          std::shared_ptr<const SyncEventExecutorContext> executor_context,
                          std::string default_fs_adapter_id, Options options = {});
  ~SyncExecutionController() override;

  // Sets each reader queue's limit, then creates executors until each list is as long as its count.
  void set_executor_counts(const FSExecutionConfig& fs_execution_config);

  // ---- For diagnostics and tests.
  std::vector<std::string> executor_names() const;
  std::size_t executor_count(const std::string& fs_adapter_id, std::string_view sync_event_executor_type) const;
  // Whether an executor thread is still running (also one of the lists STOP emptied).
  bool has_live_executors() const;
  std::shared_ptr<ReaderQueue> reader_queue(const std::string& fs_adapter_id,
                                            std::string_view sync_event_executor_type) const;

 protected:
  void on_start(const SyncControlFlags& control_flags) override;
  void on_stop(const SyncControlFlags& control_flags) override;
  void on_pause(const SyncControlFlags& control_flags) override;
  void on_resume(const SyncControlFlags& control_flags) override;
  void on_soft_pause() override;
  void on_soft_resume() override;

 private:
  // adapter id -> executor kind -> reader queue; fixed at construction.
  using ReaderQueues = std::map<std::string, std::map<std::string_view, std::shared_ptr<ReaderQueue>>>;
  using ExecutorList = std::vector<std::shared_ptr<SyncEventExecutor>>;

  std::shared_ptr<SyncEventExecutor> create_executor(const std::string& fs_adapter_id,
                                                     std::string_view sync_event_executor_type);
  std::vector<std::shared_ptr<SyncEventExecutor>> all_executors() const;

  const PairDict<std::string, std::shared_ptr<SyncEventQueue>> sync_event_queues_;
  const std::shared_ptr<const SyncEventExecutorContext> executor_context_;
  const std::string default_fs_adapter_id_;
  const Seconds thread_wait_timeout_;
  const std::shared_ptr<const ReaderQueues> reader_queues_;

  mutable RankedMutex executors_mutex_{LockLevel::leaf};
  std::map<std::string, std::map<std::string_view, ExecutorList>> executors_;  // guarded by executors_mutex_
  ExecutorList stopped_executors_;  // guarded by executors_mutex_: emptied lists, for has_live_executors

  Subscription state_changed_subscription_;
};

}  // namespace quarn
