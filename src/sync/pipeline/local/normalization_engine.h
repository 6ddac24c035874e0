// A hold-and-rewrite queue for the local side's native events. Events enter at the tail and leave
// at the head in arrival order; normalizers (sync/pipeline/local/base_normalizer) see every event
// as it arrives, may hold it for a while, and may recognise a pattern among the waiting events and
// rewrite it: replace one waiting event in place and remove others. The local sync event builder
// uses it to turn the creates, moves and deletes of an atomic save into one EDIT.
//
//   NormalizationEngine engine(uids);
//   engine.add_normalizer(std::make_unique<AtomicSaveDeleteCreate>(3.0));
//   engine.push(event);                 // held, collapsed, or waiting behind a held head
//   for (auto& [uid, event] : engine.pull_available()) ...   // heads whose holds are over
//
// `ManagedQueue` keeps the waiting events in uid order (uids increase with arrival; a replacement
// keeps the uid of the event it replaces) and two location indexes, by (type, parent native id,
// name) of the old state and of the new state, so that a normalizer looks only at events of one
// type at one place. Only events whose new state is a file are indexed. Pop from the head is O(1);
// `find` by uid is a binary search; removed entries leave a gap that the head skips, and the
// queue is compacted when gaps outnumber live entries.
//
// Not synchronised: used by one local builder on the monitor's thread under the pipeline lock.
// Time is seconds on the clock given to the engine (default `monotonic_counter`).
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "sync/pipeline/native_event.h"
#include "util/sequence_id_generator.h"

namespace quarn {

class BaseNormalizer;

// One waiting event with the holds and the data normalizers keep on it. Normalizer keys are the
// normalizers' own static names, so the wrapper keeps views of them.
class PayloadWrapper {
 public:
  PayloadWrapper(NativeEventPtr payload, std::int64_t uid) : payload_(std::move(payload)), uid_(uid) {}
  PayloadWrapper(const PayloadWrapper&) = delete;
  PayloadWrapper& operator=(const PayloadWrapper&) = delete;

  const NativeEventPtr& payload() const { return payload_; }
  std::int64_t uid() const { return uid_; }

  // The largest hold-until time, 0 without any.
  double hold_until_time() const;
  bool is_tagged_by(std::string_view key) const { return has_a_hold_until_time(key) || has_associated_data(key); }
  bool has_a_hold_until_time(std::string_view key) const;
  std::optional<double> hold_until_time_of(std::string_view key) const;
  bool has_associated_data(std::string_view key) const;
  // `KeyError` "no associated data for {}" without any.
  const std::any& associated_data(std::string_view key) const;
  // None removes the key's entry.
  void set_hold_until_time(std::string_view key, std::optional<double> time);
  void set_data(std::string_view key, std::optional<std::any> data);

  // "payload: ({}), hold_until: ({})".
  std::string to_string() const;

 private:
  NativeEventPtr payload_;
  std::int64_t uid_;
  // The system's normalizers hold an event at most twice: kept inline.
  boost::container::small_vector<std::pair<std::string_view, double>, 2> hold_until_times_;
  std::vector<std::pair<std::string_view, std::any>> associated_data_;
};

class ManagedQueue {
 public:
  // Uids of one index entry, increasing; most locations hold one event, kept inline.
  using UidList = boost::container::small_vector<std::int64_t, 1>;

  ManagedQueue() = default;
  ManagedQueue(const ManagedQueue&) = delete;
  ManagedQueue& operator=(const ManagedQueue&) = delete;

  PayloadWrapper& append(NativeEventPtr payload, std::int64_t uid);
  // The head, taken out of the queue; `IndexError` "pop from an empty queue" when empty.
  std::unique_ptr<PayloadWrapper> pop();
  // `IndexError` "uid does not exist" for a uid not waiting (nothing is removed then).
  void remove(const std::vector<std::int64_t>& uids);
  // A new wrapper (no holds) with the uid and place of the old one.
  PayloadWrapper& replace(std::int64_t uid, NativeEventPtr payload);
  // (position from the head, wrapper); `IndexError` "uid does not exist".
  std::pair<std::size_t, PayloadWrapper*> find(std::int64_t uid) const;
  PayloadWrapper* find_if_waiting(std::int64_t uid) const;
  std::size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // `IndexError` "position out of range".
  PayloadWrapper& item_at(std::size_t position) const;
  PayloadWrapper* peek_at_head() const;
  void clear();

  // Head to tail, and tail to head.
  void for_each(const std::function<void(PayloadWrapper&)>& visit) const;
  void for_each_reversed(const std::function<void(PayloadWrapper&)>& visit) const;

  // The uids of the indexed events of the type at the location, increasing (empty when none).
  const UidList& get_items_by_type_and_old_location(std::string_view event_type,
                                                                      const std::optional<NativeID>& parent,
                                                                      const std::string& name) const;
  const UidList& get_items_by_type_and_new_location(std::string_view event_type,
                                                                      const std::optional<NativeID>& parent,
                                                                      const std::string& name) const;
  // Entries of both indexes (for tests: an emptied queue leaves none).
  std::size_t index_entry_count() const { return by_old_location_.size() + by_new_location_.size(); }

 private:
  struct LocationKey {
    std::string_view event_type;
    std::optional<NativeID> parent;
    std::string name;
    bool operator==(const LocationKey&) const = default;
  };
  struct LocationKeyHash {
    std::size_t operator()(const LocationKey& key) const noexcept;
  };
  using Index = std::unordered_map<LocationKey, UidList, LocationKeyHash>;
  struct Slot {
    std::int64_t uid;
    std::unique_ptr<PayloadWrapper> wrapper;  // null: removed
  };

  std::size_t slot_of(std::int64_t uid) const;  // slots_.size() when absent or removed
  void index(const PayloadWrapper& wrapper);
  void unindex(const PayloadWrapper& wrapper);
  static void index_into(Index& index, std::string_view type, const NativeStatePtr& state, std::int64_t uid);
  static void unindex_from(Index& index, std::string_view type, const NativeStatePtr& state, std::int64_t uid);
  static const UidList& lookup(const Index& index, std::string_view type,
                                                 const std::optional<NativeID>& parent, const std::string& name);
  void trim();

  std::deque<Slot> slots_;  // increasing uid; removed slots stay until trimmed or compacted
  std::size_t count_ = 0;
  Index by_old_location_;
  Index by_new_location_;
};

class NormalizationEngine {
 public:
  using Clock = std::function<double()>;

  // `uids` numbers the payloads and must outlive the engine; `clock` default `monotonic_counter`.
  explicit NormalizationEngine(SequenceIDGenerator& uids, Clock clock = {});
  ~NormalizationEngine();
  NormalizationEngine(const NormalizationEngine&) = delete;
  NormalizationEngine& operator=(const NormalizationEngine&) = delete;

  // `KeyError` "already have a normalizer with this key: {key}". Consulted in the order added.
  void add_normalizer(std::unique_ptr<BaseNormalizer> normalizer);
  void push(NativeEventPtr payload);
  // The heads whose holds are over, in queue order. An event behind a held head waits.
  std::vector<std::pair<std::int64_t, NativeEventPtr>> pull_available();
  std::size_t payload_count() const { return queue_.count(); }
  // (payload, uid) of the head, or (none, none).
  std::pair<NativeEventPtr, std::optional<std::int64_t>> peak_at_head() const;
  void clear() { queue_.clear(); }

  // What `update_payloads` asks of each payload: (updated payload or none, keep).
  using PayloadUpdate = std::pair<NativeEventPtr, bool>;
  // Each payload head to tail: not kept, removed after the pass; kept with an update, replaced in
  // place (same uid, no holds, normalizers told of a replacement); kept without one, unchanged.
  void update_payloads(const std::function<PayloadUpdate(const NativeEventPtr&)>& generate_updated_payload);

  // When the next event can leave: the head's hold-until time (events leave in order, so a later
  // event's hold never releases anything first), possibly past; 0 when the head has no hold; none
  // when empty. O(1).
  std::optional<double> time_till_nearest_hold() const;

  const ManagedQueue& queue() const { return queue_; }
  double now() const { return clock_(); }

 private:
  void notify(PayloadWrapper& wrapper, bool is_replacement);

  SequenceIDGenerator& uids_;
  Clock clock_;
  ManagedQueue queue_;
  std::vector<std::unique_ptr<BaseNormalizer>> normalizers_;
};

}  // namespace quarn
