// The server's requests, through the event feed, to list the whole cloud tree again: control
// events of type "GATv2" with a start time and a window. Each request is kept in the table
// control_event of "sync.db" (one row per type, a newer request replacing an older one), so that
// it survives restarts, and is given a random execution time inside its window, preferably in local
// working hours (strictly between 07:00 and 17:00). The thread "ControlEventsProcessorThread" wakes
// every 600 to 10800 seconds (drawn at random) and runs the events that are due: a "GATv2" request
// is done once the last completed full listing (`LAST_GAT_CALL`) is not older than its start;
// until then every pass asks the scanner for a listing.
//
// The decision runs inside one control_event transaction; the listing is asked for only after it
// is committed, so no "sync.db" transaction is ever held across the listing's network calls. The
// callback only records the request and wakes the monitor thread, which starts the listing.
//
//   ControlEventProcessor processor(delegate.initiate_scan_for_control_event);
//   processor.start();
//   processor.process_control_event(event);   // monitor thread, from the Olvec data source
//
// Clocks, random draws and the long sleep are injected. Threads: `process_control_event` on the
// monitor thread; due events on the processor's thread; `stop` (or the destructor) from the owner,
// which ends the sleep at once and joins. `State::mutex` (a leaf lock) guards the schedule only;
// actions and the callback run outside it. The DBModel family ("sync.db") must be open with the
// tables control_event and persistent_state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sync/scanner/quarn/quarn_olvec_stream.h"

namespace quarn {

class SyncThread;

struct ControlEventProcessorOptions {
  // The current UTC time (default: the system clock).
  std::function<OlvecTime()> utc_now;
  // A whole number drawn uniformly from [low, high] (default: a generator seeded from the system).
  std::function<std::int64_t(std::int64_t low, std::int64_t high)> random_integer;
  // The local time of day of an instant, since local midnight (default: the machine's zone).
  std::function<std::chrono::seconds(OlvecTime)> local_time_of_day;
  // Sleeps that long unless `stop` is requested first (default: an interruptible wait).
  std::function<void(std::chrono::seconds, std::stop_token)> sleep;
};

class ControlEventProcessor final {
 public:
  using InitiateFullScan = std::function<void(std::string_view reason)>;

  static constexpr std::string_view GAT_CONTROL_EVENT = "GATv2";
  static constexpr std::int64_t GRACE_INTERVAL = 10800;  // seconds
  static constexpr std::int64_t MINIMUM_SLEEP = 600;     // seconds
  static constexpr std::string_view THREAD_NAME = "ControlEventsProcessorThread";
  static constexpr int PREFERRED_TIME_TRIES = 3;
  static const std::vector<std::string_view>& control_events();

  // Restores and schedules the stored requests at once.
  explicit ControlEventProcessor(InitiateFullScan initiate_full_scan, ControlEventProcessorOptions options = {});
  ~ControlEventProcessor();
  ControlEventProcessor(const ControlEventProcessor&) = delete;
  ControlEventProcessor& operator=(const ControlEventProcessor&) = delete;

  void start();
  // Ends the thread (its sleep at once) and waits for it.
  void stop();
  bool is_running() const;

  // True for a control event of a known type, which is then stored and scheduled.
  bool process_control_event(const OlvecFeedEvent& event);
  bool process_control_event(const QuarnControlEvent& event);

  // One pass over the due events (what the thread does between its sleeps).
  void run_due_events();
  // The scheduled execution time of a type, if it is scheduled.
  std::optional<OlvecTime> scheduled_time(std::string_view event_type) const;
  // An execution time in [start, start + window]: the first of three draws that falls strictly
  // between 07:00 and 17:00 local time, else the third.
  OlvecTime preferred_time(OlvecTime start, std::int64_t window) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<SyncThread> thread_;
};

// "2026-12-16 08:30:00" (UTC, ".ffffff" when there are microseconds): how times are stored.
std::string format_stored_utc_time(OlvecTime time);
// Such a text, or an ISO 8601 one (a zone converted to UTC, none counting as UTC); ValueError for
// anything else.
OlvecTime parse_stored_utc_time(std::string_view text);
// `LAST_GAT_CALL` as an instant: a time text, else whole seconds since 1970-01-01 UTC; absent or
// unreadable: 1970-01-01 00:00.
OlvecTime last_gat_call_time(const std::optional<std::string>& value);

}  // namespace quarn
