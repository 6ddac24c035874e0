// How long events stay in a sync event queue before an executor takes them: the queue remembers
// each event it is given, measures its stay when it is handed out, and once the queue has nothing
// left to hand out records the longest stay seen ("STAY_IN_SYNC_EVENT_QUEUE", a timer of module
// "sync_event_queue", with the events that were ahead of that event and the side's name).
//
// Owned by its queue; every call runs under the queue lock. Times are UTC, given by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sync/core/fs_api_result.h"

namespace quarn {

class SyncEventQueuePerformanceTracker {
 public:
  // Remembers the event with the number of UNPROCESSED events ahead of it.
  void start(std::int64_t seq_no, std::int64_t unprocessed_count, UtcTime now);
  // Measures the stay of a remembered event (and forgets it); keeps the longest.
  void end(std::int64_t seq_no, UtcTime now);
  // When a stay was measured and the queue has nothing to hand out, records the metric and starts
  // over. Returns whether it recorded.
  bool record_if_due(bool has_unprocessed_or_in_process_events, const std::string& adapter_name);

  double longest_stay_seconds() const { return longest_stay_seconds_; }
  std::int64_t events_ahead() const { return events_ahead_; }
  std::size_t remembered() const { return added_.size(); }

 private:
  struct Added {
    std::int64_t unprocessed_count;
    UtcTime added_at;
  };
  std::unordered_map<std::int64_t, Added> added_;
  double longest_stay_seconds_ = 0;
  std::int64_t events_ahead_ = 0;
};

}  // namespace quarn
