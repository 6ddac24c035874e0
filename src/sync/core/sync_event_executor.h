// An executor: one thread that replays one side's sync events of one kind on the other side. It
// takes ready events through its event-fetching function (the execution controller's reader queue
// of its side and kind, which blocks until events are ready and admits at most as many executors
// as the kind has), runs the operation of each event on the target side's sync API, and hands the
// answer to a result object (`SyncEventResultFactory`), whose `post_execution_action` records it and
// moves the event on in its queue.
//
// `execute_sync_event` is the per-event step: the target look-up through the last-sync item store,
// the package/folder and delete-race checks, the create-create merge, the content stream of the
// source side, the call of the target side's operation and the result. Every failure of a side
// arrives as a failed `FSAPIResult`; the executor never retries by itself.
//
// Ownership: the executor's thread holds the shared context (both sides' sync APIs, the last-sync
// item store, the result factory, both shadows) and its fetching function by `shared_ptr`, so that
// a bounded join that gives up never leaves the thread on freed objects. The controller owns the
// executors. Threads: `start` and `join` from the controller's control thread; the loop on the
// executor's own thread ("<side>Executor-<n>"). No lock is held while a side operation runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/pair_dict.h"
#include "desktop_utils/seconds.h"
#include "sync/core/bounded_pausable_disposable_sync_event_queue.h"
#include "sync/core/fs_api_result.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/lock_state.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_result.h"
#include "sync/core/sync_side_api.h"
#include "sync/core/sync_side_monitor.h"
#include "sync/core/sync_thread.h"

namespace quarn {

// What every executor of one engine shares; immutable once built.
struct SyncEventExecutorContext {
  PairDict<std::string, std::shared_ptr<SyncSideAPI>> fs_sync_apis;
  std::shared_ptr<LastSyncItemStore> last_sync_item_store;
  std::shared_ptr<const SyncEventResultFactory> sync_event_result_factory;
  // The sides' logical item shadows (their monitors), for the delete race of a CREATE.
  PairDict<std::string, std::shared_ptr<SyncSideMonitor>> logical_item_shadows;
  // Whether a lock binds the signed-in user (the adapters' `respect_lock`); none: every lock does.
  std::function<bool(const std::optional<LockState>&)> respect_lock;
};

// Reasons of a failed content read that the executor passes on unchanged.
bool is_content_read_pass_on_reason(std::string_view failure_reason);

// Runs one IN_PROCESS event: the operation of its type on the target side, then the result's
// `post_execution_action`. Returns the result (after its action).
std::unique_ptr<SyncEventResult> execute_sync_event(const SyncEventExecutorContext& context,
                                                    const std::shared_ptr<SyncEvent>& sync_event);

class SyncEventExecutor {
 public:
  using Batch = BoundedPausableDisposableSyncEventQueue::ReadContext;
  // Blocks until events are ready and returns them with the executor's place in the reader queue;
  // raises QueueDisposedError once the reader queue is disposed, QueuePausedError to be called again.
  using GetSyncEvents = std::function<Batch()>;

  // Not started; the name is "Executor-<n>" with the next process-wide executor number.
  SyncEventExecutor(std::string_view sync_event_executor_type, GetSyncEvents get_sync_events_callback,
                    std::shared_ptr<const SyncEventExecutorContext> context);
  ~SyncEventExecutor();
  SyncEventExecutor(const SyncEventExecutor&) = delete;
  SyncEventExecutor& operator=(const SyncEventExecutor&) = delete;

  // Puts the side's display name in front of the name ("Local" + "Executor-1"); before `start`.
  void prefix_name(std::string_view prefix);
  // Starts the thread, once; later calls do nothing.
  void start();
  // Waits at most `timeout` for the thread to end (a thread never started counts as ended);
  // whether it ended.
  bool join(Seconds timeout);
  bool is_alive() const;

  std::string_view sync_event_executor_type() const { return sync_event_executor_type_; }
  int executor_id() const { return executor_id_; }
  const std::string& name() const { return name_; }
  // The event being executed or executed last (for the diagnostic dump); none before the first.
  std::shared_ptr<SyncEvent> last_sync_event() const;

 private:
  struct Shared;
  static void run(const std::shared_ptr<Shared>& shared);

  const std::string_view sync_event_executor_type_;
  const int executor_id_;
  std::string name_;
  const std::shared_ptr<Shared> shared_;
  std::shared_ptr<SyncThread> thread_;  // set by start, on the control thread
};

}  // namespace quarn
