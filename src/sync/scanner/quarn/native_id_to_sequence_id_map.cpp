/*
 * Maps native ids to their last known sequence id, each operation taking the lock that may be
 * shared with the owner, so that a check and its update are one step.
 */
#include "sync/scanner/quarn/native_id_to_sequence_id_map.h"

#include <mutex>

namespace quarn {

NativeIDToSequenceIDMap::NativeIDToSequenceIDMap(Map initial, std::shared_ptr<RankedMutex> lock)
    : lock_(std::move(lock)), map_(std::move(initial)) {}

std::optional<std::int64_t> NativeIDToSequenceIDMap::get(const QuarnNativeID& native_id) const {
  std::lock_guard guard(*lock_);
  const auto found = map_.find(native_id);
  if (found == map_.end()) return std::nullopt;
  return found->second;
}

// Overwrites whatever is known, even with a lower value, unlike update_to_later_sequence_id.
void NativeIDToSequenceIDMap::set(const QuarnNativeID& native_id, std::int64_t sequence_id) {
  std::lock_guard guard(*lock_);
  map_[native_id] = sequence_id;
}

bool NativeIDToSequenceIDMap::update_to_later_sequence_id(const QuarnNativeID& native_id, std::int64_t sequence_id) {
  std::lock_guard guard(*lock_);
  // Inserts or finds in a single look-up. With 7 known, 7 answers false and 8 is stored and
  // answers true.
  const auto [position, inserted] = map_.try_emplace(native_id, sequence_id);
  if (inserted) return true;
  if (sequence_id <= position->second) return false;
  position->second = sequence_id;
  return true;
}

std::size_t NativeIDToSequenceIDMap::size() const {
  std::lock_guard guard(*lock_);
  return map_.size();
}

}  // namespace quarn
