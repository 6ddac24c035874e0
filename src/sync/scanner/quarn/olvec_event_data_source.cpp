/*
 * Reads the Olvec feed on a background thread and gives its events to the monitor one per call.
 * When get_next_scanned_item finds the queue empty it calls trigger_fetch, which clears the
 * monitor's event and wakes the worker; the worker makes one read, queues the result and sets the
 * event again. Both sides meet in State, whose mutex guards the trigger, the blocking time and the
 * queue. A feed that reports itself out of date leads to a full scan instead of an item.
 */
#include "sync/scanner/quarn/olvec_event_data_source.h"

#include <mutex>

#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "sync/scanner/monitor_pause_reason.h"
#include "util/lock_rank.h"

namespace quarn {

// Shared by the source and the function running on the thread, so it lives as long as either needs
// it. The event is a plain pointer, so whatever owns it must outlive the thread. The condition
// variable is the "any" kind because it waits on a RankedMutex and with a stop token.
struct OlvecEventDataSource::State {
  std::shared_ptr<QuarnOlvecStream> stream;
  Multievent* monitor_execution_event = nullptr;
  RankedMutex mutex{LockLevel::leaf};
  std::condition_variable_any wake;
  bool trigger = false;                                       // guarded by mutex
  std::optional<double> blocking_time = INITIAL_BLOCKING_TIME;  // guarded by mutex
  std::deque<OlvecFeedEvent> events;                          // guarded by mutex
  std::atomic<bool> realtime_out_of_date{false};
  std::stop_source stop;

  void run();
};

void OlvecEventDataSource::State::run() {
  QLOG_DEBUG("_background_olvec_event_fetcher started");
  const std::stop_token token = stop.get_token();
  for (;;) {
    std::optional<double> blocking;
    {
      std::unique_lock lock(mutex);
      // A stop request also ends this wait, even with no trigger set, hence the check that follows
      // before the trigger is consumed.
      wake.wait(lock, token, [this] { return trigger; });
      if (token.stop_requested()) return;
      // Triggers that arrive during a read collapse into one further read, which uses the latest
      // blocking time.
      trigger = false;
      blocking = blocking_time;
    }
    try {
      // Called without the mutex, since the read may block and the monitor must be able to take
      // queued events meanwhile.
      OlvecEventsRead read = stream->get_events(blocking);
      realtime_out_of_date.store(read.realtime_out_of_date);
      QLOG_DEBUG("get_events returned out of date={}, {} events, stream_position={} ", read.realtime_out_of_date,
                 read.events.size(), read.stream_position.value_or("None"));
      std::lock_guard guard(mutex);
      for (auto& event : read.events) events.push_back(std::move(event));
    } catch (const std::exception& error) {
      // The thread survives a failed read and does not retry by itself; it waits for the next
      // trigger.
      QLOG_ERROR("Reading the Olvec feed failed: {}", error.what());
    }
    // Set after a failure too, or the monitor could go on waiting for a read that has ended. It
    // comes after the events are queued, so a monitor woken by it finds them.
    monitor_execution_event->set(std::string(MonitorPauseReason::WAITING_FOR_INCOMING_EVENT));
  }
}

OlvecEventDataSource::OlvecEventDataSource(std::shared_ptr<QuarnOlvecStream> stream, Multievent& monitor_execution_event,
                                           std::unique_ptr<QuarnOlvecScannedItemBuilder> builder,
                                           QuarnFSScannerDelegate delegate, NativeStateLookup shadow,
                                           ControlEventProcessorOptions control_event_options)
    : stream_(std::move(stream)),
      monitor_execution_event_(monitor_execution_event),
      builder_(std::move(builder)),
      delegate_(std::move(delegate)),
      shadow_(std::move(shadow)),
      state_(std::make_shared<State>()) {
  // Uses the member, as the delegate parameter has been moved from by now.
  control_event_processor_ =
      std::make_unique<ControlEventProcessor>(delegate_.initiate_scan_for_control_event, std::move(control_event_options));
  control_event_processor_->start();
  // The stream and the event must be in place before the thread starts, because run reads them
  // without the lock.
  state_->stream = stream_;
  state_->monitor_execution_event = &monitor_execution_event_;
  std::shared_ptr<State> state = state_;
  thread_ = SyncThread::invoke_function_on_worker_thread([state] { state->run(); }, std::string(OLVEC_THREAD_NAME), true);
}

OlvecEventDataSource::~OlvecEventDataSource() {
  end_olvec_thread();
  control_event_processor_->stop();
}

void OlvecEventDataSource::trigger_fetch(std::optional<double> blocking_time) {
  // Cleared before the trigger is set: the other way round, a fast read could set the event first
  // and this clear would wipe out its wake-up.
  monitor_execution_event_.clear(std::string(MonitorPauseReason::WAITING_FOR_INCOMING_EVENT));
  {
    std::lock_guard guard(state_->mutex);
    state_->blocking_time = blocking_time;
    state_->trigger = true;
    state_->wake.notify_all();
  }
}

DataSource::Result OlvecEventDataSource::get_next_scanned_item() {
  // Checked before the queue, so a full scan is asked for ahead of any events still waiting, which
  // this call leaves in the queue.
  if (state_->realtime_out_of_date.load()) {
    handle_realtime_out_of_date();
    state_->realtime_out_of_date.store(false);
    return none();
  }
  std::optional<OlvecFeedEvent> event;
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->events.empty()) {
      event = std::move(state_->events.front());
      state_->events.pop_front();
    }
  }
  if (event) {
    delegate_.enter_busy_state();
    return process_event(*event);
  }
  const std::optional<double> timeout = delegate_.timeout();
  delegate_.enter_idle_state();
  // The read is only started here; its events are found by a later call, after the worker has set
  // the monitor's event.
  trigger_fetch(timeout);
  return none();
}

// Control events are consumed first and give no item. Every other non-null typed event goes to
// handle_olvec_event, but only an item event can yield a scanned item, and even that may come to
// nothing.
DataSource::Result OlvecEventDataSource::process_event(const OlvecFeedEvent& event) {
  if (control_event_processor_->process_control_event(event)) return none();
  const auto* typed = std::get_if<QuarnOlvecEventPtr>(&event);
  if (typed == nullptr || !*typed) return none();
  handle_olvec_event(**typed);
  const auto* item_event = dynamic_cast<const QuarnItemOlvecEvent*>(typed->get());
  if (item_event == nullptr) return none();
  QuarnScannedItemPtr item = process_item_olvec_event(*item_event);
  return item ? DataSource::item(std::move(item)) : none();
}

void OlvecEventDataSource::handle_realtime_out_of_date() {
  delegate_.enter_busy_state();
  delegate_.initiate_scan(FSScannerFullScanReason::MESSAGE_OUT_OF_DATE);
}

// Discards what has been read and not yet handed out; a trigger already set stays in force.
void OlvecEventDataSource::clear() {
  state_->realtime_out_of_date.store(false);
  std::lock_guard guard(state_->mutex);
  state_->events.clear();
}

void OlvecEventDataSource::stop() {
  return_immediately();
  stream_->stop();
}

// The stop is requested before the stream is told to return, so a worker coming back from a
// blocked read meets the stop at its next wait instead of reading again. The notification covers a
// worker already waiting. The join comes last, since it would otherwise wait for a read to run
// out.
void OlvecEventDataSource::end_olvec_thread() {
  state_->stop.request_stop();
  {
    std::lock_guard guard(state_->mutex);
    state_->wake.notify_all();
  }
  stream_->return_immediately();
  if (thread_ && thread_->is_started()) thread_->join();
}

// Counts events read from the feed and not yet taken by the monitor, control events included.
std::size_t OlvecEventDataSource::queued_events() const {
  std::lock_guard guard(state_->mutex);
  return state_->events.size();
}

bool OlvecEventDataSource::has_running_thread() const { return thread_ && thread_->is_alive(); }

}  // namespace quarn
