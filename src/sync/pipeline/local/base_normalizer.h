// The normalizers of the normalization engine (sync/pipeline/local/normalization_engine).
//
// `BaseNormalizer` sees every event that enters the engine (`notify`) and answers whether it
// rewrote the queue. `CollapseNormalizer` turns a pattern of N waiting events into one: it holds
// the events that can start its pattern (its first positional predicate) for `hold_duration`
// seconds, and when an event that can end it arrives (its last predicate) it runs its finders, each
// of which finds the next event of the pattern among the waiting ones or gives up. When all find
// one, the replacement factory names the event that replaces one waiting event and the events to
// remove. Every event the collapse removes or replaces hands its tracking number to the
// replacement, so the item status tracker ends them all when the replacement's change ends.
//
// Each normalizer class names itself with a `static constexpr std::string_view kName`: its key in
// the engine, its `atomic_save_type` in the "SYNC_ATOMIC_SAVE" metric and its name in logs.
//
// Not synchronised: used by the engine on the monitor's thread under the pipeline lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sync/pipeline/local/normalization_engine.h"

namespace quarn {

class BaseNormalizer {
 public:
  virtual ~BaseNormalizer() = default;
  BaseNormalizer(const BaseNormalizer&) = delete;
  BaseNormalizer& operator=(const BaseNormalizer&) = delete;

  // The class's `kName`; unique within an engine.
  virtual std::string_view key() const = 0;

  // Given by the engine when the normalizer is added; `ValueError` "The queue for BaseNormalizer
  // can only be set once" on a second call.
  void set_queue(ManagedQueue& queue, NormalizationEngine::Clock clock);

  // True when it rewrote the queue (the event is gone or replaced). The base does nothing.
  virtual bool notify(PayloadWrapper& wrapped_payload, bool is_replacement);
  virtual void tickle() {}

  double hold_duration() const { return hold_duration_; }
  // Now plus the hold duration.
  double hold_until() const { return now() + hold_duration_; }

 protected:
  explicit BaseNormalizer(double hold_duration = 0.0) : hold_duration_(hold_duration) {}

  ManagedQueue& queue() const;
  double now() const { return clock_(); }

 private:
  ManagedQueue* queue_ = nullptr;
  NormalizationEngine::Clock clock_;
  const double hold_duration_;
};

class CollapseNormalizer : public BaseNormalizer {
 public:
  using Predicate = std::function<bool(const NativeEvent&)>;
  // The pattern's events found so far (the arriving one first) -> the next one, or null.
  using EventFinder = std::function<PayloadWrapper*(const std::vector<PayloadWrapper*>&)>;
  // What a collapse does: the replacement event (or none), the uid it takes the place of, the uids
  // to remove.
  struct Replacement {
    NativeEventPtr event;
    std::int64_t replaces_uid = 0;
    std::vector<std::int64_t> removed_uids;
  };
  using ReplacementFactory = std::function<Replacement(const std::vector<PayloadWrapper*>&)>;

  // `ValueError` "Needs to deal with a minimum of 2 events" for fewer than two predicates.
  CollapseNormalizer(std::vector<Predicate> positional_predicates, std::vector<EventFinder> event_finders,
                     ReplacementFactory replacement_factory, double hold_duration);

  bool notify(PayloadWrapper& wrapped_payload, bool is_replacement) override;

  static bool _match_delete_event(const NativeEvent& event);
  static bool _match_create_event(const NativeEvent& event);
  static bool _match_move_event(const NativeEvent& event);
  static bool _match_edit_event(const NativeEvent& event);

 protected:
  // The newest wrapper of the uid list with comes_after < uid < comes_before that passes `accept`.
  PayloadWrapper* _last_event_from_sorted_list(const ManagedQueue::UidList& uids,
                                               const std::function<bool(const NativeEvent&)>& accept,
                                               std::optional<std::int64_t> comes_before = std::nullopt,
                                               std::int64_t comes_after = -1) const;
  PayloadWrapper* _find_matching_create(const std::optional<NativeID>& parent, const std::string& name,
                                        const std::optional<NativeID>& create_native_id = std::nullopt,
                                        std::optional<std::int64_t> comes_before = std::nullopt,
                                        std::int64_t comes_after = -1) const;
  PayloadWrapper* _find_matching_delete(const std::optional<NativeID>& parent, const std::string& name,
                                        std::optional<std::int64_t> comes_before = std::nullopt) const;
  PayloadWrapper* _find_matching_move(const std::optional<NativeID>& parent, const std::string& name,
                                      const std::optional<NativeID>& native_id = std::nullopt,
                                      std::optional<std::int64_t> comes_before = std::nullopt,
                                      std::int64_t comes_after = -1) const;
  // The uids of the EDITs at the state's location with the state's native id that came after
  // `oldest_event`.
  std::vector<std::int64_t> _edit_events_for_native_id(const PayloadWrapper& oldest_event,
                                                       const NativeState& native_state) const;

  // The EDIT from the old state of `with_old_state` to the new state of `with_new_state`, with the
  // latter's sharing flag, the earliest analytics time of the two and `extra_analytics_times`,
  // and the merged tracking numbers of `events_being_deleted`.
  static NativeEventPtr _build_replacement_edit_event(const NativeEvent& with_old_state,
                                                      const NativeEvent& with_new_state,
                                                      const std::vector<const NativeEvent*>& events_being_deleted,
                                                      const std::vector<UtcTime>& extra_analytics_times = {});

 private:
  void collapse(const std::vector<PayloadWrapper*>& pattern);
  void log_a_match(const std::vector<PayloadWrapper*>& pattern, const NativeEvent& matched_event) const;

  std::vector<Predicate> positional_predicates_;
  std::vector<EventFinder> event_finders_;
  ReplacementFactory replacement_factory_;
};

// The location (parent native id, name) of a state.
inline std::pair<std::optional<NativeID>, std::string> location_of(const NativeState& state) {
  return {state.parent_native_id(), state.name()};
}

}  // namespace quarn
