/*
 * Keeps native events in arrival order while normalizers hold, replace or remove them. A push
 * gives the event a uid and shows it to the normalizers, which work on the engine's own queue and
 * clock. A pull lets them act once more, then takes events from the head until one is still held,
 * so a hold also delays everything behind it. Uids rise along the queue, which the binary searches
 * rely on. Add normalizers before pushing: a new one is not notified of events already waiting.
 */
#include "sync/pipeline/local/normalization_engine.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop_utils/errors.h"
#include "desktop_utils/monotonic_counter.h"
#include "log/log.h"
#include "sync/pipeline/local/base_normalizer.h"

namespace quarn {

// ---- PayloadWrapper -----------------------------------------------------------------------------

double PayloadWrapper::hold_until_time() const {
  // The latest hold wins: holds until 12.0 and 15.0 give 15.0, so one normalizer letting go does
  // not free an event another still holds. Without holds the result is 0.0.
  double latest = 0.0;
  for (const auto& [key, time] : hold_until_times_) latest = std::max(latest, time);
  return latest;
}

bool PayloadWrapper::has_a_hold_until_time(std::string_view key) const { return hold_until_time_of(key).has_value(); }

std::optional<double> PayloadWrapper::hold_until_time_of(std::string_view key) const {
  for (const auto& [held_by, time] : hold_until_times_) {
    if (held_by == key) return time;
  }
  return std::nullopt;
}

bool PayloadWrapper::has_associated_data(std::string_view key) const {
  return std::any_of(associated_data_.begin(), associated_data_.end(),
                     [&](const auto& entry) { return entry.first == key; });
}

const std::any& PayloadWrapper::associated_data(std::string_view key) const {
  for (const auto& [owner, data] : associated_data_) {
    if (owner == key) return data;
  }
  throw KeyError(fmt::format("no associated data for {}", key));
}

namespace {

// An empty value erases the key's entry, otherwise the entry is overwritten or added, so a key has
// at most one entry.
template <typename Entries, typename Value>
void set_entry(Entries& entries, std::string_view key, std::optional<Value> value) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
  if (!value) {
    if (found != entries.end()) entries.erase(found);
  } else if (found != entries.end()) {
    found->second = std::move(*value);
  } else {
    entries.emplace_back(key, std::move(*value));
  }
}

}  // namespace

// An empty time lifts only this key's hold; holds under other keys stay.
void PayloadWrapper::set_hold_until_time(std::string_view key, std::optional<double> time) {
  if (time) QLOG_DEBUG("'{}' is putting on hold: {}, {}", key, *time, payload_->to_string());
  set_entry(hold_until_times_, key, time);
}

// Only an empty optional removes the entry: an optional containing an empty `std::any` is stored,
// and `has_associated_data` then answers true.
void PayloadWrapper::set_data(std::string_view key, std::optional<std::any> data) {
  set_entry(associated_data_, key, std::move(data));
}

std::string PayloadWrapper::to_string() const {
  std::string holds;
  for (const auto& [key, time] : hold_until_times_) {
    if (!holds.empty()) holds += ", ";
    holds += fmt::format("{}: {}", key, time);
  }
  return fmt::format("payload: ({}), hold_until: ({})", payload_->to_string(), holds);
}

// ---- ManagedQueue -------------------------------------------------------------------------------

std::size_t ManagedQueue::LocationKeyHash::operator()(const LocationKey& key) const noexcept {
  std::size_t hash = std::hash<std::string_view>()(key.event_type);
  // Each step mixes in the hash so far, so the result depends on the order of the fields as well
  // as their values.
  const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
  mix(key.parent ? std::hash<NativeID>()(*key.parent) : 0);
  mix(std::hash<std::string>()(key.name));
  return hash;
}

// The uid must be greater than the tail's, because `slot_of` searches by uid. The wrapper lives on
// the heap, so the returned reference survives the moving of slots, but not the event's removal or
// replacement.
PayloadWrapper& ManagedQueue::append(NativeEventPtr payload, std::int64_t uid) {
  if (!slots_.empty() && slots_.back().uid >= uid) {
    throw ValueError(fmt::format("uid {} does not come after the tail's {}", uid, slots_.back().uid));
  }
  slots_.push_back(Slot{uid, std::make_unique<PayloadWrapper>(std::move(payload), uid)});
  ++count_;
  PayloadWrapper& wrapper = *slots_.back().wrapper;
  index(wrapper);
  return wrapper;
}

// Ignores holds; checking them is up to the caller. After the first `trim` the front slot is a
// waiting event, unless the queue is empty.
std::unique_ptr<PayloadWrapper> ManagedQueue::pop() {
  trim();
  if (slots_.empty()) throw IndexError("pop from an empty queue");
  std::unique_ptr<PayloadWrapper> head = std::move(slots_.front().wrapper);
  slots_.pop_front();
  --count_;
  unindex(*head);
  trim();
  return head;
}

void ManagedQueue::remove(const std::vector<std::int64_t>& uids) {
  // All uids are checked before anything changes, so an unknown one throws with the queue
  // untouched.
  for (std::int64_t uid : uids) {
    if (slot_of(uid) == slots_.size()) throw IndexError("uid does not exist");
  }
  for (std::int64_t uid : uids) {
    const std::size_t slot = slot_of(uid);
    if (slot == slots_.size()) continue;  // named twice
    // The slot stays behind with its uid and no wrapper, so the other slots keep their places
    // during the loop and the search still works.
    std::unique_ptr<PayloadWrapper> removed = std::move(slots_[slot].wrapper);
    QLOG_DEBUG("{} payload: {}", "Removing", removed->to_string());
    unindex(*removed);
    --count_;
  }
  trim();
  // Gaps in the middle are squeezed out only when more than half the slots are empty: 65 slots
  // with 32 events are compacted, with 33 they are not. This spreads the cost of copying over many
  // removals.
  if (slots_.size() > 64 && slots_.size() > 2 * count_) {
    std::deque<Slot> live;
    for (Slot& slot : slots_) {
      if (slot.wrapper) live.push_back(std::move(slot));
    }
    slots_.swap(live);
  }
}

// The new event takes over the uid and so the place in the queue, but starts with no holds and no
// associated data. The old wrapper is destroyed, so references to it must not be used afterwards.
PayloadWrapper& ManagedQueue::replace(std::int64_t uid, NativeEventPtr payload) {
  const std::size_t slot = slot_of(uid);
  if (slot == slots_.size()) throw IndexError("uid does not exist");
  auto replacement = std::make_unique<PayloadWrapper>(std::move(payload), uid);
  QLOG_DEBUG("{} payload: {}", "New", replacement->to_string());
  QLOG_DEBUG("{} payload: {}", "Replacing", slots_[slot].wrapper->to_string());
  // The index entries are found through the old payload, so this has to happen before the wrapper
  // is overwritten.
  unindex(*slots_[slot].wrapper);
  slots_[slot].wrapper = std::move(replacement);
  index(*slots_[slot].wrapper);
  return *slots_[slot].wrapper;
}

std::size_t ManagedQueue::slot_of(std::int64_t uid) const {
  auto found =
      std::lower_bound(slots_.begin(), slots_.end(), uid, [](const Slot& slot, std::int64_t u) { return slot.uid < u; });
  // An emptied slot counts as not found, like a uid that was never there; `slots_.size()` stands
  // for both.
  if (found == slots_.end() || found->uid != uid || !found->wrapper) return slots_.size();
  return static_cast<std::size_t>(found - slots_.begin());
}

PayloadWrapper* ManagedQueue::find_if_waiting(std::int64_t uid) const {
  const std::size_t slot = slot_of(uid);
  return slot == slots_.size() ? nullptr : slots_[slot].wrapper.get();
}

std::pair<std::size_t, PayloadWrapper*> ManagedQueue::find(std::int64_t uid) const {
  const std::size_t slot = slot_of(uid);
  if (slot == slots_.size()) throw IndexError("uid does not exist");
  // The position counts waiting events only: with uids 3, 4 and 5 where 4 was removed, uid 5 is at
  // position 1. `item_at` counts the same way.
  std::size_t position = 0;
  for (std::size_t k = 0; k < slot; ++k) {
    if (slots_[k].wrapper) ++position;
  }
  return {position, slots_[slot].wrapper.get()};
}

PayloadWrapper& ManagedQueue::item_at(std::size_t position) const {
  for (const Slot& slot : slots_) {
    if (!slot.wrapper) continue;
    if (position == 0) return *slot.wrapper;
    --position;
  }
  throw IndexError("position out of range");
}

PayloadWrapper* ManagedQueue::peek_at_head() const {
  for (const Slot& slot : slots_) {
    if (slot.wrapper) return slot.wrapper.get();
  }
  return nullptr;
}

void ManagedQueue::clear() {
  slots_.clear();
  count_ = 0;
  by_old_location_.clear();
  by_new_location_.clear();
}

// The visitor must not append or remove events, since that invalidates the iterators of the loop.
// `update_payloads` therefore collects uids first.
void ManagedQueue::for_each(const std::function<void(PayloadWrapper&)>& visit) const {
  for (const Slot& slot : slots_) {
    if (slot.wrapper) visit(*slot.wrapper);
  }
}

void ManagedQueue::for_each_reversed(const std::function<void(PayloadWrapper&)>& visit) const {
  for (auto slot = slots_.rbegin(); slot != slots_.rend(); ++slot) {
    if (slot->wrapper) visit(*slot->wrapper);
  }
}

// The reference points into the index, and a change to the queue can alter or destroy the list.
// Copy it before removing or replacing events while walking it.
const ManagedQueue::UidList& ManagedQueue::get_items_by_type_and_old_location(
    std::string_view event_type, const std::optional<NativeID>& parent, const std::string& name) const {
  return lookup(by_old_location_, event_type, parent, name);
}

const ManagedQueue::UidList& ManagedQueue::get_items_by_type_and_new_location(
    std::string_view event_type, const std::optional<NativeID>& parent, const std::string& name) const {
  return lookup(by_new_location_, event_type, parent, name);
}

const ManagedQueue::UidList& ManagedQueue::lookup(const Index& index, std::string_view type,
                                                      const std::optional<NativeID>& parent, const std::string& name) {
  // A shared empty list lets a miss return a reference without adding an entry to the index.
  static const UidList none;
  auto found = index.find(LocationKey{type, parent, name});
  return found == index.end() ? none : found->second;
}

void ManagedQueue::index(const PayloadWrapper& wrapper) {
  const NativeEvent& event = *wrapper.payload();
  // Events that do not target a file are never found by location, though they wait in the queue
  // like the others.
  if (!event.targets_a_file()) return;
  index_into(by_old_location_, event.event_type(), event.old_native_state(), wrapper.uid());
  index_into(by_new_location_, event.event_type(), event.new_native_state(), wrapper.uid());
}

void ManagedQueue::unindex(const PayloadWrapper& wrapper) {
  const NativeEvent& event = *wrapper.payload();
  if (!event.targets_a_file()) return;
  unindex_from(by_old_location_, event.event_type(), event.old_native_state(), wrapper.uid());
  unindex_from(by_new_location_, event.event_type(), event.new_native_state(), wrapper.uid());
}

void ManagedQueue::index_into(Index& index, std::string_view type, const NativeStatePtr& state, std::int64_t uid) {
  if (!state) return;
  UidList& uids = index[LocationKey{type, state->parent_native_id(), state->name()}];
  // An appended uid is the largest and goes to the end. A replacement may belong in the middle:
  // uid 6 joining {4, 9} gives {4, 6, 9}, so the list stays sorted for the search in
  // `unindex_from`.
  if (uids.empty() || uids.back() < uid) {
    uids.push_back(uid);
  } else {
    uids.insert(std::lower_bound(uids.begin(), uids.end(), uid), uid);
  }
}

// The entry is found from the payload's present type and location, so these must not change while
// the event is queued; use `replace` instead. A list that becomes empty is dropped, so the index
// does not grow with every location seen.
void ManagedQueue::unindex_from(Index& index, std::string_view type, const NativeStatePtr& state, std::int64_t uid) {
  if (!state) return;
  auto found = index.find(LocationKey{type, state->parent_native_id(), state->name()});
  if (found == index.end()) return;
  UidList& uids = found->second;
  auto position = std::lower_bound(uids.begin(), uids.end(), uid);
  if (position != uids.end() && *position == uid) uids.erase(position);
  if (uids.empty()) index.erase(found);
}

// Clears empty slots at the two ends only: slots (empty, 5, empty, 8, empty) become (5, empty, 8).
void ManagedQueue::trim() {
  while (!slots_.empty() && !slots_.front().wrapper) slots_.pop_front();
  while (!slots_.empty() && !slots_.back().wrapper) slots_.pop_back();
}

// ---- NormalizationEngine ------------------------------------------------------------------------

NormalizationEngine::NormalizationEngine(SequenceIDGenerator& uids, Clock clock)
    : uids_(uids), clock_(clock ? std::move(clock) : Clock(monotonic_counter)) {}

// Destroying the owned normalizers needs the complete `BaseNormalizer`, which is included here.
NormalizationEngine::~NormalizationEngine() = default;

void NormalizationEngine::add_normalizer(std::unique_ptr<BaseNormalizer> normalizer) {
  // Holds and data are stored per key, so two normalizers with the same key could overwrite each
  // other's.
  for (const auto& present : normalizers_) {
    if (present->key() == normalizer->key()) {
      throw KeyError("already have a normalizer with this key: " + std::string(normalizer->key()));
    }
  }
  normalizer->set_queue(queue_, clock_);
  normalizers_.push_back(std::move(normalizer));
}

// The uid generator may have other users, since gaps between uids do no harm; only rising order
// matters. The wrapper must not be touched after `notify`, which may have destroyed it.
void NormalizationEngine::push(NativeEventPtr payload) {
  PayloadWrapper& wrapper = queue_.append(std::move(payload), uids_.get_next_sequence_id());
  notify(wrapper, false);
}

// Normalizers are asked in the order they were added, and the first to answer true keeps the later
// ones from seeing the event.
void NormalizationEngine::notify(PayloadWrapper& wrapper, bool is_replacement) {
  QLOG_DEBUG("notify{}: {}", is_replacement ? " (replacement)" : "", wrapper.payload()->to_string());
  for (const auto& normalizer : normalizers_) {
    // A normalizer that rewrote the queue may have removed or replaced the wrapper.
    if (normalizer->notify(wrapper, is_replacement)) return;
  }
}

std::vector<std::pair<std::int64_t, NativeEventPtr>> NormalizationEngine::pull_available() {
  // Comes before the head is examined, so that whatever the normalizers change here already counts
  // in this pull.
  for (const auto& normalizer : normalizers_) normalizer->tickle();
  std::vector<std::pair<std::int64_t, NativeEventPtr>> available;
  const double now = clock_();
  while (PayloadWrapper* head = queue_.peek_at_head()) {
    // A hold ending exactly now no longer holds. At time 11, with A free, B held until 12 and C
    // free, only A leaves; at 12, B and C follow.
    if (head->hold_until_time() > now) break;
    std::unique_ptr<PayloadWrapper> popped = queue_.pop();
    available.emplace_back(popped->uid(), popped->payload());
  }
  return available;
}

// Shows the head even while it is held, and removes nothing.
std::pair<NativeEventPtr, std::optional<std::int64_t>> NormalizationEngine::peak_at_head() const {
  PayloadWrapper* head = queue_.peek_at_head();
  if (!head) return {nullptr, std::nullopt};
  return {head->payload(), head->uid()};
}

void NormalizationEngine::update_payloads(
    const std::function<PayloadUpdate(const NativeEventPtr&)>& generate_updated_payload) {
  std::vector<std::int64_t> uids;
  uids.reserve(queue_.count());
  // The uids are collected first because notifying a normalizer may rewrite the queue during the
  // loop below.
  queue_.for_each([&uids](PayloadWrapper& wrapper) { uids.push_back(wrapper.uid()); });
  std::vector<std::int64_t> not_kept;
  for (std::int64_t uid : uids) {
    PayloadWrapper* wrapper = queue_.find_if_waiting(uid);
    if (!wrapper) continue;  // rewritten by a normalizer meanwhile
    auto [updated, keep] = generate_updated_payload(wrapper->payload());
    // When `keep` is false, any updated payload is ignored. A null payload with `keep` true leaves
    // the event as it is, with its holds.
    if (!keep) {
      not_kept.push_back(uid);
    } else if (updated) {
      notify(queue_.replace(uid, std::move(updated)), true);
    }
  }
  // A normalizer notified later in the loop may have removed some of these already, and `remove`
  // would throw on the first missing uid and drop none.
  std::erase_if(not_kept, [this](std::int64_t uid) { return queue_.find_if_waiting(uid) == nullptr; });
  queue_.remove(not_kept);
}

// The result is a point in time on the engine's clock, not a remaining span: a head held until
// 15.0 gives 15.0 at time 14.0 too. It is empty only when nothing waits.
std::optional<double> NormalizationEngine::time_till_nearest_hold() const {
  // Events leave in order, so the next release waits for the head alone: its holds' end (0 when
  // it has none) is the earliest time a flush can release anything.
  PayloadWrapper* head = queue_.peek_at_head();
  if (!head) return std::nullopt;
  return head->hold_until_time();
}

}  // namespace quarn
