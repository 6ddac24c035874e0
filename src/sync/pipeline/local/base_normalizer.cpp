/*
 * Matches runs of waiting file events and rewrites the queue so that one event stands for the run.
 * notify drives it: an event passing the first predicate gets a hold, one passing the last starts
 * the finders, and a full pattern goes to collapse, which merges tracking numbers, then replaces
 * and removes. The lookup helpers share one newest-first search bounded by uids. set_queue has to
 * run first, as the queue and the clock both come from it.
 */
#include "sync/pipeline/local/base_normalizer.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop_utils/errors.h"
#include "desktop_utils/file_utils.h"
#include "log/log.h"
#include "util/app_metric_sink.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

constexpr std::string_view kMetricsModule = "base_normalizer";

// Folder events fail here whatever their type, so the _match_ predicates accept file events alone.
bool is_file_event_of_type(const NativeEvent& event, std::string_view type) {
  return event.targets_a_file() && event.event_type() == type;
}

}  // namespace

// ---- BaseNormalizer -----------------------------------------------------------------------------

void BaseNormalizer::set_queue(ManagedQueue& queue, NormalizationEngine::Clock clock) {
  if (queue_) throw ValueError("The queue for BaseNormalizer can only be set once");
  queue_ = &queue;
  clock_ = std::move(clock);
}

bool BaseNormalizer::notify(PayloadWrapper& /*wrapped_payload*/, bool /*is_replacement*/) { return false; }

ManagedQueue& BaseNormalizer::queue() const {
  if (!queue_) throw ValueError(fmt::format("{} has no queue: it was never added to an engine", key()));
  return *queue_;
}

// ---- CollapseNormalizer -------------------------------------------------------------------------

CollapseNormalizer::CollapseNormalizer(std::vector<Predicate> positional_predicates,
                                       std::vector<EventFinder> event_finders, ReplacementFactory replacement_factory,
                                       double hold_duration)
    : BaseNormalizer(hold_duration),
      positional_predicates_(std::move(positional_predicates)),
      event_finders_(std::move(event_finders)),
      replacement_factory_(std::move(replacement_factory)) {
  // The count is read from the member because the parameter has been moved from. With a single
  // predicate, front() and back() would be the same one and notify would never reach the finders.
  if (positional_predicates_.size() < 2) {
    throw ValueError(fmt::format("Needs to deal with a minimum of 2 events, got {}", positional_predicates_.size()));
  }
}

bool CollapseNormalizer::notify(PayloadWrapper& wrapped_payload, bool is_replacement) {
  // Events reported as replacements are skipped, so the EDIT made by one collapse cannot begin or
  // finish another pattern here.
  if (is_replacement) return false;
  const NativeEvent& event = *wrapped_payload.payload();
  // The first position wins: an event that passes both the first and the last predicate is held
  // and starts no search. The hold is stored under this normalizer's key, where log_a_match looks
  // for it.
  if (positional_predicates_.front()(event)) {
    wrapped_payload.set_hold_until_time(key(), hold_until());
    return false;
  }
  if (!positional_predicates_.back()(event)) return false;
  // The arriving event sits at index 0 and each finder sees what the earlier ones found, so the
  // order of the finders fixes the index of each event in the factory's input. One miss abandons
  // the attempt before collapse is called.
  std::vector<PayloadWrapper*> pattern{&wrapped_payload};
  for (const EventFinder& finder : event_finders_) {
    PayloadWrapper* found = finder(pattern);
    if (!found) return false;
    pattern.push_back(found);
  }
  collapse(pattern);
  return true;
}

// Logging comes before the queue changes, while the hold times can still be read. Without a
// replacement event, the last event found describes the match.
void CollapseNormalizer::collapse(const std::vector<PayloadWrapper*>& pattern) {
  Replacement replacement = replacement_factory_(pattern);
  log_a_match(pattern, replacement.event ? *replacement.event : *pattern.back()->payload());
  std::vector<std::int64_t> removed;
  // Duplicates and the replaced uid are filtered out, so no event is both replaced and removed. If
  // the factory names 4, 6, 4 and replaces 6, just 4 is removed.
  for (std::int64_t uid : replacement.removed_uids) {
    if (uid != replacement.replaces_uid && std::find(removed.begin(), removed.end(), uid) == removed.end()) {
      removed.push_back(uid);
    }
  }
  if (replacement.event) {
    // The replacement carries the tracking of everything it stands for, whatever the factory
    // merged: an event that vanished here must not stay pending.
    std::vector<TrackingNumber> numbers{replacement.event->tracking_number()};
    // The numbers have to be collected before replace and remove run, while the old payloads can
    // still be looked up. A uid that is no longer waiting adds no number.
    if (PayloadWrapper* replaced = queue().find_if_waiting(replacement.replaces_uid)) {
      numbers.push_back(replaced->payload()->tracking_number());
    }
    for (std::int64_t uid : removed) {
      if (PayloadWrapper* gone = queue().find_if_waiting(uid)) numbers.push_back(gone->payload()->tracking_number());
    }
    replacement.event->replace_tracking_number(tracking_number::merge(numbers));
    queue().replace(replacement.replaces_uid, replacement.event);
  }
  queue().remove(removed);
}

void CollapseNormalizer::log_a_match(const std::vector<PayloadWrapper*>& pattern,
                                     const NativeEvent& matched_event) const {
  // How long the save took: from the arrival of the pattern's event this normalizer held (its
  // hold began then) to now.
  double activity_time = 0.0;
  // The hold ends at arrival plus the hold duration, so subtracting the duration gives the arrival
  // back. With a duration of 2 s, an arrival at 10.0 is held until 12.0, and a match at 10.3
  // reports 10.3 - (12.0 - 2) = 0.3 s. Without a hold under this key the result stays 0.
  for (const PayloadWrapper* wrapper : pattern) {
    if (std::optional<double> held_until = wrapper->hold_until_time_of(key())) {
      activity_time = std::max(0.0, now() - (*held_until - hold_duration()));
      break;
    }
  }
  nlohmann::json fields = {{"atomic_save_type", std::string(key())}, {"activity_time", activity_time}};
  const std::string extension = get_file_extension(matched_event.new_native_state()->name());
  if (!extension.empty()) fields["item_extension"] = extension;
  QLOG_INFO("{} has found a match. ({})", key(), fields.dump());
  record_app_metric(AppMetric{.metric_type = "SYNC_ATOMIC_SAVE",
                              .module = std::string(kMetricsModule),
                              .key_values = std::move(fields)});
}

bool CollapseNormalizer::_match_delete_event(const NativeEvent& event) {
  return is_file_event_of_type(event, SyncEventType::DELETE);
}
bool CollapseNormalizer::_match_create_event(const NativeEvent& event) {
  return is_file_event_of_type(event, SyncEventType::CREATE);
}
bool CollapseNormalizer::_match_move_event(const NativeEvent& event) {
  return is_file_event_of_type(event, SyncEventType::MOVE);
}
bool CollapseNormalizer::_match_edit_event(const NativeEvent& event) {
  return is_file_event_of_type(event, SyncEventType::EDIT);
}

// Walks down from the end of the list, which relies on ascending uids. Both bounds are exclusive,
// and the default lower bound of -1 lets uid 0 through. For 3, 5, 8, 11 with comes_after 3 and
// comes_before 11, it skips 11, tries 8, then 5, and stops at 3. Uids that are no longer waiting
// are passed over.
PayloadWrapper* CollapseNormalizer::_last_event_from_sorted_list(
    const ManagedQueue::UidList& uids, const std::function<bool(const NativeEvent&)>& accept,
    std::optional<std::int64_t> comes_before, std::int64_t comes_after) const {
  for (auto uid = uids.rbegin(); uid != uids.rend(); ++uid) {
    if (*uid <= comes_after) break;
    if (comes_before && *uid >= *comes_before) continue;
    PayloadWrapper* wrapper = queue().find_if_waiting(*uid);
    if (wrapper && accept(*wrapper->payload())) return wrapper;
  }
  return nullptr;
}

namespace {

// Without an id each event is accepted, so a search can go by location alone. The id is captured
// by value because the predicate outlives this call.
auto with_new_native_id(const std::optional<NativeID>& native_id) {
  return [native_id](const NativeEvent& event) {
    return !native_id || event.new_native_state()->native_id_is(*native_id);
  };
}

}  // namespace

PayloadWrapper* CollapseNormalizer::_find_matching_create(const std::optional<NativeID>& parent,
                                                          const std::string& name,
                                                          const std::optional<NativeID>& create_native_id,
                                                          std::optional<std::int64_t> comes_before,
                                                          std::int64_t comes_after) const {
  return _last_event_from_sorted_list(queue().get_items_by_type_and_new_location(SyncEventType::CREATE, parent, name),
                                      with_new_native_id(create_native_id), comes_before, comes_after);
}

PayloadWrapper* CollapseNormalizer::_find_matching_delete(const std::optional<NativeID>& parent,
                                                          const std::string& name,
                                                          std::optional<std::int64_t> comes_before) const {
  return _last_event_from_sorted_list(queue().get_items_by_type_and_old_location(SyncEventType::DELETE, parent, name),
                                      with_new_native_id(std::nullopt), comes_before);
}

PayloadWrapper* CollapseNormalizer::_find_matching_move(const std::optional<NativeID>& parent, const std::string& name,
                                                        const std::optional<NativeID>& native_id,
                                                        std::optional<std::int64_t> comes_before,
                                                        std::int64_t comes_after) const {
  return _last_event_from_sorted_list(queue().get_items_by_type_and_new_location(SyncEventType::MOVE, parent, name),
                                      with_new_native_id(native_id), comes_before, comes_after);
}

// Another file may have held the same name, so matching the location is not enough and the native
// id is compared too. The oldest event's own uid is excluded.
std::vector<std::int64_t> CollapseNormalizer::_edit_events_for_native_id(const PayloadWrapper& oldest_event,
                                                                         const NativeState& native_state) const {
  std::vector<std::int64_t> edits;
  const NativeID native_id = native_state.native_id();
  for (std::int64_t uid : queue().get_items_by_type_and_new_location(SyncEventType::EDIT,
                                                                     native_state.parent_native_id(), native_state.name())) {
    if (uid <= oldest_event.uid()) continue;
    PayloadWrapper* wrapper = queue().find_if_waiting(uid);
    if (wrapper && wrapper->payload()->new_native_state()->native_id_is(native_id)) edits.push_back(uid);
  }
  return edits;
}

// The two states may come from different events and so carry different native ids;
// LocalSyncEventBuilder::finish then moves the item to the new id.
NativeEventPtr CollapseNormalizer::_build_replacement_edit_event(
    const NativeEvent& with_old_state, const NativeEvent& with_new_state,
    const std::vector<const NativeEvent*>& events_being_deleted, const std::vector<UtcTime>& extra_analytics_times) {
  // The earliest time known; an event without one (the minimum marks "none") does not count.
  std::optional<UtcTime> earliest;
  auto consider = [&earliest](UtcTime time) {
    // The minimum would win every comparison, so it is skipped. Times of min, 10:05 and 10:02 give
    // 10:02; when all are min, the EDIT carries min as well.
    if (time > UtcTime::min() && (!earliest || time < *earliest)) earliest = time;
  };
  consider(with_old_state.analytics_time());
  consider(with_new_state.analytics_time());
  for (UtcTime time : extra_analytics_times) consider(time);
  std::vector<TrackingNumber> numbers;
  numbers.reserve(events_being_deleted.size());
  for (const NativeEvent* event : events_being_deleted) numbers.push_back(event->tracking_number());
  return std::make_shared<NativeEvent>(SyncEventType::EDIT, with_new_state.new_native_state(),
                                       with_old_state.old_native_state(), with_new_state.native_state_shares_location(),
                                       earliest.value_or(UtcTime::min()),
                                       numbers.empty() ? std::nullopt
                                                       : std::optional<TrackingNumber>(tracking_number::merge(numbers)));
}

}  // namespace quarn
