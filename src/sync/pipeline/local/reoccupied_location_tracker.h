// Telemetry of the local pipeline: watches the native events that leave the atomic-save engine and
// reports every location (name, parent native id, item type) that one item vacated and another
// occupied within the time window: a file as a possible atomic save no normalizer recognised
// ("POTENTIAL_MISSED_ATOMIC_SAVE"), a folder as a replaced folder ("FOLDER_REPLACED"). It never
// changes an event.
//
// Entries older than the window are purged at most once per window, so one may live up to about
// two windows. Owned by the local sync event builder; on the monitor thread under the pipeline
// lock, no lock of its own. Times are UTC (the clock given, default the system clock).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sync/pipeline/native_event.h"

namespace quarn {

class ReoccupiedLocationTracker {
 public:
  static constexpr std::string_view kName = "reoccupied_location_tracker";
  using Clock = std::function<UtcTime()>;

  explicit ReoccupiedLocationTracker(double time_window, Clock clock = {});

  // For every native event the local builder finishes, before its sync event is built.
  void track(const NativeEvent& native_event);

  std::size_t vacated_location_count() const { return vacated_.size(); }

 private:
  struct LocationKey {
    std::string name;
    std::optional<NativeID> parent;
    int item_type = 0;
    bool operator==(const LocationKey&) const = default;
  };
  struct LocationKeyHash {
    std::size_t operator()(const LocationKey& key) const noexcept;
  };
  struct Vacated {
    NativeID native_id;
    UtcTime when;
  };
  static LocationKey key_of(const NativeState& state);

  const std::chrono::microseconds time_window_;
  const Clock clock_;
  std::unordered_map<LocationKey, Vacated, LocationKeyHash> vacated_;
  UtcTime next_purge_time_ = UtcTime::min();
};

}  // namespace quarn
