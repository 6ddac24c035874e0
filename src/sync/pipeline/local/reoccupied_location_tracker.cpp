/*
 * Remembers the place an item left by a move or delete and reports when a later create or move
 * puts a different item there. One call to `track` can do both halves: it first records the
 * event's old place, then looks up its new one. The map is the only link between the two events,
 * and its stale entries are dropped from inside the same call, so nothing ages out while no events
 * arrive.
 */
#include "sync/pipeline/local/reoccupied_location_tracker.h"

#include "desktop_utils/file_utils.h"
#include "log/log.h"
#include "util/app_metric_sink.h"
#include "util/sync_event_type.h"

namespace quarn {

std::size_t ReoccupiedLocationTracker::LocationKeyHash::operator()(const LocationKey& key) const noexcept {
  std::size_t hash = std::hash<std::string>()(key.name);
  const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
  mix(key.parent ? std::hash<NativeID>()(*key.parent) : 0);
  mix(static_cast<std::size_t>(key.item_type));
  return hash;
}

ReoccupiedLocationTracker::ReoccupiedLocationTracker(double time_window, Clock clock)
    : time_window_(std::chrono::microseconds(static_cast<std::int64_t>(time_window * 1e6))),
      clock_(clock ? std::move(clock) : Clock([] {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      })) {}

ReoccupiedLocationTracker::LocationKey ReoccupiedLocationTracker::key_of(const NativeState& state) {
  // The item type is part of the key, so a folder that takes the name and parent of a deleted file
  // does not match the file's entry.
  return LocationKey{state.name(), state.parent_native_id(), state.is_file() ? 0 : (state.is_folder() ? 1 : 2)};
}

void ReoccupiedLocationTracker::track(const NativeEvent& native_event) {
  const UtcTime now = clock_();
  // The cutoff is taken at purge time. With a 3 second window, a purge at 13.1 keeps an entry made
  // at 10.5 (cutoff 10.1), and the next purge comes after 16.1.
  if (now > next_purge_time_) {
    std::erase_if(vacated_, [&](const auto& entry) { return entry.second.when < now - time_window_; });
    next_purge_time_ = now + time_window_;
  }
  const std::string_view type = native_event.event_type();
  const NativeStatePtr& old_state = native_event.old_native_state();
  if ((type == SyncEventType::MOVE || type == SyncEventType::DELETE) && old_state) {
    // Overwrites an older entry, so the id and time are those of the last item to leave.
    vacated_.insert_or_assign(key_of(*old_state), Vacated{old_state->native_id(), now});
  }
  if (type != SyncEventType::MOVE && type != SyncEventType::CREATE) return;
  const NativeState& new_state = *native_event.new_native_state();
  auto found = vacated_.find(key_of(new_state));
  if (found == vacated_.end()) return;
  // Copied because the erase destroys the entry. Erasing it makes one vacating count for at most
  // one report, even when the same item came back.
  const Vacated vacated = found->second;
  vacated_.erase(found);
  if (new_state.native_id_is(vacated.native_id)) return;  // the same item came back
  const double elapsed = std::chrono::duration<double>(now - vacated.when).count();
  QLOG_INFO("Location ({}, {}) is being reoccupied. Was vacated {} ago", new_state.name(),
            new_state.parent_native_id() ? to_string(*new_state.parent_native_id()) : std::string("None"), elapsed);
  nlohmann::json fields = {{"activity_time", elapsed}};
  const std::string extension = get_file_extension(new_state.name());
  if (!extension.empty()) fields["item_extension"] = extension;
  record_app_metric(AppMetric{.metric_type = new_state.is_file() ? "POTENTIAL_MISSED_ATOMIC_SAVE" : "FOLDER_REPLACED",
                              .module = std::string(kName),
                              .key_values = std::move(fields)});
}

}  // namespace quarn
