/*
 * Runs the executors that take sync events from each side's queue and carry them out, steering
 * them through one reader queue per side and event kind. The constructor builds those reader
 * queues first, then installs hooks on the sync event queues, creates the executors and subscribes
 * to state changes. After that an event goes through the hook into its reader queue, and an
 * executor fetches it with the function create_executor gave it. Pausing acts on the reader
 * queues, not on threads, and stopping disposes them, after which new events go straight to the
 * plain queue.
 */
#include "sync/core/sync_execution_controller.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "conf/configuration.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_event_state.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {

constexpr std::string_view kClassName = "SyncExecutionController";
constexpr std::string_view kControllerPause = "CONTROLLER_PAUSE";
constexpr std::string_view kModule = "sync_execution_controller";

using T = SyncEventExecutorType;
// Drives the creation of reader queues, the limits and the executor lists, so the three cover the
// same kinds. The maps keep these views as keys without copying the text, which must therefore
// outlive them.
constexpr std::string_view kTypes[] = {T::COMMAND_SYNC_EVENTS, T::FILE_CONTENT_SYNC_EVENTS};

// Any type other than the command one takes the content count, so a further kind in kTypes would
// need its own branch here.
int count_of(const ExecutorCounts& counts, std::string_view type) {
  return type == T::COMMAND_SYNC_EVENTS ? counts.command : counts.content;
}

Seconds default_thread_wait_timeout() {
  return Seconds(Configuration::get_shared_instance().get_double("client.thread_wait_timeout"));
}

}  // namespace

SyncExecutionController::SyncExecutionController(const FSExecutionConfig& fs_execution_config,
                                                 PairDict<std::string, std::shared_ptr<SyncEventQueue>> sync_event_queues,
                                                 std::shared_ptr<const SyncEventExecutorContext> executor_context,
                                                 std::string default_fs_adapter_id, Options options)
    : SyncControlFSM(std::string(kClassName)),
      ControlStatusChangeHandler(std::string(kClassName)),
      sync_event_queues_(std::move(sync_event_queues)),
      executor_context_(std::move(executor_context)),
      default_fs_adapter_id_(std::move(default_fs_adapter_id)),
      thread_wait_timeout_(options.thread_wait_timeout ? *options.thread_wait_timeout : default_thread_wait_timeout()),
      reader_queues_([&] {
        auto queues = std::make_shared<ReaderQueues>();
        for (const auto& [adapter_id, queue] : sync_event_queues_) {
          const auto config = fs_execution_config.find(adapter_id);
          // A side without a configuration entry still gets both reader queues, each with the
          // default limit of 1, so the later at() look-ups by side and kind find an entry.
          const ExecutorCounts counts = config == fs_execution_config.end() ? ExecutorCounts{} : config->second;
          for (std::string_view type : kTypes)
            (*queues)[adapter_id][type] = std::make_shared<ReaderQueue>(count_of(counts, type), type, queue);
        }
        return queues;
      }()) {
  quarn_assert(executor_context_ != nullptr, "The execution controller needs the executors' context");
  for (const auto& adapter_id : sync_event_queues_.keys()) {
    quarn_assert(executor_context_->fs_sync_apis.contains(adapter_id) &&
                     executor_context_->logical_item_shadows.contains(adapter_id),
                 "The sync APIs and shadows must be those of the queues' sides");
  }

  // 1. Route the pipeline's events and the queues' wake-ups through the reader queues. The hooks
  //    hold the reader queues weakly: a queue outliving the controller falls back to itself.
  const std::weak_ptr<const ReaderQueues> weak_queues = reader_queues_;
  for (const auto& [adapter_id, queue] : sync_event_queues_) {
    // The hook is stored in the queue itself; a shared pointer captured here would make the queue
    // keep itself alive forever.
    std::weak_ptr<SyncEventQueue> weak_queue = queue;
    queue->set_add_sync_event([weak_queues, weak_queue, adapter_id](const std::shared_ptr<SyncEvent>& sync_event) {
      if (auto queues = weak_queues.lock()) {
        const auto& reader = queues->at(adapter_id).at(T::get_executor_type(*sync_event));
        if (!reader->is_disposed()) {
          // A STOP on another thread can dispose the reader after the check above. The exception
          // then leads to the same fallback as a reader already disposed, so the event is not
          // dropped.
          try {
            reader->put_sync_event(sync_event);
            return;
          } catch (const QueueDisposedError&) {
          }
        }
      }
      // Stopped: the event stays in its queue (and its side's store) for the next run.
      if (auto held = weak_queue.lock()) held->put_sync_event(sync_event);
    });
    queue->set_reader_hook([weak_queues, adapter_id](std::string_view type) {
      if (auto queues = weak_queues.lock()) queues->at(adapter_id).at(type)->notify();
    });
  }

  // 2, 3. The executors, not started.
  set_executor_counts(fs_execution_config);

  // 4. Soft pause on OFFLINE and AUTH_FAILED; a finished or failed event may unblock others.
  subscribe_for_status_changes(default_fs_adapter_id_);
  state_changed_subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncEventStateChangedNotification>(
      kClassName, [weak_queues](const SyncEventStateChangedNotification& notification) {
        const SyncEventState& state = notification.new_event_state();
        // An event waiting for its retry or just taken up has not ended, so it cannot have
        // unblocked another one. Returning here also avoids waking readers for nothing.
        if (state.is(SyncEventState::UNPROCESSED_FOR_RETRY) || state.is(SyncEventState::IN_PROCESS)) return;
        const auto queues = weak_queues.lock();
        if (!queues || !notification.sync_event()) return;
        const auto side = queues->find(notification.sync_event()->source_fs_adapter_id());
        if (side == queues->end()) return;
        QLOG_DEBUG("Notifying an executor due to sync event changing to {}", state.to_string());
        // Both kinds are woken because the ended event may have held back a command event as well
        // as a content event.
        for (const auto& [type, reader] : side->second) reader->notify();
      });
}

SyncExecutionController::~SyncExecutionController() {
  // Incoming triggers are cut off first, then the hooks are cleared, because the queues are shared
  // and may live on. The reader queues are disposed last, so that waiting executors wake and end.
  unsubscribe_from_status_changes();
  NotificationCenter::get_shared_instance().unsubscribe(kClassName, state_changed_subscription_);
  for (const auto& [adapter_id, queue] : sync_event_queues_) {
    queue->set_add_sync_event({});
    queue->set_reader_hook({});
  }
  // Executors never stopped end on their own: they hold what they use.
  for (const auto& [adapter_id, by_type] : *reader_queues_)
    for (const auto& [type, reader] : by_type) reader->dispose();
}

// Builds an executor without starting it. Its fetch function captures the reader queue and the
// name but not the controller, so an executor that outlasts a stop can still call it.
std::shared_ptr<SyncEventExecutor> SyncExecutionController::create_executor(const std::string& fs_adapter_id,
                                                                           std::string_view type) {
  const std::shared_ptr<ReaderQueue> reader = reader_queues_->at(fs_adapter_id).at(type);
  const std::string adapter_name = get_adapter_name(fs_adapter_id);
  auto get_sync_events = [reader, adapter_name]() {
    QLOG_DEBUG("Checking for unprocessed sync events in {}", reader->sync_event_queue()->to_string());
    auto batch = reader->get_with_context();
    // One metric is recorded per event handed out, before it is executed, so an event fetched
    // again for a retry counts again.
    for (const auto& sync_event : batch.item()) {
      AppMetric metric;
      metric.metric_type = "SYNC_EVENT";
      metric.module = std::string(kModule);
      metric.extra_tags = {{"sync_event_type", std::string(sync_event->sync_event_type())},
                           {"adapter_name", adapter_name}};
      record_app_metric(metric);
    }
    // The whole batch is returned, not just its events, so that the executor also receives the
    // context that came with them.
    return batch;
  };
  auto executor = std::make_shared<SyncEventExecutor>(type, std::move(get_sync_events), executor_context_);
  executor->prefix_name(adapter_name);
  return executor;
}

// Works in two passes: admission limits first, then the missing executors under the mutex. With
// three content executors, a count of 2 sets the limit to 2 and leaves all three in the list,
// while a count of 5 sets the limit to 5 and creates two more. Adapter ids without a reader queue
// are skipped.
void SyncExecutionController::set_executor_counts(const FSExecutionConfig& fs_execution_config) {
  for (const auto& [adapter_id, counts] : fs_execution_config) {
    const auto side = reader_queues_->find(adapter_id);
    if (side == reader_queues_->end()) continue;
    for (std::string_view type : kTypes) side->second.at(type)->set_max_concurrent_readers(count_of(counts, type));
  }
  std::lock_guard lock(executors_mutex_);
  for (const auto& [adapter_id, counts] : fs_execution_config) {
    if (!reader_queues_->contains(adapter_id)) continue;
    const std::string adapter_name = get_adapter_name(adapter_id);
    for (std::string_view type : kTypes) {
      ExecutorList& list = executors_[adapter_id][type];
      // Clamping at zero comes before the cast: a count of -1 would otherwise turn into a huge
      // unsigned number and the loop would keep creating executors.
      while (list.size() < static_cast<std::size_t>(std::max(0, count_of(counts, type)))) {
        QLOG_INFO("Creating new executor of type {} {}", adapter_name, type);
        auto executor = create_executor(adapter_id, type);
        // Before START the new executor is only listed, and on_start starts it later. That is the
        // case for those made by the constructor.
        if (is_running()) executor->start();
        list.push_back(executor);
        QLOG_INFO("Added executor {} to the {} {} list", executor->name(), adapter_name, type);
      }
    }
  }
}

// Returns a snapshot that shares ownership, so callers can start, join or query executors without
// holding the mutex.
std::vector<std::shared_ptr<SyncEventExecutor>> SyncExecutionController::all_executors() const {
  std::lock_guard lock(executors_mutex_);
  std::vector<std::shared_ptr<SyncEventExecutor>> all;
  for (const auto& [adapter_id, by_type] : executors_)
    for (const auto& [type, list] : by_type) all.insert(all.end(), list.begin(), list.end());
  return all;
}

void SyncExecutionController::on_start(const SyncControlFlags&) {
  for (const auto& executor : all_executors()) {
    QLOG_INFO("Starting executor: {}", executor->name());
    executor->start();
  }
}

void SyncExecutionController::on_pause(const SyncControlFlags&) {
  QLOG_INFO("Received pause state change - pausing");
  register_pause(default_fs_adapter_id_, kControllerPause);
}

// Withdraws only the reason that on_pause registered. If a side is offline at that moment, its own
// reason remains and the reader queues stay paused.
void SyncExecutionController::on_resume(const SyncControlFlags&) {
  QLOG_INFO("Received resume state change - attempting to resume");
  register_resume(default_fs_adapter_id_, kControllerPause);
}

// The order matters: disposing first lets the executors end, and only then is joining them
// worthwhile. Without the wait flag the method returns while executors may still be running.
void SyncExecutionController::on_stop(const SyncControlFlags& control_flags) {
  QLOG_INFO("Stopping all executors by disposing the sync event queues");
  // A dispose wakes every waiting executor whatever the limit and the pause.
  for (const auto& [adapter_id, by_type] : *reader_queues_)
    for (const auto& [type, reader] : by_type) reader->dispose();
  const auto executors = all_executors();
  if (std::find(control_flags.begin(), control_flags.end(), SyncControlFlag::WAIT_FOR_THREAD_STOP) !=
      control_flags.end()) {
    // One deadline for all: N executors stuck in a side operation cost one timeout, not N.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(thread_wait_timeout_);
    for (const auto& executor : executors) {
      // With a timeout of 10 seconds, a first executor that takes 7 leaves 3 for the next. Once
      // the deadline has passed the value is 0, so the remaining executors are still checked but
      // add no waiting.
      const Seconds left = std::max(Seconds(0), Seconds(deadline - std::chrono::steady_clock::now()));
      if (!executor->join(left))
        QLOG_WARNING("Took too long waiting for thread '{:>}' to finish (timeout = {:>})", executor->name(),
                     thread_wait_timeout_.count());
    }
  }
  // The mutex is taken only after the joins, so a slow executor does not block executor_count or
  // the other readers of the lists.
  std::lock_guard lock(executors_mutex_);
  // Executors are kept here whether or not they ended in time, so has_live_executors can still see
  // the late ones after the lists are cleared.
  for (const auto& executor : executors) stopped_executors_.push_back(executor);
  executors_.clear();
}

void SyncExecutionController::on_soft_pause() {
  for (const auto& [adapter_id, by_type] : *reader_queues_)
    for (const auto& [type, reader] : by_type) reader->pause();
}

void SyncExecutionController::on_soft_resume() {
  for (const auto& [adapter_id, by_type] : *reader_queues_)
    for (const auto& [type, reader] : by_type) reader->resume();
}

std::vector<std::string> SyncExecutionController::executor_names() const {
  std::vector<std::string> names;
  for (const auto& executor : all_executors()) names.push_back(executor->name());
  return names;
}

// Counts the executors created, not those admitted, so after a lowered limit the result can exceed
// the configured count. An unknown side or kind gives 0, as does any side after STOP.
std::size_t SyncExecutionController::executor_count(const std::string& fs_adapter_id, std::string_view type) const {
  std::lock_guard lock(executors_mutex_);
  const auto side = executors_.find(fs_adapter_id);
  if (side == executors_.end()) return 0;
  const auto list = side->second.find(type);
  return list == side->second.end() ? 0 : list->second.size();
}

bool SyncExecutionController::has_live_executors() const {
  // The current lists are read before the stopped ones, the same direction in which on_stop moves
  // executors. One moved in between is seen twice, which does no harm, but is not missed. The call
  // stays outside the block below because it locks the same mutex.
  auto executors = all_executors();
  {
    std::lock_guard lock(executors_mutex_);
    executors.insert(executors.end(), stopped_executors_.begin(), stopped_executors_.end());
  }
  return std::any_of(executors.begin(), executors.end(), [](const auto& executor) { return executor->is_alive(); });
}

// Throws std::out_of_range for an unknown side or kind, unlike executor_count, which answers 0.
std::shared_ptr<SyncExecutionController::ReaderQueue> SyncExecutionController::reader_queue(
    const std::string& fs_adapter_id, std::string_view type) const {
  return reader_queues_->at(fs_adapter_id).at(type);
}

}  // namespace quarn
