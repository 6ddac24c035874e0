// The event feed of the loopback service: the append-only log every change writes to, read by
// position per user and stream type, with its retention horizon, long-poll channels and control
// entries.
//
// A store of ServiceState; any thread may call the public operations (each takes the state's
// mutex). `append_event` and `envelope` are for the other stores, with the mutex already held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "local_service/service_types.h"
#include "local_service/state_core.h"

namespace quarn::local_service {

class EventStore : public StoreBase {
 public:
  explicit EventStore(StateCore& core) : StoreBase(core) {}

  json read_events(Id user, const std::string& stream_type, const std::string& position, std::int64_t limit);
  std::int64_t stream_end();
  PositionState position_state(Id user, const std::string& stream_type, const std::string& position);
  std::string channel_for(Id user, const std::string& stream_type);
  std::optional<std::pair<Id, std::string>> channel(const std::string& channel_id);
  void append_control_entry(Id user, const std::string& start_time, std::int64_t window);
  // Appends `entry` exactly as given (any shape: duplicates, ignored types, malformed entries).
  void append_raw_entry(Id user, bool in_sync, json entry);
  // Every position before the current end becomes out of date (and its events are dropped).
  void declare_out_of_date();
  std::int64_t horizon();
  // Answers next_stream_position as a JSON number instead of a text (both forms occur).
  void set_integer_stream_positions(bool enabled);

  // With the state's mutex held: appends `entry` to the log of `user` (in the sync stream or not);
  // its notice goes to the listener when the change commits.
  void append_event(Id user, bool in_sync, json entry);
  // An event of `event_type` made by `created_by` (a mini user, or null) about `source`.
  static json envelope(const std::string& event_type, json created_by, json source);

 private:
  bool integer_positions_ = false;
};

}  // namespace quarn::local_service
