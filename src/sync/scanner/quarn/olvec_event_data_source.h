// The cloud scanner's last and always active data source: the event feed.
//
// Its thread "long poll Olvec" reads the feed (`QuarnOlvecStream::get_events`) while the monitor
// thread sleeps, and queues what it read; on the monitor thread the source hands the queued events
// out one by one: control entries go to its `ControlEventProcessor`, item events through the mode's
// rules (`process_item_olvec_event`) and its `QuarnOlvecScannedItemBuilder`. With nothing queued it
// enters the idle state and triggers one fetch: it closes the monitor's execution event (reason
// WAITING_FOR_INCOMING_EVENT) and wakes the thread, which opens the event again when its read
// returns, failed or not. An out-of-date answer of the notifier makes the next call start a full
// listing (`handle_realtime_out_of_date`).
//
// The base is abstract; the modes derive. Threads: `get_next_scanned_item`, `clear` and the hooks
// on the monitor thread; the long-poll thread appends; `return_immediately`, `stop` and
// `end_olvec_thread` from any thread. `State::mutex` (a leaf lock, never held across the read)
// guards the queue, the trigger and the blocking time; the out-of-date flag is an atomic. The
// thread owns the state it shares; the stream and the monitor's execution event must outlive it,
// so the owner calls `end_olvec_thread` (the destructor does too) before they go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>

#include "sync/scanner/quarn/control_event_processor.h"
#include "sync/scanner/quarn/quarn_data_source.h"
#include "sync/scanner/quarn/quarn_olvec_scanned_item_builder.h"
#include "sync/scanner/quarn/quarn_olvec_stream.h"
#include "util/multievent.h"

namespace quarn {

class SyncThread;

class OlvecEventDataSource : public DataSource {
 public:
  static constexpr std::string_view OLVEC_THREAD_NAME = "long poll Olvec";
  static constexpr double INITIAL_BLOCKING_TIME = 100.0;

  // Builds and starts the control-event processor, then starts the long-poll thread (blocked until
  // the first trigger).
  OlvecEventDataSource(std::shared_ptr<QuarnOlvecStream> stream, Multievent& monitor_execution_event,
                       std::unique_ptr<QuarnOlvecScannedItemBuilder> builder, QuarnFSScannerDelegate delegate,
                       NativeStateLookup shadow, ControlEventProcessorOptions control_event_options = {});
  ~OlvecEventDataSource() override;
  OlvecEventDataSource(const OlvecEventDataSource&) = delete;
  OlvecEventDataSource& operator=(const OlvecEventDataSource&) = delete;

  // Never exhausted.
  Result get_next_scanned_item() override;

  // Drops the out-of-date flag and every queued event (a full listing is starting).
  void clear();
  std::optional<std::string> stream_position() const { return stream_->stream_position(); }
  void stop();
  void return_immediately() { stream_->return_immediately(); }
  // Ends the long-poll thread and waits for it.
  void end_olvec_thread();

  ControlEventProcessor& control_event_processor() { return *control_event_processor_; }
  std::size_t queued_events() const;
  bool has_running_thread() const;

 protected:
  virtual QuarnScannedItemPtr process_item_olvec_event(const QuarnItemOlvecEvent& event) = 0;
  virtual void handle_olvec_event(const QuarnOlvecEvent& /*event*/) {}
  // Enter the busy state and start a full listing for MESSAGE_OUT_OF_DATE.
  virtual void handle_realtime_out_of_date();

  QuarnOlvecScannedItemBuilder& builder() { return *builder_; }
  const QuarnFSScannerDelegate& delegate() const { return delegate_; }
  const NativeStateLookup& shadow() const { return shadow_; }
  QuarnOlvecStream& stream() { return *stream_; }

 private:
  struct State;
  void trigger_fetch(std::optional<double> blocking_time);
  Result process_event(const OlvecFeedEvent& event);

  std::shared_ptr<QuarnOlvecStream> stream_;
  Multievent& monitor_execution_event_;
  std::unique_ptr<QuarnOlvecScannedItemBuilder> builder_;
  QuarnFSScannerDelegate delegate_;
  NativeStateLookup shadow_;
  std::unique_ptr<ControlEventProcessor> control_event_processor_;
  std::shared_ptr<State> state_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn
